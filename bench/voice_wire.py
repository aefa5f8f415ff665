"""Voice paths of the real gateway at the board's 5 ms tick, the test call
server and an IP peer in the server's namespace on the veth pair of the
voice system tests (run by scripts/bench as root; never by the tests):

  first    a first connect of an idle port (receive, SRTP from IE 0x55):
           the connect datagram sent to the last DSP command it caused
           (the tick stall), with the DSP commands and relay requests
  later    the same for a connect with the connection made (transmit), a
           disconnect, and the largest gap between main ticks around each
           step (ticks seen through the trunk scan's status reads)
  t38      0x60 255 sent to the fax thread's last DSP command

Times: the call server's and the gateway's CLOCK_MONOTONIC (the DSP and
relay logs' us= stamps). Prints name<TAB>value lines."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)

from conftest import Gateway  # noqa: E402
from ktspeer import ipkts, msg_voice as mv  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from ktspeer.netns import server_lan  # noqa: E402
from test_identity import make_store  # noqa: E402
from test_registration_gateway import SERVER, START_LINE, conf  # noqa: E402
import registration as reg  # noqa: E402

ROUNDS = int(os.environ.get("TKRB_BENCH_VOICE_ROUNDS", "7"))


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")


def stamps(g, what):
    out = []
    for line in g.control(what)[1:]:
        for part in line.split():
            if part.startswith("us="):
                out.append(int(part[3:]))
    return out


def step(g, cs, msg, settle=0.25):
    """(stall ms, DSP commands, relay requests) of one message."""
    t0 = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
    e = cs.send_message(msg)
    cs.wait_acked(e)
    time.sleep(settle)
    sent = int(e.mono * 1e6)
    d = [t for t in stamps(g, "dsp log") if t >= t0]
    r = [t for t in stamps(g, "relay log") if t >= t0]
    last = max(d + r) if d or r else sent
    return (last - sent) / 1e3, len(d), len(r)


def run(root):
    home = root / "home"
    home.mkdir()
    (home / "config1").write_bytes(make_store({}, gen=7))
    (home / "config2").write_bytes(make_store({}, gen=6))
    with server_lan("tkrbvbench", SERVER) as (gw, srv), CallServer(SERVER, ns=srv, answer_ies={"t38": True}) as cs:
        (root / "sim" / "board.conf").write_text(conf())
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        try:
            g.read_console_until(START_LINE, timeout=15)
            if cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=15) is None:
                print("voice\tnot registered")
                return
            cs.wait_acked(cs.send_message(ipkts.Message(ipkts.BOARD_CALL_ID, 0x00, b"").pack()))
            key_ie = mv.encrypt_key(bytes(range(0x30, 0x50)))
            sampler = reg.TickSampler(str(root / "run" / "board.sock"))
            sampler.start()
            time.sleep(0.3)
            res = {"first": [], "tx": [], "disc": []}
            windows = []
            for i in range(ROUNDS):
                port = 1 + i % 7
                cid = cs.call_id(port)
                a = time.monotonic()
                res["first"].append(step(g, cs, mv.connect(cid, SERVER, 40000 + 10 * port, 1, mv.RX, ssrc=0x100 + i,
                                                           sec=mv.SEC_SRTP, spi=1, key_ie=key_ie)))
                res["tx"].append(step(g, cs, mv.connect(cid, SERVER, 40000 + 10 * port, 1, mv.TX, ssrc=0x200 + i,
                                                        sec=mv.SEC_SRTP, spi=1, key_ie=key_ie)))
                res["disc"].append(step(g, cs, mv.disconnect(cid, 1, mv.TX)))
                step(g, cs, mv.disconnect(cid, 1, mv.RX))
                windows.append((a, time.monotonic()))
            t38 = step(g, cs, mv.fax_tone(cs.call_id(1), 255), settle=0.6)
            sampler.stop.set()
            sampler.join(5)
            times = sorted(reg.tick_times(sampler.samples).items())
            gaps = []
            for a, b in windows:
                ts = [t for _, t in times if a <= t <= b]
                if len(ts) > 1:
                    gaps.append(max(y - x for x, y in zip(ts, ts[1:])) * 1e3)
            for name, label in (("first", "first rx connect of an idle port (SRTP)"),
                                ("tx", "tx connect, connection made (SRTP)"), ("disc", "tx disconnect")):
                v = res[name]
                print("voice: %s stall p50 / p99\t%.1f / %.1f ms" % (label, pct([x[0] for x in v], 50),
                                                                   pct([x[0] for x in v], 99)))
                print("voice: %s DSP commands / relay requests\t%d / %d" % (label, v[0][1], v[0][2]))
            if gaps:
                print("voice: largest tick gap per round p50 / p99\t%.1f / %.1f ms (tick 5 ms)" % (pct(gaps, 50),
                                                                                            pct(gaps, 99)))
            print("voice: 0x60 255 to the fax thread's last DSP command\t%.1f ms (%d DSP commands)" % (t38[0], t38[1]))
        finally:
            g.stop(timeout=5)
            g.kill()


def main():
    if os.geteuid() != 0:
        print("voice\tneeds root (makes network namespaces)")
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
