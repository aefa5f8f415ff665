"""The call-server messages the transport carries, from their layout: the
9-byte header, the information elements (IEs), the gateway's registration
request (a checking decoder and the bytes it must be), and what the call
server sends: the registration answer, polls, notices, restarts and the
ring cadence and frequency tables.

Header: call id (4 raw bytes), slot, version 2, code, body length (big-
endian). IE: a tag below 0x80 is followed by a length byte and that many
value bytes; a tag of 0x80 or above stands alone. Tag 0x7F is a container
whose value is again elements (sub-IEs, numbered on their own).

Every message the gateway sends may carry the slot IE (0x48) first and the
call-id trailer (0x60, the message's own call id) last: `envelope` takes
them off.
"""

import socket
import struct
from dataclasses import dataclass, field

HEADER_SIZE = 9
MAX_MESSAGE = 1024
VERSION = 2

REG_CALL_ID = b"\xfe\xfe\xfe\xfe"  # the registration request's
BOARD_CALL_ID = b"\xaa\xbb\xcc\xdd"  # the board as a whole (its first port)

# Message codes
C_STATUS = 0x00
C_NOTICE = 0x01  # in: call-server notice; out: power-supply frame
C_CADENCE = 0x05
C_FREQUENCY = 0x06
C_KEEPALIVE = 0x1D
C_RESTART = 0x1E
C_REGISTER = 0x1F

# IEs
IE_MAC_ADDR = 0x01
IE_IP_ADDR = 0x02
IE_CALL_ID = 0x03
IE_PRIVATE_NET_MASK = 0x04
IE_PRIVATE_NET_ADDR = 0x05
IE_DEV_ID = 0x06
IE_IPKTS_PORT = 0x07
IE_NO_OF_PORT = 0x08
IE_FIREWALL_DETECT = 0x09
IE_IP_MODE = 0x0E
IE_NATION_CODE = 0x12
IE_SYS_CANDENCE = 0x13
IE_CPT_FREQUENCY = 0x14
IE_CPT_CANDENCE = 0x15
IE_SYS_FREQUENCY = 0x16
IE_RTP_CODEC_TYPE = 0x1B
IE_GUSP_MAC_ADDR = 0x23
IE_GUSP_IP_ADDR = 0x24
IE_GUSP_NET_MASK = 0x26
IE_MULTICAST_RESET_CNT = 0x2B
IE_PACKETIZATION = 0x2C
IE_IDENTIFICATION = 0x2D
IE_GW_RESET_CAUSE = 0x32
IE_CHANGE_IP_TO_DEFAULT = 0x33
IE_DEV_ROUTER_IP_ADDR = 0x38
IE_SUB_DEV_ID = 0x3F
IE_CPU_TYPE = 0x43
IE_GW_SLOTID = 0x48
IE_EVEN_RESTART = 0x49
IE_NAPT_SIGNAL_IP = 0x4C
IE_NAPT_SIGNAL_PORT = 0x4D
IE_IPSEC_PARA = 0x56
IE_LINKEDSTN_START = 0x60
IE_SUB_IP_ADDR = 0x63
IE_SUB_IP_NETMASK = 0x64
IE_VORL_SOFT_RESTART = 0x77
IE_SUB_IE = 0x7F

# Sub-IEs of 0x7F
SUB_T38 = 1
SUB_STATUS_FLAG = 3
SUB_CCM_SERVER_IP = 49
SUB_CCM_ALT_IP = 50
SUB_RESET_REASON = 51
SUB_CCM_SERVER_MAC = 53
SUB_CCM_ALT_MAC = 54

POLL_MARK = 0xAA  # first body byte of the gateway's own poll and of its answer
OWN_POLL_BODY = b"\xaa\x01\x01"


class IpktsError(ValueError):
    """Bytes that are not a whole message."""


def ip4(a):
    """Four address bytes from dotted text or bytes."""
    if isinstance(a, (bytes, bytearray)):
        if len(a) != 4:
            raise ValueError("an address is 4 bytes")
        return bytes(a)
    return socket.inet_aton(a)


