"""The power-supply monitor of the real gateway, seen from the serial line:
a controller on the console pty, written from the line's frames (reports
are LF LF text LF LF CAN; the board answers ACK 0x06 or NAK 0x15).

Nothing in the gateway starts monitoring yet (the call server's board
attributes message and the console's debug commands do that), so what can be
seen from outside is the idle monitor: its thread is there, and the line
stays the console's, untouched by it."""

import os
import time

from conftest import wait_until

LF, CAN, ACK, NAK = b"\n", b"\x18", b"\x06", b"\x15"


def frame(text):
    return LF + LF + text + LF + LF + CAN


def thread_names(g):
    lines = g.control("threads")
    assert lines[0] == "ok count=%d" % (len(lines) - 1), lines
    return [line.split(" name=", 1)[1] for line in lines[1:]]


def line_bytes(fd, seconds):
    """What the board sends on the line within seconds."""
    got = bytearray()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            b = os.read(fd, 4096)
            if b:
                got.extend(b)
                continue
        except (BlockingIOError, OSError):
            pass
        time.sleep(0.01)
    return bytes(got)


def test_idle_monitor_leaves_the_serial_line_to_the_console(gateway):
    g = gateway()
    assert wait_until(lambda: "PsuMon_Task" in thread_names(g), 10), (thread_names(g), g.stderr())
    # The console prints on the line once start-up has run.
    g.read_console_until("[TIME]", timeout=10)
    fd = g.tty()
    line_bytes(fd, 0.2)

    # Reports, a stray CAN and a unit answer while nobody asked for them:
    # the monitor neither reads nor answers them.
    os.write(fd, frame(b"MC001 AC OK") + CAN + frame(b"MC300 SET OK"))
    out = line_bytes(fd, 0.6)
    assert ACK not in out and NAK not in out, out
    assert g.proc.poll() is None, g.stderr()
