"""The gateway's TFTP client (tkrb-tftp, the client as a program) against
real peers in a peer namespace: tftpd-hpa for plain TFTP, and the CRC-variant
server of ktspeer.tftp_crc with its faults. Client and servers talk over a
veth between two namespaces of the test's own."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import REPO, needs_root, wait_until
from ktspeer.netns import server_lan
from ktspeer.tftp_crc import CrcTftpServer, crc32

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"


def tftp_bin():
    gw = pathlib.Path(os.environ.get("TKRB_BIN", "build/dev/app/tkrbgw"))
    p = gw.parent / "tkrb-tftp"
    return p if p.is_absolute() else REPO / p


@pytest.fixture
def lan():
    with server_lan("tkrbtftp", SERVER) as (gw, srv):
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", GW_IP + "/24", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            subprocess.run(["ip", "netns", "exec", gw] + cmd, check=True)
        yield gw, srv


def fetch(gw, name, *opts, timeout=60):
    """(exit code, the fields printed, the bytes written)."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "out")
        p = subprocess.run(["ip", "netns", "exec", gw, str(tftp_bin())] + list(opts) + [SERVER, name, out],
                           capture_output=True, timeout=timeout)
        fields = dict(w.split("=", 1) for w in p.stdout.decode().split() if "=" in w)
        data = pathlib.Path(out).read_bytes() if os.path.exists(out) else b""
        return p.returncode, fields, data


def blob(n):
    return bytes((i * 7 + i // 512) & 0xFF for i in range(n))


@contextlib.contextmanager
def tftpd(srv, files, *extra):
    """tftpd-hpa in the server namespace, in the foreground, serving files."""
    d = tempfile.mkdtemp(prefix="tkrb-tftpd-")
    os.chmod(d, 0o755)
    for name, data in files.items():
        pathlib.Path(d, name).write_bytes(data)
        os.chmod(os.path.join(d, name), 0o644)
    proc = subprocess.Popen(["ip", "netns", "exec", srv, "in.tftpd", "-L", "-s", d, "-a", SERVER + ":69"] +
                            list(extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        up = wait_until(lambda: b":69 " in subprocess.run(["ip", "netns", "exec", srv, "ss", "-lun"],
                                                        capture_output=True).stdout, 5)
        assert up, "tftpd-hpa did not listen"
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(d, ignore_errors=True)


SIZES = [0, 511, 512, 513, 1 << 20]


def test_plain_tftp_against_tftpd_hpa(lan):
    gw, srv = lan
    files = {"f%d" % n: blob(n) for n in SIZES}
    with tftpd(srv, files):
        for n in SIZES:
            rc, f, data = fetch(gw, "f%d" % n)
            assert rc == 0 and f["state"] == "4", (n, f)
            assert data == files["f%d" % n], n
            assert f["blocks"] == str(len(data) // 512 + (1 if len(data) % 512 else 0)), f
        rc, f, data = fetch(gw, "missing")
        assert rc == 1 and (f["state"], f["error"]) == ("5", "1") and data == b""


def test_plain_tftp_through_a_lossy_link(lan):
    gw, srv = lan
    # Lost DATA comes again on tftpd-hpa's own 100 ms time-out; lost ACKs
    # make it resend a block the client already has, which the client ACKs
    # again.
    tc = subprocess.run(["ip", "netns", "exec", srv, "tc", "qdisc", "add", "dev", "eth0p", "root", "netem", "loss",
                         "10%", "duplicate", "5%"], capture_output=True)
    if tc.returncode != 0 and b"unknown" in tc.stderr:
        pytest.skip("this kernel has no netem queueing discipline")
    assert tc.returncode == 0, tc.stderr
    files = {"img": blob(40000)}
    with tftpd(srv, files, "-T", "100000"):
        rc, f, data = fetch(gw, "img", timeout=120)
    assert rc == 0 and data == files["img"], f


CASES = [
    ("clean", {}, None),
    ("bad crc", {"bad_crc": 2}, None),
    ("duplicate", {"duplicate": 3}, None),
    ("skipped block", {"skip": 2}, None),
    ("stranger", {"stranger": 2}, None),
]


@pytest.mark.parametrize("what,faults,_", CASES, ids=[c[0] for c in CASES])
def test_crc_variant_survives_the_servers_faults(lan, what, faults, _):
    gw, srv = lan
    image = blob(3 * 512 + 100)
    with CrcTftpServer(SERVER, {"47W": image}, ns=srv, **faults) as s:
        rc, f, data = fetch(gw, "47W", "--crc", "--upgrade-ok")
        assert rc == 0 and data == image, (f, s.events)
        assert wait_until(lambda: len(s.of("upgrade-ok")) == 5, 2), s.events
        rrq = s.of("rrq")
        assert [e.data for e in rrq] == [b"\x00\x0147W\x00octet\x00"]
        acks = s.of("ack")
        # Every ACK goes to the transfer port, none to 69.
        assert {e.port for e in acks} == {acks[0].port} and acks[0].port != 69
        blocks = s.acked_blocks()
        assert blocks[-1] == 4 and sorted(set(blocks)) == [1, 2, 3, 4], blocks
        if what in ("bad crc", "skipped block"):
            assert blocks.count(1) == 2, blocks  # the block before, ACKed again at 7.5 s
        oks = s.of("upgrade-ok")
        gaps = [b.at - a.at for a, b in zip(oks, oks[1:])]
        # 10 ms apart when sent; the receiving end's own wake-ups move each
        # arrival by a few ms.
        assert all(g >= 0.006 for g in gaps), gaps
        assert not s.of("error")


def test_crc_variant_errors_and_cuts(lan):
    gw, srv = lan
    with CrcTftpServer(SERVER, {"47W": blob(2000)}, ns=srv) as s:
        rc, f, data = fetch(gw, "nothere", "--crc")
        assert rc == 1 and (f["state"], f["error"]) == ("5", "1")
        # The client's own abort: ERROR with its code after the first block.
        rc, f, data = fetch(gw, "47W", "--crc", "--abort", "3")
        assert rc == 1 and len(data) == 512
        err = s.wait(lambda e: e.kind == "error", 2)
        assert err is not None and err.data == b"\x00\x05\x00\x03\x00\x00"
    # Cut after block 2: re-ACKs of block 2 at 7.5, 15 and 22.5 s, then
    # ERROR 0 at 30 s; no upgrade-OK.
    with CrcTftpServer(SERVER, {"47W": blob(2000)}, ns=srv, cut=2) as s:
        t0 = time.monotonic()
        rc, f, data = fetch(gw, "47W", "--crc", "--upgrade-ok", timeout=60)
        took = time.monotonic() - t0
        assert rc == 1 and (f["state"], f["error"]) == ("5", "103") and data == blob(1024)
        assert 29 <= took <= 40, took
        assert s.acked_blocks() == [1, 2, 2, 2, 2]
        acks = s.of("ack")
        gaps = [round(b.at - a.at, 1) for a, b in zip(acks[1:], acks[2:])]
        assert all(7.0 <= g <= 8.5 for g in gaps), gaps
        err = s.wait(lambda e: e.kind == "error", 2)
        assert err is not None and err.data == b"\x00\x05\x00\x00\x00\x00"
        assert not s.of("upgrade-ok")


def test_crc_of_the_variant():
    assert crc32(b"abc") == 0x2C17398C and crc32(b"123456789") == 0x89A1897F
