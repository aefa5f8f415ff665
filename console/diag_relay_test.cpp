// The snapshot decoder on crafted frames, and the relay views on the
// simulated driver's texts.
#include "console/diag_relay.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/console_rig.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Ethernet, IPv4 (IHL 5, UDP) from 10.0.0.1 to 10.0.0.2, UDP 8002 -> 8003.
const std::string kEth = "0200000000020200000000010800";
// Byte 45 is version 4 with a header of 5 words, so 5 * 4 = 20 bytes; 002c is a total length of
// 44, the header plus 24 bytes of UDP. The tests below cut this text by digit position: digits 18
// and 19 are byte 9, the protocol (11 hex, UDP), so a change of layout here must be followed
// there.
const std::string kIp = "45b8002c12340000" "4011" "1f3d" "0a000001" "0a000002";
// 1f42 is 8002, 1f43 is 8003, and 0018 is a length of 24 that includes these 8 header bytes.
const std::string kUdp = "1f421f430018abcd";
// RTP: version 2, ext, 2 CSRCs, marker, PT 8, seq 513, ts 1000, ssrc.
const std::string kRtp = "9288020100003e8" "0cafebabe" "1111111122222222" "a0a1";
// RTCP: a receiver report with one block, then an SDES with a CNAME "gw".
const std::string kRr = "81c90007" "01020304" "0a0b0c0d" "05000102" "00030004" "00000010" "00000020" "00000030";
// Length field 2 means (2 + 1) * 4 = 12 bytes: header, ssrc, then item type 01, item length 02 and
// the two letters 67 77.
const std::string kSdes = "81ca0002" "01020304" "0102" "6777";

// Builds a text in the driver's layout. The reader goes by word position: the seventh word is the
// offset of the IP header in the frame, the ninth and tenth are the seconds and microseconds, and
// the hex follows "packet:".
std::string Capture(const std::string& hex, int ipoff = 14) {
  return "capture: ip=a000002 port=8003 dest dir=rx no " + std::to_string(ipoff) + " time: 86400 123456\npacket:" +
         hex;
}

// The default offset 14 is the length of the Ethernet header, so a frame that starts with kEth
// needs no offset of its own.
std::string Decode(const std::string& hex, bool rtcp, MntPacketKind k = MntPacketKind::Plain, int ipoff = 14) {
  return mnt_RelayCaptureText(Capture(hex, ipoff), true, k, rtcp);
}

// Each header is checked as its own piece of the output. In kRtp the timestamp digits run across
// two literals, 00003e8 and 0, which gives 3e80 hex or 16000. The p_len of 2 is what remains of
// the 22 captured bytes after 12 of fixed header and 8 of CSRCs.
TEST(RelayDecode, HeadersOfRtpAndRtcpFrames) {
  const std::string rtp = Decode(kEth + kIp + kUdp + kRtp, false);
  EXPECT_THAT(rtp, HasSubstr("   dest-mac: 020000000002\n\r    src-mac: 020000000001\n\r       type: 0800\n\r"));
  EXPECT_THAT(rtp, HasSubstr("    version: 4\n\r     hd_len: 20\n\r        tos: b8\n\r      t_len: 44\n\r"));
  EXPECT_THAT(rtp, HasSubstr("     src-ip: 10.0.0.1\n\r    dest-ip: 10.0.0.2\n\r"));
  EXPECT_THAT(rtp, HasSubstr("   src-port: 8002\n\r  dest-port: 8003\n\r      t_len: 24\n\r   checksum: abcd\n\r"));
  EXPECT_THAT(rtp, HasSubstr("   version: 2, ext=yes cc=2\n\r    payload: 8, marker=yes\n\r   sequence: 513\n\r"
                             "  timestamp: 16000l\n\r       ssrc: cafebabe\n\r       csrc: 11111111\n\r"
                             "       csrc: 22222222\n\r      p_len: 2\n\r"));
  // Two RTCP packets in one datagram: the report's length field 7 gives (7 + 1) * 4 = 32 bytes,
  // and the SDES must be found exactly there.
  const std::string rtcp = Decode(kEth + kIp + kUdp + kRr + kSdes, true);
  EXPECT_THAT(rtcp, HasSubstr("  receiver report packet\n\r       ssrc: 01020304\n\r   [report block]\n\r"
                              "             ssrc: 0a0b0c0d\n\r    fraction lost: 5\n\r      cum. number: 258\n\r"
                              "      seq. cycles: 3\n\r   highest cycles: 4\n\r       int-jitter: 16l\n\r"));
  EXPECT_THAT(rtcp, HasSubstr("         SR delay: 48l\n\r   rtcp_len: 32\n\r"));
  EXPECT_THAT(rtcp, HasSubstr("  source description packet\n\r             ssrc: 01020304\n\r            cname: 1\n\r"
                              "              len: 2\n\r             name: gw\n\r   rtcp_len: 12\n\r"));
  // With this kind the 8 bytes after the UDP header are read as SPI and sequence number instead of
  // RTP.
  const std::string encap = Decode(kEth + kIp + kUdp + "0000100100000002", false, MntPacketKind::UdpEncap);
  EXPECT_THAT(encap, HasSubstr(" [udp-encapsulated]\n\r        spi: 00001001\n\r   sequence: 00000002\n\r"));
  // The same RTP bytes follow here, but under the Esp kind nothing after the UDP header is
  // decoded.
  EXPECT_THAT(Decode(kEth + kIp + kUdp + kRtp, false, MntPacketKind::Esp), EndsWith("checksum: abcd\n\r"));
}

