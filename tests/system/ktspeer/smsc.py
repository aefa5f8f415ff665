"""A simulated SMS centre on the far end of a trunk, working through the
simulated DSP: the FSK modem and the data-link framing are the DSP's, so the
centre reads what the gateway asked the DSP to send (the port's records in
`dsp log all from N`) and answers with what the DSP would report (0x8805
data indications, the CAS tone report, the transmit-, caller-ID- and
tone-complete indications on, late or off).

    c = Centre(g, port=2)                 # follows the port from now on
    seen = c.run([
        Step(dll(0x93), timeout=3, answer=data(b"\\x93\\x00"), delay_ms=50),
        Step(dll(0x95), timeout=3),       # wait for it, answer nothing
    ])
    seen[0].record.n, seen[0].record.us   # what came, when

Helpers shared by the SMS system tests (the DSP mark, the port's channel,
its loop relay, the dialled digits, the start of a send and the end of an
SMS call at the call server) are here too."""

import re
import threading
import time
from dataclasses import dataclass, field

from . import msg_calls, msg_sms, msg_tones
from . import msg_line as ml

# Function codes of the records the gateway sends and the DSP reports.
FC_DLL_SEND = 0x8801  # a data-link message to put on the line, its type in byte 9
FC_DLL_DONE = 0x8802  # indication: the data-link message went out
FC_DLL_DATA = 0x8805  # indication: a data-link message came in
FC_KT_SEND = 0x803B  # KT: ACK-C / ACK-F (byte 8 0x11) or a message (0x13)
FC_KT_STOP = 0x803C  # KT: the ACK tone stopped
FC_TONEGEN = msg_tones.FC_TONEGEN
FC_TONE_DETECT = 0x800D

TONE_CAS = 0x71  # the DSP's tone number of the KT centre's CAS tone
ACK_TONE = (941, 1633, 60)  # the gateway's tone 83: first frequency, second, on time (ms)

# KT byte 9 of a 0x11 record: which acknowledgement.
KT_ACK_C = 0x03
KT_ACK_F = 0x0D

# The SMS DSP templates the centre tells apart (the modem's set-up and the
# fixed data-link records), by number, as the gateway sends them.
TEMPLATES = dict(msg_sms.TEMPLATES)
TEMPLATES.update({
    2: "0A 00 00 02 04 88 00 00 0B 00",
    4: "0A 00 00 02 01 88 00 00 03 93",
    6: "0A 00 00 02 01 88 00 00 03 94",
    7: "0C 00 00 02 01 88 00 00 03 95 00 00",
    10: "0A 00 00 02 01 88 00 00 04 00",
    11: "0A 00 00 02 01 88 00 00 04 12",
    12: "0A 00 00 02 01 88 00 00 04 13",
    15: "0A 00 00 02 01 88 00 00 04 16",
    16: "0A 00 00 02 01 88 00 00 04 17",
    22: "08 00 00 02 3C 80 00 00",
    25: "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 D4 "
        "00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 03 00 00 00 01 2C 00 50",
    26: "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 D4 "
        "00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 04 00 00 00 01 2C 00 50",
    27: "32 00 00 02 3A 80 00 00 01 08 00 00 00 01 2C 00 00 B4 02 06 00 00 00 00 50 00 03 0A 08 52 0A BE 50 00 D4 "
        "00 D4 00 04 0A 61 64 28 00 64 00 01 01 2C 00",
    30: "2A 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 18 04 02 00 18 05 06 0D 14 3C "
        "00 8E 00 06 02 00 00",
})
_TEMPLATE_BYTES = {n: bytes.fromhex(t) for n, t in TEMPLATES.items()}
# Set-up templates: the modem's mode, never a message on the line.
SETUP_TEMPLATES = frozenset({0, 1, 2, 3, 25, 26, 27, 28, 29, 30, 32, 33, 34})
_DIGIT_OF = {v: k for k, v in msg_sms.DTMF.items()}


