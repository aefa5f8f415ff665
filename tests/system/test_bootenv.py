"""The boot environment and the eth0 driver's kernel memory across restarts
of the simulated board, seen from outside: the control socket, the boot
environment's backing file and the kernel's queue limit in the gateway's own
IPC namespace."""

import signal
import time

from conftest import DEFAULT_CONF, needs_root, wait_until

# The fixed identity with a netmask and gateway other than those a repair
# writes, so that the repair shows.
WIDE_CONF = DEFAULT_CONF.replace("netmask = 255.255.255.0", "netmask = 255.255.0.0").replace(
    "gateway = 10.10.10.1", "gateway = 10.10.10.254")


def answer(g, command):
    """The answer's lines, or None while the board restarts."""
    try:
        lines = g.control(command, timeout=2)
    except (AssertionError, OSError):
        return None
    return lines if lines and lines[0].startswith(("ok", "error")) else None


def registry(g):
    """The thread registry as (pid, name) pairs, or None."""
    lines = answer(g, "threads")
    if lines is None:
        return None
    assert lines[0] == "ok count=%d" % (len(lines) - 1), lines
    entries = []
    for line in lines[1:]:
        pid, thread, name = line.split(" ", 2)
        assert pid.startswith("pid=") and thread.startswith("thread=0x") and name.startswith("name="), line
        entries.append((int(pid[4:]), name[5:]))
    return entries


def boot_vars(g):
    """{name: value} of the boot variables, or None."""
    lines = answer(g, "bootenv")
    return dict(l.split("=", 1) for l in lines[1:]) if lines else None


def refilled(g, before, timeout=15):
    """The registry once it holds the threads of before again."""
    return wait_until(lambda: (lambda r: r if r and sorted(r) == sorted(before) else None)(registry(g)), timeout)


def reset(g, count):
    assert g.control("reset") == ["ok"]
    assert wait_until(lambda: g.stderr().decode().count("sim: board restart (reset)") == count, 10)


@needs_root
def test_boot_variables_the_gateway_sets_survive_a_reset_the_thread_registry_does_not(gateway):
    g = gateway(conf=WIDE_CONF)
    def started():
        # Start-up and the console monitor have registered, and the threads
        # started beside them have too: two readings 300 ms apart agree.
        r = registry(g)
        if not r or "main" not in [n for _, n in r] or "LMON_Task" not in [n for _, n in r]:
            return None
        time.sleep(0.3)
        return r if sorted(registry(g)) == sorted(r) else None

    before = wait_until(started, 10)
    assert before, "start-up and the console monitor register; stderr: %r" % g.stderr()
    assert {pid for pid, _ in before} == {g.pid}, "entries of the gateway's own process"
    seeded = boot_vars(g)
    assert (seeded["ipaddr"], seeded["netmask"], seeded["gatewayip"]) == ("10.10.10.20", "255.255.0.0",
                                                                        "10.10.10.254"), seeded

    # A power-on that cannot make its message queues repairs the boot
    # loader's netmask and gateway for the next start.
    msgmni = g.in_netns("cat", "/proc/sys/kernel/msgmni", ipc=True).strip()
    g.in_netns("sh", "-c", "echo 0 > /proc/sys/kernel/msgmni", ipc=True)
    reset(g, 1)
    written = wait_until(lambda: (lambda v: v if v and v.get("netmask") == "255.255.255.0" else None)(boot_vars(g)),
                         15)
    assert written, "no repair; stderr: %r" % g.stderr()
    assert written["gatewayip"] == "10.10.10.1" and written["ipaddr"] == "10.10.10.20", written
    assert refilled(g, before), "each thread once: %r, before %r" % (registry(g), before)

    # Kernel memory that goes with the process: from here the old
    # registry refuses every request.
    assert g.control("fail eth0 10 -1") == ["ok"]
    g.in_netns("sh", "-c", "echo %s > /proc/sys/kernel/msgmni" % msgmni, ipc=True)
    reset(g, 2)
    assert refilled(g, before), "each thread once: %r, before %r" % (registry(g), before)
    assert g.proc.poll() is None, "executed again, not ended"
    assert boot_vars(g) == written, "the boot variables as the gateway left them"
    # They are the identity the board came up with.
    assert "inet 10.10.10.20/24 " in g.in_netns("ip", "-4", "addr", "show", "dev", "eth0")
    assert g.in_netns("ip", "-4", "route", "show", "default").startswith("default via 10.10.10.1 dev eth0")
    stored = (g.root / "sim" / "bootenv").read_text()
    assert "env netmask=255.255.255.0\n" in stored and "env gatewayip=%s\n" % written["gatewayip"] in stored
    assert answer(g, "fail") == ["ok count=0"]
    assert answer(g, "vlan") == ["ok eth0=none wan0=none"]
    assert answer(g, "timeoffset") == ["ok offset=none"]
    assert g.stop(signal.SIGTERM) == 0
