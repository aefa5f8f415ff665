"""Measured runs of the signalling transport on a veth pair, with the
recording harness as the gateway and the test call-server peer (run by
scripts/bench as root; never by the tests):

  loss     2,000 reliable messages each way under random kernel loss
           (nftables, both directions), at 20 % and 5 %: the counts, the
           invariants, and the retransmission instants seen on the wire
           against the schedule (lateness p50 and p99)
  latency  datagram in to ACK out, and queue post to datagram on the wire,
           p50 and p99, from frames captured on the gateway's eth0

Frames are captured with an AF_PACKET socket, before the loss rules act,
with the kernel's receive or transmit stamp.

usage: transport_wire.py [loss|latency]...   (both when none is named)"""

import json
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM = os.path.join(HERE, "..", "tests", "system")
sys.path.insert(0, SYSTEM)

SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4
# The gateway's gaps between the copies of one packet (ms): first sent at
# once, or, when queued behind a packet to the same address, first sent by
# its timer, which then has one retransmission more.
SCHEDULE_DIRECT = (300, 170, 190, 210)
SCHEDULE_QUEUED = (170, 190, 210, 230)


def capture(iface):
    """Run in a namespace: prints one JSON line per UDP frame on iface
    (stamp ns, outgoing, source, destination, ports, first 14 payload bytes
    and the two index bytes) until stdin closes."""
    import select
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    # Room for bursts: a frame the capture misses is a sample lost.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    print("capturing", flush=True)
    out = []
    while True:
        ready, _, _ = select.select([s, sys.stdin], [], [], 1.0)
        if sys.stdin in ready:
            break
        if s not in ready:
            continue
        data, anc, _, addr = s.recvmsg(2048, 64)
        stamp = 0
        for level, kind, val in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", val[:16])
                stamp = sec * 10**9 + nsec
        if len(data) < 14 + 20 + 8 or data[12:14] != b"\x08\x00" or data[14 + 9] != 17:
            continue
        ihl = (data[14] & 15) * 4
        ip = data[14:14 + ihl]
        udp = data[14 + ihl:14 + ihl + 8]
        pay = data[14 + ihl + 8:]
        out.append([stamp, addr[2] == PACKET_OUTGOING, socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]),
                    struct.unpack("!H", udp[0:2])[0], struct.unpack("!H", udp[2:4])[0], pay[:26].hex()])
    for row in out:
        print(json.dumps(row))


class Capture:
    def __init__(self, ns, iface):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                                      "capture", iface], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "capturing"

    def stop(self):
        out, _ = self.proc.communicate("", timeout=60)
        frames = []
        for line in out.splitlines():
            t, outgoing, src, dst, sport, dport, pay = json.loads(line)
            frames.append((t, outgoing, src, dst, sport, dport, bytes.fromhex(pay)))
        return frames


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def header(pay):
    from ktspeer import codec
    return codec.Header.unpack(pay) if len(pay) >= codec.HEADER_SIZE else None


def lateness(frames, own):
    """Each retransmission's gap to the copy before it, less the schedule's
    gap, in ms, for the gateway's data packets."""
    copies = {}
    for t, _, src, dst, _, _, pay in frames:
        h = header(pay)
        if src == own and h is not None and h.class_sub == 0x22:
            copies.setdefault((dst, h.seq), []).append(t)
    late = []
    for times in copies.values():
        gaps = [(b - a) / 1e6 for a, b in zip(times, times[1:])]
        if not gaps:
            continue
        schedule = SCHEDULE_DIRECT if gaps[0] > 250 else SCHEDULE_QUEUED
        late += [g - e for g, e in zip(gaps, schedule)]
    return late


