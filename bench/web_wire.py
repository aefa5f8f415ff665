"""The real gateway's web server over a veth from a peer namespace (run by
scripts/bench; never by the tests; needs root): latency of a 2 KB page and
of a redirect (p50, p99), one connection's throughput on a larger page
against the server's 2048 bytes per 50 ms pause, requests per second over
the three client slots, and the rate of a 1 MB upload.

Prints name<TAB>value lines."""

import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import DEFAULT_CONF, Gateway  # noqa: E402
from web_peer import copy_pages, exchange, inside, lan, session, wait_web  # noqa: E402

N = int(os.environ.get("TKRB_BENCH_WEB_N", "60"))


def timed(fn, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return out


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    root = tempfile.mkdtemp(prefix="tkrb-", dir="/tmp")
    os.makedirs(os.path.join(root, "sim"))
    with open(os.path.join(root, "sim", "board.conf"), "w") as f:
        f.write(DEFAULT_CONF)
    copy_pages(root)
    http = os.path.join(root, "home", "http")
    with open(os.path.join(http, "kb2.gif"), "wb") as f:
        f.write(b"G" * 2048)
    with open(os.path.join(http, "big.gif"), "wb") as f:
        f.write(b"B" * 200_000)
    try:
        with lan() as (gw, peer):
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
            try:
                with inside(peer):
                    assert wait_web()
                    req = b"GET /kb2.gif HTTP/1.0\r\n\r\n"
                    lat = timed(lambda: exchange(req), N)
                    print("web 2 KB page p50 ms\t%.1f" % (pct(lat, 50) * 1e3))
                    print("web 2 KB page p99 ms\t%.1f" % (pct(lat, 99) * 1e3))
                    body = b".REDIRECT=index.htm"
                    post = (b"POST /x.htm HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
                    lat = timed(lambda: exchange(post), N)
                    print("web redirect p50 ms\t%.1f" % (pct(lat, 50) * 1e3))
                    print("web redirect p99 ms\t%.1f" % (pct(lat, 99) * 1e3))
                    t = time.perf_counter()
                    got = exchange(b"GET /big.gif HTTP/1.0\r\n\r\n", timeout=60)
                    dt = time.perf_counter() - t
                    print("web one connection KB/s\t%.1f (limit 2048 B per 50 ms: 41.0)" % (len(got) / dt / 1e3))
                    count = [0]
                    end = time.monotonic() + 5

                    def client():
                        while time.monotonic() < end:
                            exchange(req)
                            count[0] += 1

                    threads = [threading.Thread(target=client) for _ in range(3)]
                    t = time.perf_counter()
                    for th in threads:
                        th.start()
                    for th in threads:
                        th.join()
                    print("web requests/s over 3 slots\t%.1f" % (count[0] / (time.perf_counter() - t)))
                    s = session("10.10.10.2")
                    s.post("http://10.10.10.20/password.htm", data=[("NEWPASSWORD", "bench-pw")])
                    s.post("http://10.10.10.20/password.htm", data=[(".PASSWORD", "bench-pw")])
                    data = os.urandom(1 << 20)
                    t = time.perf_counter()
                    r = s.post("http://10.10.10.20/upload.htm", files={"IMAGE_UPLOAD": ("QX47W_b.rom", data)},
                               timeout=120)
                    dt = time.perf_counter() - t
                    assert b"upfail.htm" in r.content, r.content
                    print("web 1 MB upload KB/s\t%.1f" % (len(data) / dt / 1e3))
            finally:
                g.stop(timeout=5)
                g.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
