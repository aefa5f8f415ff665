"""The console's network and register commands on the real gateway, through
its pty: ping and arping of the far end's kernel over one veth (a name from
dnsmasq there, a station answering for the own address), mr and mw against
the simulated board's physical memory, phy against the simulated PHY
registers, and rd's decode beside tshark's."""

import contextlib
import shutil
import re
import subprocess
import time

import pytest

from conftest import needs_root
from ktspeer.netns import server_lan
from test_console import Console

pytestmark = needs_root

SERVER = "10.10.10.2"
GW_IP = "10.10.10.20"
CONF = ("ip = %s\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:14\nserver = %s\n"
        % (GW_IP, SERVER))


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    """(gateway, console, server namespace): logged in at "main> "."""
    import pathlib
    import shutil
    import tempfile
    from conftest import Gateway
    root = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-", dir="/tmp"))
    (root / "sim").mkdir()
    (root / "sim" / "board.conf").write_text(CONF)
    with contextlib.ExitStack() as stack:
        gw, srv = stack.enter_context(server_lan("tkrbdiag", SERVER))
        g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        con = Console(g)
        con.expect("Maintenance Utility")
        con.expect("[TIME] ", timeout=15)
        time.sleep(0.2)
        con.quiet(0.1)
        con.login()
        yield g, con, srv
        g.stop(timeout=5)
        g.kill()
    shutil.rmtree(root, ignore_errors=True)


def test_ping_of_the_far_kernel_none_and_zero_and_stopped(lan):
    g, con, _ = lan
    out = con.run("ping -c2 -i0.1 %s" % SERVER)
    replies = re.findall(r" reply from 10\.10\.10\.2: seq=(\d+) time=\d+\.\d+ (ms|sec)\n\r", out)
    assert [s for s, _ in replies] == ["1", "2"], out
    assert con.run("ping -c0 %s" % SERVER) == ""
    assert con.run("ping 0.0.0.0") == " no or invalid ip-address2!\n\r"
    assert con.run("ping -c3") == " no or invalid ip-address!\n\r"
    # ^C after the first reply ends the tries at once.
    con.send("ping -c50 -i0.3 %s\r" % SERVER)
    con.expect("seq=1 ")
    t0 = time.monotonic()
    con.send("\x03")
    out = con.expect("main> ", timeout=3)
    assert time.monotonic() - t0 < 1.5
    assert "seq=4 " not in out


