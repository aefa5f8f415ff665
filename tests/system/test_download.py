"""Firmware downloads of the real tkrbgw: the test call server registers it
and orders an upgrade (0x08) by TFTP (the CRC-variant server of
ktspeer.tftp_crc) or by FTP, active or passive (pyftpdlib with the handler
of ktspeer.ftp_peer); and web uploads from curl. Everything runs between
the gateway's namespace and a peer namespace joined by a veth.

The tests that install a real image need the image installer and its
Python image builder (imagebuild); they are skipped where it is absent."""

import contextlib
import os
import re
import subprocess
import tempfile
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import ipkts
from ktspeer.callserver import CallServer
from ktspeer.ftp_peer import FtpPeer
from ktspeer.netns import server_lan
from ktspeer.tftp_crc import CrcTftpServer
from test_identity import stored_keys
from test_server_identity import registered

pytestmark = needs_root

SERVER = "10.10.10.2"
INTRUDER = "10.10.10.9"
GW_IP = "10.10.10.20"
GW_MAC = "02:00:00:10:10:14"
MAC_HEX = "020000101014"
STAGED_TFTP = "home/QX47W____,rom"
STAGED_FTP = "home/QX47Wdown.rom"
UPGR = ("UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME")


# reset_gw leaves the watchdog running unrefreshed for 1.4 s before it
# reboots: a board whose watchdog bites sooner never sees an ordered restart.
# 2.5 s still bites within the tests' watch when the refresh stays off.
WATCHDOG_MS = 2500


def conf(extra=""):
    return ("ip = %s\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = %s\nserver = %s\n"
            "watchdog_timeout_ms = %d\n" % (GW_IP, GW_MAC, SERVER, WATCHDOG_MS)) + extra


@pytest.fixture
def served(gateway):
    """start(conf_extra) -> (gateway, call server, server namespace), the
    gateway registered; it runs with --exit-on-reset."""
    stack = contextlib.ExitStack()

    def start(extra=""):
        gw, srv = stack.enter_context(server_lan("tkrbdl", SERVER))
        subprocess.run(["ip", "netns", "exec", srv, "ip", "addr", "add", INTRUDER + "/24", "dev", "eth0p"],
                       check=True)
        cs = stack.enter_context(CallServer(SERVER, ns=srv))
        g = gateway(conf=conf(extra), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"],
                    extra_args=["--exit-on-reset"])
        registered(g, cs)
        return g, cs, srv

    yield start
    stack.close()


def keys(g):
    return stored_keys(g.root) or {}


def silent(cs, seconds=1.5):
    """True when a poll of the call server gets no reply in time."""
    mark = cs.mark()
    cs.poll(call_id=cs.call_id(0))
    return cs.wait_kind("poll reply", timeout=seconds, since=mark) is None


