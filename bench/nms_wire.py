"""Statistics reports of the real gateway on the wire (run by scripts/bench;
never by the tests; needs root): five packet slots started together, each
Period 1 (10 s) and Count 7, at the board's 5 ms tick; the lateness of each
report against its slot's 10 s schedule from its first report (the first
goes with the request, the next on the tick's 1 s grid, so up to 1 s early),
and of the periodic ones against their own 10 s grid, p50 and p99.

Prints name<TAB>value lines."""

import contextlib
import os
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer import msg_nms as nms  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from ktspeer.netns import server_lan  # noqa: E402

COUNT = int(os.environ.get("TKRB_BENCH_NMS_COUNT", "7"))
SLOTS = 5
CONF = ("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:14\n"
        "server = 10.10.10.2\n")


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    root = tempfile.mkdtemp(prefix="tkrb-", dir="/tmp")
    os.makedirs(os.path.join(root, "sim"))
    with open(os.path.join(root, "sim", "board.conf"), "w") as f:
        f.write(CONF)
    try:
        with contextlib.ExitStack() as stack:
            gw, srv = stack.enter_context(server_lan("tkrbnmsb", "10.10.10.2"))
            cs = stack.enter_context(CallServer("10.10.10.2", ns=srv))
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
            try:
                assert cs.wait_request(1, timeout=20)
                assert cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=10)
                mark = cs.mark()
                for i in range(SLOTS):
                    cs.send_message(nms.stat_start(bytes([0, 0, 0, i]), nms.PACKET, period=1, count=COUNT))
                assert cs.wait_code(nms.C_STAT, n=SLOTS * COUNT, since=mark, timeout=10 * COUNT + 10)
                late, grid = [], []
                for i in range(SLOTS):
                    mine = [e for e in cs.entries(lambda e: e.dir == "in" and e.code == nms.C_STAT, mark)
                            if nms.decode_stat(e.body).msid == bytes([0, 0, 0, i])]
                    first = mine[0].mono
                    late += [e.mono - (first + 10 * k) for k, e in enumerate(mine) if k > 0]
                    # The periodic reports keep the 1 s grid of the tick: against
                    # the second report's schedule.
                    grid += [e.mono - (mine[1].mono + 10 * (k - 1)) for k, e in enumerate(mine) if k > 1]
                print("0x90 report lateness p50 ms (%d reports)\t%.1f" % (len(late), pct(late, 50) * 1e3))
                print("0x90 report lateness p99 ms\t%.1f" % (pct(late, 99) * 1e3))
                print("0x90 report lateness max ms\t%.1f" % (max(late) * 1e3))
                print("0x90 periodic lateness vs its 10 s grid p50 ms (%d)\t%.1f" % (len(grid), pct(grid, 50) * 1e3))
                print("0x90 periodic lateness vs its 10 s grid p99 ms\t%.1f" % (pct(grid, 99) * 1e3))
            finally:
                g.stop(timeout=5)
                g.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
