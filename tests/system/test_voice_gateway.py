"""Voice paths on the real tkrbgw: the call server connects a port's stream
with SRTP from an encrypted key, an IP peer in the server's namespace
speaks SRTP through libsrtp2 to the simulated relay driver, and the codec,
fax mode, T.38 switch and disconnects follow; the shared-key, table and SPI
paths, a paging group, two local ports looped, and the console's relay
views while SRTP media flow.

The host RTP port table comes from the status request (code 0x00). The
trunk line's seize and release are not part of these steps."""

import contextlib
import re
import subprocess
import time

import pytest

from conftest import needs_root, wait_until
from ktspeer import ipkts, msg_voice as mv
from ktspeer.callserver import CallServer
from ktspeer.netns import server_lan
from test_identity import make_store
from test_registration_gateway import START_LINE, SERVER, GW_IP, conf, registered

pytestmark = needs_root

PEER_PORT = 40000
PORT = 1
# What the test call server puts in IE 0x55 (decrypted): key bytes 0-15,
# salt bytes 8-21.
MATERIAL = bytes(range(0x30, 0x50))
RX_SSRC = 0x11223344   # the peer's stream toward the gateway
TX_SSRC = 0x55667788   # the DSP's stream toward the peer


@pytest.fixture
def voice(gateway, board_root):
    """start(keys=None) -> (gateway, call server, server namespace, gateway
    namespace), registered with T.38 allowed, after the status request."""
    stack = contextlib.ExitStack()

    def start(keys=None):
        gw, srv = stack.enter_context(server_lan("tkrbvoice", SERVER))
        cs = stack.enter_context(CallServer(SERVER, ns=srv, answer_ies={"t38": True}))
        k = {"SETCONFIGTRACE": "ON", "DIFFSERV_RTP": "ENABLED", "PHBCLASS_RTP": "PHB_EF"}
        k.update(keys or {})
        home = board_root / "home"
        home.mkdir(exist_ok=True)
        (home / "config1").write_bytes(make_store(k, gen=7))
        (home / "config2").write_bytes(make_store({}, gen=6))
        g = gateway(conf=conf(), netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        g.read_console_until(START_LINE, timeout=15)
        registered(cs)
        # The status request: its reply fills the host RTP port table.
        st = cs.send_message(ipkts.Message(ipkts.BOARD_CALL_ID, 0x00, b"").pack())
        assert cs.wait_acked(st)
        return g, cs, srv, gw

    yield start
    stack.close()


def listing(g, what):
    lines = g.control("relay " + what)
    assert lines[0].startswith("ok count="), lines
    return lines[1:]


def kv(line):
    return dict(p.split("=", 1) for p in line.split() if "=" in p)


def send(cs, msg):
    e = cs.send_message(msg)
    assert cs.wait_acked(e), "not acknowledged"
    return e


def console_from(g, mark, text, timeout=5):
    """The console text after byte mark once text shows there."""
    out = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        out = g.read_console_until("", timeout=0.2)[mark:]
        if text.encode() in out:
            break
        time.sleep(0.05)
    return out.decode(errors="replace")


def console_mark(g):
    return len(g.read_console_until("", timeout=0.2))


def templates(text, port):
    return [int(t) for t in re.findall(r"Set_PassThru_Cmd : port:%d, type:(\d+) " % port, text)]


def dsp_stamps(g, fcode):
    return [int(re.search(r" us=(\d+)", l).group(1)) for l in g.control("dsp log")[1:]
            if "fcode=%04x" % fcode in l]


def relay_stamps(g, req):
    return [int(kv(l)["us"]) for l in listing(g, "log") if kv(l)["req"] == str(req)]


def test_srtp_voice_both_ways_codec_fax_t38_and_disconnect(voice):
    g, cs, srv, _ = voice()
    cid = cs.call_id(PORT)
    key, salt = mv.srtp_key_salt(MATERIAL)
    key_ie = mv.encrypt_key(MATERIAL)
    peer = mv.SrtpPeer(srv, SERVER, PEER_PORT)
    try:
        # Receive, then transmit, each with SRTP from IE 0x55.
        send(cs, mv.connect(cid, SERVER, PEER_PORT, 1, mv.RX, ssrc=RX_SSRC, sec=mv.SEC_SRTP, spi=1, key_ie=key_ie))
        assert wait_until(lambda: len(listing(g, "legs")) == 2, 5)
        mark = console_mark(g)
        t_tx = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
        send(cs, mv.connect(cid, SERVER, PEER_PORT, 1, mv.TX, ssrc=TX_SSRC, sec=mv.SEC_SRTP, spi=1, key_ie=key_ie))
        assert wait_until(lambda: len(listing(g, "srtp")) == 2, 5)
        legs = [kv(l) for l in listing(g, "legs")]
        net_rtp = [l for l in legs if l["side"] == "net" and l["proto"] == "rtp"][0]
        assert net_rtp["local"] == "%s:%d" % (GW_IP, mv.host_rtp_port(PORT, 1))
        assert net_rtp["remote"] == "16.0.0.1:50004" and net_rtp["ssrc"] == "%08x" % RX_SSRC
        dsp_rtp = [l for l in legs if l["side"] == "dsp" and l["proto"] == "rtp"][0]
        assert dsp_rtp["remote"] == "%s:%d" % (SERVER, PEER_PORT) and dsp_rtp["tos"] == "184"
        srtp = [kv(l) for l in listing(g, "srtp")]
        assert {(s["dir"], s["addr"], s["ssrc"]) for s in srtp} == {
            ("rx", "%s:%d" % (GW_IP, mv.host_rtp_port(PORT, 1)), "%08x" % RX_SSRC),
            ("tx", "%s:%d" % (SERVER, PEER_PORT), "%08x" % TX_SSRC)}
        assert all(s["policy"] == "5038200b,00000dc0" for s in srtp)
        text = "\n".join(g.control("relay srtp") + g.control("relay legs") + g.control("relay log"))
        assert key.hex() not in text and salt.hex() not in text, "no listing shows a key or salt"
        # The rollover reset reached the DSP before the transmit context.
        roc = [t for t in dsp_stamps(g, 0x80E8) if t >= t_tx]
        add = [t for t in relay_stamps(g, 201) if t >= t_tx]
        assert roc and add and roc[0] < add[0]
        out = console_from(g, mark, "SRTP_ADD")
        assert "30. vm_CallSrtpSetup(port(1/1), TX" in out

        # The peer's SRTP reaches the DSP media end in clear.
        for seq in (10, 11, 12):
            peer.protect_to((GW_IP, mv.host_rtp_port(PORT, 1)), key, salt, mv.rtp(seq, RX_SSRC, b"voice-%d" % seq))
        assert wait_until(lambda: kv(listing(g, "media %d 1" % PORT)[0])["count"] == "3", 5)
        m = kv(listing(g, "media %d 1" % PORT)[0])
        assert m["seq"] == "12" and bytes.fromhex(m["payload"]) == b"voice-12" and m["ssrc"] == "%08x" % RX_SSRC
        # Another SSRC fails the relay's check.
        peer.protect_to((GW_IP, mv.host_rtp_port(PORT, 1)), key, salt, mv.rtp(13, 0x0BADBAD0, b"x"))
        assert wait_until(lambda: kv(listing(g, "stat")[0])["drop_ssrc"] == "1", 5)
        # What the DSP plays reaches the peer as SRTP libsrtp2 takes, with the TOS.
        assert g.control("relay play %d 1 %08x 100 %s" % (PORT, TX_SSRC, b"from-dsp".hex())) == ["ok"]
        hdr, payload, tos = peer.receive(key, salt)
        assert payload == b"from-dsp" and hdr["seq"] == 100 and hdr["ssrc"] == TX_SSRC
        assert hdr["src"] == (GW_IP, mv.host_rtp_port(PORT, 1)) and tos == 0xB8

        # Codec change: templates 7, 8, 6.
        mark = console_mark(g)
        send(cs, mv.set_codec(cid, 1, mv.TX, 8))
        out = console_from(g, mark, "type:6 ")
        assert templates(out, PORT) == [7, 8, 6], out

        # Fax mode by the call server: T.38 allowed, the SSRC check goes.
        send(cs, mv.fax_mode(cid, 1, 0))
        assert wait_until(lambda: [kv(l)["ssrc"] for l in listing(g, "legs")
                                   if kv(l)["side"] == "net" and kv(l)["proto"] == "rtp"] == ["none"], 5)
        peer.protect_to((GW_IP, mv.host_rtp_port(PORT, 1)), key, salt, mv.rtp(14, RX_SSRC, b"fax"))
        assert wait_until(lambda: kv(listing(g, "media %d 1" % PORT)[0])["count"] == "4", 5)

        # 0x60 255: the T.38 switch and the fax thread's 97, 98, 96, IP
        # parameters and enable.
        mark = console_mark(g)
        send(cs, mv.fax_tone(cid, 255))
        out = console_from(g, mark, "Enabled Connection: %d" % PORT, timeout=10)
        assert "eCOMPLETE is received from GUSK" in out
        assert "Enabled Connection: %d" % PORT in out, out[-2000:]
        t = templates(out, PORT)
        assert [x for x in t if x in (96, 97, 98)] == [97, 98, 96], t
        # A second 0x60 255 asks for no second switch.
        mark = console_mark(g)
        send(cs, mv.fax_tone(cid, 255))
        out = console_from(g, mark, "eCOMPLETE is received")
        time.sleep(0.2)
        assert "SendSwitchToT38 on eCOMPLETE" not in g.read_console_until("", timeout=0.2)[mark:].decode(errors="replace")

        # Disconnect transmit, then receive: SRTP goes with the last.
        send(cs, mv.disconnect(cid, 1, mv.TX))
        assert wait_until(lambda: len(listing(g, "legs")) == 2, 5)
        assert len(listing(g, "srtp")) == 2
        send(cs, mv.disconnect(cid, 1, mv.RX))
        assert wait_until(lambda: listing(g, "legs") == [] and listing(g, "srtp") == [], 5)
        assert g.control("dsp violations") == ["ok count=0"]
    finally:
        peer.close()


def test_shared_key_table_and_spi_paths(voice):
    g, cs, srv, _ = voice(keys={"SRTPKEY3": "00112233445566778899aabbccddeeff"})
    # Port 2: an empty IE 0x55, the shared key, with libsrtp2 on the peer.
    peer = mv.SrtpPeer(srv, SERVER, PEER_PORT + 10)
    try:
        send(cs, mv.connect(cs.call_id(2), SERVER, PEER_PORT + 10, 1, mv.TX, ssrc=TX_SSRC, sec=mv.SEC_SRTP, spi=1,
                            key_ie=b""))
        assert wait_until(lambda: len(listing(g, "srtp")) == 1, 5)
        assert g.control("relay play 2 1 %08x 7 %s" % (TX_SSRC, b"shared".hex())) == ["ok"]
        _, payload, _ = peer.receive(mv.SHARED_KEY[:16], mv.SHARED_KEY[8:22])
        assert payload == b"shared"
    finally:
        peer.close()
    # Port 3: no IE 0x55, the table: i = (10.10.10.20 + 10.10.10.2) mod 10.
    own = int.from_bytes(bytes([10, 10, 10, 20]), "big")
    remote = int.from_bytes(bytes([10, 10, 10, 2]), "big")
    i = ((own + remote) & 0xFFFFFFFF) % 10
    assert i + 1 == 3, "the setting above is the entry this pair picks"
    peer = mv.SrtpPeer(srv, SERVER, PEER_PORT + 20)
    try:
        send(cs, mv.connect(cs.call_id(3), SERVER, PEER_PORT + 20, 1, mv.RX, ssrc=RX_SSRC, sec=mv.SEC_SRTP, spi=1))
        assert wait_until(lambda: len(listing(g, "srtp")) == 2, 5)
        # The key is SRTPKEY3; the salt is entry 4's default, which only the
        # gateway knows: the peer's SRTP under a wrong salt must be dropped.
        peer.protect_to((GW_IP, mv.host_rtp_port(3, 1)), bytes.fromhex("00112233445566778899aabbccddeeff"),
                        b"\x00" * 14, mv.rtp(1, RX_SSRC, b"nope"))
        assert wait_until(lambda: kv(listing(g, "stat")[0])["drop"] != "0", 5)
        assert kv(listing(g, "media 3 1")[0])["count"] == "0"
    finally:
        peer.close()
    # Port 4: the packet cipher (SPI) with the shared key: contexts kept for
    # RTP and RTCP, no key in the listing.
    send(cs, mv.connect(cs.call_id(4), SERVER, PEER_PORT + 30, 2, mv.TX, sec=mv.SEC_SPI, spi=0xABCD, mode=2))
    assert wait_until(lambda: len(listing(g, "spi")) == 2, 5)
    spis = [kv(l) for l in listing(g, "spi")]
    assert {s["addr"] for s in spis} == {"%s:%d" % (SERVER, PEER_PORT + 30), "%s:%d" % (SERVER, PEER_PORT + 31)}
    assert all(s["spi"] == "0000abcd" and s["selector"] == "00010002" and s["keylen"] == "24" for s in spis)
    assert mv.SHARED_KEY.hex() not in "\n".join(g.control("relay spi"))
    send(cs, mv.disconnect(cs.call_id(4), 2, mv.TX))
    assert wait_until(lambda: listing(g, "spi") == [], 5)


def test_paging_group_is_joined_and_heard(voice):
    g, cs, srv, gw = voice()
    group, gport = "239.1.1.1", 6000
    send(cs, mv.connect(cs.call_id(5), group, gport, 1, mv.RX))
    assert wait_until(lambda: len(listing(g, "legs")) == 1, 5)
    leg = kv(listing(g, "legs")[0])
    assert leg["group"] == "1" and leg["proto"] == "rtp", "no RTCP leg through the group socket"
    maddr = subprocess.run(["ip", "netns", "exec", gw, "ip", "maddr", "show", "dev", "eth0"], capture_output=True,
                           text=True).stdout
    assert group in maddr, maddr
    # The call server's side sends to the group: the relay hands it to port 5.
    import socket
    from ktspeer.netns import entered
    with entered(srv):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SERVER))
    try:
        for seq in range(3):
            s.sendto(mv.rtp(seq, 0x01020304, b"page"), (group, gport))
            time.sleep(0.05)
        assert wait_until(lambda: kv(listing(g, "media 5 1")[0])["count"] != "0", 5)
    finally:
        s.close()
    send(cs, mv.disconnect(cs.call_id(5), 1, mv.RX))
    assert wait_until(lambda: listing(g, "legs") == [], 5)


