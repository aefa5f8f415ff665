"""The transport's packet, from its layout: the 14-byte header, the
checksum, the keyed 16-bit authentication code and its key addresses,
sequence numbers, ACK and NAK.

Addresses are four bytes, first byte first (network order), or dotted text.
"""

import socket
import struct
from dataclasses import dataclass, replace

HEADER_SIZE = 14
MAX_PACKET = 1020
MAX_PAYLOAD = MAX_PACKET - HEADER_SIZE
VERSION = 0x12
NODE_BOARD = 0x2C
NODE_SERVER = 0x21
NO_REF = 0xFFFF
SHORT_COVER = 9

F_ACK = 0x01
F_NAK = 0x02
F_REQ_ACK = 0x04
F_MCAST = 0x08
F_ECHO_REQ = 0x10
F_ECHO_REP = 0x20
F_OPTION = 0x40
F_SHORT_AUTH = 0x80

OPT_RESP_KEY = 0x08  # board send option: seal with the probe's last response address

_HDR = struct.Struct(">BBBBHHHHH")
W = 0xFFFF


def addr_bytes(a):
    if isinstance(a, (bytes, bytearray)):
        if len(a) != 4:
            raise ValueError("an address is 4 bytes")
        return bytes(a)
    return socket.inet_aton(a)


@dataclass(frozen=True)
class Header:
    version: int
    node: int
    class_sub: int
    flags: int
    length: int
    seq: int
    ref: int
    checksum: int = 0
    auth: int = 0

    @property
    def cls(self):
        return self.class_sub >> 4

    @property
    def sub(self):
        return self.class_sub & 0x0F

    def pack(self):
        return _HDR.pack(self.version, self.node, self.class_sub, self.flags, self.length, self.seq, self.ref,
                         self.checksum, self.auth)

    @classmethod
    def unpack(cls, data):
        if len(data) < HEADER_SIZE:
            raise ValueError("fewer than 14 bytes")
        return cls(*_HDR.unpack_from(data))


# --- checksum -----------------------------------------------------------------

def checksum(pkt):
    """Ones'-complement sum of the big-endian words of header and payload,
    leaving out the checksum and authentication words; an odd last byte is
    added as it is (not as the high byte of a word)."""
    total = HEADER_SIZE + ((pkt[4] << 8) | pkt[5])
    if total > len(pkt):
        raise ValueError("payload length reaches past the packet")
    s = pkt[total - 1] if total % 2 else 0
    for i in range(0, total - 1, 2):
        if i not in (10, 12):
            s += (pkt[i] << 8) | pkt[i + 1]
    s = (s >> 16) + (s & W)
    s += s >> 16
    return ~s & W


# --- authentication code: the message authenticator on 16-bit words ----------

def mul1(x, y):
    """x*y folded modulo 2^16 - 1: upper half plus lower half, plus the carry."""
    p = x * y
    s = (p >> 16) + (p & W)
    return (s & W) + 1 if s > W else s


def mul2(x, y):
    """x*y folded modulo 2^16 - 2: twice the upper half plus the lower, each
    carry out of 16 bits counted as 2."""
    p = x * y
    d = 2 * (p >> 16)
    if d > W:
        d = (d & W) + 2
    s = d + (p & W)
    return (s & W) + 2 if s > W else s


def mul2a(x, y):
    """mul2 without the correction of the doubling."""
    p = x * y
    s = ((2 * (p >> 16)) & W) + (p & W)
    return (s & W) + 2 if s > W else s


def byt(j, k):
    """Bytes 0x00 and 0xFF of j and k replaced; (j', k', P)."""
    b = [j >> 8, j & 0xFF, k >> 8, k & 0xFF]
    p = 0
    for i in range(4):
        p *= 2
        if b[i] == 0:
            p += 1
            b[i] = p
        elif b[i] == 0xFF:
            p += 1
            b[i] = 0xFF - p
    return (b[0] << 8) | b[1], (b[2] << 8) | b[3], p


def key_pair(pkt, key):
    """J and K from the header as it stands and the key address."""
    a1, a2, a3, a4 = addr_bytes(key)
    h = Header.unpack(pkt)
    j = ((((a1 ^ a4) << 8) | (pkt[0] | pkt[2])) ^ h.checksum ^ (h.length & h.seq)) & W
    k = ((((a2 ^ a3) << 8) | (pkt[1] | pkt[3])) ^ h.checksum ^ (h.length & h.ref)) & W
    return j, k


