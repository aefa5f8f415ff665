"""The test call server's message layer against vectors made by hand from
the message layout, and the CallServer against a stand-in gateway on the
loopback of a private network namespace. No gateway, no root."""

import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import IS_ROOT, needs_root

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from ktspeer import ipkts  # noqa: E402
from ktspeer.ipkts import Board, Cadence, Ie  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace("|", ""))


# The default board (conftest.DEFAULT_CONF): 8 ports, local mode, direct
# sending, fixed address, first start (reset cause 0).
DEFAULT_REQUEST = h(
    "fefefefe 00 02 1f 003c"
    "01 06 020000101014"  # own MAC
    "02 04 0a0a0a14"  # own address
    "06 01 72"  # device id
    "07 02 15d4"  # 5588
    "08 01 08"  # ports
    "1b 01 00"  # codec
    "2c 04 01140214"  # packetisation 1, 20, 2, 20
    "32 01 00"  # reset cause
    "43 01 08"  # CPU type
    "0e 04 00000000"  # local mode: direct sending, fixed address
    "56 01 19"  # IP-security parameter
    "24 04 0a0a0a02"  # call server
    "38 04 0a0a0a01")  # default gateway

# Remote mode behind the NAT of test_nat.py, mapped to 192.0.2.1:40000.
REMOTE_NAT_REQUEST = h(
    "fefefefe 00 02 1f 0046"
    "01 06 020000101014 02 04 0a0a0a14 06 01 72 07 02 15d4 08 01 08 1b 01 00 2c 04 01140214 32 01 00 43 01 08"
    "3f 01 02"  # remote mode
    "4c 04 c0000201"  # mapped address
    "4d 02 9c40"  # mapped port 40000
    "09 01 01"  # behind a NAT
    "56 01 19 24 04 c0000202 38 04 0a0a0a01")

# A 4-port board re-registering after a keep-alive loss: the slot byte and
# slot IE of the last answer stay, the call-id trailer is on, and port 5
# (byte 1 of the soft-restart IE) has a voice path up; DHCP without direct
# sending.
REREGISTER_4PORT = h(
    "fefefefe 05 02 1f 004c"
    "48 02 0007"
    "01 06 020000101014 02 04 0a0a0a14 06 01 72 07 02 15d4"
    "08 01 04"
    "1b 01 00 2c 04 01140214"
    "32 01 03"
    "43 01 08"
    "0e 04 00000003"
    "56 01 19 24 04 0a0a0a02 38 04 0a0a0a01"
    "77 04 00010000"
    "60 04 fefefefe")

VECTORS = [
    ("default board", DEFAULT_REQUEST, Board(), {}),
    ("remote through a NAT", REMOTE_NAT_REQUEST,
     Board(server="192.0.2.2", remote=True, nat=("192.0.2.1", 40000, True)), {}),
    ("4-port re-registration", REREGISTER_4PORT,
     Board(ports=4, reset_cause=3, direct=False, dhcp=True, soft_restart=b"\0\1\0\0"),
     dict(slot=5, slot_id=b"\x00\x07", linked=True)),
]


@pytest.mark.parametrize("name,data,board,state", VECTORS, ids=[v[0] for v in VECTORS])
def test_registration_request_vectors(name, data, board, state):
    assert ipkts.registration_request(board, **state) == data
    r = ipkts.decode_request(data)
    assert r.problems == []
    assert r.board == board
    assert (r.message.slot, r.slot_id, r.trailer is not None) == (state.get("slot", 0), state.get("slot_id"),
                                                                  state.get("linked", False))


def replace_ie(data, tag, new):
    """data with the element of that tag replaced by the bytes new (b"" drops it)."""
    body = data[9:]
    off = 0
    while body[off] != tag:
        off += 1 if body[off] >= 0x80 else 2 + body[off + 1]
    end = off + 2 + body[off + 1]
    body = body[:off] + new + body[end:]
    return data[:7] + struct.pack(">H", len(body)) + body


