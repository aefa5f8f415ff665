"""The far end of the gateway's eth0 for the LLDP tests: lldpd in the peer
namespace (foreground, its control socket and pid file in the test's own
folder, LLDP-MED as a network connectivity device, on the peer interface
only), frame captures in that namespace, tshark's decoding of them, and
crafted frames sent from there."""

import json
import os
import pathlib
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time

from ktspeer import netns

ETH_P_LLDP = 0x88CC
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
LLDP_DST = bytes.fromhex("0180c200000e")


class Lldpd:
    """One lldpd on iface in namespace ns; stop() ends it."""

    def __init__(self, ns, iface="eth0p"):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-lldpd-", dir="/tmp"))
        self.dir.chmod(0o755)  # lldpd's unprivileged half reaches its socket
        self.sock = str(self.dir / "lldpd.sock")
        self.log = open(self.dir / "lldpd.log", "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "lldpd", "-d", "-u", self.sock, "-p", str(self.dir / "lldpd.pid"), "-M", "4",
             "-I", iface], stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 10
        while subprocess.run(["lldpcli", "-u", self.sock, "configure", "lldp", "tx-interval", "1"],
                             capture_output=True, timeout=10).returncode != 0:
            assert self.proc.poll() is None and time.monotonic() < end, "lldpd did not start: %s" % self.text()
            time.sleep(0.1)

    def text(self):
        self.log.flush()
        return (self.dir / "lldpd.log").read_text(errors="replace")

    def cli(self, *args, fmt=None):
        argv = ["lldpcli", "-u", self.sock] + (["-f", fmt] if fmt else []) + list(args)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        assert r.returncode == 0, "%s: %s %s" % (" ".join(argv), r.stdout, r.stderr)
        return r.stdout

    def neighbours(self):
        """The neighbours lldpd knows on its interface, as its JSON gives them."""
        out = json.loads(self.cli("show", "neighbors", "details", fmt="json"))
        ifs = out.get("lldp", {}).get("interface", [])
        if isinstance(ifs, dict):
            ifs = [{k: v} for k, v in ifs.items()]
        return [v for i in ifs for v in i.values()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
        subprocess.run(["rm", "-rf", str(self.dir)], check=False)


class Capture:
    """Frames of one ethertype that reach iface in namespace ns, from src
    (a MAC) when given, each with its monotonic arrival time."""

    def __init__(self, ns, iface, proto, src=None):
        with netns.entered(ns):
            self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(proto))
            self.s.bind((iface, proto))
        self.src = src
        self.frames = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.s], [], [], 0.1)
            if not r:
                continue
            data, addr = self.s.recvfrom(65535)
            if addr[2] == PACKET_OUTGOING or (self.src is not None and data[6:12] != self.src):
                continue
            with self._lock:
                self.frames.append((time.monotonic(), data))

    def since(self, t0=0.0):
        with self._lock:
            return [f for t, f in self.frames if t >= t0]

    def wait(self, pred, t0=0.0, timeout=10.0):
        """The first frame from t0 on that pred takes, within timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for f in self.since(t0):
                if pred(f):
                    return f
            time.sleep(0.05)
        return None

    def close(self):
        self._stop.set()
        self._t.join(2)
        self.s.close()


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for fr in frames:
            f.write(struct.pack("<IIII", 0, 0, len(fr), len(fr)))
            f.write(fr)


def tshark(frame, *fields):
    """(the -V text, {field: [values]}) of one frame as tshark decodes it."""
    with tempfile.TemporaryDirectory(prefix="tkrb-pcap-") as d:
        pcap = os.path.join(d, "f.pcap")
        write_pcap(pcap, [frame])
        text = subprocess.run(["tshark", "-n", "-r", pcap, "-V"], capture_output=True, text=True,
                              timeout=60).stdout
        argv = ["tshark", "-n", "-r", pcap, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"]
        for f in fields:
            argv += ["-e", f]
        row = subprocess.run(argv, capture_output=True, text=True, timeout=60).stdout.rstrip("\n").split("\t")
    return text, {f: (v.split("|") if v else []) for f, v in zip(fields, row)}


def tlvs(frame):
    """[(type, value)] of an LLDPDU up to and with End."""
    out, off = [], 14
    while off + 2 <= len(frame):
        h = struct.unpack_from(">H", frame, off)[0]
        t, n = h >> 9, h & 0x1FF
        out.append((t, frame[off + 2:off + 2 + n]))
        off += 2 + n
        if t == 0:
            break
    return out


def send_frames(ns, iface, frames):
    with netns.entered(ns):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_LLDP))
        s.bind((iface, ETH_P_LLDP))
    with s:
        for f in frames:
            s.send(bytes(f))
