"""The discovery exchange's payloads (family 2), from their layout, and a
node that searches for boards, claims, releases, configures and asks for
the owner.

Payload: family 2, code, identity elements "1".."7" {tag, length, value}
(big-endian), then a closing element: tag 17 in requests (reply mode: not 0
asks for a unicast answer), tag 33 in answers (result 0 accepted, 1
refused)."""

import socket
import struct
import time
from dataclasses import dataclass

from . import codec
from .peer import MCAST_GROUP, MCAST_PORT, Peer, UNICAST_PORT

FAMILY = 2
SEARCH, SEARCH_ANS = 17, 20
CLAIM, CLAIM_ANS = 33, 36
RELEASE, RELEASE_ANS = 34, 40
CONFIGURE, CONFIGURE_ANS = 65, 68
OWNER_QUERY, OWNER_QUERY_ANS = 66, 72
APP_REQUEST, APP_ANS = 130, 136
ANSWER_OF = {SEARCH: SEARCH_ANS, CLAIM: CLAIM_ANS, RELEASE: RELEASE_ANS, CONFIGURE: CONFIGURE_ANS,
             OWNER_QUERY: OWNER_QUERY_ANS, APP_REQUEST: APP_ANS}
TAG_REPLY, TAG_RESULT = 17, 33
BOARD_CODE = 0x052C
ZERO_MAC = bytes(6)


def mac_bytes(m):
    return bytes(m) if isinstance(m, (bytes, bytearray)) else bytes.fromhex(m.replace(":", ""))


@dataclass(frozen=True)
class Ident:
    id: int = 0
    code: int = 0
    mac: bytes = ZERO_MAC
    ip: str = "0.0.0.0"


def identity(target, sender, sender_id):
    """Elements "1".."7": "1" the claim id, "2".."4" the addressee, "5".."7"
    the sender."""
    t, s = target, sender
    return b"".join([
        bytes([0x31, 2]) + struct.pack(">H", sender_id),
        bytes([0x32, 2]) + struct.pack(">H", t.code),
        bytes([0x33, 6]) + mac_bytes(t.mac),
        bytes([0x34, 4]) + codec.addr_bytes(t.ip),
        bytes([0x35, 2]) + struct.pack(">H", s.code),
        bytes([0x36, 6]) + mac_bytes(s.mac),
        bytes([0x37, 4]) + codec.addr_bytes(s.ip),
    ])


def request(code, target, sender, reply=None, extra=b""):
    """A request payload of `sender` (an Ident whose id is its claim id);
    reply None leaves element 17 out."""
    body = bytes([FAMILY, code]) + identity(target, sender, sender.id) + bytes(extra)
    if reply is not None:
        body += bytes([TAG_REPLY, 1, reply])
    return body


@dataclass
class Answer:
    code: int
    id: int
    addressee: Ident  # "1".."4"
    sender: Ident     # "5".."7" (claim id 0)
    result: int       # None when absent


def parse(payload):
    """The payload's identity and closing elements, read as a receiver must
    (at most seven digit elements, stopping at any other tag)."""
    f = {}
    off, taken = 2, 0
    while taken < 7 and len(payload) - off >= 2:
        tag, vlen = payload[off], payload[off + 1]
        if not 0x31 <= tag <= 0x37 or vlen > len(payload) - off - 2:
            break
        f.setdefault(tag, bytes(payload[off + 2:off + 2 + vlen]))
        off += 2 + vlen
        taken += 1
    closing = None
    while len(payload) - off >= 2:
        tag, vlen = payload[off], payload[off + 1]
        if vlen > len(payload) - off - 2:
            break
        if tag in (TAG_REPLY, TAG_RESULT) and vlen >= 1:
            closing = payload[off + 2]
            break
        off += 2 + vlen

    def u16(t):
        v = f.get(t, b"\0\0")[:2].ljust(2, b"\0")
        return struct.unpack(">H", v)[0]

    def ip(t):
        return socket.inet_ntoa(f.get(t, bytes(4))[:4].ljust(4, b"\0"))

    def mac(t):
        return f.get(t, ZERO_MAC)[:6].ljust(6, b"\0")

    return Answer(payload[1], u16(0x31), Ident(u16(0x31), u16(0x32), mac(0x33), ip(0x34)),
                  Ident(0, u16(0x35), mac(0x36), ip(0x37)), closing)


def is_disc(d, code=None):
    h = d.header if d is not None else None
    if h is None or h.cls != 5 or not h.flags & codec.F_OPTION:
        return False
    p = d.data[codec.HEADER_SIZE:]
    return len(p) >= 2 and p[0] == FAMILY and (code is None or p[1] == code)


class GroupListener:
    """A socket joined to the transport's group on this node's interface:
    what the boards answer to the group."""

    def __init__(self, iface_ip, keys):
        self.keys = keys
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", MCAST_PORT))
        mreq = socket.inet_aton(MCAST_GROUP) + socket.inet_aton(iface_ip)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sock.settimeout(0.05)

    def receive(self, timeout):
        """The next (datagram, source, check) within timeout, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            return data, src, codec.validate(data, src[0], self.keys)
        return None

    def close(self):
        self.sock.close()


class Node(Peer):
    """Another node on the LAN: a Peer at (ip, 5588) with a discovery
    identity, which sends requests by unicast or to the group."""

    def __init__(self, ip, mac, claim_id, code=0x0841, **kw):
        kw.setdefault("node", codec.NODE_BOARD)
        super().__init__(ip, UNICAST_PORT, **kw)
        self.ident = Ident(claim_id, code, mac_bytes(mac), ip)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
        # Our own group requests are not for our listeners.
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    def ask(self, code, target, reply=1, dest=None, extra=b""):
        """Sends a request (to the board's unicast address, or to the group
        with dest=None and reply 0/None); the packet sent."""
        payload = request(code, target, self.ident, reply, extra)
        if dest is None:
            return self.send((MCAST_GROUP, MCAST_PORT), 0x53, codec.F_OPTION | codec.F_MCAST, payload)
        return self.send(dest, 0x53, codec.F_OPTION | codec.F_REQ_ACK, payload)

    def answer(self, code, timeout=1.0):
        """The next discovery answer of that code received by unicast (its
        datagram), or None."""
        return self.receive_until(lambda d: d.check is not None and is_disc(d, code), timeout)
