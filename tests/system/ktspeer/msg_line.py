"""The call server's trunk line commands and the gateway's line events.

Commands (call server to gateway, each with the port's call id): 0xA0
seize, 0xA1 release, 0xA2 answer, 0xA3 flash, 0xA5 loop monitor, 0xA6 tone
detection (body: kind, on), 0xA9 tone detection off (body: kind, on); 0x47
dial with IE 0x1C, whose value byte is the digit code of a pulse-dialling
port (1-10 pulses, 11 DTMF from now on, 12 and 14 done, 13 pause, 15 flash).
The board (0x07) and line (0x46) attributes that make a port dial by pulses
and set its rates are built here too.

Events (gateway to call server): 0xA0 ring, 0xA1 ring stop, 0xA2 metering,
0xA3 loop lost, 0xA4 dial done, 0xA5 connect, 0xA6 reject, 0xA7 release,
0xA8 flash done; each with the port's call id and a body that is usually
empty.
"""

from dataclasses import dataclass

from . import ipkts

CMD_SEIZE = 0xA0
CMD_RELEASE = 0xA1
CMD_ANSWER = 0xA2
CMD_FLASH = 0xA3
CMD_MONITOR_LOOP = 0xA5
CMD_TONE_DETECT = 0xA6
CMD_CLEAR_TONE_DETECT = 0xA9
C_DIAL = 0x47
IE_DIAL_DIGIT = 0x1C
C_BOARD_ATTR = 0x07
C_LINE_ATTR = 0x46

EVT_RING = 0xA0
EVT_RINGSTOP = 0xA1
EVT_METERING = 0xA2
EVT_LOOPLOST = 0xA3
EVT_DIALDONE = 0xA4
EVT_CONNECT = 0xA5
EVT_REJECT = 0xA6
EVT_RELEASE = 0xA7
EVT_FLASHDONE = 0xA8
EVENT_NAMES = {EVT_RING: "ring", EVT_RINGSTOP: "ring stop", EVT_METERING: "metering", EVT_LOOPLOST: "loop lost",
               EVT_DIALDONE: "dial done", EVT_CONNECT: "connect", EVT_REJECT: "reject", EVT_RELEASE: "release",
               EVT_FLASHDONE: "flash done"}

# Dial codes of a pulse-dialling port.
DIAL_DTMF = 11
DIAL_DONE = 12
DIAL_PAUSE = 13
DIAL_FLASH = 15


def line_command(call_id, code, body=b"", slot=0):
    """One of the line commands 0xA0-0xA9 for the port of call_id."""
    if not 0xA0 <= code <= 0xA9:
        raise ValueError("line commands are 0xA0-0xA9")
    return ipkts.Message(bytes(call_id), code, bytes(body), slot).pack()


def tone_detect(call_id, kind, on, slot=0):
    return line_command(call_id, CMD_TONE_DETECT, bytes([kind, 1 if on else 0]), slot)


def dial(call_id, code, slot=0):
    """0x47 with IE 0x1C: one digit code (0..255 on the wire; 0 and codes
    above 15 are dropped by the gateway)."""
    return ipkts.Message(bytes(call_id), C_DIAL, ipkts.pack_ies([ipkts.ie(IE_DIAL_DIGIT, bytes([code]))]),
                         slot).pack()


def board_attributes(dial_type=None, pulse_rate=None, ring_detect=None, ring_stop=None, release_guard=None,
                     slot=0):
    """0x07 for the board: DialType (a mask, bit set = DTMF), PulseRate of
    every port, and the timers in 100 ms units as the call server sends
    them (ring detect value x 20 - 5 ticks, ring stop and release guard
    value x 20)."""
    ies = []
    if ring_detect is not None:
        ies.append(ipkts.ie(1, ring_detect))
    if ring_stop is not None:
        ies.append(ipkts.ie(2, ring_stop))
    if release_guard is not None:
        ies.append(ipkts.ie(3, release_guard))
    if pulse_rate is not None:
        ies.append(ipkts.ie(4, pulse_rate))
    if dial_type is not None:
        ies.append(ipkts.ie(0x0B, bytes([dial_type, 0])))
    return ipkts.Message(ipkts.BOARD_CALL_ID, C_BOARD_ATTR, ipkts.pack_ies(ies), slot).pack()


def line_attributes(call_id, flash_type=None, flash_ms=None, slot=0):
    """0x46 for one port: FlashType, and the flash break in 10 ms units
    (tmFlash = value x 2 ticks)."""
    ies = []
    if flash_type is not None:
        ies.append(ipkts.ie(6, flash_type))
    if flash_ms is not None:
        ies.append(ipkts.ie(8, (flash_ms // 10).to_bytes(2, "big")))
    return ipkts.Message(bytes(call_id), C_LINE_ATTR, ipkts.pack_ies(ies), slot).pack()


@dataclass(frozen=True)
class LineEvent:
    port: int  # by the call id, -1 for an id the server did not give
    code: int
    body: bytes
    mono: float
    n: int

    @property
    def name(self):
        return EVENT_NAMES.get(self.code, "%#04x" % self.code)


def decode_event(entry, call_ids):
    """The line event of a log entry from the gateway, or None for any other
    entry."""
    if entry.dir != "in" or entry.message is None or entry.kind == "ack" or entry.repeat:
        return None
    code = entry.code
    if not EVT_RING <= code <= EVT_FLASHDONE:
        return None
    cid = bytes(entry.message.call_id)
    port = next((p for p, c in enumerate(call_ids) if bytes(c) == cid), -1)
    return LineEvent(port, code, entry.body, entry.mono, entry.n)


def events(cs, port=None, since=0):
    """The line events logged so far, of one port or all."""
    out = []
    for e in cs.entries(since=since):
        ev = decode_event(e, cs.call_ids)
        if ev is not None and (port is None or ev.port == port):
            out.append(ev)
    return out


def wait_event(cs, code, port, timeout=10.0, since=0, n=1):
    """The n-th line event `code` of `port` from since on within timeout
    seconds, or None."""
    def hit(e):
        ev = decode_event(e, cs.call_ids)
        return ev is not None and ev.code == code and ev.port == port
    e = cs.wait(hit, n=n, timeout=timeout, since=since)
    return None if e is None else decode_event(e, cs.call_ids)
