"""An FTP server for the gateway's FTP download, on pyftpdlib with a handler
of our own for what the gateway's client adds to FTP: the user name "user
<12 hex digits of the MAC>", the image size as the second word of the 150
reply, the MAC's 12 hex digits first on a passive data connection, and
"QUIT TRUE|FALSE" answered with 220. It serves from a thread inside a
network namespace (ns), bounded by its stop.

Faults: password (the one it takes; any other gets 530), size=None (no
size in 150) or a number other than the file's (a short or long transfer
against it), data=bytes (what is sent in place of the file), masquerade
(the host a 227 reply names), active_delay (seconds before the server
connects an active data connection)."""

import logging
import os
import re
import select
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

from . import netns

# Its own log of every session and of each serving pass is not wanted.
logging.getLogger("pyftpdlib").setLevel(logging.WARNING)


class FtpPeer:
    def __init__(self, address, image, ns=None, password="vintoles", size="file", data=None, masquerade=None,
                 port=21, active_delay=0):
        self.address, self.ns, self.port = address, ns, port
        self.image = image
        self.password = password
        self.size = size
        self.data = data
        self.masquerade = masquerade
        self.active_delay = active_delay
        self.commands = []  # (monotonic time, line as received), passwords hidden
        self.users = []
        self.macs = []  # the 12 digits each passive data connection began with
        self.quits = []
        self.data_peers = []  # (address, port) of each data connection
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._dir = tempfile.mkdtemp(prefix="tkrb-ftp-")

    # --- records ---

    def note(self, what, value):
        with self._cond:
            getattr(self, what).append(value)
            self._cond.notify_all()

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self._cond:
            while not pred():
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    # --- serving ---

    def __enter__(self):
        with open(os.path.join(self._dir, "47W"), "wb") as f:
            f.write(self.image if self.data is None else self.data)
        peer = self
        auth = _Authorizer(self)
        auth.add_user("placeholder", "x", self._dir)  # pyftpdlib wants one

        class Dtp(DTPHandler):
            def __init__(self, sock, cmd_channel):
                super().__init__(sock, cmd_channel)
                try:
                    peer.note("data_peers", sock.getpeername())
                except OSError:
                    pass
                if getattr(cmd_channel, "_tkrb_pasv", False):
                    peer.note("macs", _read_exactly(sock, 12, 3.0))

        # QUIT takes the word TRUE or FALSE.
        cmds = {k: dict(v) for k, v in FTPHandler.proto_cmds.items()}
        cmds["QUIT"]["arg"] = None

        class Handler(FTPHandler):
            proto_cmds = cmds
            authorizer = auth
            dtp_handler = Dtp
            banner = "tkrb test peer ready"
            masquerade_address = self.masquerade
            passive_ports = range(50000, 50100)

            def pre_process_command(self, line, cmd, arg):
                peer.note("commands", (time.monotonic(), "PASS ***" if cmd == "PASS" else line))
                return super().pre_process_command(line, cmd, arg)

            def ftp_USER(self, line):
                peer.note("users", line)
                return super().ftp_USER(line)

            def ftp_PASV(self, line):
                self._tkrb_pasv = True
                return super().ftp_PASV(line)

            def ftp_PORT(self, line):
                self._tkrb_pasv = False
                # Held back, so that another host may connect first.
                time.sleep(peer.active_delay)
                return super().ftp_PORT(line)

            def ftp_QUIT(self, line):
                peer.note("quits", ("QUIT " + line).strip())
                self.respond("220 Bye")
                self.close_when_done()

            def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
                if peer.size is None:
                    text = "150 File status okay. About to open data connection."
                else:
                    n = len(peer.image) if peer.size == "file" else peer.size
                    text = "150 %d bytes to follow" % n
                self.respond(text)
                if self.data_channel is None:
                    self._out_dtp_queue = (data, isproducer, file, cmd)
                    return
                if file:
                    self.data_channel.file_obj = file
                try:
                    self.data_channel.push_with_producer(data) if isproducer else self.data_channel.push(data)
                    if self.data_channel is not None:
                        self.data_channel.cmd = cmd
                        self.data_channel.close_when_done()
                except Exception:
                    self.data_channel.handle_error()

        ready = threading.Event()
        failure = []

        def run():
            try:
                with netns.entered(self.ns):
                    self.server = FTPServer((self.address, self.port), Handler)
                    ready.set()
                    while not self._stop.is_set():
                        self.server.serve_forever(timeout=0.05, blocking=False)
                    self.server.close_all()
            except Exception as e:  # noqa: BLE001 - handed to the test
                failure.append(e)
                ready.set()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait(5)
        if failure:
            raise failure[0]
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        for name in os.listdir(self._dir):
            os.remove(os.path.join(self._dir, name))
        os.rmdir(self._dir)


class _Authorizer(DummyAuthorizer):
    """Takes "user <12 hex digits>" with the peer's password."""

    def __init__(self, peer):
        super().__init__()
        self.peer = peer

    def _ok(self, username):
        return re.fullmatch(r"user [0-9a-f]{12}", username or "") is not None

    def validate_authentication(self, username, password, handler):
        from pyftpdlib.authorizers import AuthenticationFailed
        if not self._ok(username) or password != self.peer.password:
            raise AuthenticationFailed("Authentication failed.")

    def get_home_dir(self, username):
        return self.peer._dir

    def has_user(self, username):
        return self._ok(username)

    def has_perm(self, username, perm, path=None):
        return perm in "elr"

    def get_perms(self, username):
        return "elr"

    def get_msg_login(self, username):
        return "Login successful."

    def get_msg_quit(self, username):
        return "Goodbye."

    def impersonate_user(self, username, password):
        pass

    def terminate_impersonation(self, username):
        pass


def _read_exactly(sock, n, timeout):
    """Up to n bytes from a non-blocking socket within timeout seconds."""
    out = b""
    end = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        try:
            b = sock.recv(n - len(out))
        except BlockingIOError:
            continue
        if not b:
            break
        out += b
    return out