def test_arping_answers_with_the_far_mac(lan):
    g, con, srv = lan
    mac = subprocess.run(["ip", "netns", "exec", srv, "cat", "/sys/class/net/eth0p/address"],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert con.run("arping %s" % SERVER) == " responded mac -> %s\n\r" % mac
    assert con.run("arping -s %s" % SERVER) == " an arp request was sent!\n\r"
    assert con.run("arping -w0.2 10.10.10.99") == " no reply!\n\r"
    # The first word without a dash is the src= word.
    assert con.run("arping src=10.10.10.9 %s" % SERVER) == " no or invalid ip-address!\n\r"


def test_ifconfig_against_the_namespaces_counters(lan):
    g, con, _ = lan

    def counters(name):
        for l in g.in_netns("cat", "/proc/net/dev").splitlines():
            if l.split(":")[0].strip() == name:
                v = l.split(":", 1)[1].split()
                return int(v[0]), int(v[1]), int(v[8]), int(v[9])
        raise AssertionError(name)

    for word, name in (("1", "eth0"), ("4", "lo"), ("7", "eth0")):
        before = counters(name)
        out = con.run("ifconfig %s" % word)
        after = counters(name)
        assert out.startswith(" NIF name : %s\n\r [receive]\n\r        bytes : " % name), out
        got = [int(x) for x in re.findall(r"(?:bytes|packets) : (\d+)\n\r", out)]
        assert len(got) == 4, out
        for g_, lo, hi in zip(got, before, after):
            assert lo <= g_ <= hi, (name, got, before, after)
    assert con.run("ifconfig") == (" usage : ifconfig lan-id\n\r"
                                   "        lan-id, 1-lan1, 2-lan2, 3-eth1, 4-loopback\n\r")
    assert con.run("ifconfig 2") == "unknown interface was specified!\n\r"


def test_mr_and_mw_meet_the_boards_physical_memory(lan):
    g, con, _ = lan
    assert g.control("mem set 10000100 41424344 00000001")[0].startswith("ok")
    out = con.run("mr 10000100 8")
    assert "\n\r 10000100 41424344 00000001" in out, out
    assert "DCBA" not in out and "ABCD" in out, out
    out = con.run("mw.2 10000106 0x55aa")
    assert out == "\n\r  Addr(0x10000106) : old(0x0000) ==> new(0x55AA)", out
    assert g.control("mem 10000104")[0].strip() == "ok words=55aa0001"
    assert con.run("mw 101ffffe 1") == "\n\r addresse alignment error!"


def test_phy_get_and_set_against_the_simulated_phy(lan):
    g, con, _ = lan
    assert con.run("phy get 4") == " mdio read about lan2\n\r [0x04] : 0x01e1\n\r"
    assert con.run("phy set 4 1e0") == ""
    assert "reg4=01e0" in g.control("dsp phy 1")[0]
    usage = " usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r"
    # 0x24 & 31 would be register 4: nothing is written.
    assert con.run("phy set 24 1e1") == usage
    assert "reg4=01e0" in g.control("dsp phy 1")[0]
    out = con.run("phy get 40")
    assert out.count("\n\r [0x") == 32 and " [0x1f] : " in out
    assert con.run("phy set 4 1e1") == ""


def test_relay_stat_and_a_snapshot_of_a_set_capture(lan):
    g, con, _ = lan
    stat = g.control("relay stat")[1]
    counts = [int(kv.split("=")[1]) for kv in stat.split()]
    out = con.run("rs")
    assert out == ("\r\n STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r       "
                   + " ".join("%10d" % c for c in counts) + "\n\r"), out
    frame = ("0200000000020200000000010800" "45b8002c123400004011" "1f3d0a0000010a000002" "1f421f430018abcd"
             "80080005000000640000beef" + "00" * 4)
    assert g.control("relay capture %s" % frame)[0] == "ok"
    out = con.run("rd port=8003 rtp decode wait=20")
    assert out.startswith("\r\n0000: 02 00 00 00 00 02"), out
    assert "   sequence: 5\n\r  timestamp: 100l\n\r       ssrc: 0000beef\n\r      p_len: 4\n\r" in out, out
    dumps = g.control("relay dumps")
    assert dumps[-2:] == ["ip=a0a0a14 port=8003 dest dir=rx no", "stop"], dumps
    assert con.run("rp 3") == "\r\n3, not registered relay port!\n\r"


def _tshark_fields(pcap, decode_as, fields):
    """tshark's values of the fields, one list per frame (every occurrence,
    comma-joined)."""
    cmd = ["tshark", "-r", str(pcap), "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
           "-E", "aggregator=,"]
    for d in decode_as:
        cmd += ["-d", d]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=60).stdout
    return [line.split("|") for line in out.splitlines()]


def _rd_fields(text):
    """rd's decoded "name: value" lines as (name, value) pairs in order."""
    lines = text.replace("\r", "")
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^ *([A-Za-z_.\- ]+?): ([^\n]*?) *$", lines, re.M)]


