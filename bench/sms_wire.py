"""SMS calls of the real gateway against the simulated SMS centre
(ktspeer.smsc) answering at once (run by scripts/bench as root; never by
the tests), in protocols 1, 2 and KT, each way:

- the call's duration: the call server's 0xB1 to the 0xBA it gets (send),
  or its 0xB0 to the 0xB9 (receive), beside the sum of the protocol's
  timers on that path (the dialling's 1 s included; the DSP's tone-,
  transmit- and caller-ID-complete indications at once);
- a DSP indication (the centre's answer, timed just before its control
  command) to the gateway's next record of the exchange (its `us=` stamp,
  the same monotonic clock), p50 and p99: as measured, and beyond the
  step's own timer (0 to 20 ticks of 10 ms; a timer fires on an SMS tick,
  so up to 10 ms of the remainder is that tick's wait).

The centre polls the DSP's log every 10 ms through the control socket, so
each of its steps adds that to a call's duration. TKRB_BENCH_SMS_ROUNDS
calls (5) per protocol and way, on a gateway of 5 ms main ticks with the
default timers (T10 700 ms, ACK-C 230 ms, ACK-F 180 ms).

Prints name<TAB>value lines."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import wait_until  # noqa: E402
from ktspeer import msg_calls, msg_sms, smsc_kt, smsc_p1, smsc_p2  # noqa: E402
from ktspeer.smsc import Centre, Step, cas, completes, data, dll, kind, loop, port_channel, setup, \
    start_receive, start_send  # noqa: E402
from test_sms_p2 import sms_gateway  # noqa: E402

ROUNDS = int(os.environ.get("TKRB_BENCH_SMS_ROUNDS", "5"))
DIAL = "1549"
PEER = "0101234567"
CENTRES = {1: "0421200", 2: "900716801", 3: "01549"}
TICK = 0.01


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


# Each flow: (the centre's script, the gateway's timer in ticks before its
# reaction to each of the centre's answers in turn, the sum of the timers
# on the whole path in s).
def p1_send():
    s = smsc_p1
    return (s.dialled() + s.say(s.est(), 0) + s.expect(s.DATA) + s.say(s.ack(), 0) + s.expect(s.REL, listening=False),
            [s.T_REPLY, s.T_REPLY], 1.0 + 0.1 + 0.1 + 0.3)


def p1_receive():
    s = smsc_p1
    tpdu = s.deliver("bench", number="0555123456")
    return s.expect(s.EST, 5) + s.say(s.data(tpdu), 0) + s.expect(s.ACK) + s.say(s.rel(), 0), [s.T_REPLY], \
        0.7 + 0.1 + 0.01


def p2_send():
    p = smsc_p2
    return ([Step(setup(1), 4),
             Step(None, answer=data(p.est())),
             Step(dll(p.INFO_MO), 2, answer=data(p.ack(0))),
             Step(dll(p.REL), 2, answer=data(p.ack(None)))], [20, 20], 1.0 + 0.2 + 0.2 + 3.5)


def p2_receive():
    p = smsc_p2
    return ([Step(dll(p.EST), 2, answer=data(p.info_mt("bench", stamp="12271050", cli="1"))),
             Step(dll(p.ACK1), 2, answer=data(p.rel())),
             Step(dll(p.ACK0), 2)], [20, 20], 0.2 + 0.2 + 0.2 + 3.5)


def kt_send():
    k = smsc_kt
    return ([Step(setup(3), 4), Step(setup(28), 1, answer=cas()), Step(kind("ack_tone"), 1),
             Step(setup(0), 2, answer=data(k.cam(k.CAM_SEND))),
             Step(kind("kt_msg"), 1, answer=data(k.release(True)))], [1, 5], 1.0 + 0.01 + 0.05 + 0.1)


def kt_receive():
    k = smsc_kt
    return ([Step(setup(28), 2, answer=cas()), Step(kind("ack_tone"), 1),
             Step(setup(0), 2, answer=data(k.cam(k.CAM_RECEIVE))), Step(kind("ack_c"), 1),
             Step(kind("kt_stop"), 2, answer=data(k.short_message("bench", seq=1, stamp="202612271050"))),
             Step(kind("ack_f"), 1), Step(kind("kt_stop"), 2)], [1, 0, 0], 0.01 + 0.23 + 0.18 + 1.6)


FLOWS = [("p1", 1, "send", p1_send), ("p1", 1, "receive", p1_receive), ("p2", 2, "send", p2_send),
         ("p2", 2, "receive", p2_receive), ("kt", 3, "send", kt_send), ("kt", 3, "receive", kt_receive)]


def reactions(seen, timers):
    """(latency, latency beyond the step's timer) of each answer to the
    next record a step waited for."""
    out, pending = [], None
    for s in seen:
        if s.record is not None and pending is not None:
            lat = s.record.t - pending
            out.append((lat, lat - timers[len(out)] * TICK if len(out) < len(timers) else None))
            pending = None
        if s.answered is not None:
            pending = s.answered
    return [o for o in out if o[1] is not None]


def one_call(g, cs, port, protocol, way, flow):
    script, timers, _ = flow()
    if way == "send":
        c = Centre(g, port)
        n0, mark, order, ch = start_send(g, cs, port, DIAL, protocol=protocol, numbers=[PEER], text="bench",
                                         second="0421")
        code = msg_sms.C_RESULT
    else:
        n0, mark, order = start_receive(g, cs, port, protocol, CENTRES[protocol])
        c = Centre(g, port, since=n0)
        code = msg_sms.C_DATA
    seen = c.run(script)
    end = msg_calls.wait_port_code(cs, code, port=port, timeout=10, since=mark)
    if end is None:
        raise RuntimeError("no report %#x" % code)
    status = msg_sms.decode_result(end.body) if code == msg_sms.C_RESULT else msg_sms.decode_data(end.body).status
    if status != 0:
        raise RuntimeError("status %d" % status)
    return end.mono - order.mono, reactions(seen, timers)


def run():
    with sms_gateway() as (g, cs, next_port):
        completes(sms=0, cid=0, tone=0).send(g, 0)
        lat_all = {}
        for name, protocol, way, flow in FLOWS:
            durations = []
            for _ in range(ROUNDS):
                port = next_port()
                if not wait_until(lambda: port_channel(g, port) is None and loop(g, port) == "open", 8):
                    raise RuntimeError("port %d stays busy" % port)
                d, lats = one_call(g, cs, port, protocol, way, flow)
                durations.append(d)
                lat_all.setdefault(name, []).extend(lats)
            timers = flow()[2]
            print("sms %s %s: order to report p50\t%.3f s (timers %.3f s, over %.0f ms)" % (
                name, way, pct(durations, 50), timers, (pct(durations, 50) - timers) * 1e3))
            print("sms %s %s: order to report max\t%.3f s" % (name, way, max(durations)))
            time.sleep(0.1)
        for name, lats in lat_all.items():
            raw = [a for a, _ in lats]
            beyond = [b for _, b in lats]
            print("sms %s: indication to next record p50 / p99\t%.1f / %.1f ms" % (
                name, pct(raw, 50) * 1e3, pct(raw, 99) * 1e3))
            print("sms %s: beyond the step's timer p50 / p99\t%.1f / %.1f ms (%d answers)" % (
                name, pct(beyond, 50) * 1e3, pct(beyond, 99) * 1e3, len(beyond)))
        print("sms: cores\t%d" % os.cpu_count())


if __name__ == "__main__":
    run()
