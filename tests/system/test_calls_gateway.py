"""The real tkrbgw's reports and attributes, seen from the test call server:
the status reply byte for byte on both boards, the line attribute that
picks a port's codec parameter set, the cabinet check with the simulated
power-supply controller on the console pty, the LED blink switch, and a
caller-ID block from the simulated DSP reported as 0xAE.

The gateway's eth0 is one end of a veth pair whose other end holds the call
server's address (as in test_registration_gateway.py).

Some behaviours need the trunk line state machine (ringing); their tests
are marked `needs_ringing` and skip until ringing is reported at all."""

import contextlib
import os
import re
import struct
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import ipkts, msg_calls
from ktspeer.callserver import CallServer
from ktspeer.netns import server_lan

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_MAC = "02:00:00:10:10:14"
START_LINE = "[TIME] "
LF, CAN, ACK, SUB, CR = b"\n", b"\x18", b"\x06", b"\x1a", b"\r"


def conf(extra=""):
    return ("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = %s\nserver = %s\n"
            % (GW_MAC, SERVER)) + extra


@pytest.fixture
def calls(gateway):
    """start(extra_conf="", **CallServer options) -> (gateway, call server)
    once the gateway registered and took the ring tables."""
    stack = contextlib.ExitStack()

    def start(extra="", **cs_kw):
        gw, srv = stack.enter_context(server_lan("tkrbcall", SERVER))
        cs = stack.enter_context(CallServer(SERVER, ns=srv, **cs_kw))
        g = gateway(conf=conf(extra), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        g.read_console_until(START_LINE, timeout=15)
        assert cs.wait_request(1, timeout=15) is not None, "no registration request"
        assert cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=5), "tables not acknowledged"
        return g, cs

    yield start
    stack.close()


def send(cs, message, kind):
    e = cs.send_message(message, kind=kind)
    assert cs.wait_acked(e, timeout=3) is not None, "%s not acknowledged" % kind
    return e


def expected_status(ports, status_byte):
    first = 8 - ports
    rtp = b"".join(struct.pack(">BHH", p + 1, 8002 + 4 * p, 8004 + 4 * p) for p in range(first, 8))
    rtcp = b"".join(struct.pack(">BHH", p + 1, 8003 + 4 * p, 8005 + 4 * p) for p in range(first, 8))
    return (bytes([0x06, 1, 0x72, 0x17, len(rtp)]) + rtp + bytes([0x18, len(rtcp)]) + rtcp +
            bytes([0x01, 6]) + ipkts.mac6(GW_MAC) + bytes([0x02, 4, 10, 10, 10, 20]) + bytes([0x07, 2, 0x15, 0xD4]) +
            bytes([0x08, 1, ports, 0x0C, 4]) + b"60Be" + bytes([0x37, 11]) + b"(18/DEC/12)" +
            bytes([0x43, 1, 8, 0x39, 1, status_byte, 0x7F, 3, 3, 1, 1]))


@pytest.mark.parametrize("ports,extra", [(8, ""), (4, "dsp_type = 0x31\n")], ids=["8 ports", "4 ports"])
def test_status_reply_byte_for_byte(calls, ports, extra):
    g, cs = calls(extra)
    assert g.control("status 5a") == ["ok"]
    since = cs.mark()
    send(cs, msg_calls.status_request(), "status")
    first = 8 - ports
    reply = msg_calls.wait_port_code(cs, msg_calls.C_STATUS, port=first, timeout=5, since=since)
    assert reply is not None, "no status reply on port %d" % first
    assert reply.body == expected_status(ports, 0x5A), reply.body.hex()
    st = msg_calls.decode_status(reply.body)
    assert st.ports == ports and [r[0] for r in st.rtp] == list(range(first + 1, 9))
    assert len(reply.body) == (138 if ports == 8 else 98)


def codec(g, port):
    line = g.control("codec %d" % port)[0]
    assert line.startswith("ok "), line
    return dict(w.split("=", 1) for w in line.split()[1:])


def test_line_attribute_35_picks_that_port_s_codec_set(calls):
    # The nation code loads a country's coefficient sets, whose five
    # parameter sets differ (the load-time set has one set five times).
    g, cs = calls(answer_ies={"nation": 0x45FF})
    load_time_ax = "b1,37,42,7a"  # the gain of the set the chips get at start-up
    assert wait_until(lambda: codec(g, 2)["ax"] != load_time_ax and codec(g, 3)["ax"] != load_time_ax, 5), \
        "no country set loaded"
    before, other = codec(g, 2), codec(g, 3)
    send(cs, msg_calls.line_attributes(cs.call_id(2), [(msg_calls.LA_CODEC_PARA, 3)]), "line attr")
    assert wait_until(lambda: codec(g, 2) != before, 5), before
    changed = codec(g, 2)
    assert codec(g, 3) == other, "another port's set changed"
    # Back to set 1: the registers the port started with.
    send(cs, msg_calls.line_attributes(cs.call_id(2), [(msg_calls.LA_CODEC_PARA, 1)]), "line attr")
    assert wait_until(lambda: codec(g, 2) == before, 5), (codec(g, 2), changed)


