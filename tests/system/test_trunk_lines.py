"""Trunk lines of the real tkrbgw on the simulated board, driven by the
test call server: ringing and its end, caller ID before the ring, seize,
answer, flash, release with its guard time, a seize on a ringing line, the
CTR21 two-step seize and pulse dialling. What the line did is judged from
the simulated QMX board's timeline (qmx_line), in milliseconds, or in its
main ticks where a busy moment of the main loop would blur the times."""

import contextlib
import time

import pytest

import qmx_line
from conftest import needs_root, wait_until
from ktspeer import ipkts
from ktspeer import msg_line as ml
from test_registration_gateway import SERVER, conf, lan, registered
from ktspeer.callserver import CallServer

pytestmark = needs_root

START_LINE = "[TIME] "

@pytest.fixture
def trunk_gateway(gateway):
    """start(tick_us=5000, **CallServer options) -> (gateway, call server),
    registered and configured."""
    stack = contextlib.ExitStack()

    def start(tick_us=5000, **cs_kw):
        gw, srv = stack.enter_context(lan())
        cs = stack.enter_context(CallServer(SERVER, ns=srv, **cs_kw))
        g = gateway(conf=conf(tick_us=tick_us), netns=False,
                    prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        g.read_console_until(START_LINE, timeout=15)
        registered(cs, timeout=20)
        return g, cs

    yield start
    stack.close()


def channel(g, port):
    """The simulated DSP's channel on the port's timeslot, or None."""
    for line in g.control("dsp channels")[1:]:
        if ("timeslot=%d " % port) in line + " ":
            return line
    return None


def send(cs, message):
    e = cs.send_message(message)
    assert cs.wait_acked(e) is not None, "not acknowledged"
    return e


def line_log(g, port, on_hook=False):
    """The port's line; on_hook: a loop left open is the line released
    (else only once it has been open longer than a flash)."""
    frames = qmx_line.read(g)
    return qmx_line.decode(qmx_line.changes(frames, port), end_ms=None if on_hook else time.monotonic() * 1000)


def mute_before(log, ms):
    """The start and end of the mute that ms falls in."""
    return next(((m, u) for m, u in log.mutes if m <= ms and (u is None or ms <= u)), (None, None))


def codes(cs, port, since=0):
    return [e.code for e in ml.events(cs, port, since)]


# --- ringing --------------------------------------------------------------------

def test_a_ringing_call_is_reported_once_and_its_end_1200_ticks_after_the_last_burst(trunk_gateway):
    tick_us = 1000
    g, cs = trunk_gateway(tick_us=tick_us)
    # 1 s on, 4 s off, twice (in ticks); beside it a 100 ms burst on port 3.
    assert g.control("ring 2 cadence 200 800 2") == ["ok"]
    assert g.control("ring 3 cadence 20 5000 1") == ["ok"]
    ring = ml.wait_event(cs, ml.EVT_RING, 2, timeout=5)
    assert ring is not None, g.stderr()
    assert ring.body == b""
    assert wait_until(lambda: channel(g, 2), 2), "the connection is made at the ring's confirmation"
    stop = ml.wait_event(cs, ml.EVT_RINGSTOP, 2, timeout=10)
    assert stop is not None
    # The ring on the 35th ring tick, the stop 1200 ticks after the second
    # burst (which ends at tick 1200).
    assert abs(stop.mono - ring.mono - (1000 + 200 + 1199 - 34) * tick_us / 1e6) < 0.25
    assert codes(cs, 2) == [ml.EVT_RING, ml.EVT_RINGSTOP], "one ring per call"
    assert wait_until(lambda: channel(g, 2) is None, 2), "the connection goes with the ring stop"
    assert codes(cs, 3) == [], "a 100 ms burst never reaches the call server"
    # The next call is reported again.
    mark = cs.mark()
    assert g.control("ring 2 cadence 100 800 1") == ["ok"]
    assert ml.wait_event(cs, ml.EVT_RING, 2, timeout=5, since=mark) is not None


def test_danish_and_swedish_idle_lines_hold_a_connection_for_the_caller_id(trunk_gateway):
    g, cs = trunk_gateway(answer_ies={"nation": 0x46FF})
    assert wait_until(lambda: all(channel(g, p) for p in range(8)), 5), g.control("dsp channels")
    assert ml.events(cs) == [], "nothing to report"


def test_danish_dtmf_caller_id_before_the_ring(trunk_gateway):
    g, cs = trunk_gateway(answer_ies={"nation": 0x45FF})
    # Denmark: an idle port holds a connection to hear the digits on.
    assert wait_until(lambda: channel(g, 2), 5), g.control("dsp channels")
    for tone in (0x0C, 0x01, 0x02, 0x03, 0x0B):  # A 1 2 3 #
        assert g.control("dsp detect 2 %x 40" % tone) == ["ok"]
        time.sleep(0.08)
    e = cs.wait_code(0xAE, timeout=3)
    assert e is not None, "no caller-ID event"
    assert ipkts.walk(e.body).value(0x20) == b"123"
    assert codes(cs, 2) == [], "before any ring"


# --- seize, flash, release ----------------------------------------------------------

def test_seize_flash_and_release_with_its_guard_on_the_line(trunk_gateway):
    g, cs = trunk_gateway()
    port = 1
    seize = send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None
    time.sleep(0.3)
    flash = send(cs, ml.line_command(cs.call_id(port), ml.CMD_FLASH))
    done = ml.wait_event(cs, ml.EVT_FLASHDONE, port, timeout=3)
    assert done is not None
    # FLASHDONE tmFlash + 8 ticks after the command's tick.
    assert 0.5 <= done.mono - flash.mono <= 0.54 + 0.1
    time.sleep(0.3)
    mark = cs.mark()
    release = send(cs, ml.line_command(cs.call_id(port), ml.CMD_RELEASE))
    rel = ml.wait_event(cs, ml.EVT_RELEASE, port, timeout=5, since=mark)
    assert rel is not None
    # The guard: 409 ticks from the command.
    assert 2.04 <= rel.mono - release.mono <= 2.045 + 0.1
    log = line_log(g, port)
    # Each command reaches the line in its own tick: at most a tick and the
    # way through the transport after it was sent.
    assert len(log.seizes) == 1 and 0 <= log.seizes[0] - seize.mono * 1000 < 60
    assert len(log.flashes) == 1
    start, length, muted = log.flashes[0]
    assert abs(length - 500) <= 20 and muted, "the loop is open for tmFlash, muted"
    m, u = mute_before(log, start)
    assert 0 <= m - flash.mono * 1000 < 60
    assert abs(start - m - 20) <= 10, "the break four ticks after the command's mute"
    assert abs(u - m - 545) <= 20, "the speech path back 109 ticks after it"
    assert len(log.releases) == 1
    m, u = mute_before(log, log.releases[0])
    assert 0 <= m - release.mono * 1000 < 60
    assert abs(log.releases[0] - m - 20) <= 10, "the loop open four ticks after the command"
    assert abs(u - m - 45) <= 10, "muted until the guard starts"
    assert log.digits == []
    # A release or a flash on the idle line only answers the release.
    mark = cs.mark()
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_FLASH))
    assert ml.wait_event(cs, ml.EVT_RELEASE, port, timeout=1, since=mark) is not None