def wait_until(pred, timeout, step=0.02):
    """pred's first true value within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(step)


# --- the records ----------------------------------------------------------------

_LINE = re.compile(r"ch=(\w+) seq=(\w+) len=(\w+) class=(\w+) type=(\w+) fcode=(\w+) wc=\d+ words=([\w,]*)"
                   r" n=(\d+) us=(\d+)")


@dataclass(frozen=True)
class Record:
    """One command record the gateway sent the DSP, classified."""
    n: int  # the DSP's running record number
    us: int  # CLOCK_MONOTONIC microseconds of its arrival (time.monotonic() * 1e6)
    channel: int
    fcode: int
    data: bytes  # the record as sent: header and parameters, cut to its length byte
    kind: str  # see classify()
    template: int = None  # the SMS template it is, when it is one
    value: int = None  # dll: the data-link type; ack_c/ack_f: byte 11; digit: the character

    @property
    def dll_type(self):
        return self.data[9] if self.kind == "dll" and len(self.data) > 9 else None

    @property
    def payload(self):
        """dll: the bytes after the type (byte 10 on); kt_msg: after byte 8."""
        if self.kind == "dll":
            return self.data[10:]
        if self.kind == "kt_msg":
            return self.data[9:]
        return b""

    @property
    def t(self):
        return self.us / 1e6

    def __str__(self):
        extra = "" if self.value is None else " value=%s" % (self.value if isinstance(self.value, str)
                                                               else "%#x" % self.value)
        tpl = "" if self.template is None else " template=%d" % self.template
        return "n=%d %s%s%s ch=%#x fcode=%#06x %s" % (self.n, self.kind, tpl, extra, self.channel, self.fcode,
                                                    self.data.hex(" "))


def parse_records(lines):
    """`dsp log all` lines as Records (classified)."""
    out = []
    for line in lines:
        m = _LINE.search(line)
        if not m:
            continue
        ch, seq, length, cls, typ, fcode = (int(m.group(i), 16) for i in range(1, 7))
        words = [int(w, 16) for w in m.group(7).split(",") if w]
        raw = bytes([length & 0xFF, seq & 0xFF, typ & 0xFF, cls & 0xFF, fcode & 0xFF, fcode >> 8])
        raw += b"".join(bytes([w & 0xFF, w >> 8]) for w in words)
        out.append(classify(int(m.group(8)), int(m.group(9)), ch, fcode, raw[:length]))
    return out


def _segments(data):
    w = [data[i] | data[i + 1] << 8 for i in range(8, len(data) - 1, 2)]
    segs = []
    for k in range((len(w) - 8) // 8):
        s = w[8 + 8 * k:14 + 8 * k]
        if len(s) == 6:
            segs.append(tuple(s))
    return w, segs


def classify(n, us, channel, fcode, data):
    """kinds: "dll" (0x8801, value the type in byte 9), "ack_c" / "ack_f"
    (0x803B type 0x11, value byte 11), "kt_msg" (0x803B type 0x13),
    "kt_stop" (0x803C), "digit" (a DTMF tone start, value the character),
    "ack_tone" (tone 83), "tone" (another tone start), "setup" (a modem
    set-up template, template its number), "other"."""
    def rec(kind, template=None, value=None):
        return Record(n, us, channel, fcode, data, kind, template, value)

    # The sequence byte (byte 1) is the gateway's command path's count.
    tpl = next((k for k, b in _TEMPLATE_BYTES.items() if len(data) == len(b) and data[0] == b[0] and
                data[2:] == b[2:]), None)
    if fcode == FC_DLL_SEND and len(data) >= 10:
        return rec("dll", tpl, data[9])
    if fcode == FC_KT_SEND and len(data) >= 9:
        if data[8] == 0x11 and len(data) >= 12:
            return rec("ack_c" if data[9] == KT_ACK_C else "ack_f" if data[9] == KT_ACK_F else "other", tpl, data[11])
        if data[8] == 0x13:
            return rec("kt_msg", tpl)
        return rec("other", tpl)
    if fcode == FC_KT_STOP:
        return rec("kt_stop", tpl)
    if fcode == FC_TONEGEN:
        w, segs = _segments(data)
        if segs and (segs[0][0], segs[0][2], segs[0][4]) == ACK_TONE:
            return rec("ack_tone")
        if segs:
            d = _DIGIT_OF.get((segs[0][0], segs[0][2]))
            if d is not None:
                return rec("digit", value=d)
        return rec("tone")
    if tpl is not None and tpl in SETUP_TEMPLATES:
        return rec("setup", tpl)
    return rec("other", tpl)


# --- what the centre waits for ----------------------------------------------------

def kind(k, value=None):
    """A record of kind k (with that value)."""
    return lambda r: r.kind == k and (value is None or r.value == value)


def dll(msg_type):
    """A data-link send of that type (byte 9)."""
    return kind("dll", msg_type)


def setup(n):
    """SMS set-up template n."""
    return lambda r: r.kind == "setup" and r.template == n


def any_of(*preds):
    return lambda r: any(p(r) for p in preds)


# --- what the centre answers ------------------------------------------------------

def data_words(data, status=0, word0=0):
    """The 0x8805 parameter words as the gateway reads them: word 0 (not
    read), word 1 the status, then the bytes two to a word, low byte first
    (an odd last byte with a zero beside it)."""
    b = bytes(data) + (b"\0" if len(data) % 2 else b"")
    return [word0 & 0xFFFF, status & 0xFFFF] + [b[i] | b[i + 1] << 8 for i in range(0, len(b), 2)]


@dataclass
class Answer:
    """A control command (or several) for the DSP, sent as the centre's answer."""
    commands: tuple
    what: str = ""

    def send(self, g, port):
        for c in self.commands:
            cmd = c.format(port=port)
            got = g.control(cmd)
            if got != ["ok"]:
                raise AssertionError("%s: %r" % (cmd, got))


