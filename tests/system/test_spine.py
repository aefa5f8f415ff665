"""Start-up, the main tick and the watchdog of the real gateway, seen from
outside: the configuration files it leaves, the lines it prints, and the
simulated board's watchdog it refreshes from the tick and, while the tick is
stuck, from its stall guard."""

import re
import socket
import time

import pytest

from conftest import DEFAULT_CONF, wait_until

REFRESHES = ("81", "82")
# The tick refreshes the watchdog every fifth 5 ms tick.
TICK_REFRESH_RATE = 40.0


def crc16_kermit(data, crc=0):
    """CRC-16/KERMIT: reflected polynomial 0x8408, initial value 0, no final XOR."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def try_watchdog(g):
    """The watchdog answer as a dict with the log as a list, or None when the
    board does not answer (it went down)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(2)
        s.connect(g.sock_path)
        s.sendall(b"watchdog\n")
        line = s.makefile("rb").readline().decode().strip()
    except OSError:
        return None
    finally:
        s.close()
    if not line.startswith("ok "):
        return None
    w = dict(word.split("=", 1) for word in line.split()[1:])
    w["log"] = [r for r in w["log"].split(",") if r]
    return w


def ticking(w):
    """True once the tick refreshes the watchdog: started by the first timer
    expiry (84) and refreshed since, or sixteen refreshes in a row, which
    start-up never sends."""
    if not w or w["running"] != "1" or not w["log"] or w["log"][-1] not in REFRESHES:
        return False
    log = w["log"]
    return "84" in log or (len(log) == 16 and all(r in REFRESHES for r in log))


def wait_ticking(g, timeout=20):
    # Start-up's stall guard refreshes too while LLDP's start waits 2 s; the
    # tick's own refreshes follow the timer's first expiry, which prints.
    assert b"[TIME] " in g.read_console_until("[TIME] ", timeout=timeout), "no first tick"
    w = wait_until(lambda: (lambda w: w if ticking(w) else None)(try_watchdog(g)), timeout)
    assert w, "the tick did not start; stderr: %r" % g.stderr()
    return w


def test_configuration_files_are_valid_once_the_tick_runs(gateway):
    assert crc16_kermit(b"123456789") == 0x2189, "the test's own CRC is CRC-16/KERMIT"
    g = gateway()
    wait_ticking(g)
    for name in ("config1", "config2"):
        data = (g.root / "home" / name).read_bytes()
        assert len(data) == 8192, name
        assert int.from_bytes(data[0:2], "little") == crc16_kermit(data[2:]), name
        assert 4 <= int.from_bytes(data[2:4], "little") <= 65278, "generation of %s" % name


def test_tick_refreshes_the_watchdog_alternately_at_its_rate_and_it_never_bites(gateway):
    g = gateway()
    w = wait_ticking(g)
    w = wait_until(lambda: (lambda w: w if w and len(w["log"]) == 16 and "84" not in w["log"] else None)(
        try_watchdog(g)), 10)
    assert w, "sixteen refreshes after the start"
    log = w["log"]
    assert all(r in REFRESHES for r in log), log
    assert all(a != b for a, b in zip(log, log[1:])), "refreshes alternate: %s" % log
    # The first refresh of all is 82, so an odd count ends on 82.
    assert log[-1] == ("82" if int(w["refreshes"]) % 2 else "81"), w

    t0, r0 = time.monotonic(), int(w["refreshes"])
    time.sleep(4)  # longer than the watchdog's 3 s timeout
    w = try_watchdog(g)
    t1, r1 = time.monotonic(), int(w["refreshes"])
    rate = (r1 - r0) / (t1 - t0)
    assert 0.75 * TICK_REFRESH_RATE <= rate <= 1.25 * TICK_REFRESH_RATE, "%.1f refreshes per second" % rate
    assert w["bites"] == "0"
    assert w["running"] == "1"
    assert g.proc.poll() is None


@pytest.mark.parametrize(
    "straps,lines",
    [
        ("00 00 00 00 00 00 0c 00", "Baord Issue = 0\r\nQMX Installed = 0, 0\r\n"),
        ("00 00 00 00 24 02 04 00", "Baord Issue = 4\r\nQMX Installed = 1, 2\r\n"),
        ("00 00 00 00 30 05 08 00", "Baord Issue = 3\r\nQMX Installed = 3, 3\r\n"),
    ],
    ids=["8-port issue 0", "unstrapped issue", "4-port issue 3"],
)
def test_start_up_prints_the_board_identity_and_the_link_setting(straps, lines, gateway):
    g = gateway(conf=DEFAULT_CONF + "straps = %s\n" % straps)
    wait_ticking(g)
    phy = b"GW_CheckPHY() >>> Configuration: AutoNego\n\r"
    assert wait_until(lambda: phy in g.stdout(), 5), g.stdout()
    out = g.stdout()
    # The identity comes before the link setting; the run-time parameters
    # print their own lines in between.
    assert lines.encode() in out and out.index(lines.encode()) < out.index(phy), out
    assert out.count(b"Baord Issue") == 1


def test_first_timer_expiry_is_logged_on_the_console(gateway):
    g = gateway()
    wait_ticking(g)
    out = g.read_console_until("[TIME]", timeout=5)
    assert re.search(rb"\[TIME\] \d{1,2}\.\d{3}m >>> Timer=0, Main=\d+ \r\n", out), out[-400:]


def test_stuck_tick_is_covered_for_49_checks_then_the_watchdog_bites(gateway):
    g = gateway(extra_args=["--exit-on-reset"])
    wait_ticking(g)
    bites_file = g.root / "sim" / "watchdog_bites"
    bites_before = int(bites_file.read_text()) if bites_file.exists() else 0

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(g.sock_path)
        s.sendall(b"stall 10000\n")
        assert s.makefile("rb").readline() == b"ok\n"
    stalled_at = time.monotonic()
    # The next tick (within 5 ms) blocks; the guard's first refresh comes at
    # its second check after that, 100 to 200 ms on.
    time.sleep(0.06)
    w = try_watchdog(g)
    assert w, g.stderr()
    start = int(w["refreshes"])

    last, last_change = start, time.monotonic()
    while g.proc.poll() is None and time.monotonic() - stalled_at < 20:
        w = try_watchdog(g)
        if w and int(w["refreshes"]) != last:
            last, last_change = int(w["refreshes"]), time.monotonic()
        time.sleep(0.03)
    rc = g.wait(5)
    gone_at = time.monotonic()

    assert rc == 4, "a bite ends the process with --exit-on-reset; stderr: %r" % g.stderr()
    assert last - start == 49, "forced refreshes while the tick was stuck"
    assert 4.0 <= last_change - stalled_at <= 6.5, "49 checks 100 ms apart: %.2f s" % (last_change - stalled_at)
    assert gone_at - last_change >= 2.5, "the watchdog's 3 s timeout ran out: %.2f s" % (gone_at - last_change)
    assert int(bites_file.read_text()) == bites_before + 1
    assert "sim: board restart (watchdog bite)" in g.stderr().decode()
