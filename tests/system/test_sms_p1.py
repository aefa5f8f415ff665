"""SMS in protocol 1 on the real tkrbgw, end to end: the test call server
orders the send (0xA0, 0xB1) or the reception (a ring with the centre's
caller ID, 0xAE, 0xB0), and the simulated SMS centre (ktspeer.smsc) on the
far end of the trunk follows the port's DSP records and answers through the
simulated DSP. Checked: what the centre got (the number dialled, the
SMS-SUBMIT, also read by python3-gammu), what the call server got (0xBA or
0xB9 with its status, text, time stamp and centre number, then 0xA3 and the
line's release), the line answered for a reception, and the protocol's
timers as lower bounds only.

One gateway serves the module; T10 is set to 100 ms (SMSMINT10 = 1)."""

import contextlib
from dataclasses import dataclass
import shutil
import tempfile
import time
import pathlib

import pytest

from conftest import Gateway, needs_root, wait_until
from ktspeer import msg_calls, msg_sms, smsc, smsc_p1
from ktspeer import msg_line as ml
from ktspeer.callserver import CallServer
from ktspeer.smsc import loop
from test_identity import make_store
from test_registration_gateway import SERVER, conf, lan, registered

pytestmark = needs_root

PORT = 2
DIAL = "0421200"  # the protocol 1 centre's number
PEER = "0101234567"
CENTRE_CID = "0421200"
T10_MS = 100  # SMSMINT10 = 1
TICK_MS = 10
START_LINE = "[TIME] "


@pytest.fixture(scope="module")
def sms_gateway():
    """(gateway, call server), registered, T10 = 100 ms, for the module."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    (root / "home").mkdir()
    (root / "home" / "config1").write_bytes(make_store({"SMSMINT10": "1"}, gen=7))
    (root / "home" / "config2").write_bytes(make_store({}, gen=6))
    (root / "sim" / "board.conf").write_text(conf(tick_us=5000))
    with contextlib.ExitStack() as stack:
        stack.callback(shutil.rmtree, root, ignore_errors=True)
        gw, srv = stack.enter_context(lan())
        cs = stack.enter_context(CallServer(SERVER, ns=srv))
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        stack.callback(g.kill)
        stack.callback(g.stop, timeout=5)
        g.read_console_until(START_LINE, timeout=15)
        registered(cs, timeout=20)
        yield g, cs


def settled(g, cs, port, timeout=15):
    """The port idle again: no DSP channel, the loop open, and the 0xA7 of
    its last 0xA3 come (a call an earlier test left ends by its timers)."""
    assert wait_until(lambda: smsc.port_channel(g, port) is None and loop(g, port) == "open", timeout), \
        "port %d is still busy: %r" % (port, g.control("dsp channels"))
    lost = msg_calls.wait_all(cs, msg_calls.EVT_LOOPLOST, port=port)
    if lost:
        rel = msg_calls.wait_port_code(cs, msg_calls.EVT_RELEASE, port=port, timeout=4, since=lost[-1].n)
        assert rel is not None, "port %d: no 0xA7 after its last 0xA3" % port


@pytest.fixture
def gw(sms_gateway):
    """The module's gateway with the DSP's completes at their defaults and the
    ports the tests use idle."""
    g, cs = sms_gateway
    assert g.proc.poll() is None, "the gateway ended: %r" % g.stderr()[-2000:]
    for c in ("dsp sms on 100", "dsp cid on 200", "dsp tone on 50"):
        assert g.control(c) == ["ok"]
    for port in (PORT, PORT + 1, PORT + 2):
        settled(g, cs, port)
    return g, cs


def gateway_dll(seen_list):
    """The gateway's data-link records a run saw, in order."""
    return [x.record for x in seen_list if x.record is not None and x.record.kind == "dll"]