def ip_text(b):
    return socket.inet_ntoa(bytes(b))


def mac6(m):
    if isinstance(m, (bytes, bytearray)):
        if len(m) != 6:
            raise ValueError("a MAC is 6 bytes")
        return bytes(m)
    return bytes.fromhex(m.replace(":", "").replace("-", ""))


def mac_text(b):
    return ":".join("%02x" % x for x in b)


# --- header ---------------------------------------------------------------------

@dataclass(frozen=True)
class Message:
    call_id: bytes
    code: int
    body: bytes = b""
    slot: int = 0
    version: int = VERSION

    def pack(self):
        if len(self.call_id) != 4:
            raise ValueError("a call id is 4 bytes")
        if HEADER_SIZE + len(self.body) > MAX_MESSAGE:
            raise ValueError("a message holds at most %d bytes" % MAX_MESSAGE)
        return bytes(self.call_id) + bytes([self.slot, self.version, self.code]) + \
            struct.pack(">H", len(self.body)) + bytes(self.body)

    @classmethod
    def unpack(cls, data):
        """The message in data; bytes past its body are refused, as is a body
        that reaches past the data."""
        data = bytes(data)
        if len(data) < HEADER_SIZE:
            raise IpktsError("fewer than %d bytes" % HEADER_SIZE)
        n = struct.unpack_from(">H", data, 7)[0]
        if HEADER_SIZE + n != len(data):
            raise IpktsError("body length %d in %d bytes" % (n, len(data)))
        return cls(data[0:4], data[6], data[9:], data[4], data[5])


# --- IEs ------------------------------------------------------------------------

@dataclass(frozen=True)
class Ie:
    tag: int
    value: bytes = None  # None for a stand-alone element (tag 0x80 or above)

    def pack(self):
        if self.tag >= 0x80:
            if self.value is not None:
                raise ValueError("tag %#x stands alone" % self.tag)
            return bytes([self.tag])
        if len(self.value) > 255:
            raise ValueError("an IE value holds at most 255 bytes")
        return bytes([self.tag, len(self.value)]) + bytes(self.value)


def ie(tag, value=None):
    if isinstance(value, int):
        value = bytes([value])
    return Ie(tag, None if value is None else bytes(value))


def pack_ies(ies):
    return b"".join(i.pack() for i in ies)


@dataclass
class Walk:
    ies: list
    overrun: int = None  # offset of an element that reaches past the body

    def find(self, tag):
        return next((i for i in self.ies if i.tag == tag), None)

    def value(self, tag):
        i = self.find(tag)
        return None if i is None else i.value


def walk(body):
    """The elements of body in order. The walk stops at the first element
    whose tag, length byte or value reaches past the body (its offset is
    kept in `overrun`); elements of tag 0x80 or above take one byte."""
    out, off, body = [], 0, bytes(body)
    while off < len(body):
        tag = body[off]
        if tag >= 0x80:
            out.append(Ie(tag))
            off += 1
            continue
        if off + 2 > len(body) or off + 2 + body[off + 1] > len(body):
            return Walk(out, off)
        n = body[off + 1]
        out.append(Ie(tag, body[off + 2:off + 2 + n]))
        off += 2 + n
    return Walk(out)


def sub_ies(body, container=IE_SUB_IE):
    """{sub tag: value} of every container of that tag in body (first wins)."""
    found = {}
    for c in walk(body).ies:
        if c.tag == container and c.value is not None:
            for s in walk(c.value).ies:
                found.setdefault(s.tag, s.value)
    return found


def sub_ie(tag, value):
    return ie(tag, value)


def container(*subs):
    return ie(IE_SUB_IE, pack_ies(subs))


@dataclass(frozen=True)
class Envelope:
    """A gateway message's body without its slot IE and call-id trailer."""
    body: bytes
    slot_id: bytes = None  # the value of a leading 0x48
    trailer: bytes = None  # the value of a trailing 0x60


