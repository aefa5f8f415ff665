"""A detected DTMF digit of the real gateway to its 0xAA at the test call
server (run by scripts/bench as root; never by the tests): the gateway is
registered and configured on the veth pair of the registration system
tests, a port has dialled its first digits, and then `dsp detect PORT 5 20`
on the control socket raises the DSP's tone report; the time is from the
command sent to the 0xAA logged by the call server (both this process's
monotonic clock), p50 and p99 over TKRB_BENCH_DIGITS digits (200).

It includes the control socket's round trip, the simulated DSP's sending,
the library's receive thread, up to one 5 ms tick until the port timers
take the flag, the transport and the Python peer's own scheduling.

Prints name<TAB>value lines."""

import os
import shutil
import sys
import tempfile
import pathlib
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer import ipkts, msg_tones  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf, lan  # noqa: E402

DIGITS = int(os.environ.get("TKRB_BENCH_DIGITS", "200"))
PORT = 2


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def digit_report(cs, since):
    return cs.wait(msg_tones.is_report(msg_tones.C_DIGIT, cs.call_id(PORT)), timeout=1, since=since)


def run(root):
    with lan() as (gw, srv), CallServer(SERVER, ns=srv, configure=False) as cs:
        (root / "sim" / "board.conf").write_text(conf())
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        try:
            g.read_console_until(START_LINE, timeout=15)
            req = cs.wait_request(1, timeout=15)
            if req is None:
                print("digit\tno registration request")
                return
            cs.send_answer(req)
            sent = cs.send_tables(cpt=True)
            if not cs.wait_acked(sent[-1], timeout=5):
                print("digit\tthe tables were not acknowledged")
                return
            # Three dial digits open the port's receive side to detected digits.
            for d in (1, 2, 3):
                cs.send_message(ipkts.Message(cs.call_id(PORT), msg_tones.C_DIAL,
                                              ipkts.ie(msg_tones.IE_TONE_RING_TYPE, d).pack()).pack())
            ready = False
            for _ in range(40):
                since = cs.mark()
                if g.control("dsp detect %d d 20" % PORT)[0] == "ok" and digit_report(cs, since):
                    ready = True
                    break
                time.sleep(0.05)
            if not ready:
                print("digit\tno digit reported")
                return
            time.sleep(0.3)
            lat = []
            with g.connect() as s:
                f = s.makefile("rb")
                for _ in range(DIGITS):
                    since = cs.mark()
                    t0 = time.monotonic()
                    s.sendall(b"dsp detect %d 5 20\n" % PORT)
                    f.readline()
                    e = digit_report(cs, since)
                    if e is not None:
                        lat.append(e.mono - t0)
                    time.sleep(0.04)
            if not lat:
                print("digit\tno report")
                return
            print("digit: dsp detect to 0xAA p50\t%.2f ms" % (pct(lat, 50) * 1e3))
            print("digit: dsp detect to 0xAA p99\t%.2f ms" % (pct(lat, 99) * 1e3))
            print("digit: reports\t%d of %d" % (len(lat), DIGITS))
        finally:
            g.stop(timeout=5)
            g.kill()


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