def data(message, status=0):
    """The centre's data-link message as the DSP reports it: 0x8805 with
    status (0 or 3 good; anything else a reception error; bit 7 the first
    of two pieces, protocol 2)."""
    words = data_words(message, status)
    return Answer(("dsp ind {port} %x %s" % (FC_DLL_DATA, " ".join("%x" % w for w in words)),),
                  "data %s status %#x" % (bytes(message).hex(" "), status))


def bad_status(status, message=b"\0\0"):
    """A reception error: the status word the DSP reports for it."""
    return data(message, status)


def pieces(message, split, status=0):
    """A message the DSP delivers in two pieces: the first with status bit
    7 set, the rest (the bytes from split on, behind a type and length of
    their own as the DSP frames them) with status."""
    first = bytes(message[:split])
    rest = bytes(message[:1]) + bytes([len(message) - split]) + bytes(message[split:])
    return Answer(data(first, status | 0x80).commands + data(rest, status).commands,
                  "two pieces split at %d" % split)


def cid_block(message, status=0):
    """The centre's message as a caller-ID block the DSP detected (event 11):
    its type and length as the block's, the rest as its bytes."""
    m = bytes(message)
    body = " ".join("%02x" % b for b in m[2:]) if len(m) > 2 else "00"
    return Answer(("dsp cidrx {port} %s type=%02x status=%x now" % (body, m[0], status),),
                  "caller-ID block %s" % m.hex(" "))


def cas(ms=None):
    """The KT centre's CAS tone, as the DSP's tone detector reports it."""
    return Answer(("dsp detect {port} %x%s" % (TONE_CAS, "" if ms is None else " %d" % ms),), "CAS tone")


def indication(fcode, *words):
    return Answer(("dsp ind {port} %x %s" % (fcode, " ".join("%x" % w for w in words)),), "ind %#x" % fcode)


def control(*commands):
    """Any control commands (e.g. "dsp sms off")."""
    return Answer(tuple(commands), "; ".join(commands))


