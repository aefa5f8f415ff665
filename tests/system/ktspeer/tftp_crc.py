"""A TFTP server of the gateway's CRC variant (and of plain TFTP), written
from the client's packet layouts: DATA is opcode 3, block, CRC-32 of the
payload (polynomial 0x04C11DB7, not reflected, from 0, no final XOR),
payload; the client's upgrade-OK packet is 00 04 00 00 FF FF.

It answers each request from a new port, records every request, ACK, ERROR
and upgrade-OK with its monotonic time, keeps the transfer port open after
the last ACK, and injects faults on request. It serves from a thread that
opened its sockets inside a network namespace (ns)."""

import select
import socket
import struct
import threading
import time

from . import netns

_TABLE = []
for _i in range(256):
    _c = _i << 24
    for _ in range(8):
        _c = ((_c << 1) ^ 0x04C11DB7) if _c & 0x80000000 else (_c << 1)
    _TABLE.append(_c & 0xFFFFFFFF)


def crc32(data):
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ _TABLE[((c >> 24) ^ b) & 0xFF]
    return c


UPGRADE_OK = b"\x00\x04\x00\x00\xff\xff"


class Event:
    def __init__(self, kind, data, src, port):
        self.at = time.monotonic()
        self.kind = kind  # "rrq", "ack", "error", "upgrade-ok", "other"
        self.data = data
        self.src = src  # (address, port) of the client
        self.port = port  # the server port it reached
        self.block = struct.unpack(">H", data[2:4])[0] if kind in ("ack", "error") and len(data) >= 4 else None

    def __repr__(self):
        return "<%s %r from %s to %d>" % (self.kind, self.data[:24], self.src, self.port)


class CrcTftpServer:
    """files: {name: bytes}. faults (each at most once per transfer):
    bad_crc=N (block N's first copy carries a wrong CRC), duplicate=N (block
    N-1 sent again after block N), skip=N (block N+1 sent in place of N's
    first copy), stranger=N (a forged block N from another port before the
    real one), cut=N (nothing after block N), silent=True (requests
    unanswered), error=CODE (requests answered with that ERROR),
    delay=(N, SECONDS) (block N's first copy held back that long)."""

    def __init__(self, address, files, ns=None, crc=True, port=69, **faults):
        self.address, self.files, self.ns, self.crc, self.port = address, dict(files), ns, crc, port
        self.faults = faults
        self.events = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._xfers = {}  # socket -> transfer state
        self._thread = None

    def __enter__(self):
        ready = threading.Event()
        failure = []

        def run():
            try:
                with netns.entered(self.ns):
                    self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    self.sock.bind((self.address, self.port))
                    self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.stranger.bind((self.address, 0))
            except OSError as e:
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._serve()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait(5)
        if failure:
            raise failure[0]
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        for s in list(self._xfers) + [self.sock, self.stranger]:
            s.close()

    # --- records ---

    def _record(self, kind, data, src, port):
        with self._cond:
            self.events.append(Event(kind, data, src, port))
            self._cond.notify_all()

    def of(self, kind):
        with self._cond:
            return [e for e in self.events if e.kind == kind]

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def acked_blocks(self):
        return [e.block for e in self.of("ack")]

    # --- serving ---

    def _data(self, name, block, crc_skew=0):
        blob = self.files[name]
        payload = blob[(block - 1) * 512:block * 512]
        head = struct.pack(">HH", 3, block & 0xFFFF)
        if self.crc:
            head += struct.pack(">I", (crc32(payload) ^ crc_skew) & 0xFFFFFFFF)
        return head + payload

    def _blocks(self, name):
        return len(self.files[name]) // 512 + 1

    def _send_block(self, s, x, block):
        f = self.faults
        first = block not in x["sent"]
        x["sent"].add(block)
        if f.get("cut") is not None and block > f["cut"]:
            return
        if first and f.get("stranger") == block:
            # A well-formed block with its own good CRC, from another port.
            forged = bytes(len(self.files[x["name"]][(block - 1) * 512:block * 512])) or b"\0"
            head = struct.pack(">HH", 3, block & 0xFFFF) + (struct.pack(">I", crc32(forged)) if self.crc else b"")
            self.stranger.sendto(head + forged, x["peer"])
        if first and f.get("skip") == block and block < self._blocks(x["name"]):
            s.sendto(self._data(x["name"], block + 1), x["peer"])
            return
        skew = 1 if first and f.get("bad_crc") == block else 0
        if first and f.get("delay") and f["delay"][0] == block:
            # Held back (delay=(N, seconds)), below the client's 7.5 s.
            t = threading.Timer(f["delay"][1], s.sendto, (self._data(x["name"], block), x["peer"]))
            t.daemon = True
            t.start()
        else:
            s.sendto(self._data(x["name"], block, skew), x["peer"])
        x["last"] = max(x["last"], block)
        if first and f.get("duplicate") == block and block > 1:
            s.sendto(self._data(x["name"], block - 1), x["peer"])

    def _serve(self):
        while not self._stop.is_set():
            socks = [self.sock] + list(self._xfers)
            try:
                ready, _, _ = select.select(socks, [], [], 0.05)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, src = s.recvfrom(65535)
                except OSError:
                    continue
                port = s.getsockname()[1]
                if s is self.sock:
                    self._request(data, src, port)
                else:
                    self._answer(s, data, src, port)

    def _request(self, data, src, port):
        if data[:2] != b"\x00\x01":
            self._record("other", data, src, port)
            return
        self._record("rrq", data, src, port)
        if self.faults.get("silent"):
            return
        parts = data[2:].split(b"\0")
        name = parts[0].decode(errors="replace")
        with netns.entered(self.ns):
            x = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            x.bind((self.address, 0))
        err = self.faults.get("error")
        if err is None and name not in self.files:
            err = 1
        if err is not None:
            x.sendto(struct.pack(">HH", 5, err) + b"File not found\0", src)
            x.close()
            return
        st = {"name": name, "peer": src, "sent": set(), "last": 0}
        self._xfers[x] = st
        self._send_block(x, st, 1)

    def _answer(self, s, data, src, port):
        st = self._xfers[s]
        if data == UPGRADE_OK:
            self._record("upgrade-ok", data, src, port)
            return
        op = data[:2]
        if op == b"\x00\x04" and len(data) >= 4:
            self._record("ack", data, src, port)
            block = struct.unpack(">H", data[2:4])[0]
            # The ACK of the last block sent asks for the next; the ACK of
            # the one before asks for that again.
            if block == st["last"] and block < self._blocks(st["name"]):
                self._send_block(s, st, block + 1)
            elif block + 1 == st["last"] or (block + 1 in st["sent"] and block + 1 > st["last"]):
                self._send_block(s, st, block + 1)
        elif op == b"\x00\x05":
            self._record("error", data, src, port)
        else:
            self._record("other", data, src, port)
