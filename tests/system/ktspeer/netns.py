"""Entering a network namespace from one thread: sockets made inside stay
in that namespace after the thread returns, so a test process can serve
from a peer namespace it made (needs root)."""

import contextlib
import ctypes
import os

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
