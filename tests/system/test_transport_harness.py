"""The transport under the recording harness, against the test call-server
peer with seeded faults, reliable traffic both ways at once: the gateway
namespace holds eth0 (10.10.10.20), a veth whose far end sits in a peer
namespace holding the call server's address (10.10.10.2).

Only invariants are asserted: nothing is delivered twice, order per
destination is kept, and every message sent is delivered or given up."""

import contextlib
import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import needs_root, tkrb_bin

HERE = os.path.dirname(os.path.abspath(__file__))
OWN = "10.10.10.20"
SERVER = "10.10.10.2"
GW = (OWN, 5588)
# The gateway keeps one packet in flight per destination IPv4 address, so
# each of these receivers is a chain of its own; the server sends to the
# gateway and receives a chain as well.
DESTS = (SERVER, "10.10.10.3", "10.10.10.4", "10.10.10.5")
TO_GATEWAY = 200
PER_DEST = 120


def harness_bin():
    p = os.environ.get("TKRB_HARNESS")
    if p:
        return pathlib.Path(p)
    # Beside the gateway's build tree: <build>/app/tkrbgw -> <build>/tests/harness.
    return tkrb_bin().parent.parent / "tests" / "harness" / "tkrb_harness"


def ipkts(code, body):
    return bytes(6) + bytes([code]) + len(body).to_bytes(2, "big") + bytes(body)


