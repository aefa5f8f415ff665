"""The KT protocol as the simulated SMS centre speaks it: the messages the
centre sends (CAM with its parameter 2, short messages with a sequence
number and the more bit, the repeat request, the release with parameter
14) and the records the gateway sends, decoded (ACK-C and ACK-F with the
value in byte 11, the gateway's own message, the tone stop).

A message the centre sends is the data of one 0x8805 indication:

    [type | sequence << 4 | 0x80 when more follow][length of what follows]
    [parameters: type, 8-bit length, value]

The CAS tone that opens every exchange is no message: the DSP's tone
detector reports it (tone 0x71). What the gateway sends are DSP records of
function code 0x803B (byte 8: 0x11 an acknowledgement, 0x13 a message;
the parameters from byte 9) and 0x803C (the acknowledgement's tone
stopped).

    m = smsc_kt.short_message("hello", seq=5, stamp="202612271050", cli="0421200")
    sent = smsc_kt.decode_sent(record)   # Sent(kind="ackc", value=1) ...
"""

from dataclasses import dataclass, field

FC_SEND = 0x803B
FC_STOP = 0x803C

CAM, MSG, REPEAT, REL = 0, 2, 6, 8
MORE = 0x80

# Parameter types of the centre's messages.
P_DATE_TIME, P_CAM, P_CLI, P_TEXT, P_REPEAT, P_RESULT = 1, 2, 4, 5, 13, 14
# Parameter types of the gateway's records.
P_ACKC, P_ACKF, P_PEER, P_SECOND, P_ACK_TEXT = 3, 0x0D, 0x0C, 0x04, 0x11

# CAM parameter 2: what the gateway is to answer.
CAM_RECEIVE, CAM_RECEIVE_ALT, CAM_SEND = 1, 6, 3
# ACK-C values by the gateway's reason: "!" 1, "&" 3, any other 6.
ACKC_BANG, ACKC_AMP, ACKC_OTHER = 1, 3, 6

KIND_ACKC, KIND_ACKF, KIND_MESSAGE, KIND_STOP = "ackc", "ackf", "message", "stop"


class DecodeError(ValueError):
    pass


def _b(v):
    return v.encode() if isinstance(v, str) else bytes(v)


def params(items):
    """(type, value) pairs as parameters of 8-bit length."""
    out = b""
    for t, v in items:
        v = _b(v)
        if len(v) > 0xFF:
            raise ValueError("parameter %d of %d bytes" % (t, len(v)))
        out += bytes([t, len(v)]) + v
    return out


def parse_params(data):
    out, i = [], 0
    while i < len(data):
        if i + 2 > len(data):
            raise DecodeError("parameter head at %d runs past %d bytes" % (i, len(data)))
        t, n = data[i], data[i + 1]
        if i + 2 + n > len(data):
            raise DecodeError("parameter %d of %d bytes at %d runs past %d bytes" % (t, n, i, len(data)))
        out.append((t, bytes(data[i + 2:i + 2 + n])))
        i += 2 + n
    return out


def message(mtype, body=b"", seq=0, more=False, length=None):
    """A KT message: the type byte (type, sequence, more), the length of
    what follows (or length), the parameters."""
    body = bytes(body)
    if not 0 <= mtype <= 15 or not 0 <= seq <= 7:
        raise ValueError("type %d, sequence %d" % (mtype, seq))
    n = len(body) if length is None else length
    if n > 0xFF:
        raise ValueError("%d bytes do not fit the length byte" % n)
    return bytes([mtype | seq << 4 | (MORE if more else 0), n]) + body


def cam(value):
    """CAM with parameter 2 = value (1 or 6: the centre sends, 3: the
    gateway is to send)."""
    return message(CAM, params([(P_CAM, bytes([value]))]))


def short_message(text, seq=0, more=False, stamp=None, cli=None, extra=()):
    """A short message: date and time (12 characters, of which the gateway
    keeps the 8 from the fifth on), the caller id, the text in ASCII."""
    items = []
    if stamp is not None:
        items.append((P_DATE_TIME, stamp))
    if cli is not None:
        items.append((P_CLI, cli))
    items += list(extra)
    if text is not None:
        items.append((P_TEXT, text))
    return message(MSG, params(items), seq=seq, more=more)


def repeat(value=None):
    """The centre asks for the gateway's message again."""
    return message(REPEAT, params([] if value is None else [(P_REPEAT, bytes([value]))]))


def release(success=True, value=None):
    """Release; parameter 14 = 1 tells success (value: any other byte)."""
    v = (1 if success else 0) if value is None else value
    return message(REL, params([(P_RESULT, bytes([v]))]))


# --- what the gateway sends -----------------------------------------------------------

def payload(rec):
    """A record's bytes from byte 8 on (a centre's Record, or a DspRecord)."""
    if hasattr(rec, "data"):
        return bytes(rec.data[8:])
    return b"".join(bytes([w & 0xFF, w >> 8]) for w in rec.words)


@dataclass
class Sent:
    kind: str  # "ackc", "ackf", "message", "stop"
    value: int = None  # ACK-C: 1, 3, 6; ACK-F: the ASCII sequence digit
    params: list = field(default_factory=list)

    def values(self, ptype):
        return [v for t, v in self.params if t == ptype]

    @property
    def peers(self):
        return [v.decode() for v in self.values(P_PEER)]

    @property
    def second(self):
        v = self.values(P_SECOND)
        return v[0].decode() if v else None

    @property
    def text(self):
        v = self.values(P_TEXT)
        return v[0].decode("latin-1") if v else None


def is_kt(rec):
    return rec.fcode in (FC_SEND, FC_STOP)


def decode_sent(rec):
    """A DspRecord of function code 0x803B or 0x803C."""
    if rec.fcode == FC_STOP:
        return Sent(KIND_STOP)
    if rec.fcode != FC_SEND:
        raise DecodeError("function code %04x" % rec.fcode)
    b = payload(rec)
    if not b:
        raise DecodeError("empty record")
    if b[0] == 0x11:
        if len(b) < 4:
            raise DecodeError("acknowledgement of %d bytes" % len(b))
        if b[1] == P_ACKC:
            ps = parse_params(b[1:10]) if len(b) >= 10 else parse_params(b[1:4])
            return Sent(KIND_ACKC, b[3], ps)
        if b[1] == P_ACKF:
            return Sent(KIND_ACKF, b[3], parse_params(b[1:4]))
        raise DecodeError("acknowledgement with parameter %02x" % b[1])
    if b[0] == 0x13:
        # The record's own length is even and the frame needs no padding,
        # so the bytes after the last parameter are only the DSP's fill.
        ps, i = [], 1
        while i + 2 <= len(b) and b[i] in (P_PEER, P_SECOND, P_TEXT):
            n = b[i + 1]
            if i + 2 + n > len(b):
                raise DecodeError("parameter %d of %d bytes at %d in %d" % (b[i], n, i, len(b)))
            ps.append((b[i], bytes(b[i + 2:i + 2 + n])))
            i += 2 + n
            if b[i - 2 - n] == P_TEXT:
                break
        return Sent(KIND_MESSAGE, None, ps)
    raise DecodeError("byte 8 %02x" % b[0])