D = DEFAULT_REQUEST
BAD_REQUESTS = [
    # (name, bytes, expected problem text)
    ("board call id", h("aabbccdd") + D[4:], "call id aa bb cc dd"),
    ("version 1", D[:5] + b"\x01" + D[6:], "version 1"),
    ("other device id", replace_ie(D, 0x06, h("06 01 73")), "IE 0x06 is 73, not 72"),
    ("port 5589", replace_ie(D, 0x07, h("07 02 15d5")), "IE 0x07 is 15 d5"),
    ("short MAC", replace_ie(D, 0x01, h("01 05 0200001010")), "IE 0x01 has 5 bytes, not 6"),
    ("no CPU type", replace_ie(D, 0x43, b""), "expected IE 0x43, found 0x0e"),
    ("six ports", replace_ie(D, 0x08, h("08 01 06")), "6 ports"),
    ("no mode IE", replace_ie(D, 0x0E, b""), "neither IE 0x0e (local) nor 0x3f (remote)"),
    ("mode word bit 2", replace_ie(D, 0x0E, h("0e 04 00000004")), "bits beyond 0 and 1"),
    ("remote sub-device 1", replace_ie(D, 0x0E, h("3f 01 01")), "IE 0x3f is 01, not 02"),
    ("mapped address without port", replace_ie(REMOTE_NAT_REQUEST, 0x4D, b""), "expected IE 0x4d, found 0x09"),
    ("mapped address in local direct mode", replace_ie(D, 0x0E, h("0e 04 00000000 4c 04 c0000201 4d 02 9c40 09 01 01")),
     "mapped address in local mode with direct sending"),
    ("mapped address 0", replace_ie(REMOTE_NAT_REQUEST, 0x4C, h("4c 04 00000000")), "mapped address 0"),
    ("router before server", D[:-12] + h("38 04 0a0a0a01 24 04 0a0a0a02"), "expected IE 0x24, found 0x38"),
    ("soft restart for 7 ports", D + h("77 07 00000000000000"), "7 bytes for 8 ports"),
    ("soft restart byte 2", D + h("77 08 0200000000000000"), "bytes other than 0 and 1"),
    ("trailing IE", D + h("0a 01 00"), "unexpected IE 0x0a"),
    ("stand-alone element at the end", D + h("aa"), "unexpected IE 0xaa"),
    ("last element overruns", D[:-6] + h("38 08 0a0a0a01"), "reaches past the body"),
]


def fix_length(data):
    return data[:7] + struct.pack(">H", len(data) - 9) + data[9:]