class Harness:
    """The harness process: rx lines gathered, replies one at a time."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.rx = []
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("rx "):
                self.rx.append(line.split(" ")[1:])
            else:
                self.replies.put(line)

    def reply(self, timeout=5):
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("harness silent; stderr: " + self.stderr_now()) from None

    def stderr_now(self):
        return "" if self.proc.poll() is None else self.proc.stderr.read()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.reply()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(timeout=5)


@contextlib.contextmanager
def linked_pair():
    """(harness, gateway namespace, peer namespace): both namespaces and the
    veth pair made here, the harness started in the gateway namespace with
    an IPC namespace of its own."""
    exe = harness_bin()
    if not exe.exists():
        pytest.skip("harness not built: %s" % exe)
    tag = uuid.uuid4().hex[:8]
    gw_ns, peer_ns = "tkrbgw-" + tag, "tkrbpeer-" + tag
    made = []
    h = None
    try:
        for ns in (gw_ns, peer_ns):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            made.append(ns)
        subprocess.run(["ip", "link", "add", "eth0", "netns", gw_ns, "type", "veth", "peer", "name", "eth0p",
                        "netns", peer_ns], check=True)
        for ns, dev, addrs in ((gw_ns, "eth0", (OWN,)), (peer_ns, "eth0p", DESTS)):
            cmds = [["ip", "link", "set", "lo", "up"]]
            cmds += [["ip", "addr", "add", a + "/24", "dev", dev] for a in addrs]
            for cmd in cmds + [["ip", "link", "set", dev, "up"]]:
                subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)
        h = Harness(["ip", "netns", "exec", gw_ns, "unshare", "--ipc", str(exe), "--own", OWN, "--server", SERVER])
        assert h.reply(10) == "ready"
        yield h, gw_ns, peer_ns
    finally:
        if h is not None:
            h.close()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], check=False)


def nft_loss(namespaces, percent):
    """Random loss of the transport's datagrams, by the kernel: each
    namespace drops that share of what comes in for port 5588 (on the way
    in, so that no sender sees an error)."""
    rules = """table inet loss {
        chain in { type filter hook input priority 0; udp dport 5588 numgen random mod 100 < %d counter drop; }
    }""" % percent
    for ns in namespaces:
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True, check=True)


def nft_dropped(ns):
    """Datagrams the loss rule of namespace ns dropped."""
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "-j", "list", "table", "inet", "loss"],
                         capture_output=True, text=True, check=True).stdout
    for item in json.loads(out)["nftables"]:
        for e in item.get("rule", {}).get("expr", []):
            if "counter" in e:
                return e["counter"]["packets"]
    return 0


def stats(h):
    line = h.command("stats")
    assert line.startswith("stats "), line
    return {k: int(v) for k, v in (f.split("=") for f in line.split()[1:])}


def run_exchange(h, peer_ns, to_gateway, per_dest, faults, deadline, schedule="fast"):
    """Reliable traffic both ways at once: the peer sends to_gateway
    messages, the gateway per_dest to every address of DESTS, round robin
    so that the chains run side by side. The peer retransmits on a fast
    schedule, or on the gateway's own ("part"). Checks the invariants and
    returns (peer summary, gateway stats, delivered indexes)."""
    args = [sys.executable, os.path.abspath(__file__), "exchange", str(to_gateway), str(faults), str(deadline),
            schedule]
    peer = subprocess.Popen(["ip", "netns", "exec", peer_ns] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=HERE))
    try:
        assert peer.stdout.readline().strip() == "listening", peer.stderr.read()
        todo = [(i, k) for i in range(per_dest) for k in range(len(DESTS))]
        end = time.monotonic() + deadline
        while todo:
            assert time.monotonic() < end, "posting stalled: %d left, %s\n%s" % (len(todo), stats(h),
                                                                             h.command("timers"))
            # A packet waiting for its ACK holds one timer of a pool of 60,
            # so the posts keep well below.
            room = 40 - stats(h)["timers"]
            for i, k in todo[:max(room, 0)]:
                body = ipkts(5, bytes([k]) + i.to_bytes(2, "big")).hex()
                r = h.command("post %s 5588 %s" % (DESTS[k], body))
                assert r.startswith("posted"), r
            todo = todo[max(room, 0):]
            time.sleep(0.02)
        # Every packet acknowledged or given up, then the peer may stop.
        end = time.monotonic() + 15
        while stats(h)["timers"] and time.monotonic() < end:
            time.sleep(0.05)
        out, err = peer.communicate("stop\n", timeout=deadline + 30)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait(5)
    assert peer.returncode == 0, out + err
    seen = json.loads(out)
    st = stats(h)

    # Peer -> gateway: what the harness recorded, in arrival order.
    delivered = []
    for kind, code, data in h.rx:
        b = bytes.fromhex(data)
        assert (kind, b[6], len(b)) == ("4", 5, 11), (kind, code, data)
        delivered.append(int.from_bytes(b[9:11], "big"))
    assert len(delivered) == len(set(delivered)), "delivered twice"
    assert delivered == sorted(delivered), "order kept"
    acked = set(seen["acked"])
    assert acked <= set(delivered) <= set(range(to_gateway))
    # Delivered but not acknowledged: the peer lost every ACK and gave up.
    assert len(acked) + seen["peer_given_up"] == to_gateway

    # Gateway -> peer, per destination: first arrivals in order, each
    # message always the same packet, and no message after a later one.
    missing = 0
    for k in range(len(DESTS)):
        arrivals = seen["arrivals"][str(k)]  # [index, seq] per valid copy
        firsts = list(dict.fromkeys(i for i, _ in arrivals))
        assert firsts == sorted(firsts), (k, firsts)
        seqs = {}
        for i, s in arrivals:
            assert seqs.setdefault(i, s) == s, ("a message sent twice as new", k, i)
        last = {i: j for j, (i, _) in enumerate(arrivals)}
        first = {}
        for j, (i, _) in enumerate(arrivals):
            first.setdefault(i, j)
        for a, b in zip(firsts, firsts[1:]):
            assert last[a] < first[b], ("two in flight", k, a, b)
        missing += per_dest - len(firsts)
        assert set(firsts) <= set(range(per_dest))
    # Nothing lost silently: a message never seen was given up by the gateway,
    # and by the gateway's own account each was acknowledged or given up.
    assert missing <= st["given_up"], (missing, st, seen["faults"])
    assert st["acked"] + st["given_up"] == len(DESTS) * per_dest, st
    assert st["refused"] == 0, st
    seen["missing"] = missing
    return seen, st, delivered


@needs_root
def test_reliable_both_ways_under_seeded_faults():
    with linked_pair() as (h, _, peer_ns):
        assert h.command("post 10.10.10.2 0 00").startswith("error"), "a bad request is refused"
        seen, st, delivered = run_exchange(h, peer_ns, TO_GATEWAY, PER_DEST, faults=1, deadline=30)
    assert st["duplicates"] > 0 and st["invalid"] > 0, (st, seen["faults"])
    print("to gateway: delivered", len(delivered), "acked", len(seen["acked"]), "| to peer: missing",
          seen["missing"], "|", st, seen["faults"])


@needs_root
def test_reliable_both_ways_under_kernel_loss():
    with linked_pair() as (h, gw_ns, peer_ns):
        nft_loss((gw_ns, peer_ns), 10)
        seen, st, delivered = run_exchange(h, peer_ns, 100, 50, faults=0, deadline=30)
        dropped = {"to gateway": nft_dropped(gw_ns), "to peer": nft_dropped(peer_ns)}
    assert min(dropped.values()) > 0, dropped
    print("to gateway: delivered", len(delivered), "acked", len(seen["acked"]), "| to peer: missing",
          seen["missing"], "|", st, "| dropped", dropped)


# --- run in the peer namespace ---------------------------------------------------

def exchange(to_gateway=str(TO_GATEWAY), faults="1", deadline="30", schedule="fast"):
    """Sends to_gateway reliable messages from the server while every
    address of DESTS receives and answers the gateway's, with seeded faults
    on the way in and out when faults is "1"; prints a JSON summary."""
    to_gateway, faults, deadline = int(to_gateway), faults == "1", float(deadline)
    import random
    from ktspeer import Peer, codec
    from ktspeer.peer import GATEWAY_SCHEDULE, Faults

    class LossyPeer(Peer):
        def __init__(self, *a, seed, loss_in, **kw):
            super().__init__(*a, **kw)
            self.rng_in = random.Random(seed)
            self.loss_in = loss_in

        def receive(self, timeout):
            if self.drop_next == 0 and self.rng_in.random() < self.loss_in:
                self.drop_next = 1
            return super().receive(timeout)

    peers = {}
    for k, ip in enumerate(DESTS):
        p = LossyPeer(ip, 5588, seed=100 + k, loss_in=0.1 if faults else 0.0)
        # The gateway remembers only the last packet of each source, so a
        # copy overtaken by the next message would count as new: the
        # server's own messages are not reordered (its answers are).
        chances = dict(drop=0.1, corrupt=0.05, duplicate=0.1, reorder=0.05 if k else 0.0, nak_instead=0.05,
                       delay=0.05 if k else 0.0, delay_s=0.35)
        p.faults = Faults(seed=k + 1, **(chances if faults else {}))
        peers[k] = p
    print("listening", flush=True)
    deadline = time.monotonic() + deadline + 5
    result = {}
    done = threading.Event()

    def send():
        p = peers[0]
        times = GATEWAY_SCHEDULE if schedule == "part" else (0.04,) * 5
        rs = [p.send_reliable(GW, ipkts(5, i.to_bytes(2, "big")), schedule=times) for i in range(to_gateway)]
        result["acked"] = [i for i, r in enumerate(rs) if r.ack is not None]
        result["peer_given_up"] = sum(r.ack is None for r in rs)
        done.set()

    stop = threading.Event()

    def listen(k):
        p = peers[k]
        # Answers until told to stop (the gateway has nothing pending); the
        # server's socket answers inside its sends until they are done.
        while time.monotonic() < deadline and not stop.is_set():
            if k == 0 and not done.is_set():
                time.sleep(0.05)
                continue
            p.receive(0.05)

    def wait_stop():
        sys.stdin.readline()
        stop.set()

    threading.Thread(target=wait_stop, daemon=True).start()
    threads = [threading.Thread(target=send)] + [threading.Thread(target=listen, args=(pt,)) for pt in peers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(deadline - time.monotonic(), 0) + 5)
    result["arrivals"] = {}
    for k, p in peers.items():
        result["arrivals"][str(k)] = [
            [int.from_bytes(d.data[codec.HEADER_SIZE + 10:codec.HEADER_SIZE + 12], "big"), d.header.seq]
            for d in p.received
            if d.check and d.check.ok and d.header.class_sub == 0x22
            and d.data[codec.HEADER_SIZE + 9] == k]
    result["faults"] = {k: p.faults.counts for k, p in peers.items()}
    print(json.dumps(result))
    assert "acked" in result, "the sender did not finish"


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
