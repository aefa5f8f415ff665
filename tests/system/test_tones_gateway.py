"""The real tkrbgw's tones, DTMF and port timers against the test call server
and the simulated DSP: the ring and call-progress tables loaded and played
with their levels, DTMF dialling paced by the tone-complete indication or by
the 60-tick cap, 0x45 and its digit guard, detected digits as 0xAA, busy and
error confirmed as 0xAD with the detectors set up again, and fax tones as
0x4A or 0xAD 7.

What the DSP was asked to play is read back from `dsp log all` (every word
of every record, with its monotonic time)."""

import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import ipkts, msg_tones
from test_registration_gateway import registering  # noqa: F401  (fixture)

pytestmark = needs_root

FC_CPT_DETECTOR = 0x9117  # one call-progress detector (template 100)
FC_CPT_DETECTOR_END = 0x9116  # the detectors' set-up closed (template 99)
FC_TONEGEN_STOP = 0x8014


def dial(cs, port, digit):
    """0x47 with IE 0x1C: one DTMF dial digit (1..13)."""
    return cs.send_message(ipkts.Message(cs.call_id(port), msg_tones.C_DIAL,
                                         ipkts.ie(msg_tones.IE_TONE_RING_TYPE, digit).pack()).pack())


def line_command(cs, port, code, body=b""):
    return cs.send_message(ipkts.Message(cs.call_id(port), code, body).pack())


def channel(g, port, timeout=3):
    """The DSP channel of the port's connection (its timeslot is the port)."""
    def find():
        for line in g.control("dsp channels")[1:]:
            f = dict(kv.split("=", 1) for kv in line.split())
            if int(f["timeslot"]) == port:
                return int(f["ch"], 16)
        return None
    ch = wait_until(find, timeout)
    assert ch is not None, "no connection on port %d" % port
    return ch


def records(g):
    return msg_tones.dsp_records(g.control("dsp log all")[1:])


def tones_on(g, ch, since_us=0):
    return [t for t in msg_tones.tone_starts(records(g)) if t.channel == ch and t.us >= since_us]


def wait_tones(g, ch, n, timeout=3, since_us=0):
    got = wait_until(lambda: (lambda t: t if len(t) >= n else None)(tones_on(g, ch, since_us)), timeout)
    assert got, "fewer than %d tones on channel %#x: %r" % (n, ch, tones_on(g, ch, since_us))
    return got


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


@pytest.fixture
def configured(registering):  # noqa: F811
    """A registered gateway that got the ring and call-progress tables,
    with T.38 allowed: (gateway, call server)."""
    g, cs, _ = registering(configure=False, answer_ies={"t38": True})
    req = cs.wait_request(timeout=15)
    assert req is not None, "no registration request"
    cs.send_answer(req)
    sent = cs.send_tables(cpt=True)
    assert cs.wait_acked(sent[-1], timeout=5), "tables not acknowledged"
    out = g.read_console_until("g_bSetCadence >>> TRUE", timeout=5).decode(errors="replace")
    assert "g_bSetCadence >>> TRUE" in out
    return g, cs


def ready_for_digits(g, cs, port):
    """The port's connection made and its first dial digits dialled, so that
    detected digits are no longer held back; the dial guard run out."""
    mark = now_us()
    for d in (1, 2, 3):
        dial(cs, port, d)
    ch = channel(g, port)
    wait_tones(g, ch, 3, since_us=mark)
    # The last digit's 80-tick guard: probed with a D until it is reported.
    for _ in range(20):
        seen = cs.mark()
        assert g.control("dsp detect %d d 20" % port) == ["ok"]
        if cs.wait(msg_tones.is_report(msg_tones.C_DIGIT, cs.call_id(port)), timeout=0.25, since=seen):
            time.sleep(0.3)  # a late answer to an earlier probe comes before the test's own
            return ch
    raise AssertionError("digits on port %d never reported" % port)


