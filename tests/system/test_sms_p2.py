"""SMS in protocol 2 on the real tkrbgw, against the simulated SMS centre
(ktspeer.smsc, with the protocol's messages from ktspeer.smsc_p2), both
ways:

- send: the line seized, 0xB1; the centre sees the number dialled, sends
  its first message (taken as EST whatever its type), gets INFO_MO with the
  text, the numbers and the fixed parameters, acknowledges it and ends with
  ACK or REL to the gateway's REL; the call server gets 0xBA 0, 0xA3 and
  0xA7 after the release guard;
- receive: a ring with the centre's caller ID, 0xAE, the call server's
  0xB0; the line answered (loop closed, codec line mode 3); the gateway's
  EST, the centre's INFO_MT (in one piece or two), the gateway's ACK, the
  centre's REL, the gateway's ACK without parameter, then 0xB9 with the
  text, time stamp and centre number, and 0xA3;
- the centre silent after the gateway's data: ENQ, then cause 100;
- the centre's NACKs, a negative or unreadable Response Type, a reception
  error, an early REL and a missing second piece.

Times are checked only as lower bounds (nothing before its timer); order,
bytes and causes are what the tests judge. One gateway serves the module,
each test on a port of its own."""

import contextlib
import itertools
import pathlib
import shutil
import tempfile

import pytest

from conftest import Gateway, needs_root, wait_until
from ktspeer import msg_sms, smsc_p2
from ktspeer.callserver import CallServer
from ktspeer.smsc import CODEC_OFF_HOOK, Answer, Centre, Step, codec_mode, completes, data, dll, loop, \
    port_channel, setup, start_receive, start_send, wait_end
from test_identity import make_store
from test_registration_gateway import SERVER, conf, lan, registered

pytestmark = needs_root

P2 = 2
CENTRE_P2 = "900716801"  # the protocol 2 centre's number (its caller ID)
DIAL = "1549"
PEER = "0101234567"
SECOND = "0421"
TEXT = "hello [P2] $_@"
STAMP = "12271050"
TONE_END_MS = 40
SLACK = 0.03  # the clocks' reading, never a timer


@contextlib.contextmanager
def sms_gateway(keys=None):
    """One registered gateway on the simulated board (5 ms ticks), with
    keys in its configuration store: (gateway, call server, next port)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    if keys:
        (root / "home").mkdir()
        (root / "home" / "config1").write_bytes(make_store(keys, gen=7))
    g = None
    try:
        with lan() as (gw_ns, srv_ns), CallServer(SERVER, ns=srv_ns) as cs:
            (root / "sim" / "board.conf").write_text(conf(tick_us=5000))
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw_ns, "unshare", "--ipc"])
            g.read_console_until("[TIME] ", timeout=15)
            registered(cs, timeout=20)
            ports = itertools.cycle(range(8))
            yield g, cs, lambda: next(ports)
    finally:
        if g is not None:
            g.stop(timeout=5)
            g.kill()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def gw():
    with sms_gateway() as got:
        yield got


def fresh_port(g, cs, next_port):
    """A port with no call on it, the DSP's completes at their test values."""
    port = next_port()
    assert wait_until(lambda: port_channel(g, port) is None and loop(g, port) == "open", 5), \
        "port %d still busy: %r" % (port, g.control("dsp channels"))
    completes(sms=100, tone=TONE_END_MS).send(g, port)
    return port


def call_in(g, cs, port, centre=CENTRE_P2, protocol=P2):
    """The centre calls (a ring with its caller ID, 0xAE, the call server's
    0xB0) and the line is answered: (the centre, following the port from
    before the ring, the call-server mark, the 0xB0 entry)."""
    n0, mark, order = start_receive(g, cs, port, protocol, centre)
    assert wait_until(lambda: loop(g, port) == "closed", 2), g.control("relays ports")
    assert wait_until(lambda: codec_mode(g, port) == CODEC_OFF_HOOK, 2), g.control("codec %d" % port)
    return Centre(g, port, since=n0), mark, order


def sent(seen):
    return smsc_p2.decode_sent(seen.record)


def sends(c, mtype):
    return [smsc_p2.decode_sent(r) for r in c.seen() if r.kind == "dll" and r.value == mtype]


def after_dialling(count):
    """The step that waits for the end of the dialling: SMS template 1, sent
    with 29 once the last digit's tone has ended."""
    return Step(setup(1), timeout=2 + count * 0.5, name="dialled")


# --- send ----------------------------------------------------------------------------

