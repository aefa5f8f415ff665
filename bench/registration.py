"""Registration and keep-alive of the real gateway against the test call
server, at the board's 5 ms tick, on the veth pair of the registration
system tests (run by scripts/bench as root; never by the tests):

  start    process start, and its first tick, to the first registration
           request on the wire
  lateness the main tick's lateness around that attempt, whose group
           renewal sleeps 30 ms inside the tick: ticks are seen through
           the trunk scan's status reads (one per tick), sampled on the
           control socket as fast as it answers
  poll     a server poll sent to its empty reply received, p50 and p99
  drain    80 server polls sent at once: the first sent to the 80th reply
           (the dispatcher takes one message a tick)

Times are the call server's and this process's monotonic clock, so they
include the Python peer's own scheduling.

Prints name<TAB>value lines."""

import os
import pathlib
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf, lan  # noqa: E402

TICK = 0.005
POLLS = int(os.environ.get("TKRB_BENCH_POLLS", "300"))
BURST = 80
sampler_samples = []


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class TickSampler(threading.Thread):
    """(monotonic time, status reads of chip 1) as fast as the control
    socket answers, from the moment it answers until stopped."""

    def __init__(self, sock_path):
        super().__init__(daemon=True)
        self.sock_path = sock_path
        self.samples = []
        self.stop = threading.Event()

    def run(self):
        end = time.monotonic() + 20
        s = None
        while s is None and time.monotonic() < end and not self.stop.is_set():
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock_path)
            except OSError:
                s.close()
                s = None
                time.sleep(0.002)
        if s is None:
            return
        f = s.makefile("rb")
        with s:
            while not self.stop.is_set():
                s.sendall(b"inputs\n")
                lines = [f.readline()]
                for _ in range(int(lines[0].split(b"=", 1)[1])):
                    lines.append(f.readline())
                t = time.monotonic()
                reads = int(lines[1].split(b"reads=")[1].split()[0])
                self.samples.append((t, reads))


def tick_times(samples):
    """tick index -> the first sample time that showed it; ticks run back
    to back between two samples take the time of the sample that showed
    the last of them."""
    seen = {}
    for t, k in samples:
        if k not in seen:
            seen[k] = t
    ks = sorted(seen)
    for a, b in zip(ks, ks[1:]):
        for k in range(a + 1, b):
            seen[k] = seen[b]
    return seen


def run(root):
    with lan() as (gw, srv), CallServer(SERVER, ns=srv, answer=True) as cs:
        (root / "sim" / "board.conf").write_text(conf())  # last MAC byte 0x14: the attempt at tick 200
        sampler = TickSampler(str(root / "run" / "board.sock"))
        spawned = time.monotonic()
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        sampler.start()
        try:
            fd = g.tty(timeout=15)
            first_tick = None
            buf = bytearray()
            end = time.monotonic() + 15
            while first_tick is None and time.monotonic() < end:
                try:
                    buf.extend(os.read(fd, 4096))
                except (BlockingIOError, OSError):
                    time.sleep(0.001)
                if START_LINE.encode() in buf:
                    first_tick = time.monotonic()
            req = cs.wait_request(1, timeout=15)
            if req is None:
                print("start\tno registration request\t%r" % g.stderr()[-400:])
                return
            print("start: process start to first request\t%.1f ms" % ((req.mono - spawned) * 1e3))
            if first_tick is not None:
                print("start: first tick to first request\t%.1f ms (200 ticks = 1000 ms)" %
                      ((req.mono - first_tick) * 1e3))
            time.sleep(0.5)
            sampler.stop.set()
            sampler.join(5)
            global sampler_samples
            sampler_samples = sampler.samples
            lateness(tick_times(sampler.samples), req.mono)

            freq = cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=5)
            if freq is None:
                print("poll\tthe tables were not acknowledged")
                return
            polls(cs)
            drain(cs)
        finally:
            sampler.stop.set()
            g.stop(timeout=5)
            g.kill()


