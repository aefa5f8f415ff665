"""The trunk lines of the real gateway against the test call server, at the
board's 5 ms tick, on the veth pair of the registration system tests (run
by scripts/bench as root; never by the tests):

  ring      the first ring read (the port's LED going off in the QMX
            timeline, the tick that read it) to 0xA0 at the call server,
            against 175 ms (35 ticks)
  ringstop  the end of the last burst (the LED back on) to 0xA1 at the
            call server, against 6 s (1200 ticks)
  stall     eight ports confirmed ringing in the same tick (each makes its
            DSP connection in that tick): the longest gap between two ticks
            around it, against the ticks before (the sampler of
            registration.py)
  pulses    break and make lengths from the timeline's microseconds, p50
            and p99 deviation from nominal, at PulseRate 0 and 2 (the board
            attributes make port 2 dial by pulses; without them the port
            dials by DTMF and nothing is measured)

Prints name<TAB>value lines."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)

import qmx_line  # noqa: E402
from conftest import Gateway  # noqa: E402
from ktspeer import msg_line as ml  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from registration import TickSampler, pct, tick_times  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf, lan  # noqa: E402

TICK_MS = 5.0
RUNS = int(os.environ.get("TKRB_BENCH_RINGS", "5"))
DIGITS = int(os.environ.get("TKRB_BENCH_DIGITS", "6"))


def led_changes(g, port):
    """(ms, led on) of the port's LED at each change, from the timeline."""
    bit = 1 << (2 * (port % 4))
    out, last = [], None
    for f in qmx_line.read(g):
        if f.cs != port // 4 + 1:
            continue
        on = bool(f.led & bit)
        if on != last:
            out.append((f.us / 1000.0, on))
            last = on
    return out


def send(cs, message):
    e = cs.send_message(message)
    cs.wait_acked(e)
    return e


def rings(g, cs):
    lat, stop = [], []
    for i in range(RUNS):
        port = i % 8
        mark = cs.mark()
        g.control("relays log clear")
        g.control("ring %d cadence 200 100 1" % port)  # one 1 s burst
        ring = ml.wait_event(cs, ml.EVT_RING, port, timeout=5, since=mark)
        end = ml.wait_event(cs, ml.EVT_RINGSTOP, port, timeout=10, since=mark)
        if ring is None or end is None:
            print("ring\tno event on port %d" % port)
            return
        leds = led_changes(g, port)
        off = next(ms for ms, on in leds if not on)
        back = next(ms for ms, on in leds if on and ms > off)
        lat.append(ring.mono * 1000 - off)
        stop.append(end.mono * 1000 - back)
    print("ring: first ring read to 0xA0 p50 / max\t%.1f / %.1f ms (against 175 ms)" % (pct(lat, 50), max(lat)))
    print("ringstop: last burst to 0xA1 p50 / max\t%.3f / %.3f s (against 6 s)" %
          (pct(stop, 50) / 1000, max(stop) / 1000))


def stall(g, cs, root):
    sampler = TickSampler(str(root / "run" / "board.sock"))
    sampler.start()
    time.sleep(0.5)
    # Held together by a stalled tick, all eight rings start on one read.
    g.control("stall 100")
    for p in range(8):
        g.control("ring %d on" % p)
    time.sleep(1.0)
    sampler.stop.set()
    sampler.join(5)
    for p in range(8):
        g.control("ring %d off" % p)
    seen = tick_times(sampler.samples)
    ks = sorted(seen)
    gaps = [(seen[b] - seen[a]) * 1000 for a, b in zip(ks, ks[1:])]
    if len(gaps) < 100:
        print("stall\ttoo few ticks sampled")
        return
    # The stall itself is the longest gap; the confirmation comes 9 ticks
    # after the ticks it owed have run.
    i = max(range(len(gaps)), key=lambda k: gaps[k])
    after = gaps[i + 1:i + 60]
    before = gaps[:max(1, i - 5)]
    print("stall: tick gap before p50 / max\t%.2f / %.2f ms" % (pct(before, 50), max(before)))
    print("stall: longest tick gap after 8 ports ring (confirmation)\t%.2f ms" % max(after))
    time.sleep(7)  # the ring stops


def pulses(g, cs, rate):
    port = 2
    send(cs, ml.board_attributes(dial_type=0xFF & ~(1 << port), pulse_rate=rate))
    time.sleep(0.1)
    mark = cs.mark()
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_SEIZE))
    g.control("relays log clear")
    for n in range(DIGITS):
        send(cs, ml.dial(cs.call_id(port), 10))
        if ml.wait_event(cs, ml.EVT_DIALDONE, port, timeout=5, since=mark, n=n + 1) is None:
            print("pulses %d\tno dial done: the port does not dial by pulses" % rate)
            send(cs, ml.line_command(cs.call_id(port), ml.CMD_RELEASE))
            return
    log = qmx_line.decode(qmx_line.changes(qmx_line.read(g), port))
    send(cs, ml.line_command(cs.call_id(port), ml.CMD_RELEASE))
    ml.wait_event(cs, ml.EVT_RELEASE, port, timeout=5, since=mark)
    brk, make, _ = qmx_line.nominal(rate)
    db = [abs(b - brk) for d in log.digits for b in d.breaks]
    dm = [abs(m - make) for d in log.digits for m in d.makes]
    if not db or not dm:
        print("pulses %d\tno pulses on the line" % rate)
        return
    print("pulses %d: break %d ms deviation p50 / p99 (%d)\t%.2f / %.2f ms" % (rate, brk, len(db), pct(db, 50),
                                                                              pct(db, 99)))
    print("pulses %d: make %d ms deviation p50 / p99 (%d)\t%.2f / %.2f ms" % (rate, make, len(dm), pct(dm, 50),
                                                                             pct(dm, 99)))


def run(root):
    with lan() as (gw, srv), CallServer(SERVER, ns=srv, answer=True) as cs:
        (root / "sim" / "board.conf").write_text(conf())
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        try:
            g.read_console_until(START_LINE, timeout=15)
            if cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=20) is None:
                print("trunk lines\tnot registered")
                return
            rings(g, cs)
            stall(g, cs, root)
            for rate in (0, 2):
                pulses(g, cs, rate)
        finally:
            g.stop(timeout=5)
            g.kill()


def main():
    if os.geteuid() != 0:
        print("trunk lines\tneeds root (makes network namespaces)")
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