def envelope(msg):
    body = bytes(msg.body)
    slot_id = trailer = None
    if len(body) >= 4 and body[0] == IE_GW_SLOTID and body[1] == 2:
        slot_id, body = body[2:4], body[4:]
    if len(body) >= 6 and body[-6] == IE_LINKEDSTN_START and body[-5] == 4 and body[-4:] == msg.call_id:
        # Only a trailer when the walk of the rest ends right before it.
        w = walk(body[:-6])
        if w.overrun is None:
            trailer, body = body[-4:], body[:-6]
    return Envelope(body, slot_id, trailer)


# --- the registration request -----------------------------------------------------

@dataclass(frozen=True)
class Board:
    """What the gateway's registration request is made of."""
    mac: str = "02:00:00:10:10:14"
    ip: str = "10.10.10.20"
    server: str = "10.10.10.2"
    router: str = "10.10.10.1"
    ports: int = 8
    reset_cause: int = 0
    remote: bool = False
    direct: bool = True  # direct sending (local mode only)
    dhcp: bool = False
    nat: tuple = None  # (mapped address, mapped port, behind a NAT) when the request carries them
    soft_restart: bytes = None  # one byte per port while some port is under soft restart

    @property
    def first_port(self):
        return 8 - self.ports


def registration_request(board, slot=0, slot_id=None, linked=False):
    """The message the gateway must send to register, as the layout gives
    it; slot, slot_id and linked are the sending state of an earlier
    answer (a re-registration after a keep-alive loss keeps them)."""
    b = board
    ies = [
        ie(IE_MAC_ADDR, mac6(b.mac)),
        ie(IE_IP_ADDR, ip4(b.ip)),
        ie(IE_DEV_ID, 0x72),
        ie(IE_IPKTS_PORT, struct.pack(">H", 5588)),
        ie(IE_NO_OF_PORT, b.ports),
        ie(IE_RTP_CODEC_TYPE, 0),
        ie(IE_PACKETIZATION, bytes([1, 20, 2, 20])),
        ie(IE_GW_RESET_CAUSE, b.reset_cause),
        ie(IE_CPU_TYPE, 8),
    ]
    if b.remote:
        ies.append(ie(IE_SUB_DEV_ID, 2))
    else:
        flags = (0 if b.direct else 1) | (2 if b.dhcp else 0)
        ies.append(ie(IE_IP_MODE, struct.pack(">I", flags)))
    if b.nat is not None:
        addr, port, behind = b.nat
        ies += [ie(IE_NAPT_SIGNAL_IP, ip4(addr)), ie(IE_NAPT_SIGNAL_PORT, struct.pack(">H", port)),
                ie(IE_FIREWALL_DETECT, 1 if behind else 0)]
    ies += [ie(IE_IPSEC_PARA, 0x19), ie(IE_GUSP_IP_ADDR, ip4(b.server)), ie(IE_DEV_ROUTER_IP_ADDR, ip4(b.router))]
    if b.soft_restart is not None:
        ies.append(ie(IE_VORL_SOFT_RESTART, bytes(b.soft_restart)))
    body = pack_ies(ies)
    if slot_id is not None and slot_id != b"\0\0":
        body = ie(IE_GW_SLOTID, slot_id).pack() + body
    if linked:
        body += ie(IE_LINKEDSTN_START, REG_CALL_ID).pack()
    return Message(REG_CALL_ID, C_REGISTER, body, slot).pack()