def timeline(seen_list):
    """(time, what) of the centre's answers and the gateway's data-link
    records and dialling end, in order: what a gateway timer starts from."""
    out = []
    for x in seen_list:
        if x.answered is not None:
            out.append((x.answered, "answer"))
        if x.record is not None and (x.record.kind == "dll" or x.step.name == "dialled, listening"):
            out.append((x.record.t, x.record))
    return sorted(out, key=lambda e: e[0])


def after(c, rec):
    """The types of the gateway's data-link records after rec, all of them."""
    return [r.dll_type for r in c.poll() if r.kind == "dll" and r.n > rec.n]


def tick_floor(ticks):
    """The least time a timer of that many SMS ticks takes (its first tick
    may come at once)."""
    return max(ticks - 1, 0) * TICK_MS / 1000.0


def assert_gaps(seen_list, ticks, before=()):
    """Each of the gateway's data-link records in seen_list came no sooner
    than its timer (ticks, one per record) after what started it (in
    before or seen_list)."""
    line = timeline(list(before) + list(seen_list))
    recs = gateway_dll(seen_list)
    assert len(recs) == len(ticks), [str(r) for r in recs]
    for rec, n in zip(recs, ticks):
        k = next(i for i, e in enumerate(line) if e[1] is rec)
        assert k > 0, "nothing before %s" % rec
        gap = rec.t - line[k - 1][0]
        assert gap >= tick_floor(n), "%s %.3f s after its start, timer %d ticks" % (rec, gap, n)


def gammu_user_data(gammu, text, peer):
    """(UDL, user data) of gammu's own SMS-SUBMIT of text in class 1."""
    b = gammu.EncodePDU({"Number": peer, "Text": text, "SMSC": {"Location": 0, "Number": ""}, "Type": "Submit",
                         "Class": 1, "Coding": "Default_No_Compression", "MessageReference": 0x18, "Folder": 1,
                         "InboxFolder": 0, "Memory": "ME", "Location": 0, "State": "UnSent", "Name": ""}, "Submit")
    t = b[1 + b[0]:]  # without the SMSC address
    i = 4 + (t[2] + 1) // 2 + 2  # after the address, PID and DCS
    if t[0] & 0x18:
        i += 1  # gammu's relative validity period
    return t[i], t[i + 1:]


# --- sending -------------------------------------------------------------------------

@pytest.mark.parametrize("text,peer", [("Hello [P1]", PEER), ("@$_ {x}|~^\\ end", PEER), ("even", "123456789")],
                         ids=["escape pair, odd record", "swapped codes and escapes",
                              "plain, even record, odd number"])
