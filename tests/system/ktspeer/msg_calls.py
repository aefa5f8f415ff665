"""Call-server messages of the reports and attributes: the builders of the
status request (0x00), the LED blink switch (0x04), the board and line
attributes (0x07, 0x46) and the SMS orders (0xB0, 0xB1); the decoders of
the status reply, the line events 0xA0-0xA8, the caller-ID event 0xAE and
the power-supply report 0x01; and waits for "code X on port P within T".

    cs.send_message(msg_calls.status_request(), kind="status")
    reply = msg_calls.wait_port_code(cs, 0x00, port=0, timeout=5)
    status = msg_calls.decode_status(reply.body)
"""

import struct
from dataclasses import dataclass, field

from . import ipkts
from .ipkts import BOARD_CALL_ID, Message, ie, pack_ies, walk

C_STATUS = 0x00
C_PSU_REPORT = 0x01  # out of the gateway; in, the same code is the notice
C_LED_BLINK = 0x04
C_BOARD_ATTR = 0x07
C_LINE_ATTR = 0x46
C_SMS_RECV = 0xB0
C_SMS_SEND = 0xB1
C_SMS_DATA = 0xB9
C_SMS_RESULT = 0xBA

EVT_RING, EVT_RINGSTOP, EVT_METERING, EVT_LOOPLOST = 0xA0, 0xA1, 0xA2, 0xA3
EVT_DIALDONE, EVT_CONNECT, EVT_REJECT, EVT_RELEASE, EVT_FLASHDONE = 0xA4, 0xA5, 0xA6, 0xA7, 0xA8
EVT_CALLER_ID = 0xAE
LINE_EVENTS = range(0xA0, 0xA9)

# Board attribute tags.
BA_RING_DETECT, BA_RING_STOP, BA_RELEASE_GUARD, BA_PULSE_RATE, BA_DIAL_TYPE = 1, 2, 3, 4, 0x0B
BA_GAIN, BA_CODEC, BA_SET_TIME, BA_DTMF_PATH, BA_PTIME, BA_DTMF_GAIN = 0x19, 0x1B, 0x1D, 0x28, 0x2C, 0x2F
BA_CAPABILITY, BA_DSCP, BA_SUB = 0x47, 0x59, 0x7F
SUB_T38, SUB_CABINET_CHECK, SUB_PSU_FRAME, SUB_CABINET_NUMBER = 1, 6, 7, 8
# Line attribute tags.
LA_METERING, LA_FLASH_TYPE, LA_TRUNK_TYPE, LA_FLASH_TIME, LA_LOOP_LOST, LA_CODEC_PARA = 5, 6, 7, 8, 9, 35

# Caller-ID event IEs by name.
CID_IES = {0x20: "number", 0x21: "name", 0x41: "date", 0x42: "dialled", 0x43: "no number", 0x44: "no name",
           0x48: "call type", 0x49: "0x12", 0x4B: "forwarded", 0x4C: "calling user"}


# --- builders ---------------------------------------------------------------

def status_request(call_id=BOARD_CALL_ID, slot=0):
    return Message(call_id, C_STATUS, b"", slot).pack()


def led_blink(on, call_id=BOARD_CALL_ID, slot=0):
    """0x04: the switch is the second body byte."""
    return Message(call_id, C_LED_BLINK, bytes([0, 1 if on is True else int(on)]), slot).pack()


def elements(items):
    """(tag, value bytes or int) pairs as tag, length, value elements; a
    value given as bytes is taken whole, so wrong lengths can be sent."""
    out = b""
    for tag, value in items:
        if isinstance(value, int):
            value = bytes([value])
        out += bytes([tag, len(value)]) + bytes(value)
    return out


def board_attributes(items, call_id=BOARD_CALL_ID, slot=0, raw=None):
    return Message(call_id, C_BOARD_ATTR, raw if raw is not None else elements(items), slot).pack()


def cabinet(check, number=None):
    """The container element of the cabinet check (and number)."""
    subs = bytes([SUB_CABINET_CHECK, 1, check])
    if number is not None:
        subs += bytes([SUB_CABINET_NUMBER, 2]) + struct.pack(">H", number)
    return (BA_SUB, subs)


def set_time(day, month, year, weekday, hour, minute, second):
    return (BA_SET_TIME, bytes([day, month, year % 100, weekday, hour, minute, second]))


def line_attributes(call_id, items, slot=0, raw=None):
    return Message(call_id, C_LINE_ATTR, raw if raw is not None else elements(items), slot).pack()


def sms_recv(call_id, protocol=1, slot=0):
    return Message(call_id, C_SMS_RECV, pack_ies([ie(0x50, protocol)]), slot).pack()