# (tag, length or None for "number of ports", fixed value or None)
_REQUEST_HEAD = [
    (IE_MAC_ADDR, 6, None), (IE_IP_ADDR, 4, None), (IE_DEV_ID, 1, b"\x72"), (IE_IPKTS_PORT, 2, b"\x15\xd4"),
    (IE_NO_OF_PORT, 1, None), (IE_RTP_CODEC_TYPE, 1, b"\x00"), (IE_PACKETIZATION, 4, bytes([1, 20, 2, 20])),
    (IE_GW_RESET_CAUSE, 1, None), (IE_CPU_TYPE, 1, b"\x08"),
]
_REQUEST_TAIL = [(IE_IPSEC_PARA, 1, b"\x19"), (IE_GUSP_IP_ADDR, 4, None), (IE_DEV_ROUTER_IP_ADDR, 4, None)]
_NAT = [(IE_NAPT_SIGNAL_IP, 4, None), (IE_NAPT_SIGNAL_PORT, 2, None), (IE_FIREWALL_DETECT, 1, None)]


@dataclass
class Request:
    """A decoded registration request; `problems` lists every way it departs
    from the request's form (empty: a well-formed request)."""
    message: Message
    mac: str = None
    ip: str = None
    ports: int = None
    reset_cause: int = None
    remote: bool = None
    ip_mode: int = None  # local mode's flag word
    nat: tuple = None  # (mapped address, port, behind a NAT)
    server: str = None
    router: str = None
    soft_restart: bytes = None
    slot_id: bytes = None
    trailer: bytes = None
    ies: list = field(default_factory=list)
    problems: list = field(default_factory=list)

    @property
    def ok(self):
        return not self.problems

    @property
    def board(self):
        """The Board this request says it comes from (for a byte comparison)."""
        return Board(mac=self.mac, ip=self.ip, server=self.server, router=self.router, ports=self.ports,
                     reset_cause=self.reset_cause, remote=bool(self.remote),
                     direct=not (self.ip_mode or 0) & 1, dhcp=bool((self.ip_mode or 0) & 2), nat=self.nat,
                     soft_restart=self.soft_restart)


def decode_request(data):
    """Decodes and checks a registration request (a whole message). Raises
    IpktsError for bytes that are not a message; every other fault is a
    line in the result's `problems`."""
    msg = Message.unpack(data)
    r = Request(msg)
    p = r.problems
    if msg.call_id != REG_CALL_ID:
        p.append("call id %s, not fe fe fe fe" % msg.call_id.hex(" "))
    if msg.version != VERSION:
        p.append("version %d" % msg.version)
    if msg.code != C_REGISTER:
        p.append("code %#04x" % msg.code)
    env = envelope(msg)
    r.slot_id, r.trailer = env.slot_id, env.trailer
    w = walk(env.body)
    r.ies = w.ies
    if w.overrun is not None:
        p.append("element at body offset %d reaches past the body" % w.overrun)
    ies = list(w.ies)

    def take(tag, length, fixed):
        if not ies or ies[0].tag != tag:
            got = "%#04x" % ies[0].tag if ies else "the end"
            p.append("expected IE %#04x, found %s" % (tag, got))
            return None
        i = ies.pop(0)
        if length is not None and len(i.value) != length:
            p.append("IE %#04x has %d bytes, not %d" % (tag, len(i.value), length))
        elif fixed is not None and i.value != fixed:
            p.append("IE %#04x is %s, not %s" % (tag, i.value.hex(" "), fixed.hex(" ")))
        return i.value

    v = [take(*row) for row in _REQUEST_HEAD]
    if v[0] is not None and len(v[0]) == 6:
        r.mac = mac_text(v[0])
    if v[1] is not None and len(v[1]) == 4:
        r.ip = ip_text(v[1])
    if v[4] is not None and len(v[4]) == 1:
        r.ports = v[4][0]
        if r.ports not in (4, 8):
            p.append("%d ports" % r.ports)
    if v[7] is not None and len(v[7]) == 1:
        r.reset_cause = v[7][0]
        if r.reset_cause > 9 and r.reset_cause != 99:
            p.append("reset cause %d" % r.reset_cause)
    if ies and ies[0].tag == IE_IP_MODE:
        r.remote = False
        word = take(IE_IP_MODE, 4, None)
        if word is not None and len(word) == 4:
            r.ip_mode = struct.unpack(">I", word)[0]
            if r.ip_mode & ~3:
                p.append("IP mode word %#x has bits beyond 0 and 1" % r.ip_mode)
    elif ies and ies[0].tag == IE_SUB_DEV_ID:
        r.remote = True
        take(IE_SUB_DEV_ID, 1, b"\x02")
    else:
        p.append("neither IE 0x0e (local) nor 0x3f (remote)")
    if ies and ies[0].tag in (IE_NAPT_SIGNAL_IP, IE_NAPT_SIGNAL_PORT, IE_FIREWALL_DETECT):
        nat = [take(*row) for row in _NAT]
        if all(x is not None for x in nat) and [len(x) for x in nat] == [4, 2, 1]:
            r.nat = (ip_text(nat[0]), struct.unpack(">H", nat[1])[0], bool(nat[2][0]))
            if nat[0] == bytes(4):
                p.append("mapped address 0")
            if nat[2][0] not in (0, 1):
                p.append("firewall flag %d" % nat[2][0])
        if r.remote is False and r.ip_mode is not None and not r.ip_mode & 1:
            p.append("mapped address in local mode with direct sending")
    tail = [take(*row) for row in _REQUEST_TAIL]
    if tail[1] is not None and len(tail[1]) == 4:
        r.server = ip_text(tail[1])
    if tail[2] is not None and len(tail[2]) == 4:
        r.router = ip_text(tail[2])
    if ies and ies[0].tag == IE_VORL_SOFT_RESTART:
        r.soft_restart = ies.pop(0).value
        if r.ports is not None and len(r.soft_restart) != r.ports:
            p.append("soft-restart IE has %d bytes for %d ports" % (len(r.soft_restart), r.ports))
        if any(x not in (0, 1) for x in r.soft_restart):
            p.append("soft-restart bytes other than 0 and 1")
    for extra in ies:
        p.append("unexpected IE %#04x" % extra.tag)
    return r