def test_send_the_centre_gets_the_number_and_the_submit_then_ba_0_a3_a7(gw, text, peer):
    g, cs = gw
    n0, mark, order, ch = smsc.start_send(g, cs, PORT, DIAL, protocol=1, numbers=[peer, "0109999"], text=text)
    c = smsc.Centre(g, PORT, since=n0)
    seen = c.run(smsc_p1.send_script())
    assert c.dialled() == DIAL
    digits = [r for r in c.seen() if r.kind == "digit"]
    est_at = seen[1].answered
    assert digits[-1].t < est_at, "the whole number before the centre's EST"
    data_rec = gateway_dll(seen)[0]
    tpdu = smsc_p1.submit_of(data_rec)
    sub = smsc_p1.decode_submit(tpdu)
    assert (sub.first, sub.mr, sub.number, sub.ton, sub.pid, sub.dcs) == (0x01, 0x18, peer, 0x81, 0x00, 0xF1)
    if len(peer) % 2:
        assert tpdu[3 + (len(peer) + 1) // 2] >> 4 == 0xF, "the filler after an odd number"
    assert sub.text == text and sub.rest == b""
    assert sub.udl == len(smsc_p1.to_gsm(text)), "septets, escape pairs counted"
    # The record: the length made even, byte 8 telling the pad byte.
    odd = (10 + len(tpdu)) % 2
    assert data_rec.data[0] == 10 + len(tpdu) + odd and data_rec.data[8] == (0x83 if odd else 0x03)
    gammu = pytest.importorskip("gammu")
    d = gammu.DecodePDU(b"\0" + tpdu)
    assert (d["Type"], d["Number"], d["Class"], d["Coding"], d["MessageReference"], d["Length"]) == \
        ("Submit", peer, 1, "Default_No_Compression", 0x18, sub.udl)
    # gammu 1.42 decodes past a text's end when it holds escape pairs: its
    # text is compared up to ours, and the septets with its own encoding.
    assert d["Text"][:len(text)] == text
    assert (sub.udl, tpdu[-((7 * sub.udl + 7) // 8):]) == gammu_user_data(gammu, text, peer)
    # Nothing before its timer: the data 10 ticks after the EST, the REL 10
    # after the ACK, the end 30 after the REL.
    assert_gaps(seen, [smsc_p1.T_REPLY, smsc_p1.T_REPLY])
    ba = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, guard_s=smsc.RELEASE_GUARD_S)
    assert ba.mono - gateway_dll(seen)[-1].t >= tick_floor(smsc_p1.T_REL_END)
    assert g.control("dsp violations") == ["ok count=0"]


# --- receiving -----------------------------------------------------------------------

def start_receive(g, cs):
    n0, mark, order = smsc.start_receive(g, cs, PORT, 1, CENTRE_CID)
    return smsc.Centre(g, PORT, since=n0), mark, order


def answered_at(est_seen):
    """When the start's set-up (templates 32, 28) went, after which T10
    runs: the last template 28 before the gateway's EST."""
    t28 = [r for r in est_seen.skipped if r.kind == "setup" and r.template == 28]
    assert t28, "no template 28 before the EST: %s" % [str(r) for r in est_seen.skipped]
    return t28[-1].t


def assert_answered_in_call(g):
    assert loop(g, PORT) == "closed", g.control("relays ports")
    assert smsc.codec_mode(g, PORT) == smsc.CODEC_OFF_HOOK, "line mode 3: %r" % g.control("codec %d" % PORT)


@pytest.mark.parametrize("dcs,body,text", [
    (0x00, "hello there", b"hello there"),
    (0x00, "a[b]{c}|@_$", b"a[b]{c}|@_$"),
    (0xF4, "8-bit data", b"8-bit data"),
    (0x08, b"\x00A\x00B", b"AB"),
], ids=["7-bit", "7-bit escapes and swapped codes", "8-bit", "UCS2 below 0x100"])
def test_receive_answers_the_line_then_b9_0_with_text_stamp_and_centre_then_a3(gw, dcs, body, text):
    g, cs = gw
    c, mark, order = start_receive(g, cs)
    tpdu = smsc_p1.deliver(body, number="0555123456", stamp=(3, 14, 15, 9), dcs=dcs)
    script = smsc_p1.receive_script([tpdu])
    first = c.run(script[:1])  # the gateway's EST: the line is answered by then
    assert_answered_in_call(g)
    assert first[0].record.t - answered_at(first[0]) >= tick_floor(T10_MS // TICK_MS), "EST before T10"
    seen = first + c.run(script[1:])
    assert [r.dll_type for r in gateway_dll(seen)] == [smsc_p1.EST, smsc_p1.ACK]
    assert_gaps(seen[2:], [smsc_p1.T_REPLY], before=seen[:2])
    b9 = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, code=msg_sms.C_DATA, guard_s=smsc.RELEASE_GUARD_S)
    got = msg_sms.decode_data(b9.body)
    assert (got.text, got.stamp, got.centre) == (text, b"03141509", CENTRE_CID.encode())
    assert smsc.codec_mode(g, PORT) == smsc.CODEC_ON_HOOK, "on hook again"


def test_gammu_builds_the_same_deliver_tpdus():
    """Our SMS-DELIVER builder against gammu's, one part and a concatenated
    part with its header."""
    gammu = pytest.importorskip("gammu")
    import datetime
    when = datetime.datetime(2026, 3, 14, 15, 9, 0)

    def theirs(text, udh=None):
        sms = {"Number": "0555123456", "Text": text, "SMSC": {"Location": 0, "Number": ""}, "Type": "Deliver",
               "Class": -1, "Coding": "Default_No_Compression", "DateTime": when, "SMSCDateTime": when,
               "Folder": 1, "InboxFolder": 1, "Memory": "ME", "Location": 0, "State": "Read", "Name": ""}
        if udh is not None:
            sms["UDH"] = {"Type": "ConcatenatedMessages", "Text": udh, "ID8bit": udh[3], "ID16bit": -1,
                          "PartNumber": udh[5], "AllParts": udh[4]}
        b = gammu.EncodePDU(sms, "Deliver")
        return b[1 + b[0]:]  # without the SMSC address

    assert smsc_p1.deliver("hello [x]", number="0555123456") == theirs("hello [x]")
    texts = ["first part, ", "second part, ", "third [part]."]
    for i, ours in enumerate(smsc_p1.concatenated(texts, ref=0x42, number="0555123456")):
        assert ours == theirs(texts[i], smsc_p1.concat_udh(0x42, 3, i + 1)), i
        udh = gammu.DecodePDU(b"\0" + ours, SMSC=True)["UDH"]
        assert (udh["Type"], udh["ID8bit"], udh["PartNumber"], udh["AllParts"]) == ("ConcatenatedMessages", 0x42,
                                                                                      i + 1, 3)


LONG = "".join("%03d:" % i for i in range(115))[:459]  # three full parts of 153 septets


@pytest.mark.parametrize("order,texts", [
    ((1, 2, 3), ("first part, ", "second part, ", "third [part].")),
    ((3, 1, 2), ("first part, ", "second part, ", "third [part].")),
    ((1, 2, 3), (LONG[:153], LONG[153:306], LONG[306:])),
], ids=["in order", "last part first", "459 characters: past one text element"])
def test_three_parts_arrive_as_one_text_in_the_order_received(gw, order, texts):
    g, cs = gw
    texts = dict(enumerate(texts, 1))
    tpdus = smsc_p1.concatenated([texts[1], texts[2], texts[3]], ref=0x42, number="0555123456")
    c, mark, order_entry = start_receive(g, cs)
    seen = c.run(smsc_p1.receive_script([tpdus[i - 1] for i in order]))
    assert [r.dll_type for r in gateway_dll(seen)] == [smsc_p1.EST] + [smsc_p1.ACK] * 3
    b9 = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, code=msg_sms.C_DATA)
    assert msg_sms.decode_data(b9.body).text == "".join(texts[i] for i in order).encode()


def test_a_message_in_three_data_messages_announcing_more_arrives_whole(gw):
    """0x11, 0x11, 0x91: each acknowledged (the more announced, the next
    awaited), the user data joined from the continuations."""
    g, cs = gw
    text = "abcdefgh" * 3  # 8 septets to 7 bytes: each continuation unpacks alone
    msgs = smsc_p1.continued(smsc_p1.deliver(text, number="0555123456"), 7)
    assert [m[0] for m in msgs] == [smsc_p1.DATA_MORE, smsc_p1.DATA_MORE, smsc_p1.DATA]
    c, mark, order = start_receive(g, cs)
    steps = smsc_p1.expect(smsc_p1.EST)
    for m in msgs:
        steps += smsc_p1.say(m) + smsc_p1.expect(smsc_p1.ACK)
    seen = c.run(steps + smsc_p1.say(smsc_p1.rel()))
    assert [r.dll_type for r in gateway_dll(seen)] == [smsc_p1.EST] + [smsc_p1.ACK] * 3
    b9 = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, code=msg_sms.C_DATA)
    assert msg_sms.decode_data(b9.body).text == text.encode()


def test_data_as_a_caller_id_block_goes_to_the_sms_call_not_to_the_call_server(gw):
    """During the SMS call a caller-ID block the DSP detects on the port is
    the centre's message (status 0), never a 0xAE."""
    g, cs = gw
    c, mark, order = start_receive(g, cs)
    tpdu = smsc_p1.deliver("by caller ID", number="0555123456")
    seen = c.run(smsc_p1.expect(smsc_p1.EST) + [smsc.Step(None, 0, smsc.cid_block(smsc_p1.data(tpdu)), 30)] +
                 smsc_p1.expect(smsc_p1.ACK) + smsc_p1.say(smsc_p1.rel()))
    assert [r.dll_type for r in gateway_dll(seen)] == [smsc_p1.EST, smsc_p1.ACK]
    b9 = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, code=msg_sms.C_DATA)
    assert msg_sms.decode_data(b9.body).text == b"by caller ID"
    assert len(msg_calls.wait_all(cs, msg_calls.EVT_CALLER_ID, since=mark, port=PORT)) == 1, "only the ring's 0xAE"


