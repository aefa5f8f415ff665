"""Remote maintenance of the real gateway over a veth (run by scripts/bench;
never by the tests; needs root): key to echo over TCP (a socket client and
Debian's telnet) against the serial console's pty, the first key after
acceptance to the login banner, the halting word to the close, and the CPU
time of LMON_Task over 60 s idle and 60 s logged in.

Prints name<TAB>value lines."""

import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

import pexpect
import pexpect.fdpexpect

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import DEFAULT_CONF, Gateway, wait_until  # noqa: E402
from web_peer import GW_IP, PEER_A, inside, lan  # noqa: E402

N = int(os.environ.get("TKRB_BENCH_LMON_N", "100"))
IDLE_S = float(os.environ.get("TKRB_BENCH_LMON_IDLE_S", "60"))


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def recv_until(s, want, timeout=5):
    buf = b""
    end = time.monotonic() + timeout
    while want not in buf:
        s.settimeout(max(0.01, end - time.monotonic()))
        b = s.recv(4096)
        if not b:
            raise RuntimeError("closed before %r" % want)
        buf += b
    return buf


def lmon_cpu(g):
    """utime + stime of the LMON_Task thread, in seconds."""
    for tid in os.listdir("/proc/%d/task" % g.pid):
        with open("/proc/%d/task/%s/comm" % (g.pid, tid)) as f:
            if f.read().strip() == "LMON_Task":
                with open("/proc/%d/task/%s/stat" % (g.pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    raise RuntimeError("no LMON_Task thread")


def echo_times(send, wait_echo, n):
    out = []
    for i in range(n):
        k = "abcdefghij"[i % 10]
        t = time.perf_counter()
        send(k)
        wait_echo(k)
        out.append(time.perf_counter() - t)
    return out


def main():
    root = tempfile.mkdtemp(prefix="tkrb-", dir="/tmp")
    os.makedirs(os.path.join(root, "sim"))
    with open(os.path.join(root, "sim", "board.conf"), "w") as f:
        f.write(DEFAULT_CONF)
    try:
        with lan() as (gw, peer):
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
            try:
                pty = pexpect.fdpexpect.fdspawn(g.tty(), timeout=10, encoding="latin-1")
                pty.expect_exact("Maintenance Utility")
                time.sleep(1.5)
                # The pty: log in, then time keys at "main> ".
                pty.send("\r")
                pty.expect_exact("Enter Password: ")
                pty.send("vomzt\r")
                pty.expect_exact("main> ")
                lat = echo_times(pty.send, pty.expect_exact, N)
                pty.send("\x15\r")
                pty.expect_exact("main> ")
                print("key to echo, pty p50 ms\t%.2f" % (pct(lat, 50) * 1e3))
                print("key to echo, pty p99 ms\t%.2f" % (pct(lat, 99) * 1e3))
                pty.send("x\r")
                pty.expect_exact("18 Dec 2012\n\r")
                with inside(peer):
                    assert wait_until(lambda: lmon_cpu(g) is not None, 10)
                    c0 = lmon_cpu(g)
                    time.sleep(IDLE_S)
                    print("LMON_Task CPU over %.0f s idle, ms\t%.1f" % (IDLE_S, (lmon_cpu(g) - c0) * 1e3))
                    s = socket.create_connection((GW_IP, 5003), timeout=5, source_address=(PEER_A, 0))
                    recv_until(s, b"TCP_PASS : ")
                    s.sendall(b"kzubfoy\r")
                    recv_until(s, b"accepted!\n\r")
                    pty.expect_exact("SVC_PASS : ")
                    t = time.perf_counter()
                    s.sendall(b"q")
                    recv_until(s, b"Enter Password: ")
                    print("first key after acceptance to the login banner, ms\t%.2f" % ((time.perf_counter() - t) * 1e3))
                    s.sendall(b"vomzt\r")
                    recv_until(s, b"main> ")

                    def wait_tcp(k):
                        recv_until(s, k.encode())

                    lat = echo_times(lambda k: s.sendall(k.encode()), wait_tcp, N)
                    print("key to echo, TCP socket p50 ms\t%.2f" % (pct(lat, 50) * 1e3))
                    print("key to echo, TCP socket p99 ms\t%.2f" % (pct(lat, 99) * 1e3))
                    s.sendall(b"\x15\r")
                    recv_until(s, b"main> ")
                    c0 = lmon_cpu(g)
                    time.sleep(IDLE_S)
                    print("LMON_Task CPU over %.0f s logged in, ms\t%.1f" % (IDLE_S, (lmon_cpu(g) - c0) * 1e3))
                    # The halting word on the serial line to the connection's close.
                    t = time.perf_counter()
                    pty.send("xqvud\r")
                    s.settimeout(5)
                    while s.recv(4096):
                        pass
                    print("halting word to the close, ms\t%.2f" % ((time.perf_counter() - t) * 1e3))
                    s.close()
                    time.sleep(0.2)
                    # Telnet, as an operator's client: key to echo in its raw
                    # character mode is not available without negotiation, so
                    # a line (key + Enter) to its echoed line.
                    tn = pexpect.spawn("telnet", ["-b", PEER_A, GW_IP, "5003"], timeout=10, encoding="latin-1")
                    tn.delaybeforesend = None
                    tn.expect_exact("TCP_PASS : ")
                    tn.sendline("kzubfoy")
                    tn.expect_exact("accepted!")
                    tn.send("\r")
                    tn.expect_exact("Enter Password: ")
                    tn.sendline("vomzt")
                    tn.expect_exact("main> ")
                    lat = []
                    for i in range(N // 4):
                        t = time.perf_counter()
                        tn.sendline("")
                        tn.expect_exact("main> ")
                        lat.append(time.perf_counter() - t)
                    print("Enter to the next prompt, telnet p50 ms\t%.2f" % (pct(lat, 50) * 1e3))
                    print("Enter to the next prompt, telnet p99 ms\t%.2f" % (pct(lat, 99) * 1e3))
                    tn.close(force=True)
            finally:
                g.stop(timeout=5)
                g.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
