"""Protocol 1 of the simulated SMS centre: the data-link messages (types
0x91 to 0x96: [type][length][content]), the SMS-DELIVER TPDUs the centre
brings (in one part, or in several with a concatenation header), the
SMS-SUBMIT the gateway sends read back (our own decoder; python3-gammu is
the tests' oracle for both), and the centre's steps: the gateway's message
expected (expect), the centre's said (say), composed into the scripts of
the normal flows and of the silent, repeat and error paths.

    c = smsc.Centre(g, port)
    seen = c.run(smsc_p1.send_script())     # EST, then ACK to the data
    data = [x.record for x in seen if x.record and x.record.dll_type == smsc_p1.DATA][0]
    smsc_p1.decode_submit(smsc_p1.submit_of(data)).text
"""

from dataclasses import dataclass

from . import smsc

# Data-link message types (byte 9 of the gateway's 0x8801 record, byte 0 of
# the centre's message).
DATA = 0x91  # with bit 7 clear (0x11): more data messages follow
ERROR = 0x92
EST = 0x93
REL = 0x94
ACK = 0x95
NACK = 0x96
DATA_MORE = 0x11
NAMES = {DATA: "DATA", ERROR: "ERROR", EST: "EST", REL: "REL", ACK: "ACK", NACK: "NACK"}

# Causes the call ends with (the 0xB9 / 0xBA status).
CAUSE_RX_ERROR = 1
CAUSE_UNDEFINED = 3
CAUSE_WRONG_STATE = 82
CAUSE_REL_BEFORE_DATA = 86
CAUSE_NO_REPLY = 96
CAUSE_NO_REL = 97
CAUSE_NO_END = 98
CAUSE_NO_ANSWER = 99
CAUSE_NOT_ACKED = 100
CAUSE_TOO_MANY_PARTS = 0xD0
CAUSE_BAD_DCS = 0x9F
CAUSE_BAD_TPDU = 0xFF

# Timers of the protocol, in 10 ms SMS ticks, as lower bounds the tests use.
T_EST_WAIT = 500  # after EST or an ACK announcing more
T_DATA_ACK = 430  # sent data waiting for its ACK
T_REL_END = 30  # after the gateway's REL
T_ACK_END = 500  # after the gateway's ACK of the last data
T_REPLY = 10  # the gateway's answer to a good message
T_ERROR = 30  # the gateway's repeat after an error


# --- the centre's data-link messages ------------------------------------------------

def message(msg_type, content=b""):
    """[type][length][content]."""
    return bytes([msg_type, len(content)]) + bytes(content)


def est():
    return message(EST)


def rel():
    return message(REL)


def ack():
    return message(ACK)


def nack(cause):
    """SMS_NACK: the cause in byte 3."""
    return message(NACK, bytes([0, cause]))


def error(cause):
    """SMS_ERROR: the cause in byte 2."""
    return message(ERROR, bytes([cause]))


def data(tpdu, more=False):
    """SMS_DATA carrying a TPDU; more: further data messages follow."""
    return message(DATA_MORE if more else DATA, tpdu)


def continued(tpdu, chunk):
    """One TPDU in several data messages: the first with the TPDU's head and
    the first chunk bytes of its user data, each further one (byte 2 a
    spare byte, then the next chunk) announcing more but the last."""
    ud_at = len(tpdu) - user_data_length(tpdu)
    pieces = [tpdu[:ud_at + chunk]] + [b"\0" + tpdu[i:i + chunk] for i in range(ud_at + chunk, len(tpdu), chunk)]
    return [message(DATA if i == len(pieces) - 1 else DATA_MORE, p) for i, p in enumerate(pieces)]


def user_data_length(tpdu):
    """The number of user-data bytes of an SMS-DELIVER (after its UDL)."""
    i = 1 + 2 + (tpdu[1] + 1) // 2 + 2 + 7  # first octet, address, PID, DCS, time stamp
    return len(tpdu) - i - 1


# --- GSM 7-bit text ------------------------------------------------------------------

# The gateway's ASCII <-> GSM default alphabet: three codes swapped, eight
# characters through the escape 0x1B. The tests keep to these characters and
# plain ASCII letters, digits and punctuation, which both tables map alike.
_A2G = {0x40: 0x00, 0x24: 0x02, 0x5F: 0x11}
_G2A = {0x00: 0x40, 0x02: 0x24, 0x11: 0x5F, 0x40: 0x00, 0x24: 0x02, 0x5F: 0x11}
_EXT = {"^": 0x14, "{": 0x28, "}": 0x29, "\\": 0x2F, "[": 0x3C, "~": 0x3D, "]": 0x3E, "|": 0x40}
_EXT_BACK = {v: k for k, v in _EXT.items()}


def to_gsm(text):
    """ASCII text to GSM codes (one escape pair per extension character)."""
    out = []
    for ch in text:
        if ch in _EXT:
            out += [0x1B, _EXT[ch]]
        else:
            c = ord(ch)
            out.append(_A2G.get(c, c))
    return out


