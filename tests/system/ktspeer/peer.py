"""The call server's side of the transport on UDP: receives and checks
packets, answers acknowledgement requests with ACK or NAK, and sends its own
packets, reliably when asked. Every datagram in and out is logged with its
time, so tests can check schedules and copies."""

import random
import select
import socket
import threading
import time
from dataclasses import dataclass, field

from . import codec
from .keys import load_keys

UNICAST_PORT = 5588
MCAST_PORT = 6254
MCAST_GROUP = "239.20.19.50"

# The gateway's retransmission schedule: resends after 300, 170, 190 and
# 210 ms, given up 230 ms after the last.
GATEWAY_SCHEDULE = (0.300, 0.170, 0.190, 0.210, 0.230)


@dataclass
class Datagram:
    t: float
    data: bytes
    peer: tuple  # (ip, port) of the other end
    check: codec.Validation = None
    answer: bytes = None  # the ACK or NAK sent back

    @property
    def header(self):
        return self.check.header if self.check else None


@dataclass
class Reliable:
    packet: bytes
    sent_at: list = field(default_factory=list)
    ack: Datagram = None


@dataclass
class Faults:
    """Seeded fault injection on what the peer sends: each datagram is
    dropped, corrupted (one payload or header byte flipped), sent twice,
    held back and sent after the next one (reorder), or sent delay_s later
    (delay), with these chances; an ACK it owes becomes a NAK with
    nak_instead. from_sock, when set, is a
    second socket that sends in place of the peer's own (answer from another
    address)."""
    seed: int = 1
    drop: float = 0.0
    corrupt: float = 0.0
    duplicate: float = 0.0
    reorder: float = 0.0
    nak_instead: float = 0.0
    delay: float = 0.0
    delay_s: float = 0.1
    from_sock: object = None
    counts: dict = field(default_factory=dict)

    def __post_init__(self):
        self.rng = random.Random(self.seed)
        self.held = None

    def hit(self, name):
        chance = getattr(self, name)
        if chance and self.rng.random() < chance:
            self.counts[name] = self.counts.get(name, 0) + 1
            return True
        return False


class Peer:
    """One peer endpoint bound to (ip, port).

    seen_as is this peer's address as the gateway sees it (its key address
    when sealing); drop_next makes it ignore that many incoming datagrams
    (no answer), to stand for losses."""

    def __init__(self, ip, port=UNICAST_PORT, keys=None, seen_as=None, node=codec.NODE_SERVER,
                 version=codec.VERSION, auto_answer=True):
        self.ip = ip
        self.keys = keys or load_keys()
        self.seen_as = seen_as or ip
        self.node = node
        self.version = version
        self.auto_answer = auto_answer
        self.seq = codec.SeqCounter()
        self.drop_next = 0
        self.received = []
        self.sent = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, port))
        self.faults = None

    @property
    def addr(self):
        return self.sock.getsockname()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- sending ---

    def _send_raw(self, data, dest):
        f = self.faults
        if f is None:
            self.sock.sendto(data, dest)
            self.sent.append(Datagram(time.monotonic(), bytes(data), dest))
            return
        self.sent.append(Datagram(time.monotonic(), bytes(data), dest))
        if f.hit("drop"):
            return
        if f.hit("corrupt"):
            b = bytearray(data)
            b[f.rng.randrange(len(b))] ^= 1 << f.rng.randrange(8)
            data = bytes(b)
        sock = f.from_sock or self.sock
        if f.hit("delay"):
            t = threading.Timer(f.delay_s, sock.sendto, (data, dest))
            t.daemon = True
            t.start()
            return
        if f.held is None and f.hit("reorder"):
            f.held = (data, dest)
            return
        sock.sendto(data, dest)
        if f.hit("duplicate"):
            sock.sendto(data, dest)
        if f.held is not None:
            held, f.held = f.held, None
            sock.sendto(*held)

    def packet(self, class_sub, flags, payload=b"", ref=codec.NO_REF):
        """A sealed packet with the next sequence number."""
        pkt = codec.build(class_sub, flags, self.seq.next(), payload, ref=ref, node=self.node, version=self.version)
        return codec.seal(pkt, codec.send_key(pkt, self.seen_as, self.keys), self.keys)

    def send(self, dest, class_sub=0x21, flags=0, payload=b"", ref=codec.NO_REF):
        pkt = self.packet(class_sub, flags, payload, ref)
        self._send_raw(pkt, dest)
        return pkt

    def send_reliable(self, dest, payload, class_sub=0x21, flags=codec.F_REQ_ACK, schedule=GATEWAY_SCHEDULE):
        """Sends and repeats the same bytes on the schedule until an ACK of
        its sequence arrives from dest; other datagrams meanwhile are
        handled as usual. The Reliable record tells what happened."""
        pkt = self.packet(class_sub, flags | codec.F_REQ_ACK, payload)
        seq = codec.Header.unpack(pkt).seq
        r = Reliable(pkt)
        for wait in schedule:
            self._send_raw(pkt, dest)
            r.sent_at.append(time.monotonic())
            end = time.monotonic() + wait
            while (left := end - time.monotonic()) > 0:
                d = self.receive(left)
                if d and d.check and d.peer == tuple(dest) and d.check.ok and d.header.class_sub == 0x12 \
                        and d.header.flags & codec.F_ACK and d.header.ref == seq:
                    r.ack = d
                    return r
        return r

    # --- receiving ---

    def receive(self, timeout):
        """The next datagram, checked and answered, or None after timeout s."""
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return None
        data, src = self.sock.recvfrom(65535)
        return self.accept(data, src)

    def accept(self, data, src):
        """Checks, answers and records one datagram received from src."""
        d = Datagram(time.monotonic(), data, src)
        if self.drop_next > 0:
            self.drop_next -= 1
            self.received.append(d)
            return d
        d.check = codec.validate(data, src[0], self.keys)
        h = d.check.header
        if self.auto_answer and h is not None and d.check.length_ok and h.flags & codec.F_REQ_ACK:
            nak = not d.check.ok or (self.faults is not None and self.faults.hit("nak_instead"))
            make = codec.nak_for if nak else codec.ack_for
            d.answer = make(data, self.seq.next(), self.seen_as, self.keys, node=self.node, version=self.version)
            self._send_raw(d.answer, src)
        self.received.append(d)
        return d

    def receive_until(self, pred, timeout):
        """Datagrams received until one satisfies pred (returned) or timeout."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            d = self.receive(left)
            if d is not None and pred(d):
                return d
        return None
