"""A test call server: the transport peer on UDP 5588 and on the discovery
group 239.20.19.50:6254, with the call-server messages on top. It answers
(or ignores) registrations with a chosen slot and IEs and then sends the
ring tables, answers the gateway's own polls, polls it or goes silent,
sends notices and restarts, answers NAT probes, and logs every message in
and out with its monotonic and wall-clock time.

One thread serves both sockets; tests drive it from theirs:

    with CallServer("10.10.10.2", netns="peer-ns") as cs:
        first = cs.wait_request(1, timeout=30)
        cs.wait_kind("own poll", timeout=60)

Run as a program (python3 -m ktspeer.callserver --ip ADDR --log FILE) it
serves until SIGTERM.
"""

import argparse
import fcntl
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from . import codec, ipkts, netns, stun
from .peer import GATEWAY_SCHEDULE, MCAST_GROUP, MCAST_PORT, UNICAST_PORT, Peer

CS_GATEWAY = 0x22  # class/sub of the gateway's call-server messages
CS_SERVER = 0x21  # of ours

SIOCGIFHWADDR = 0x8927


def default_call_ids():
    """One call id per port 0..7."""
    return [bytes([0xC0, 0xA8, 0x00, 0x10 + p]) for p in range(8)]


@dataclass
class Entry:
    """One datagram in or out, as the log keeps it."""
    n: int
    mono: float
    wall: float
    dir: str  # "in" or "out"
    via: str  # "unicast" or "group"
    peer: tuple
    data: bytes
    kind: str  # "register", "own poll", "poll reply", "answer", "ack", ...
    check: codec.Validation = None  # in only
    message: ipkts.Message = None
    request: ipkts.Request = None  # a registration request
    repeat: bool = False  # in: a copy of the source's previous packet (its ACK was lost)
    acked: float = None  # out, reliable: monotonic time of its ACK
    copies: list = field(default_factory=list)  # out, reliable: times sent

    @property
    def header(self):
        return codec.Header.unpack(self.data) if len(self.data) >= codec.HEADER_SIZE else None

    @property
    def code(self):
        return None if self.message is None else self.message.code

    @property
    def body(self):
        """The message body without slot IE and call-id trailer."""
        return None if self.message is None else ipkts.envelope(self.message).body

    def line(self):
        t = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(self.wall)) + ".%06dZ" % (self.wall % 1 * 1e6)
        what = self.message.pack().hex() if self.message is not None else self.data.hex()
        extra = ""
        if self.check is not None and not self.check.ok:
            extra = " failed=" + ",".join(self.check.failed())
        if self.request is not None and self.request.problems:
            extra += " problems=" + "; ".join(self.request.problems)
        return "%s mono=%.6f #%d %s %s %s:%d %s %s%s" % (t, self.mono, self.n, self.dir, self.via, self.peer[0],
                                                        self.peer[1], self.kind.replace(" ", "-"), what, extra)


