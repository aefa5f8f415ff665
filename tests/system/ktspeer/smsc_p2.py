"""Protocol 2 as the simulated SMS centre speaks it: the data-link messages
the centre sends (EST, INFO_MT with its parameters, in one piece or in two,
ACK0 / ACK1 with or without a Response Type, NACK, ENQ, REL) and the
records the gateway sends to the DSP, decoded (the type in byte 9, the
INFO_MO parameters, the ACK's Response Type).

A message the centre sends is the data of one 0x8805 indication:

    [type | 0x80 when more data follow][length of what follows]
    [parameter length, 16-bit little-endian][parameters]

each parameter [type][16-bit little-endian length][value]. What the
gateway sends is a DSP record of function code 0x8801: byte 8 is 0x04 (or
0x84 for an odd parameter length), byte 9 the type, then for INFO_MO the
parameter length in bytes 10-11 and the parameters from byte 12, for ACK
the Response Type parameter in bytes 12-15.

    m = smsc_p2.info_mt("hello", stamp="12271050", cli="0421200")
    first, second = smsc_p2.split(m, 8)   # an INFO_MT in two pieces
    sent = smsc_p2.decode_sent(record)    # a DspRecord of fcode 0x8801
"""

import struct
from dataclasses import dataclass, field

from . import smsc_p1

FC_SEND = 0x8801

EST, INFO_MO, INFO_MT, INFO_STA, NACK, ACK0, ACK1, ENQ, REL = 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17
NAMES = {EST: "EST", INFO_MO: "INFO_MO", INFO_MT: "INFO_MT", INFO_STA: "INFO_STA", NACK: "NACK", ACK0: "ACK0",
         ACK1: "ACK1", ENQ: "ENQ", REL: "REL"}
MORE = 0x80

# Parameter types.
P_MEDIA, P_FIRMWARE, P_PROVIDER, P_DISPLAY, P_DATE_TIME, P_CLI = 0x10, 0x11, 0x12, 0x13, 0x14, 0x15
P_NO_CLI, P_CALLING_TERMINAL, P_CALLED, P_FAX_NAME, P_MAIL, P_CALLED_TERMINAL = 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B
P_NOTIFY, P_KEY, P_RESOURCES, P_RESPONSE, P_BEARER, P_REPLACE, P_VALIDITY, P_DATA = \
    0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23

# The INFO_MO parameters in the order the gateway writes them, with the
# fixed values (None: the slot's own).
INFO_MO_LAYOUT = [(P_MEDIA, b"\0"), (P_FIRMWARE, bytes(6)), (P_PROVIDER, bytes(3)), (P_DISPLAY, None),
                  (P_CLI, None), (P_CALLING_TERMINAL, b"\1"), (P_CALLED, None), (P_CALLED_TERMINAL, b"\1"),
                  (P_NOTIFY, bytes(3))]

# Event statuses of the 0x8805 indication.
STATUS_OK, STATUS_OK3 = 0, 3
STATUS_TWO_PIECES = 0x80  # the first piece of a message the DSP delivers in two


class DecodeError(ValueError):
    pass


# --- GSM 7-bit default alphabet, one code per byte ------------------------------------
# The gateway's alphabet is the same in every protocol: protocol 1's tables.

from_gsm = smsc_p1.from_gsm


def to_gsm(text):
    """ASCII text as GSM codes, one per byte."""
    for ch in text:
        if ord(ch) > 0x7F:
            raise ValueError("not 7-bit: %r" % ch)
    return bytes(smsc_p1.to_gsm(text))


# --- what the centre sends ------------------------------------------------------------

def param(ptype, value):
    value = value.encode() if isinstance(value, str) else bytes(value)
    return struct.pack("<BH", ptype, len(value)) + value


def params(items):
    """(type, value) pairs as parameters."""
    return b"".join(param(t, v) for t, v in items)


def parse_params(data):
    """Parameters as a list of (type, value bytes)."""
    out, i = [], 0
    while i < len(data):
        if i + 3 > len(data):
            raise DecodeError("parameter head at %d runs past %d bytes" % (i, len(data)))
        t, n = struct.unpack_from("<BH", data, i)
        if i + 3 + n > len(data):
            raise DecodeError("parameter %02x of %d bytes at %d runs past %d bytes" % (t, n, i, len(data)))
        out.append((t, bytes(data[i + 3:i + 3 + n])))
        i += 3 + n
    return out


