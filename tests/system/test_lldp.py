"""LLDP and LLDP-MED of the real tkrbgw on eth0: lldpd in the far namespace
of the veth whose near end is the gateway's eth0 reads the gateway's frames
and offers it voice policies; tshark decodes the frames captured there;
frames crafted with scapy cover what lldpd never sends. The policy's
effects are read from the eth0 driver's tag (control socket `vlan`), from
the type of service of the gateway's next packets to the test call server
on the same link, and from the gateway's next frames."""

import contextlib
import struct
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer.callserver import CallServer
from ktspeer.netns import server_lan
from lldp_peer import ETH_P_IP, ETH_P_LLDP, LLDP_DST, Capture, Lldpd, send_frames, tlvs, tshark
from test_identity import make_store

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"
GW_MAC = "02:00:00:10:10:14"
MAC = bytes.fromhex(GW_MAC.replace(":", ""))
CONF = ("ip = %s\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = %s\nserver = %s\n" % (GW_IP, GW_MAC, SERVER))
KEYS = {"LLDP_CTRL_LAN1": "1", "LLDP_MEDCTRL_LAN1": "1", "IF0VLANTAG": "100", "IF0PRIORITYTAG": "5"}
# The gateway's own policy at start: VLAN 100, priority 5, DSCP 4 (the
# DiffServ default).
BASIC = [1, 2, 3, 4, 5, 6, 7, 8]


class Lan:
    def __init__(self, g, srv, cs, frames):
        self.g, self.srv, self.cs, self.frames = g, srv, cs, frames
        self.lldpd = None

    def vlan(self):
        return self.g.control("vlan")[0]

    def start_lldpd(self):
        self.lldpd = Lldpd(self.srv)
        return self.lldpd

    def neighbour(self, pred=lambda n: True, timeout=10):
        """lldpd's record of the gateway once pred takes it."""
        def found():
            for n in self.lldpd.neighbours():
                if "TKRB8" in n.get("chassis", {}) and pred(n):
                    return n
            return None
        return wait_until(found, timeout, step=0.2)

    def frame(self, pred=lambda f: True, since=0.0, timeout=10):
        """The first gateway frame captured from since on that pred takes."""
        return self.frames.wait(pred, since, timeout)


