"""The test peer's UDP side: two peers on the loopback of a network
namespace made for the test exchange packets, lose some, answer ACK and NAK
and repeat the same bytes until acknowledged."""

import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import IS_ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


def in_private_netns(scenario):
    """Runs this file's scenario in a network namespace of its own."""
    unshare = ["unshare", "--net"] if IS_ROOT else ["unshare", "-r", "--net"]
    cmd = unshare + ["sh", "-c", 'ip link set lo up && exec "$@"', "peer-test",
                     sys.executable, os.path.abspath(__file__), scenario]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=HERE))
    if r.returncode == 97:
        pytest.skip("no private network namespace here")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("scenario", ["reliable_with_loss", "nak_and_silence", "short_ack"])
def test_peer(scenario):
    in_private_netns(scenario)


# --- the scenarios, run inside the namespace --------------------------------------

def serve(peer, seconds):
    t = threading.Thread(target=lambda: peer.receive_until(lambda d: False, seconds), daemon=True)
    t.start()
    return t


def reliable_with_loss():
    from ktspeer import Peer, codec
    fast = (0.05, 0.05, 0.05, 0.05, 0.05)
    with Peer("127.0.0.1") as a, Peer("127.0.0.2") as b:
        b.drop_next = 2
        t = serve(b, 1.0)
        r = a.send_reliable(b.addr, b"\0\0\0\0\0\x02\x1d\0\0", class_sub=0x22, schedule=fast)
        t.join()
        assert r.ack is not None, "no ACK"
        assert len(r.sent_at) == 3
        copies = [d.data for d in b.received]
        assert len(copies) == 3 and len(set(copies)) == 1, "repeats must be the same bytes"
        assert [d.answer is not None for d in b.received] == [False, False, True]
        h = r.ack.header
        assert (h.class_sub, h.flags, h.ref) == (0x12, codec.F_ACK, codec.Header.unpack(r.packet).seq)
        # Never answered: five copies on the schedule, then given up.
        b.drop_next = 100
        t = serve(b, 0.6)
        start = time.monotonic()
        r = a.send_reliable(b.addr, b"x", schedule=fast)
        took = time.monotonic() - start
        t.join()
        assert r.ack is None and len(r.sent_at) == 5
        assert 0.25 <= took < 0.5
        gaps = [y - x for x, y in zip(r.sent_at, r.sent_at[1:])]
        assert all(0.045 <= g < 0.2 for g in gaps), gaps


def nak_and_silence():
    from ktspeer import Peer, codec
    with Peer("127.0.0.1") as a, Peer("127.0.0.2") as b:
        bad = bytearray(a.packet(0x22, codec.F_REQ_ACK, b"hello"))
        bad[-1] ^= 0x40  # the checksum no longer holds
        a._send_raw(bytes(bad), b.addr)
        d = b.receive(2)
        assert d.check.failed() == ["checksum", "auth"]
        nak = a.receive(2)
        assert nak.check.ok
        assert (nak.header.class_sub, nak.header.flags, nak.header.ref) == (0x12, codec.F_NAK,
                                                                           codec.Header.unpack(bytes(bad)).seq)
        # Without an acknowledgement request nothing comes back, valid or not.
        a.send(b.addr, 0x22, 0, b"plain")
        assert b.receive(2).check.ok
        assert a.receive(0.2) is None
        # A datagram whose length disagrees with its header gets no answer.
        a._send_raw(a.packet(0x22, codec.F_REQ_ACK, b"abc") + b"\0", b.addr)
        assert b.receive(2).check.failed() == ["length", "checksum", "auth"]
        assert a.receive(0.2) is None


def short_ack():
    from ktspeer import Peer, codec
    with Peer("127.0.0.1") as a, Peer("127.0.0.2", seen_as="192.0.2.99") as b:
        a.send(b.addr, 0x22, codec.F_REQ_ACK | codec.F_SHORT_AUTH, b"0123456789abcdef")
        assert b.receive(2).check.ok
        ack = a.receive(2)
        assert ack.check.ok, ack.check.failed()
        assert ack.header.flags == codec.F_ACK | codec.F_SHORT_AUTH
        # A full ACK from a peer that seals with an address other than its
        # own fails the receiver's check: the key is the source as seen.
        a.send(b.addr, 0x22, codec.F_REQ_ACK, b"full")
        b.receive(2)
        ack = a.receive(2)
        assert ack.check.failed() == ["auth"]


if __name__ == "__main__":
    globals()[sys.argv[1]]()