def blob(n, seed=1):
    return bytes((i * 7 + seed + i // 512) & 0xFF for i in range(n))


def reset_reasons(g):
    k = keys(g)
    return [v.split("  ", 1)[1] for n, v in sorted(k.items()) if re.fullmatch(r"RESET_0[1-5]", n) and "  " in v]


# --- TFTP ---


def test_tftp_order_fetches_the_model_code_in_silence_and_installs_no_bad_image(served):
    g, cs, srv = served()
    image = blob(3000)  # no merged image: the installer refuses it
    with CrcTftpServer(SERVER, {"47W": image}, ns=srv, delay=(3, 2.5)) as t:
        order = cs.send_upgrade(server=SERVER, method=ipkts.UPG_TFTP, mode=1)
        assert cs.wait_acked(order) is not None
        rrq = t.wait(lambda e: e.kind == "rrq", 5)
        assert rrq is not None and rrq.data == b"\x00\x0147W\x00octet\x00", t.events
        assert t.wait(lambda e: e.kind == "ack" and e.block == 2, 5)
        # Block 3 is held back: the download runs, the call server hears
        # nothing, and the image is staged under its fixed name.
        assert (g.root / STAGED_TFTP).exists()
        assert silent(cs), "the gateway answered during the download"
        assert t.wait(lambda e: e.kind == "ack" and e.block == 6, 10), t.events
        assert t.acked_blocks()[:6] == [1, 2, 3, 4, 5, 6]
        time.sleep(1.0)
        assert not t.of("upgrade-ok") and not t.of("error")
        assert not (g.root / STAGED_TFTP).exists()
        out = g.read_console_until("Install download file", timeout=5).decode(errors="replace")
        assert "Install download file [/home/QX47W____,rom]" in out
        k = keys(g)
        assert k.get("UPGRADE") == "YES" and k.get("UPGR_METHOD") == "TFTP", k
        assert g.proc.poll() is None
        # The next attempt is 30 s away; the gateway serves the call server
        # again meanwhile.
        assert not silent(cs, 3.0)


def test_tftp_order_installs_reports_five_upgrade_oks_and_restarts(served):
    ib = pytest.importorskip("imagebuild")
    g, cs, srv = served()
    app, kernel = blob(150000, 3), blob(0x12345, 4)
    image = ib.image([ib.member(ib.KERNEL, kernel), ib.member(ib.APPLICATION, app, "app")])
    with CrcTftpServer(SERVER, {"47W": image}, ns=srv) as t:
        order = cs.send_upgrade(server=SERVER, method=ipkts.UPG_TFTP, mode=1)
        assert cs.wait_acked(order) is not None
        assert g.wait(60) == 3, g.stderr()[-3000:]
        oks = t.of("upgrade-ok")
        assert len(oks) == 5 and all(b.at - a.at >= 0.006 for a, b in zip(oks, oks[1:]))  # 10 ms apart, give or take the receiver's wake-ups
    assert (g.root / "etc" / "autoload").read_bytes() == ib.BANK1
    assert (g.root / "home" / "_main_app1.rom").read_bytes() == app
    assert (g.root / "sim" / "flash").read_bytes()[0x80000:0x80000 + len(kernel)] == kernel
    k = keys(g)
    assert k.get("UPGRADE") == "NO" and not any(k.get(n) for n in UPGR), k
    assert reset_reasons(g)[-1] == "Download complete!!"
    assert not (g.root / STAGED_TFTP).exists()


def test_tftp_image_refused_by_revision_ends_the_order_without_restart(served):
    ib = pytest.importorskip("imagebuild")
    g, cs, srv = served("straps = 00 00 00 00 00 03 0c 00\n")
    image = ib.image([ib.member(ib.ETC_FILE, b"nameserver 10.10.10.53\n", "resolv.conf")], revision=0)
    with CrcTftpServer(SERVER, {"47W": image}, ns=srv) as t:
        order = cs.send_upgrade(server=SERVER, method=ipkts.UPG_TFTP, mode=1)
        assert cs.wait_acked(order) is not None
        assert t.wait(lambda e: e.kind == "ack" and e.block == 1, 10)
        time.sleep(2)
        assert len(t.of("rrq")) == 1 and not t.of("upgrade-ok")
    assert g.proc.poll() is None
    assert keys(g).get("UPGRADE") == "YES"
    assert not silent(cs, 3.0)


# --- FTP ---


def ftp_order(cs, passive):
    order = cs.send_upgrade(server=SERVER, method=ipkts.UPG_FTP, mode=1 if passive else 0)
    assert cs.wait_acked(order) is not None


def commands(peer):
    return [c for _, c in peer.commands]


@pytest.mark.parametrize("passive", [False, True], ids=["active", "passive"])
def test_ftp_dialogue_and_a_refused_image(served, passive):
    g, cs, srv = served()
    image = blob(200000)  # no merged image: installed nothing, QUIT FALSE
    with FtpPeer(SERVER, image, ns=srv) as f:
        ftp_order(cs, passive)
        assert f.wait(lambda: f.quits, 30), (f.commands, g.stderr()[-2000:])
        seen = commands(f)
        mid = ["PASV"] if passive else ["PORT 10,10,10,20,26,133"]
        assert seen == ["USER user " + MAC_HEX, "PASS ***", "TYPE I"] + mid + ["RETR 47W", "QUIT FALSE"], seen
        assert f.users == ["user " + MAC_HEX]
        if passive:
            assert f.macs == [MAC_HEX.encode()]
        assert [p[0] for p in f.data_peers] == [GW_IP]
        assert not (g.root / STAGED_FTP).exists()
        out = g.read_console_until("Install download file", timeout=5).decode(errors="replace")
        assert "Install download file [/home/QX47Wdown.rom]" in out
        k = keys(g)
        assert k.get("UPGRADE") == "YES"
        # The next attempt comes 60 s later; the board stays halted till then.
        assert g.proc.poll() is None and silent(cs)


def test_ftp_password_refused_is_quit_false(served):
    g, cs, srv = served()
    with FtpPeer(SERVER, blob(1000), ns=srv, password="other") as f:
        ftp_order(cs, False)
        assert f.wait(lambda: f.quits, 30), f.commands
        assert commands(f) == ["USER user " + MAC_HEX, "PASS ***", "QUIT FALSE"]
    out = g.read_console_until("Mismatch", timeout=5).decode(errors="replace")
    assert "FTP Control Return Value Mismatch 2[230:530]" in out
    assert "vintoles" not in out


@pytest.mark.parametrize("what,kw", [
    ("long transfer", dict(size=100000)),
    ("short transfer", dict(size=300000)),
    ("over the free space", dict(size=50 << 20)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_ftp_transfers_of_the_wrong_size_install_nothing(served, what, kw):
    extra = "free_bytes = 10000000\n" if what == "over the free space" else ""
    g, cs, srv = served(extra)
    with FtpPeer(SERVER, blob(200000), ns=srv, **kw) as f:
        ftp_order(cs, True)
        assert f.wait(lambda: f.quits, 40), f.commands
        assert f.quits == ["QUIT FALSE"]
    if what == "over the free space":
        out = g.read_console_until("too large", timeout=5).decode(errors="replace")
        assert "FTP !!Failed - image too large [52428800 > 10000000]" in out
    assert not (g.root / STAGED_FTP).exists()
    assert keys(g).get("UPGRADE") == "YES"
    # Nothing of the wrong size reached the installer.
    out = g.read_console_until("FTP control socket close", timeout=5).decode(errors="replace")
    assert "Install download file" not in out and ("FTP Receive Fail" in out or "too large" in out), out[-3000:]


def test_ftp_passive_goes_to_the_control_peer_whatever_227_names(served):
    g, cs, srv = served()
    with FtpPeer(SERVER, blob(5000), ns=srv, masquerade="10.10.10.77") as f:
        ftp_order(cs, True)
        assert f.wait(lambda: f.quits, 30), f.commands
        assert f.macs == [MAC_HEX.encode()]
        assert [p[0] for p in f.data_peers] == [GW_IP]


def test_ftp_active_takes_data_only_from_the_control_peer(served):
    g, cs, srv = served()
    import socket
    from ktspeer import netns
    intruder = []
    with FtpPeer(SERVER, blob(5000), ns=srv, active_delay=1.5) as f:
        ftp_order(cs, False)
        # The intruder connects as soon as the listener stands (PORT sent).
        assert f.wait(lambda: any(c.startswith("PORT") for c in commands(f)), 20)
        with netns.entered(srv):
            s = socket.socket()
            s.bind((INTRUDER, 0))
            s.settimeout(3)
            try:
                s.connect((GW_IP, 6789))
                s.sendall(b"EVIL" * 1000)
                intruder.append(s)
            except OSError:
                s.close()
        assert f.wait(lambda: f.quits, 30), f.commands
        # The server's own data connection was taken; the intruder's was shut.
        assert [p[0] for p in f.data_peers] == [GW_IP]
    for s in intruder:
        s.settimeout(2)
        try:
            assert s.recv(10) == b""
        except ConnectionResetError:
            pass
        s.close()
    out = g.read_console_until("refused", timeout=5).decode(errors="replace")
    assert "FTP data connection from 10.10.10.9 refused" in out


@pytest.mark.parametrize("passive", [False, True], ids=["active", "passive"])
@pytest.mark.parametrize("sized", [True, False], ids=["sized", "no size"])
def test_ftp_installs_an_image_and_restarts(served, passive, sized):
    ib = pytest.importorskip("imagebuild")
    g, cs, srv = served()
    app = blob(300000, 5)
    image = ib.image([ib.member(ib.APPLICATION, app, "app")])
    with FtpPeer(SERVER, image, ns=srv, size="file" if sized else None) as f:
        ftp_order(cs, passive)
        assert g.wait(60) == 3, g.stderr()[-3000:]
        assert f.quits == ["QUIT TRUE"], f.commands
    assert (g.root / "home" / "_main_app1.rom").read_bytes() == app
    assert (g.root / "etc" / "autoload").read_bytes() == ib.BANK1
    k = keys(g)
    assert k.get("UPGRADE") == "NO" and not any(k.get(n) for n in UPGR), k
    assert reset_reasons(g)[-1] == "FTP Upgrade Complete and Reset"


def test_a_web_upload_during_a_tftp_download_is_dropped_and_leaves_it_alone(served, board_root):
    from web_peer import copy_pages, inside, redirect_page, session
    from test_web_upload import blob as up_blob
    copy_pages(board_root)
    g, cs, srv = served()
    image = blob(5000)
    with CrcTftpServer(SERVER, {"47W": image}, ns=srv, delay=(3, 5.0)) as t:
        with inside(srv):
            s = session(SERVER)
            base = "http://%s/" % GW_IP
            s.post(base + "password.htm", data=[("NEWPASSWORD", "first-pw1")])
            s.post(base + "password.htm", data=[(".PASSWORD", "first-pw1"), (".REDIRECT", "index.htm")])
            order = cs.send_upgrade(server=SERVER, method=ipkts.UPG_TFTP, mode=1)
            assert cs.wait_acked(order) is not None
            assert t.wait(lambda e: e.kind == "ack" and e.block == 2, 5)
            staged = (g.root / STAGED_TFTP).read_bytes()
            with tempfile.NamedTemporaryFile() as f:
                f.write(up_blob(30000))
                f.flush()
                r = subprocess.run(["curl", "-s", "--http1.0", "--max-time", "20", "--interface", SERVER, "-F",
                                    "IMAGE_UPLOAD=@%s;filename=QX47W_web.rom" % f.name, base + "upload.htm"],
                                   capture_output=True, timeout=30)
            assert r.stdout == redirect_page("upfail.htm"), r.stdout[:300]
            # The TFTP file is still the TFTP thread's, and no web file exists.
            assert (g.root / STAGED_TFTP).read_bytes() == staged
            assert not (g.root / "home" / "QX47Wup.rom").exists()
        assert t.wait(lambda e: e.kind == "ack" and e.block == len(image) // 512 + 1, 15), t.events
        assert sorted(set(t.acked_blocks())) == list(range(1, len(image) // 512 + 2))