// Each case shortens a frame or falsifies one field and pins the last line that may still appear.
// A header that is cut off prints nothing, while a false length or count inside a complete header
// is still shown, such as ffff as (65535 + 1) * 4 = 262144. With protocol 06 the ports still
// print, but the RTP behind them does not.
TEST(RelayDecode, StopsAtTheFirstHeaderThatDoesNotFit) {
  struct Case {
    const char* what;
    std::string hex;
    bool rtcp;
    // Goes into the capture text as the IP offset; 400 lies far beyond the 34 bytes of that frame.
    int ipoff;
    const char* last;  // the decode ends with this
  } cases[] = {
      {"short ethernet", "0200000000", false, 14, "-123.456 \n\r"},
      {"ip offset past the frame", kEth + kIp, false, 400, "       len : 34\n\r"},
      {"short ip", kEth + "4500", false, 14, "       len : 16\n\r"},
      // IHL 15 puts UDP 60 bytes in: past these bytes.
      {"ihl past the end", kEth + "4f" + kIp.substr(2) + kUdp, false, 14, "    dest-ip: 10.0.0.2\n\r"},
      {"ihl below 5", kEth + "41" + kIp.substr(2) + kUdp, false, 14, "    dest-ip: 10.0.0.2\n\r"},
      {"not udp", kEth + kIp.substr(0, 18) + "06" + kIp.substr(20) + kUdp + kRtp, false, 14, "   checksum: abcd\n\r"},
      // 15 CSRCs announced, two present.
      {"csrc count", kEth + kIp + kUdp + "9f" + kRtp.substr(2), false, 14, "       csrc: 22222222\n\r"},
      // An RTCP length of 0xffff words over 36 bytes.
      {"rtcp length", kEth + kIp + kUdp + "81c9ffff" + kRr.substr(8), true, 14, "         SR delay: 48l\n\r   rtcp_len: 262144\n\r"},
      // An SDES item of 0x40 bytes where 2 are.
      {"sdes length", kEth + kIp + kUdp + "81ca0002" "01020304" "0140" "6777", true, 14, "              len: 64\n\r   rtcp_len: 12\n\r"},
      {"odd digit and junk", kEth + kIp + "1f4 zz", false, 14, "    dest-ip: 10.0.0.2\n\r"},
  };
  for (const Case& c : cases) {
    const std::string out = Decode(c.hex, c.rtcp, MntPacketKind::Plain, c.ipoff);
    EXPECT_THAT(out, EndsWith(c.last)) << c.what << "\n" << out;
  }
}

// 18 bytes are two more than a row of 16 holds, so a second row with offset 0010 must appear.
TEST(RelayDecode, RowsAndCaptureTime) {
  std::string hex;
  for (int i = 0; i < 18; ++i) hex += "a" + std::to_string(i % 10);
  // The zone is fixed for the whole process, so that a date formatted in local time is the same on
  // each machine: 86400 s is exactly one day after 1970/01/01.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string out = mnt_RelayCaptureText(Capture(hex), false, MntPacketKind::Plain, false);
  EXPECT_EQ(out,
            "0000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a0 a1 a2 a3 a4 a5\n\r"
            "0010: a6 a7\n\r"
            "capture time: 1970/01/02, 00:00:00-123.456 \n\r");
  // Words that are no numbers read 0.
  EXPECT_THAT(mnt_RelayCaptureText("a b c d e f 14 t x -5 packet:00", false, MntPacketKind::Plain, false),
              HasSubstr("capture time: 1970/01/01, 00:00:00-0.0 \n\r"));
  // Without "packet:" in the text the result is empty, with not even a time line, although decode
  // is asked for.
  EXPECT_EQ(mnt_RelayCaptureText("no frame yet", true, MntPacketKind::Plain, false), "");
}

class RelayViews : public ::testing::Test {
 protected:
  // Calls the command function directly with a tokenized line and returns what it printed. The
  // command's return value is dropped, so the tests judge the output and the driver's state only.
  std::string Run(int (*cmd)(CmdLine*), const char* text) {
    CmdLine line{};
    std::snprintf(line.line, sizeof line.line, "%s", text);
    cmd_tokenize(&line);
    cmd(&line);
    return rig_.Drain();
  }
  board::sim::SimRelayDriver& relay() { return rig_.root().sim().relay(); }
  // A new rig for each test, so commands and sessions logged by one test are not seen by the next.
  tkrb::test::ConsoleRig rig_;
};