# --- what the call server sends -----------------------------------------------------

def call_id_ie(call_ids):
    """IE 0x03: per port from the first port, an unused byte and the 4 id bytes."""
    return ie(IE_CALL_ID, b"".join(b"\0" + bytes(c) for c in call_ids))


def registration_answer(mac, call_ids, slot=1, slot_id=None, server=None, server_mac=None, netmask=None,
                        reset_count=None, nation=None, linked=False, t38=None, server_list=None, alt_server=None,
                        extra=(), call_id=BOARD_CALL_ID):
    """The answer (code 0x1F) to a registration: the gateway's own MAC, its
    call ids, and the chosen slot byte (header) and optional IEs. extra is a
    list of Ie put before the container."""
    ies = [ie(IE_MAC_ADDR, mac6(mac))]
    if slot_id is not None:
        ies.append(ie(IE_GW_SLOTID, struct.pack(">H", slot_id) if isinstance(slot_id, int) else slot_id))
    ies.append(call_id_ie(call_ids))
    if server is not None:
        ies.append(ie(IE_GUSP_IP_ADDR, ip4(server)))
    if server_mac is not None:
        ies.append(ie(IE_GUSP_MAC_ADDR, mac6(server_mac)))
    if netmask is not None:
        ies.append(ie(IE_GUSP_NET_MASK, ip4(netmask)))
    if reset_count is not None:
        ies.append(ie(IE_MULTICAST_RESET_CNT, struct.pack(">H", reset_count)))
    if nation is not None:
        ies.append(ie(IE_NATION_CODE, struct.pack(">H", nation)))
    if linked:
        ies.append(ie(IE_LINKEDSTN_START, bytes(4)))
    ies += list(extra)
    subs = []
    if t38 is not None:
        subs.append(sub_ie(SUB_T38, 1 if t38 else 0))
    if server_list is not None:
        subs.append(sub_ie(SUB_CCM_SERVER_IP, b"".join(ip4(a) for a in server_list)))
    if alt_server is not None:
        subs.append(sub_ie(SUB_CCM_ALT_IP, ip4(alt_server)))
    if subs:
        ies.append(container(*subs))
    return Message(call_id, C_REGISTER, pack_ies(ies), slot).pack()


