"""Network management of the real tkrbgw against the test call server over a
veth: statistics reports of eth0 against the kernel's own counters, line
control and the block states, voice counters of a port's DSP connection
from words set in the simulated DSP, alerts it raises, the service byte and
the announcement after the DSP's link came back.

The 10 s report period runs on a 1 ms main tick (board.conf `tick_us`), so
that one period lasts 2 s."""

import contextlib
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import ipkts
from ktspeer import msg_nms as nms
from ktspeer.callserver import CallServer
from ktspeer.netns import server_lan

pytestmark = needs_root

SERVER = "10.10.10.2"
TICK_US = 1000
PERIOD_S = 10 * TICK_US / 5000  # 10 s of 5 ms ticks, at TICK_US


def conf(tick_us=TICK_US):
    return ("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:14\n"
            "server = %s\ntick_us = %d\n" % (SERVER, tick_us))


@pytest.fixture
def nms_lan(gateway):
    """start() -> (gateway, call server, gateway namespace), registered."""
    stack = contextlib.ExitStack()

    def start():
        gw, srv = stack.enter_context(server_lan("tkrbnms", SERVER))
        cs = stack.enter_context(CallServer(SERVER, ns=srv))
        g = gateway(conf=conf(), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        assert cs.wait_request(1, timeout=20) is not None, "no registration; stderr: %r" % g.stderr()[-2000:]
        assert cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=10), "not configured"
        # The status reply to the registration answer sets the service byte
        # too: a change made before it would not be a change.
        assert cs.wait(lambda e: e.dir == "in" and e.code == 0x00 and e.kind != "ack", timeout=10), "no status reply"
        return g, cs, gw

    yield start
    stack.close()


def eth0(g):
    return nms.read_netdev(g.in_netns("cat", "/proc/net/dev"))["eth0"]


def reports(cs, code, since, pred=lambda e: True):
    return cs.entries(lambda e: e.dir == "in" and e.code == code and e.kind != "ack" and pred(e), since)


def test_packet_statistics_at_once_and_each_period_then_never(nms_lan):
    g, cs, _ = nms_lan()
    mark = cs.mark()
    before = eth0(g)
    t0 = time.monotonic()
    cs.send_message(nms.stat_start(b"\x01\x02\x03\x04", nms.PACKET, period=1, count=2))
    first = cs.wait_code(nms.C_STAT, since=mark, timeout=3)
    assert first is not None, "no report at once"
    after = eth0(g)
    r = nms.decode_stat(first.body)
    assert (r.msid, r.type, r.period, r.report) == (b"\x01\x02\x03\x04", nms.PACKET, 1, 0)
    # The kernel's own counters of eth0 bound what was reported.
    for name, lo, hi in zip(nms.PACKET_FIELDS, before, after):
        assert lo <= r.counters[name] <= hi, (name, lo, r.counters[name], hi)
    assert r.counters["rx_packets"] > 0 and r.counters["tx_bytes"] > 0
    second = cs.wait_code(nms.C_STAT, n=2, since=mark, timeout=PERIOD_S + 3)
    assert second is not None, "no second report"
    gap = second.mono - first.mono
    assert PERIOD_S * 0.8 < gap < PERIOD_S * 1.5, gap
    r2 = nms.decode_stat(second.body)
    assert r2.report == 1 and r2.counters["rx_packets"] >= r.counters["rx_packets"]
    # Count 2 reached: the slot is free, nothing more comes.
    time.sleep(PERIOD_S * 2)
    assert len(reports(cs, nms.C_STAT, mark)) == 2
    assert time.monotonic() - t0 < 30


def test_block_all_status_and_unblock(nms_lan):
    g, cs, _ = nms_lan()

    def status():
        mark = cs.mark()
        cs.send_message(nms.line_control(nms.STATUS))
        e = cs.wait_code(nms.C_LINE_CONTROL, since=mark, timeout=3)
        assert e is not None, "no block status"
        assert e.message.call_id == cs.call_id(0), "the first port's call id"
        return nms.decode_block_status(e.body)

    assert status() == [0] * 8
    cs.send_message(nms.line_control(nms.BLOCK_ALL))
    assert status() == [2] * 8, "idle ports blocked are 2"
    cs.send_message(nms.line_control(nms.UNBLOCK, [0, 5, 9, 1]))
    assert status() == [0, 2, 2, 2, 2, 0, 2, 2], "the list ends at port 9"
    cs.send_message(nms.line_control(nms.UNBLOCK_ALL))
    cs.send_message(nms.line_control(nms.BLOCK, [3]))
    assert status() == [0, 0, 0, 2, 0, 0, 0, 0]


