"""The gateway executable on the simulated board, seen from outside."""

import re
import json
import os
import signal
import subprocess
import termios
import time

import pytest

from conftest import DEFAULT_CONF, IS_ROOT, Gateway, needs_root, netns_command, tkrb_bin, wait_until

# The first console line certain to appear: the tick timer's first expiry.
START_LINE = "[TIME] "


def crc16_kermit(data, crc=0):
    """CRC-16/KERMIT: reflected polynomial 0x8408, initial value 0, no final XOR."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def in_host_netns():
    """True when this test runs in the host's network namespace (PID 1's, or
    kthreadd's when PID 1's is closed to us); None when it cannot tell."""
    own = os.stat("/proc/self/ns/net")
    for ref in ("/proc/1/ns/net", "/proc/2/ns/net"):
        try:
            st = os.stat(ref)
        except OSError:
            continue
        if ref.startswith("/proc/2/"):
            with open("/proc/2/status") as f:
                if not f.read().startswith("Name:\tkthreadd\n"):
                    continue
        return (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino)
    return None


def watchdog_fields(answer):
    assert answer.startswith("ok "), answer
    return dict(w.split("=", 1) for w in answer.split()[1:])


def fd_kinds(pid):
    """The kinds of this process's descriptors (socket, pipe, pts ...), sorted."""
    kinds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kinds.append(target.split(":")[0] if ":" in target else target)
    return sorted(kinds)


def settled_fd_kinds(pid, timeout=5):
    """fd_kinds once two samples 200 ms apart agree: a control connection the
    board is still closing does not count."""
    last = fd_kinds(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = fd_kinds(pid)
        if now == last:
            return now
        last = now
    return last


# --- refusals -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name,args,netns,message",
    [
        ("no --root", [], True, "needs --root"),
        ("--board hw without the board's devices", ["--board", "hw"], True, "devices"),
        ("an unknown option", ["--root", "{root}", "--frob"], True, "unknown option '--frob'"),
        ("a bad console", ["--root", "{root}", "--console", "usb"], True, "--console takes tty or pty"),
        ("a root that is not there", ["--root", "{root}/none"], True, "No such file"),
        # Should the refusal fail, the board.conf-less root keeps the board
        # in DHCP mode: it would not touch the host's eth0.
        ("the host's network namespace", ["--root", "{root}"], False, "host's network namespace"),
    ],
)
def test_refusals_exit_2_with_one_line(name, args, netns, message, board_root):
    if not netns and in_host_netns() is not True:
        pytest.skip("this test does not run in the host's network namespace")
    if "--board" in args and os.path.exists("/dev/devgpio"):
        pytest.skip("the board's devices are present")
    args = [a.replace("{root}", str(board_root)) for a in args] + ["--exit-on-reset"]
    g = Gateway(board_root, extra_args=args, console=None, netns=netns, with_root=False)
    rc = g.wait(20)
    if rc is None:
        g.kill()
        pytest.fail("%s: it started instead of refusing" % name)
    err = g.stderr().decode()
    assert rc == 2, err
    assert message in err
    assert err.count("\n") == 1, "one line: %r" % err
    assert sorted(p.name for p in board_root.iterdir()) == ["sim"], "no board came up in the root"


