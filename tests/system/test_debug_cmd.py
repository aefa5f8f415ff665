"""The console's debug words on the real tkrbgw's serial console (pexpect on
its pty), for the words whose effect shows outside the process: registration
and the own poll at the test call server, an alert the DSP raises reaching
it, the board state once registered, the watchdog and its bite on the
board's control socket, the process's end, the AC load relays, the DSP's
IP and voice counters set through the simulated DSP, and encid's answer of
a ringing line, run by the main tick."""

import contextlib
import re
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import msg_calls
from ktspeer.callserver import CallServer
from ktspeer.netns import server_lan
from test_console import BAD, PROMPT, Console, start

pytestmark = needs_root

SERVER = "10.10.10.2"
CONF = ("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:16\n"
        "server = %s\nwatchdog_timeout_ms = 1000\n" % SERVER)


def watchdog(g):
    line = g.control("watchdog")[0]
    return dict(kv.split("=", 1) for kv in line.split()[1:])


@pytest.fixture
def lan(gateway):
    """start() -> (gateway, call server, console), registered and logged in."""
    stack = contextlib.ExitStack()

    def begin():
        gw, srv = stack.enter_context(server_lan("tkrbdbg", SERVER))
        cs = stack.enter_context(CallServer(SERVER, ns=srv))
        g = gateway(conf=CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        assert cs.wait_request(1, timeout=20) is not None, "no registration; stderr: %r" % g.stderr()[-2000:]
        con = Console(g)
        con.login()
        return g, cs, con

    yield begin
    stack.close()


@pytest.fixture
def alone(fresh_gateway):
    g, con = fresh_gateway
    con.login()
    return g, con


@pytest.fixture
def fresh_gateway(board_root):
    (board_root / "sim").mkdir(exist_ok=True)
    g, con = start(board_root, conf=CONF)
    yield g, con
    g.stop(timeout=5)
    g.kill()


def test_registration_words_reach_the_call_server(lan):
    g, cs, con = lan()
    assert wait_until(lambda: "NOT" not in con.run("regsta"), 10), "registered, so CONNECTED"
    assert con.run("regsta") == "Reg Status >>> CONNECTED...\r\n"
    # The answers' own traces interleave with the console's lines: only
    # the prompt is waited for.
    mark = cs.mark()
    con.send("reguni\r")
    con.expect(PROMPT)
    assert cs.wait_request(1, since=mark, timeout=5, via="unicast") is not None, "a unicast registration request"
    con.quiet(1.0)
    mark = cs.mark()
    con.send("epoll\r")
    con.expect(PROMPT)
    assert cs.wait_kind("own poll", since=mark, timeout=5) is not None, "the own poll AA 01 01"


def test_alert_and_board_state_once_registered(lan):
    from ktspeer import msg_nms as nms
    g, cs, con = lan()
    assert wait_until(lambda: "NOT" not in con.run("regsta"), 10), "registered"
    # alert 42: the DSP raises an alert with the value, which the gateway
    # reports to the call server as 0x92.
    mark = cs.mark()
    con.send("alert42\r")
    con.expect(PROMPT)
    e = cs.wait_code(nms.C_ALERT, since=mark, timeout=5)
    assert e is not None, "no alert"
    assert nms.decode_alert(e.body)[2] == 42, nms.decode_alert(e.body)
    # The receive thread traces the DSP's alert before it queues the alert
    # for 0x92, but its line may reach the pty after the prompt.
    con.quiet(0.3)
    assert con.run("alert4") == BAD
    out = con.run("board state")
    assert "=== Board State ===\r\n" in out and "       reg sate: 1\r\n" in out, out
    assert re.search(r"      keepAlive: \d+\r\n", out) and "     linkStatus: " in out, out


def test_watchdog_words_and_the_debug_reset(alone):
    g, con = alone
    assert watchdog(g)["running"] == "1"
    con.run("diswd")
    assert wait_until(lambda: watchdog(g)["running"] == "0", 3)
    con.run("enawd")
    assert wait_until(lambda: watchdog(g)["running"] == "1", 3)
    bites = int(watchdog(g)["bites"])
    # The debug reset only stops the refreshes: the running watchdog bites.
    con.send("resetnow\r")
    assert wait_until(lambda: int(watchdog(g)["bites"]) > bites, 5), "no bite after the debug reset"


def test_mexit_ends_the_process(alone):
    g, con = alone
    con.send("mexit\r")
    assert g.wait(10) == 0


def test_load_relays(alone):
    g, con = alone

    def acload():
        return int(re.search(r"acload=([0-9a-f]+)", g.control("acload")[0]).group(1), 16)

    assert acload() & 0x04, "released at start"
    con.run("loadon2")
    assert wait_until(lambda: not acload() & 0x04, 3), "port 2's load applied"
    assert acload() & 0x08, "port 3 untouched"
    con.run("loadof2")
    assert wait_until(lambda: acload() & 0x04, 3), "released again"
    assert con.run("loadon8") == BAD, "port outside the board"


def test_ip_and_voice_counters(alone):
    g, con = alone
    assert g.control("dsp ipstat 0 5 a ffffffff") == ["ok"]
    out = con.run("ipstat")
    assert "\r\n[STAT] IP Packet Statistics for Device \r\n" in out
    assert "01. %-50s : 5\r\n" % "IPv4 Format Revision" in out
    assert "02. %-50s : 10\r\n" % "IPv4 Emitted Frames" in out
    assert "03. %-50s : 4294967295\r\n" % "IPv4 Received Frames" in out
    assert "17. %-50s : 0\r\n" % "IPv6 Bad UDP Checksum" in out

    # flowc makes port 1's DSP connection; its counters are then set.
    con.run("flowc1")

    def channel():
        lines = g.control("dsp channels")[1:]
        return lines[0].split()[0].split("=")[1] if lines else None

    ch = wait_until(channel, 5)
    assert ch is not None, "no DSP connection"
    # Words 14 and 15 (Tx voice and signalling packets) at bytes 56 and 60.
    assert g.control("dsp stats %s voice 56 1234 77" % ch) == ["ok"]
    out = con.run("vstat10")
    assert "\r\n[STAT] Voice Packet Statistics for Channel 1\r\n" in out
    assert "11. %-82s : 1234\r\n" % "Number of Tx Voice Packets [to IP]" in out
    assert "12. %-82s : 77\r\n" % "Number of Tx Signaling Packets [to IP]" in out
    assert con.run("vstat?") == "vstat port[0-7] flag[0, 1]\r\n" + BAD


def test_encid_answers_a_ringing_line_on_the_main_tick_with_the_detector_on(lan):
    g, cs, con = lan()
    port = 2
    assert g.control("ring %d on" % port) == ["ok"]
    assert msg_calls.wait_port_code(cs, msg_calls.EVT_RING, port=port, timeout=8) is not None, "no ring"
    assert any(l.startswith("port=%d loop=open " % port) for l in g.control("relays ports"))
    mark = cs.mark()
    con.send("encid %d 1\r" % port)
    out = con.expect(PROMPT)
    assert "VAPI_EnableCIDDetection >>> port=2, type=Offhook\r\n" in out
    assert "VAPI_EnableCIDDetection : SUCCESS !!!!!!\r\n" in out
    # The answer, run by the main tick: reported, and the loop closed.
    assert msg_calls.wait_port_code(cs, msg_calls.EVT_CONNECT, port=port, timeout=2, since=mark) is not None
    assert wait_until(lambda: any(l.startswith("port=%d loop=closed " % port) for l in g.control("relays ports")), 2), \
        g.control("relays ports")
    # The detector went on (bit 0 of 0x80B1's P0) on the port's connection.
    log = "\n".join(g.control("dsp log")[1:])
    assert re.search(r"fcode=80b1 wc=\d+ words=[0-9a-f]{4},000[13579bdf]", log), log
    assert g.control("ring %d off" % port) == ["ok"]