def server_poll(call_id=BOARD_CALL_ID, slot=0):
    """A poll from the call server: code 0x1D, empty body."""
    return Message(call_id, C_KEEPALIVE, b"", slot).pack()


def poll_answer(call_id, slot=0, body=bytes([POLL_MARK])):
    """The answer to the gateway's own poll: code 0x1D, a body that starts
    with 0xAA (on its own an element that stands alone)."""
    return Message(call_id, C_KEEPALIVE, bytes(body), slot).pack()


def notice(mac=None, identification=None, server=None, server_mac=None, server_list=None, alt_server=None,
           reason=None, server_macs=None, alt_mac=None, soft_restart=None, own_ip=None, router=None,
           netmask=None, call_id=BOARD_CALL_ID, slot=0):
    """A call-server notice (code 0x01). identification 2 is the notice with
    lists, which needs `server`; without it the gateway needs `server_mac`
    (its stored call-server MAC). reason: sub-IE 51 (1 = the server named by
    `server`, 2 = the alternate)."""
    ies = []
    if mac is not None:
        ies.append(ie(IE_MAC_ADDR, mac6(mac)))
    if identification is not None:
        ies.append(ie(IE_IDENTIFICATION, identification))
    if server is not None:
        ies.append(ie(IE_GUSP_IP_ADDR, ip4(server)))
    if server_mac is not None:
        ies.append(ie(IE_GUSP_MAC_ADDR, mac6(server_mac)))
    if netmask is not None:
        ies.append(ie(IE_GUSP_NET_MASK, ip4(netmask)))
    if soft_restart is not None:
        ies.append(ie(IE_VORL_SOFT_RESTART, bytes(soft_restart)))
    if own_ip is not None:
        ies.append(ie(IE_IP_ADDR, ip4(own_ip)))
    if router is not None:
        ies.append(ie(IE_DEV_ROUTER_IP_ADDR, ip4(router)))
    subs = []
    if server_list is not None:
        subs.append(sub_ie(SUB_CCM_SERVER_IP, b"".join(ip4(a) for a in server_list)))
    if alt_server is not None:
        subs.append(sub_ie(SUB_CCM_ALT_IP, ip4(alt_server)))
    if reason is not None:
        subs.append(sub_ie(SUB_RESET_REASON, reason))
    if server_macs is not None:
        subs.append(sub_ie(SUB_CCM_SERVER_MAC, b"".join(mac6(m) for m in server_macs)))
    if alt_mac is not None:
        subs.append(sub_ie(SUB_CCM_ALT_MAC, mac6(alt_mac)))
    if subs:
        ies.append(container(*subs))
    return Message(call_id, C_NOTICE, pack_ies(ies), slot).pack()


def restart(mac_range=None, identification=None, server=None, server_mac=None, reset_count=None,
            to_default=None, router=None, call_id=BOARD_CALL_ID, slot=0):
    """A call-server restart (code 0x1E). mac_range (lowest, highest) limits
    it to gateways whose last MAC byte lies between them; without
    identification 2 the gateway needs `server_mac` and `reset_count` (two
    bytes, a count it has not seen yet)."""
    ies = []
    if mac_range is not None:
        ies.append(ie(IE_EVEN_RESTART, bytes(mac_range)))
    if identification is not None:
        ies.append(ie(IE_IDENTIFICATION, identification))
    if server is not None:
        ies.append(ie(IE_GUSP_IP_ADDR, ip4(server)))
    if server_mac is not None:
        ies.append(ie(IE_GUSP_MAC_ADDR, mac6(server_mac)))
    if to_default is not None:
        ies.append(ie(IE_CHANGE_IP_TO_DEFAULT, to_default))
    if router is not None:
        ies.append(ie(IE_DEV_ROUTER_IP_ADDR, ip4(router)))
    if reset_count is not None:
        ies.append(ie(IE_MULTICAST_RESET_CNT, struct.pack(">H", reset_count)))
    return Message(call_id, C_RESTART, pack_ies(ies), slot).pack()