@pytest.mark.parametrize("name,data,problem", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
def test_request_faults_are_named(name, data, problem):
    r = ipkts.decode_request(fix_length(data))
    assert any(problem in p for p in r.problems), r.problems
    assert not r.ok


@pytest.mark.parametrize("data", [D[:8], D + b"\0", D[:-1]], ids=["8 bytes", "a byte beyond", "a byte short"])
def test_a_body_length_that_disagrees_is_no_message(data):
    with pytest.raises(ipkts.IpktsError):
        ipkts.decode_request(data)


WALKS = [
    # (name, body, [(tag, value)], overrun offset)
    ("plain", h("01 02 aabb 07 00"), [(1, h("aabb")), (7, b"")], None),
    ("stand-alone elements", h("80 aa 02 01 05 ff"), [(0x80, None), (0xAA, None), (2, h("05")), (0xFF, None)], None),
    # A stand-alone 0xAA before IE 0x01: a plain tag-length walk would take
    # 01 as its length and miss the MAC.
    ("stand-alone before the MAC", h("aa 01 06 020000101014"), [(0xAA, None), (1, h("020000101014"))], None),
    ("value runs past", h("01 05 aabbcc"), [], 0),
    ("length byte missing", h("02 01 78 03"), [(2, h("78"))], 3),
    ("empty", b"", [], None),
]


@pytest.mark.parametrize("name,body,ies,overrun", WALKS, ids=[w[0] for w in WALKS])
def test_ie_walk(name, body, ies, overrun):
    w = ipkts.walk(body)
    assert [(i.tag, i.value) for i in w.ies] == ies
    assert w.overrun == overrun


def test_sub_ies_of_the_container():
    body = h("01 06 020000101014 7f 0b 31 08 0a0a0a02 0a0a0a03 33 ab")
    assert ipkts.sub_ies(body) == {49: h("0a0a0a02 0a0a0a03")}
    # The container's own walk stops at its overrunning sub-IE 51.
    assert ipkts.walk(body).ies[-1] == Ie(0xAB)
    body = h("7f 0d 31 08 0a0a0a02 0a0a0a03 33 01 01")
    assert ipkts.sub_ies(body) == {49: h("0a0a0a02 0a0a0a03"), 51: b"\x01"}


ENVELOPES = [
    # (name, message, body left, slot id, trailer)
    ("both", h("11223344 05 02 1d 000d 48 02 0007 aabbcc 60 04 11223344"), h("aabbcc"), h("0007"), h("11223344")),
    ("trailer of another id stays", h("11223344 00 02 1d 0006 60 04 55667788"), h("60 04 55667788"), None, None),
    ("none", h("11223344 00 02 1d 0003 aa 01 01"), h("aa 01 01"), None, None),
]


@pytest.mark.parametrize("name,data,body,slot_id,trailer", ENVELOPES, ids=[e[0] for e in ENVELOPES])
def test_envelope(name, data, body, slot_id, trailer):
    e = ipkts.envelope(ipkts.Message.unpack(data))
    assert (e.body, e.slot_id, e.trailer) == (body, slot_id, trailer)


@pytest.mark.parametrize("body,kind", [(h("aa 01 01"), "own poll"), (b"", "poll reply"), (h("aa"), "aa"),
                                       (h("48 02 0007 aa 01 01"), "own poll"), (h("01 00"), "other")])
def test_keepalive_kinds(body, kind):
    assert ipkts.keepalive_kind(ipkts.Message(h("c0a80010"), 0x1D, body)) == kind


CALL_IDS = [h("c0a800%02x" % (0x10 + p)) for p in range(8)]

SENT = [
    ("answer: slot 1, slot IE 7, server, trailer on",
     lambda: ipkts.registration_answer("02:00:00:10:10:14", CALL_IDS, slot=1, slot_id=7, server="10.10.10.2",
                                       linked=True),
     h("aabbccdd 01 02 1f 0042"
       "01 06 020000101014"
       "48 02 0007"
       "03 28 00c0a80010 00c0a80011 00c0a80012 00c0a80013 00c0a80014 00c0a80015 00c0a80016 00c0a80017"
       "24 04 0a0a0a02"
       "60 04 00000000")),
    ("answer for 4 ports with server list, T.38, nation and counts",
     lambda: ipkts.registration_answer("02:00:00:10:10:14", CALL_IDS[4:], slot=3, server_mac="02:00:0a:0a:0a:02",
                                       netmask="255.255.255.0", reset_count=0x0102, nation=0x44FF, t38=True,
                                       server_list=["10.10.10.2", "10.10.10.3"], alt_server="10.10.10.9"),
     h("aabbccdd 03 02 1f 0049"
       "01 06 020000101014"
       "03 14 00c0a80014 00c0a80015 00c0a80016 00c0a80017"
       "23 06 02000a0a0a02 26 04 ffffff00 2b 02 0102 12 02 44ff"
       "7f 13 01 01 01 31 08 0a0a0a02 0a0a0a03 32 04 0a0a0a09")),
    ("server poll", lambda: ipkts.server_poll(), h("aabbccdd 00 02 1d 0000")),
    ("answer to an own poll", lambda: ipkts.poll_answer(h("c0a80010"), slot=1), h("c0a80010 01 02 1d 0001 aa")),
    ("notice with lists, reason 1",
     lambda: ipkts.notice(mac="02:00:00:10:10:14", identification=2, server="10.10.10.2",
                          server_list=["10.10.10.2", "10.10.10.3"], reason=1,
                          server_macs=["02:00:0a:0a:0a:02", "02:00:0a:0a:0a:03"]),
     h("aabbccdd 00 02 01 002e"
       "01 06 020000101014 2d 01 02 24 04 0a0a0a02"
       "7f 1b 31 08 0a0a0a02 0a0a0a03 33 01 01 35 0c 02000a0a0a02 02000a0a0a03")),
    ("notice by MAC with soft restart",
     lambda: ipkts.notice(server_mac="02:00:0a:0a:0a:02", soft_restart=b"\0\1\0\0\0\0\0\0"),
     h("aabbccdd 00 02 01 0012 23 06 02000a0a0a02 77 08 0001000000000000")),
    ("restart of MACs 0x10..0x20, count 0102",
     lambda: ipkts.restart(mac_range=(0x10, 0x20), server_mac="02:00:0a:0a:0a:02", reset_count=0x0102),
     h("aabbccdd 00 02 1e 0010 49 02 1020 23 06 02000a0a0a02 2b 02 0102")),
    ("restart by address to the default address",
     lambda: ipkts.restart(identification=2, server="10.10.10.2", to_default=1),
     h("aabbccdd 00 02 1e 000c 2d 01 02 24 04 0a0a0a02 33 01 01")),
    ("cadence table in one part",
     lambda: ipkts.cadence_messages([Cadence(50, 255, ((8, 4), (8, 40)))]),
     [h("aabbccdd 00 02 05 000d 13 0b 81 32ff 0804 0828 0000 0000")]),
    ("cadence table in two parts, call-progress cadences in the first",
     lambda: ipkts.cadence_messages([Cadence(50, 255, ((8, 4),)), Cadence(100, 1, ((10, 30),)),
                                     Cadence(20, 3, ((5, 5), (5, 5), (5, 5), (5, 40)))], per_part=2,
                                    cpt=ipkts.DEFAULT_CPT_CADENCE),
     [h("aabbccdd 00 02 05 0023 13 15 01 32ff 0804 0000 0000 0000 6401 0a1e 0000 0000 0000"
        "15 0a 0000 32c8 1919 0c0c 0a0a"),
      h("aabbccdd 00 02 05 000d 13 0b 82 1403 0505 0505 0505 0528")]),
    ("frequency table with call-progress frequencies",
     lambda: ipkts.frequency_message([(425, 0), (400, 450)], cpt=[(425, 0), (950, 1400)]),
     h("aabbccdd 00 02 06 0014 16 08 01a9 0000 0190 01c2 14 08 a901 0000 b603 7805")),
]


@pytest.mark.parametrize("name,make,data", SENT, ids=[s[0] for s in SENT])
def test_what_the_server_sends(name, make, data):
    assert make() == data


def test_cadence_parts_read_back():
    flag, entries = ipkts.parse_cadences(ipkts.walk(ipkts.Message.unpack(SENT[-2][2][0]).body).value(0x13))
    assert flag == 0x01
    assert entries == [Cadence(50, 255, ((8, 4),)), Cadence(100, 1, ((10, 30),))]


def test_builders_refuse_what_does_not_fit():
    with pytest.raises(ValueError):
        ipkts.Message(b"\0" * 4, 0x1F, bytes(1016)).pack()
    with pytest.raises(ValueError):
        Cadence(10, 1, ((1, 1),) * 5).pack()
    with pytest.raises(ValueError):
        Ie(0x90, b"x").pack()


# --- the CallServer against a stand-in gateway, in a private namespace ------------

def in_private_netns(scenario):
    unshare = ["unshare", "--net"] if IS_ROOT else ["unshare", "-r", "--net"]
    setup = ("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 97; "
             'exec "$@"')
    r = subprocess.run(unshare + ["sh", "-c", setup, "cs-test", sys.executable, os.path.abspath(__file__), scenario],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=HERE))
    if r.returncode == 97:
        pytest.skip("no private network namespace with multicast on lo here")
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize("scenario", ["register_by_group_and_unicast", "polls_notices_and_silence",
                                      "answers_repeated_until_acknowledged"])