def test_two_ports_receive_at_once_each_its_own_message(gw):
    g, cs = gw
    other = PORT + 1
    runs, marks = {}, {}
    for port, text in ((PORT, "for port two"), (other, "and port three")):
        n0, marks[port], _ = smsc.start_receive(g, cs, port, 1, CENTRE_CID)
        tpdu = smsc_p1.deliver(text, number="0555123456")
        runs[port] = smsc.Centre(g, port, since=n0).start(smsc_p1.receive_script([tpdu]))
    for port in runs:
        runs[port].result(timeout=20)
    for port, text in ((PORT, b"for port two"), (other, b"and port three")):
        b9 = smsc.wait_end(g, cs, marks[port], port, 0, timeout=5, code=msg_sms.C_DATA)
        assert msg_sms.decode_data(b9.body).text == text


def test_a_transmit_complete_after_the_end_sends_nothing_more(gw):
    """The DSP's transmit-complete of the last REL comes after the call has
    ended and its connection is gone."""
    g, cs = gw
    late_ms = 1500  # both completes (of the data and of the REL) after the end
    assert g.control("dsp sms on %d" % late_ms) == ["ok"]
    n0, mark, order, ch = smsc.start_send(g, cs, PORT, DIAL, protocol=1, numbers=[PEER], text="late")
    c = smsc.Centre(g, PORT, since=n0)
    seen = c.run(smsc_p1.dialled() + smsc_p1.say(smsc_p1.est()) + smsc_p1.expect(smsc_p1.DATA, listening=False) +
                 smsc_p1.say(smsc_p1.ack(), delay_ms=150) + smsc_p1.expect(smsc_p1.REL, listening=False))
    rel = seen[-1].record
    smsc.wait_end(g, cs, mark, PORT, 0, timeout=5)
    assert wait_until(lambda: smsc.port_channel(g, PORT) is None, 2)
    time.sleep(max(0.0, rel.t + late_ms / 1000.0 + 0.3 - time.monotonic()))
    after_rel = [r for r in c.poll() if r.n > rel.n]
    assert not [r for r in after_rel if r.kind == "setup" and r.template in (0, 28)], \
        "no receive set-up on the ended call: %s" % [str(r) for r in after_rel]
    assert g.control("dsp violations") == ["ok count=0"]