def lateness(seen, request_at):
    ks = sorted(seen)
    if len(ks) < 200:
        print("lateness\ttoo few ticks sampled (%d)" % len(ks))
        return
    # The attempt: the longest gap between ticks seen shortly before the
    # request reached the server (the send thread takes it up to 2 ms
    # later); the tick that ends it is the one that slept.
    near = [(a, b) for a, b in zip(ks, ks[1:]) if request_at - 0.1 <= seen[b] <= request_at + 0.02]
    if not near:
        print("lateness\tno ticks seen around the request")
        return
    stall_from, stalled = max(near, key=lambda ab: seen[ab[1]] - seen[ab[0]])
    caught_up = stalled
    while caught_up + 1 in seen and seen[caught_up + 1] == seen[stalled]:
        caught_up += 1
    before = [k for k in ks if stalled - 150 <= k < stalled - 10]
    # Where tick 0 would lie with no lateness: the earliest offset of the
    # ticks before the attempt.
    base = min(seen[k] - k * TICK for k in before)
    late = {k: (seen[k] - base - k * TICK) * 1e3 for k in ks}
    quiet = [late[k] for k in before]
    around = [k for k in ks if stalled <= k <= stalled + 40]
    worst = max(around, key=lambda k: late[k])
    back = next((k for k in around if k > worst and late[k] < 1.0), None)
    samples = sum(1 for t, _ in sampler_samples if seen[before[0]] <= t < seen[before[-1]])
    print("lateness: samples per tick\t%.1f" % (samples / max(1, before[-1] - before[0])))
    print("lateness: ticks before the attempt p50 / p99\t%.2f / %.2f ms" % (pct(quiet, 50), pct(quiet, 99)))
    print("lateness: the attempt's tick seen after\t%.1f ms, then %d tick(s) back to back" % (
        (seen[stalled] - seen[stall_from]) * 1e3, caught_up - stalled))
    print("lateness: worst around the attempt\t%.1f ms" % late[worst])
    print("lateness: back under 1 ms\t%s" % ("tick +%d after the worst, %.1f ms later" % (
        back - worst, (seen[back] - seen[worst]) * 1e3) if back else "not within 40 ticks"))


def polls(cs):
    rtt = []
    for i in range(POLLS):
        sent = cs.poll(call_id=cs.call_id(0))
        reply = cs.wait_kind("poll reply", timeout=2, since=sent.n)
        if reply is None:
            print("poll\tno reply to poll %d" % i)
            return
        rtt.append((reply.mono - sent.mono) * 1e3)
        # Spread the polls over the tick's phases.
        time.sleep(0.011 + (i % 7) * 0.0007)
    print("poll: server poll to reply, %d polls, p50 / p99 / max\t%.2f / %.2f / %.2f ms" % (
        len(rtt), pct(rtt, 50), pct(rtt, 99), max(rtt)))


def drain(cs):
    time.sleep(0.2)
    mark = cs.mark()
    sent = [cs.poll(call_id=cs.call_id(0)) for _ in range(BURST)]
    last = cs.wait_kind("poll reply", n=BURST, timeout=10, since=mark)
    replies = cs.entries(lambda e: e.kind == "poll reply" and e.dir == "in", since=mark)
    if last is None:
        print("drain\t%d of %d replies" % (len(replies), BURST))
        return
    gaps = [(b.mono - a.mono) * 1e3 for a, b in zip(replies, replies[1:])]
    t0 = sent[0].mono
    print("drain: %d polls sent in\t%.1f ms" % (BURST, (sent[-1].mono - t0) * 1e3))
    print("drain: first poll sent to reply 1 / %d\t%.1f / %.1f ms (%d ticks = %.0f ms)" % (
        BURST, (replies[0].mono - t0) * 1e3, (last.mono - t0) * 1e3, BURST, BURST * TICK * 1e3))
    print("drain: gap between replies p50 / max\t%.2f / %.2f ms" % (pct(gaps, 50), max(gaps)))


def main():
    if os.geteuid() != 0:
        print("registration\tneeds root (makes network namespaces)")
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
