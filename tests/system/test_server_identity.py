"""The identity the call server assigns, against the real tkrbgw: call ids by
port, the slot IE and trailer, the routes it adds in its namespace, an
ordered address or MAC that holds at the next start, a new call-server MAC
on the link-layer path, and an upgrade order. The gateway's eth0 is one end
of a veth whose other end holds the test call server's address in a peer
namespace."""

import contextlib
import json
import socket
import struct
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer.netns import server_lan
from ktspeer import ipkts, netns
from ktspeer.callserver import CallServer
from test_identity import stored_keys

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"
GW_MAC = "02:00:00:10:10:14"
ETH_P_ALL = 0x0003


def conf(mac=GW_MAC, extra=""):
    # A short watchdog time-out makes the ordered restarts quick.
    return ("ip = %s\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = %s\nserver = %s\n"
            "watchdog_timeout_ms = 1000\n" % (GW_IP, mac, SERVER)) + extra


def lan():
    """(gateway namespace, server namespace), joined by eth0 -- eth0p."""
    return server_lan("tkrbid", SERVER)


@pytest.fixture
def served(gateway):
    """start(conf_text=None, **CallServer options) -> (gateway, call server,
    server namespace). The server listens before the gateway starts."""
    stack = contextlib.ExitStack()

    def start(conf_text=None, **cs_kw):
        gw, srv = stack.enter_context(lan())
        cs = stack.enter_context(CallServer(SERVER, ns=srv, **cs_kw))
        g = gateway(conf=conf_text or conf(), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        return g, cs, srv

    yield start
    stack.close()


def registered(g, cs, n=1, since=0, timeout=15):
    """The n-th request from since on, once its answer and the tables were
    acknowledged."""
    req = cs.wait_request(n, timeout=timeout, since=since)
    assert req is not None, "no registration request; stderr: %r" % g.stderr()[-2000:]
    tables = cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=5, since=req.n)
    assert tables is not None, "tables not acknowledged"
    return req


def watchdog(g):
    return dict(w.split("=", 1) for w in g.control("watchdog")[0].split()[1:])


@pytest.mark.parametrize("ports,extra", [(8, ""), (4, "dsp_type = 31\n")], ids=["8 ports", "4 ports"])
def test_each_port_answers_by_its_own_call_id(served, ports, extra):
    g, cs, _ = served(conf(extra=extra))
    req = registered(g, cs)
    assert req.request.ports == ports
    first = 8 - ports
    for port in range(8):
        sent = cs.poll(call_id=cs.call_id(port))
        reply = cs.wait_kind("poll reply", timeout=2 if port >= first else 0.5, since=sent.n)
        if port < first:
            assert reply is None, "port %d does not exist on this board" % port
        else:
            assert reply is not None, "port %d; stderr: %r" % (port, g.stderr()[-2000:])
            assert reply.message.call_id == cs.call_id(port)


def test_slot_ie_and_call_id_trailer_in_every_message(served):
    g, cs, _ = served(slot=5, answer_ies=dict(slot_id=0x0304, linked=True))
    registered(g, cs)
    sent = cs.poll(call_id=cs.call_id(3))
    reply = cs.wait_kind("poll reply", timeout=2, since=sent.n)
    assert reply is not None, g.stderr()[-2000:]
    assert reply.message.slot == 5
    assert reply.message.body == bytes([0x48, 2, 3, 4, 0x60, 4]) + cs.call_id(3)


def test_routes_to_the_call_server_and_its_private_networks(served):
    extra = ipkts.identity_ies(private=("172.16.5.0", "255.255.0.0"), second=("192.168.7.0", "255.255.255.0"))
    g, cs, _ = served(answer_ies=dict(extra=extra))
    registered(g, cs)

    def routes():
        return {(r["dst"], r.get("gateway"), r["dev"]) for r in json.loads(g.in_netns("ip", "-j", "-4", "route"))}

    want = {("default", "10.10.10.1", "eth0"), ("10.10.10.0/24", None, "eth0"), (SERVER, None, "eth0"),
            ("172.16.0.0/16", None, "eth0"), ("192.168.7.0/24", None, "eth0")}
    assert wait_until(lambda: routes() == want, 5), routes()


def test_no_route_for_private_networks_never_given(served):
    g, cs, _ = served()
    registered(g, cs)
    time.sleep(0.3)
    routes = json.loads(g.in_netns("ip", "-j", "-4", "route"))
    assert [r["dst"] for r in routes if r["dst"] == "default"] == ["default"], routes
    assert {r["dst"] for r in routes} == {"default", "10.10.10.0/24", SERVER}, routes