def from_gsm(codes):
    out, i = [], 0
    while i < len(codes):
        c = codes[i]
        if c == 0x1B and i + 1 < len(codes) and codes[i + 1] in _EXT_BACK:
            out.append(_EXT_BACK[codes[i + 1]])
            i += 2
            continue
        out.append(chr(_G2A.get(c, c)))
        i += 1
    return "".join(out)


def pack7(codes, fill=0):
    """Septets packed into octets, first code in the low bits; fill: the
    fill bits before the first septet (after a user-data header)."""
    acc, bits, out = 0, fill, bytearray()
    for c in codes:
        acc |= (c & 0x7F) << bits
        bits += 7
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def unpack7(octets, count, fill=0):
    acc = int.from_bytes(bytes(octets), "little")
    return [(acc >> (fill + 7 * i)) & 0x7F for i in range(count)]


def bcd_number(digits):
    """TP address digits: BCD, first digit in the low nibble, F filler."""
    d = digits + ("F" if len(digits) % 2 else "")
    return bytes(int(d[i + 1], 16) << 4 | int(d[i], 16) for i in range(0, len(d), 2))


def number_of(bcd, count):
    s = "".join("%X%X" % (b & 0xF, b >> 4) for b in bcd)[:count]
    return s.replace("A", "*").replace("B", "#")


def address(digits, ton=0x81):
    return bytes([len(digits), ton]) + bcd_number(digits)


def scts(month, day, hour, minute, year=26, second=0, tz=0):
    """A 7-byte TP service-centre time stamp (BCD, digits swapped)."""
    def sw(v):
        return (v % 10) << 4 | v // 10
    return bytes(sw(v) for v in (year, month, day, hour, minute, second, tz))


# --- SMS-DELIVER (the centre's) -----------------------------------------------------

def deliver(text, number="0123456789", stamp=(3, 14, 15, 9), dcs=0x00, udh=b"", first=None, raw_ud=None):
    """An SMS-DELIVER TPDU: the originating address number, the time stamp
    (month, day, hour, minute), text in the 7-bit alphabet (dcs 0x00 or
    0xF0..) or as bytes (8-bit dcs 0x04 / 0xF4..: text encoded latin-1).
    udh: a user-data header (its UDHL first); raw_ud (udl, bytes) replaces
    the user data as built."""
    if first is None:
        first = 0x40 if udh else 0x00  # SMS-DELIVER, TP-UDHI with a header
    fo = first
    head = bytes([fo]) + address(number) + bytes([0x00, dcs]) + scts(*stamp)
    if raw_ud is not None:
        udl, ud = raw_ud
        return head + bytes([udl]) + bytes(ud)
    if is_7bit(dcs):
        codes = to_gsm(text)
        if udh:
            h = (8 * len(udh) + 6) // 7  # the header in septets, fill bits included
            ud = bytes(udh) + pack7(codes, fill=7 * h - 8 * len(udh))
            return head + bytes([h + len(codes)]) + ud
        return head + bytes([len(codes)]) + pack7(codes)
    body = bytes(udh) + (text.encode("latin-1") if isinstance(text, str) else bytes(text))
    return head + bytes([len(body)]) + body


def is_7bit(dcs):
    return dcs & 0xCC == 0 or dcs & 0xF4 == 0xF0


def concat_udh(ref, total, seq):
    """The user-data header of part seq of total (8-bit reference)."""
    return bytes([5, 0x00, 3, ref & 0xFF, total, seq])


def concatenated(texts, ref=0x42, **kw):
    """The SMS-DELIVER TPDUs of one message in len(texts) parts."""
    return [deliver(t, udh=concat_udh(ref, len(texts), i + 1), **kw) for i, t in enumerate(texts)]


# --- SMS-SUBMIT (the gateway's) ---------------------------------------------------

@dataclass
class Submit:
    first: int
    mr: int
    number: str
    ton: int
    pid: int
    dcs: int
    udl: int
    text: str
    rest: bytes  # bytes after the user data


class DecodeError(ValueError):
    pass


def submit_of(record):
    """The TPDU of the gateway's SMS_DATA record (0x8801 type 0x91): bytes 10
    on, less the pad byte that byte 8's bit 7 announces."""
    if record.kind != "dll" or record.dll_type != DATA:
        raise DecodeError("not an SMS_DATA record: %s" % record)
    d = record.data
    return d[10:-1] if d[8] & 0x80 else d[10:]


