"""SMS in the KT protocol on the real tkrbgw, against the simulated SMS
centre (ktspeer.smsc, with the protocol's messages from ktspeer.smsc_kt),
both ways:

- send: the line seized, 0xB1; the number dialled; the centre's CAS tone,
  the gateway's acknowledge tone (83), the centre's CAM with parameter 2 =
  3, the gateway's message (numbers and text, padded to an even record),
  the centre's release; 0xBA, 0xA3 and 0xA7 after the release guard. A
  repeat request brings the message again; a release without success is
  0xFF; with the centre silent after the message the call ends with 97;
- receive: a ring with the centre's caller ID, 0xAE, 0xB0; the line
  answered; CAS, acknowledge tone, CAM, ACK-C (its value by the CAM's
  parameter) stopped after its length, the centre's message, ACK-F with the
  sequence digit stopped after its length, then 0xB9 with status 0 and the
  text, time stamp and centre number, and 0xA3; the error paths that end
  with the Part's causes;
- the ACK-C and ACK-F lengths from the configuration keys.

Times only as lower bounds; one gateway for the module (and one with the
keys), each test on a port of its own."""

import pytest

from conftest import needs_root
from ktspeer import msg_sms, smsc_kt
from ktspeer.smsc import Answer, Centre, Step, cas, data, kind, setup, start_send, wait_end
from test_sms_p2 import SLACK, call_in, fresh_port, sms_gateway

pytestmark = needs_root

KT = 3
CENTRE_KT = "01549"
DIAL = "1549"
PEER = "0101234567"
SECOND = "0421"
DATE = "202612271050"  # the gateway keeps the 8 characters from the fifth on
ACKC_LEN, ACKF_LEN = 0.23, 0.18  # the defaults, 23 and 18 ticks of 10 ms


@pytest.fixture(scope="module")
def gw():
    with sms_gateway() as got:
        yield got


def msgs(c):
    return [smsc_kt.decode_sent(r) for r in c.seen() if r.kind == "kt_msg"]


def opening(first_wait, first_timeout):
    """The CAS tone once the gateway listens (templates 3 and 28), its
    acknowledge tone, and the templates 0 and 28 at that tone's end."""
    return [Step(first_wait, timeout=first_timeout, answer=cas(), delay_ms=50, name="listening"),
            Step(kind("ack_tone"), timeout=1, name="acknowledge tone"),
            Step(setup(0), timeout=2, name="tone ended")]


# --- send ----------------------------------------------------------------------------

# The centre's answers to the gateway's messages in turn, the final 0xBA
# status, and the least time from the last answer to it.
SEND_ENDS = {
    "release with success": ([smsc_kt.release(True)], 0, 0.1),
    "a repeat request, then release": ([smsc_kt.repeat(1), smsc_kt.release(True)], 0, 0.1),
    "release without success: 0xFF": ([smsc_kt.release(False)], 0xFF, 0.1),
    "silent after the message: 97": ([None], 97, 5.0),
}


@pytest.mark.parametrize("end", list(SEND_ENDS), ids=list(SEND_ENDS))
def test_send_to_the_centre(gw, end):
    answers, status, least = SEND_ENDS[end]
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    text = "hello"  # an even record: no blank
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=KT, numbers=(PEER,), text=text, second=SECOND)
    script = [Step(setup(3), timeout=2 + 0.5 * len(DIAL), name="dialled")]
    script += opening(setup(28), 1)
    script[-1].answer, script[-1].delay_ms = data(smsc_kt.cam(smsc_kt.CAM_SEND)), 50
    script += [Step(kind("kt_msg"), timeout=1, answer=None if a is None else data(a), delay_ms=50, name="message")
               for a in answers]
    seen = c.run(script)
    assert c.dialled() == DIAL
    first = smsc_kt.decode_sent(seen[4].record)
    assert seen[4].record.t - seen[3].answered >= 0.05 - SLACK, "the message 50 ms after the CAM"
    assert (first.peers, first.second, first.text) == ([PEER], SECOND, text)
    # A repeat is the same message.
    assert all(smsc_kt.payload(m.record) == smsc_kt.payload(seen[4].record) for m in seen[5:])
    last = seen[-1].answered if seen[-1].answered is not None else seen[-1].record.t
    ba = wait_end(g, cs, mark, port, status, timeout=least + 3)
    assert ba.mono - last >= least - SLACK
    assert len(msgs(c)) == len(answers)
    assert not [r for r in c.seen() if r.kind in ("ack_c", "ack_f")], "nothing to acknowledge in a send"