def test_call_server(scenario):
    print(in_private_netns(scenario))


@needs_root
def test_call_server_made_in_a_peer_namespace():
    """Sockets made in a namespace by name stay there; the caller's own
    namespace is left as it was."""
    from ktspeer.callserver import CallServer
    ns = "tkrbcs-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "10.9.9.2/32", "dev", "lo"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)
        before = os.readlink("/proc/thread-self/ns/net")
        with CallServer("10.9.9.2", ns=ns, group=False) as cs:
            listed = subprocess.run(["ip", "netns", "exec", ns, "ss", "-uln"], capture_output=True, text=True).stdout
            assert "10.9.9.2:5588" in listed
            assert cs.iface == "lo"
        assert os.readlink("/proc/thread-self/ns/net") == before
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


# --- the scenarios, run inside the namespace ----------------------------------------

GW_IP, CS_IP = "127.0.0.2", "127.0.0.1"
GW_BOARD = Board(ip=GW_IP, server=CS_IP, router="127.0.0.254")


def stand_in_gateway():
    """A Peer with the board's node type at 127.0.0.2:5588 that sends to
    the group from its own address."""
    from ktspeer import Peer, codec
    g = Peer(GW_IP, node=codec.NODE_BOARD)
    g.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(GW_IP))
    return g