def iface_of(sock, ip):
    """(name, MAC bytes) of the interface that holds ip, in the calling
    thread's namespace (sock is one of its sockets)."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return None, None
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 4 and f[2] == "inet" and f[3].split("/")[0] == ip:
            name = f[1].split("@")[0]
            try:
                req = struct.pack("256s", name.encode()[:15])
                return name, fcntl.ioctl(sock.fileno(), SIOCGIFHWADDR, req)[18:24]
            except OSError:
                return name, None
    return None, None


class CallServer(Peer):
    """The call server at ip (port 5588 and the group on ip's interface).

    Policy, changeable while it runs:
    - answer: answer registration requests (False: ignore them; or a
      function of the request's entry that says whether to answer it);
    - slot, answer_ies: the answer's header slot byte and the extra
      keyword arguments of ipkts.registration_answer (slot_id, linked,
      server_mac, nation, ...); call_ids: the ids per port 0..7;
    - configure: send the cadence and frequency tables after each answer;
    - answer_polls: answer the gateway's own polls;
    - poll_interval: seconds between server polls (None: no polls);
    - answer_probes: answer NAT probe requests.
    silence() turns all of them off; acks=False also stops the transport's
    acknowledgements."""

    def __init__(self, ip, ns=None, log_path=None, keys=None, seen_as=None, gateway=None, slot=1,
                 answer=True, configure=True, answer_polls=True, poll_interval=None, answer_probes=True,
                 group=True, call_ids=None, answer_ies=None, cadences=ipkts.DEFAULT_CADENCES,
                 frequencies=ipkts.DEFAULT_FREQUENCIES, start=True):
        self._tx = threading.RLock()
        self._cond = threading.Condition()
        self.log = []
        self._pending = []  # reliable sends not yet acknowledged
        self._log_file = open(log_path, "a", buffering=1) if log_path else None
        with netns.entered(ns):
            super().__init__(ip, UNICAST_PORT, keys=keys, seen_as=seen_as)
            self.group_sock = None
            if group:
                g = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                g.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                g.bind((MCAST_GROUP, MCAST_PORT))
                g.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(MCAST_GROUP) + socket.inet_aton(ip))
                self.group_sock = g
            self.iface, mac = iface_of(self.sock, ip)
        self.mac = ipkts.mac_text(mac) if mac else None
        self.gateway = tuple(gateway) if gateway else None  # where messages go; learnt from each request
        self.gateway_mac = None
        self.slot = slot
        self.answer = answer
        self.configure = configure
        self.answer_polls = answer_polls
        self.poll_interval = poll_interval
        self.answer_probes = answer_probes
        self.call_ids = list(call_ids or default_call_ids())
        self.answer_ies = dict(answer_ies or {})
        self.cadences = cadences
        self.frequencies = frequencies
        self.ports = 8
        self._next_poll = None
        self._last_in = {}  # source: (sequence, checksum) of its last reliable packet
        self._stop = threading.Event()
        self._thread = None
        self.note("listening on %s:%d%s%s" % (ip, UNICAST_PORT, " and %s:%d" % (MCAST_GROUP, MCAST_PORT)
                                            if group else "", " (%s %s)" % (self.iface, self.mac)
                                            if self.iface else ""))
        if start:
            self.start()

    # --- life ---

    def start(self):
        if self._thread is None:
            self._thread = threading.Thread(target=self._serve, name="callserver", daemon=True)
            self._thread.start()
        return self

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self.group_sock is not None:
            self.group_sock.close()
        super().close()
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def silence(self, acks=True):
        """Stops answering and polling; acks=False also stops the ACKs."""
        self.answer = self.answer_polls = self.answer_probes = False
        self.poll_interval = None
        self.auto_answer = acks

    def note(self, text):
        if self._log_file is not None:
            self._log_file.write("%s mono=%.6f # %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                                          time.monotonic(), text))

    # --- the log and waiting on it ---

    def _add(self, **kw):
        with self._cond:
            e = Entry(n=len(self.log), mono=time.monotonic(), wall=time.time(), **kw)
            self.log.append(e)
            if self._log_file is not None:
                self._log_file.write(e.line() + "\n")
            self._cond.notify_all()
        return e

    def mark(self):
        """A position in the log, for since=."""
        with self._cond:
            return len(self.log)

    def entries(self, pred=None, since=0):
        with self._cond:
            return [e for e in self.log[since:] if pred is None or pred(e)]

    def wait(self, pred, n=1, timeout=10.0, since=0):
        """The n-th log entry from since on that satisfies pred, waiting up to
        timeout seconds; None when it does not come."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [e for e in self.log[since:] if pred(e)]
                if len(hits) >= n:
                    return hits[n - 1]
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.1))

    def wait_kind(self, kind, n=1, timeout=10.0, since=0, dir="in"):
        return self.wait(lambda e: e.kind == kind and e.dir == dir, n, timeout, since)

    def wait_code(self, code, n=1, timeout=10.0, since=0, dir="in"):
        return self.wait(lambda e: e.code == code and e.dir == dir and e.kind != "ack", n, timeout, since)

    def wait_request(self, n=1, timeout=10.0, since=0, via=None):
        """The n-th registration request (by unicast or group, or only via)."""
        return self.wait(lambda e: e.kind == "register" and (via is None or e.via == via), n, timeout, since)

    def requests(self, since=0):
        return self.entries(lambda e: e.kind == "register", since)

    # --- sending ---

    def _send_raw(self, data, dest):
        with self._tx:
            super()._send_raw(data, dest)

    def packet(self, class_sub, flags, payload=b"", ref=codec.NO_REF):
        with self._tx:
            return super().packet(class_sub, flags, payload, ref)

    def send_message(self, message, dest=None, reliable=True, kind=None):
        """Sends an IPKTS message (bytes) to dest (default: the gateway), as a
        reliable request repeated on the gateway's schedule until ACKed
        unless reliable is False. Returns its log entry."""
        dest = tuple(dest or self.gateway or ())
        if not dest:
            raise RuntimeError("no gateway address known yet")
        msg = ipkts.Message.unpack(message)
        with self._tx:
            pkt = self.packet(CS_SERVER, codec.F_REQ_ACK if reliable else 0, message)
            self._send_raw(pkt, dest)
        e = self._add(dir="out", via="unicast", peer=dest, data=pkt, kind=kind or "code %#04x" % msg.code,
                      message=msg)
        e.copies.append(e.mono)
        if reliable:
            with self._cond:
                # [entry, sequence, waits after the next copy, when the next is due]
                self._pending.append([e, codec.Header.unpack(pkt).seq, list(GATEWAY_SCHEDULE[1:]),
                                      e.mono + GATEWAY_SCHEDULE[0]])
        return e

    def wait_acked(self, entry, timeout=2.0):
        return self.wait(lambda e: e is entry and e.acked is not None, 1, timeout, entry.n)

    def call_id(self, port):
        return self.call_ids[port]

    def send_answer(self, request=None, dest=None, **kw):
        """The registration answer to a request entry (default the last),
        with the policy's slot and IEs, overridden by kw."""
        request = request or self.requests()[-1]
        r = request.request
        ports = r.ports or self.ports
        args = dict(slot=self.slot, server=self.ip)
        args.update(self.answer_ies)
        args.update(kw)
        msg = ipkts.registration_answer(r.mac, self.call_ids[8 - ports:], **args)
        return self.send_message(msg, dest or request.peer, kind="answer")

    def send_tables(self, dest=None, cadences=None, frequencies=None, per_part=None, cpt=False):
        """The ring cadence table (0x05, in parts) and the frequency table
        (0x06); with cpt the call-progress tables ride along. Entries sent."""
        cpt_c = ipkts.DEFAULT_CPT_CADENCE if cpt else None
        cpt_f = ipkts.DEFAULT_CPT_FREQUENCIES if cpt else None
        out = [self.send_message(m, dest, kind="cadence") for m in
               ipkts.cadence_messages(cadences or self.cadences, per_part, cpt_c, slot=self.slot)]
        out.append(self.send_message(ipkts.frequency_message(frequencies or self.frequencies, cpt_f,
                                                             slot=self.slot), dest, kind="frequency"))
        return out

    def poll(self, call_id=ipkts.BOARD_CALL_ID, dest=None):
        """One server poll (an empty 0x1D)."""
        return self.send_message(ipkts.server_poll(call_id, self.slot), dest, kind="server poll")

    def start_polling(self, interval):
        self.poll_interval = interval
        self._next_poll = time.monotonic()

    def stop_polling(self):
        self.poll_interval = None

    def send_notice(self, dest=None, **kw):
        """A 0x01 notice; mac defaults to the gateway's (ipkts.notice)."""
        kw.setdefault("mac", self.gateway_mac)
        return self.send_message(ipkts.notice(slot=self.slot, **kw), dest, kind="notice")

    def send_restart(self, dest=None, **kw):
        """A 0x1E restart (ipkts.restart)."""
        return self.send_message(ipkts.restart(slot=self.slot, **kw), dest, kind="restart")

    def send_set_mac(self, mac, dest=None):
        """A 0x56: the gateway's new own MAC."""
        return self.send_message(ipkts.set_mac(mac, slot=self.slot), dest, kind="set mac")

    def send_server_mac(self, mac, dest=None):
        """A 0x70: the call server's MAC."""
        return self.send_message(ipkts.server_mac(mac, slot=self.slot), dest, kind="server mac")

    def send_server_addr(self, dest=None, **kw):
        """A 0x0A (ipkts.server_addr)."""
        return self.send_message(ipkts.server_addr(slot=self.slot, **kw), dest, kind="server addr")

    def send_upgrade(self, dest=None, **kw):
        """A 0x08 upgrade order (ipkts.upgrade)."""
        return self.send_message(ipkts.upgrade(slot=self.slot, **kw), dest, kind="upgrade")

    # --- serving ---

    def _serve(self):
        socks = [self.sock] + ([self.group_sock] if self.group_sock is not None else [])
        while not self._stop.is_set():
            now = time.monotonic()
            with self._cond:
                dues = [p[3] for p in self._pending]
            if self.poll_interval and self._next_poll is None:
                self._next_poll = now
            if self.poll_interval:
                dues.append(self._next_poll)
            wait = max(0.0, min([0.05] + [d - now for d in dues]))
            try:
                ready, _, _ = select.select(socks, [], [], wait)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, src = s.recvfrom(65535)
                except OSError:
                    continue
                self._on_datagram(data, src, "unicast" if s is self.sock else "group")
            self._resend()
            if self.poll_interval and self.gateway and time.monotonic() >= self._next_poll:
                self._next_poll = time.monotonic() + self.poll_interval
                self.poll()

    def _resend(self):
        now = time.monotonic()
        with self._cond:
            due = [p for p in self._pending if p[3] <= now]
            for p in due:
                if not p[2]:
                    self._pending.remove(p)
                    continue
                p[3] = now + p[2].pop(0)
        for e, _, _, _ in due:
            if e in [p[0] for p in self._pending]:
                self._send_raw(e.data, e.peer)
                e.copies.append(time.monotonic())

    def _on_datagram(self, data, src, via):
        d = self.accept(data, src)
        h = d.header
        if h is None or not d.check.ok:
            self._add(dir="in", via=via, peer=src, data=data, kind="bad", check=d.check)
            return
        if h.class_sub == 0x12:
            kind = "ack" if h.flags & codec.F_ACK else "nak"
            self._add(dir="in", via=via, peer=src, data=data, kind=kind, check=d.check)
            if kind == "ack":
                with self._cond:
                    for p in list(self._pending):
                        if p[1] == h.ref and tuple(p[0].peer) == tuple(src):
                            p[0].acked = time.monotonic()
                            self._pending.remove(p)
                    self._cond.notify_all()
            return
        if stun.is_probe(d, stun.REQUEST):
            self._add(dir="in", via=via, peer=src, data=data, kind="probe", check=d.check)
            if self.answer_probes:
                pkt = stun.ProbeServer(self).answer(d)
                self._add(dir="out", via="unicast", peer=src, data=pkt, kind="probe answer")
            return
        if h.class_sub != CS_GATEWAY:
            self._add(dir="in", via=via, peer=src, data=data, kind="class %#04x" % h.class_sub, check=d.check)
            return
        try:
            msg = ipkts.Message.unpack(data[codec.HEADER_SIZE:])
        except ipkts.IpktsError:
            self._add(dir="in", via=via, peer=src, data=data, kind="bad message", check=d.check)
            return
        # A copy the gateway repeats because our ACK was lost: logged, not acted on.
        key = (h.seq, h.checksum)
        if h.flags & codec.F_REQ_ACK and self._last_in.get(tuple(src)) == key:
            self._add(dir="in", via=via, peer=src, data=data, kind="repeat", check=d.check, message=msg,
                      repeat=True)
            return
        if h.flags & codec.F_REQ_ACK:
            self._last_in[tuple(src)] = key
        self.gateway = tuple(src)
        if msg.code == ipkts.C_REGISTER:
            req = ipkts.decode_request(msg.pack())
            if req.mac:
                self.gateway_mac = req.mac
            if req.ports:
                self.ports = req.ports
            e = self._add(dir="in", via=via, peer=src, data=data, kind="register", check=d.check, message=msg,
                          request=req)
            if self.answer(e) if callable(self.answer) else self.answer:
                self.send_answer(e, dest=src)
                if self.configure:
                    self.send_tables(dest=src)
            return
        if msg.code == ipkts.C_KEEPALIVE:
            kind = ipkts.keepalive_kind(msg)
            self._add(dir="in", via=via, peer=src, data=data, kind=kind, check=d.check, message=msg)
            if kind == "own poll" and self.answer_polls:
                self.send_message(ipkts.poll_answer(msg.call_id, self.slot), src, kind="poll answer")
            return
        self._add(dir="in", via=via, peer=src, data=data, kind="code %#04x" % msg.code, check=d.check,
                  message=msg)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="ktspeer.callserver", description=__doc__.split("\n\n")[0])
    ap.add_argument("--ip", required=True, help="the call server's address (5588 and the group on its link)")
    ap.add_argument("--log", help="append the log here (default: standard output)")
    ap.add_argument("--gateway", help="the gateway's address, for polls before its first request")
    ap.add_argument("--slot", type=int, default=1, help="the answer's slot byte")
    ap.add_argument("--slot-id", type=int, help="the answer's slot IE")
    ap.add_argument("--no-answer", action="store_true", help="ignore registrations")
    ap.add_argument("--no-tables", action="store_true", help="answer without sending the ring tables")
    ap.add_argument("--poll", type=float, metavar="SECONDS", help="poll the gateway this often")
    ap.add_argument("--seconds", type=float, help="stop after this long")
    a = ap.parse_args(argv)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    log = a.log or "/dev/stdout"
    ies = {} if a.slot_id is None else {"slot_id": a.slot_id}
    cs = CallServer(a.ip, log_path=log, gateway=(a.gateway, UNICAST_PORT) if a.gateway else None, slot=a.slot,
                    answer=not a.no_answer, configure=not a.no_tables, answer_ies=ies, poll_interval=a.poll)
    try:
        stop.wait(a.seconds)
    finally:
        cs.note("stopped")
        cs.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