@pytest.mark.parametrize("order", ["address", "mac"])
def test_an_ordered_address_or_mac_holds_at_the_next_start(served, board_root, order):
    new_ip, new_mac = (("10.10.10.21", GW_MAC) if order == "address" else (GW_IP, "02:00:00:10:10:15"))
    ies = dict(extra=ipkts.identity_ies(own_ip=new_ip)) if order == "address" else {}
    g, cs, _ = served(answer_ies=ies)
    first = registered(g, cs)
    assert first.peer == (GW_IP, 5588) and first.request.mac == GW_MAC
    if order == "address":
        ordered = cs.wait(lambda e: e.kind == "answer" and e.acked is not None, timeout=5)
    else:
        ordered = cs.send_set_mac(new_mac)
        assert cs.wait_acked(ordered) is not None
    mark = cs.mark()

    # The watchdog's 1 s, then the start on the new identity.
    again = cs.wait_request(1, timeout=20, since=mark)
    assert again is not None, g.stderr()[-3000:]
    took = again.mono - ordered.acked
    print("measured: %s ordered -> first registration from it: %.3f s" % (order, took))
    assert again.peer == (new_ip, 5588)
    r = again.request
    assert r.ok and r.ip == new_ip and r.mac == new_mac
    assert r.reset_cause == 0, "an ordered change stores no reset cause"
    assert watchdog(g)["bites"] == "1"

    boot = dict(l.split("=", 1) for l in g.control("bootenv")[1:])
    assert boot["ipaddr"] == new_ip
    keys = wait_until(lambda: (lambda k: k if k and k.get("IF0IPADDRESS_A") == new_ip else None)(
        stored_keys(g.root)), 10)
    assert keys and keys["IF0IPADDRESS"] == new_ip and keys["IF0MAC"] == new_mac, keys
    link = json.loads(g.in_netns("ip", "-j", "addr", "show", "dev", "eth0"))[0]
    assert link["address"] == new_mac
    assert [(a["local"], a["prefixlen"]) for a in link["addr_info"] if a["family"] == "inet"] == [(new_ip, 24)]


def sniffer(ns):
    """A packet socket on eth0p of the server's namespace."""
    with netns.entered(ns):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind(("eth0p", 0))
    s.settimeout(0.2)
    return s


def frames_to_5588(s, seconds):
    """Destination MACs of the UDP frames to port 5588 seen for that long."""
    out, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if len(f) >= 38 and f[12:14] == b"\x08\x00" and f[23] == 17:
            ihl = (f[14] & 0x0F) * 4
            if struct.unpack_from(">H", f, 14 + ihl + 2)[0] == 5588:
                out.append(ipkts.mac_text(f[0:6]))
    return out


def test_a_new_call_server_mac_takes_the_next_frames_on_the_link_layer_path(served):
    g, cs, srv = served()
    registered(g, cs)
    assert cs.mac, "the server's own MAC"
    other = "02:00:00:99:99:01"
    s = sniffer(srv)
    try:
        order = cs.send_server_mac(other)
        assert cs.wait_acked(order) is not None
        keys = wait_until(lambda: (lambda k: k if k and k.get("GUSPMACADDRESS") == "020000999901" else None)(
            stored_keys(g.root)), 5)
        assert keys, "committed"
        frames_to_5588(s, 0.1)
        mark = cs.mark()
        cs.poll(call_id=cs.call_id(0))
        assert other in frames_to_5588(s, 1.0), "the reply went to the new MAC"
        assert cs.wait_kind("poll reply", timeout=0.5, since=mark) is None, "no frame reached the server's own MAC"

        back = cs.send_server_mac(cs.mac)
        assert cs.wait(lambda e: e is back and e.copies, timeout=1) is not None
        time.sleep(0.5)
        mark = cs.mark()
        cs.poll(call_id=cs.call_id(0))
        assert cs.wait_kind("poll reply", timeout=3, since=mark) is not None, g.stderr()[-2000:]
    finally:
        s.close()


def test_an_upgrade_order_writes_its_keys_and_stops_the_watchdog(served):
    g, cs, _ = served()
    registered(g, cs)
    assert watchdog(g)["running"] == "1"
    order = cs.send_upgrade(server="10.10.10.3", name="tkrb8.img", method=ipkts.UPG_TFTP, mode=1)
    assert cs.wait_acked(order) is not None
    keys = wait_until(lambda: (lambda k: k if k and k.get("UPGRADE") == "YES" else None)(stored_keys(g.root)), 5)
    assert keys, g.stderr()[-2000:]
    assert {k: keys.get(k) for k in ("UPGR_SERV", "UPGR_FILENAME", "UPGR_METHOD", "UPGR_MODE", "RESETCOUNT")} == {
        "UPGR_SERV": "10.10.10.3", "UPGR_FILENAME": "tkrb8.img", "UPGR_METHOD": "TFTP", "UPGR_MODE": "FIXED",
        "RESETCOUNT": "0000"}
    wd = wait_until(lambda: (lambda w: w if w["running"] == "0" else None)(watchdog(g)), 2)
    assert wd and wd["last"] == "83", wd
    # The gateway goes on without the watchdog.
    time.sleep(1.5)
    assert watchdog(g)["bites"] == "0" and g.proc.poll() is None


def test_an_upgrade_name_the_store_cannot_hold_is_refused(served):
    g, cs, _ = served()
    registered(g, cs)
    order = cs.send_upgrade(server="10.10.10.3", name="x" * 100, method=ipkts.UPG_TFTP)
    assert cs.wait_acked(order) is not None
    time.sleep(0.5)
    keys = stored_keys(g.root)
    assert "UPGRADE" not in keys and "UPGR_FILENAME" not in keys, keys
    assert watchdog(g)["running"] == "1"
