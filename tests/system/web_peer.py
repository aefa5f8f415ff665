"""The LAN side of the gateway's web server for tests and benchmarks: the
gateway's eth0 is one end of a veth whose other end sits in a peer
namespace holding two addresses (two peers, 10.10.10.2 and 10.10.10.3).
The test's own thread enters the peer namespace while it talks to the
gateway, so sockets, curl, requests and the browser all start there."""

import contextlib
import ctypes
import os
import pathlib
import shutil
import socket
import subprocess
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = REPO / "mgmt" / "http"
GW_IP = "10.10.10.20"
PEER_A = "10.10.10.2"
PEER_B = "10.10.10.3"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def copy_pages(root):
    http = pathlib.Path(root) / "home" / "http"
    http.mkdir(parents=True, exist_ok=True)
    for f in PAGES.iterdir():
        shutil.copy(f, http / f.name)


@contextlib.contextmanager
def lan():
    """(gateway namespace, peer namespace)."""
    tag = uuid.uuid4().hex[:6]
    gw, peer = "tkrbweb-gw-" + tag, "tkrbweb-pe-" + tag
    made = []
    try:
        for ns in (gw, peer):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            made.append(ns)
        subprocess.run(["ip", "link", "add", "eth0", "netns", gw, "type", "veth", "peer", "name", "eth0p",
                        "netns", peer], check=True)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", PEER_A + "/24", "dev", "eth0p"],
                    ["ip", "addr", "add", PEER_B + "/24", "dev", "eth0p"], ["ip", "link", "set", "eth0p", "up"]):
            subprocess.run(["ip", "netns", "exec", peer] + cmd, check=True)
        yield gw, peer
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], check=False)


@contextlib.contextmanager
def inside(ns):
    """The calling thread in network namespace ns, and back."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(fd)
        os.close(own)


def connect(src=PEER_A, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect((GW_IP, 80))
    return s


def wait_web(timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            connect(timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def exchange(data, src=PEER_A, timeout=10):
    """Everything the server sends for data, up to its close."""
    with connect(src, timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b


def session(src):
    import requests
    from requests.adapters import HTTPAdapter

    class Source(HTTPAdapter):
        def init_poolmanager(self, *a, **kw):
            kw["source_address"] = (src, 0)
            return super().init_poolmanager(*a, **kw)

    s = requests.Session()
    s.mount("http://", Source())
    return s


def redirect_page(target):
    return ('<html><head>\r\n<meta http-equiv="refresh" content="0; URL=%s">\r\n'
            "<title></title></head><body></body></html>\r\n" % target).encode()