def run_loss():
    import test_transport_harness as T
    rows = []
    for percent in (20, 5):
        with T.linked_pair() as (h, gw_ns, peer_ns):
            T.nft_loss((gw_ns, peer_ns), percent)
            cap = Capture(peer_ns, "eth0p")
            t0 = time.monotonic()
            seen, st, delivered = T.run_exchange(h, peer_ns, 2000, 500, faults=0, deadline=900, schedule="part")
            took = time.monotonic() - t0
            frames = cap.stop()
            dropped = {"to gateway": T.nft_dropped(gw_ns), "to peer": T.nft_dropped(peer_ns)}
        late = lateness(frames, T.OWN)
        p = "loss_%d%%_" % percent
        rows += [
            (p + "seconds", "%.1f" % took),
            (p + "to_gateway_sent", 2000),
            (p + "to_gateway_delivered", len(delivered)),
            (p + "to_gateway_acked", len(seen["acked"])),
            (p + "to_gateway_given_up", seen["peer_given_up"]),
            (p + "to_peer_sent", 2000),
            (p + "to_peer_delivered", 2000 - seen["missing"]),
            (p + "to_peer_acked", st["acked"]),
            (p + "to_peer_given_up", st["given_up"]),
            (p + "duplicates_filtered", st["duplicates"]),
            (p + "dropped_to_gateway", dropped["to gateway"]),
            (p + "dropped_to_peer", dropped["to peer"]),
            (p + "retransmissions_seen", len(late)),
            (p + "retx_lateness_p50_ms", "%.2f" % pct(late, 50)),
            (p + "retx_lateness_p99_ms", "%.2f" % pct(late, 99)),
        ]
    return rows


def run_latency():
    import test_transport_harness as T
    count = 500
    with T.linked_pair() as (h, gw_ns, peer_ns):
        cap = Capture(gw_ns, "eth0")
        # Datagram in to ACK out: the peer's messages, one at a time; its
        # receivers answer the gateway's until told to stop.
        peer = subprocess.Popen(["ip", "netns", "exec", peer_ns, sys.executable, T.__file__, "exchange", str(count),
                                 "0", "120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=dict(os.environ, PYTHONPATH=SYSTEM))
        assert peer.stdout.readline().strip() == "listening"
        end = time.monotonic() + 60
        while T.stats(h)["delivered"] < count and time.monotonic() < end:
            time.sleep(0.05)
        # Queue post to the wire: one message at a time, so that none waits
        # behind another.
        posted = {}
        acked0 = T.stats(h)["acked"]
        for i in range(count):
            body = T.ipkts(5, bytes([1]) + i.to_bytes(2, "big")).hex()
            r = h.command("post %s 5588 %s" % (T.DESTS[1], body))
            posted[i] = int(r.split()[2])
            end = time.monotonic() + 5
            while T.stats(h)["acked"] < acked0 + i + 1 and time.monotonic() < end:
                time.sleep(0.001)
        peer.communicate("stop\n", timeout=60)
        time.sleep(0.2)
        frames = cap.stop()
    arrived, acked, sent = {}, {}, {}
    for t, outgoing, src, dst, _, _, pay in frames:
        hd = header(pay)
        if hd is None:
            continue
        if not outgoing and hd.class_sub == 0x21 and hd.flags & 0x04:
            arrived.setdefault(hd.seq, t)
        elif outgoing and hd.class_sub == 0x12 and dst == T.SERVER:
            acked.setdefault(hd.ref, t)
        elif outgoing and hd.class_sub == 0x22 and dst == T.DESTS[1] and len(pay) >= 26:
            sent.setdefault(int.from_bytes(pay[24:26], "big"), t)
    in_ack = [(acked[s] - t) / 1e3 for s, t in arrived.items() if s in acked]
    post_wire = [(sent[i] - t) / 1e3 for i, t in posted.items() if i in sent]
    return [
        ("datagram_in_to_ack_out_samples", len(in_ack)),
        ("datagram_in_to_ack_out_p50_us", "%.1f" % pct(in_ack, 50)),
        ("datagram_in_to_ack_out_p99_us", "%.1f" % pct(in_ack, 99)),
        ("queue_post_to_wire_samples", len(post_wire)),
        ("queue_post_to_wire_p50_us", "%.1f" % pct(post_wire, 50)),
        ("queue_post_to_wire_p99_us", "%.1f" % pct(post_wire, 99)),
    ]


def main(argv):
    if argv[:1] == ["capture"]:
        capture(argv[1])
        return 0
    if os.geteuid() != 0:
        print("transport_wire\tskipped: needs root (namespaces, nftables)")
        return 0
    runs = {"loss": run_loss, "latency": run_latency}
    for name in argv or ["latency", "loss"]:
        for key, value in runs[name]():
            print("transport_%s\t%s" % (key, value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
