"""Fixtures that start the real tkrbgw on the simulated board.

Every gateway runs in network and IPC namespaces of its own (unshare), with
an eth0 made inside, so nothing it does reaches the host's network. Board
roots are short (/tmp/tkrb-XXXXXXXX): UNIX socket paths hold 108 bytes.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from ktspeer.smsc import wait_until  # noqa: F401  (the tests' one bounded wait)

REPO = pathlib.Path(__file__).resolve().parents[2]
IS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT, reason="needs root (enters the gateway's namespaces)")

DEFAULT_CONF = """\
# a fixed-address board
ip = 10.10.10.20
netmask = 255.255.255.0
gateway = 10.10.10.1
mac = 02:00:00:10:10:14
server = 10.10.10.2
"""

# Inside the new namespaces: lo up, then eth0 (a dummy where the kernel has
# the driver, else a veth whose peer stays in the same namespace).
NETNS_SETUP = (
    "ip link set lo up && "
    "{ ip link add eth0 type dummy 2>/dev/null || "
    "{ ip link add eth0 type veth peer name eth0p && ip link set eth0p up; }; } || exit 97; "
    'exec "$@"'
)


def tkrb_bin():
    p = pathlib.Path(os.environ.get("TKRB_BIN", "build/dev/app/tkrbgw"))
    return p if p.is_absolute() else REPO / p


def netns_command(argv):
    unshare = ["unshare", "--net", "--ipc"] if IS_ROOT else ["unshare", "-r", "--net", "--ipc"]
    return unshare + ["sh", "-c", NETNS_SETUP, "tkrb-test"] + list(argv)


class Gateway:
    """One tkrbgw process and the ways to talk to it."""

    def __init__(self, root, extra_args=(), console="pty", netns=True, stdin=None, stdout=None, with_root=True,
                 prefix=()):
        self.root = pathlib.Path(root)
        self.console = console
        argv = [str(tkrb_bin())]
        if with_root:
            argv += ["--root", str(self.root)]
        if console == "pty":
            argv += ["--console", "pty"]
        argv += list(extra_args)
        cmd = netns_command(argv) if netns else argv
        # prefix: a command that execs the rest (e.g. ip netns exec NS ...),
        # for a gateway in a namespace prepared beforehand.
        cmd = list(prefix) + list(cmd)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._tty = None
        self._tty_buf = bytearray()
        self.proc = subprocess.Popen(
            cmd,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._readers = []
        for stream, buf in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            if stream is not None:
                t = threading.Thread(target=self._drain, args=(stream, buf), daemon=True)
                t.start()
                self._readers.append(t)

    def _drain(self, stream, buf):
        while True:
            b = stream.read1(4096) if hasattr(stream, "read1") else stream.read(4096)
            if not b:
                return
            with self._lock:
                buf.extend(b)

    @property
    def pid(self):
        # unshare and sh exec, so the process started is the gateway.
        return self.proc.pid

    def stdout(self):
        with self._lock:
            return bytes(self._out)

    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.wait(timeout)
        for t in self._readers:
            t.join(timeout=2)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.wait(5)
        if self._tty is not None:
            os.close(self._tty)
            self._tty = None

    # --- the control socket ---

    @property
    def sock_path(self):
        return str(self.root / "run" / "board.sock")

    def connect(self, timeout=10):
        """A connected control socket, retried while the board comes up."""

        def attempt():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.sock_path)
                return s
            except OSError:
                s.close()
                return None

        s = wait_until(attempt, timeout)
        assert s is not None, "control socket did not answer; stderr: %r" % self.stderr()
        s.settimeout(5)
        return s

    def control(self, command, timeout=10):
        """The answer's lines: one, or a listing's head and its lines."""
        with self.connect(timeout) as s:
            s.sendall(command.encode() + b"\n")
            f = s.makefile("rb")
            head = f.readline().decode().rstrip("\n")
            lines = [head]
            if head.startswith("ok count="):
                for _ in range(int(head.split("=", 1)[1])):
                    lines.append(f.readline().decode().rstrip("\n"))
            return lines

    # --- the serial console pty ---

    def tty(self, timeout=10):
        if self._tty is None:
            link = self.root / "dev" / "ttyS0"
            assert wait_until(link.is_symlink, timeout), "no %s; stderr: %r" % (link, self.stderr())
            self._tty = os.open(str(link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        return self._tty

    def read_console_until(self, text, count=1, timeout=10):
        """The console's bytes so far once text appears count times in them."""
        fd = self.tty()
        want = text.encode()

        def enough():
            try:
                while True:
                    b = os.read(fd, 4096)
                    if not b:
                        break
                    self._tty_buf.extend(b)
            except (BlockingIOError, OSError):
                pass
            return self._tty_buf.count(want) >= count

        wait_until(enough, timeout)
        return bytes(self._tty_buf)

    # --- the gateway's namespaces (root only) ---

    def in_netns(self, *argv, ipc=False):
        ns = ["-n"] + (["-i"] if ipc else [])
        return subprocess.run(["nsenter", "-t", str(self.pid)] + ns + list(argv),
                              capture_output=True, text=True, timeout=10, check=True).stdout


@pytest.fixture
def board_root():
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def gateway(board_root):
    """start(conf=..., **Gateway options): a started gateway on board_root.
    Every gateway started is stopped at the end, killed if it must be."""
    started = []

    def start(conf=DEFAULT_CONF, **kw):
        if conf is not None:
            (board_root / "sim" / "board.conf").write_text(conf)
        g = Gateway(board_root, **kw)
        started.append(g)
        return g

    yield start
    for g in started:
        g.stop(timeout=5)
        g.kill()
