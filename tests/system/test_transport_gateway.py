"""The real tkrbgw's signalling transport against the test call-server
peer. The gateway's eth0 is a veth; its far end is moved into a peer
namespace made here, which holds the call server's address 10.10.10.2, so
every packet crosses the veth pair. Here only the gateway's answers are
seen (its application side is the real main loop); deliveries and the
gateway's own sending are observed through the recording harness
(test_transport_harness.py)."""

import os
import subprocess
import sys
import time
import uuid

import pytest

from conftest import DEFAULT_CONF, needs_root, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
GW = ("10.10.10.20", 5588)
SERVER = "10.10.10.2"


@pytest.fixture
def linked_gateway(gateway):
    """A started gateway whose transport listens, and run(scenario) that runs
    a scenario of this file in the peer namespace."""
    g = gateway()
    assert wait_until(lambda: "10.10.10.20:5588" in g.in_netns("ss", "-uln"), 15), g.stderr()
    if "eth0p" not in g.in_netns("ip", "-o", "link"):
        pytest.skip("eth0 is a dummy here: no far end to move")
    ns = "tkrbpeer-" + uuid.uuid4().hex[:8]
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        g.in_netns("ip", "link", "set", "eth0p", "netns", ns)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", SERVER + "/24", "dev", "eth0p"],
                    ["ip", "link", "set", "eth0p", "up"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)

        def run(scenario, loss=0):
            if loss:
                # Kernel loss on the way in, in both namespaces.
                rule = ["udp", "dport", "5588", "numgen", "random", "mod", "100", "<", str(loss), "counter", "drop"]
                for prefix in (["nsenter", "-t", str(g.pid), "-n"], ["ip", "netns", "exec", ns]):
                    for cmd in (["add", "table", "inet", "loss"],
                                ["add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0; }"],
                                ["add", "rule", "inet", "loss", "in"] + rule):
                        subprocess.run(prefix + ["nft"] + cmd, check=True)
            r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), scenario],
                               capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=HERE))
            assert r.returncode == 0, r.stdout + r.stderr + "\ngateway: " + g.stderr().decode(errors="replace")
            if loss:
                listed = g.in_netns("nft", "list", "table", "inet", "loss")
                assert "counter packets 0 " not in listed, listed

        yield run
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


@needs_root
@pytest.mark.parametrize("scenario", ["ack_and_duplicate", "nak_for_invalid", "echo", "unrelated_ack_ignored",
                                      "reliable_under_faults"])
def test_gateway_transport(scenario, linked_gateway):
    linked_gateway(scenario)


@needs_root
def test_gateway_transport_under_kernel_loss(linked_gateway):
    linked_gateway("reliable_plain", loss=15)


# --- the scenarios, run in the peer namespace -----------------------------------

def ipkts(code, body):
    return bytes(6) + bytes([code]) + len(body).to_bytes(2, "big") + bytes(body)


def answer_to(peer, pkt, timeout=1.0):
    """The gateway's next datagram (checked) within timeout, or None."""
    from ktspeer import codec
    end = time.monotonic() + timeout
    while (left := end - time.monotonic()) > 0:
        d = peer.receive(left)
        if d is not None and d.check and d.header and d.header.class_sub == 0x12:
            return d
    return None


def ack_and_duplicate():
    from ktspeer import Peer, codec
    with Peer(SERVER) as p:
        pkt = p.send(GW, 0x21, codec.F_REQ_ACK, ipkts(2, b"\x01\x02"))
        seq = codec.Header.unpack(pkt).seq
        a = answer_to(p, pkt)
        assert a is not None, "no ACK"
        assert a.check.ok, a.check.failed()
        assert (a.header.flags & 0x03, a.header.ref, a.peer) == (codec.F_ACK, seq, GW)
        # The same bytes again (our ACK lost): acknowledged again.
        p._send_raw(pkt, GW)
        b = answer_to(p, pkt)
        assert b is not None and b.check.ok and b.header.ref == seq and b.header.flags & codec.F_ACK


