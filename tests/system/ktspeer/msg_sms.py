"""The SMS call's messages and what it makes the DSP do: the call server's
orders 0xB0 (receive) and 0xB1 (send) with their address block, the
gateway's reports 0xB9 (a received message) and 0xBA (the result of a
send), the SMS DSP templates as the DSP's log shows them, and the dialled
digits told apart by their DTMF frequencies.

    cs.send_message(msg_sms.send(cs.call_id(2), 3, "01549", ["0101234567"], "hello"))
    e = msg_calls.wait_port_code(cs, msg_sms.C_RESULT, port=2, timeout=10)
    msg_sms.decode_result(e.body)  # the status (cause) byte
"""

from dataclasses import dataclass

from . import ipkts
from .msg_calls import sms_recv, sms_send

C_RECV = 0xB0
C_SEND = 0xB1
C_DATA = 0xB9
C_RESULT = 0xBA

IE_PROTOCOL = 0x50
IE_STATUS = 0x51
IE_ONE = 0x52
IE_STAMP = 0x53
IE_NUMBER2 = 0x54
IE_ADDRESS = 0x55
IE_TEXT = 0x56
IE_DIAL = 0x57

# Results of an SMS call (the 0xBA status, the 0xB9 status).
CAUSE_OK = 0
CAUSE_TONE_TIMEOUT = 83  # a dialled digit's tone did not end within 2 s
CAUSE_NO_ANSWER_KT = 96  # no answer from a KT centre within 5 s of the dialling

FC_TONEGEN = 0x8009


def address_block(numbers):
    """The address block of 0xB1: [length][digits] per number."""
    out = b""
    for n in numbers:
        d = n.encode() if isinstance(n, str) else bytes(n)
        out += bytes([len(d)]) + d
    return out


def send(call_id, protocol, dial, numbers, text, second=None, slot=0):
    """0xB1: send text from the port, dialling dial, to numbers."""
    return sms_send(call_id, protocol, address_block(numbers), text, dial=dial, second=second, slot=slot)


def recv(call_id, protocol, slot=0):
    """0xB0: receive an SMS call on the port in protocol 1..3."""
    return sms_recv(call_id, protocol, slot)


class DecodeError(ValueError):
    pass


def decode_result(body):
    """The status of a 0xBA body: 51 01 status."""
    w = ipkts.walk(body)
    if w.overrun is not None or [i.tag for i in w.ies] != [IE_STATUS] or len(w.ies[0].value) != 1:
        raise DecodeError("not an SMS result: %s" % bytes(body).hex())
    return w.ies[0].value[0]


@dataclass
class Data:
    status: int
    text: bytes  # the text elements joined in order
    stamp: bytes
    centre: bytes


def decode_data(body):
    """A 0xB9 body: status, 52 01 01, text elements, time stamp, centre."""
    w = ipkts.walk(body)
    if w.overrun is not None:
        raise DecodeError("element at %d runs past the body" % w.overrun)
    tags = [i.tag for i in w.ies]
    if len(tags) < 5 or tags[:2] != [IE_STATUS, IE_ONE] or tags[-2:] != [IE_STAMP, IE_NUMBER2] or \
            any(t != IE_TEXT for t in tags[2:-2]):
        raise DecodeError("IEs %s" % " ".join("%02x" % t for t in tags))
    v = w.ies
    return Data(v[0].value[0], b"".join(i.value for i in v[2:-2]), bytes(v[-2].value), bytes(v[-1].value))


# --- the DSP's side -----------------------------------------------------------------

# SMS DSP templates by number, as the gateway sends them (FifoHeader and
# parameter words, little-endian).
TEMPLATES = {
    0: "0A 00 00 02 04 88 00 00 07 00",
    1: "0A 00 00 02 04 88 00 00 09 00",
    3: "0A 00 00 02 B1 80 00 00 03 00",
    28: "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 60 04 02 00 18 05 06 0D 14 3C "
        "00 70 00 06 02 00 00 07 02 00 50 08 04 00 C0 00 18",
    29: "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 18 04 02 00 18 05 06 0D 64 3C "
        "00 70 00 06 02 00 00 07 02 00 18 08 04 00 C0 00 18",
    32: "0A 00 00 02 04 88 00 00 06 00",
    33: "0A 00 00 02 04 88 00 00 08 00",
    34: "0A 00 00 02 04 88 00 00 0A 00",
}


def template(n):
    """(function code, parameter words) of SMS template n."""
    b = bytes.fromhex(TEMPLATES[n])
    if len(b) != b[0]:
        raise ValueError("template %d: %d bytes, length byte %d" % (n, len(b), b[0]))
    p = b[8:] + (b"\0" if len(b) % 2 else b"")
    return b[4] | b[5] << 8, tuple(p[i] | p[i + 1] << 8 for i in range(0, len(p), 2))


def is_template(record, n):
    """A DspRecord (msg_tones) that carries SMS template n: its function
    code and its parameter words (the padding after them not looked at)."""
    fcode, words = template(n)
    return record.fcode == fcode and tuple(record.words[:len(words)]) == words


# The DTMF pairs (low, high Hz) of the dialled characters.
DTMF = {"1": (697, 1209), "2": (697, 1336), "3": (697, 1477), "4": (770, 1209), "5": (770, 1336),
        "6": (770, 1477), "7": (852, 1209), "8": (852, 1336), "9": (852, 1477), "0": (941, 1336),
        "*": (941, 1209), "#": (941, 1477)}
_DIGIT_OF = {v: k for k, v in DTMF.items()}


def digit_of(tone):
    """The character a tone start (msg_tones.ToneStart) dials, by its first
    segment's frequencies; None for a tone that is no DTMF digit."""
    if not tone.segments:
        return None
    s = tone.segments[0]
    return _DIGIT_OF.get((s[0], s[2]))