def messages_to(g, timeout, count=None):
    """IPKTS messages of class 0x21 the stand-in gets (ACKing them) within
    timeout, stopping after count."""
    from ktspeer import codec
    out = []
    end = time.monotonic() + timeout
    while (left := end - time.monotonic()) > 0 and (count is None or len(out) < count):
        d = g.receive(left)
        if d is not None and d.check is not None and d.check.ok and d.header.class_sub == 0x21:
            out.append((d, ipkts.Message.unpack(d.data[codec.HEADER_SIZE:])))
    return out


def register_by_group_and_unicast():
    import tempfile
    from ktspeer import codec, stun
    from ktspeer.callserver import CallServer
    log = tempfile.NamedTemporaryFile(suffix=".log", delete=False).name
    with CallServer(CS_IP, log_path=log, answer=False, slot=5, answer_ies=dict(slot_id=7)) as cs, \
            stand_in_gateway() as g:
        t0, w0 = time.monotonic(), time.time()
        g.send(("239.20.19.50", 6254), 0x22, codec.F_MCAST, ipkts.registration_request(GW_BOARD))
        first = cs.wait_request(1, timeout=2)
        assert first is not None and first.via == "group" and first.request.ok, first
        assert first.request.board == GW_BOARD
        assert t0 <= first.mono <= time.monotonic() and abs(first.wall - w0) < 2
        assert messages_to(g, 0.3) == [], "ignored requests get no answer"

        cs.answer = True
        again = ipkts.registration_request(GW_BOARD)
        r = g.send_reliable(cs.addr, again, class_sub=0x22)
        assert r.ack is not None and r.ack.check.ok
        got = messages_to(g, 2.0, count=3)
        codes = [m.code for _, m in got]
        assert codes == [0x1F, 0x05, 0x06], codes
        assert got[0][1].pack() == ipkts.registration_answer(GW_BOARD.mac, CALL_IDS, slot=5, slot_id=7,
                                                             server=CS_IP)
        assert all(d.header.flags & codec.F_REQ_ACK for d, _ in got)
        second = cs.wait_request(2, timeout=1)
        assert second.via == "unicast" and cs.gateway == (GW_IP, 5588)
        assert cs.wait(lambda e: e.kind == "frequency" and e.acked is not None, timeout=2) is not None
        assert cs.requests() == [first, second]

        # A NAT probe is told the address it came from.
        a = stun.probe(g, cs.addr, own=(GW_IP, 5588))
        assert a is not None and stun.parse_addr(stun.elements(stun.payload_of(a))[stun.T_MAPPED]) == (GW_IP, 5588)
    lines = open(log).read().splitlines()
    assert lines[0].endswith("listening on 127.0.0.1:5588 and 239.20.19.50:6254 (lo 00:00:00:00:00:00)"), lines[0]
    reg = [x for x in lines if " in group " in x and " register " in x]
    assert len(reg) == 1 and ipkts.registration_request(GW_BOARD).hex() in reg[0] and " mono=" in reg[0], lines
    assert any(" out unicast 127.0.0.2:5588 answer " in x for x in lines), lines
    os.unlink(log)