@pytest.mark.parametrize("first,end", [
    (smsc_p2.est(), "ack"),
    (smsc_p2.rel(), "rel"),  # taken as EST: only the dialling state decides
    (smsc_p2.message(smsc_p2.INFO_STA), "ack"),
], ids=["EST, ended by ACK", "REL as first message, ended by REL", "INFO_STA as first message"])
def test_send_info_mo_to_the_centre(gw, first, end):
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=P2, numbers=(PEER,), text=TEXT, second=SECOND)
    script = [after_dialling(len(DIAL)),
              Step(None, answer=data(first), delay_ms=50, name="first message"),
              Step(dll(smsc_p2.INFO_MO), timeout=2, answer=data(smsc_p2.ack(0)), delay_ms=50, name="INFO_MO"),
              Step(dll(smsc_p2.REL), timeout=2, name="REL",
                   answer=data(smsc_p2.ack(None, smsc_p2.ACK0) if end == "ack" else smsc_p2.rel()), delay_ms=50)]
    if end == "rel":
        script.append(Step(dll(smsc_p2.ACK1), timeout=2, name="ACK to the REL"))
    seen = c.run(script)
    assert c.dialled() == DIAL
    mo = sent(seen[2])
    # The parameters in their order, with the fixed values and the slot's.
    want = [(t, v if v is not None else {smsc_p2.P_DISPLAY: smsc_p2.to_gsm(TEXT), smsc_p2.P_CLI: SECOND.encode(),
                                          smsc_p2.P_CALLED: PEER.encode()}[t]) for t, v in smsc_p2.INFO_MO_LAYOUT]
    assert mo.params == want
    assert mo.text == TEXT
    plen = sum(3 + len(v) for _, v in want)
    assert mo.head == (0x84 if plen % 2 else 0x04)
    assert seen[2].record.t - seen[1].answered >= 0.2 - SLACK, "INFO_MO 200 ms after the EST"
    assert seen[3].record.t - seen[2].answered >= 0.2 - SLACK, "REL 200 ms after the ACK"
    if end == "rel":
        assert sent(seen[4]).response is None, "the ACK to a REL carries no Response Type"
    assert not sends(c, smsc_p2.ENQ), "the ACK came before the ENQ's timer"
    ba = wait_end(g, cs, mark, port, msg_sms.CAUSE_OK, timeout=6)
    assert ba.mono - seen[3].answered >= 3.5 - SLACK, "the call ends 3.5 s after the centre's last answer"
    assert len(sends(c, smsc_p2.INFO_MO)) == 1


def test_send_with_the_centre_silent_after_info_mo_asks_with_enq_then_ends_with_100(gw):
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=P2, numbers=(PEER,), text="quiet", second=SECOND)
    seen = c.run([after_dialling(len(DIAL)),
                  Step(None, answer=data(smsc_p2.est()), delay_ms=50),
                  Step(dll(smsc_p2.INFO_MO), timeout=2),
                  Step(dll(smsc_p2.ENQ), timeout=3, name="ENQ")])
    # The saved timer takes over at the transmit-complete (100 ms after the
    # send): 0.8 s, then 0.2 s to the ENQ.
    assert seen[3].record.t - seen[2].record.t >= 0.1 + 1.0 - SLACK
    ba = wait_end(g, cs, mark, port, 100, timeout=10)
    assert ba.mono - seen[3].record.t >= 7.6 - SLACK
    assert len(sends(c, smsc_p2.ENQ)) == 1 and len(sends(c, smsc_p2.INFO_MO)) == 1
    assert not sends(c, smsc_p2.REL), "no REL without the centre's ACK"


# The DSP's transmit-complete for INFO_MO hands the wait to the saved timer
# (0.8 s, then 0.2 s to the ENQ); without one the running timer's 2 s
# does: (the complete's delay in ms or None for none, the least time from
# INFO_MO to the ENQ).
@pytest.mark.parametrize("complete_ms,least", [(100, 0.1 + 1.0), (1500, 1.5 + 1.0), (None, 2.0 + 0.2)],
                         ids=["complete after 100 ms", "complete after 1.5 s", "no complete"])
def test_send_the_enq_waits_for_the_transmit_complete_and_the_saved_timer(gw, complete_ms, least):
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=P2, numbers=(PEER,), text="saved", second=SECOND)
    seen = c.run([after_dialling(len(DIAL)),
                  # The DSP's complete as it will be for INFO_MO, then the EST.
                  Step(None, answer=Answer(completes(sms=False if complete_ms is None else complete_ms).commands +
                                           data(smsc_p2.est()).commands), delay_ms=50),
                  Step(dll(smsc_p2.INFO_MO), timeout=2),
                  Step(dll(smsc_p2.ENQ), timeout=least + 1, answer=data(smsc_p2.ack(0)), delay_ms=50, name="ENQ"),
                  Step(dll(smsc_p2.REL), timeout=2, answer=data(smsc_p2.ack(None)), delay_ms=50, name="REL")])
    assert seen[3].record.t - seen[2].record.t >= least - SLACK, "the ENQ %.3f s after INFO_MO" % (
        seen[3].record.t - seen[2].record.t)
    wait_end(g, cs, mark, port, 0, timeout=6)
    assert len(sends(c, smsc_p2.ENQ)) == 1 and len(sends(c, smsc_p2.INFO_MO)) == 1


