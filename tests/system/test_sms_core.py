"""An SMS send in the KT protocol on the real tkrbgw, ordered by the test
call server: the line seized (0xA0), the order 0xB1, the number dialled by
DTMF from 1 s on, each digit after the last one's tone ended, then the SMS
templates 3 and 28; without an answer from the centre the call ends 5 s
later with 0xBA status 96, then 0xA3, the line released and 0xA7. A tone
that never ends gives status 83. While the call lasts, the server's answer
gets its 0xA5 at once and its release leaves the loop closed. The
console's "smstx" on the serial pty makes the same call.

What the DSP was asked to do is read from `dsp log all from N` (every
record after the mark, with its monotonic time); the line from the
simulated QMX board's `relays ports`."""

import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import msg_calls, msg_sms, smsc
from ktspeer import msg_line as ml
from ktspeer.smsc import digits, dsp_mark, loop, port_channel, records, send, wait_digits, wait_end
from test_console import PROMPT, Console
from test_trunk_lines import trunk_gateway  # noqa: F401  (fixture)

pytestmark = needs_root

PORT = 2
DIAL = "01549"
TONE_END_MS = 150  # the DSP's tone-complete indication after each start


def start_send(g, cs, port=PORT, dial=DIAL):
    """The line seized, then 0xB1 in protocol 3."""
    return smsc.start_send(g, cs, port, dial, protocol=3)


def test_kt_send_dials_after_1s_digit_by_tone_end_then_templates_and_no_answer_96(trunk_gateway):  # noqa: F811
    g, cs = trunk_gateway()
    assert g.control("dsp tone on %d" % TONE_END_MS) == ["ok"]
    n0, mark, order, ch = start_send(g, cs)
    dialled = wait_digits(g, n0, ch, len(DIAL), timeout=1.5 + len(DIAL) * 0.5)
    assert "".join(d for d, _ in dialled) == DIAL
    tones = [t for _, t in dialled]
    assert all(t.direction == 0 for t in tones), "toward the line"
    first = tones[0].us / 1e6 - order.mono
    assert 0.98 <= first <= 1.3, "the first digit %.3f s after the order" % first
    # Each digit waits for the last one's end, never for a timer.
    gaps = [(b.us - a.us) / 1e3 for a, b in zip(tones, tones[1:])]
    assert all(TONE_END_MS <= gap <= TONE_END_MS + 250 for gap in gaps), gaps
    # Then templates 3 and 28, after the last tone's end.
    def after_dialling():
        recs = [r for r in records(g, n0) if r.channel == ch and r.us > tones[-1].us]
        t3 = next((i for i, r in enumerate(recs) if msg_sms.is_template(r, 3)), None)
        t28 = next((r for r in recs[t3 + 1:] if msg_sms.is_template(r, 28)), None) if t3 is not None else None
        return (recs[t3], t28) if t28 is not None else None
    got = wait_until(after_dialling, 2)
    assert got, "no templates 3 then 28 after the digits: %r" % records(g, n0)[-8:]
    t3, t28 = got
    assert (t3.us - tones[-1].us) / 1e3 >= TONE_END_MS
    assert len(digits(g, n0, ch)) == len(DIAL), "nothing more dialled"
    # No answer from the centre: 5 s on, 0xBA 96 and the line's release.
    ba = wait_end(g, cs, mark, PORT, msg_sms.CAUSE_NO_ANSWER_KT, timeout=8)
    late = ba.mono - t28.us / 1e6
    assert 4.95 <= late <= 5.5, "0xBA %.3f s after the templates" % late
    assert wait_until(lambda: port_channel(g, PORT) is None, 3), "the SMS call's connection destroyed"
    assert g.control("dsp violations") == ["ok count=0"]