def prelude(j, k):
    """(X, Y, V, W, S, T) from the key pair."""
    j, k, p = byt(j, k)
    q = ((1 + p) * (1 + p)) & W
    j1_2, j2_2 = mul1(j, j), mul2(j, j)
    j1_4, j2_4 = mul1(j1_2, j1_2), mul2(j2_2, j2_2)
    j1_6, j2_6 = mul1(j1_2, j1_4), mul2(j2_2, j2_4)
    j1_8, j2_8 = mul1(j1_2, j1_6), mul2(j2_2, j2_6)
    k1_2, k2_2 = mul1(k, k), mul2(k, k)
    k1_4, k2_4 = mul1(k1_2, k1_2), mul2(k2_2, k2_2)
    k1_5, k2_5 = mul1(k, k1_4), mul2(k, k2_4)
    k1_7, k2_7 = mul1(k1_2, k1_5), mul2(k2_2, k2_5)
    k1_9, k2_9 = mul1(k1_2, k1_7), mul2(k2_2, k2_7)
    h4, h6, h8 = j1_4 ^ j2_4, j1_6 ^ j2_6, j1_8 ^ j2_8
    h5, h7, h9 = mul2(k1_5 ^ k2_5, q), k1_7 ^ k2_7, k1_9 ^ k2_9
    x, y, _ = byt(h4, h5)
    v, w, _ = byt(h6, h7)
    s, t, _ = byt(h8, h9)
    return x, y, v, w, s, t