def test_console_mint10_and_test_mode_start_the_reception_on_the_centres_caller_id(gw):
    """"mint10 4": the next reception's EST no sooner than 400 ms after the
    answer. "smstest 1": the protocol 1 centre's caller ID alone starts the
    reception (no 0xB0), and the same number with one more digit is no SMS
    call (a whole-text match)."""
    from test_console import PROMPT, Console
    g, cs = gw
    con = Console(g)
    con.login()
    try:
        for line in ("mint10 4", "smstest 1"):
            con.send(line + "\r")
            con.expect(PROMPT)
        other = PORT + 2
        mark = cs.mark()
        assert g.control("ring %d cadence 200 800 1" % other) == ["ok"]
        assert ml.wait_event(cs, ml.EVT_RING, other, timeout=5, since=mark) is not None
        assert g.control("dsp cidrx %d %s type=04" % (other, smsc.sdmf_words(CENTRE_CID.encode() + b"1"))) == ["ok"]
        assert msg_calls.wait_port_code(cs, msg_calls.EVT_CALLER_ID, port=other, timeout=8, since=mark) is not None
        n0, mark = smsc.dsp_mark(g), cs.mark()
        assert g.control("ring %d cadence 200 800 1" % PORT) == ["ok"]
        assert ml.wait_event(cs, ml.EVT_RING, PORT, timeout=5, since=mark) is not None
        assert g.control("dsp cidrx %d %s type=04" % (PORT, smsc.sdmf_words(CENTRE_CID.encode()))) == ["ok"]
        cid = msg_calls.wait_port_code(cs, msg_calls.EVT_CALLER_ID, port=PORT, timeout=8, since=mark)
        assert cid is not None
        c = smsc.Centre(g, PORT, since=n0)
        first = c.run(smsc_p1.expect(smsc_p1.EST))
        assert_answered_in_call(g)
        assert first[0].record.t - answered_at(first[0]) >= tick_floor(40), "EST before the console's T10"
        c.run(smsc_p1.say(smsc_p1.data(TPDU)) + smsc_p1.expect(smsc_p1.ACK) + smsc_p1.say(smsc_p1.rel()))
        b9 = smsc.wait_end(g, cs, mark, PORT, 0, timeout=5, code=msg_sms.C_DATA)
        assert msg_sms.decode_data(b9.body).centre == CENTRE_CID.encode()
        # The longer number: the port stayed a plain trunk, never answered.
        assert loop(g, other) == "open" and msg_calls.wait_all(cs, msg_sms.C_DATA, port=other) == []
    finally:
        for line in ("smstest 0", "mint10 1"):
            con.send(line + "\r")
            con.expect(PROMPT)


