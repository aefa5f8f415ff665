"""The main tick of the real gateway under a full board, at the board's 5 ms
tick, against the test call server on the veth pair of the registration
system tests (run by scripts/bench as root; never by the tests):

  ports 0-3  seized, each in a call: voice connected both ways with SRTP
  ports 4-5  ringing without end (1 s on, 2 s off), voice connected
  port 6     seized, voice connected, dialling ten-pulse digits one after
             another
  port 7     KT SMS sends one after another (seize, 0xB1, DTMF dialling by
             tone end, templates, the 5 s no-answer timer, release)
  server     100 messages a second: polls to the board and the ports, and
             a status request every second

After the set-up settles, the simulated board's `ticks timing` window runs
for TKRB_BENCH_SECONDS (30 by default): each tick's lateness against the
tick timer's schedule (from the first tick: 1 s, then every period), and
the main thread's CPU from one tick to the next (the tick itself, the
flush and the wait on the semaphore). The main thread's CPU from
/proc/PID/task/PID/schedstat over the same window is printed beside it.
Then, where perf can place uprobes, a second window of TKRB_BENCH_PROBE
seconds (10 by default, 0 for none; the timing window closed, so the hook
reads no clock) times `GW_MainTick` itself and each of its duties, entry
to return on the main thread, from perf's own stamps (each probe adds
about a microsecond or two). The gateway's memory: VmRSS and VmHWM, and
what holds the resident pages (smaps: the binary and its libraries, the
heap, thread stacks, other anonymous mappings).

Prints name<TAB>value lines."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer import ipkts, msg_calls, msg_sms, msg_voice as mv  # noqa: E402
from ktspeer import msg_line as ml  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf, lan  # noqa: E402

SECONDS = int(os.environ.get("TKRB_BENCH_SECONDS", "30"))
RATE = 100  # server messages a second
CALL_PORTS = (0, 1, 2, 3)
RING_PORTS = (4, 5)
DIAL_PORT = 6
SMS_PORT = 7
PROBE_SECONDS = int(os.environ.get("TKRB_BENCH_PROBE", "10"))
PROBE_GROUP = "tkrbtick"
LONG_TICK_US = 250
# The tick and its duties, in the tick's order.
# Each uprobe costs the probed call a few microseconds of traps, nested
# ones add up: the duties are timed only when asked (TKRB_BENCH_DUTIES=1),
# for their shares, not their absolute times.
PROBED = ("GW_MainTick",) + (("ptMsgQReceive", "Process_IPKTS_Msg", "Register_IPKTS_Timer", "PSTN_ScanLines",
                              "Process_Voice_Tick", "ProcessHXLV") if os.environ.get("TKRB_BENCH_DUTIES") else ())
FLOOR = os.path.join(HERE, "..", "build", "release", "bench", "tick_floor_bench")


def send(cs, message, timeout=3):
    e = cs.send_message(message)
    cs.wait_acked(e, timeout)
    return e


class Loop(threading.Thread):
    def __init__(self, body):
        super().__init__(daemon=True)
        self.body = body
        self.stop = threading.Event()
        self.count = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                if self.body(self):
                    self.count += 1
        except Exception as exc:  # reported, never raised in a thread
            self.error = repr(exc)


def server_messages(cs):
    """RATE messages a second on an absolute schedule: polls to the board
    and to each port in turn, every RATE-th a status request."""
    state = {"next": time.monotonic(), "i": 0}

    def body(loop):
        now = time.monotonic()
        if now < state["next"]:
            loop.stop.wait(state["next"] - now)
            return False
        state["next"] += 1.0 / RATE
        i = state["i"]
        state["i"] += 1
        if i % RATE == 0:
            cs.send_message(msg_calls.status_request(), kind="status")
        elif i % 9 == 8:
            cs.poll()
        else:
            cs.poll(call_id=cs.call_id(i % 9))
        return True

    return Loop(body)


def dialling(cs):
    def body(loop):
        mark = cs.mark()
        send(cs, ml.dial(cs.call_id(DIAL_PORT), 10))
        return ml.wait_event(cs, ml.EVT_DIALDONE, DIAL_PORT, timeout=5, since=mark) is not None

    return Loop(body)


def sms_sends(cs):
    def body(loop):
        mark = cs.mark()
        send(cs, ml.line_command(cs.call_id(SMS_PORT), ml.CMD_SEIZE))
        if ml.wait_event(cs, ml.EVT_CONNECT, SMS_PORT, timeout=3, since=mark) is None:
            return False
        time.sleep(0.3)
        send(cs, msg_sms.send(cs.call_id(SMS_PORT), 3, "01549", ["0101234567"], "hello"))
        done = msg_calls.wait_port_code(cs, msg_sms.C_RESULT, port=SMS_PORT, timeout=12, since=mark)
        ml.wait_event(cs, ml.EVT_RELEASE, SMS_PORT, timeout=5, since=mark)
        time.sleep(0.3)  # past the release guard
        return done is not None

    return Loop(body)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")


def probe_window(pid, exe, seconds):
    """{function: [microseconds per call]} on the main thread, or a reason
    (str) why there is none."""
    if seconds <= 0:
        return "off"
    if shutil.which("perf") is None:
        return "no perf"
    added = []
    data = tempfile.mktemp(prefix="tkrb-probe-", dir="/tmp")
    try:
        for f in PROBED:
            # perf names a return probe NAME__return.
            for ev, spec in (("%s:%s" % (PROBE_GROUP, f), f), ("%s:%s__return" % (PROBE_GROUP, f), f + "%return")):
                name = "%s:%s=%s" % (PROBE_GROUP, f, spec)
                r = subprocess.run(["perf", "probe", "-q", "-x", exe, "--add", name], capture_output=True, text=True)
                if r.returncode != 0:
                    return "perf probe: " + (r.stderr.strip().splitlines() or ["failed"])[-1]
                added.append(ev)
        r = subprocess.run(["perf", "record", "-q", "-o", data, "-p", str(pid)] +
                           [a for ev in added for a in ("-e", ev)] + ["--", "sleep", str(seconds)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return "perf record: " + (r.stderr.strip().splitlines() or ["failed"])[-1]
        out = subprocess.run(["perf", "script", "-i", data, "--ns", "-F", "tid,time,event"],
                             capture_output=True, text=True).stdout
    finally:
        for ev in added:
            subprocess.run(["perf", "probe", "-q", "-d", ev], capture_output=True)
        if os.path.exists(data):
            os.unlink(data)
    open_at, took = {}, {f: [] for f in PROBED}
    this_tick, long_ticks = {}, {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or int(parts[0]) != pid:
            continue
        t = float(parts[1].rstrip(":"))
        ev = parts[2].rstrip(":").split(":", 1)[1]
        if ev.endswith("__return"):
            f = ev[:-len("__return")]
            if f in open_at:
                us = (t - open_at.pop(f)) * 1e6
                took[f].append(us)
                if f != "GW_MainTick":
                    this_tick[f] = this_tick.get(f, 0) + us
                elif us > LONG_TICK_US:
                    worst = max(this_tick, key=this_tick.get) if this_tick else "none"
                    long_ticks[worst] = long_ticks.get(worst, 0) + 1
        else:
            open_at[ev] = t
            if ev == "GW_MainTick":
                this_tick = {}
    took["long"] = long_ticks
    return took


def schedstat_ns(pid):
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0])


def memory(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    held = {"binary and libraries": 0, "heap": 0, "thread stacks": 0, "other anonymous": 0, "other": 0}
    largest = []
    exe = os.path.realpath("/proc/%d/exe" % pid)
    name = None
    stack_guard_next = False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$", line)
            if m:
                perms, name = m.group(1), m.group(2).strip()
                # glibc's thread stacks: an anonymous rw mapping right above
                # its guard page (---p).
                kind = None
                if name.startswith("/"):
                    kind = "binary and libraries"
                elif name == "[heap]":
                    kind = "heap"
                elif name == "[stack]" or (name == "" and stack_guard_next and perms.startswith("rw")):
                    kind = "thread stacks"
                elif name == "":
                    kind = "other anonymous"
                else:
                    kind = "other"
                stack_guard_next = perms == "---p" and name == ""
                current = [kind, name or "[anon]", 0, 0]
                largest.append(current)
                continue
            if line.startswith("Rss:"):
                kb = int(line.split()[1])
                current[2] += kb
                held[current[0]] += kb
            elif line.startswith("Private_Dirty:"):
                current[3] += int(line.split()[1])
    # Private dirty pages are the process's own; clean file pages are shared.
    dirty = {}
    for kind, n, _, d in largest:
        key = (kind, n if n.startswith("/") else "[%s]" % kind)
        dirty[key] = dirty.get(key, 0) + d
    largest = sorted(((k[0], k[1], d) for k, d in dirty.items()), key=lambda x: -x[2])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Pss", "Private_Clean", "Private_Dirty", "Shared_Clean"):
                status["rollup " + k] = v.strip()
    return status, held, largest[:8], exe


def run(root):
    with lan() as (gw, srv), CallServer(SERVER, ns=srv, answer=True) as cs:
        (root / "sim" / "board.conf").write_text(conf())
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        loops = []
        try:
            g.read_console_until(START_LINE, timeout=15)
            if cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=20) is None:
                print("tick full\tnot registered")
                return
            pid = g.pid
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            if comm != "tkrbgw":
                print("tick full\tpid %d is %s, not tkrbgw" % (pid, comm))
                return
            send(cs, ipkts.Message(ipkts.BOARD_CALL_ID, 0x00, b"").pack())
            send(cs, ml.board_attributes(dial_type=0xFF & ~(1 << DIAL_PORT), pulse_rate=0))
            g.control("dsp tone on 150")
            key_ie = mv.encrypt_key(bytes(range(0x30, 0x50)))
            for p in RING_PORTS:
                g.control("ring %d cadence 200 400" % p)
            for p in CALL_PORTS + (DIAL_PORT,):
                send(cs, ml.line_command(cs.call_id(p), ml.CMD_SEIZE))
            for p in CALL_PORTS + RING_PORTS + (DIAL_PORT,):
                cid = cs.call_id(p)
                for stream, d, ssrc in ((1, mv.RX, 0x100 + p), (1, mv.TX, 0x200 + p)):
                    send(cs, mv.connect(cid, SERVER, 40000 + 10 * p, stream, d, ssrc=ssrc, sec=mv.SEC_SRTP, spi=1,
                                        key_ie=key_ie))
            loops = [server_messages(cs), dialling(cs), sms_sends(cs)]
            for lp in loops:
                lp.start()
            time.sleep(3)  # rings confirmed, the first digit and SMS order under way
            channels = len(g.control("dsp channels")) - 1
            legs = len(g.control("relay legs")) - 1
            floor = None
            if os.access(FLOOR, os.X_OK):
                floor = subprocess.Popen([FLOOR], stdout=subprocess.PIPE, text=True,
                                         env=dict(os.environ, TKRB_BENCH_SECONDS=str(SECONDS + 1)))
                time.sleep(1)  # its first expiry comes 1 s after arming
            mark = cs.mark()
            counts0 = [lp.count for lp in loops]
            g.control("ticks timing start")
            cpu0, t0 = schedstat_ns(pid), time.monotonic()
            time.sleep(SECONDS)
            timing = g.control("ticks timing")[0]
            cpu1, t1 = schedstat_ns(pid), time.monotonic()
            counts = [lp.count - c for lp, c in zip(loops, counts0)]
            ins = cs.entries(lambda e: e.dir == "in" and e.kind != "ack", since=mark)
            g.control("ticks timing stop")
            floor_out = floor.communicate(timeout=30)[0] if floor else ""
            # Memory before the probes: a uprobe makes its text page private.
            status, held, largest, exe = memory(pid)
            took = probe_window(pid, exe, PROBE_SECONDS)
            for lp in loops:
                lp.stop.set()
            for lp in loops:
                lp.join(15)
            errors = [lp.error for lp in loops if lp.error]
            t = dict(w.split("=", 1) for w in timing.split()[1:])
            rings = [e for e in ml.events(cs) if e.code == ml.EVT_RING]
            print("tick full: window\t%d s, %s ticks, %d DSP channels, %d relay legs" % (
                SECONDS, t.get("ticks", "?"), channels, legs))
            print("tick full: server messages sent\t%.1f a second" % (counts[0] / (t1 - t0)))
            print("tick full: gateway messages to the server\t%.1f a second (%d ring reports since start)" % (
                len(ins) / (t1 - t0), len(rings)))
            print("tick full: pulse digits dialled / SMS calls ended\t%d / %d" % (counts[1], counts[2]))
            if errors:
                print("tick full: driver errors\t%s" % "; ".join(errors))
            print("tick lateness p50 / p99 / max\t%s / %s / %s us (%s ticks a period or more late)" % (
                t["late_p50_us"], t["late_p99_us"], t["late_max_us"], t["late_ticks"]))
            fl = dict(line.split("\t", 1) for line in floor_out.splitlines() if "\t" in line)
            if fl:
                print("tick floor lateness p50 / p99 / max (same run)\t%s / %s / %s us" % (
                    fl.get("tick floor lateness p50 (us)"), fl.get("tick floor lateness p99 (us)"),
                    fl.get("tick floor lateness max (us)")))
                print("tick lateness / floor, p50 / p99\t%.2f / %.2f" % (
                    float(t["late_p50_us"]) / max(1e-9, float(fl["tick floor lateness p50 (us)"])),
                    float(t["late_p99_us"]) / max(1e-9, float(fl["tick floor lateness p99 (us)"]))))
            print("tick main thread CPU per tick p50 / p99 / max\t%s / %s / %s us" % (
                t["cpu_p50_us"], t["cpu_p99_us"], t["cpu_max_us"]))
            ticks = int(t["ticks"]) or 1
            print("tick main thread CPU per tick mean (hook / schedstat)\t%s / %.2f us (period %d us)" % (
                t["cpu_mean_us"], (cpu1 - cpu0) / 1e3 / ticks, 5000))
            if isinstance(took, str):
                print("tick duties (uprobes)\t%s" % took)
            else:
                n = len(took["GW_MainTick"]) or 1
                for f in PROBED:
                    v = took[f]
                    if not v:
                        print("tick %s\tnot called" % f)
                        continue
                    print("tick %s p50 / p99 / max, share\t%.1f / %.1f / %.1f us, %.1f us a tick (%d calls)" % (
                        f, pct(v, 50), pct(v, 99), max(v), sum(v) / n, len(v)))
                print("tick GW_MainTick over %d us\t%d of %d" % (
                    LONG_TICK_US, sum(1 for v in took["GW_MainTick"] if v > LONG_TICK_US), len(took["GW_MainTick"])))
                if len(PROBED) > 1:
                    print("tick over %d us, by its largest duty\t%s" % (LONG_TICK_US, ", ".join(
                        "%s %d" % kv for kv in sorted(took["long"].items(), key=lambda kv: -kv[1])) or "none"))
            print("gateway RSS / high-water\t%s / %s (%s threads)" % (status.get("VmRSS"), status.get("VmHWM"),
                                                                   status.get("Threads")))
            print("gateway Pss / private clean / private dirty / shared clean\t%s / %s / %s / %s" % tuple(
                status.get("rollup " + k) for k in ("Pss", "Private_Clean", "Private_Dirty", "Shared_Clean")))
            print("gateway RSS held by\t%s" % ", ".join("%s %d kB" % (k, v) for k, v in held.items()))
            print("gateway private dirty, largest\t%s" % ", ".join(
                "%s %d kB" % (os.path.basename(n) if n.startswith("/") else n, kb) for _, n, kb in largest))
        finally:
            for lp in loops:
                lp.stop.set()
            g.stop(timeout=5)
            g.kill()


def main():
    if os.geteuid() != 0:
        print("tick full\tneeds root (makes network namespaces)")
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