def words(pkt, full):
    """The 16-bit values the code runs over, in their order."""
    length = (pkt[4] << 8) | pkt[5]
    covered = HEADER_SIZE + (length if full else min(length, SHORT_COVER))
    out = [pkt[covered - 1]] if covered % 2 else []
    for i in range(covered // 2 - 1, 6, -1):
        out.append((pkt[2 * i] << 8) | pkt[2 * i + 1])
    for i in (5, 4, 3, 2, 1, 0):
        out.append((pkt[2 * i] << 8) | pkt[2 * i + 1])
    return out


def auth_code(pkt, key, full, keys, trace=None):
    """The authentication code of pkt under key address `key`; full is the
    complement of flag 0x80. trace, if given, receives (m, x, y, v) per step."""
    if HEADER_SIZE + ((pkt[4] << 8) | pkt[5]) > len(pkt):
        raise ValueError("payload length reaches past the packet")
    x, y, v, w, s, t = prelude(*key_pair(pkt, key))
    for m in words(pkt, full) + [s, t]:
        v = ((v << 1) | (v >> 15)) & W
        e = v ^ w
        x ^= m
        y ^= m
        f = (((e + y) & W) | keys.a) & keys.c
        g = (((e + x) & W) | keys.b) & keys.d
        x = mul1(x, f)
        y = mul2(y, g)
        if trace is not None:
            trace.append((m, x, y, v))
    return x ^ y


# --- key addresses ------------------------------------------------------------

def _fixed_key(h, keys):
    if h.cls == 1 and h.flags & (F_ACK | F_NAK) and h.flags & F_SHORT_AUTH:
        return keys.addr1
    if h.cls == 3:
        return keys.addr2
    if h.cls == 4:
        return keys.addr3
    return None


def probe_own_addr(payload):
    """The IPv4 address in a probe payload's element 1 (the sender's own
    address), or None. Elements follow the family and type bytes."""
    off = 2
    while len(payload) - off >= 3:
        tag, vlen = payload[off], payload[off + 1]
        if vlen > len(payload) - off - 2:
            return None
        if tag == 1:
            return bytes(payload[off + 6:off + 10]) if vlen >= 8 else None
        off += 2 + vlen
    return None


def recv_key(pkt, src, keys):
    """The key a receiver checks pkt with: the sender's address as it sees
    it, but the fixed keys for short ACK/NAK, class 3 and class 4, and a
    probe payload's stated own address."""
    h = Header.unpack(pkt)
    fixed = _fixed_key(h, keys)
    if fixed is not None:
        return fixed
    payload = pkt[HEADER_SIZE:HEADER_SIZE + h.length]
    if h.cls == 5 and h.flags & F_OPTION and len(payload) >= 1 and len(payload) == h.length and payload[0] == 1:
        own = probe_own_addr(payload)
        if own is not None:
            return own
    return addr_bytes(src)


def send_key(pkt, own, keys, probe_enabled=False, mapped=None, last_resp=None, options=0):
    """The key the gateway seals pkt with (its own address, or what its NAT
    probe learnt), with the same fixed keys. The peer seals its own packets
    with this rule too, `own` being its address as the gateway sees it."""
    h = Header.unpack(pkt)
    key = addr_bytes(own)
    if probe_enabled:
        if not h.flags & F_OPTION:
            if options & OPT_RESP_KEY:
                key = addr_bytes(last_resp or b"\0\0\0\0")
            elif mapped is not None:
                key = addr_bytes(mapped)
        else:
            family = pkt[HEADER_SIZE] if h.length >= 1 and len(pkt) > HEADER_SIZE else None
            if mapped is not None and family != 1:
                key = addr_bytes(mapped)
    fixed = _fixed_key(h, keys)
    return fixed if fixed is not None else key


# --- whole packets ------------------------------------------------------------

def build(class_sub, flags, seq, payload=b"", ref=NO_REF, node=NODE_SERVER, version=VERSION):
    """An unsealed packet (checksum and code 0)."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload above %d bytes" % MAX_PAYLOAD)
    return Header(version, node, class_sub, flags, len(payload), seq, ref).pack() + bytes(payload)


def seal(pkt, key, keys):
    """pkt with its checksum, then its authentication code, written."""
    pkt = bytearray(pkt)
    struct.pack_into(">H", pkt, 10, checksum(pkt))
    full = not pkt[3] & F_SHORT_AUTH
    struct.pack_into(">H", pkt, 12, auth_code(pkt, key, full, keys))
    return bytes(pkt)


@dataclass(frozen=True)
class Validation:
    length_ok: bool
    checksum_ok: bool
    auth_ok: bool
    header: Header = None

    @property
    def ok(self):
        return self.length_ok and self.checksum_ok and self.auth_ok

    def failed(self):
        return [n for n, v in (("length", self.length_ok), ("checksum", self.checksum_ok), ("auth", self.auth_ok))
                if not v]


def validate(datagram, src, keys):
    """Which of the receiver's three checks a datagram passes; src is its
    source address as seen."""
    if len(datagram) < HEADER_SIZE or len(datagram) > MAX_PACKET:
        return Validation(False, False, False, None)
    h = Header.unpack(datagram)
    if len(datagram) != HEADER_SIZE + h.length:
        return Validation(False, False, False, h)
    full = not h.flags & F_SHORT_AUTH
    return Validation(True, checksum(datagram) == h.checksum,
                      auth_code(datagram, recv_key(datagram, src, keys), full, keys) == h.auth, h)


def _answer(flag, acked, seq, own, keys, node, version):
    h = Header.unpack(acked)
    flags = flag | (h.flags & F_SHORT_AUTH)
    pkt = build(0x12, flags, seq, b"", ref=h.seq, node=node, version=version)
    return seal(pkt, send_key(pkt, own, keys), keys)


def ack_for(acked, seq, own, keys, node=NODE_SERVER, version=VERSION):
    """A sealed ACK of packet `acked`: class/sub 0x12, no payload, its
    sequence in the reference, 0x80 mirrored; own is the sender's address as
    the other side sees it."""
    return _answer(F_ACK, acked, seq, own, keys, node, version)


def nak_for(acked, seq, own, keys, node=NODE_SERVER, version=VERSION):
    return _answer(F_NAK, acked, seq, own, keys, node, version)


class SeqCounter:
    """One counter for every packet sent: 1, 2, ... 0xFFFE, 0, 1, ...;
    0xFFFF is never used."""

    def __init__(self, start=0):
        self.value = start

    def next(self):
        self.value = 0 if self.value >= 0xFFFE else self.value + 1
        return self.value


def with_fields(pkt, **fields):
    """pkt with header fields replaced (for crafted packets)."""
    return replace(Header.unpack(pkt), **fields).pack() + bytes(pkt[HEADER_SIZE:])
