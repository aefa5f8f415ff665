"""The NAT probe across a real NAT: the gateway namespace (eth0 10.10.10.20)
reaches the call server (192.0.2.2) through a router namespace that
masquerades with nftables to 192.0.2.1, ports 40000-40099. The call server
is the test peer in a namespace of its own.

The real tkrbgw in remote mode probes at start-up: until the answer it seals
with its private address (the server's check fails), afterwards with the
mapped one (the server's checks pass). The recording harness, in the same
topology, runs probes on command to measure the answer, the time-out and
the give-up; the router's namespace plays a node that asks the board for
its own mapping."""

import contextlib
import os
import subprocess
import sys
import time
import uuid

import pytest

from conftest import needs_root
from test_identity import make_store

HERE = os.path.dirname(os.path.abspath(__file__))
GW_PRIV = "10.10.10.20"
ROUTER_LAN = "10.10.10.1"
ROUTER_PUB = "192.0.2.1"
SERVER = "192.0.2.2"
NAT_PORTS = range(40000, 40100)

NAT_CONF = """\
ip = 10.10.10.20
netmask = 255.255.255.0
gateway = 10.10.10.1
mac = 02:00:00:10:10:14
server = 192.0.2.2
"""

# Remote IP mode, with the call server behind the router.
REMOTE_KEYS = {"IPMODE": "REMOTE", "GUSPIPADDRESS": SERVER}

MASQUERADE = """table ip nat {
    chain post { type nat hook postrouting priority 100; oifname "wan0" meta l4proto udp masquerade to :40000-40099; }
}"""


def sh(ns, *cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns] + list(cmd), check=True, capture_output=True, text=True, **kw)


@contextlib.contextmanager
def nat_topology(configure_gw):
    """(gw, rt, srv) namespace names; gw's eth0 is addressed here only with
    configure_gw (the real gateway addresses its own)."""
    tag = uuid.uuid4().hex[:6]
    gw, rt, srv = "tkrbnat-gw-" + tag, "tkrbnat-rt-" + tag, "tkrbnat-srv-" + tag
    made = []
    try:
        for ns in (gw, rt, srv):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            made.append(ns)
        subprocess.run(["ip", "link", "add", "eth0", "netns", gw, "type", "veth", "peer", "name", "lan0",
                        "netns", rt], check=True)
        subprocess.run(["ip", "link", "add", "wan0", "netns", rt, "type", "veth", "peer", "name", "eth0",
                        "netns", srv], check=True)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", ROUTER_LAN + "/24", "dev", "lan0"],
                    ["ip", "addr", "add", ROUTER_PUB + "/24", "dev", "wan0"], ["ip", "link", "set", "lan0", "up"],
                    ["ip", "link", "set", "wan0", "up"], ["sysctl", "-qw", "net.ipv4.ip_forward=1"]):
            sh(rt, *cmd)
        sh(rt, "nft", "-f", "-", input=MASQUERADE)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", SERVER + "/24", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            sh(srv, *cmd)
        if configure_gw:
            for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", GW_PRIV + "/24", "dev", "eth0"],
                        ["ip", "link", "set", "eth0", "up"], ["ip", "route", "add", "default", "via", ROUTER_LAN]):
                sh(gw, *cmd)
        yield gw, rt, srv
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], check=False)


