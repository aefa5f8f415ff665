"""The NAT probe's option payloads (family 1), from their layout, and both
roles of the probe: a probe server that tells a requester the address its
request came from, and a client that asks for it.

Payload: family 1, type (1 request, 2 response, 3 error), then elements
{tag, length, value}. An address value is 8 bytes: 0, family 1, port,
IPv4 (big-endian)."""

import struct
import time

from . import codec

FAMILY = 1
REQUEST, RESPONSE, ERROR = 1, 2, 3
T_SOURCE, T_DEST, T_ORIGIN, T_CHANGE = 1, 2, 65, 66
T_MAPPED, T_PARTNER, T_RESP_ORIGIN, T_ERROR = 129, 130, 131, 132
KNOWN_TAGS = {T_SOURCE, T_DEST, T_ORIGIN, T_CHANGE, T_MAPPED, T_PARTNER, T_RESP_ORIGIN, T_ERROR}
CHANGE_ADDR, CHANGE_PORT = 1, 2
ERR_NO_SOURCE, ERR_BAD_REQUEST, ERR_NO_PARTNER = 2, 4, 8
PARTNER_PORT = 6254


def addr_value(ip, port):
    return bytes([0, 1]) + struct.pack(">H", port) + codec.addr_bytes(ip)


def element(tag, value):
    return bytes([tag, len(value)]) + bytes(value)


def addr_element(tag, ip, port):
    return element(tag, addr_value(ip, port))


def build(kind, elements):
    return bytes([FAMILY, kind]) + b"".join(elements)


def request(source, dest, origin=None, change=0):
    """source, dest, origin: (ip, port)."""
    els = [addr_element(T_SOURCE, *source), addr_element(T_DEST, *dest)]
    if origin is not None:
        els.append(addr_element(T_ORIGIN, *origin))
    if change:
        els.append(element(T_CHANGE, struct.pack(">H", change)))
    return build(REQUEST, els)


def response(source, dest, mapped, partner=("0.0.0.0", PARTNER_PORT), origin=None):
    els = [addr_element(T_SOURCE, *source), addr_element(T_DEST, *dest), addr_element(T_MAPPED, *mapped),
           addr_element(T_PARTNER, *partner)]
    if origin is not None:
        els.append(addr_element(T_RESP_ORIGIN, *origin))
    return build(RESPONSE, els)


def error(source, dest, code):
    return build(ERROR, [addr_element(T_SOURCE, *source), addr_element(T_DEST, *dest),
                         element(T_ERROR, struct.pack(">H", code))])


def elements(payload):
    """{tag: value} of the first element of each tag, read as a receiver
    must: from byte 2, stopping at a tag that is not the probe's or an
    element that reaches past the payload."""
    out, off = {}, 2
    while len(payload) - off >= 3:
        tag, vlen = payload[off], payload[off + 1]
        if tag not in KNOWN_TAGS or vlen > len(payload) - off - 2:
            break
        out.setdefault(tag, bytes(payload[off + 2:off + 2 + vlen]))
        off += 2 + vlen
    return out


def parse_addr(value):
    """(dotted ip, port) of an address value of 8 bytes or more, else None."""
    if value is None or len(value) < 8:
        return None
    port = struct.unpack(">H", value[2:4])[0]
    return (".".join(str(b) for b in value[4:8]), port)


def is_probe(d, kind=None):
    """A checked datagram carrying a probe payload (of that type)."""
    h = d.header if d is not None else None
    if h is None or h.cls != 5 or not h.flags & codec.F_OPTION:
        return False
    p = d.data[codec.HEADER_SIZE:]
    return len(p) >= 2 and p[0] == FAMILY and (kind is None or p[1] == kind)


def payload_of(d):
    return d.data[codec.HEADER_SIZE:]


class ProbeServer:
    """Answers probe requests arriving at a Peer: a response naming the
    address each request came from, or an error answer for a malformed one.
    own: this server's address as the requester should read it."""

    def __init__(self, peer, own=None, partner=None):
        self.peer = peer
        self.own = own or (peer.ip, peer.addr[1])
        self.partner = partner
        self.requests = []

    def answer(self, d):
        """Answers one received request datagram; returns the packet sent."""
        els = elements(payload_of(d))
        self.requests.append((d, els))
        err = 0
        if T_SOURCE not in els:
            err |= ERR_NO_SOURCE
        change = struct.unpack(">H", els[T_CHANGE][:2])[0] if len(els.get(T_CHANGE, b"")) >= 2 else 0
        if change > 3:
            err |= ERR_BAD_REQUEST
        elif change & CHANGE_ADDR and self.partner is None:
            err |= ERR_NO_PARTNER
        if err:
            payload = error(self.own, d.peer, err)
        else:
            partner = (self.partner or "0.0.0.0", PARTNER_PORT)
            payload = response(self.own, d.peer, d.peer, partner)
        return self.peer.send(d.peer, 0x54, codec.F_OPTION | codec.F_REQ_ACK, payload)

    def serve(self, timeout, count=1):
        """Answers up to count requests within timeout; the requests seen."""
        end = time.monotonic() + timeout
        seen = []
        while len(seen) < count and (left := end - time.monotonic()) > 0:
            d = self.peer.receive(left)
            if d is not None and d.check and d.check.ok and is_probe(d, REQUEST):
                self.answer(d)
                seen.append(d)
        return seen


def probe(peer, server, own=None, change=0, timeout=2.0):
    """The client role: asks the probe server at `server` (ip, port) which
    address it sees; the answer's datagram (response or error), or None."""
    own = own or (peer.ip, peer.addr[1])
    peer.send(server, 0x53, codec.F_OPTION | codec.F_REQ_ACK, request(own, server, change=change))
    return peer.receive_until(lambda d: d.check is not None and d.check.ok and
                              (is_probe(d, RESPONSE) or is_probe(d, ERROR)), timeout)