# --- silence, repeats and errors -----------------------------------------------------

P = smsc_p1
TPDU = P.deliver("hello", number="0555123456")


@dataclass
class Row:
    script: list  # the centre's steps after the opening
    dll: list  # the gateway's data-link types after the opening
    ticks: list  # each one's timer, from what started it
    status: int
    end_ticks: int = 0  # the report's timer after the last of them
    text: bytes = b""  # receiving: the 0xB9 text
    check: object = None  # f(records) for anything else


RECEIVE_ROWS = {
    "REL right after EST: 86": Row(P.rel_after_est(), [], [], P.CAUSE_REL_BEFORE_DATA),
    "three reception errors: ERROR, ERROR, REL, 1": Row(
        P.reception_errors(3), [P.ERROR, P.ERROR, P.REL], [P.T_ERROR] * 3, P.CAUSE_RX_ERROR, P.T_REL_END,
        check=lambda recs: all(r.data[10:12] == b"\x01\x00" for r in recs if r.dll_type == P.ERROR)),
    "the centre's ERROR after our ACK: the ACK again, then the text": Row(
        P.data_then_error(TPDU), [P.ACK, P.ACK], [P.T_REPLY, P.T_ERROR], 0, text=b"hello"),
    "the centre's ERROR after our EST: the EST again, then the text": Row(
        P.error_then(TPDU, P.EST), [P.EST, P.ACK], [P.T_ERROR, P.T_REPLY], 0, text=b"hello"),
    "an undefined type: ERROR 3, then the text": Row(
        P.undefined_then(TPDU), [P.ERROR, P.ACK], [20, P.T_REPLY], 0, text=b"hello",
        check=lambda recs: recs[0].data[10:12] == b"\x03\x00"),
    "status 3 is good data": Row(P.data_with_status(TPDU, 3), [P.ACK], [P.T_REPLY], 0, text=b"hello"),
    "a compressed DCS: NACK 0x9F, no text": Row(
        P.refused(P.deliver(b"zz", dcs=0x24)), [P.NACK], [P.T_ERROR], P.CAUSE_BAD_DCS,
        check=lambda recs: recs[0].data[10:12] == b"\x00\x9f"),
    "an ACK while receiving: REL, 82": Row(
        P.ack_while_receiving(TPDU), [P.ACK, P.REL], [P.T_REPLY, P.T_ERROR], P.CAUSE_WRONG_STATE, P.T_REL_END),
    "silent after our ACK of the last data: 97 after 5 s": Row(
        P.silent_after_ack(TPDU), [P.ACK], [P.T_REPLY], P.CAUSE_NO_REL, P.T_ACK_END),
}