def polls_notices_and_silence():
    from ktspeer import codec
    from ktspeer.callserver import CallServer
    with CallServer(CS_IP, answer=False) as cs, stand_in_gateway() as g:
        g.send_reliable(cs.addr, ipkts.registration_request(GW_BOARD), class_sub=0x22)
        own_poll = ipkts.Message(CALL_IDS[0], 0x1D, ipkts.OWN_POLL_BODY, 5).pack()
        g.send_reliable(cs.addr, own_poll, class_sub=0x22)
        (_, answer), = messages_to(g, 1.0, count=1)
        assert answer.pack() == ipkts.poll_answer(CALL_IDS[0], slot=1)
        assert cs.wait_kind("own poll").message.pack() == own_poll

        cs.start_polling(0.1)
        polls = messages_to(g, 0.45)
        assert 3 <= len(polls) <= 6 and all(m.pack() == ipkts.server_poll(slot=1) for _, m in polls), polls
        cs.stop_polling()
        g.send_reliable(cs.addr, ipkts.Message(ipkts.BOARD_CALL_ID, 0x1D, b"").pack(), class_sub=0x22)
        assert cs.wait_kind("poll reply") is not None

        cs.send_notice(identification=2, server=CS_IP)
        cs.send_restart(mac_range=(0x14, 0x14), server_mac="02:00:0a:0a:0a:02", reset_count=1)
        got = [m.pack() for _, m in messages_to(g, 1.0, count=2)]
        assert got == [ipkts.notice(mac=GW_BOARD.mac, identification=2, server=CS_IP, slot=1),
                       ipkts.restart(mac_range=(0x14, 0x14), server_mac="02:00:0a:0a:0a:02", reset_count=1,
                                     slot=1)]

        cs.silence()
        mark = cs.mark()
        r = g.send_reliable(cs.addr, own_poll, class_sub=0x22)
        assert r.ack is not None, "silent, but the transport still acknowledges"
        assert messages_to(g, 0.4) == []
        cs.silence(acks=False)
        r = g.send_reliable(cs.addr, own_poll, class_sub=0x22, schedule=(0.05,) * 3)
        assert r.ack is None
        # (late ACKs of the notice and restart may land here too)
        kinds = [e.kind for e in cs.entries(since=mark) if e.kind != "ack"]
        assert kinds == ["own poll", "own poll", "repeat", "repeat"], "every copy logged, none answered: %s" % kinds


def answers_repeated_until_acknowledged():
    from ktspeer.callserver import CallServer
    with CallServer(CS_IP, configure=False) as cs, stand_in_gateway() as g:
        r = g.send_reliable(cs.addr, ipkts.registration_request(GW_BOARD), class_sub=0x22)
        assert r.ack is not None
        g.drop_next = 2  # the first two copies of the answer are lost
        got = messages_to(g, 2.0, count=1)
        assert len(got) == 1
        answer = cs.wait_kind("answer", dir="out")
        assert cs.wait_acked(answer, 2.0) is not None
        assert len(answer.copies) == 3
        gaps = [b - a for a, b in zip(answer.copies, answer.copies[1:])]
        assert 0.28 <= gaps[0] < 0.4 and 0.15 <= gaps[1] < 0.3, gaps
        # Never acknowledged: five copies on the schedule, then given up.
        g.drop_next = 100
        e = cs.poll()
        time.sleep(1.4)
        assert e.acked is None and len(e.copies) == 5


if __name__ == "__main__":
    globals()[sys.argv[1]]()