@pytest.fixture
def lan(gateway, board_root):
    """start(keys=KEYS, web=False) -> Lan: the gateway on eth0, the test call
    server on the far end, a capture of the gateway's LLDP frames there."""
    stack = contextlib.ExitStack()

    def start(keys=KEYS, web=False):
        gw, srv = stack.enter_context(server_lan("tkrblldp", SERVER))
        cs = stack.enter_context(CallServer(SERVER, ns=srv))
        home = board_root / "home"
        home.mkdir(exist_ok=True)
        (home / "config1").write_bytes(make_store(keys, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
        if web:
            from web_peer import copy_pages
            copy_pages(board_root)
        frames = Capture(srv, "eth0p", ETH_P_LLDP, src=MAC)
        stack.callback(frames.close)
        g = gateway(conf=CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        lan = Lan(g, srv, cs, frames)
        stack.callback(lambda: lan.lldpd and lan.lldpd.stop())
        return lan

    yield start
    stack.close()


def med(n):
    return n.get("lldp-med", {})


def policy_of(n):
    p = med(n).get("policy", {})
    return p[0] if isinstance(p, list) else p


def own_policy(frame):
    """(VLAN, priority, DSCP, tagged) of the policy TLV of a gateway frame."""
    for t, v in tlvs(frame):
        if t == 127 and v[:4] == b"\x00\x12\xbb\x02":
            b0, b1, b2 = v[5], v[6], v[7]
            return ((b0 & 0x1F) << 7 | b1 >> 1, (b1 & 1) << 2 | b2 >> 6, b2 & 0x3F, bool(b0 & 0x40))
    return None


def test_lldpd_sees_the_gateway_and_its_policy_retags_eth0_and_the_signalling_tos(lan):
    net = lan()
    lldpd = net.start_lldpd()
    n = net.neighbour(lambda n: policy_of(n))
    assert n is not None, "lldpd never saw the gateway: %s" % lldpd.text()[-2000:]
    chassis = n["chassis"]["TKRB8"]
    assert chassis["id"] == {"type": "ip", "value": GW_IP}
    assert chassis["descr"] == "Kolvo TKRB8-6.0Be, 18 Dec 2012"
    assert chassis["mgmt-ip"] == GW_IP
    assert chassis["capability"] == {"type": "Tel", "enabled": True}
    assert n["port"]["id"] == {"type": "mac", "value": GW_MAC}
    assert n["port"]["descr"] == "eth0" and n["port"]["ttl"] == "120"
    m = med(n)
    assert m["device-type"] == "Media Endpoint (Class II)"
    assert m["inventory"] == {"hardware": "0", "firmware": "1.00", "software": "6.0Be", "serial": "020000101014",
                              "manufacturer": "Tandrel", "model": "TKRB8"}
    p = policy_of(n)
    assert p["apptype"] == "Voice" and p["defined"] is True
    assert (p["vlan"], p["pcp"], p["dscp"]) == ({"vid": "100"}, "5", "4")
    assert n["port"]["auto-negotiation"]["supported"] is True
    assert n["port"]["auto-negotiation"]["current"].startswith("100BaseTXFD")
    assert net.vlan() == "ok eth0=100/5 wan0=none", "the configured tag"
    # The DSP got its LLDP template (the group address 01-80-C2-00-00-0E).
    assert any("fcode=0111" in l and "8001,00c2,0e00" in l.lower() for l in net.g.control("dsp log")[1:])

    assert net.cs.wait_request(1, timeout=20) is not None, "no registration"
    ip = Capture(net.srv, "eth0p", ETH_P_IP, src=MAC)
    try:
        def tos_of_next_packet(t0):
            net.cs.poll()
            f = ip.wait(lambda f: f[26:30] == bytes(map(int, GW_IP.split("."))) and f[23] == 17
                        and struct.unpack_from(">H", f, 36)[0] == 5588, t0, timeout=5)
            assert f is not None, "no signalling packet after the poll"
            return f[15]

        assert tos_of_next_packet(time.monotonic()) == 0x10, "the DiffServ default before any policy"
        cases = [
            # (lldpcli policy words, VLAN, priority, DSCP)
            (["vlan", "200", "priority", "video", "dscp", "46"], 200, 4, 46),
            (["tagged", "vlan", "300", "priority", "voice", "dscp", "34"], 300, 5, 34),
        ]
        for words, vid, prio, dscp in cases:
            t0 = time.monotonic()
            lldpd.cli("configure", "med", "policy", "application", "voice", *words)
            assert wait_until(lambda: net.vlan() == "ok eth0=%d/%d wan0=none" % (vid, prio), 8), \
                "%s: eth0 is %s" % (words, net.vlan())
            assert tos_of_next_packet(time.monotonic()) == dscp * 4, words
            f = net.frame(lambda f: own_policy(f) == (vid, prio, dscp, True), since=t0, timeout=5)
            assert f is not None, "%s: the next frames advertise the policy" % words
        # Voice signaling counts like voice: lldpd sends it after the voice
        # policy, so it is the last in the frame and wins.
        lldpd.cli("configure", "med", "policy", "application", "voice-signaling", "tagged", "vlan", "400",
                  "priority", "voice", "dscp", "40")
        assert wait_until(lambda: net.vlan() == "ok eth0=400/5 wan0=none", 8), net.vlan()
        assert tos_of_next_packet(time.monotonic()) == 160
    finally:
        ip.close()
    out = net.g.read_console_until(" (B) VLAN ID             : 400 (300)", timeout=5).decode("latin-1")
    assert " (B) VLAN ID             : 200 (100)\r\n" in out and " DSCP Value          : 46 (4)\r\n" in out


def test_with_lldp_med_off_frames_hold_the_basic_tlvs_and_policies_change_nothing(lan):
    net = lan(keys=dict(KEYS, LLDP_MEDCTRL_LAN1="0"))
    lldpd = net.start_lldpd()
    lldpd.cli("configure", "med", "policy", "application", "voice", "tagged", "vlan", "200", "priority", "voice",
              "dscp", "46")
    f = net.frame()
    assert f is not None
    assert [t for t, _ in tlvs(f)] == BASIC + [0]
    assert net.neighbour(lambda n: not med(n)) is not None
    # lldpd sends a frame a second; three of them change nothing.
    time.sleep(3.5)
    assert net.vlan() == "ok eth0=100/5 wan0=none"
    assert b"VLAN ID" not in net.g.read_console_until("(B) VLAN ID", timeout=0.5)


def test_tshark_decodes_every_tlv_with_lldp_med_off_and_on(lan):
    net = lan(keys=dict(KEYS, LLDP_MEDCTRL_LAN1="0"), web=True)
    frames = {}
    frames["off"] = net.frame()
    assert frames["off"] is not None
    # LLDP stays on: the form switches LLDP-MED at once, the next frame
    # (after the tx delay) carries it.
    from web_peer import inside, session
    from test_web import login, set_password
    with inside(net.srv):
        s = session(SERVER)
        set_password(s)
        login(s)
        s.post("http://%s/lldp_conf.htm" % GW_IP,
               data=[("LLDP_CTRL_LAN1", "1"), ("LLDP_MEDCTRL_LAN1", "1"), ("REDIRECT", "lldp_conf.htm")])
    frames["on"] = net.frame(lambda f: len(tlvs(f)) > 9, timeout=5)
    assert frames["on"] is not None, "LLDP-MED on shows in the next frame"
    fields = ("lldp.tlv.type", "lldp.tlv.len", "lldp.chassis.id.ip4", "lldp.port.id.mac", "lldp.time_to_live",
              "lldp.port.desc", "lldp.tlv.system.name", "lldp.tlv.system.desc", "lldp.tlv.system_cap",
              "lldp.tlv.enable_system_cap",
              "lldp.mgn.addr.ip4", "lldp.mgn.interface.subtype", "lldp.mgn.obj.len",
              "lldp.ieee.802_3.pmd_auto_neg_advertised_caps", "lldp.ieee.802_3.pmd_mau_type",
              "lldp.media.subtype.caps", "lldp.media.subtype.class", "lldp.media.app_type", "lldp.media.tag_flag",
              "lldp.media.vlan_id", "lldp.media.l2_prio", "lldp.media.dscp", "lldp.media.hardware",
              "lldp.media.firmware", "lldp.media.software", "lldp.media.sn", "lldp.media.manufacturer",
              "lldp.media.model", "lldp.media.asset")
    basic_len = ["6", "7", "2", "4", "5", "30", "4", "12"]
    want_types = {"off": [str(t) for t in BASIC] + ["0"],
                  "on": [str(t) for t in BASIC] + ["127"] * 9 + ["0"]}
    want_lens = {"off": basic_len + ["0"],
                 "on": basic_len + ["9", "7", "8", "5", "8", "9", "16", "11", "9"] + ["0"]}
    for mode, frame in frames.items():
        assert frame[:6] == LLDP_DST and len(frame) >= 64
        text, v = tshark(frame, *fields)
        assert "Malformed" not in text and "Expert Info" not in text, text
        assert v["lldp.tlv.type"] == want_types[mode], mode
        assert v["lldp.tlv.len"] == want_lens[mode], mode
        assert v["lldp.chassis.id.ip4"] == [GW_IP] and v["lldp.mgn.addr.ip4"] == [GW_IP]
        assert v["lldp.port.id.mac"] == [GW_MAC] and v["lldp.time_to_live"] == ["120"]
        assert v["lldp.port.desc"] == ["eth0"] and v["lldp.tlv.system.name"] == ["TKRB8"]
        assert v["lldp.tlv.system.desc"] == ["Kolvo TKRB8-6.0Be, 18 Dec 2012"]
        assert v["lldp.tlv.system_cap"] == ["0x0020"] and v["lldp.tlv.enable_system_cap"] == ["0x0020"]
        assert v["lldp.mgn.interface.subtype"] == ["3"] and v["lldp.mgn.obj.len"] == ["0"]
        if mode == "off":
            assert v["lldp.media.vlan_id"] == [] and v["lldp.media.hardware"] == []
            continue
        assert v["lldp.ieee.802_3.pmd_auto_neg_advertised_caps"] == ["0x2400"]
        assert v["lldp.ieee.802_3.pmd_mau_type"] == ["0x0010"]
        assert v["lldp.media.subtype.caps"] == ["0x0023"] and v["lldp.media.subtype.class"] == ["2"]
        assert v["lldp.media.app_type"] == ["1"] and v["lldp.media.tag_flag"] == ["1"]
        assert v["lldp.media.vlan_id"] == ["100"] and v["lldp.media.l2_prio"] == ["5"]
        assert v["lldp.media.dscp"] == ["4"]
        assert (v["lldp.media.hardware"], v["lldp.media.firmware"], v["lldp.media.software"]) == (["0"], ["1.00"],
                                                                                                 ["6.0Be"])
        assert (v["lldp.media.sn"], v["lldp.media.manufacturer"], v["lldp.media.model"]) == (["020000101014"],
                                                                                            ["Tandrel"], ["TKRB8"])
        assert v["lldp.media.asset"] == []


def test_the_web_form_switches_lldp_off_and_on(lan):
    net = lan(web=True)
    lldpd = net.start_lldpd()
    assert net.neighbour() is not None, lldpd.text()[-2000:]
    from web_peer import inside, session
    from test_web import login, set_password

    def post(lldp, med_on):
        with inside(net.srv):
            s = session(SERVER)
            if not post.logged_in:
                set_password(s)
                post.logged_in = True
            login(s)
            s.post("http://%s/lldp_conf.htm" % GW_IP,
                   data=[("LLDP_CTRL_LAN1", lldp), ("LLDP_MEDCTRL_LAN1", med_on), ("REDIRECT", "lldp_conf.htm")])
    post.logged_in = False

    t0 = time.monotonic()
    post("0", "1")
    bye = net.frames.wait(lambda f: tlvs(f)[2][1] == b"\x00\x00", t0, timeout=3)
    assert bye is not None, "a shutdown frame (TTL 0) as LLDP goes off"
    assert [t for t, _ in tlvs(bye)] == [1, 2, 3, 0]
    assert net.g.read_console_until("Destroy _lldpEvtThread \r\n", timeout=3).count(b"Destroy _lldpEvtThread") == 1
    assert wait_until(lambda: net.neighbour(timeout=0) is None, 5), "lldpd forgot the gateway"
    time.sleep(1.5)
    assert net.frames.since(time.monotonic() - 1.4) == [], "nothing while off"

    post("1", "1")
    n = net.neighbour(lambda n: policy_of(n), timeout=10)
    assert n is not None, "back after LLDP on"
    assert net.g.read_console_until("LLDP : On, MED : On", count=2, timeout=3).count(b"LLDP : On, MED : On") == 2


def policy_tlv(vid, prio=5, dscp=46, app=1, unknown=False, oui=b"\x00\x12\xbb", subtype=2, cut=0):
    from scapy.contrib.lldp import LLDPDUGenericOrganisationSpecific
    b0 = (0x80 if unknown else 0) | 0x40 | (vid >> 7 & 0x1F)
    body = bytes([app, b0, (vid & 0x7F) << 1 | (prio >> 2 & 1), (prio & 3) << 6 | dscp])
    if cut:
        body = body[:-cut]
    return LLDPDUGenericOrganisationSpecific(org_code=int.from_bytes(oui, "big"), subtype=subtype, data=body)


def test_crafted_frames_only_valid_policies_apply_and_the_last_wins(lan):
    from scapy.all import Ether, raw
    from scapy.config import conf
    from scapy.contrib.lldp import (LLDPDUChassisID, LLDPDUEndOfLLDPDU, LLDPDUPortID, LLDPDUSystemDescription,
                                    LLDPDUTimeToLive)
    conf.contribs["LLDP"].strict_mode_disable()

    peer_mac = "02:99:00:00:00:07"
    net = lan()
    assert net.frame() is not None, "the gateway runs LLDP"

    def frame(*tlv_list, dst="01:80:c2:00:00:0e", src=peer_mac, ttl=120, head=None):
        head = head if head is not None else [LLDPDUChassisID(subtype=4, id=peer_mac),
                                              LLDPDUPortID(subtype=5, id=b"ge1"), LLDPDUTimeToLive(ttl=ttl)]
        # Long enough that no padding (which reads as End) follows.
        filler = LLDPDUSystemDescription(description=b"a crafted frame of the test's own")
        p = Ether(dst=dst, src=src, type=ETH_P_LLDP)
        for t in head + [filler] + list(tlv_list):
            p = p / t
        return raw(p)

    end = LLDPDUEndOfLLDPDU()
    good = frame(policy_tlv(210), end)
    # Each frame that must change nothing offers a VLAN of its own.
    bad = {
        "policy under 8 bytes": frame(policy_tlv(501, cut=1), end),
        "another OUI": frame(policy_tlv(502, oui=b"\x00\x12\x0f"), end),
        "inventory subtype": frame(policy_tlv(503, subtype=5), end),
        "location subtype": frame(policy_tlv(504, subtype=3), end),
        "unknown policy": frame(policy_tlv(505, unknown=True), end),
        "port ID first": frame(policy_tlv(506), end, head=[LLDPDUPortID(subtype=5, id=b"ge1"),
                                                          LLDPDUChassisID(subtype=4, id=peer_mac),
                                                          LLDPDUTimeToLive(ttl=120)]),
        "no TTL": frame(policy_tlv(507), end, head=[LLDPDUChassisID(subtype=4, id=peer_mac),
                                                   LLDPDUPortID(subtype=5, id=b"ge1")]),
        "no End": frame(policy_tlv(508)),
        "TLV past the frame": frame(policy_tlv(509)) + bytes([0xFE, 0x40, 0x00, 0x12]),
        "truncated policy": frame(policy_tlv(510), end)[:-5],
        "End with a length": frame(policy_tlv(511)) + b"\x00\x02\x00\x00",
        "second chassis ID": frame(policy_tlv(512), LLDPDUChassisID(subtype=4, id=peer_mac), end),
        "other destination": frame(policy_tlv(513), end, dst="01:80:c2:00:00:03"),
        "from the gateway's own MAC": frame(policy_tlv(514), end, src=GW_MAC),
        "shutdown (TTL 0)": frame(policy_tlv(515), end, ttl=0),
    }
    three = frame(policy_tlv(401), policy_tlv(402, app=2), policy_tlv(403), end)
    send_frames(net.srv, "eth0p", list(bad.values()) + [three])
    assert wait_until(lambda: net.vlan() == "ok eth0=403/5 wan0=none", 5), net.vlan()
    send_frames(net.srv, "eth0p", [good])
    assert wait_until(lambda: net.vlan() == "ok eth0=210/5 wan0=none", 5), net.vlan()
    out = net.g.read_console_until(" (B) VLAN ID             : 210 (403)", timeout=5).decode("latin-1")
    for vid in (401, 402):
        assert " (B) VLAN ID             : %d " % vid in out, "each policy of the frame in turn"
    for what, vid in zip(bad, range(501, 516)):
        assert "VLAN ID             : %d " % vid not in out, what
    f = net.frame(lambda f: own_policy(f) is not None and own_policy(f)[0] == 210, timeout=5)
    assert f is not None and own_policy(f) == (210, 5, 46, True)