def test_two_local_ports_looped_on_the_second_connect(voice):
    g, cs, _, _ = voice()
    mark = console_mark(g)
    # Port 1 names port 2's host port through the own address; port 2 then
    # names port 1's.
    send(cs, mv.connect(cs.call_id(1), GW_IP, mv.host_rtp_port(2, 1), 1, mv.TX))
    time.sleep(0.3)
    assert "VAPI_Loopback >>>" not in console_from(g, mark, "Vapi_Create_Channel", timeout=2)
    send(cs, mv.connect(cs.call_id(2), GW_IP, mv.host_rtp_port(1, 1), 1, mv.TX))
    out = console_from(g, mark, "VAPI_Loopback >>>")
    assert "VAPI_Loopback >>> ConId[2]=2, ConId[1]=1" in out, out[-2000:]
    assert g.control("dsp violations") == ["ok count=0"]


def test_fax_answer_tone_reports_complete_and_switches_once(voice):
    g, cs, _, _ = voice()
    cid = cs.call_id(3)
    mark = console_mark(g)
    m = cs.mark()
    send(cs, mv.fax_tone(cid, 4))
    e = cs.wait_code(0x4A, since=m, timeout=5)
    assert e is not None and e.body == b"\xff" and e.message.call_id == cid
    out = console_from(g, mark, "SendSwitchToT38 on eLOCAL_ANS for Connection 3 success")
    assert "Fax_Tone_Control ANS" in out and "eLOCAL_ANS for Connection 3 success" in out, out[-2000:]
    # V.21 after the switch: no second request.
    mark = console_mark(g)
    send(cs, mv.fax_tone(cid, 16))
    time.sleep(0.3)
    assert "eLOCAL_V21 Mode Fax" not in g.read_console_until("", timeout=0.2)[mark:].decode(errors="replace")