def test_service_byte_alert_and_link_announcement(nms_lan):
    g, cs, _ = nms_lan()
    # The board status byte changes: 0x07 with the byte within 0.5 s.
    mark = cs.mark()
    assert g.control("status 5a") == ["ok"]
    e = cs.wait_code(nms.C_SERVICE, since=mark, timeout=3)
    assert e is not None and e.body == b"\x5a", e
    time.sleep(0.5)
    assert len(reports(cs, nms.C_SERVICE, mark)) == 1, "only a change is reported"
    # A DSP alert: 0x92 class 3, detail 255, its first parameter word.
    mark = cs.mark()
    assert g.control("dsp raise ffff 3 75 0000 1234") == ["ok"]
    e = cs.wait_code(nms.C_ALERT, since=mark, timeout=3)
    assert e is not None, "no alert"
    assert nms.decode_alert(e.body) == (3, 255, 0x1234)
    # The link goes down: nothing; back up: the group joined and an empty 0x1D.
    mark = cs.mark()
    empty = lambda e: ipkts.envelope(e.message).body == b""
    assert g.control("dsp link down") == ["ok"]
    time.sleep(0.5)
    assert not reports(cs, ipkts.C_KEEPALIVE, mark, empty)
    assert g.control("dsp link up") == ["ok"]
    assert cs.wait(lambda e: e.dir == "in" and e.code == ipkts.C_KEEPALIVE and e.kind == "poll reply", since=mark,
                   timeout=3) is not None, "no announcement"


def test_voice_counters_of_a_port_with_a_dsp_connection(nms_lan):
    g, cs, _ = nms_lan()
    # A tone-detection order gives port 2 its DSP connection (no voice path
    # needed for the counters).
    cs.send_message(ipkts.Message(cs.call_id(2), 0xA6, b"\x00\x01").pack())

    def channel():
        lines = g.control("dsp channels")[1:]
        return lines[0].split()[0].split("=")[1] if lines else None

    ch = wait_until(channel, 5)
    assert ch is not None, "no DSP connection"
    # Offsets of counters 1, 2, 3 (two words), 4 ... 7 and the six of 8.
    offsets = [56, 76, 64, 84, 96, 100, 104, 116, 156, 160, 164, 168, 172, 176]

    def set_words(base):
        for i, off in enumerate(offsets):
            assert g.control("dsp stats %s voice %d %d" % (ch, off, base + i)) == ["ok"]

    def counters(b):
        return [b, b + 1, 2 * b + 5, b + 4, b + 5, b + 6, b + 7, sum(b + i for i in range(8, 14))]

    set_words(1000)
    mark = cs.mark()
    cs.send_message(nms.stat_start(b"\x0a\x0b\x0c\x0d", nms.VOICE, period=1, count=2, target=2, ports=[2]))
    first = cs.wait_code(nms.C_STAT, since=mark, timeout=3)
    assert first is not None, "no voice report"
    r = nms.decode_stat(first.body)
    assert (r.type, r.report) == (nms.VOICE, 0)
    assert r.counters == counters(1000), r.counters
    # The DSP's words grow by 25 each: the next report adds the change to
    # counters 1 to 7 and gives counter 8 as the change alone.
    set_words(1025)
    second = cs.wait_code(nms.C_STAT, n=2, since=mark, timeout=PERIOD_S + 3)
    assert second is not None
    r2 = nms.decode_stat(second.body)
    grow = [25, 25, 50, 25, 25, 25, 25]
    assert r2.counters[:7] == [a + d for a, d in zip(counters(1000)[:7], grow)], r2.counters
    assert r2.counters[7] == 6 * 25