def sms_send(call_id, protocol, address, text, dial=None, second=None, slot=0):
    ies = [ie(0x50, protocol), ie(0x55, _b(address))]
    if dial is not None:
        ies.append(ie(0x57, _b(dial)))
    if second is not None:
        ies.append(ie(0x54, _b(second)))
    ies.append(ie(0x56, _b(text)))
    return Message(call_id, C_SMS_SEND, pack_ies(ies), slot).pack()


def _b(v):
    return v.encode() if isinstance(v, str) else bytes(v)


# --- decoders ---------------------------------------------------------------

class DecodeError(ValueError):
    pass


@dataclass
class Status:
    dev_id: int
    rtp: list  # (port number from 1, first stream's port, second's)
    rtcp: list
    mac: str
    ip: str
    ipkts_port: int
    ports: int
    firmware: str
    release: str
    cpu: int
    service: int
    subs: dict = field(default_factory=dict)


_STATUS_ORDER = [ipkts.IE_DEV_ID, 0x17, 0x18, ipkts.IE_MAC_ADDR, ipkts.IE_IP_ADDR, ipkts.IE_IPKTS_PORT,
                 ipkts.IE_NO_OF_PORT, 0x0C, 0x37, ipkts.IE_CPU_TYPE, 0x39, ipkts.IE_SUB_IE]


def _port_triples(v):
    if len(v) % 5:
        raise DecodeError("port list of %d bytes" % len(v))
    return [struct.unpack(">BHH", v[i:i + 5]) for i in range(0, len(v), 5)]


def decode_status(body):
    """The status reply's body (without slot IE and trailer), its IEs in the
    order the reply must hold them."""
    w = walk(body)
    if w.overrun is not None:
        raise DecodeError("element at %d runs past the body" % w.overrun)
    tags = [i.tag for i in w.ies]
    if tags != _STATUS_ORDER:
        raise DecodeError("IEs %s" % " ".join("%02x" % t for t in tags))
    v = {i.tag: i.value for i in w.ies}
    return Status(dev_id=v[0x06][0], rtp=_port_triples(v[0x17]), rtcp=_port_triples(v[0x18]),
                  mac=ipkts.mac_text(v[0x01]), ip=ipkts.ip_text(v[0x02]),
                  ipkts_port=struct.unpack(">H", v[0x07])[0], ports=v[0x08][0], firmware=v[0x0C].decode("latin-1"),
                  release=v[0x37].decode("latin-1"), cpu=v[0x43][0], service=v[0x39][0],
                  subs={s.tag: s.value for s in walk(v[0x7F]).ies})


def decode_ies(body):
    """[(tag, value)] of an event body, in order; the walk must end with
    the body."""
    w = walk(body)
    if w.overrun is not None:
        raise DecodeError("element at %d runs past the body" % w.overrun)
    return [(i.tag, i.value) for i in w.ies]


def decode_caller_id(body):
    """{name: value bytes} of a 0xAE body (names of CID_IES)."""
    out = {}
    for tag, value in decode_ies(body):
        out.setdefault(CID_IES.get(tag, "%#04x" % tag), value)
    return out


def decode_psu(body):
    """The frame of a 0x01 power-supply report: 7F, n + 2, 7, n, frame."""
    if len(body) < 4 or body[0] != BA_SUB or body[2] != SUB_PSU_FRAME:
        raise DecodeError("not a power-supply report: %s" % bytes(body).hex())
    if body[1] != body[3] + 2 or len(body) != body[3] + 4:
        raise DecodeError("lengths %d/%d in %d bytes" % (body[1], body[3], len(body)))
    return bytes(body[4:])


# --- waiting -----------------------------------------------------------------

def port_of(cs, entry):
    """The port whose call id the entry's message carries, None if none."""
    if entry.message is None:
        return None
    cid = bytes(entry.message.call_id)
    return cs.call_ids.index(cid) if cid in cs.call_ids else None


def wait_port_code(cs, code, port=None, timeout=10.0, since=0, n=1):
    """The n-th message of code (on port, by its call id) from the gateway
    within timeout seconds, or None."""
    return cs.wait(lambda e: e.dir == "in" and e.kind not in ("ack", "repeat") and e.code == code and
                   (port is None or port_of(cs, e) == port), n, timeout, since)


def wait_all(cs, code, since=0, port=None):
    """Every message of code (on port) from the gateway logged since."""
    return cs.entries(lambda e: e.dir == "in" and e.kind not in ("ack", "repeat") and e.code == code and
                      (port is None or port_of(cs, e) == port), since)