def test_ring_tables_configure_the_gateway_and_play_with_their_levels(configured):
    g, cs = configured
    # Tone 1 of the table: a single (10, 30) x 100 ms pair at 400 + 450 Hz;
    # tone 2: three pairs in 20 ms units at 1000 Hz, repeat 3 - 1. Level
    # index 17 gives the level word 232, a missing frequency none.
    cs.send_message(msg_tones.tone_ring(cs.call_id(2), 1, on=True, gain=30))
    ch = channel(g, 2)
    t = wait_tones(g, ch, 1)[-1]
    assert (t.direction, t.repeat) == (0, 255)
    assert t.segments == ((400, 232, 450, 232, 1000, 3000),)
    mark = now_us()
    cs.send_message(msg_tones.tone_ring(cs.call_id(2), 2, on=True))
    t = wait_tones(g, ch, 1, since_us=mark)[-1]
    assert t.repeat == 2
    assert t.segments == ((1000, 232, 0, 0, 100, 100), (1000, 232, 0, 0, 100, 100), (1000, 232, 0, 0, 100, 800))
    # The same tone again plays nothing new; off stops it.
    cs.send_message(msg_tones.tone_ring(cs.call_id(2), 2, on=True))
    cs.send_message(msg_tones.tone_ring(cs.call_id(2), 2, on=False))
    assert wait_until(lambda: any(r.fcode == FC_TONEGEN_STOP and r.channel == ch and r.us >= mark
                                  for r in records(g)), 3)
    assert len(tones_on(g, ch, mark)) == 1
    # The port's gain 30 moves the DTMF level toward the line by 4: L 21.
    mark = now_us()
    dial(cs, 2, 5)
    t = wait_tones(g, ch, 1, since_us=mark)[-1]
    assert t.segments == ((770, 212, 1336, 192, 100, 100),)
    assert g.control("dsp violations") == ["ok count=0"]


# The cap is 60 ticks (0.3 s); ticks the main loop owes after a late one run
# back to back, so a gap can come a little short.
@pytest.mark.parametrize("mode,low,high", [("on 100", 0.095, 0.2), ("off", 0.27, 0.42)],
                         ids=["tone-complete after 100 ms", "no tone-complete: the 60-tick cap"])
def test_dtmf_dialling_paced_by_tone_complete_or_the_cap(configured, mode, low, high):
    g, cs = configured
    assert g.control("dsp tone " + mode) == ["ok"]
    mark = now_us()
    for d in (1, 5, 10):
        dial(cs, 3, d)
    ch = channel(g, 3)
    t = wait_tones(g, ch, 3, timeout=5, since_us=mark)[:3]
    # Digit 1 = code 0, 5 = code 4, 0 = code 9: their rows, toward the line.
    assert [s.segments[0][0:5:2] for s in t] == [(697, 1209, 100), (770, 1336, 100), (941, 1336, 100)]
    assert all(s.direction == 0 for s in t)
    gaps = [(b.us - a.us) / 1e6 for a, b in zip(t, t[1:])]
    assert all(low <= gap <= high for gap in gaps), gaps