def message(mtype, body=b"", more=False, length=None):
    """A data-link message: type, length byte, parameter length, parameters.
    length: the length byte to write instead of the true one."""
    body = bytes(body)
    n = 2 + len(body) if length is None else length
    if n > 0xFF:
        raise ValueError("%d bytes do not fit the length byte" % n)
    return bytes([mtype | (MORE if more else 0), n]) + struct.pack("<H", len(body)) + body


def est():
    return message(EST)


def rel():
    return message(REL)


def nack():
    return message(NACK)


def enq():
    return message(ENQ)


def ack(response=0, which=ACK0):
    """ACK0 or ACK1 with the Response Type value response (bit 7 set: the
    centre's cause), or without the parameter when response is None."""
    return message(which, b"" if response is None else param(P_RESPONSE, bytes([response])))


def info_mt(text=None, stamp=None, cli=None, extra=(), more=False, codes=None):
    """INFO_MT: Display Information (text as GSM codes, or codes given
    raw), Date and Time (stamp, "MMDDhhmm"), Calling Line Identity (cli);
    extra (type, value) pairs follow them."""
    items = []
    if codes is None and text is not None:
        codes = to_gsm(text)
    if codes is not None:
        items.append((P_DISPLAY, codes))
    if stamp is not None:
        items.append((P_DATE_TIME, stamp))
    if cli is not None:
        items.append((P_CLI, cli))
    items += list(extra)
    return message(INFO_MT, params(items), more=more)


def split(msg, at):
    """A message as the two pieces the DSP delivers (the first with event
    status bit 7): the first at bytes, the second its own type and length
    bytes followed by the rest. The gateway joins the first piece's bytes
    as the indication's words give them, and the DSP pads a record to a
    multiple of four bytes: so the first piece's record (8 bytes of header,
    P0, the status word, the data) must need no padding, at a multiple of 4."""
    if at % 4 or not 4 <= at < len(msg):
        raise ValueError("split at %d of %d bytes" % (at, len(msg)))
    rest = msg[at:]
    return msg[:at], bytes([msg[0], len(rest)]) + rest


# --- what the gateway sends -----------------------------------------------------------

def payload(rec):
    """A record's bytes from byte 8 on: of a centre's Record (its bytes cut
    to the length byte), or of a DspRecord (its parameter words, which run
    to the padding)."""
    if hasattr(rec, "data"):
        return bytes(rec.data[8:])
    return b"".join(struct.pack("<H", w) for w in rec.words)


@dataclass
class Sent:
    """One data-link send of the gateway."""
    mtype: int
    head: int  # byte 8: 0x04, or 0x84 with an odd parameter length
    params: list = field(default_factory=list)  # (type, value)
    response: object = None  # an ACK's Response Type value, None without one

    @property
    def name(self):
        return NAMES.get(self.mtype, "0x%02x" % self.mtype)

    def value(self, ptype):
        return next((v for t, v in self.params if t == ptype), None)

    @property
    def text(self):
        """An INFO_MO's Display Information as text."""
        v = self.value(P_DISPLAY)
        return None if v is None else from_gsm(v)


def decode_sent(rec):
    """A record of function code 0x8801 carrying a protocol 2 message (a
    centre's Record, or a DspRecord: a 10-byte record goes out padded to
    12, so it shows two parameter words, and the 16-byte ACK four)."""
    if rec.fcode != FC_SEND:
        raise DecodeError("function code %04x" % rec.fcode)
    b = payload(rec)
    if len(b) < 2:
        raise DecodeError("no type byte: %s" % b.hex())
    head, mtype = b[0], b[1]
    if head & 0x7F != 0x04:
        raise DecodeError("byte 8 %02x is no protocol 2 send" % head)
    s = Sent(mtype, head)
    if mtype == INFO_MO:
        if len(b) < 4:
            raise DecodeError("INFO_MO without its parameter length")
        n = struct.unpack_from("<H", b, 2)[0]
        if 4 + n > len(b):
            raise DecodeError("INFO_MO parameters of %d bytes in %d" % (n, len(b) - 4))
        s.params = parse_params(b[4:4 + n])
    elif mtype in (ACK0, ACK1) and len(b) >= 8 and b[4] == P_RESPONSE:
        s.params = parse_params(b[4:8])
        s.response = s.params[0][1][0]
    return s


def is_send(rec):
    """A protocol 2 data-link send (and not a protocol 1 one)."""
    b = payload(rec)
    return rec.fcode == FC_SEND and len(b) >= 2 and b[0] & 0x7F == 0x04