# --- ring cadences and frequencies (0x05, 0x06) -------------------------------------

PART_FIRST, PART_MORE, PART_LAST = 0x01, 0x02, 0x80


@dataclass(frozen=True)
class Cadence:
    """One ring tone's cadence: the time unit, the repeat (255 endless) and
    up to four (on, off) pairs in that unit."""
    unit: int
    repeat: int
    pairs: tuple

    def pack(self):
        if not 1 <= len(self.pairs) <= 4:
            raise ValueError("one to four (on, off) pairs")
        pairs = list(self.pairs) + [(0, 0)] * (4 - len(self.pairs))
        return bytes([self.unit, self.repeat]) + bytes(x for pair in pairs for x in pair)


# A small plain table: a double ring, a single ring, a short burst.
DEFAULT_CADENCES = (Cadence(50, 255, ((8, 4), (8, 40))), Cadence(100, 255, ((10, 30),)),
                    Cadence(20, 3, ((5, 5), (5, 5), (5, 40))))
DEFAULT_FREQUENCIES = ((425, 0), (400, 450), (1000, 0))
# Call-progress tones 1..5: dial, ring-back, busy, error, fifth (20 ms units).
DEFAULT_CPT_CADENCE = ((0, 0), (50, 200), (25, 25), (12, 12), (10, 10))
DEFAULT_CPT_FREQUENCIES = ((425, 0), (425, 0), (425, 0), (425, 0), (950, 1400))


def cadence_messages(cadences=DEFAULT_CADENCES, per_part=None, cpt=None, call_id=BOARD_CALL_ID, slot=0):
    """The ring cadence table as code 0x05 messages: the first part flagged
    1, further parts 2, the last one with bit 7 as well; per_part entries a
    message (all in one by default). cpt, five (on, off) pairs, adds the
    call-progress cadences (IE 0x15) to the first message."""
    cadences = list(cadences)
    per = per_part or max(len(cadences), 1)
    parts = [cadences[i:i + per] for i in range(0, len(cadences), per)] or [[]]
    out = []
    for n, part in enumerate(parts):
        flag = (PART_FIRST if n == 0 else PART_MORE) | (PART_LAST if n == len(parts) - 1 else 0)
        ies = [ie(IE_SYS_CANDENCE, bytes([flag]) + b"".join(c.pack() for c in part))]
        if cpt is not None and n == 0:
            ies.append(ie(IE_CPT_CANDENCE, bytes(x for pair in cpt for x in pair)))
        out.append(Message(call_id, C_CADENCE, pack_ies(ies), slot).pack())
    return out


def frequency_message(frequencies=DEFAULT_FREQUENCIES, cpt=None, call_id=BOARD_CALL_ID, slot=0):
    """The ring frequency table (code 0x06): per tone two big-endian 16-bit
    frequencies in Hz (0 second = a single tone). cpt, up to six pairs, adds
    the call-progress frequencies (IE 0x14), low byte first as the gateway
    reads them."""
    ies = [ie(IE_SYS_FREQUENCY, b"".join(struct.pack(">HH", a, b) for a, b in frequencies))]
    if cpt is not None:
        ies.append(ie(IE_CPT_FREQUENCY, b"".join(struct.pack("<HH", a, b) for a, b in cpt)))
    return Message(call_id, C_FREQUENCY, pack_ies(ies), slot).pack()


