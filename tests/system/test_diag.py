"""The console's network and register commands on the real gateway, through
its pty: ping and arping of the far end's kernel over one veth, mr and mw
against the simulated board's physical memory, phy against the simulated
PHY registers."""

import contextlib
import re
import subprocess
import time

import pytest

from conftest import needs_root
from ktspeer.netns import server_lan
from test_console import Console

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"
CONF = ("ip = %s\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:14\nserver = %s\n"
        % (GW_IP, SERVER))


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    """(gateway, console, server namespace): logged in at "main> "."""
    import pathlib
    import shutil
    import tempfile
    from conftest import Gateway
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    (root / "sim" / "board.conf").write_text(CONF)
    with contextlib.ExitStack() as stack:
        gw, srv = stack.enter_context(server_lan("tkrbdiag", SERVER))
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        con = Console(g)
        con.expect("Maintenance Utility")
        con.expect("[TIME] ", timeout=15)
        time.sleep(0.2)
        con.quiet(0.1)
        con.login()
        yield g, con, srv
        g.stop(timeout=5)
        g.kill()
    shutil.rmtree(root, ignore_errors=True)


def test_ping_of_the_far_kernel_none_and_zero_and_stopped(lan):
    g, con, _ = lan
    out = con.run("ping -c2 -i0.1 %s" % SERVER)
    replies = re.findall(r" reply from 10\.10\.10\.2: seq=(\d+) time=\d+\.\d+ (ms|sec)\n\r", out)
    assert [s for s, _ in replies] == ["1", "2"], out
    assert con.run("ping -c0 %s" % SERVER) == ""
    assert con.run("ping 0.0.0.0") == " no or invalid ip-address2!\n\r"
    assert con.run("ping -c3") == " no or invalid ip-address!\n\r"
    # ^C after the first reply ends the tries at once.
    con.send("ping -c50 -i0.3 %s\r" % SERVER)
    con.expect("seq=1 ")
    t0 = time.monotonic()
    con.send("\x03")
    out = con.expect("main> ", timeout=3)
    assert time.monotonic() - t0 < 1.5
    assert "seq=4 " not in out


def test_arping_answers_with_the_far_mac(lan):
    g, con, srv = lan
    mac = subprocess.run(["ip", "netns", "exec", srv, "cat", "/sys/class/net/eth0p/address"],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert con.run("arping %s" % SERVER) == " responded mac -> %s\n\r" % mac
    assert con.run("arping -s %s" % SERVER) == " an arp request was sent!\n\r"
    assert con.run("arping -w0.2 10.10.10.99") == " no reply!\n\r"
    # The first word without a dash is the src= word.
    assert con.run("arping src=10.10.10.9 %s" % SERVER) == " no or invalid ip-address!\n\r"


def test_ifconfig_against_the_namespaces_counters(lan):
    g, con, _ = lan

    def counters(name):
        for l in g.in_netns("cat", "/proc/net/dev").splitlines():
            if l.split(":")[0].strip() == name:
                v = l.split(":", 1)[1].split()
                return int(v[0]), int(v[1]), int(v[8]), int(v[9])
        raise AssertionError(name)

    for word, name in (("1", "eth0"), ("4", "lo"), ("7", "eth0")):
        before = counters(name)
        out = con.run("ifconfig %s" % word)
        after = counters(name)
        assert out.startswith(" NIF name : %s\n\r [receive]\n\r        bytes : " % name), out
        got = [int(x) for x in re.findall(r"(?:bytes|packets) : (\d+)\n\r", out)]
        assert len(got) == 4, out
        for g_, lo, hi in zip(got, before, after):
            assert lo <= g_ <= hi, (name, got, before, after)
    assert con.run("ifconfig") == (" usage : ifconfig lan-id\n\r"
                                   "        lan-id, 1-lan1, 2-lan2, 3-eth1, 4-loopback\n\r")
    assert con.run("ifconfig 2") == "unknown interface was specified!\n\r"


def test_mr_and_mw_meet_the_boards_physical_memory(lan):
    g, con, _ = lan
    assert g.control("mem set 10000100 41424344 00000001")[0].startswith("ok")
    out = con.run("mr 10000100 8")
    assert "\n\r 10000100 41424344 00000001" in out, out
    assert "DCBA" not in out and "ABCD" in out, out
    out = con.run("mw.2 10000106 0x55aa")
    assert out == "\n\r  Addr(0x10000106) : old(0x0000) ==> new(0x55AA)", out
    assert g.control("mem 10000104")[0].strip() == "ok words=55aa0001"
    assert con.run("mw 101ffffe 1") == "\n\r addresse alignment error!"


def test_phy_get_and_set_against_the_simulated_phy(lan):
    g, con, _ = lan
    assert con.run("phy get 4") == " mdio read about lan2\n\r [0x04] : 0x01e1\n\r"
    assert con.run("phy set 4 1e0") == ""
    assert "reg4=01e0" in g.control("dsp phy 1")[0]
    usage = " usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r"
    # 0x24 & 31 would be register 4: nothing is written.
    assert con.run("phy set 24 1e1") == usage
    assert "reg4=01e0" in g.control("dsp phy 1")[0]
    out = con.run("phy get 40")
    assert out.count("\n\r [0x") == 32 and " [0x1f] : " in out
    assert con.run("phy set 4 1e1") == ""


def test_relay_stat_and_a_snapshot_of_a_set_capture(lan):
    g, con, _ = lan
    stat = g.control("relay stat")[1]
    counts = [int(kv.split("=")[1]) for kv in stat.split()]
    out = con.run("rs")
    assert out == ("\r\n STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r       "
                   + " ".join("%10d" % c for c in counts) + "\n\r"), out
    frame = ("0200000000020200000000010800" "45b8002c123400004011" "1f3d0a0000010a000002" "1f421f430018abcd"
             "80080005000000640000beef" + "00" * 4)
    assert g.control("relay capture %s" % frame)[0] == "ok"
    out = con.run("rd port=8003 rtp decode wait=20")
    assert out.startswith("\r\n0000: 02 00 00 00 00 02"), out
    assert "   sequence: 5\n\r  timestamp: 100l\n\r       ssrc: 0000beef\n\r      p_len: 4\n\r" in out, out
    dumps = g.control("relay dumps")
    assert dumps[-2:] == ["ip=a0a0a14 port=8003 dest dir=rx no", "stop"], dumps
    assert con.run("rp 3") == "\r\n3, not registered relay port!\n\r"