def completes(sms=None, cid=None, tone=None):
    """The DSP's transmit-complete (sms), caller-ID-complete (cid) and
    tone-complete (tone) indications: True on (with the default delay), a
    number of ms on and that late, False off; None leaves it as it is.
    These are the DSP's, for every port."""
    cmds = []
    for name, v in (("sms", sms), ("cid", cid), ("tone", tone)):
        if v is None:
            continue
        if v is False:
            cmds.append("dsp %s off" % name)
        elif v is True:
            cmds.append("dsp %s on" % name)
        else:
            cmds.append("dsp %s on %d" % (name, v))
    return Answer(tuple(cmds), "completes")


# --- the script ------------------------------------------------------------------

@dataclass
class Step:
    """Wait for a record that wait takes (None: go on at once) within timeout
    seconds, then, delay_ms after that record (or after the last step), send
    answer (None: stay silent). expect_none: the step passes only when no such
    record comes within timeout (the centre checks that it stayed quiet)."""
    wait: object = None  # a predicate on Record, or a kind's name
    timeout: float = 5.0
    answer: Answer = None
    delay_ms: int = 0
    name: str = ""
    expect_none: bool = False


@dataclass
class Seen:
    """What a step saw and did: its record (None for a step that waits for
    nothing or saw nothing) and when it answered (monotonic s, or None)."""
    step: Step
    record: Record = None
    answered: float = None
    skipped: list = field(default_factory=list)  # the port's records before it that it let pass


class ScriptError(AssertionError):
    pass


class Centre:
    """Follows one port's DSP records from a mark and answers them."""

    def __init__(self, g, port, since=None, poll_s=0.01):
        self.g = g
        self.port = port
        self.next_n = dsp_mark(g) if since is None else since
        self.poll_s = poll_s
        self.channels = set()
        self.all = []  # every record since the mark, all channels
        self.cursor = 0  # index in seen() of the next record a step looks at
        self.log = []  # (monotonic s, what) of every answer sent

    # following
    def _learn_channel(self):
        ch = port_channel(self.g, self.port)
        if ch is not None:
            self.channels.add(ch)

    def poll(self):
        """Fetches the records since the last poll; the port's ones."""
        self._learn_channel()
        got = parse_records(self.g.control("dsp log all from %d" % self.next_n)[1:])
        if got:
            if got[0].n != self.next_n and self.all:
                raise ScriptError("records %d..%d lost from the DSP's log" % (self.next_n, got[0].n - 1))
            self.next_n = got[-1].n + 1
            self.all.extend(got)
        return self.seen()

    def seen(self):
        """The port's records so far, oldest first."""
        return [r for r in self.all if r.channel in self.channels]

    def dialled(self):
        return "".join(r.value for r in self.seen() if r.kind == "digit")

    def wait_for(self, pred, timeout):
        """The port's next record (from the cursor) that pred takes, within
        timeout s: (record or None, the records passed over)."""
        if isinstance(pred, str):
            pred = kind(pred)
        end = time.monotonic() + timeout
        while True:
            recs = self.poll()
            for i in range(self.cursor, len(recs)):
                if pred(recs[i]):
                    passed = recs[self.cursor:i]
                    self.cursor = i + 1
                    return recs[i], passed
            if time.monotonic() >= end:
                return None, []
            time.sleep(self.poll_s)

    def answer(self, a, at=None):
        """Sends a at monotonic time at (now when None or past): the time
        just before it went, so that a gateway's step timed from it is
        never judged early."""
        if at is not None:
            left = at - time.monotonic()
            if left > 0:
                time.sleep(left)
        now = time.monotonic()
        a.send(self.g, self.port)
        self.log.append((now, a.what))
        return now

    def run(self, script):
        """Runs the steps in order: a list of Seen. A step whose record does
        not come raises ScriptError with what the port's DSP got."""
        out = []
        last = time.monotonic()
        for i, step in enumerate(script):
            rec, passed = None, []
            if step.wait is not None:
                rec, passed = self.wait_for(step.wait, step.timeout)
                if step.expect_none:
                    if rec is not None:
                        raise ScriptError("step %d %s: %s came, expected none\n%s" % (i, step.name, rec, self.dump()))
                elif rec is None:
                    raise ScriptError("step %d %s: nothing within %.1f s\n%s" % (i, step.name, step.timeout,
                                                                                self.dump()))
            base = rec.t if rec is not None else last
            answered = None
            if step.answer is not None:
                answered = self.answer(step.answer, base + step.delay_ms / 1000.0)
                last = answered
            elif rec is not None:
                last = rec.t
            out.append(Seen(step, rec, answered, passed))
        return out

    def start(self, script):
        """run(script) on a thread of its own: a handle whose result() joins it
        and returns the run's list (or raises its error)."""
        return _Running(self, script)

    def dump(self, last=24):
        recs = self.seen()[-last:]
        return "the port's records (%d in all, last %d):\n  %s\nanswers: %s" % (
            len(self.seen()), len(recs), "\n  ".join(str(r) for r in recs), self.log)


