"""The status request round trip of the real gateway against the test call
server, at the board's 5 ms tick, on the veth pair of the system tests (run
by scripts/bench as root; never by the tests):

  status   a status request (0x00) sent to its reply received, one at a
           time, p50 / p99 / max; the dispatcher takes one message a tick,
           so a reply waits up to a tick plus the transport's queues
  burst    40 requests sent at once: the first sent to the 40th reply

Times are the call server's monotonic clock, so they include the Python
peer's own scheduling. Prints name<TAB>value lines."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer import msg_calls  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf, lan  # noqa: E402

TICK = 0.005
REQUESTS = int(os.environ.get("TKRB_BENCH_STATUS", "300"))
BURST = 40


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def replies(cs, since):
    return cs.entries(lambda e: e.dir == "in" and e.code == msg_calls.C_STATUS and e.kind != "ack", since)


def run(root):
    with lan() as (gw, srv), CallServer(SERVER, ns=srv, answer=True) as cs:
        (root / "sim" / "board.conf").write_text(conf())
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        try:
            g.read_console_until(START_LINE, timeout=15)
            if cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=15) is None:
                print("status\tthe gateway did not register")
                return
            times = []
            for i in range(REQUESTS):
                mark = cs.mark()
                sent = cs.send_message(msg_calls.status_request(), kind="status")
                got = cs.wait(lambda e: e.dir == "in" and e.code == msg_calls.C_STATUS and e.kind != "ack", timeout=2,
                              since=mark)
                if got is None:
                    print("status\tno reply to request %d" % i)
                    return
                times.append(got.mono - sent.mono)
            print("status: request to reply, %d requests, p50 / p99 / max\t%.2f / %.2f / %.2f ms (1 tick = %.0f ms)"
                  % (REQUESTS, pct(times, 50) * 1e3, pct(times, 99) * 1e3, max(times) * 1e3, TICK * 1e3))
            time.sleep(0.2)
            mark = cs.mark()
            t0 = time.monotonic()
            for _ in range(BURST):
                cs.send_message(msg_calls.status_request(), kind="status")
            last = cs.wait(lambda e: e.dir == "in" and e.code == msg_calls.C_STATUS and e.kind != "ack", n=BURST,
                           timeout=10, since=mark)
            if last is None:
                print("burst\t%d of %d replies" % (len(replies(cs, mark)), BURST))
                return
            print("burst: first sent to reply %d\t%.1f ms (%d ticks = %.0f ms)" % (
                BURST, (last.mono - t0) * 1e3, BURST, BURST * TICK * 1e3))
        finally:
            g.stop(timeout=5)
            g.kill()


def main():
    if os.geteuid() != 0:
        print("status\tneeds root (makes network namespaces)")
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
