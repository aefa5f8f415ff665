// The Ethernet, IPv4/UDP and RTP headers that the DSP commands carry,
// decoded by an independent dissector (scapy): the bytes the builders put
// behind the first parameter word must read back as the headers meant.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "vapi/vcore_cmd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the path of a raw Ethernet frame and prints one key=value line per header field, the form
// Dissect parses. The VLAN keys are printed only for a tagged frame, which lets a test prove the
// tag's absence. RTP has no fixed UDP port, so the UDP payload is handed to the RTP layer
// explicitly.
constexpr const char* kDissector = R"PY(
import sys
from scapy.all import Ether, Dot1Q, IP, UDP
from scapy.layers.rtp import RTP
data = open(sys.argv[1], 'rb').read()
p = Ether(data)
out = {'dst': p.dst, 'src': p.src, 'type': hex(p.type)}
if Dot1Q in p:
    out.update(vlan=p[Dot1Q].vlan, prio=p[Dot1Q].prio, dei=p[Dot1Q].id, inner=hex(p[Dot1Q].type))
ip = p[IP]
out.update(ipv=ip.version, ihl=ip.ihl, tos=ip.tos, iplen=ip.len, ipid=ip.id, flags=str(ip.flags),
           frag=ip.frag, ttl=ip.ttl, proto=ip.proto, ipsrc=ip.src, ipdst=ip.dst)
u = p[UDP]
out.update(sport=u.sport, dport=u.dport, ulen=u.len)
r = RTP(bytes(u.payload))
out.update(rtpv=r.version, pad=r.padding, ext=r.extension, cc=r.numsync, marker=r.marker,
           pt=r.payload_type, seq=r.sequence, ts=r.timestamp, ssrc=hex(r.sourcesync),
           csrc=','.join(hex(x) for x in r.sync))
for k, v in out.items():
    print('%s=%s' % (k, v))
)PY";

class HeaderDissection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vcorehdrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/dissect.py") << kDissector;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. A file that was not written
    // just makes remove fail, which is ignored.
    for (const char* f : {"/dissect.py", "/frame.bin", "/out.txt"}) std::remove((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  std::map<std::string, std::string> Dissect(const Bytes& frame) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(dir_ + "/frame.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    const std::string out = dir_ + "/out.txt";
    const int rc = tkrb::test::RunCommand({"/usr/bin/python3", dir_ + "/dissect.py", dir_ + "/frame.bin"}, -1,
                                          out.c_str(), 30000);
    EXPECT_EQ(rc, 0) << "scapy dissector failed";
    std::map<std::string, std::string> kv;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      // Splits at the first equals sign. A key the script did not print reads back as an empty
      // string, so its comparison fails instead of crashing.
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
  }

  std::string dir_;
};

// Parameter bytes of a command from parameter word `from` up to its
// counted length.
Bytes Params(const VcoreCmd& c, std::size_t from_word) {
  // The end comes from the counted length, so padding is left out: the IP/UDP command has length
  // 38, hence 30 parameter bytes, or 28 after its first word.
  return Bytes(c.aucParams.begin() + static_cast<long>(2 * from_word),
               c.aucParams.begin() + (c.ucLength - FIFO_HEADER_SIZE));
}

std::uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  // The address is in network order: its bytes in memory follow the dotted notation.
  return a.s_addr;
}