class Scenario:
    """A scenario of this file run in a namespace; it prints "listening"
    once its socket is bound."""

    def __init__(self, ns, name, *args):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), name]
                                     + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=HERE))
        line = self.proc.stdout.readline().strip()
        assert line == "listening", line + self.proc.stderr.read()

    def finish(self, timeout=60, context=""):
        try:
            out, err = self.proc.communicate("stop\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        assert self.proc.returncode == 0, out + err + context
        return out


@needs_root
def test_gateway_probes_at_start_up_and_seals_with_the_mapped_address(gateway, board_root):
    with nat_topology(configure_gw=False) as (gw, rt, srv):
        server = Scenario(srv, "startup_probe")
        home = board_root / "home"
        home.mkdir()
        (home / "config1").write_bytes(make_store(REMOTE_KEYS, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
        g = gateway(conf=NAT_CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        out = server.finish(context="\ngateway: " + g.stderr().decode(errors="replace"))
        print(out)


def stun_state(line):
    assert line.startswith("stun state="), line
    return dict(f.split("=", 1) for f in line.split()[1:])


@needs_root
def test_probe_answer_time_out_and_give_up_measured():
    from test_transport_harness import Harness, harness_bin
    exe = harness_bin()
    if not exe.exists():
        pytest.skip("harness not built: %s" % exe)
    with nat_topology(configure_gw=True) as (gw, rt, srv):
        server = Scenario(srv, "three_probes")
        h = Harness(["ip", "netns", "exec", gw, "unshare", "--ipc", str(exe), "--own", GW_PRIV, "--server", SERVER,
                     "--remote", "1"])
        try:
            assert h.reply(10) == "ready"
            results = []
            for name in ("answered", "acknowledged, never answered", "never acknowledged"):
                assert h.command("stun start 0 %s 5588" % SERVER) == "stun start rc=0"
                st = stun_state(h.command("stun wait 8000"))
                results.append((name, st))
                time.sleep(0.3)  # the server's side of this probe settles
        finally:
            h.close()
        out = server.finish()
    (_, done), (_, timed_out), (_, given_up) = results
    ip, port = done["mapped"].split(":")
    assert (done["state"], done["slot0"], ip) == ("16", "16", ROUTER_PUB), done
    assert int(port) in NAT_PORTS, done
    assert (timed_out["state"], timed_out["slot0"], timed_out["mapped"]) == ("32", "32", "0.0.0.0:0"), timed_out
    assert (given_up["state"], given_up["slot0"], given_up["mapped"]) == ("32", "32", "0.0.0.0:0"), given_up
    # Generous bounds only: one round trip; 4000 ms; the retransmission
    # schedule's 1100 ms.
    assert float(done["ms"]) < 1000
    assert 3900 <= float(timed_out["ms"]) < 6000
    assert 1000 <= float(given_up["ms"]) < 3000
    print("\nprobe answered in %s ms; time-out after %s ms; given up after %s ms" %
          (done["ms"], timed_out["ms"], given_up["ms"]))
    print(out)


@needs_root
def test_board_serves_probe_requests_of_a_node(gateway, board_root):
    """The router's namespace (10.10.10.1) asks the real gateway, which
    answers from 5588, or from 6254 for change port, or with error bits."""
    with nat_topology(configure_gw=False) as (gw, rt, srv):
        home = board_root / "home"
        home.mkdir()
        (home / "config1").write_bytes(make_store(REMOTE_KEYS, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
        g = gateway(conf=NAT_CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        deadline = time.monotonic() + 15
        while "10.10.10.20:5588" not in sh(gw, "ss", "-uln").stdout:
            assert time.monotonic() < deadline, g.stderr()
            time.sleep(0.05)
        Scenario(rt, "ask_the_board").finish(context="\ngateway: " + g.stderr().decode(errors="replace"))


# --- the scenarios, run in their namespaces -------------------------------------

def ipkts(code, body):
    return bytes(6) + bytes([code]) + len(body).to_bytes(2, "big") + bytes(body)


def sealed_with(data, key, keys):
    from ktspeer import codec
    h = codec.Header.unpack(data)
    return codec.auth_code(data, key, not h.flags & codec.F_SHORT_AUTH, keys) == h.auth


def ack_of_message(p, dest):
    """Sends a reliable call-server message; the gateway's ACK of it,
    whatever its seal, or None."""
    from ktspeer import codec
    pkt = p.send(dest, 0x21, codec.F_REQ_ACK, ipkts(2, b"\x01"))
    seq = codec.Header.unpack(pkt).seq
    return p.receive_until(lambda d: d.header is not None and d.header.class_sub == 0x12 and d.header.ref == seq, 1.0)


def startup_probe():
    from ktspeer import Peer, codec, stun
    with Peer(SERVER) as p:
        print("listening", flush=True)
        req = p.receive_until(lambda d: d.check is not None and stun.is_probe(d, stun.REQUEST), 30)
        assert req is not None, "no probe request"
        assert req.check.ok, req.check.failed()
        assert req.header.flags == 0x44
        els = stun.elements(stun.payload_of(req))
        assert stun.parse_addr(els.get(stun.T_SOURCE)) == (GW_PRIV, 5588), els
        assert stun.parse_addr(els.get(stun.T_DEST)) == (SERVER, 5588), els
        public = req.peer
        assert public[0] == ROUTER_PUB and public[1] in NAT_PORTS, public

        before = ack_of_message(p, public)
        assert before is not None, "no ACK before the answer"
        assert before.check.failed() == ["auth"], "the private seal fails the server's check"
        assert sealed_with(before.data, GW_PRIV, p.keys)

        sent = time.monotonic()
        p.send(public, 0x54, codec.F_OPTION | codec.F_REQ_ACK, stun.response((SERVER, 5588), public, public))
        a = p.receive_until(lambda d: d.header is not None and d.header.class_sub == 0x12, 1.0)
        assert a is not None and a.check.ok, "the answer's ACK"

        after = ack_of_message(p, public)
        assert after is not None and after.check.ok, after and after.check.failed()
        assert sealed_with(after.data, ROUTER_PUB, p.keys)
        p.send(public, 0x53, codec.F_ECHO_REQ, b"\x02\x00echo")
        e = p.receive_until(lambda d: d.header is not None and d.header.class_sub == 0x54, 1.0)
        assert e is not None and e.check.ok and e.header.flags == codec.F_ECHO_REP
        print("mapped %s:%d; answer acknowledged %.1f ms after it was sent" % (public[0], public[1],
                                                                              (a.t - sent) * 1000))


def three_probes():
    """The first probe is answered, the second acknowledged only, the
    third neither (every copy ignored)."""
    from ktspeer import Peer, codec, stun
    with Peer(SERVER, auto_answer=False) as p:
        print("listening", flush=True)
        seqs = []
        end = time.monotonic() + 40
        while time.monotonic() < end:
            d = p.receive(0.2)
            if d is None or d.check is None or not d.check.ok or not stun.is_probe(d, stun.REQUEST):
                continue
            if d.header.seq not in seqs:
                seqs.append(d.header.seq)
                if len(seqs) == 3:
                    # Long enough for every copy of the last one.
                    end = min(end, time.monotonic() + 2.5)
            phase = seqs.index(d.header.seq)
            if phase < 2:
                p._send_raw(codec.ack_for(d.data, p.seq.next(), p.seen_as, p.keys), d.peer)
            if phase == 0:
                p.send(d.peer, 0x54, codec.F_OPTION | codec.F_REQ_ACK, stun.response((SERVER, 5588), d.peer, d.peer))
        copies = [sum(1 for r in p.received if r.header and r.header.seq == s and stun.is_probe(r, stun.REQUEST))
                  for s in seqs]
        assert len(seqs) == 3, seqs
        assert copies[1] == 1 and copies[2] == 5, copies
        print("copies of each probe request:", copies)


def ask_the_board():
    from ktspeer import Peer, codec, stun
    board = (GW_PRIV, 5588)
    with Peer(ROUTER_LAN, node=codec.NODE_BOARD) as p:
        print("listening", flush=True)
        me = (ROUTER_LAN, p.addr[1])
        cases = [
            # (name, change flags, answer type, error code, port it leaves from)
            ("plain", 0, stun.RESPONSE, None, 5588),
            ("change port", stun.CHANGE_PORT, stun.RESPONSE, None, 6254),
            ("change address without a partner", stun.CHANGE_ADDR, stun.ERROR, stun.ERR_NO_PARTNER, 5588),
            ("bad flags", 4, stun.ERROR, stun.ERR_BAD_REQUEST, 5588),
        ]
        for name, change, kind, code, port in cases:
            a = stun.probe(p, board, own=me, change=change)
            assert a is not None, name
            assert a.check.ok, (name, a.check.failed())
            els = stun.elements(stun.payload_of(a))
            assert stun.payload_of(a)[1] == kind and a.peer == (GW_PRIV, port), (name, a.peer)
            assert stun.parse_addr(els.get(stun.T_SOURCE))[0] == GW_PRIV, name
            assert stun.parse_addr(els.get(stun.T_DEST)) == me, name
            if kind == stun.RESPONSE:
                assert stun.parse_addr(els.get(stun.T_MAPPED)) == me, name
                assert stun.parse_addr(els.get(stun.T_PARTNER)) == ("0.0.0.0", 6254), name
            else:
                assert els.get(stun.T_ERROR) == code.to_bytes(2, "big"), name
        # Without element 1: error 2, to the address the request came from.
        p.send(board, 0x53, codec.F_OPTION | codec.F_REQ_ACK, stun.build(stun.REQUEST, [
            stun.addr_element(stun.T_DEST, *board)]))
        a = p.receive_until(lambda d: d.check is not None and d.check.ok and stun.is_probe(d, stun.ERROR), 2.0)
        assert a is not None and stun.elements(stun.payload_of(a)).get(stun.T_ERROR) == b"\x00\x02"


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