TEST_F(RelayViews, DumpWritesItsCommandShowsTheFrameAndStops) {
  ASSERT_EQ(rig_.root().sim().Command("relay capture " + kEth + kIp + kUdp + kRtp), "ok\n");
  const std::string out = Run(mnt_ProcRelayDump, "rd port=8003 ip=10.0.0.2 src tx crypto decode rtp wait=2");
  EXPECT_THAT(out, HasSubstr("0000: 02 00 00 00 00 02"));
  EXPECT_THAT(out, HasSubstr("   version: 2, ext=yes cc=2\n\r"));
  // One rd writes exactly two commands, the capture and then the stop. The size is asserted first
  // because the lines below index the list.
  const auto dumps = relay().DumpCommands();
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0], "ip=a000002 port=8003 src dir=tx crypto");
  EXPECT_EQ(dumps[1], "stop");
  // The odd port means RTCP unless rtp is given; nothing captured: only "stop".
  Run(mnt_ProcRelayDump, "rd port=8003");
  EXPECT_EQ(relay().DumpCommands().back(), "stop");
  EXPECT_THAT(Run(mnt_ProcRelayDump, "rd ip=10.0.0.2"), HasSubstr("port number was not specified!\n\r"));
  // 300 does not fit in one byte of the address, so the command ends with the error text.
  EXPECT_THAT(Run(mnt_ProcRelayDump, "rd port=1 ip=10.0.0.300"), HasSubstr(" invalid ip-address!\n\r"));
  EXPECT_EQ(Run(mnt_ProcRelayDump, "rd stop"), "\r\ndisable snapshot...\n\r");
  EXPECT_THAT(Run(mnt_ProcRelayDump, "rd help"), HasSubstr("simple packet snapshot\n\r"));
}

TEST_F(RelayViews, PortsStatAndSrtpFromTheDriversTexts) {
  EXPECT_EQ(Run(mnt_ProcRelayPorts, "rp 3"), "\r\n3, not registered relay port!\n\r");
  EXPECT_EQ(Run(mnt_ProcRelayStat, "rs"),
            "\r\n STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r"
            "                0          0          0          0          0\n\r");
  EXPECT_EQ(Run(mnt_ProcRelaySrtp, "srtp all"), "") << "no section, no end marker";
  // Registers three sessions. Adding op to the port makes each one recognisable in the listing.
  for (std::uint32_t op : {0u, board::kRelaySrtpHasSsrc, board::kRelaySrtpTx}) {
    board::RelaySrtpReq r;
    r.op = op;
    r.ip = 0x0a000002;
    r.port = static_cast<std::uint16_t>(8000 + op);
    r.ssrc = 0x1234;
    r.policy_a = board::kRelaySrtpPolicyA;
    r.policy_b = board::kRelaySrtpPolicyB;
    ASSERT_EQ(relay().Srtp(r), 0);
  }
  const std::string rx = Run(mnt_ProcRelaySrtp, "srtp rx");
  // The session with op 0 shows "any" although its ssrc field was filled: the flag in op decides
  // whether the ssrc counts.
  EXPECT_THAT(rx, HasSubstr(" [RX INFO(index=0)]\n\r  addr=10.0.0.2:8000 ssrc=any"));
  EXPECT_THAT(rx, HasSubstr(" [RX INFO(index=1)]\n\r  addr=10.0.0.2:8002 ssrc=00001234"));
  EXPECT_THAT(rx, EndsWith(" [RX INFO(end)]\n\r"));
  EXPECT_THAT(rx, Not(HasSubstr("TX")));
  const std::string filtered = Run(mnt_ProcRelaySrtp, "srtp all 00001234");
  EXPECT_THAT(filtered, Not(HasSubstr("index=0")));
  // The filter hides entries without renumbering them, so the match keeps index 1.
  EXPECT_THAT(filtered, HasSubstr(" [RX INFO(index=1)]"));
  EXPECT_THAT(filtered, EndsWith(" [TX INFO(end)]\n\r")) << "the end marker follows the last section shown or not";
  EXPECT_EQ(Run(mnt_ProcRelaySrtp, "srtp"), "\n\r [usage] srtp [tx|rx|all] [rtp|rtcp]");
  Run(mnt_ProcRelaySrtp, "srtp release all");
  int released = 0;
  // The comparison adds 0 or 1 for each logged request; three registered sessions lead to two
  // requests of this number.
  for (const auto& e : relay().Log()) released += e.request == 211;
  EXPECT_EQ(released, 2);
}

}  // namespace