@pytest.mark.skipif(not shutil.which("tshark"), reason="tshark is not installed")
def test_rd_decodes_rtp_and_rtcp_as_tshark_does(lan, tmp_path):
    scapy = pytest.importorskip("scapy.all")
    import struct
    g, con, _ = lan
    eth = scapy.Ether(dst="02:00:00:00:00:02", src="02:00:00:00:00:01")
    # RTP: marker, one CSRC, payload type 8.
    rtp = (bytes([0x81, 0x88]) + struct.pack(">HII", 4242, 160000, 0xDEADBEEF) + struct.pack(">I", 0x01020304)
           + b"\xd5" * 20)
    f_rtp = (eth / scapy.IP(src="10.0.0.1", dst="10.0.0.2", tos=0xB8, id=0x1234, ttl=64)
             / scapy.UDP(sport=8002, dport=8003) / scapy.Raw(rtp))
    # RTCP: a sender report with one report block, then a source description.
    sr = (struct.pack(">BBH", 0x81, 200, 12) + struct.pack(">6I", 0xDEADBEEF, 0xE1234567, 0x89ABCDEF, 160000, 77, 12320)
          + struct.pack(">I", 0x0A0B0C0D) + bytes([12]) + (1234).to_bytes(3, "big")
          + struct.pack(">HHIII", 1, 4300, 35, 0x45670000, 6553))
    name = b"gw@tkrb"
    chunk = struct.pack(">I", 0xDEADBEEF) + bytes([1, len(name)]) + name + b"\x00"
    chunk += b"\x00" * (-len(chunk) % 4)
    sdes = struct.pack(">BBH", 0x81, 202, len(chunk) // 4) + chunk
    f_rtcp = (eth / scapy.IP(src="10.0.0.1", dst="10.0.0.2", id=0x99, ttl=32)
              / scapy.UDP(sport=8002, dport=8005) / scapy.Raw(sr + sdes))
    pcap = tmp_path / "rd.pcap"
    scapy.wrpcap(str(pcap), [f_rtp, f_rtcp])
    ts = _tshark_fields(pcap, ["udp.port==8003,rtp", "udp.port==8005,rtcp"], [
        "ip.dsfield", "ip.id", "ip.ttl", "ip.checksum", "ip.src", "ip.dst", "udp.srcport", "udp.dstport",
        "rtp.version", "rtp.marker", "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.csrc.item",
        "rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",
        "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction",
        "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_cycles", "rtcp.ssrc.high_seq", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr",
        "rtcp.ssrc.dlsr", "rtcp.sdes.length", "rtcp.sdes.text", "rtcp.length"])
    assert len(ts) == 2, ts
    (tos, ipid, ttl, csum, src, dst, sport, dport, ver, marker, pt, seq, stamp, ssrc, csrc) = ts[0][:15]

    def rd(frame, word, port):
        assert g.control("relay capture %s" % bytes(frame).hex())[0] == "ok"
        return dict_list(_rd_fields(con.run("rd port=%d %s decode wait=20" % (port, word))))

    def dict_list(pairs):
        d = {}
        for k, v in pairs:
            d.setdefault(k.strip(), []).append(v)
        return d

    got = rd(f_rtp, "rtp", 8003)
    assert got["tos"] == ["%02x" % int(tos, 16)] and got["id"] == ["%04x" % int(ipid, 16)], got
    assert got["ttl"] == ["%02x" % int(ttl)] and got["checksum"][0] == "%04x" % int(csum, 16), got
    assert got["src-ip"] == [src] and got["dest-ip"] == [dst], got
    assert got["src-port"] == [sport] and got["dest-port"] == [dport], got
    assert got["version"][-1] == "%s, ext=no cc=1" % ver, got
    assert got["payload"] == ["%s, marker=%s" % (pt, "yes" if marker == "1" else "no")], got
    assert got["sequence"] == [seq] and got["timestamp"] == [stamp + "l"], got
    assert got["ssrc"] == ["%08x" % int(ssrc, 16)] and got["csrc"] == ["%08x" % int(csrc, 16)], got
    assert got["p_len"] == ["20"], got

    r = ts[1]
    (sssrc, msw, lsw, rstamp, packets, octets, idents, fraction, cum, cycles, high, jitter, lsr, dlsr,
     slen, stext, lens) = r[15:]
    got = rd(f_rtcp, "rtcp", 8005)
    idents = idents.split(",")
    assert got["ssrc"][0] == "%08x" % int(sssrc, 16), got
    assert got["NTP time"] == ["%08x%08x" % (int(msw), int(lsw))], got
    assert got["timestamp"] == [rstamp + "l"] and got["packets"] == [packets + "l"], got
    assert got["octets"] == [octets + "l"], got
    assert got["ssrc"][1:] == ["%08x" % int(i, 16) for i in idents], got
    assert got["fraction lost"] == [fraction] and got["cum. number"] == [cum], got
    assert got["seq. cycles"] == [cycles] and got["highest cycles"] == [high], got
    assert got["int-jitter"] == [jitter + "l"] and got["last SR time"] == [lsr + "l"], got
    assert got["SR delay"] == [dlsr + "l"], got
    assert got["len"][-1] == slen and got["name"] == [stext], got
    assert got["rtcp_len"] == [str((int(n) + 1) * 4) for n in lens.split(",")], got


@pytest.mark.skipif(not shutil.which("dnsmasq"), reason="dnsmasq is not installed")
def test_ping_of_a_name_from_the_far_ends_dns_server(lan, tmp_path):
    g, con, srv = lan
    # Local records only: one name, one name known to have no address.
    dns = subprocess.Popen(["ip", "netns", "exec", srv, "dnsmasq", "-k", "--no-resolv", "--no-hosts",
                            "--bind-interfaces", "--listen-address=%s" % SERVER, "--port=53",
                            "--local-ttl=300", "--address=/peer.tkrb.test/%s" % SERVER,
                            "--address=/gone.tkrb.test/", "--pid-file=%s" % (tmp_path / "dnsmasq.pid")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)
        assert dns.poll() is None, dns.stderr.read()
        out = con.run("ping -c1 -d%s peer.tkrb.test" % SERVER)
        assert out.startswith(" peer.tkrb.test -> %s, ttl=300 seconds\n\r reply from %s: seq=1 " % (SERVER, SERVER)), out
        assert con.run("ping -c1 -d%s gone.tkrb.test" % SERVER) == " dns query not found!\n\r"
        # No server at that address: the query times out.
        assert con.run("ping -c1 -d10.10.10.77 peer.tkrb.test") == " dns query error=-100\n\r"
    finally:
        dns.terminate()
        dns.wait(timeout=5)


# Another station on the segment answering ARP for the gateway's own
# address (a kernel would not: a request from one of its own addresses is a
# martian to it).
_ARP_RESPONDER = """
import sys
from scapy.all import ARP, Ether, get_if_hwaddr, sendp, sniff
ip = sys.argv[1]
mac = get_if_hwaddr("eth0p")
def answer(p):
    sendp(Ether(dst=p[Ether].src, src=mac) / ARP(op=2, hwsrc=mac, psrc=ip, hwdst=p[ARP].hwsrc, pdst=p[ARP].psrc),
          iface="eth0p", verbose=False)
print("ready", flush=True)
sniff(iface="eth0p", lfilter=lambda p: ARP in p and p[ARP].op == 1 and p[ARP].pdst == ip, prn=answer, count=1,
      timeout=10, store=False)
"""


def test_arping_of_the_own_address_answered_by_another_station_is_duplicated(lan):
    g, con, srv = lan
    mac = subprocess.run(["ip", "netns", "exec", srv, "cat", "/sys/class/net/eth0p/address"],
                         capture_output=True, text=True, check=True).stdout.strip()
    peer = subprocess.Popen(["ip", "netns", "exec", srv, "/usr/bin/python3", "-c", _ARP_RESPONDER, GW_IP],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        out = con.run("arping -w1 %s" % GW_IP)
        assert out == " responded mac -> %s\n\r !!!duplicated ip address!!!\n\r" % mac, out
    finally:
        peer.kill()
        peer.wait(timeout=5)