def test_send_tone_and_its_digit_guard(configured):
    g, cs = configured
    port = 4
    ch = ready_for_digits(g, cs, port)
    seen = cs.mark()
    assert g.control("dsp detect %d 5 40" % port) == ["ok"]
    e = cs.wait(msg_tones.is_report(msg_tones.C_DIGIT, cs.call_id(port)), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 5
    # 0x45 value 10: tone 74 toward the IP side at RTP_HDTMF 20 (222, 202);
    # for 60 ticks a detected digit is the port's own.
    mark, seen = now_us(), cs.mark()
    cs.send_message(msg_tones.send_tone(cs.call_id(port), 10))
    t = wait_tones(g, ch, 1, since_us=mark)[-1]
    assert t.direction == 1
    assert t.segments == ((941, 222, 1336, 202, 100, 100),)
    assert g.control("dsp detect %d 7 40" % port) == ["ok"]
    assert cs.wait(msg_tones.is_report(msg_tones.C_DIGIT), timeout=0.25, since=seen) is None
    time.sleep(0.3)
    assert g.control("dsp detect %d 8 40" % port) == ["ok"]
    e = cs.wait(msg_tones.is_report(msg_tones.C_DIGIT), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 8
    # Values outside 1..13 play nothing.
    mark = now_us()
    cs.send_message(msg_tones.send_tone(cs.call_id(port), 14))
    time.sleep(0.2)
    assert tones_on(g, ch, mark) == []


def test_detected_digits_follow_the_digit_map_and_detection_off(configured):
    g, cs = configured
    port = 1
    ready_for_digits(g, cs, port)
    for tone in (0, 1, 9, 10, 11, 12, 15):
        seen = cs.mark()
        assert g.control("dsp detect %d %x 30" % (port, tone)) == ["ok"]
        e = cs.wait(msg_tones.is_report(msg_tones.C_DIGIT, cs.call_id(port)), timeout=2, since=seen)
        assert e is not None, "tone %d" % tone
        assert msg_tones.report_value(e) == msg_tones.DIGIT_CODES[tone], "tone %d" % tone
        time.sleep(0.05)
    # DTMF detection off (0x48): digits are no longer reported.
    mark = now_us()
    cs.send_message(msg_tones.detect_dtmf(cs.call_id(port), False))
    assert wait_until(lambda: any(r.us >= mark and r.fcode == 0x805B for r in records(g)), 2)
    seen = cs.mark()
    g.control("dsp detect %d 4 30" % port)
    assert cs.wait(msg_tones.is_report(msg_tones.C_DIGIT), timeout=0.4, since=seen) is None
    cs.send_message(msg_tones.detect_dtmf(cs.call_id(port), True))
    time.sleep(0.1)
    g.control("dsp detect %d 4 30" % port)
    e = cs.wait(msg_tones.is_report(msg_tones.C_DIGIT), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 4


def detector_setups(g, ch, since_us):
    return [r for r in records(g) if r.channel == ch and r.us >= since_us and r.fcode == FC_CPT_DETECTOR]


@pytest.mark.parametrize("word,kind,needed", [(0x34, 3, 2), (0x35, 4, 3)], ids=["busy", "error"])
def test_busy_and_error_confirmed_and_the_detectors_set_up_again(configured, word, kind, needed):
    g, cs = configured
    port = 5
    line_command(cs, port, 0xA6, bytes([0, 1]))  # call-progress detection on
    ch = channel(g, port)
    # The detectors come from the call-progress tables: busy 425 Hz +-20,
    # on and off 25 x 20 ms.
    assert wait_until(lambda: len(detector_setups(g, ch, 0)) >= 4, 3)
    busy = detector_setups(g, ch, 0)[2]
    assert busy.words[5:7] == (405, 445)
    seen = cs.mark()
    for _ in range(needed - 1):
        assert g.control("dsp ind %d 8017 %x" % (port, word)) == ["ok"]
    assert cs.wait(msg_tones.is_report(msg_tones.C_CPT_EVENT), timeout=0.3, since=seen) is None
    mark = now_us()
    assert g.control("dsp ind %d 8017 %x" % (port, word)) == ["ok"]
    e = cs.wait(msg_tones.is_report(msg_tones.C_CPT_EVENT, cs.call_id(port)), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == kind
    assert wait_until(lambda: len(detector_setups(g, ch, mark)) == 4, 2), "detectors set up again"
    assert any(r.fcode == FC_CPT_DETECTOR_END and r.channel == ch and r.us >= mark for r in records(g))
    assert len(cs.entries(msg_tones.is_report(msg_tones.C_CPT_EVENT), since=seen)) == 1


def test_fax_tones_reported_as_4a_or_with_the_mask_as_ad_7(configured):
    g, cs = configured
    # Port 6 plain; port 7 with the fax-tone-report mask (0xA6 kind 1 on).
    # Tones are held back until a port dialled its first digits.
    ready_for_digits(g, cs, 6)
    ready_for_digits(g, cs, 7)
    line_command(cs, 7, 0xA6, bytes([1, 1]))
    time.sleep(0.1)
    seen = cs.mark()
    assert g.control("dsp detect 6 20 50") == ["ok"]  # CNG, ended 50 ms later
    e = cs.wait(msg_tones.is_report(msg_tones.C_FAX_TONE, cs.call_id(6)), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 1
    out = g.read_console_until("AUTO FAX MODE", timeout=2).decode(errors="replace")
    assert "<<<<<<<<< AUTO FAX MODE >>>>>>>>>>>" in out
    # ANS on the same port, already in fax mode: reported, nothing else.
    assert g.control("dsp detect 6 10 50") == ["ok"]
    e = cs.wait(msg_tones.is_report(msg_tones.C_FAX_TONE, cs.call_id(6)), n=2, timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 4
    assert g.control("dsp detect 7 20 50") == ["ok"]
    e = cs.wait(msg_tones.is_report(msg_tones.C_CPT_EVENT, cs.call_id(7)), timeout=2, since=seen)
    assert e is not None and msg_tones.report_value(e) == 7
    time.sleep(0.2)
    assert cs.entries(msg_tones.is_report(msg_tones.C_FAX_TONE, cs.call_id(7)), since=seen) == []