def nak_for_invalid():
    from ktspeer import Peer, codec
    with Peer(SERVER) as p:
        cases = [
            # (name, mutate, asks for ACK, NAK expected)
            ("checksum", lambda b: b[:10] + bytes([b[10] ^ 1]) + b[11:], True, True),
            ("auth", lambda b: b[:13] + bytes([b[13] ^ 1]), True, True),
            ("one byte short", lambda b: b[:-1], True, True),
            ("one byte short, unreliable", lambda b: b[:-1], False, False),
            ("thirteen bytes", lambda b: b[:13], True, False),
        ]
        for name, mutate, reliable, nak in cases:
            pkt = p.packet(0x21, codec.F_REQ_ACK if reliable else 0, ipkts(2, b"abc"))
            bad = mutate(pkt)
            p._send_raw(bad, GW)
            a = answer_to(p, bad, 1.0 if nak else 0.3)
            if not nak:
                assert a is None, name
                continue
            assert a is not None, name
            assert a.check.ok, (name, a.check.failed())
            assert a.header.flags & 0x03 == codec.F_NAK, name
            assert a.header.ref == codec.Header.unpack(pkt).seq, name


def echo():
    from ktspeer import Peer, codec
    with Peer(SERVER, node=codec.NODE_BOARD) as p:
        payload = b"\x02\x00echo-me"
        p.send(GW, 0x53, codec.F_ECHO_REQ, payload)
        d = p.receive_until(lambda d: d.header is not None and d.header.class_sub == 0x54, 1.5)
        assert d is not None, "no echo reply"
        assert d.check.ok, d.check.failed()
        assert d.header.flags == codec.F_ECHO_REP
        assert d.data[codec.HEADER_SIZE:] == payload


def unrelated_ack_ignored():
    """An ACK of a sequence the gateway never sent is dropped without answer,
    and the transport keeps answering afterwards."""
    from ktspeer import Peer, codec
    with Peer(SERVER) as p:
        p.send(GW, 0x12, codec.F_ACK, ref=0x1234)
        assert p.receive(0.3) is None
        pkt = p.send(GW, 0x21, codec.F_REQ_ACK, ipkts(2, b"z"))
        a = answer_to(p, pkt)
        assert a is not None and a.check.ok


def reliable_under_faults():
    """200 reliable messages through seeded loss, corruption, duplicates and
    reordering: every answer the gateway gives is sealed correctly, corrupted
    copies are NAKed, and the repeats get each message acknowledged."""
    from ktspeer import Peer, codec
    from ktspeer.peer import Faults
    fast = (0.04,) * 5
    with Peer(SERVER) as p:
        p.faults = Faults(seed=7, drop=0.2, corrupt=0.1, duplicate=0.1, reorder=0.1)
        results = [p.send_reliable(GW, ipkts(2, i.to_bytes(2, "big")), schedule=fast) for i in range(200)]
        p.receive_until(lambda d: False, 0.2)
        acked = sum(r.ack is not None for r in results)
        answers = [d for d in p.received if d.header is not None and d.header.class_sub == 0x12]
        assert all(d.check.ok for d in answers), [d.check.failed() for d in answers if not d.check.ok]
        naks = [d for d in answers if d.header.flags & codec.F_NAK]
        assert p.faults.counts.get("corrupt", 0) > 0 and naks, p.faults.counts
        # A message fails only when all five copies or their ACKs are lost.
        assert acked >= 195, (acked, p.faults.counts)
        print("acked", acked, "of 200; faults", p.faults.counts, "naks", len(naks))


def reliable_plain():
    """200 reliable messages with the loss left to the kernel: each is
    acknowledged unless all five copies or their ACKs are lost."""
    from ktspeer import Peer
    fast = (0.04,) * 5
    with Peer(SERVER) as p:
        results = [p.send_reliable(GW, ipkts(2, i.to_bytes(2, "big")), schedule=fast) for i in range(200)]
        acked = sum(r.ack is not None for r in results)
        copies = sum(len(r.sent_at) for r in results)
        assert acked >= 195 and copies > 220, (acked, copies)
        print("acked", acked, "of 200 with", copies, "copies")


if __name__ == "__main__":
    globals()[sys.argv[1]]()