def frame(text):
    return LF + LF + text + LF + LF + CAN


def drain(fd, until=None, seconds=2.0):
    """The bytes the board sends on the line, up to `until` or seconds."""
    got = bytearray()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            b = os.read(fd, 4096)
            if b:
                got.extend(b)
                if until is not None and until in got:
                    break
                continue
        except (BlockingIOError, OSError):
            pass
        time.sleep(0.01)
    return bytes(got)


def test_cabinet_check_reports_the_power_supply_frames(calls):
    g, cs = calls()
    fd = g.tty()
    drain(fd, seconds=0.2)
    # Check on with cabinet 42: the monitor takes the line and tells the
    # controller its number; the controller's answer is not reported.
    since = cs.mark()
    send(cs, msg_calls.board_attributes([msg_calls.cabinet(1, 42)]), "board attr")
    setcn = SUB + b"setcn 042" + CR  # sent a character at a time
    out = drain(fd, until=setcn, seconds=5)
    assert setcn in out, out
    os.write(fd, frame(b"MC042 SET OK"))
    drain(fd, until=ACK, seconds=2)
    os.write(fd, frame(b"MC042 AC OK"))
    assert ACK in drain(fd, until=ACK, seconds=3)
    rep = msg_calls.wait_port_code(cs, msg_calls.C_PSU_REPORT, port=0, timeout=5, since=since)
    assert rep is not None, "no power-supply report"
    assert msg_calls.decode_psu(rep.body) == b"MC042 AC OK"
    assert len(msg_calls.wait_all(cs, msg_calls.C_PSU_REPORT, since)) == 1, "the answer was reported"

    # Check off: the line is the console's again, frames are neither read nor sent.
    send(cs, msg_calls.board_attributes([msg_calls.cabinet(0)]), "board attr")
    time.sleep(0.3)
    drain(fd, seconds=0.2)
    os.write(fd, frame(b"MC042 AC FAIL"))
    assert ACK not in drain(fd, seconds=0.8)
    assert len(msg_calls.wait_all(cs, msg_calls.C_PSU_REPORT, since)) == 1


def led_changes(g, cs_no):
    lines = g.control("relays log")[1:]
    out = []
    for line in lines:
        v = dict(w.split("=", 1) for w in line.split())
        if v.get("cs") == str(cs_no):
            out.append(v["led"])
    return out


def test_led_blink_is_on_when_idle(calls):
    g, cs = calls()
    g.control("relays log clear")
    time.sleep(1.2)
    assert set(led_changes(g, 2)) <= {"55"}, "the LEDs blink before the switch"
    send(cs, msg_calls.led_blink(1), "blink")
    # The cadence turns every 100 scans (0.5 s): off and on within 1.5 s.
    assert wait_until(lambda: {"00", "55"} <= set(led_changes(g, 2)), 3), led_changes(g, 2)
    send(cs, msg_calls.led_blink(0), "blink")
    time.sleep(0.1)
    g.control("relays log clear")
    time.sleep(1.2)
    assert "00" not in led_changes(g, 2), led_changes(g, 2)


def mdmf(*params):
    """An MDMF message (type 0x80, length, parameters) as the line carries it."""
    body = b"".join(bytes([t, len(v)]) + v for t, v in params)
    return bytes([0x80, len(body)]) + body


def test_an_mdmf_block_from_the_dsp_gives_0xae_with_number_name_and_date(calls):
    g, cs = calls()
    port = 2
    # The tone detection order gives the port its DSP connection.
    send(cs, ipkts.Message(cs.call_id(port), 0xA6, bytes([0, 1])).pack(), "tone detect")
    assert wait_until(lambda: any("timeslot=%d " % port in l for l in g.control("dsp channels")[1:]), 5), \
        g.control("dsp channels")
    block = mdmf((1, b"12251430"), (2, b"5551234567"), (7, b"DOE JOHN"))
    since = cs.mark()
    # type= puts the message type where the DSP reports it; now: the block
    # is delivered without waiting for the detector.
    words = " ".join("%02x" % b for b in block[2:])
    assert g.control("dsp cidrx %d %s type=%02x now" % (port, words, block[0])) == ["ok"]
    ev = msg_calls.wait_port_code(cs, msg_calls.EVT_CALLER_ID, port=port, timeout=5, since=since)
    assert ev is not None, "no caller-ID event"
    assert msg_calls.decode_ies(ev.body) == [(0x41, b"12251430"), (0x20, b"5551234567"), (0x21, b"DOE JOHN")]


