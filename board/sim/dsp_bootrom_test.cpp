// The simulated DSP's boot ROM, driven by raw-layout datagrams as the CSME
// host sends them.
#include "board/sim/dsp_bootrom.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/dsp_sim.h"

namespace board::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr MacAddress kDev{0x00, 0x11, 0x22, 0x33, 0x44, 0x57};
constexpr MacAddress kHost{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr MacAddress kAll{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Reply {
  CsmeSockAddr to;
  std::vector<CsmeRecord> recs;
};

class BootRomTest : public ::testing::Test {
 protected:
  // One raw record (class 4, the code as type) to dst.
  std::vector<Reply> Send(std::uint8_t code, std::vector<std::uint16_t> words, MacAddress dst = kDev,
                          std::uint8_t cls = 4) {
    CsmeSockAddr a;
    a.ifindex = 3;
    a.dst = dst;
    a.src = kHost;
    a.channel = 0;
    CsmeRecord r;
    r.seq = ++seq_;
    r.length = 0;
    r.cls = cls;
    r.type = code;
    r.word_count = static_cast<std::uint16_t>(words.size());
    std::copy(words.begin(), words.end(), r.words.begin());
    std::vector<Reply> out;
    for (const auto& ans : dsp_.Handle(EncodeDspDatagram(a, std::span(&r, 1)))) {
      Reply rep;
      std::string why;
      EXPECT_TRUE(DecodeDspDatagram(ans.bytes, &rep.to, &rep.recs, &why)) << why;
      out.push_back(rep);
    }
    return out;
  }
  std::vector<Reply> Maas(MacAddress dev = kDev) {
    return Send(0x1B, {static_cast<std::uint16_t>(dev[0] << 8 | dev[1]), static_cast<std::uint16_t>(dev[2] << 8 | dev[3]),
                       static_cast<std::uint16_t>(dev[4] << 8 | dev[5]), 0x02AA, 0xBBCC, 0xDDEE, 0x889B},
                kAll);
  }
  // The single answer record of a reply list.
  static const CsmeRecord& Only(const std::vector<Reply>& r) {
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at(0).recs.size(), 1u);
    return r.at(0).recs.at(0);
  }
  static std::vector<std::uint16_t> Words(const CsmeRecord& r) { return {r.words.begin(), r.words.begin() + r.word_count}; }

  DspSim dsp_;
  DspBootRom& rom_ = dsp_.BootRom();
  std::uint8_t seq_ = 0;
};

TEST_F(BootRomTest, MaasIsAnsweredFromTheAssignedAddress) {
  const auto r = Maas();
  const CsmeRecord& a = Only(r);
  EXPECT_EQ(r[0].to.src, kDev);
  EXPECT_EQ(r[0].to.dst, kHost);
  EXPECT_EQ(r[0].to.channel, 0);
  EXPECT_EQ(a.seq, seq_);
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(a.cls, 4);
  EXPECT_EQ(a.type, 0x14);
  EXPECT_EQ(a.fcode, 0);
  EXPECT_THAT(Words(a), ElementsAre(0));
  EXPECT_TRUE(rom_.State(kDev).assigned);
  EXPECT_EQ(rom_.State(kDev).host, kHost);
  EXPECT_TRUE(rom_.Violations().empty());
  // The DSP's own command log keeps raw records too.
  EXPECT_THAT(dsp_.Log().back(), HasSubstr("len=00 class=04 type=1b"));
}

TEST_F(BootRomTest, DownloadsAreStoredAndReadBack) {
  Maas();
  // Five bytes at 0x12340001: words most significant byte first, the last
  // byte in the high half of its word.
  Only(Send(0x05, {0x1234, 0x0001, 5, 0xA1B2, 0xC3D4, 0xE500}));
  EXPECT_THAT(rom_.Peek(kDev, 0x12340000, 7), ElementsAre(0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0));

  // A read gives the bytes in the same order; an odd count ends in a high half.
  EXPECT_THAT(Words(Only(Send(0x04, {0x1234, 0x0001, 5}))), ElementsAre(0xA1B2, 0xC3D4, 0xE500));
  // Reads across a page boundary, of memory never written.
  const std::vector<std::uint8_t> edge = {1, 2, 3, 4};
  rom_.Poke(kDev, DspBootRom::kPage - 2, edge);
  EXPECT_THAT(Words(Only(Send(0x04, {0x0000, DspBootRom::kPage - 2, 6}))), ElementsAre(0x0102, 0x0304, 0));

  // Short answers on request.
  rom_.SetReadLimit(2);
  EXPECT_THAT(Words(Only(Send(0x04, {0x1234, 0x0001, 5}))), ElementsAre(0xA1B2));

  // A download whose count runs past its words is refused.
  EXPECT_THAT(Words(Only(Send(0x05, {0x1234, 0x0100, 9, 0x0102}))), ElementsAre(1));
  EXPECT_THAT(rom_.Violations(), ElementsAre(HasSubstr("download of 9 bytes")));
  EXPECT_THAT(rom_.Peek(kDev, 0x12340100, 2), ElementsAre(0, 0));
}

TEST_F(BootRomTest, ChecksumVerdict) {
  Maas();
  Only(Send(0x05, {0x0009, 0x0000, 4, 0x0009, 0x0000}));
  struct Case {
    const char* name;
    std::uint16_t hi, lo;
    bool fail;
    std::uint16_t verdict;
  };
  for (const Case& c : {Case{"loaded", 0x0009, 0x0000, false, 1}, Case{"never loaded", 0x0008, 0x0000, false, 0},
                        Case{"runs past the load", 0x0009, 0x0002, false, 0}, Case{"forced", 0x0009, 0x0000, true, 0}}) {
    rom_.FailChecksum(c.fail);
    EXPECT_THAT(Words(Only(Send(0x10, {c.hi, c.lo}))), ElementsAre(0, c.verdict)) << c.name;
  }
}

TEST_F(BootRomTest, ProgramStartIsFollowedByTheReadyIndication) {
  Maas();
  auto r = Send(0x06, {0x0002, 0x0044});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].recs.at(0).type, 0x14);
  const CsmeRecord& ready = r[1].recs.at(0);
  EXPECT_EQ(r[1].to.channel, 0xFFFF);
  EXPECT_EQ(r[1].to.src, kDev);
  EXPECT_EQ(ready.seq, 0);
  EXPECT_EQ(ready.length, 10);
  EXPECT_EQ(ready.cls, 3);
  EXPECT_EQ(ready.type, 0xD4);
  EXPECT_EQ(ready.fcode, 0);
  EXPECT_THAT(Words(ready), ElementsAre(0, 0xFFFF, 0));
  EXPECT_TRUE(rom_.State(kDev).started);
  EXPECT_EQ(rom_.State(kDev).start, 0x20044u);

  rom_.SetReadyWord(0x0007);
  r = Send(0x06, {0, 0});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].recs.at(0).words[1], 0x0007);
  rom_.SetReadySent(false);
  EXPECT_EQ(Send(0x06, {0, 0}).size(), 1u);
  // A new MAAS puts the DSP back in its boot ROM; memory stays for a dump.
  rom_.Poke(kDev, 0x100, std::vector<std::uint8_t>{9});
  Maas();
  EXPECT_FALSE(rom_.State(kDev).started);
  EXPECT_THAT(rom_.Peek(kDev, 0x100, 1), ElementsAre(9));
}

