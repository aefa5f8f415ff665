"""scripts/run with a gateway already built (TKRB_BIN) on a board root of the
test's own (TKRB_RUN_ROOT)."""

import os
import signal
import subprocess
import threading

from conftest import REPO, tkrb_bin, wait_until

# The first console line certain to appear: the tick timer's first expiry.
START_LINE = b"[TIME] "


def children(pid):
    kids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks; the fields after it do not.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append(int(d))
    return kids


def test_a_killed_gateway_is_started_again_and_sigterm_ends_the_run(board_root):
    env = dict(os.environ, TKRB_BIN=str(tkrb_bin()), TKRB_RUN_ROOT=str(board_root))
    run = subprocess.Popen([str(REPO / "scripts" / "run")], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = bytearray(), bytearray()
    readers = [threading.Thread(target=lambda s=s, b=b: [b.extend(c) for c in iter(lambda: s.read1(4096), b"")],
                                daemon=True) for s, b in ((run.stdout, out), (run.stderr, err))]
    for t in readers:
        t.start()
    try:
        assert wait_until(lambda: START_LINE in out, 20), bytes(err)
        first = children(run.pid)
        assert len(first) == 1
        os.kill(first[0], signal.SIGKILL)
        assert wait_until(lambda: out.count(START_LINE) >= 2, 20), bytes(err)
        second = children(run.pid)
        assert len(second) == 1 and second != first
        assert b"killed by signal 9; starting it again" in err

        conf = (board_root / "sim" / "board.conf").read_text()
        assert "ip = 10.10.10.20" in conf and "server = 10.10.10.2" in conf
        assert "env ipaddr=10.10.10.20\n" in (board_root / "sim" / "bootenv").read_text()

        os.kill(second[0], signal.SIGTERM)
        assert run.wait(timeout=20) == 0, bytes(err)
    finally:
        if run.poll() is None:
            for k in children(run.pid):
                os.kill(k, signal.SIGKILL)
            run.kill()
            run.wait(timeout=10)


def test_call_server_option_serves_the_gateway_from_a_peer_namespace(board_root):
    """The call server sits at board.conf's server address on eth0's far
    end: its polls reach the gateway, whose transport acknowledges them,
    and it stops with the run."""
    env = dict(os.environ, TKRB_BIN=str(tkrb_bin()), TKRB_RUN_ROOT=str(board_root),
               TKRB_CALL_SERVER_ARGS="--poll 0.2")
    run = subprocess.Popen([str(REPO / "scripts" / "run"), "--call-server", "--console", "pty"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = board_root / "callserver.log"
    try:
        acked = wait_until(lambda: log.exists() and " in unicast 10.10.10.20:5588 ack " in log.read_text(), 30)
        assert acked, run.stderr.read1(65536) if run.poll() is not None else "no ACK in %s" % log
        head = log.read_text().splitlines()[0]
        assert "listening on 10.10.10.2:5588 and 239.20.19.50:6254 (eth0p " in head, head
        assert " out unicast 10.10.10.20:5588 server-poll aabbccdd01021d0000" in log.read_text()
        gw = children(run.pid)
        assert len(gw) == 1
        os.kill(gw[0], signal.SIGTERM)
        assert run.wait(timeout=20) == 0
        assert wait_until(lambda: log.read_text().rstrip().endswith("# stopped"), 5), log.read_text()[-300:]
        assert not (board_root / "run" / "callserver.pid").exists()
    finally:
        if run.poll() is None:
            for k in children(run.pid):
                os.kill(k, signal.SIGKILL)
            run.kill()
            run.wait(timeout=10)
