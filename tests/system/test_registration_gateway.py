"""The real tkrbgw registering with the test call server. The gateway's
eth0 is one end of a veth pair whose other end sits in a peer namespace
holding the call server's address; the CallServer is made in that namespace
from this process. Remote mode runs through the NAT topology of
test_nat.py.

Ticks: the first request and one own poll run at the board's 5 ms; the long
waits shorten the tick with board.conf's `tick_us`."""

import bisect
import contextlib
import threading
import time

import pytest

from conftest import needs_root
from ktspeer.netns import server_lan
from ktspeer import ipkts
from ktspeer.callserver import CallServer
from ktspeer.ipkts import Board
from test_identity import make_store

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"
START_LINE = "[TIME] "  # the tick timer's first expiry


def conf(mac="02:00:00:10:10:14", tick_us=None, extra=""):
    text = "ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = %s\nserver = %s\n" % (mac, SERVER)
    if tick_us is not None:
        text += "tick_us = %d\n" % tick_us
    return text + extra


def ticks(n, tick_us=5000):
    return n * tick_us / 1e6


class TickClock:
    """The gateway's main ticks against this process's monotonic clock,
    sampled every 20 ms: a tick-counted wait is judged in ticks, which a
    loaded machine does not stretch as it stretches the 0.5 ms tick."""

    def __init__(self, g, every=0.02):
        self.g, self.every = g, every
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            t0 = time.monotonic()
            lines = self.g.control("ticks")
            t1 = time.monotonic()
            if lines and lines[0].startswith("ok ticks="):
                self.samples.append(((t0 + t1) / 2, int(lines[0].split("=")[1])))
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)

    def at(self, mono):
        """The tick count at mono, between the samples around it; up to
        0.5 s before the first sample, back from it at the mean rate (the
        first request can come before the clock starts)."""
        times = [t for t, _ in self.samples]
        assert len(times) >= 2, "too few samples"
        i = bisect.bisect_left(times, mono)
        if i == 0:
            assert mono >= times[0] - 0.5, "no samples near %.3f" % mono
            i = 1
        assert i < len(times), "no samples after %.3f" % mono
        (t0, n0), (t1, n1) = self.samples[i - 1], self.samples[i]
        if i == 1 and mono < t0:
            (t1, n1) = self.samples[-1]
        return n0 + (n1 - n0) * (mono - t0) / (t1 - t0)


def lan():
    """(gateway namespace, server namespace), joined by eth0 -- eth0p; the
    server end holds SERVER, the gateway addresses its own end."""
    return server_lan("tkrbreg", SERVER)


@pytest.fixture
def registering(gateway, board_root):
    """start(conf_text, keys=None, **CallServer options) -> (gateway, call
    server, monotonic time of the gateway's first tick). The server listens
    before the gateway starts."""
    stack = contextlib.ExitStack()

    def start(conf_text=None, keys=None, **cs_kw):
        gw, srv = stack.enter_context(lan())
        cs = stack.enter_context(CallServer(SERVER, ns=srv, **cs_kw))
        if keys:
            home = board_root / "home"
            home.mkdir(exist_ok=True)
            (home / "config1").write_bytes(make_store(keys, gen=7))
            (home / "config2").write_bytes(make_store({}, gen=6))
        g = gateway(conf=conf_text or conf(), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        g.read_console_until(START_LINE, timeout=15)
        return g, cs, time.monotonic()

    yield start
    stack.close()


def registered(cs, timeout=15):
    """The first request, once it is answered and the tables acknowledged."""
    req = cs.wait_request(1, timeout=timeout)
    assert req is not None, "no registration request"
    freq = cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=5)
    assert freq is not None, "tables not acknowledged"
    return req, freq


@pytest.mark.parametrize("last,n", [(0x14, 200), (0x17, 800)], ids=["mac 14: 200 ticks", "mac 17: 800 ticks"])
def test_first_request_by_unicast_after_the_mac_stagger(registering, last, n):
    mac = "02:00:00:10:10:%02x" % last
    g, cs, first_tick = registering(conf(mac=mac), answer=False)
    req = cs.wait_request(1, timeout=15)
    assert req is not None, g.stderr()
    assert req.via == "unicast" and req.peer == (GW_IP, 5588)
    assert req.request.problems == []
    assert req.message.pack() == ipkts.registration_request(Board(mac=mac))
    # Sent in tick n; the group renewal before it takes 30 ms.
    late = req.mono - first_tick - ticks(n - 1)
    assert -0.05 <= late < 0.25, late


def test_the_group_14000_ticks_later_when_unanswered(registering):
    g, cs, _ = registering(conf(tick_us=500), answer=False)
    with TickClock(g) as clock:
        first = cs.wait_request(1, timeout=10)
        second = cs.wait_request(2, timeout=15)
        time.sleep(0.1)
    assert first is not None and second is not None, g.stderr()
    assert (first.via, second.via) == ("unicast", "group")
    assert second.message.pack() == first.message.pack()
    gap = clock.at(second.mono) - clock.at(first.mono)
    assert abs(gap - 14000) < 600, gap


def test_the_answer_s_slot_is_in_what_follows(registering):
    g, cs, _ = registering(conf(), slot=7, answer_ies=dict(slot_id=0x0102))
    registered(cs)
    poll = cs.wait_kind("own poll", timeout=30)
    assert poll is not None, g.stderr()
    assert poll.message.slot == 7
    assert ipkts.envelope(poll.message).slot_id == b"\x01\x02"
    assert poll.message.call_id == cs.call_id(0)