# The message's text and what the centre gets: a blank makes the record's
# length (8 + 1 + 12 + 6 + 2 + the text's, here) even, except for a text of
# 80 characters.
@pytest.mark.parametrize("text,got", [
    ("hello", "hello"),
    ("hello!", "hello! "),
    ("x" * 80, "x" * 80),
    ("y" * 78, "y" * 78 + " "),
], ids=["even", "odd: a blank", "80 characters, odd: never padded", "78 characters, odd: a blank"])
def test_send_pads_the_message_to_an_even_length(gw, text, got):
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=KT, numbers=(PEER,), text=text, second=SECOND)
    script = [Step(setup(3), timeout=2 + 0.5 * len(DIAL))] + opening(setup(28), 1)
    script[-1].answer, script[-1].delay_ms = data(smsc_kt.cam(smsc_kt.CAM_SEND)), 50
    script.append(Step(kind("kt_msg"), timeout=1, answer=data(smsc_kt.release(True)), delay_ms=50))
    seen = c.run(script)
    rec = seen[-1].record
    assert smsc_kt.decode_sent(rec).text == got
    assert rec.data[0] == len(rec.data)
    if len(text) != 80:
        assert rec.data[0] % 2 == 0, "an even record"
    wait_end(g, cs, mark, port, 0, timeout=3)


# --- receive -------------------------------------------------------------------------

def message(text, seq, more=False, stamp=DATE, cli="5551234"):
    return data(smsc_kt.short_message(text, seq=seq, more=more, stamp=stamp, cli=cli))


def receive_script(cam_value, ackc_value, messages, ackf_value, ackc_len=ACKC_LEN, ackf_len=ACKF_LEN):
    """The normal reception after the opening: CAM, ACK-C with its value and
    its tone stopped, the centre's messages (more than one: sent at once,
    the more bit on all but the last), ACK-F and its tone stopped."""
    s = opening(setup(28), 2)
    s[-1].answer, s[-1].delay_ms = data(smsc_kt.cam(cam_value)), 50
    s.append(Step(kind("ack_c", ackc_value), timeout=1, name="ACK-C"))
    s.append(Step(kind("kt_stop"), timeout=ackc_len + 1, answer=messages, delay_ms=50, name="ACK-C stopped"))
    if ackf_value is not None:
        s.append(Step(kind("ack_f", ackf_value), timeout=1, name="ACK-F"))
        s.append(Step(kind("kt_stop"), timeout=ackf_len + 1, name="ACK-F stopped"))
    return s


def both(*answers):
    return Answer(sum((a.commands for a in answers), ()), "messages")


def check_tone_lengths(seen, ackc_len, ackf_len):
    by = {s.step.name: s.record for s in seen}
    assert by["ACK-C stopped"].t - by["ACK-C"].t >= ackc_len - SLACK
    if "ACK-F" in by:
        assert by["ACK-F stopped"].t - by["ACK-F"].t >= ackf_len - SLACK


# (CAM parameter, ACK-C value, the centre's messages, ACK-F value, text)
RECV_OK = {
    "CAM 1, a message with sequence 5": (1, 1, message("hello from KT", 5), 0x35, "hello from KT"),
    "CAM 6: ACK-C 3": (6, 3, message("six", 2), 0x32, "six"),
    "two messages, the more bit on the first": (
        1, 1, both(message("part one, ", 1, more=True), message("part two", 2)), 0x32, "part one, part two"),
}


@pytest.mark.parametrize("case", list(RECV_OK), ids=list(RECV_OK))
def test_receive_from_the_centre(gw, case):
    cam_value, ackc, messages, ackf, text = RECV_OK[case]
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c, mark, order = call_in(g, cs, port, centre=CENTRE_KT, protocol=KT)
    seen = c.run(receive_script(cam_value, ackc, messages, ackf))
    check_tone_lengths(seen, ACKC_LEN, ACKF_LEN)
    assert [r.kind for r in c.seen() if r.kind in ("ack_c", "ack_f")] == ["ack_c", "ack_f"]
    b9 = wait_end(g, cs, mark, port, 0, timeout=4, code=msg_sms.C_DATA)
    assert b9.mono - seen[-1].record.t >= 1.6 - SLACK, "1.6 s after the ACK-F's tone stopped"
    got = msg_sms.decode_data(b9.body)
    assert (got.text, got.stamp, got.centre) == (text.encode(), DATE[4:].encode(), CENTRE_KT.encode())
    assert not msgs(c), "the gateway sends no message of its own"


