"""The serial maintenance console of the real gateway, through the pty linked
at <root>/dev/ttyS0, as an operator's terminal program meets it: the login,
the "main> " loop with its editor, and the basic commands. The screen the
editor draws is rendered with pyte, as a terminal would show it."""

import os
import pathlib
import shutil
import statistics
import tempfile
import time

import pexpect
import pexpect.fdpexpect
import pyte
import pytest

from conftest import DEFAULT_CONF, Gateway, needs_root, wait_until
from test_identity import make_store, stored_keys

pytestmark = needs_root

PROMPT = "main> "
PASSWORD_PROMPT = "Enter Password: "
BAD = "\a\a\t Bad input!\n\r"


class Console:
    """The operator's end of the serial line."""

    def __init__(self, gateway, timeout=10):
        self.g = gateway
        self.fd = gateway.tty()
        self.c = pexpect.fdpexpect.fdspawn(self.fd, timeout=timeout, encoding="latin-1")
        self.seen = ""

    def expect(self, text, timeout=10):
        self.c.expect_exact(text, timeout=timeout)
        got = self.c.before + self.c.after
        self.seen += got
        return got

    def send(self, keys):
        self.c.send(keys)

    def quiet(self, seconds=0.2):
        """What arrives within seconds."""
        try:
            self.c.expect(pexpect.TIMEOUT, timeout=seconds)
        except pexpect.EOF:
            pass
        got = self.c.before or ""
        # A time-out leaves what it read for the next search; it is taken
        # now.
        self.c.buffer = self.c.string_type()
        self.c._before = self.c.buffer_type()
        self.seen += got
        return got

    def login(self, password="vomzt"):
        self.send("\r")
        self.expect(PASSWORD_PROMPT)
        self.send(password + "\r")
        return self.expect(PROMPT)

    def run(self, line):
        """The text a command line prints before the next prompt."""
        self.send(line + "\r")
        out = self.expect(PROMPT)
        # The echo of the line and its Enter come first.
        head = line + "\n\r"
        assert out.startswith(head), (line, out)
        return out[len(head):-len("\n\r" + PROMPT)]


def start(root, conf=DEFAULT_CONF, extra=()):
    (root / "sim" / "board.conf").write_text(conf)
    g = Gateway(root, extra_args=list(extra))
    con = Console(g)
    con.expect("Maintenance Utility")
    # The session opens once start-up has opened both gates; start-up ends
    # (after LLDP's 2 s start) with the tick timer's first expiry.
    con.expect("[TIME] ", timeout=15)
    time.sleep(0.2)
    con.quiet(0.1)
    return g, con


