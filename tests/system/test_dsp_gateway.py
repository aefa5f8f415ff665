"""The real tkrbgw driving the simulated DSP: the bring-up as the DSP logs
it, a stored manual LAN link forced on PHY 1, the DSP's link report, and
(drafted) a port's connection made by a call-server order."""

import re
import time

import pytest

from conftest import DEFAULT_CONF, needs_root, wait_until
from test_identity import make_store
from test_registration_gateway import registering  # noqa: F401  (the drafted tests use it)

START_LINE = "[TIME] "


def dsp_records(g):
    """The DSP log as (channel, sequence, class, type, fcode, words)."""
    out = []
    for line in g.control("dsp log")[1:]:
        m = re.search(r"ch=(\w+) seq=(\w+) len=\w+ class=(\w+) type=(\w+) fcode=(\w+) wc=\d+ words=([\w,]*)", line)
        if m:
            words = [int(w, 16) for w in m.group(6).split(",") if w]
            out.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
                        int(m.group(5), 16), words[1:]))
    return out


@needs_root
def test_bring_up_in_the_dsp_log(gateway):
    g = gateway()
    g.read_console_until(START_LINE, timeout=20)
    recs = dsp_records(g)
    fcodes = [r[4] for r in recs]
    # Version twice on the own path (sequence 0 and 1), the line query, the
    # TDM bus, the timeslot mode for 0..7, Ethernet and IP, the group MAC,
    # 66 and the control word last of the bring-up.
    i = fcodes.index(0x0022)
    assert recs[i][1] == 0 and recs[i + 1][4] == 0x0022 and recs[i + 1][1] == 1
    assert fcodes[i + 2] == 0x0025
    ts = [r for r in recs if r[4] == 0x0424]
    assert [r[5][0] for r in ts] == list(range(8))
    order = [0x0025, 0x0417, 0x0424, 0x0100, 0x0302, 0x0303, 0x0111, 0x9332, 0x0013]
    pos = [fcodes.index(f) for f in order]
    assert pos == sorted(pos), fcodes
    ctrl = recs[fcodes.index(0x0013)]
    assert ctrl[5][0] & 0xF000 in (0x4000, 0x5000)
    # The IP address word pair is the board's own, 10.10.10.20.
    assert recs[fcodes.index(0x0303)][5][:2] == [0x0A0A, 0x140A]
    assert g.control("dsp violations") == ["ok count=0"]
    console = g.read_console_until("passed!", timeout=5).decode(errors="replace")
    assert "spucode_version verification : passed!" in console


@needs_root
def test_stored_manual_link_is_forced_on_phy_1(gateway, board_root):
    home = board_root / "home"
    home.mkdir(exist_ok=True)
    # Manual, full duplex, 10 Mbit/s.
    (home / "config1").write_bytes(make_store({"APPDB_LINKB_STATUS": "2"}, gen=7))
    (home / "config2").write_bytes(make_store({}, gen=6))
    g = gateway()
    g.read_console_until(START_LINE, timeout=20)
    ans = g.control("dsp phy 1")[0]
    reg0 = int(re.search(r"reg0=(\w+)", ans).group(1), 16)
    assert reg0 & 0x3100 == 0x0100, ans  # auto-negotiation off, 10 Mbit/s, full duplex
    assert int(re.search(r"reg31=(\w+)", ans).group(1), 16) == 5 << 2
    other = g.control("dsp phy 2")[0]
    assert "reg0=3100" in other, "PHY 2 left alone"
    # The watchdog runs again after the PHY set-up.
    assert wait_until(lambda: "running=1" in g.control("watchdog")[0], 5)


@needs_root
def test_link_down_prints_the_link_status(gateway):
    g = gateway()
    g.read_console_until(START_LINE, timeout=20)
    assert g.control("dsp link down") == ["ok"]
    out = g.read_console_until("LinkStatus = 0", timeout=5).decode(errors="replace")
    assert "MDIO_AUTODETECT >>>" in out and "LinkStatus = 0" in out
    assert g.control("dsp link up") == ["ok"]
    out = g.read_console_until("LinkStatus = 1", timeout=5).decode(errors="replace")
    assert "LinkStatus = 1" in out


@needs_root
def test_link_down_stops_registration_requests_until_link_up(registering):
    g, cs, _ = registering(answer=False)
    cs.wait_request(timeout=10)
    g.control("dsp link down")
    g.read_console_until("LinkStatus = 0", timeout=5)
    time.sleep(0.2)
    mark = cs.mark()
    time.sleep(3)
    assert cs.requests(since=mark) == []
    g.control("dsp link up")
    cs.wait_request(timeout=10, since=mark)


@needs_root
def test_order_a6_creates_the_ports_connection_on_its_timeslot(registering):
    from ktspeer import ipkts

    g, cs, _ = registering()
    cs.wait_request(timeout=10)
    cs.send_answer()
    port = 2
    # Order 0xA6, kind 0 (on), for the port.
    cs.send_message(ipkts.Message(cs.call_id(port), 0xA6, bytes([0x00, 0x01])).pack())
    def channel():
        for line in g.control("dsp channels")[1:]:
            if "timeslot=%d " % port in line + " ":
                return line
        return None
    assert wait_until(channel, 5)