def test_help_exits_0():
    r = subprocess.run([str(tkrb_bin()), "--help"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0
    for opt in ("--root", "--board", "--console", "--exit-on-reset", "--ipc-key-offset"):
        assert opt in r.stdout


# --- power-on -------------------------------------------------------------------


@needs_root
@pytest.mark.parametrize("dhcp", [False, True], ids=["fixed", "dhcp"])
def test_eth0_from_the_boot_environment(dhcp, gateway):
    conf = "# DHCP: no address\nmac = 02:00:00:10:10:14\n" if dhcp else DEFAULT_CONF
    g = gateway(conf=conf)
    assert g.control("straps")[0].startswith("ok")  # powered on
    links = {l["ifname"]: l for l in json.loads(g.in_netns("ip", "-j", "addr"))}
    assert "UP" in links["lo"]["flags"]
    eth0 = links["eth0"]
    v4 = [(a["local"], a["prefixlen"]) for a in eth0["addr_info"] if a["family"] == "inet"]
    routes = json.loads(g.in_netns("ip", "-j", "-4", "route"))
    defaults = [(r.get("gateway"), r.get("dev")) for r in routes if r["dst"] == "default"]
    if dhcp:
        assert v4 == []
        assert "UP" not in eth0["flags"], "eth0 is left as it was found"
        assert eth0["address"] != "02:00:00:10:10:14"
        assert defaults == []
    else:
        assert v4 == [("10.10.10.20", 24)]
        assert "UP" in eth0["flags"]
        assert eth0["address"] == "02:00:00:10:10:14"
        assert defaults == [("10.10.10.1", "eth0")]
    seeded = (g.root / "sim" / "bootenv").read_text()
    # The fixed identity is the boot loader's ipaddr.
    assert ("env ipaddr=10.10.10.20\n" in seeded) != dhcp


def test_board_conf_warnings_go_to_stderr_and_the_board_comes_up(gateway):
    g = gateway(conf=DEFAULT_CONF + "colour = blue\nstraps = 01 02\n")
    assert g.control("straps") == ["ok straps=00,00,00,00,00,00,0c,00"]
    err = g.stderr().decode()
    assert "line 7: unknown key 'colour'" in err
    assert "line 8: straps" in err


def test_new_board_clears_both_stores_then_commits_into_config2(gateway):
    assert crc16_kermit(b"123456789") == 0x2189, "the test's own CRC is CRC-16/KERMIT"
    g = gateway()
    g.read_console_until(START_LINE)
    # Both placeholder files fail, both become empty stores at generation 4,
    # start-up's first commit (the identity keys) writes config2 at 5, and
    # LLDP's start, storing its two switches, config1 at 6.
    data = (g.root / "home" / "config2").read_bytes()
    assert len(data) == 8192
    assert int.from_bytes(data[0:2], "little") == crc16_kermit(data[2:])
    assert int.from_bytes(data[2:4], "little") == 5
    assert b"IF0IPADDRESS_A\x0010.10.10.20\x00" in data
    assert b"LLDP_CTRL_LAN1" not in data
    data = (g.root / "home" / "config1").read_bytes()
    assert int.from_bytes(data[0:2], "little") == crc16_kermit(data[2:])
    assert int.from_bytes(data[2:4], "little") == 6
    assert b"LLDP_CTRL_LAN1\x001\x00" in data and b"LLDP_MEDCTRL_LAN1\x000\x00" in data


# --- the console ----------------------------------------------------------------


def test_console_text_arrives_on_the_pty(gateway):
    g = gateway()
    out = g.read_console_until(START_LINE)
    assert re.search(rb"\[TIME\] \d+\.\d{3}m >>> Timer=\d+, Main=\d+ \r\n", out), out
    assert os.readlink(g.root / "dev" / "ttyS0").startswith("/dev/pts/")


def test_terminal_console_is_raw_while_running_and_restored_after_sigterm(gateway):
    master, slave = os.openpty()
    try:
        before = termios.tcgetattr(slave)
        assert before[3] & termios.ICANON and before[3] & termios.ECHO
        g = gateway(console="tty", stdin=slave, stdout=slave)
        seen = bytearray()

        def started():
            try:
                seen.extend(os.read(master, 4096))
            except OSError:
                pass
            return START_LINE.encode() in seen

        os.set_blocking(master, False)
        assert wait_until(started, 10), g.stderr()
        now = termios.tcgetattr(slave)
        assert not now[3] & termios.ICANON
        assert not now[3] & termios.ECHO
        assert g.stop(signal.SIGTERM) == 0, g.stderr()
        assert termios.tcgetattr(slave)[3] == before[3]
    finally:
        os.close(master)
        os.close(slave)


def test_pipe_console_and_sigterm_exit_0(gateway):
    g = gateway(console="pipes", stdin=subprocess.PIPE)
    assert wait_until(lambda: START_LINE.encode() in g.stdout(), 10), g.stderr()
    assert g.stop(signal.SIGTERM) == 0, g.stderr()
    assert not (g.root / "run" / "board.sock").exists(), "a clean stop removes the socket"


# --- the control socket ---------------------------------------------------------


def test_control_socket_commands(gateway):
    g = gateway()
    g.read_console_until(START_LINE)
    listing = g.control("help")
    n = int(listing[0].split("=")[1])
    assert len(listing) == n + 1
    for cmd in ("help", "straps", "watchdog", "reset", "stall MS"):
        assert any(l.startswith(cmd) for l in listing[1:]), cmd
    assert g.control("straps") == ["ok straps=00,00,00,00,00,00,0c,00"]
    assert g.control("stall 100") == ["ok"]
    assert g.control("stall soon")[0].startswith("error ")
    assert g.control("bogus")[0].startswith("error ")
    assert g.control("straps 01 02 03 04 05 06 08 00") == ["ok next=01,02,03,04,05,06,08,00"]
    assert g.control("straps") == ["ok straps=00,00,00,00,00,00,0c,00 next=01,02,03,04,05,06,08,00"]
    assert "straps = 01 02 03 04 05 06 08 00" in (g.root / "sim" / "board.conf").read_text()


def running_watchdog(g, min_refreshes=1):
    """The watchdog's fields once it runs and has been refreshed, else None."""
    def ready():
        f = watchdog_fields(g.control("watchdog")[0])
        refreshed = f["last"] in ("81", "82") and int(f["refreshes"]) >= min_refreshes
        return f if f["running"] == "1" and refreshed else None
    return wait_until(ready, 10)


def test_watchdog_runs_and_is_refreshed_after_start(gateway):
    g = gateway()
    g.read_console_until(START_LINE)
    w = running_watchdog(g)
    assert w is not None
    assert w["bites"] == "0"
    assert g.proc.poll() is None


# --- restarts -------------------------------------------------------------------


def queues(g):
    """{key: msqid} of the System V queues in the gateway's IPC namespace."""
    rows = [l.split() for l in g.in_netns("ipcs", "-q", ipc=True).splitlines() if l.startswith("0x")]
    return {r[0]: r[1] for r in rows}


@needs_root
def test_ipc_key_offset_shifts_every_queue_key(gateway):
    plain = gateway()
    plain.read_console_until(START_LINE)
    keys = sorted(int(k, 16) for k in queues(plain))
    assert plain.stop() == 0
    shifted = gateway(extra_args=["--ipc-key-offset", "0x100"])
    shifted.read_console_until(START_LINE)
    assert keys and sorted(int(k, 16) for k in queues(shifted)) == [k + 0x100 for k in keys]


def test_reset_executes_the_gateway_again(gateway):
    g = gateway()
    g.read_console_until(START_LINE)
    before = running_watchdog(g, min_refreshes=60)
    assert before is not None
    kinds = settled_fd_kinds(g.pid)
    old_queues = queues(g) if IS_ROOT else None
    assert g.control("straps 01 02 03 04 05 06 08 00")[0] == "ok next=01,02,03,04,05,06,08,00"

    assert g.control("reset") == ["ok"]
    out = g.read_console_until(START_LINE, count=2, timeout=15)
    assert out.count(START_LINE.encode()) == 2, "the console (the same pty) shows a second start"
    assert g.proc.poll() is None, "same process: executed again, not ended"
    assert g.control("straps") == ["ok straps=01,02,03,04,05,06,08,00"], "the new power-on read board.conf"
    w = watchdog_fields(g.control("watchdog")[0])
    assert w["bites"] == "0"
    fresh = watchdog_fields(g.control("watchdog")[0])
    assert int(fresh["refreshes"]) < int(before["refreshes"]), "a fresh watchdog"
    assert wait_until(lambda: fd_kinds(g.pid) == kinds, 5), "descriptors: %s, before %s" % (fd_kinds(g.pid), kinds)
    if IS_ROOT:
        new_queues = queues(g)
        assert old_queues and new_queues.keys() == old_queues.keys(), "the same keys again"
        assert not set(new_queues.values()) & set(old_queues.values()), "the old queues were removed"
    assert "sim: board restart (reset)" in g.stderr().decode()
    assert g.stop(signal.SIGTERM) == 0


def test_reset_with_exit_on_reset_exits_3(gateway):
    g = gateway(extra_args=["--exit-on-reset"])
    g.read_console_until(START_LINE)
    assert g.control("reset") == ["ok"], "the answer comes before the line is pulled"
    assert g.wait(10) == 3, g.stderr()