@pytest.fixture(scope="module")
def shared():
    """One gateway for the commands that leave it as it was."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    g, con = start(root)
    con.login()
    yield g, con
    g.stop(timeout=5)
    g.kill()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def fresh(board_root):
    started = []

    def make(conf=DEFAULT_CONF, extra=()):
        g, con = start(board_root, conf, extra)
        started.append(g)
        return g, con

    yield make
    for g in started:
        g.stop(timeout=5)
        g.kill()


# ---------------------------------------------------------------- login


def test_login_any_case_extra_words_and_appended_letters(fresh):
    g, con = fresh()
    con.send("q")
    banner = con.expect(PASSWORD_PROMPT)
    assert "  Kolvo TKRB8 Gateway\r\n  TKRB8-6.0Be (18 Dec 2012) \r\n" in banner
    con.send("vomztx\r")
    out = con.expect(PASSWORD_PROMPT)
    assert out.startswith("******\n\r" + BAD), out
    con.send("VoMzT and more\r")
    out = con.expect(PROMPT)
    assert out.startswith("***** *** ****\n\r"), "blanks echo as blanks"
    con.send("x\r")
    out = con.expect("- 10:24:36, 18 Dec 2012\n\r")
    assert "Kolvo System, TKRB8 Maintenance Utility\n\r" in out
    # Back to waiting: the next key shows the banner again.
    con.send("\r")
    con.expect(PASSWORD_PROMPT)


def test_empty_password_line_ends_the_session(fresh):
    g, con = fresh()
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    con.send("\r")
    assert con.quiet(0.3) == "\n\r\n\r", "the Enter, then the end of the session"
    con.send("k")
    con.expect(PASSWORD_PROMPT)
    assert "vomzt" not in g.stdout().decode(errors="replace") + g.stderr().decode(errors="replace")


def test_wrong_passwords_are_held_back(fresh):
    g, con = fresh()
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    for _ in range(3):
        t0 = time.monotonic()
        con.send("nope\r")
        con.expect(PASSWORD_PROMPT)
        assert time.monotonic() - t0 < 1.0, "the first three tries are free"
    t0 = time.monotonic()
    con.send("nope\r")
    con.expect(BAD)
    # Typed while held: discarded, so it does not log in.
    con.send("vomzt\r")
    con.expect(PASSWORD_PROMPT, timeout=5)
    held = time.monotonic() - t0
    assert 1.9 <= held < 3.5, held
    assert PROMPT not in con.quiet(0.3)
    con.send("vomzt\r")
    con.expect(PROMPT)
    # A good password clears the count: wrong ones are free again.
    con.send("x\r")
    con.expect("18 Dec 2012\n\r")
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    t0 = time.monotonic()
    con.send("nope\r")
    con.expect(PASSWORD_PROMPT)
    assert time.monotonic() - t0 < 1.0


def test_password_setting_replaces_the_default(board_root, fresh):
    # The form made by Python's own PBKDF2, not by the gateway.
    import base64
    import hashlib

    salt = bytes(range(16))
    digest = hashlib.pbkdf2_hmac("sha256", b"secret", salt, 1000)
    b64 = lambda b: base64.b64encode(b).decode().rstrip("=")
    form = "$pbkdf2-sha256$1000$%s$%s" % (b64(salt), b64(digest))
    (board_root / "home").mkdir(exist_ok=True)
    (board_root / "home" / "config1").write_bytes(make_store({"$CONPWVAL": form}))
    g, con = fresh()
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    con.send("vomzt\r")
    con.expect(BAD)
    con.expect(PASSWORD_PROMPT)
    con.send("SECRET\r")
    con.expect(PROMPT)


# ---------------------------------------------------------------- the loop


def test_prefix_semicolons_and_words_without_rows(shared):
    g, con = shared
    ver = con.run("v")
    assert ver == ("\r\n ArmBoot Ver.  : 1.00\r\n Current Ver.  : 6.0Be, 18 Dec 2012\r\n"
                   " Board Issue   : 0\r\n\r\n\r\n")
    assert con.run("ver;bdissue") == ver + " Board Issue   : 0\r\n"
    assert con.run("ver\\;bdissue") == BAD, "one command, no row, no debug command"
    assert con.run("t") == "", "two rows begin with t; a one-letter word is ignored"
    assert con.run("tra") == BAD
    # The first DSP version line, from the line query at bring-up.
    assert con.run("ver msp") == "\r\n  MSP version : MSP805_2_10_4\r\n\r\n"
    assert con.run("ver ker").startswith("\r\n  Kernel version : " + os.uname().release + ", ")
    assert con.run("ver nope").startswith("\r\nShow S/W version Display\n\r")
    assert con.run("bd") == " Board Issue   : 0\r\n"
    assert con.run("ex") == "\r\n", "exit's row stays; only x and exit leave"


def test_help_and_history(shared):
    g, con = shared
    out = con.run("?")
    assert out.startswith("=" * 68 + "\r\nCommand     Arguments                Description\r\n")
    assert out.count("\r\n") + out.count("\n\r") == 3 + 17
    assert con.run("help ts") .endswith("ts                                 - Display Thread Information\r\n")
    con.run("history reset")
    for line in ("bdissue", "ver msp", "!2"):
        con.send(line + "\r")
        con.expect(PROMPT) if line != "!2" else None
    # "!2" re-runs the second line without a prompt first.
    out = con.expect(PROMPT)
    assert out.startswith("!2\n\r\r\n  MSP version : "), out
    assert PROMPT not in out[:-len(PROMPT)]
    listing = con.run("history")
    assert listing == "hist_printf!! hist_num(3)\n1 : bdissue\n\r2 : ver msp\n\r3 : history\n\r"


def test_editor_screen(shared):
    """Cursor keys, insert and overwrite, the ring and ^C, as the screen
    shows them."""
    g, con = shared
    screen = pyte.Screen(100, 24)
    stream = pyte.Stream(screen)
    stream.feed(PROMPT)

    def shown(keys):
        con.send(keys)
        stream.feed(con.quiet(0.3))
        return screen.display[screen.cursor.y].rstrip(), screen.cursor.x

    assert shown("bdiss\x01ver;\x05ue") == ("main> ver;bdissue", len("main> ver;bdissue"))
    # Four left, overwrite two: the ones under the cursor change.
    assert shown("\x02\x02\x02\x02\x0fXY") == ("main> ver;bdiXYue", len("main> ver;bdiXY"))
    # Insert again, one left, delete under the cursor.
    assert shown("\x0f\x1b[D\x1b[3~") == ("main> ver;bdiXue", len("main> ver;bdiX"))
    assert shown("\x1b[Hz") == ("main> zver;bdiXue", len("main> z"))
    # ^C drops the line: a new prompt, nothing run.
    line, _ = shown("\x03")
    assert line == "main>"
    # ^P brings the line before back, drawn over the typed text.
    shown("bdissue\r")
    assert shown("something\x10") == ("main> bdissue", len("main> bdissue"))
    assert shown("\x0e") == ("main>", len("main> "))
    con.send("\x15\r")
    con.expect(PROMPT)


def test_tab_completion(shared):
    g, con = shared
    con.send("cle\t")
    con.expect("clearpw ")
    con.send("\x15b\t")
    out = con.expect("main> b")
    assert "\n\r  board bdissue\n\r" in out
    con.send("\x15\r")
    con.expect(PROMPT)


def test_trace_switches(shared):
    g, con = shared
    assert con.run("tr") == ("\r\nSet Trace Option\n\rusage : trace cmd   - Enable Board Trace\n\r"
                             "        trace off   - Diable Board Trace\n\r")
    assert con.run("tr t1") == "\r\n\r\n<-- wrong option...\n\r"
    assert con.run("trace cmd") == "\r\n     Board Trace Enabled.........\r\n"
    assert wait_until(lambda: (stored_keys(g.root) or {}).get("BTENABLE") == "YES", 5)
    assert con.run("tr off") == "\r\n     Board Trace Disabled.........\r\n"
    keys = wait_until(lambda: (lambda k: k if k and k.get("BTENABLE") == "NO" else None)(stored_keys(g.root)), 5)
    assert keys["T1ENABLE"] == "NO"


def test_thread_list_and_relay_text(shared):
    g, con = shared
    out = con.run("ts")
    assert out.startswith("\r\n*** Thread Information ***\n\r[00] pid=%d, entry=main\n\r" % g.pid), out
    assert "entry=Maint_Task\n\r" in out
    assert con.run("ts 3").startswith("\r\nrelay threads (3)\n  rx0: idle")
    assert g.control("relay text 20000") == ["ok"]
    out = con.run("ts 1")
    assert len(out) == 2 + 12288, "a driver's length is cut to the room"
    assert g.control("relay text own") == ["ok"]
    assert g.control("relay fail 17 -14") == ["ok"]
    assert con.run("ts 1") == "\r\nerror=14\n\r"
    assert g.control("relay fail 17 0") == ["ok"]


def test_sys_and_pid_reach_only_the_board(shared):
    g, con = shared
    assert con.run("sys") == "\r\n usage : sys shell-command\n\r"
    assert con.run("sys uname  -a") == "\r\n\n\r"
    assert con.run("sys ping -q 10.0.0.9") == "\r\n\n\r"
    cmds = g.control("commands")
    assert cmds[-2:] == ["shell: uname -a", "shell: ping -c 3 10.0.0.9"]
    assert con.run("pid set 34 -05") == "\r\npid : 34, priority : -5\r\npid : 34, priority : -5\r\n"
    assert con.run("pid get 34") == "\r\npid : 34, priority : -5\r\n"
    assert "pid=34 priority=-5" in g.control("priorities")
    usage = "\r\nProcess priority management tool\n\rusage : pid set|get pid # priority\n\r   Ex)  pid set 34 00\r\n"
    assert con.run("pid set 34") == usage
    assert con.run("pid") == usage


def _clearpw(g, con):
    con.send("clearpw\r")
    con.expect("(y/n) : ")
    con.send("n")
    con.expect("Operation is cancelled\n\r")
    con.expect(PROMPT)
    con.send("clearpw\r")
    con.expect("(y/n) : ")
    con.send("Y")
    con.expect("Y\n\rWeb password cleared successfully\n\r")
    con.expect(PROMPT)
    assert "$PWVAL" not in (stored_keys(g.root) or {})


def test_reset_log_and_del(board_root, fresh):
    keys = {"RESET_CNT": "02", "$PWVAL": "12345"}
    for k in range(1, 6):
        keys["RESET_%02d" % k] = "Mon Jan  %d 00:00:00 2024  reason %d" % (k, k)
    (board_root / "home").mkdir(exist_ok=True)
    (board_root / "home" / "config1").write_bytes(make_store(keys))
    g, con = fresh()
    con.login()
    out = con.run("reset log")
    assert out.startswith("\r\nsystem reset management tool\n\r   Reset Count:  02\r\n")
    logged = [line.split(":  ", 1)[0].strip() for line in out.split("\r\n")[2:] if line.strip()]
    assert logged == ["log_03", "log_04", "log_05", "log_01", "log_02"], "oldest first"
    assert "   log_03:  Mon Jan  3 00:00:00 2024  reason 3 \r\n" in out
    assert con.run("reset del") == "\r\nreset count was deleted.\n\r"
    assert con.run("reset log") == "\r\nsystem reset management tool\n\r   Reset Count:  00\r\n"
    assert con.run("reset now") == "\r\n!! invalid parameter\n\r"
    _clearpw(g, con)


def test_reset_restarts_and_leaves_its_record(fresh):
    g, con = fresh(extra=["--exit-on-reset"])
    con.login()
    con.send("r\r")
    con.expect("the adjunct gateway is reset\r\n")
    assert g.wait(15) == 3
    keys = stored_keys(g.root)
    assert keys["RESET_CNT"] == "01"
    assert keys["RESET_01"].endswith("  reset command in serial")


FAULT = ("=== Fault Time : 2024-01-0%d 10:00:00\n"
         "PC is at 0000%04x\n"
         "SP-dump Start:\n"
         "deadbeef\n"
         "SP-dump End:\n")


def test_fault_log_view_and_clear(shared):
    g, con = shared
    log = g.root / "fault_log.txt"
    log.write_text(FAULT % (1, 0x1000) + FAULT % (2, 0x2000))
    out = con.run("log view")
    assert out.startswith("\r\nTotal Fault Count = 2\n\rindex(1)\n\r" + "*" * 60 + "\n\r=== Fault Time : 2024-01-01")
    assert "index(2)" in out and "deadbeef" not in out
    out = con.run("log view last dump")
    assert "index(1)" not in out and "index(2)" in out and "deadbeef" in out
    assert con.run("log clear") == "\n\r\n\r"
    assert not log.exists()
    assert con.run("log view") == "\r\nTotal Fault Count = 0\n\r"
    assert con.run("log").startswith("\r\nsystem log management tool\n\r")


# ---------------------------------------------------------------- measured


def _percentile(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def test_measure_key_to_echo_and_listing_rate(fresh):
    g, con = fresh()
    fd = con.fd

    def echo_times(key, want, n):
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            os.write(fd, key)
            got = b""
            while want not in got:
                try:
                    got += os.read(fd, 64)
                except BlockingIOError:
                    time.sleep(0.0002)
            times.append((time.perf_counter() - t0) * 1000)
        return times

    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    login = echo_times(b"a", b"*", 100)
    con.send("\r")
    con.expect(PASSWORD_PROMPT)
    con.send("vomzt\r")
    con.expect(PROMPT)
    editor = echo_times(b"k", b"k", 100)
    con.send("\x15\r")
    con.expect(PROMPT)

    # A big fault log: 200 records of about 1 KB.
    body = "".join(FAULT % (1 + i % 9, i) + ("line %04d of the record text\n" % i) * 30 for i in range(200))
    (g.root / "fault_log.txt").write_text(body)
    t0 = time.perf_counter()
    con.send("log view\r")
    out = con.expect("\n\r" + PROMPT, timeout=60)
    took = time.perf_counter() - t0
    assert "Total Fault Count = 200" in out and "index(200)" in out
    rate = len(out) / took
    report = ("key to echo at the login prompt: p50 %.2f ms, p99 %.2f ms; in the editor: p50 %.2f ms, p99 %.2f ms; "
              "log view of %d bytes: %.0f bytes/s" % (
                  _percentile(login, 50), _percentile(login, 99), _percentile(editor, 50),
                  _percentile(editor, 99), len(out), rate))
    print("\n" + report)
    (pathlib.Path(os.environ.get("TKRB_MEASURE_DIR", "/tmp")) / "tkrb-console-measure.txt").write_text(report + "\n")
    assert _percentile(editor, 99) < 250 and _percentile(login, 99) < 250
    assert rate > 10000