// Ethernet header (connection or device command), then the IP/UDP header
// command's 28 bytes, then the RTP header of VOPENA: one frame for scapy.
Bytes BuildFrame(std::uint16_t vlan_id, std::uint8_t prio, const VapiVopena& vop, std::uint8_t tos) {
  const std::uint8_t src[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  const std::uint8_t dst[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  VcoreCmd eth, ip, rtp;
  VCORE_EncEthHdr(false, src, dst, vlan_id, prio, &eth);
  EXPECT_EQ(VCORE_EncVopena(vop, &rtp), 0);
  // Twelve fixed RTP bytes and four per CSRC: 12 with CC 0, 20 with CC 2.
  const std::size_t rtp_len = 12 + 4 * vop.uRtpHeaderCC;

  VapiIpHdrGroup g = VCORE_DefaultVoipParams().stIpHdr;
  // The group holds each 16-bit field as the command word carries it: the
  // wire's big-endian value, byte-swapped into a little-endian word.
  g.usTotalLength = static_cast<std::uint16_t>(htons(static_cast<std::uint16_t>(28 + rtp_len)));
  g.usIdentification = htons(0x1234);
  g.usUdpWord0 = htons(static_cast<std::uint16_t>(8 + rtp_len));  // UDP length
  VCORE_EncIpHdr(false, g, tos, Addr("16.0.0.1"), Addr("10.10.10.7"), htons(5004), htons(8002), &ip);
  EXPECT_EQ(ip.ucLength, 38);

  Bytes frame = Params(eth, 1);
  const Bytes iph = Params(ip, 1);  // P1..P14: IPv4 (20) and UDP (8)
  EXPECT_EQ(iph.size(), 28u);
  frame.insert(frame.end(), iph.begin(), iph.end());
  const Bytes r = Params(rtp, 1);
  EXPECT_EQ(r.size(), rtp_len);
  frame.insert(frame.end(), r.begin(), r.end());
  return frame;
}

TEST_F(HeaderDissection, UntaggedConnectionHeaders) {
  VapiVopena v = VCORE_DefaultVoipParams().stVopena;
  // Id 0xFFFF asks for no tag, so priority 5 must leave no trace. 46 * 4 puts DSCP 46 in the upper
  // six bits of the TOS byte, giving 184.
  auto kv = Dissect(BuildFrame(0xFFFF, 5, v, 46 * 4));
  EXPECT_EQ(kv["dst"], "02:00:00:00:00:01");
  EXPECT_EQ(kv["src"], "00:1a:1b:1c:1d:1e");
  EXPECT_EQ(kv["type"], "0x800");
  EXPECT_EQ(kv.count("vlan"), 0u);
  EXPECT_EQ(kv["ipv"], "4");
  EXPECT_EQ(kv["ihl"], "5");
  EXPECT_EQ(kv["tos"], "184");
  EXPECT_EQ(kv["iplen"], "40");
  // 0x1234 in decimal; a missing or doubled byte swap would read 0x3412, 13330.
  EXPECT_EQ(kv["ipid"], "4660");
  EXPECT_EQ(kv["flags"], "DF");
  EXPECT_EQ(kv["frag"], "0");
  EXPECT_EQ(kv["ttl"], "128");
  EXPECT_EQ(kv["proto"], "17");
  EXPECT_EQ(kv["ipsrc"], "16.0.0.1");
  EXPECT_EQ(kv["ipdst"], "10.10.10.7");
  EXPECT_EQ(kv["sport"], "5004");
  EXPECT_EQ(kv["dport"], "8002");
  EXPECT_EQ(kv["ulen"], "20");
  EXPECT_EQ(kv["rtpv"], "2");
  EXPECT_EQ(kv["pad"], "0");
  EXPECT_EQ(kv["ext"], "0");
  EXPECT_EQ(kv["cc"], "0");
  EXPECT_EQ(kv["marker"], "0");
  EXPECT_EQ(kv["pt"], "0");
  EXPECT_EQ(kv["seq"], "0");
  EXPECT_EQ(kv["ts"], "0");
  EXPECT_EQ(kv["ssrc"], "0x12345678");
}

TEST_F(HeaderDissection, TaggedHeadersWithCsrcs) {
  struct Row {
    std::uint16_t id;
    std::uint8_t prio;
    const char* vlan;
    const char* pcp;
  };
  // The ids include 1 and 4094, the ends of the usable VLAN range. Priority and id share one
  // 16-bit word, so 5 and 100 travel as 0xA064 and must separate again.
  const Row rows[] = {{100, 5, "100", "5"}, {4094, 7, "4094", "7"}, {1, 0, "1", "0"}};
  for (const Row& r : rows) {
    VapiVopena v = VCORE_DefaultVoipParams().stVopena;
    v.uRtpHeaderCC = 2;
    v.uRtpHeaderPT = 8;
    v.uRtpHeaderP = 1;
    v.uRtpHeaderX = 1;
    v.uSSRC = 0xCAFEF00D;
    v.uCSRC1 = 0x01020304;
    v.uCSRC2 = 0xA0B0C0D0;
    auto kv = Dissect(BuildFrame(r.id, r.prio, v, 0));
    EXPECT_EQ(kv["type"], "0x8100") << r.id;
    EXPECT_EQ(kv["vlan"], r.vlan);
    EXPECT_EQ(kv["prio"], r.pcp);
    EXPECT_EQ(kv["dei"], "0");
    EXPECT_EQ(kv["inner"], "0x800");
    EXPECT_EQ(kv["ipsrc"], "16.0.0.1");
    // 8 bytes of UDP header, 12 of RTP and two CSRCs of 4.
    EXPECT_EQ(kv["ulen"], "28");
    EXPECT_EQ(kv["rtpv"], "2");
    EXPECT_EQ(kv["pad"], "1");
    EXPECT_EQ(kv["ext"], "1");
    EXPECT_EQ(kv["cc"], "2");
    EXPECT_EQ(kv["pt"], "8");
    EXPECT_EQ(kv["ssrc"], "0xcafef00d");
    // Python's hex drops leading zeros, so 0x01020304 prints as 0x1020304.
    EXPECT_EQ(kv["csrc"], "0x1020304,0xa0b0c0d0");
  }
}

}  // namespace