# The error paths, each after the opening: (the steps, the 0xB9 status, the
# least time from the last step's record or answer to the 0xB9).
def _after_ackc(answer):
    """The reception up to ACK-C's stop, then answer."""
    return receive_script(1, 1, answer, None)


RECV_ERRORS = {
    "CAM 9: ACK-C 6, then 82": (
        opening(setup(28), 2)[:-1] + [
            Step(setup(0), timeout=2, answer=data(smsc_kt.cam(9)), delay_ms=50),
            Step(kind("ack_c", 6), timeout=1), Step(kind("kt_stop"), timeout=2)], 82, 5.0),
    "release before the CAS tone: 86": (
        [Step(setup(28), timeout=2, answer=data(smsc_kt.release(True)), delay_ms=50)], 86, 0.1),
    "release without success after ACK-C: 0xFF": (_after_ackc(data(smsc_kt.release(False))), 0xFF, 0.1),
    "more announced and nothing follows: 96": (_after_ackc(message("alone", 1, more=True)), 96, 0.3),
    "a date of 11 characters: ACK-C 6, then 0x85": (
        _after_ackc(message("late", 1, stamp=DATE[:11])) + [
            Step(kind("ack_c", 6), timeout=1), Step(kind("kt_stop"), timeout=2)], 0x85, 5.0),
    "no CAS tone: 96": ([Step(setup(28), timeout=2)], 96, 5.0),
}


@pytest.mark.parametrize("case", list(RECV_ERRORS), ids=list(RECV_ERRORS))
def test_receive_error_paths_end_with_the_cause(gw, case):
    steps, status, least = RECV_ERRORS[case]
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c, mark, order = call_in(g, cs, port, centre=CENTRE_KT, protocol=KT)
    seen = c.run(steps)
    last = seen[-1].answered if seen[-1].answered is not None else seen[-1].record.t
    b9 = wait_end(g, cs, mark, port, status, timeout=least + 3, code=msg_sms.C_DATA)
    assert b9.mono - last >= least - SLACK
    assert msg_sms.decode_data(b9.body).text == b"", "an incomplete message has no text"
    assert not [r for r in c.seen() if r.kind == "ack_f"], "no ACK-F"


def test_receive_after_a_reception_error_takes_the_repeated_message(gw):
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c, mark, order = call_in(g, cs, port, centre=CENTRE_KT, protocol=KT)
    bad = data(smsc_kt.short_message("garbled", seq=1, stamp=DATE), status=0x0001)
    seen = c.run(_after_ackc(bad) + [
        Step(kind("ack_c", 6), timeout=1, name="ACK-C for the error"),
        Step(kind("kt_stop"), timeout=2, answer=message("clean", 1), delay_ms=50),
        Step(kind("ack_f", 0x31), timeout=1), Step(kind("kt_stop"), timeout=2)])
    b9 = wait_end(g, cs, mark, port, 0, timeout=4, code=msg_sms.C_DATA)
    assert b9.mono - seen[-1].record.t >= 1.6 - SLACK
    assert msg_sms.decode_data(b9.body).text == b"clean"


# --- the ACK lengths from the keys ---------------------------------------------------

def test_ack_lengths_come_from_the_configuration_keys():
    with sms_gateway(keys={"SMSACKC_STOP": "50", "SMSACKF_STOP": "40"}) as (g, cs, next_port):
        port = fresh_port(g, cs, next_port)
        c, mark, order = call_in(g, cs, port, centre=CENTRE_KT, protocol=KT)
        seen = c.run(receive_script(1, 1, message("keys", 3), 0x33, ackc_len=0.5, ackf_len=0.4))
        check_tone_lengths(seen, 0.5, 0.4)
        b9 = wait_end(g, cs, mark, port, 0, timeout=4, code=msg_sms.C_DATA)
        assert msg_sms.decode_data(b9.body).text == b"keys"