@pytest.mark.parametrize("row", list(RECEIVE_ROWS.values()), ids=list(RECEIVE_ROWS))
def test_receive_silence_repeats_and_errors(gw, row):
    g, cs = gw
    c, mark, order = start_receive(g, cs)
    opening = c.run(P.expect(P.EST))
    seen = c.run(row.script)
    recs = gateway_dll(seen)
    assert [r.dll_type for r in recs] == row.dll, c.dump()
    assert_gaps(seen, row.ticks, before=opening[-1:])
    if row.check is not None:
        assert row.check(recs), [str(r) for r in recs]
    b9 = smsc.wait_end(g, cs, mark, PORT, row.status, timeout=8, code=msg_sms.C_DATA)
    assert msg_sms.decode_data(b9.body).text == row.text
    last = max([r.t for r in recs] + [x.answered for x in seen if x.answered is not None])
    assert b9.mono - last >= tick_floor(row.end_ticks), "the end before its timer"
    assert after(c, opening[-1].record) == row.dll, "nothing more from the gateway"


SEND_ROWS = {
    "silent after the data: REL after 4.3 s, 100": Row(
        P.silent_after_data(), [P.REL], [P.T_DATA_ACK], P.CAUSE_NOT_ACKED, P.T_REL_END),
    "NACK with the centre's cause: REL, that cause": Row(
        P.nack_after_data(0x41), [P.REL], [P.T_ERROR], 0x41, P.T_REL_END),
    "NACK with cause 0: 0xFF": Row(P.nack_after_data(0), [P.REL], [P.T_ERROR], 0xFF, P.T_REL_END),
    "the centre's ERROR: the same data again, then ACK, 0": Row(
        P.error_after_data(7), [P.DATA, P.REL], [P.T_ERROR, P.T_REPLY], 0, P.T_REL_END),
}


@pytest.mark.parametrize("row", list(SEND_ROWS.values()), ids=list(SEND_ROWS))
def test_send_silence_repeats_and_errors(gw, row):
    g, cs = gw
    n0, mark, order, ch = smsc.start_send(g, cs, PORT, DIAL, protocol=1, numbers=[PEER], text="repeat me")
    c = smsc.Centre(g, PORT, since=n0)
    opening = c.run(P.dialled() + P.say(P.est()) + P.expect(P.DATA))
    first_data = opening[2].record
    seen = c.run(row.script)
    recs = gateway_dll(seen)
    assert [r.dll_type for r in recs] == row.dll, c.dump()
    assert_gaps(seen, row.ticks, before=opening[2:3])
    for r in recs:
        if r.dll_type == P.DATA:
            assert r.data[2:] == first_data.data[2:] and r.data[0] == first_data.data[0], "the same data again"
    ba = smsc.wait_end(g, cs, mark, PORT, row.status, timeout=8)
    assert ba.mono - recs[-1].t >= tick_floor(row.end_ticks)
    assert after(c, first_data) == row.dll, "nothing more from the gateway"


def test_send_with_the_centre_silent_after_the_dialling_releases_after_8s_with_99(gw):
    g, cs = gw
    n0, mark, order, ch = smsc.start_send(g, cs, PORT, DIAL, protocol=1, numbers=[PEER], text="nobody")
    c = smsc.Centre(g, PORT, since=n0)
    seen = c.run(P.silent_after_dialling())
    assert c.dialled() == DIAL
    assert_gaps(seen, [800])
    ba = smsc.wait_end(g, cs, mark, PORT, P.CAUSE_NO_ANSWER, timeout=3)
    assert ba.mono - seen[-1].record.t >= tick_floor(P.T_REL_END)