# --- these need the trunk line state machine ------------------------------------

def ringing_reported(g, cs, port=1, timeout=4, cadence="1000 4000"):
    """Rings the port for one burst (ON and OFF in status reads, one per
    5 ms tick) and tells whether 0xA0 came at all."""
    since = cs.mark()
    g.control("ring %d cadence %s 1" % (port, cadence))
    return msg_calls.wait_port_code(cs, msg_calls.EVT_RING, port=port, timeout=timeout, since=since)


@pytest.fixture
def ringing(calls):
    def start(**kw):
        g, cs = calls(**kw)
        first = ringing_reported(g, cs, port=7)
        if first is None:
            pytest.skip("the gateway does not report ringing yet (trunk line state machine)")
        # Let the probe call end before the test's own.
        msg_calls.wait_port_code(cs, msg_calls.EVT_RINGSTOP, port=7, timeout=10)
        return g, cs
    return start


def test_board_attribute_2_shortens_ringing_stop(ringing):
    g, cs = ringing()
    send(cs, msg_calls.board_attributes([(msg_calls.BA_RING_STOP, 10)]), "board attr")  # 200 ticks
    ring = ringing_reported(g, cs, port=1, cadence="200 800")
    assert ring is not None
    stop = msg_calls.wait_port_code(cs, msg_calls.EVT_RINGSTOP, port=1, timeout=8, since=ring.n)
    assert stop is not None, "no ring stop"
    # The burst lasts 200 ticks (1 s) from before the ring report; 200 ticks
    # (1 s) of silence after it end the call, well before the default 1200
    # ticks (6 s), and not before the silence has lasted its 200 ticks.
    assert 1.2 < stop.mono - ring.mono < 3.0, stop.mono - ring.mono


def test_led_blink_is_refused_while_a_port_rings(ringing):
    g, cs = ringing()
    g.control("ring 1 on")
    assert msg_calls.wait_port_code(cs, msg_calls.EVT_RING, port=1, timeout=5) is not None
    g.control("relays log clear")
    send(cs, msg_calls.led_blink(1), "blink")
    time.sleep(1.2)
    g.control("ring 1 off")
    assert "00" not in [l for l in led_changes(g, 1)], "blinking while a port rings"


def test_an_mdmf_block_in_the_first_pause_and_the_detector_commands(ringing):
    g, cs = ringing()
    port = 1
    block = mdmf((1, b"01020304"), (2, b"0123456789"), (7, b"ANNA"))
    since = cs.mark()
    g.control("ring %d cadence 1000 4000 2" % port)
    assert msg_calls.wait_port_code(cs, msg_calls.EVT_RING, port=port, timeout=5, since=since) is not None
    chans = [dict(w.split("=", 1) for w in l.split()) for l in g.control("dsp channels")[1:]]
    ch = next((c["ch"] for c in chans if c["timeslot"] == str(port)), None)
    assert ch is not None, "no DSP connection at the ring report: %r" % chans
    # Queued now, delivered once the port's detector is on (the first pause).
    words = " ".join("%02x" % b for b in block[2:])
    assert g.control("dsp cidrx %d %s type=80" % (port, words)) == ["ok"]
    ev = msg_calls.wait_port_code(cs, msg_calls.EVT_CALLER_ID, port=port, timeout=6, since=since)
    assert ev is not None, "no caller-ID event in the first pause"
    assert msg_calls.decode_caller_id(ev.body) == {"date": b"01020304", "number": b"0123456789", "name": b"ANNA"}
    assert msg_calls.wait_port_code(cs, msg_calls.EVT_RINGSTOP, port=port, timeout=16, since=since) is not None
    log = "\n".join(l for l in g.control("dsp log")[1:] if " ch=%s " % ch in l)
    # Templates 86 (detector on), 87 (its configuration) and 16 (off).
    assert re.search(r"fcode=80b1 wc=\d+ words=[0-9a-f]{4},0001", log), log
    assert "fcode=80ae" in log, log
    assert re.search(r"fcode=80b1 wc=\d+ words=[0-9a-f]{4},0000", log), log