def parse_cadences(value):
    """(part flag, [Cadence]) from the value of IE 0x13."""
    flag, rest = value[0], value[1:]
    out = []
    for i in range(len(rest) // 10):
        e = rest[10 * i:10 * i + 10]
        pairs = []
        for k in range(4):
            on, off = e[2 + 2 * k], e[3 + 2 * k]
            if on == 0:
                break
            pairs.append((on, off))
        out.append(Cadence(e[0], e[1], tuple(pairs)))
    return flag, out


# --- the gateway's keep-alive ------------------------------------------------------

def keepalive_kind(msg):
    """What a code 0x1D from the gateway is: "own poll" (AA 01 01), "poll
    reply" (empty: the answer to a server poll), "aa" (AA alone), or
    "other"."""
    body = envelope(msg).body
    if body == OWN_POLL_BODY:
        return "own poll"
    if body == b"":
        return "poll reply"
    if body == bytes([POLL_MARK]):
        return "aa"
    return "other"


# --- the call server's identity orders (0x08, 0x0A, 0x56, 0x70) and the answer's
# identity IEs --------------------------------------------------------------------

C_UPGRADE = 0x08
C_SERVER_ADDR = 0x0A
C_SET_MAC = 0x56
C_SERVER_MAC = 0x70

# The upgrade order's own small IE codes.
UPG_SERVER, UPG_FILE, UPG_MODE, UPG_METHOD = 1, 2, 3, 4
UPG_TFTP, UPG_FTP = 1, 2


def identity_ies(own_ip=None, router=None, private=None, second=None):
    """IEs of a registration answer (for its `extra`) that assign the own
    address (0x02) and default gateway (0x38), and the private networks to
    route: private (0x05 address, 0x04 mask) and second (0x63, 0x64), each an
    (address, mask) pair."""
    ies = []
    if own_ip is not None:
        ies.append(ie(IE_IP_ADDR, ip4(own_ip)))
    if router is not None:
        ies.append(ie(IE_DEV_ROUTER_IP_ADDR, ip4(router)))
    if private is not None:
        ies += [ie(IE_PRIVATE_NET_ADDR, ip4(private[0])), ie(IE_PRIVATE_NET_MASK, ip4(private[1]))]
    if second is not None:
        ies += [ie(IE_SUB_IP_ADDR, ip4(second[0])), ie(IE_SUB_IP_NETMASK, ip4(second[1]))]
    return ies


def set_mac(mac, call_id=BOARD_CALL_ID, slot=0):
    """0x56: a new own MAC for the gateway (IE 0x01, 6 bytes)."""
    return Message(call_id, C_SET_MAC, pack_ies([ie(IE_MAC_ADDR, mac6(mac))]), slot).pack()


def server_mac(mac, call_id=BOARD_CALL_ID, slot=0):
    """0x70: the call server's MAC (IE 0x01)."""
    return Message(call_id, C_SERVER_MAC, pack_ies([ie(IE_MAC_ADDR, mac6(mac))]), slot).pack()


def server_addr(server=None, server_mac=None, netmask=None, call_id=BOARD_CALL_ID, slot=0):
    """0x0A: the call server's MAC (0x23), address (0x24) and netmask (0x26)."""
    ies = []
    if server_mac is not None:
        ies.append(ie(IE_GUSP_MAC_ADDR, mac6(server_mac)))
    if server is not None:
        ies.append(ie(IE_GUSP_IP_ADDR, ip4(server)))
    if netmask is not None:
        ies.append(ie(IE_GUSP_NET_MASK, ip4(netmask)))
    return Message(call_id, C_SERVER_ADDR, pack_ies(ies), slot).pack()


def upgrade(server=None, name=None, method=None, mode=None, call_id=BOARD_CALL_ID, slot=0):
    """0x08: an upgrade order: the download server's address (1), the file
    name (2, text or bytes), the mode flag (3) and the method (4: 1 TFTP,
    2 FTP)."""
    ies = []
    if server is not None:
        ies.append(ie(UPG_SERVER, ip4(server)))
    if name is not None:
        ies.append(ie(UPG_FILE, name.encode() if isinstance(name, str) else bytes(name)))
    if mode is not None:
        ies.append(ie(UPG_MODE, mode))
    if method is not None:
        ies.append(ie(UPG_METHOD, method))
    return Message(call_id, C_UPGRADE, pack_ies(ies), slot).pack()
