"""What happened on a trunk line, read from the simulated QMX board's
timeline (`relays log`), in milliseconds, as an exchange would judge it.

The figures come from the line's own rules, not from the gateway's code:
pulse dialling breaks and makes the loop at the PulseRate's row (60/40 ms at
rate 0, 65/35 at 1, 30/20 at 2, 35/15 at 3), digits are at least the
inter-digit pause apart (800 ms at rates 0 and 1, 380 ms at 2 and 3), a
flash opens the loop for the flash time, and a loop open for longer is the
line going on hook. Times scale with the board's tick when it is not 5 ms.
"""

import re
from dataclasses import dataclass, field

PULSE_MS = {0: (60, 40, 800), 1: (65, 35, 800), 2: (30, 20, 380), 3: (35, 15, 380)}
# A loop break up to this long is a dial pulse; up to FLASH_MAX_MS a flash.
PULSE_MAX_MS = 100
FLASH_MAX_MS = 1500
# Makes of one digit are shorter than this; a longer closed loop ends it.
DIGIT_GAP_MS = 200

_LINE = re.compile(r"tick=(\d+) us=(\d+) cs=(\d) led=([0-9a-f]{2}) relay=([0-9a-f]{2})$")


@dataclass(frozen=True)
class Frame:
    tick: int
    us: int
    cs: int
    led: int
    relay: int  # as written (before the board issue's inversion)


def parse(lines):
    """The frames of a `relays log` answer (its lines after "ok count=N")."""
    out = []
    for line in lines:
        m = _LINE.search(line.strip())
        if not m:
            raise ValueError("not a timeline line: %r" % line)
        out.append(Frame(int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4), 16),
                         int(m.group(5), 16)))
    return out


def read(g):
    answer = g.control("relays log")
    head = answer[0]
    assert head.startswith("ok count="), head
    frames = parse(answer[1:])
    assert len(frames) == int(head.split("=")[1])
    return frames


@dataclass(frozen=True)
class Change:
    ms: float  # CLOCK_MONOTONIC milliseconds
    tick: int
    open: bool  # loop open (on hook, or a break)
    muted: bool


def changes(frames, port, inverted=False):
    """The port's loop and mute at each change, from its chip's frames (the
    board status frame, cs 3, releases every relay and is left out)."""
    cs = port // 4 + 1
    even = 1 << (2 * (port % 4))
    out, last = [], (True, False)
    for f in frames:
        if f.cs != cs:
            continue
        relay = f.relay ^ 0xFF if inverted else f.relay
        now = (bool(relay & even), not relay & (even << 1))
        if now != last:
            out.append(Change(f.us / 1000.0, f.tick, now[0], now[1]))
            last = now
    return out


@dataclass
class Digit:
    pulses: int
    start_ms: float  # first break
    end_ms: float  # last make's end (the unmute)
    breaks: list = field(default_factory=list)  # ms
    makes: list = field(default_factory=list)  # ms, between the breaks and the last one up to the unmute
    mute_lead_ms: float = None  # from the mute to the first break


@dataclass
class LineLog:
    seizes: list = field(default_factory=list)  # ms the loop closed from on hook
    releases: list = field(default_factory=list)  # ms the loop opened for good
    flashes: list = field(default_factory=list)  # (start ms, open ms, muted around it)
    digits: list = field(default_factory=list)
    mutes: list = field(default_factory=list)  # (ms muted, ms unmuted or None)


def decode(chs, end_ms=None):
    """seize, release, mute, pulse digits and flash from the changes of one
    port; a loop still open at the end counts as released when end_ms (the
    time the log was read, CLOCK_MONOTONIC ms) is not given or is more than
    a flash later."""
    log = LineLog()
    # Loop intervals and mute intervals.
    opens, mute_at, mute_starts = [], None, []
    open_at = None  # on hook since before the log
    prev_open, prev_muted = True, False
    for c in chs:
        if c.muted != prev_muted:
            if c.muted:
                mute_at = c.ms
                mute_starts.append(c.ms)
            else:
                log.mutes.append((mute_at, c.ms))
                mute_at = None
        if c.open != prev_open:
            if c.open:
                open_at = c.ms
            else:
                opens.append((open_at, c.ms, prev_muted))
                open_at = None
        prev_open, prev_muted = c.open, c.muted
    if mute_at is not None:
        log.mutes.append((mute_at, None))
    last_open = open_at  # an open loop at the end
    # The first close from on hook is a seize; later closes after a long
    # open too.
    digit = None
    for i, (start, stop, muted) in enumerate(opens):
        length = stop - start if start is not None else None
        if start is None or length > FLASH_MAX_MS:
            if start is not None:
                log.releases.append(start)
            log.seizes.append(stop)
            continue
        if length <= PULSE_MAX_MS:
            gap = None if digit is None else start - digit.end_ms
            if digit is None or gap > DIGIT_GAP_MS:
                muted_from = max((m for m in mute_starts if m <= start), default=None)
                digit = Digit(0, start, stop, mute_lead_ms=None if muted_from is None else start - muted_from)
                log.digits.append(digit)
            else:
                digit.makes.append(start - digit.end_ms)
            digit.pulses += 1
            digit.breaks.append(length)
            digit.end_ms = stop
            continue
        log.flashes.append((start, length, muted))
    # The last make of each digit runs to the unmute after it.
    for d in log.digits:
        unmute = next((u for m, u in log.mutes if u is not None and m <= d.start_ms <= u), None)
        if unmute is not None and unmute >= d.end_ms:
            d.makes.append(unmute - d.end_ms)
    # A loop left open at the end: on hook unless it may still be a flash.
    if last_open is not None and opens and (end_ms is None or end_ms - last_open > FLASH_MAX_MS):
        log.releases.append(last_open)
    return log


def nominal(rate, tick_us=5000):
    """(break, make, inter-digit pause) in ms at a PulseRate (rows above 3
    dial as row 0)."""
    b, m, idp = PULSE_MS.get(rate, PULSE_MS[0])
    k = tick_us / 5000.0
    return b * k, m * k, idp * k
