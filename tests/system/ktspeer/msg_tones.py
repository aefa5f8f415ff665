"""The call server's tone, DTMF and detection commands (0x44, 0x45, 0x48)
and the gateway's digit, call-progress and fax-tone reports (0xAA, 0xAD,
0x4A), with the simulated DSP's `dsp log all` rows that show what the DSP
was asked to play.

    cs.send_message(msg_tones.tone_ring(cs.call_id(2), tone=1, on=True, gain=30))
    e = cs.wait(msg_tones.is_report(msg_tones.C_DIGIT), timeout=2)
    msg_tones.report_value(e)  # the digit code
"""

import re
from dataclasses import dataclass

from . import ipkts

C_FAX_TONE = 0x4A  # out: 1 CNG, 4 ANS, 16 V.21, 0xFD T.38 up, 0xFF
C_TONE_RING = 0x44
C_SEND_TONE = 0x45
C_DIAL = 0x47
C_DETECT_DTMF = 0x48
C_DIGIT = 0xAA  # out: the digit code
C_CPT_EVENT = 0xAD  # out: 1 dial, 2 ring-back, 3 busy, 4 error, 7 fax tone

IE_DETECT_DTMF = 0x0A
IE_GAIN = 0x19
IE_TONE_RING_TYPE = 0x1C

# The digit codes of the DSP's DTMF tones 0..15 as 0xAA carries them.
DIGIT_CODES = {0: 10, **{t: t for t in range(1, 10)}, 10: 11, 11: 12, 12: 16, 13: 17, 14: 18, 15: 19}

# Library tone ids: DTMF digit code c plays tone 65 + c toward the line;
# 0x45 value d plays tone 64 + d toward the IP side.
DTMF_TONE0 = 65

FC_TONEGEN = 0x8009


def tone_ring(call_id, tone, on=True, gain=None, slot=0):
    """0x44: play (on) or stop a tone or ring; gain the IE_GAIN index."""
    ies = []
    if gain is not None:
        ies.append(ipkts.ie(IE_GAIN, gain))
    ies.append(ipkts.ie(IE_TONE_RING_TYPE, bytes([tone, 1 if on else 0])))
    return ipkts.Message(call_id, C_TONE_RING, ipkts.pack_ies(ies), slot).pack()


def send_tone(call_id, value, slot=0):
    """0x45: one DTMF tone toward the IP side (value 1..13)."""
    return ipkts.Message(call_id, C_SEND_TONE, ipkts.ie(IE_TONE_RING_TYPE, value).pack(), slot).pack()


def detect_dtmf(call_id, on, slot=0):
    """0x48: DTMF detection on or off."""
    return ipkts.Message(call_id, C_DETECT_DTMF, ipkts.ie(IE_DETECT_DTMF, 1 if on else 0).pack(), slot).pack()


def is_report(code, port_call_id=None):
    """A predicate for CallServer.wait: a report of code from the gateway
    (from the port of that call id)."""
    return lambda e: (e.dir == "in" and e.code == code and e.kind != "ack" and
                      (port_call_id is None or e.message.call_id == port_call_id))


def report_value(entry):
    """The one byte of a 0xAA, 0xAD or 0x4A report."""
    body = entry.body
    if len(body) != 1:
        raise ValueError("a report of %d bytes" % len(body))
    return body[0]


# --- the simulated DSP's records --------------------------------------------------

@dataclass(frozen=True)
class DspRecord:
    channel: int
    fcode: int
    words: tuple  # the parameter words (after the reserved word)
    us: int  # CLOCK_MONOTONIC microseconds of its arrival
    n: int = 0  # the DSP's running record number (`dsp log all from N`)


_REC = re.compile(r"ch=(\w+) seq=\w+ len=\w+ class=\w+ type=\w+ fcode=(\w+) wc=\d+ words=([\w,]*)"
                  r"(?: n=(\d+))? us=(\d+)")


def dsp_records(lines):
    """`dsp log all` lines as DspRecords."""
    out = []
    for line in lines:
        m = _REC.search(line)
        if m:
            words = [int(w, 16) for w in m.group(3).split(",") if w]
            out.append(DspRecord(int(m.group(1), 16), int(m.group(2), 16), tuple(words[1:]), int(m.group(5)),
                                 int(m.group(4) or 0)))
    return out


@dataclass(frozen=True)
class ToneStart:
    """A tone generator start as the DSP got it: the row's fields."""
    channel: int
    direction: int
    repeat: int
    segments: tuple  # (freq1, level1, freq2, level2, on, off) each
    us: int


def tone_starts(records):
    out = []
    for r in records:
        if r.fcode != FC_TONEGEN or len(r.words) < 8:
            continue
        w = r.words
        segs = []
        for k in range((len(w) - 8) // 8):
            s = w[8 + 8 * k:14 + 8 * k]
            if len(s) == 6:
                segs.append(tuple(s))
        out.append(ToneStart(r.channel, w[0] & 1, w[0] >> 8, tuple(segs), r.us))
    return out