def test_relay_views_on_the_console_with_srtp_media_flowing(voice):
    from test_console import Console
    g, cs, srv, _ = voice()
    cid = cs.call_id(PORT)
    key, salt = mv.srtp_key_salt(MATERIAL)
    key_ie = mv.encrypt_key(MATERIAL)
    peer = mv.SrtpPeer(srv, SERVER, PEER_PORT)
    try:
        for direction in (mv.RX, mv.TX):
            send(cs, mv.connect(cid, SERVER, PEER_PORT, 1, direction, ssrc=RX_SSRC if direction == mv.RX else TX_SSRC,
                                sec=mv.SEC_SRTP, spi=1, key_ie=key_ie))
        assert wait_until(lambda: len(listing(g, "srtp")) == 2, 5)
        for seq in (20, 21):
            peer.protect_to((GW_IP, mv.host_rtp_port(PORT, 1)), key, salt, mv.rtp(seq, RX_SSRC, b"in-%d" % seq))
        assert wait_until(lambda: kv(listing(g, "media %d 1" % PORT)[0])["count"] == "2", 5)
        assert g.control("relay play %d 1 %08x 7 %s" % (PORT, TX_SSRC, b"out".hex())) == ["ok"]
        assert peer.receive(key, salt)[1] == b"out"
        con = Console(g)
        con.quiet(0.3)
        con.login()
        # The SRTP contexts of both directions, by their SSRC and address.
        out = con.run("srtp all rtp")
        assert " [RX INFO(index=" in out and " [TX INFO(index=" in out, out
        assert "addr=%s:%d ssrc=%08x " % (GW_IP, mv.host_rtp_port(PORT, 1), RX_SSRC) in out, out
        assert "addr=%s:%d ssrc=%08x " % (SERVER, PEER_PORT, TX_SSRC) in out, out
        assert key.hex() not in out.lower() and salt.hex() not in out.lower(), "no key or salt on the console"
        # rs shows the driver's counters: two in, one out, nothing dropped.
        stat = listing(g, "stat")[0]
        counts = [int(v.split("=")[1]) for v in stat.split()]
        out = con.run("rs")
        assert (" ".join("%10d" % c for c in counts)) in out, (out, stat)
        assert counts[0] >= 2 and counts[1] >= 1, stat
        # rp lists the port's relay entry with its host RTP port.
        out = con.run("rp %d" % mv.host_rtp_port(PORT, 1))
        hp = mv.host_rtp_port(PORT, 1)
        assert re.search(r"\n\r +%d: \d+ net rtp %s:%d " % (hp, re.escape(GW_IP), hp), out), out
    finally:
        peer.close()
