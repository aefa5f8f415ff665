"""The trunk hardware of the real gateway on the simulated board: the codec
chips it programs at start-up, the QMX relay and LED frames it writes after
each status read, what a failing status read does, the AC-load relays, and
the 4-port board. Everything is seen through the board's control socket."""

import contextlib
import time

import pytest

from ktspeer.netns import server_lan
from conftest import DEFAULT_CONF, needs_root, wait_until

LOAD_AX = "b1,37,42,7a"
LOAD_AR = "92,35,dd,ca"


def values(line):
    """The key=value words of an ok answer."""
    assert line.startswith("ok"), line
    return dict(w.split("=", 1) for w in line.split()[1:])


def relays(g):
    v = values(g.control("relays")[0])
    return {"relay": v["relay"].split(","), "led": v["led"].split(","),
            "frames": [int(n) for n in v["frames"].split(",")]}


def ports(g):
    return [values("ok " + line) for line in g.control("relays ports")[1:]]


def reads(g):
    """Status reads of chips 1 and 2 (from ports 0 and 4)."""
    lines = [values("ok " + line) for line in g.control("inputs")[1:]]
    return [int(lines[0]["reads"]), int(lines[4]["reads"])]


def refreshes(g):
    return int(values(g.control("watchdog")[0])["refreshes"])


def ticking(g, chip=2, timeout=20):
    """Once the tick timer runs (the first tick comes at once, the timer's a
    second later) and writes relay frames to the chip."""
    ok = wait_until(lambda: relays(g)["frames"][chip - 1] > 20, timeout)
    assert ok, "no relay frames; stderr: %r" % g.stderr()


@pytest.mark.parametrize("issue,last", [(0, "ff"), (1, "00")], ids=["issue 0", "issue 1"])
def test_start_gives_every_port_the_load_time_set_on_hook(gateway, issue, last):
    g = gateway(conf=DEFAULT_CONF + "straps = 00 00 00 00 00 %02x 0c 00\n" % issue)
    ticking(g)
    for chip in (1, 2):
        v = values(g.control("codec chip %d" % chip)[0])
        assert v == {"resets": "1", "xop": "01,42,00,00,55,ff," + last}, chip
    first = values(g.control("codec 0")[0])
    for port in range(8):
        v = values(g.control("codec %d" % port)[0])
        assert v["ax"] == LOAD_AX and v["ar"] == LOAD_AR, port
        assert v["line"] == "%02x,%02x,08,a0,09,fc" % (port, port), port
        for block in ("th1", "th2", "th3", "im1", "im2", "frx", "frr"):
            assert v[block] == first[block] and v[block] != "00,00,00,00,00,00,00,00", (port, block)


def test_one_relay_frame_per_chip_follows_each_status_read_and_a_ringing_led_goes_off(gateway):
    g = gateway()
    ticking(g)
    # A stalled tick holds both counts still while they are read.
    assert g.control("stall 400") == ["ok"]
    time.sleep(0.1)
    r, f = reads(g), relays(g)["frames"]
    assert r == f and r[0] > 0, (r, f)
    time.sleep(0.5)
    later = relays(g)["frames"]
    assert later[0] > f[0] + 20, "the tick runs again after the stall"

    assert all(p["led"] == "on" and p["loop"] == "open" and p["muted"] == "0" for p in ports(g)), ports(g)
    assert g.control("ring 3 on") == ["ok"]
    assert wait_until(lambda: ports(g)[3]["led"] == "off", 5), ports(g)
    assert [p["led"] for p in ports(g)] == ["on"] * 3 + ["off"] + ["on"] * 4
    assert g.control("ring 3 off") == ["ok"]
    assert wait_until(lambda: ports(g)[3]["led"] == "on", 5), ports(g)


def test_failing_status_read_stops_the_frames_and_forces_refreshes(gateway):
    g = gateway()
    ticking(g)
    w0 = refreshes(g)
    time.sleep(0.5)
    normal = refreshes(g) - w0
    assert g.control("fail spi read -5") == ["ok"]
    time.sleep(0.1)
    f1, w1 = relays(g)["frames"], refreshes(g)
    time.sleep(0.5)
    f2, w2 = relays(g)["frames"], refreshes(g)
    assert f2 == f1, "no relay frame while the status read fails"
    # Every failed tick refreshes besides the tick's own every fifth.
    assert w2 - w1 > 3 * normal, (normal, w2 - w1)
    assert g.control("fail spi read 0") == ["ok"]
    assert wait_until(lambda: relays(g)["frames"][0] > f2[0], 5)


def test_ac_loads_are_released_after_power_on(gateway):
    g = gateway()
    ticking(g)
    assert values(g.control("acload")[0]) == {"acload": "ff", "writes": "1"}


def test_four_port_board_reads_and_writes_chip_2_only(gateway):
    g = gateway(conf=DEFAULT_CONF + "dsp_type = 31\n")
    ticking(g, chip=2)
    time.sleep(0.2)
    f = relays(g)["frames"]
    r = reads(g)
    assert f[0] == 0 and r[0] == 0, (f, r)
    assert f[1] > 0 and r[1] > 0, (f, r)


# --- the nation code of the registration answer -------------------------------

SERVER = "10.10.10.2"


def lan():
    """(gateway namespace, server namespace), joined by eth0 -- eth0p."""
    return server_lan("tkrbtrk", SERVER)


@needs_root
@pytest.mark.parametrize("nation,codec,ax,ar,sop0", [
    (0x61FF, None, "1c,a0,a2,c3", "49,4d,eb,2a", "00"),
    (0x46FF, None, "d3,50,9a,3a", "6b,25,dd,ca", "08"),
    (0x27FF, "ALAW", "7d,34,32,b2", "bc,cd,da,b2", "08"),
], ids=["Australia", "Sweden", "South Africa A-law"])
def test_nation_code_of_the_registration_answer_reprograms_every_port(gateway, board_root, nation, codec, ax, ar,
                                                                       sop0):
    from ktspeer.callserver import CallServer
    from test_identity import make_store

    if codec:
        home = board_root / "home"
        home.mkdir(exist_ok=True)
        (home / "config1").write_bytes(make_store({"TDMSIDECODEC": codec}, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
    with contextlib.ExitStack() as stack:
        gw, srv = stack.enter_context(lan())
        cs = stack.enter_context(CallServer(SERVER, ns=srv, answer_ies={"nation": nation}))
        g = gateway(netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        assert cs.wait_request(1, timeout=15) is not None, g.stderr()

        def reprogrammed():
            return all(values(g.control("codec %d" % p)[0])["ax"] == ax for p in range(8))

        assert wait_until(reprogrammed, 10), g.control("codec 0")
        for port in range(8):
            v = values(g.control("codec %d" % port)[0])
            assert v["ar"] == ar, port
            assert v["line"] == "%02x,%02x,%s,a0,09,fc" % (port, port, sop0), port