# The centre's answers to INFO_MO and what they lead to: (answers in turn,
# each to the gateway's next send of the type named, the sends the gateway
# makes in all, the final status).
ACK_CASES = {
    "NACK once: INFO_MO again, then ACK": (
        [(smsc_p2.INFO_MO, smsc_p2.nack()), (smsc_p2.INFO_MO, smsc_p2.ack(0))],
        {smsc_p2.INFO_MO: 2, smsc_p2.REL: 1}, 0),
    "ENQ once: INFO_MO again, then ACK": (
        [(smsc_p2.INFO_MO, smsc_p2.enq()), (smsc_p2.INFO_MO, smsc_p2.ack(0))],
        {smsc_p2.INFO_MO: 2, smsc_p2.REL: 1}, 0),
    "three NACKs in a row: 82": (
        [(smsc_p2.INFO_MO, smsc_p2.nack()), (smsc_p2.INFO_MO, smsc_p2.nack()), (smsc_p2.INFO_MO, smsc_p2.nack())],
        {smsc_p2.INFO_MO: 3, smsc_p2.REL: 0}, 82),
    "Response Type 0x85: the centre's cause": (
        [(smsc_p2.INFO_MO, smsc_p2.ack(0x85))], {smsc_p2.INFO_MO: 1, smsc_p2.REL: 1}, 0x85),
    "Response Type 0x05, bit 7 clear: positive": (
        [(smsc_p2.INFO_MO, smsc_p2.ack(0x05))], {smsc_p2.INFO_MO: 1, smsc_p2.REL: 1}, 0),
    "ACK too short: ENQ, then ACK": (
        [(smsc_p2.INFO_MO, smsc_p2.ack(None)), (smsc_p2.ENQ, smsc_p2.ack(0))],
        {smsc_p2.INFO_MO: 1, smsc_p2.ENQ: 1, smsc_p2.REL: 1}, 0),
    "ACK without Response Type: 0x80": (
        [(smsc_p2.INFO_MO, smsc_p2.message(smsc_p2.ACK0, smsc_p2.param(smsc_p2.P_DATE_TIME, STAMP)))],
        {smsc_p2.INFO_MO: 1, smsc_p2.REL: 1}, 0x80),
}


@pytest.mark.parametrize("case", list(ACK_CASES), ids=list(ACK_CASES))
def test_send_repeats_and_the_centre_s_cause(gw, case):
    answers, counts, status = ACK_CASES[case]
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c = Centre(g, port)
    n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=P2, numbers=(PEER,), text="again", second=SECOND)
    script = [after_dialling(len(DIAL)), Step(None, answer=data(smsc_p2.est()), delay_ms=50)]
    script += [Step(dll(t), timeout=2, answer=data(a), delay_ms=50, name=smsc_p2.NAMES[t]) for t, a in answers]
    if counts[smsc_p2.REL]:
        script.append(Step(dll(smsc_p2.REL), timeout=2, answer=data(smsc_p2.ack(None)), delay_ms=50, name="REL"))
    seen = c.run(script)
    # A repeat comes 100 ms after the request, never sooner, and is the
    # same message.
    for prev, rep in zip(seen[2:], seen[3:]):
        if rep.step.name == "INFO_MO" and prev.step.name == "INFO_MO":
            assert rep.record.t - prev.answered >= 0.1 - SLACK
            assert smsc_p2.payload(rep.record) == smsc_p2.payload(prev.record)
    wait_end(g, cs, mark, port, status, timeout=6)
    for t, n in counts.items():
        assert len(sends(c, t)) == n, (smsc_p2.NAMES[t], c.dump())
    if status == 82:
        assert not sends(c, smsc_p2.ENQ)


# --- receive -------------------------------------------------------------------------

MT = smsc_p2.info_mt(TEXT, stamp=STAMP, cli="5551234")
# The cut runs through the text.
MT_FIRST, MT_SECOND = smsc_p2.split(MT, 12)
# Two pieces that together pass the joining buffer's 268 bytes (the
# simulated DSP takes at most 100 parameter words an indication).
BIG = smsc_p2.message(smsc_p2.INFO_MT, smsc_p2.param(smsc_p2.P_DISPLAY, b"A" * 240))
BIG_FIRST, BIG_SECOND = BIG[:196], bytes([smsc_p2.INFO_MT, 80]) + b"B" * 80