TEST_F(BootRomTest, RefusalsAndViolations) {
  Maas();
  rom_.Refuse(0x0D, 2);
  EXPECT_EQ(Only(Send(0x0D, {0xD2DB, 0x00EA, 0x079E, 10, 0})).type, DspBootRom::kRefusedType);
  EXPECT_EQ(Only(Send(0x0D, {0xD2DB, 0x00EA, 0x079E, 10, 0})).type, DspBootRom::kRefusedType);
  EXPECT_EQ(Only(Send(0x0D, {0xD2DB, 0x00EA, 0x079E, 10, 0})).type, 0x14);
  EXPECT_TRUE(rom_.Violations().empty());

  // Another DSP that had no MAAS is answered, but it is noted.
  constexpr MacAddress other{0x00, 0x11, 0x22, 0x33, 0x44, 0x58};
  EXPECT_EQ(Only(Send(0x0C, {0x1400}, other)).type, 0x14);
  // Records of the least significant byte first order never reach a CSME DSP.
  EXPECT_TRUE(Send(0x04, {0, 0, 0}, kDev, 0x0C).empty());
  EXPECT_THAT(rom_.Violations(), ElementsAre(HasSubstr("before its MAAS"), HasSubstr("raw record of class 12")));
  EXPECT_TRUE(dsp_.Violations().empty());

  EXPECT_THAT(rom_.Commands().back().words, ElementsAre(0x1400));
  EXPECT_EQ(rom_.Commands().back().device, other);
}

}  // namespace
}  // namespace board::sim