class _Running:
    def __init__(self, centre, script):
        self._out = None
        self._err = None
        self._t = threading.Thread(target=self._body, args=(centre, script), daemon=True)
        self._t.start()

    def _body(self, centre, script):
        try:
            self._out = centre.run(script)
        except BaseException as e:  # handed to result()
            self._err = e

    def result(self, timeout=60):
        self._t.join(timeout)
        if self._t.is_alive():
            raise ScriptError("the centre's script still runs after %d s" % timeout)
        if self._err is not None:
            raise self._err
        return self._out


# --- helpers of the SMS system tests ----------------------------------------------

def send(cs, message):
    """Sends a reliable message and waits for its ACK: the log entry."""
    e = cs.send_message(message)
    assert cs.wait_acked(e) is not None, "not acknowledged"
    return e


def dsp_mark(g):
    """The number of the DSP's next record."""
    last = g.control("dsp log")[1:]
    recs = msg_tones.dsp_records(last[-1:])
    return recs[-1].n + 1 if recs else 1


def records(g, since_n):
    """The DSP's records from since_n on (msg_tones.DspRecord)."""
    return msg_tones.dsp_records(g.control("dsp log all from %d" % since_n)[1:])


def port_channel(g, port):
    """The DSP channel on the port's timeslot, or None."""
    for line in g.control("dsp channels")[1:]:
        f = dict(kv.split("=", 1) for kv in line.split())
        if int(f["timeslot"]) == port:
            return int(f["ch"], 16)
    return None


def digits(g, since_n, ch):
    """The DTMF tone starts on ch since the mark, each with its digit."""
    return [(msg_sms.digit_of(t), t) for t in msg_tones.tone_starts(records(g, since_n)) if t.channel == ch]


def loop(g, port):
    """The port's loop relay: "open" or "closed"."""
    for line in g.control("relays ports")[1:]:
        f = dict(kv.split("=", 1) for kv in line.split())
        if f["port"] == str(port):
            return f["loop"]
    return None


# The mode byte of the codec's line-mode frame: line mode 3 (off hook) puts
# 0x00 there, modes 1 and 2 (on hook, caller-ID reception) 0xA0.
CODEC_OFF_HOOK = 0x00
CODEC_ON_HOOK = 0xA0


def codec_mode(g, port):
    """The mode byte of the port's last codec line-mode frame (`codec PORT`:
    line=port,port,SOP0,MODE,SOP1,SOP2), or None."""
    got = g.control("codec %d" % port)
    if not got or not got[0].startswith("ok"):
        return None
    f = dict(kv.split("=", 1) for kv in got[0].split()[1:])
    line = [b for b in f.get("line", "").split(",") if b]
    return int(line[3], 16) if len(line) > 3 else None