def two(first, second):
    """Two pieces, the first with status bit 7."""
    return Answer(data(first, smsc_p2.STATUS_TWO_PIECES).commands + data(second).commands, "two pieces")


def any_ack(r):
    return r.kind == "dll" and r.value in (smsc_p2.ACK0, smsc_p2.ACK1)


def wait_of(w):
    return w if callable(w) else dll(w)


REL_ANSWER = data(smsc_p2.rel())
# The centre's answers to the gateway's sends in turn: (the send it waits
# for, its answer, the least time in s from the last answer to that send),
# then the 0xB9 status and text. ACK0 / ACK1 go by the count of messages,
# two pieces counting as one.
RECV_CASES = {
    "one INFO_MT": (
        [(smsc_p2.EST, data(MT), 0.2), (smsc_p2.ACK1, REL_ANSWER, 0.2), (smsc_p2.ACK0, None, 0.2)], 0, TEXT),
    "INFO_MT in two pieces": (
        [(smsc_p2.EST, two(MT_FIRST, MT_SECOND), 0.2), (smsc_p2.ACK1, REL_ANSWER, 0.2), (smsc_p2.ACK0, None, 0.2)], 0, TEXT),
    "a second INFO_MT replaces the first": (
        [(smsc_p2.EST, data(smsc_p2.info_mt("first one", stamp="01010000", cli="1")), 0.2),
         (smsc_p2.ACK1, data(MT), 0.2), (smsc_p2.ACK0, REL_ANSWER, 0.2), (smsc_p2.ACK1, None, 0.2)], 0, TEXT),
    "a reception error, NACK, then the INFO_MT": (
        [(smsc_p2.EST, data(b"\x11\x02\x00\x00", status=0x0001), 0.2), (smsc_p2.NACK, data(MT), 0.2),
         (smsc_p2.ACK0, REL_ANSWER, 0.2), (smsc_p2.ACK1, None, 0.2)], 0, TEXT),
    "an undefined type, NACK, then the INFO_MT": (
        [(smsc_p2.EST, data(smsc_p2.message(0x20)), 0.2), (smsc_p2.NACK, data(MT), 0.2),
         (smsc_p2.ACK0, REL_ANSWER, 0.2), (smsc_p2.ACK1, None, 0.2)], 0, TEXT),
    "REL right after EST: 86": (
        [(smsc_p2.EST, REL_ANSWER, 0.2), (smsc_p2.ACK1, None, 0.2)], 86, ""),
    "two pieces past 268 bytes: NACK, then the INFO_MT": (
        [(smsc_p2.EST, two(BIG_FIRST, BIG_SECOND), 0.2),
         (smsc_p2.NACK, data(MT), 0.2), (any_ack, REL_ANSWER, 0.2), (any_ack, None, 0.2)], 0, TEXT),
    "the second piece never comes: NACK 7.6 s on, then the INFO_MT": (
        [(smsc_p2.EST, data(MT_FIRST, smsc_p2.STATUS_TWO_PIECES), 0.2), (smsc_p2.NACK, data(MT), 7.6),
         (any_ack, REL_ANSWER, 0.2), (any_ack, None, 0.2)], 0, TEXT),
}


@pytest.mark.parametrize("case", list(RECV_CASES), ids=list(RECV_CASES))
def test_receive_from_the_centre(gw, case):
    steps, status, text = RECV_CASES[case]
    g, cs, next_port = gw
    port = fresh_port(g, cs, next_port)
    c, mark, order = call_in(g, cs, port)
    seen = c.run([Step(wait_of(w), timeout=least + 2, answer=a, delay_ms=50, name=str(w)) for w, a, least in steps])
    last = order.mono
    for s, (w, a, least) in zip(seen, steps):
        assert s.record.t - last >= least - SLACK, "%s %.3f s after the last answer" % (s.step.name,
                                                                                      s.record.t - last)
        last = s.answered
    acks = [smsc_p2.decode_sent(s.record) for s in seen if any_ack(s.record)]
    # The ACK to a message carries its cause; the one to the REL none.
    assert [a.response for a in acks] == [0] * (len(acks) - 1) + [None]
    b9 = wait_end(g, cs, mark, port, status, timeout=6, code=msg_sms.C_DATA)
    assert b9.mono - seen[-1].record.t >= 3.5 - SLACK, "the call ends 3.5 s after the last ACK"
    got = msg_sms.decode_data(b9.body)
    assert got.text == text.encode()
    assert got.centre == CENTRE_P2.encode()
    if status == 0:
        assert got.stamp == STAMP.encode()