def test_a_server_poll_gets_an_empty_reply(registering):
    g, cs, _ = registering(conf())
    registered(cs)
    sent = cs.poll(call_id=cs.call_id(0))
    reply = cs.wait_kind("poll reply", timeout=2, since=sent.n)
    assert reply is not None, g.stderr()
    assert reply.message.call_id == cs.call_id(0) and reply.body == b""
    assert reply.mono - sent.mono < 0.1


def test_own_polls_once_configured(registering):
    g, cs, _ = registering(conf())
    _, tables = registered(cs)
    poll = cs.wait_kind("own poll", timeout=30)
    assert poll is not None, g.stderr()
    assert poll.message.pack()[9:] == ipkts.OWN_POLL_BODY and poll.message.call_id == cs.call_id(0)
    assert abs(poll.mono - tables.acked - ticks(4000)) < 0.3
    answer = cs.wait(lambda e: e.kind == "poll answer" and e.acked is not None, timeout=2, since=poll.n)
    assert answer is not None


def test_unconfigured_registers_again_24000_ticks_after_the_answer(registering):
    g, cs, _ = registering(conf(tick_us=500), configure=False)
    with TickClock(g) as clock:
        first = cs.wait_request(1, timeout=10)
        answer = cs.wait(lambda e: e.kind == "answer" and e.acked is not None, timeout=5)
        second = cs.wait_request(2, timeout=40)
        time.sleep(0.1)
    assert second is not None, g.stderr()
    assert not cs.entries(lambda e: e.kind == "own poll")
    # The answer adds 24000 to what was left of the first 14000.
    gap = clock.at(second.mono) - clock.at(first.mono)
    assert abs(gap - (14000 + 24000)) < 1000, (first.mono, answer.mono, second.mono, gap)
    assert second.request.reset_cause == 99


def test_a_notice_registers_again_with_cause_1_on_the_next_tick(registering):
    g, cs, _ = registering(conf())
    registered(cs)
    mark = cs.mark()
    notice = cs.send_notice(identification=2, server=SERVER)
    assert cs.wait_acked(notice) is not None
    req = cs.wait_request(1, timeout=2, since=mark)
    assert req is not None, g.stderr()
    assert req.via == "unicast" and req.request.reset_cause == 1 and req.request.ok
    assert req.mono - notice.acked < 0.03 + ticks(3) + 0.1


@pytest.mark.parametrize("mac_range,answered", [((0x10, 0x20), True), ((0x14, 0x14), True),
                                                 ((0x15, 0x20), False), ((0x00, 0x13), False)])
def test_a_restart_in_and_out_of_the_mac_range(registering, mac_range, answered):
    g, cs, _ = registering(conf())  # last MAC byte 0x14: 200 ticks
    registered(cs)
    mark = cs.mark()
    r = cs.send_restart(mac_range=mac_range, identification=2, server=SERVER)
    assert cs.wait_acked(r) is not None
    req = cs.wait_request(1, timeout=ticks(200) + 1.0, since=mark)
    if not answered:
        assert req is None
        return
    assert req is not None, g.stderr()
    assert req.request.reset_cause == 2
    assert abs(req.mono - r.acked - ticks(200)) < 0.3


def test_silence_after_a_poll_restarts_the_board_with_cause_3(registering):
    tick_us = 250
    g, cs, _ = registering(conf(tick_us=tick_us))
    registered(cs)
    poll = cs.poll(call_id=cs.call_id(0))
    assert cs.wait_kind("poll reply", timeout=2, since=poll.n) is not None
    cs.silence()
    cs.answer = True  # for the next start's request
    mark = cs.mark()
    # 28000 ticks without a poll, then the watchdog's 3 s, then the start.
    req = cs.wait_request(1, timeout=ticks(28000, tick_us) + 3 + 15, since=mark)
    assert req is not None, g.stderr()
    assert req.request.reset_cause == 3
    assert req.mono - poll.mono >= ticks(28000, tick_us) + 2.5
    wd = dict(w.split("=", 1) for w in g.control("watchdog")[0].split()[1:])
    assert wd["bites"] == "1", wd


def test_remote_mode_through_a_nat(gateway, board_root):
    from test_nat import NAT_CONF, NAT_PORTS, REMOTE_KEYS, ROUTER_PUB, SERVER as PUBLIC_SERVER, nat_topology
    with nat_topology(configure_gw=False) as (gw, rt, srv), CallServer(PUBLIC_SERVER, ns=srv, answer=False) as cs:
        home = board_root / "home"
        home.mkdir()
        (home / "config1").write_bytes(make_store(REMOTE_KEYS, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
        g = gateway(conf=NAT_CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        req = cs.wait_request(1, timeout=30)
        assert req is not None, g.stderr()
        assert cs.entries(lambda e: e.kind == "probe answer"), "the probe ran first"
        public = req.peer
        assert public[0] == ROUTER_PUB and public[1] in NAT_PORTS
        r = req.request
        assert r.problems == [] and r.remote and r.nat == (ROUTER_PUB, public[1], True)
        assert req.message.pack() == ipkts.registration_request(
            Board(server=PUBLIC_SERVER, remote=True, nat=(ROUTER_PUB, public[1], True)))