def test_an_answered_call_released_loses_its_connection(trunk_gateway):
    g, cs = trunk_gateway(tick_us=2000)
    port = 6
    assert g.control("ring %d cadence 200 800" % port) == ["ok"]
    assert ml.wait_event(cs, ml.EVT_RING, port, timeout=5) is not None
    assert wait_until(lambda: channel(g, port), 2)
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_ANSWER))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None
    assert g.control("ring %d off" % port) == ["ok"]
    # A second answer on a talking line is refused.
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_ANSWER))
    assert ml.wait_event(cs, ml.EVT_REJECT, port, timeout=2) is not None
    release = send(cs, ml.line_command(cs.call_id(port), ml.CMD_RELEASE))
    rel = ml.wait_event(cs, ml.EVT_RELEASE, port, timeout=5)
    assert rel is not None
    assert abs(rel.mono - release.mono - 409 * 0.002) < 0.1
    assert wait_until(lambda: channel(g, port) is None, 2), "the connection is destroyed"
    assert ml.EVT_RINGSTOP not in codes(cs, port)
    log = line_log(g, port, on_hook=True)
    assert len(log.seizes) == 1 and len(log.releases) == 1


@pytest.mark.parametrize("more_ring,want", [(False, [ml.EVT_CONNECT]), (True, [ml.EVT_REJECT, ml.EVT_RING])],
                         ids=["the ring stops: connect", "the ring goes on: reject, then the ring"])
def test_seize_on_a_line_whose_ring_is_starting(trunk_gateway, more_ring, want):
    tick_us = 10000
    g, cs = trunk_gateway(tick_us=tick_us)
    port = 4
    # 20 ring ticks: confirmed on the 10th, never reported (35); or ringing
    # on, reported on its 35th unless the seize wins.
    assert g.control("ring %d %s" % (port, "on" if more_ring else "cadence 20 2000 1")) == ["ok"]
    assert wait_until(lambda: "port=%d loop=open muted=0 led=off" % port in g.control("relays ports"), 2)
    time.sleep(14 * tick_us / 1e6)  # inside RING_START
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    time.sleep(60 * tick_us / 1e6)
    assert codes(cs, port) == want
    log = line_log(g, port)
    assert len(log.seizes) == (0 if more_ring else 1)


# --- CTR21 -------------------------------------------------------------------------