def start_send(g, cs, port, dial, protocol=3, numbers=("0101234567",), text="hello", second=None):
    """The line seized, then 0xB1: (DSP mark, call-server mark, the order's
    entry, the port's DSP channel)."""
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    assert ml.wait_event(cs, ml.EVT_CONNECT, port, timeout=2) is not None, "the seize"
    assert wait_until(lambda: loop(g, port) == "closed", 2), g.control("relays ports")
    n0, mark = dsp_mark(g), cs.mark()
    order = send(cs, msg_sms.send(cs.call_id(port), protocol, dial, list(numbers), text, second=second))
    ch = wait_until(lambda: port_channel(g, port), 2)
    assert ch is not None, "no DSP connection for the SMS call: %r" % g.control("dsp channels")
    return n0, mark, order, ch


def wait_digits(g, n0, ch, count, timeout):
    got = wait_until(lambda: (lambda d: d if len(d) >= count else None)(digits(g, n0, ch)), timeout)
    assert got, "fewer than %d digits on channel %#x: %r" % (count, ch, digits(g, n0, ch))
    return got


# The line's release guard: 0xA7 comes 409 main ticks (2.045 s) after the
# release; the bound leaves room for the two reports' ways through the
# transport.
RELEASE_GUARD_S = 1.9


def wait_end(g, cs, mark, port, status, timeout, code=msg_sms.C_RESULT, guard_s=None):
    """The SMS call's report (0xBA, or code 0xB9) with status, then 0xA3,
    the line released and 0xA7, in that order (guard_s: 0xA7 no sooner than
    that after 0xA3): the report's entry."""
    ba = msg_calls.wait_port_code(cs, code, port=port, timeout=timeout, since=mark)
    assert ba is not None, "no SMS report %#x" % code
    got = msg_sms.decode_result(ba.body) if code == msg_sms.C_RESULT else msg_sms.decode_data(ba.body).status
    assert got == status, "status %d, expected %d" % (got, status)
    lost = msg_calls.wait_port_code(cs, msg_calls.EVT_LOOPLOST, port=port, timeout=2, since=mark)
    assert lost is not None and lost.n > ba.n, "0xA3 after the report"
    assert wait_until(lambda: loop(g, port) == "open", 3), "the line released: %r" % g.control("relays ports")
    rel = msg_calls.wait_port_code(cs, msg_calls.EVT_RELEASE, port=port, timeout=5, since=mark)
    assert rel is not None and rel.n > lost.n, "0xA7 after 0xA3"
    if guard_s is not None:
        assert rel.mono - lost.mono >= guard_s, "0xA7 %.3f s after 0xA3" % (rel.mono - lost.mono)
    assert len(msg_calls.wait_all(cs, code, since=mark, port=port)) == 1, "one report"
    return ba


def sdmf_words(number, date=b"03141509"):
    """The `dsp cidrx` bytes of an SDMF caller ID (after its type and length):
    the date and time, then the calling number. An SDMF number is the one
    the gateway keeps for a later 0xB0 (an MDMF one is only reported)."""
    return " ".join("%02x" % b for b in bytes(date) + bytes(number))


def start_receive(g, cs, port, protocol, centre, cadence="200 800 1"):
    """A ring with the centre's caller ID in its first pause, the gateway's
    0xAE, then the call server's 0xB0 in protocol: (DSP mark, call-server
    mark, the 0xB0 entry). The DSP mark is taken before the ring."""
    n0, mark = dsp_mark(g), cs.mark()
    assert g.control("ring %d cadence %s" % (port, cadence)) == ["ok"]
    assert ml.wait_event(cs, ml.EVT_RING, port, timeout=5, since=mark) is not None, "no ring report"
    number = centre.encode() if isinstance(centre, str) else bytes(centre)
    assert g.control("dsp cidrx %d %s type=04" % (port, sdmf_words(number))) == ["ok"]
    cid = msg_calls.wait_port_code(cs, msg_calls.EVT_CALLER_ID, port=port, timeout=8, since=mark)
    assert cid is not None, "no caller ID (0xAE)"
    assert msg_calls.decode_caller_id(cid.body).get("number") == number
    order = send(cs, msg_sms.recv(cs.call_id(port), protocol))
    return n0, mark, order
