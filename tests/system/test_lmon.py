"""Remote maintenance of the real tkrbgw on TCP port 5003, reached over a veth
from a peer namespace with two addresses: Debian's telnet under pexpect as
an operator's client, a plain socket for exact bytes, and the serial
console's pty for the local operator's side."""

import contextlib
import socket
import subprocess
import time

import pexpect
import pytest

from conftest import DEFAULT_CONF, needs_root, wait_until
from test_console import PASSWORD_PROMPT, PROMPT, Console
from web_peer import GW_IP, PEER_A, PEER_B, inside, lan

pytestmark = needs_root

PORT = 5003
TCP_PASS = "\n\rTCP_PASS : "
WELCOME = "\n" * 25 + "\r- Welcome to TKRB8, remote maintenance\n\r" + TCP_PASS
SORRY = "\n\r\a\a\aSorry! You are not permitted. Bye..."
ACCEPTED = "\n\r\a\a\aOK! You are accepted!\n\r"
REMOTE_NOTICE = "\n\r\a\a\a### The maintenance console was changed to remote tcp mode!\n\t"
INTERRUPT = "\n\r\a\a\aEnter password to interrupt the remote tcp maintenance..."
SVC_PASS = "\n\rSVC_PASS : "
HALTED = "\n\r\a\a\aOK! TCP maintenance has been halted!\n\r"
WARNING = "\n\r\a\a\a!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye..."


class Raw:
    """A TCP client from one of the peer's addresses, for exact bytes."""

    def __init__(self, source=PEER_A, timeout=5):
        self.s = socket.create_connection((GW_IP, PORT), timeout=timeout, source_address=(source, 0))
        self.buf = b""

    def until(self, text, timeout=5):
        """Bytes up to and including text (or all until the close, text None)."""
        want = text.encode("latin-1") if text is not None else None
        end = time.monotonic() + timeout
        while want is None or want not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.buf))
            self.s.settimeout(left)
            try:
                b = self.s.recv(4096)
            except socket.timeout:
                continue
            if not b:
                if want is None:
                    break
                raise AssertionError("closed before %r; got %r" % (text, self.buf))
            self.buf += b
        if want is None:
            out, self.buf = self.buf, b""
        else:
            i = self.buf.index(want) + len(want)
            out, self.buf = self.buf[:i], self.buf[i:]
        return out.decode("latin-1")

    def send(self, text):
        self.s.sendall(text.encode("latin-1"))

    def close(self):
        self.s.close()


def telnet(timeout=10):
    """Debian's telnet to port 5003 from the peer's first address."""
    return pexpect.spawn("telnet", ["-b", PEER_A, GW_IP, str(PORT)], timeout=timeout, encoding="latin-1")


@pytest.fixture
def remote(gateway, board_root):
    """start() -> (gateway, console pty) with the monitor listening, and this
    thread in the peer namespace until the test ends."""
    stack = contextlib.ExitStack()

    def start():
        gw, peer = stack.enter_context(lan())
        g = gateway(conf=DEFAULT_CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        con = Console(g)
        con.expect("Maintenance Utility")
        stack.enter_context(inside(peer))

        def listening():
            try:
                with socket.create_connection((GW_IP, PORT), timeout=0.5, source_address=(PEER_B, 0)) as s:
                    s.settimeout(2)
                    return s.recv(100)
            except OSError:
                return None

        assert wait_until(listening, 15, step=0.1), "no listener on 5003; stderr: %r" % g.stderr()[-2000:]
        # The probe's slot is freed once the monitor has seen it go.
        time.sleep(0.1)
        con.quiet(0.2)
        return g, con

    yield start
    stack.close()


def test_five_wrong_tries_with_cr_and_with_crlf_refuse_the_source(remote):
    g, con = remote()
    c = Raw(PEER_A)
    assert c.until(TCP_PASS) == WELCOME
    # With CR alone: an empty line counts, the fifth try ends it.
    c.send("wrong\rkzub foy\r\rKZUBFOYx\rtgavwexplom\r")
    out = c.until(None)
    assert out == ("*****\n\r" + TCP_PASS + "**** ***\n\r" + TCP_PASS + "\n\r" + TCP_PASS + "********\n\r" +
                   TCP_PASS + "***********\n\r" + SORRY), out
    c.close()
    # That source is refused for now, without a word; the other is served.
    time.sleep(0.1)
    again = Raw(PEER_A)
    assert again.until(None) == ""
    again.close()
    # Telnet ends each line with CR LF: one Enter, so five tries again.
    t = pexpect.spawn("telnet", ["-b", PEER_B, GW_IP, str(PORT)], timeout=10, encoding="latin-1")
    t.expect_exact("TCP_PASS : ")
    for i in range(4):
        t.sendline("nope")
        t.expect_exact("TCP_PASS : ")
    t.sendline("")
    # (telnet's terminal turns each LF into CR LF)
    t.expect_exact("Sorry! You are not permitted. Bye...")
    t.expect(pexpect.EOF)
    assert "TCP_PASS" not in t.before, "the fifth try was the empty line"
    # The console stayed on the serial line all along.
    con.send("\r")
    con.expect(PASSWORD_PROMPT)


def test_acceptance_moves_the_console_and_the_halting_word_takes_it_back(remote):
    g, con = remote()
    t = telnet()
    t.expect_exact("TCP_PASS : ")
    t.sendline("Kzubfoy")
    t.expect_exact("OK! You are accepted!")
    # The serial side: the notice, then the halting word's prompt only.
    con.expect(REMOTE_NOTICE + INTERRUPT + SVC_PASS)
    # The remote operator meets the console login.
    t.send("\r")
    t.expect_exact(PASSWORD_PROMPT)
    t.sendline("vomzt")
    t.expect_exact(PROMPT)
    t.sendline("bd")
    t.expect_exact(" Board Issue   : ")
    t.expect_exact(PROMPT)
    # Typed on the serial line: not the console's, only a wrong halting word.
    con.send("bd\r")
    out = con.expect(SVC_PASS)
    assert out == "**\n\r" + SVC_PASS, out
    # A second connection while one is served: closed at once, no word.
    second = Raw(PEER_B)
    assert second.until(None, timeout=3) == ""
    second.close()
    # The halting word: a warning to the remote operator, who is closed.
    con.send("XQVUD\r")
    con.expect("*****\n\r" + HALTED)
    t.expect_exact("!!! WARNNING !!!!\r\n\r       Supervisor console want to connect! Bye...")
    t.expect(pexpect.EOF)
    # The console is the serial line's again: the next key shows the login.
    con.quiet(0.3)
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    con.send("vomzt\r")
    con.expect(PROMPT)


def test_the_peer_quitting_while_logged_in_ends_the_session(remote):
    g, con = remote()
    c = Raw(PEER_A)
    c.until(TCP_PASS)
    c.send("blah\rtgavwexplomd\r")
    c.until(ACCEPTED)
    con.expect(SVC_PASS)
    c.send("\r")
    c.until(PASSWORD_PROMPT)
    c.send("vomzt\r")
    c.until(PROMPT)
    c.close()
    # The session ends on the serial line's side and the console comes back.
    con.expect("Maintenance Utility")
    con.quiet(0.3)
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    # And the port serves again.
    time.sleep(0.1)
    d = Raw(PEER_A)
    assert d.until(TCP_PASS) == WELCOME
    d.close()
