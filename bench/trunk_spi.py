"""SPI traffic of the real gateway's trunk scan per main tick, on the
simulated board (run by scripts/bench; never by the tests): the status
reads and the relay frames per chip over a few seconds of ticking, against
the ticks the watchdog refreshes count (one refresh every fifth tick), on
the 8-port board and on the 4-port board (dsp_type 31).

Prints name<TAB>value lines."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import DEFAULT_CONF, Gateway, wait_until  # noqa: E402

SECONDS = float(os.environ.get("TKRB_BENCH_SECONDS", "4"))


def values(line):
    return dict(w.split("=", 1) for w in line.split()[1:])


def sample(g):
    """(status reads per chip, relay frames per chip, watchdog refreshes)."""
    inputs = [values("ok " + line) for line in g.control("inputs")[1:]]
    frames = [int(n) for n in values(g.control("relays")[0])["frames"].split(",")]
    refreshes = int(values(g.control("watchdog")[0])["refreshes"])
    return [int(inputs[0]["reads"]), int(inputs[4]["reads"])], frames, refreshes


def measure(name, conf):
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    (root / "sim" / "board.conf").write_text(conf)
    g = Gateway(root)
    try:
        # Past the first tick and the timer's first second.
        if not wait_until(lambda: sum(sample(g)[1]) > 100, 20):
            print("%s\tthe gateway did not tick" % name)
            return
        r0, f0, w0 = sample(g)
        time.sleep(SECONDS)
        r1, f1, w1 = sample(g)
        ticks = (w1 - w0) * 5
        if ticks <= 0:
            print("%s\tno ticks counted" % name)
            return
        reads = sum(r1) - sum(r0)
        writes = sum(f1) - sum(f0)
        print("%s ticks\t%d" % (name, ticks))
        print("%s SPI reads per tick\t%.2f (chip 1 %.2f, chip 2 %.2f)" % (
            name, reads / ticks, (r1[0] - r0[0]) / ticks, (r1[1] - r0[1]) / ticks))
        print("%s SPI writes per tick\t%.2f (chip 1 %.2f, chip 2 %.2f)" % (
            name, writes / ticks, (f1[0] - f0[0]) / ticks, (f1[1] - f0[1]) / ticks))
    finally:
        g.stop(timeout=5)
        g.kill()
        shutil.rmtree(root, ignore_errors=True)


def main():
    measure("trunk 8-port", DEFAULT_CONF)
    measure("trunk 4-port", DEFAULT_CONF + "dsp_type = 31\n")


if __name__ == "__main__":
    main()