def test_ctr21_seize_mutes_first_and_closes_the_loop_50_ms_later(trunk_gateway):
    g, cs = trunk_gateway(answer_ies={"nation": 0x49FF})
    port = 0
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    connect = ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2)
    assert connect is not None
    time.sleep(0.5)
    chs = qmx_line.changes(qmx_line.read(g), port)
    log = qmx_line.decode(chs, end_ms=time.monotonic() * 1000)
    assert len(log.seizes) == 1 and len(log.mutes) == 1
    muted, unmuted = log.mutes[0]
    # The connect goes out in the seize's tick, whose relay write follows:
    # the mute is on the line with it, however late that tick runs (ticks
    # owed after a busy moment run back to back, so the steps after it are
    # judged in ticks).
    assert abs(muted - connect.mono * 1000) < 15, "muted at once"
    tick = {c.ms: c.tick for c in chs}
    assert tick[log.seizes[0]] - tick[muted] == 10, "the loop 10 ticks later"
    assert tick[unmuted] - tick[muted] == 30, "the speech path 30 ticks after the seize"


# --- pulse dialling ---------------------------------------------------------------------

@pytest.mark.parametrize("rate", [0, 2])
def test_pulse_dialling_with_a_pause_and_a_flash_paced_by_dial_done(trunk_gateway, rate):
    g, cs = trunk_gateway()
    port = 2
    send(cs, ml.board_attributes(dial_type=0xFF & ~(1 << port), pulse_rate=rate))
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None
    brk, make, idp = qmx_line.nominal(rate)
    # Two digits wait; a third that comes while they do is dropped. Each is
    # sent once the last is acknowledged: the gateway's duplicate filter
    # knows only a source's latest packet, so a repeat of an earlier one
    # that crossed a later one would be taken again. (A stalled tick
    # would hold them together, but the ticks it owes then run back to
    # back and squeeze the first digit.)
    sent = []
    for d in (3, 2, 5):
        sent.append(cs.send_message(ml.dial(cs.call_id(port), d)))
        assert cs.wait_acked(sent[-1]) is not None
    first = ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=5)
    second = ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=5, n=2)
    assert first is not None and second is not None
    # The first digit's queue slot frees at its unmute; a third digit
    # acknowledged well before then (the main loop takes a message a tick
    # or so after its ACK) came while two waited and is dropped.
    late = ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=1.0, n=3)
    third_early = sent[2].acked * 1000 < line_log(g, port).mutes[0][1] - 100
    assert late is None or not third_early, "a digit that came while two waited was dialled"
    digits = [3, 2] if late is None else [3, 2, 5]
    # Paced by the dial done events: a pause (code 13), then a flash (15).
    send(cs, ml.dial(cs.call_id(port), ml.DIAL_PAUSE))
    assert ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=5, n=len(digits) + 1) is not None
    send(cs, ml.dial(cs.call_id(port), ml.DIAL_FLASH))
    assert ml.wait_event(cs, ml.EVT_FLASHDONE, port, timeout=5) is not None
    time.sleep(0.2)
    log = line_log(g, port)
    assert [d.pulses for d in log.digits] == digits, (log, [(e.name, e.mono) for e in ml.events(cs, port)])
    for d in log.digits:
        assert all(abs(b - brk) <= 12 for b in d.breaks), (d.breaks, brk)
        assert all(abs(m - make) <= 12 for m in d.makes), (d.makes, make)
        # Muted before the first break; ticks owed after a stall can run
        # back to back and shorten the lead, never lengthen it.
        assert 0 < d.mute_lead_ms <= 25 + 12, d.mute_lead_ms
    gap = log.digits[1].start_ms - log.digits[0].end_ms
    assert gap >= idp, "the inter-digit pause"
    assert len(log.flashes) == 1 and abs(log.flashes[0][1] - 500) <= 20
    assert codes(cs, port).count(ml.EVT_DIALDONE) == len(digits) + 1


def test_code_11_hands_the_port_to_the_dtmf_dialler(trunk_gateway):
    g, cs = trunk_gateway()
    port = 2
    send(cs, ml.board_attributes(dial_type=0xFF & ~(1 << port)))
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None
    send(cs, ml.dial(cs.call_id(port), ml.DIAL_DTMF))
    assert ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=1) is not None, "done at once"
    send(cs, ml.dial(cs.call_id(port), 4))
    time.sleep(1.0)
    assert line_log(g, port).digits == [], "no pulses after code 11"
    # Pulses again after the next seize.
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_RELEASE))
    assert ml.wait_event(cs, ml.EVT_RELEASE, port, timeout=5) is not None


def test_flash_type_1_leaves_the_loop_closed(trunk_gateway):
    g, cs = trunk_gateway()
    port = 3
    send(cs, ml.line_attributes(cs.call_id(port), flash_type=1))
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None
    flash = send(cs, ml.line_command(cs.call_id(port), ml.CMD_FLASH))
    done = ml.wait_event(cs, ml.EVT_FLASHDONE, port, timeout=3)
    assert done is not None and 0.5 <= done.mono - flash.mono <= 0.64
    # The unmute of the event's tick reaches the line with the next tick's
    # relay write.
    time.sleep(0.1)
    log = line_log(g, port)
    assert log.flashes == [] and log.releases == []
    assert any(u is not None and abs(u - m - 545) <= 20 for m, u in log.mutes), log.mutes