def test_a_digit_whose_tone_never_ends_ends_the_call_with_83(trunk_gateway):  # noqa: F811
    g, cs = trunk_gateway()
    assert g.control("dsp tone off") == ["ok"]
    n0, mark, order, ch = start_send(g, cs)
    (digit, tone), = wait_digits(g, n0, ch, 1, timeout=2)
    assert digit == DIAL[0]
    ba = wait_end(g, cs, mark, PORT, msg_sms.CAUSE_TONE_TIMEOUT, timeout=5)
    late = ba.mono - tone.us / 1e6
    assert 1.95 <= late <= 2.5, "0xBA %.3f s after the digit" % late
    assert [d for d, _ in digits(g, n0, ch)] == [DIAL[0]], "the next digit waits for the end"
    assert not any(msg_sms.is_template(r, 28) for r in records(g, n0)), "no protocol templates"


def test_during_the_call_an_answer_gets_a5_at_once_and_a_release_leaves_the_loop_closed(trunk_gateway):  # noqa: F811
    g, cs = trunk_gateway()
    assert g.control("dsp tone on %d" % TONE_END_MS) == ["ok"]
    n0, mark, order, ch = start_send(g, cs)
    wait_digits(g, n0, ch, 1, timeout=2)
    seen = cs.mark()
    answer = send(cs, ml.line_command(cs.call_id(PORT), ml.CMD_ANSWER))
    a5 = msg_calls.wait_port_code(cs, msg_calls.EVT_CONNECT, port=PORT, timeout=1, since=seen)
    assert a5 is not None, "no 0xA5 for the answer"
    assert a5.mono - answer.mono < 0.2, "0xA5 %.3f s after the answer" % (a5.mono - answer.mono)
    seen = cs.mark()
    send(cs, ml.line_command(cs.call_id(PORT), ml.CMD_RELEASE))
    # Longer than a tick and the release's first steps: the SMS call owns
    # the line until its end.
    time.sleep(0.6)
    assert loop(g, PORT) == "closed", g.control("relays ports")
    assert msg_calls.wait_all(cs, msg_calls.EVT_RELEASE, since=seen, port=PORT) == []
    # The dialling goes on and the call ends as it would have.
    assert "".join(d for d, _ in wait_digits(g, n0, ch, len(DIAL), timeout=3)) == DIAL
    wait_end(g, cs, mark, PORT, msg_sms.CAUSE_NO_ANSWER_KT, timeout=9)
    assert len(msg_calls.wait_all(cs, msg_calls.EVT_RELEASE, since=mark, port=PORT)) == 1, "one release"


# The console's SMS send on the serial pty: the line seized on the main
# tick (by the word, or by the service for the bare protocol form), the
# number dialled, and the same end at the call server.
@pytest.mark.parametrize("line,dialled", [("smstx 2 p 0101234567 r 0109 m hello", "1549"), ("smstx 2 3", "")],
                         ids=["destination form: dials 1549", "protocol form: nothing to dial"])
def test_console_smstx_seizes_dials_and_ends_at_the_call_server(trunk_gateway, line, dialled):  # noqa: F811
    g, cs = trunk_gateway()
    assert g.control("dsp tone on %d" % TONE_END_MS) == ["ok"]
    con = Console(g)
    con.login()
    n0, mark = dsp_mark(g), cs.mark()
    con.send(line + "\r")
    con.expect(PROMPT)
    assert wait_until(lambda: loop(g, PORT) == "closed", 2), "seized: %r" % g.control("relays ports")
    ch = wait_until(lambda: port_channel(g, PORT), 2)
    assert ch is not None, "no DSP connection for the SMS call"
    def templates_out():
        return next((r for r in records(g, n0) if r.channel == ch and msg_sms.is_template(r, 28)), None)
    t28 = wait_until(templates_out, 1.5 + len(dialled) * 0.5)
    assert t28 is not None, "no template 28: %r" % records(g, n0)[-8:]
    assert "".join(d for d, _ in digits(g, n0, ch)) == dialled
    ba = wait_end(g, cs, mark, PORT, msg_sms.CAUSE_NO_ANSWER_KT, timeout=8)
    assert 4.95 <= ba.mono - t28.us / 1e6 <= 5.5