def decode_submit(tpdu):
    """An SMS-SUBMIT without validity period, 7-bit text."""
    t = bytes(tpdu)
    if len(t) < 4:
        raise DecodeError("short: %s" % t.hex())
    first, mr, n, ton = t[0], t[1], t[2], t[3]
    if first & 0x03 != 0x01:
        raise DecodeError("not an SMS-SUBMIT: first octet %#x" % first)
    if first & 0x18:
        raise DecodeError("a validity period: first octet %#x" % first)
    nb = (n + 1) // 2
    i = 4 + nb
    if len(t) < i + 3:
        raise DecodeError("short after the address: %s" % t.hex())
    number = number_of(t[4:i], n)
    pid, dcs, udl = t[i], t[i + 1], t[i + 2]
    ud = t[i + 3:]
    if is_7bit(dcs):
        need = (7 * udl + 7) // 8
        if len(ud) < need:
            raise DecodeError("user data: %d bytes for %d septets" % (len(ud), udl))
        text = from_gsm(unpack7(ud[:need], udl))
        rest = ud[need:]
    else:
        text, rest = ud[:udl].decode("latin-1"), ud[udl:]
    return Submit(first, mr, number, ton, pid, dcs, udl, text, rest)


# --- the centre's scripts ------------------------------------------------------------

Step = smsc.Step


def expect(msg_type, timeout=3.0, listening=True):
    """The gateway's data-link message of that type; listening: then its
    return to receive (template 0 after the DSP's transmit-complete), which
    the centre's next answer follows."""
    steps = [Step(smsc.dll(msg_type), timeout, None, 0, "the gateway's " + NAMES.get(msg_type, "%#x" % msg_type))]
    if listening:
        steps.append(Step(smsc.setup(0), 2, None, 0, "back to receive"))
    return steps


def say(msg, delay_ms=30, status=0):
    """The centre's message (as the DSP reports it, with that status word),
    delay_ms after the last step."""
    return [Step(None, 0, smsc.data(msg, status), delay_ms, "the centre's %s status %#x" % (bytes(msg[:1]).hex(),
                                                                                       status))]


def dialled(timeout=8.0):
    """The gateway's dialling done and its modem listening (templates 28, 0)."""
    return [Step(smsc.setup(0), timeout, None, 0, "dialled, listening")]


def send_script(acks=True, wait_s=8.0):
    """The gateway sends: the centre's EST after the dialling; the gateway's
    SMS_DATA, answered by ACK (acks) or nothing; then the gateway's REL."""
    steps = dialled(wait_s) + say(est()) + expect(DATA, listening=acks)
    if acks:
        steps += say(ack()) + expect(REL, listening=False)
    return steps


def receive_script(tpdus, more=False, est_s=5.0, release=True):
    """The gateway receives: its EST, then each TPDU as SMS_DATA (more: all
    but the last with 0x11), each followed by the gateway's ACK, then the
    centre's REL (release)."""
    steps = expect(EST, est_s)
    for i, t in enumerate(tpdus):
        steps += say(data(t, more and i < len(tpdus) - 1)) + expect(ACK)
    if release:
        steps += say(rel())
    return steps


# The silent, repeat and error paths: the centre's steps once the gateway's
# EST (receiving) or first SMS_DATA (sending) has come.
BAD_STATUS = 0x0001  # a reception error's status word


def rel_after_est():
    return say(rel())


def reception_errors(count=3, status=BAD_STATUS):
    """count reception errors, each after the gateway's answer to the last;
    the gateway's last answer (its REL from the third) is awaited."""
    steps = []
    for i in range(count):
        steps += say(est(), status=status)
        last = i == count - 1
        steps += expect(REL if last and count >= 3 else ERROR, listening=not last)
    return steps


def error_then(tpdu, repeated, cause=5):
    """The centre's ERROR: the gateway repeats its last message (repeated),
    then the data and its REL."""
    return say(error(cause)) + expect(repeated) + say(data(tpdu)) + expect(ACK) + say(rel())


def data_then_error(tpdu, cause=5):
    """The data, our ACK, the centre's ERROR: the ACK again, then REL."""
    return say(data(tpdu)) + expect(ACK) + say(error(cause)) + expect(ACK) + say(rel())


def undefined_then(tpdu, msg_type=0x9A):
    """A message of an undefined type (the gateway's ERROR), then the data."""
    return say(message(msg_type, b"\x01")) + expect(ERROR) + say(data(tpdu)) + expect(ACK) + say(rel())


def data_with_status(tpdu, status):
    return say(data(tpdu), status=status) + expect(ACK) + say(rel())


def refused(tpdu):
    """Data the gateway refuses (its NACK), then the centre's REL."""
    return say(data(tpdu)) + expect(NACK) + say(rel())


def ack_while_receiving(tpdu):
    """Data, our ACK, then an ACK from the centre: the gateway's REL."""
    return say(data(tpdu)) + expect(ACK) + say(ack()) + expect(REL, listening=False)


def silent_after_ack(tpdu):
    return say(data(tpdu)) + expect(ACK, listening=False)


def silent_after_data(timeout=7.0):
    """Sending: no ACK; the gateway releases on its own."""
    return expect(REL, timeout=timeout, listening=False)


def nack_after_data(cause):
    return say(nack(cause)) + expect(REL, listening=False)


def error_after_data(cause=7):
    """Sending: the centre's ERROR, the gateway's data again, our ACK."""
    return say(error(cause)) + expect(DATA) + say(ack()) + expect(REL, listening=False)


def silent_after_dialling(timeout=11.0):
    return dialled() + expect(REL, timeout=timeout, listening=False)
