"""Entering a network namespace from one thread: sockets made inside stay
in that namespace after the thread returns, so a test process can serve
from a peer namespace it made (needs root)."""

import contextlib
import ctypes
import os
import subprocess
import uuid

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ns_path(ns):
    """A namespace given by name (ip netns), pid or path."""
    if isinstance(ns, int):
        return "/proc/%d/ns/net" % ns
    return ns if ns.startswith("/") else "/var/run/netns/" + ns


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


@contextlib.contextmanager
def entered(ns):
    """The calling thread inside namespace ns for the block (None: stays)."""
    if ns is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(ns_path(ns), os.O_RDONLY)
        try:
            _setns(target)
        finally:
            os.close(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(own)


@contextlib.contextmanager
def server_lan(name, server):
    """(gateway namespace, server namespace), joined by eth0 -- eth0p: the
    server end holds the address server/24, the gateway addresses its own
    end. name tells the namespaces of one test apart (ip netns list)."""
    tag = uuid.uuid4().hex[:6]
    gw, srv = "%s-gw-%s" % (name, tag), "%s-srv-%s" % (name, tag)
    made = []
    try:
        for ns in (gw, srv):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            made.append(ns)
        subprocess.run(["ip", "link", "add", "eth0", "netns", gw, "type", "veth", "peer", "name", "eth0p",
                        "netns", srv], check=True)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", server + "/24", "dev", "eth0p"],
                    ["ip", "link", "set", "eth0p", "up"]):
            subprocess.run(["ip", "netns", "exec", srv] + cmd, check=True)
        yield gw, srv
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], check=False)
