// Boot-ROM operations: the command layouts, the image reader, and MAC
// assignment, boot and core dump of device 1 against the simulated DSP's
// boot ROM.
#include "vapi/vapi_boot.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/dsp_bootrom.h"
#include "board/sim/dsp_sim.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_req.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using board::sim::DspBootRom;

// ---------------------------------------------------------------------------
// A synthetic firmware image.

void Put32(Bytes* b, std::size_t at, std::uint32_t v) {
  // Grows the vector with zero bytes when the field lies past its end, so a caller may start from
  // an empty one, as ChecksumData does. The value goes in with memcpy, in the host's byte order,
  // which is the order the image layout prescribes.
  if (b->size() < at + 4) b->resize(at + 4, 0);
  std::memcpy(b->data() + at, &v, 4);
}

// The i * 7 term alone would repeat every 256 bytes; i >> 8 shifts each further block by one, so a
// chunk written at a wrong multiple of 256 shows up in a comparison. With seed 1, byte 0 is 1 and
// byte 256 is 1 + 1792 + 1, cut to 2.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// One link of the FAT chain. Build writes at most 32 bytes of the name; a shorter name is padded
// with zeros.
struct FatEntry {
  std::string name;
  std::uint32_t load;
  Bytes data;
};

// Describes a firmware image by its parts, and Build works out the offsets and counts. A test that
// needs a broken image builds a good one and then overwrites single header fields with Put32.
struct Image {
  std::uint32_t load = 0x10000;
  std::uint32_t start_offset = 0x40;
  Bytes code;
  Bytes data;
  std::vector<FatEntry> fat;
  std::uint32_t fill = 0;

  // Lays the parts out back to back: the 128-byte header, code, data, then the FAT entries. With
  // 300 bytes of code and 50 of data the code starts at 128, the data at 428 and the first FAT
  // entry at 478.
  Bytes Build() const {
    Bytes b(VAPI_IMAGE_HEADER_SIZE, 0);
    Put32(&b, VAPI_IMAGE_START_OFFSET, start_offset);
    Put32(&b, VAPI_IMAGE_CODE_BYTES, static_cast<std::uint32_t>(code.size()));
    Put32(&b, VAPI_IMAGE_DATA_BYTES, static_cast<std::uint32_t>(data.size()));
    Put32(&b, VAPI_IMAGE_FILL_BYTES, fill);
    Put32(&b, VAPI_IMAGE_LOAD_ADDR, load);
    b.insert(b.end(), code.begin(), code.end());
    b.insert(b.end(), data.begin(), data.end());
    // Taken before the first entry is appended, so the size is the offset at which the chain
    // begins. Without entries the field keeps its 0.
    if (!fat.empty()) Put32(&b, VAPI_IMAGE_FAT_OFFSET, static_cast<std::uint32_t>(b.size()));
    for (std::size_t i = 0; i < fat.size(); ++i) {
      const std::size_t at = b.size();
      b.resize(at + VAPI_FAT_HEAD_SIZE, 0);
      const std::size_t next = at + VAPI_FAT_HEAD_SIZE + fat[i].data.size();
      // The link is an offset from the start of the image, not from this entry. An entry at 478
      // with 10 bytes of data links to 478 + 44 + 10 = 532; the last one gets 0, which ends the
      // chain.
      Put32(&b, at, i + 1 < fat.size() ? static_cast<std::uint32_t>(next) : 0);
      Put32(&b, at + 4, fat[i].load);
      Put32(&b, at + 8, static_cast<std::uint32_t>(fat[i].data.size()));
      // The limit of 32 keeps a long name from running into the data. A name that fills all 32
      // bytes has no terminating zero.
      std::memcpy(b.data() + at + 12, fat[i].name.data(), std::min<std::size_t>(fat[i].name.size(), 32));
      b.insert(b.end(), fat[i].data.begin(), fat[i].data.end());
    }
    return b;
  }
};

// Data for a "CHECKSUM" entry: its first word is the address that the boot later names in the
// checksum command.
Bytes ChecksumData(std::uint32_t addr) {
  Bytes b;
  Put32(&b, 0, addr);
  return b;
}

// ---------------------------------------------------------------------------
// Command layouts.

Bytes Body(GtlMessage* m) { return Bytes(m->body, m->body + m->body_length); }

// A zeroed device with just the two fields the builders are tested with. The record stays owned by
// the caller and has to outlive the returned copy.
VapiDevice Dev(std::uint32_t itf, std::uint8_t* record = nullptr) {
  VapiDevice d{};
  d.uiItfType = itf;
  d.pvItfRecord = record;
  return d;
}

// Compares whole frame bodies byte by byte. The command word 0x041B reads 4, 0x1B on CSME, while
// type 1 swaps the bytes of each word, so 0x0410 becomes 0x10, 4. The POS bodies carry a zero word
// after the three header words, then the 32-bit sub-command. In the CSME SDRAM case the value 10
// travels in the same frame; type 1 has it in the separate 0x0E command.
TEST(BootCommands, LayoutByInterfaceType) {
  const std::uint8_t dmac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
  const std::uint8_t hmac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const std::uint8_t data[3] = {0xA1, 0xB2, 0xC3};
  // The first byte of the record is the PHY id; it must come back as the 32-bit parameter 7 at
  // byte 12 of the POS frame.
  std::uint8_t pos_rec[28] = {7};
  struct Case {
    const char* name;
    std::uint32_t itf;
    std::function<std::int32_t(const VapiDevice*, GtlMessage**)> build;
    Bytes expect;
  };
  const std::vector<Case> cases = {
      {"MAAS, CSME", 0, [&](auto d, auto o) { return VCORE_MassAssign(d, dmac, hmac, o); },
       {0, 0, 4, 0x1B, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x56, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x88, 0x9B}},
      {"MAAS keeps the CSME order on type 1", 1, [&](auto d, auto o) { return VCORE_MassAssign(d, dmac, hmac, o); },
       {0, 0, 4, 0x1B, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x56, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x88, 0x9B}},
      {"MAAS step 2", 0, VCORE_AssignMacStep2, {0, 0, 4, 0x0B, 0, 0, 0x10, 0x0D, 0xE3, 0x44, 0x00, 0x10}},
      {"MAAS step 3, type 1", 1, VCORE_AssignMacStep3, {0, 0, 0x0A, 4, 0, 0, 0x0D, 0x10, 0x44, 0xE3, 0, 0}},
      {"set clock, CSME", 0, VCORE_BRMSetClock, {0, 0, 4, 0x0C, 0, 0, 0x14, 0x00}},
      {"set clock, type 1", 1, VCORE_BRMSetClock, {0, 0, 0x0C, 4, 0, 0, 0x14, 0x00}},
      {"0x15", 0, VCORE_BRMSetup15, {0, 0, 4, 0x15, 0, 0, 0, 3}},
      {"SDRAM, CSME", 0, VCORE_BRMSetSDRAM, {0, 0, 4, 0x0D, 0, 0, 0xD2, 0xDB, 0x00, 0xEA, 0x07, 0x9E, 0, 10, 0, 0}},
      {"SDRAM, type 1", 1, VCORE_BRMSetSDRAM, {0, 0, 0x0D, 4, 0, 0, 0xDB, 0xD2, 0xEA, 0x00, 0x9E, 0x07}},
      {"0x0E, type 1", 1, VCORE_BRMSetup0E, {0, 0, 0x0E, 4, 0, 0, 10, 0, 0, 0, 0, 0}},
      {"0x0F", 0, VCORE_BRMSetup0F, {0, 0, 4, 0x0F, 0, 0, 0, 0, 0, 0, 0, 12}},
      {"section start: low half first", 1,
       [](auto d, auto o) { return VCORE_BRMSectionStart(d, 0x12345678, 5, o); },
       {0, 0, 0x08, 4, 0, 0, 0x78, 0x56, 0x34, 0x12, 5, 0}},
      {"download: odd data padded to a whole word", 0,
       [&](auto d, auto o) { return VCORE_BRMDownload(d, 0x12345678, data, 3, o); },
       {0, 0, 4, 0x05, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03, 0xA1, 0xB2, 0xC3, 0x00}},
      {"checksum", 0, [](auto d, auto o) { return VCORE_BRMChksum(d, 0xCAFE0102, o); },
       {0, 0, 4, 0x10, 0, 0, 0xCA, 0xFE, 0x01, 0x02}},
      {"program start", 1, [](auto d, auto o) { return VCORE_BRMProgStart(d, 0xCAFE0102, o); },
       {0, 0, 0x06, 4, 0, 0, 0xFE, 0xCA, 0x02, 0x01}},
      {"memory read", 0, [](auto d, auto o) { return VCORE_BRMMemRead(d, 0x09000010, 1400, o); },
       {0, 0, 4, 0x04, 0, 0, 0x09, 0x00, 0x00, 0x10, 0x05, 0x78}},
      {"0x17 pair", 0, [](auto d, auto o) { return VCORE_BRMAddrPair17(d, 0x11112222, 0x33334444, o); },
       {0, 0, 4, 0x17, 0, 0, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0, 0}},
      {"0x18", 0, [](auto d, auto o) { return VCORE_BRMAddr18(d, 0x11112222, o); },
       {0, 0, 4, 0x18, 0, 0, 0x11, 0x11, 0x22, 0x22, 0, 0}},
      {"POS PHY id from the interface record", 2,
       [&](const VapiDevice* d, GtlMessage** o) {
         // The table's device has no record, and it is const, so the case gives a copy its record.
         // The copy only has to live until the builder returns.
         VapiDevice c = *d;
         c.pvItfRecord = pos_rec;
         return VCORE_POSPhyIdAssign(&c, o);
       },
       {0, 0, 0x14, 0x04, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}},
      {"POS SDRAM", 2, VCORE_POSSetSDRAM,
       {0, 0, 0x14, 4, 0, 0, 0, 0, 3, 0, 0, 0, 0xDB, 0xD2, 0, 0, 42, 0, 0, 0, 0x9E, 0x07, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0}},
      {"POS download", 2, [&](auto d, auto o) { return VCORE_POSDownload(d, 0x12345678, data, 2, o); },
       {0, 0, 0x14, 4, 0, 0, 0, 0, 9, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0, 0xA1, 0xB2}},
      {"POS memory fill", 2, [](auto d, auto o) { return VCORE_POSMemFill(d, 0x100, 0x20, 0, o); },
       {0, 0, 0x14, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 1, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const VapiDevice d = Dev(c.itf);
    GtlMessage* m = nullptr;
    ASSERT_EQ(c.build(&d, &m), 0) << c.name;
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->flags, GTL_FLAG_DSP) << c.name;
    EXPECT_EQ(m->channel, 0) << c.name;
    // The descriptor's buffer size must match the body exactly, pad byte included: the 3-byte
    // download has 6 + 4 + 2 + 4 = 16 bytes in both fields, although its count parameter says 3.
    EXPECT_EQ(m->buffer_size, m->body_length) << c.name;
    EXPECT_EQ(Body(m), c.expect) << c.name;
    VCORE_FreeBootFrame(m);
  }
}

TEST(BootCommands, RefusedForTheWrongInterfaceType) {
  // 31 is the first PHY id past the valid range of 0 to 30, so this case tests the edge itself.
  std::uint8_t phy31[28] = {31};
  struct Case {
    const char* name;
    std::uint32_t itf;
    std::function<std::int32_t(const VapiDevice*, GtlMessage**)> build;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"POS download on CSME", 0, [](auto d, auto o) { return VCORE_POSDownload(d, 0, nullptr, 0, o); },
       "VCORE_POSDownload: Invalid Interface type\n"},
      {"POS read on type 1", 1, [](auto d, auto o) { return VCORE_POSMemRead(d, 0, 2, o); },
       "VCORE_POSMemRead: Invalid Interface type\n"},
      {"set clock on POS", 2, VCORE_BRMSetClock, "VCORE_BRMSetClock: Invalid Interface type\n"},
      {"0x0E on CSME", 0, VCORE_BRMSetup0E, "VCORE_BRMSetup0E: Invalid Interface type\n"},
      {"PHY id above 30", 2,
       [&](const VapiDevice* d, GtlMessage** o) {
         VapiDevice c = *d;
         c.pvItfRecord = phy31;
         return VCORE_POSPhyIdAssign(&c, o);
       },
       "VCORE_POSPhyIdAssign: Invalid Phy Id(31). Valid range is 0 to 30\n"},
  };
  for (const Case& c : cases) {
    const VapiDevice d = Dev(c.itf);
    GtlMessage* m = reinterpret_cast<GtlMessage*>(&phy31);  // must come back NULL
    testing::internal::CaptureStdout();
    // The result must be VAPI_ERR_UNDEFINED for the PHY id too, not just for a wrong interface
    // type. The output pointer starts out non-null, so the check below fails if a builder returns
    // early without clearing it.
    EXPECT_EQ(c.build(&d, &m), VAPI_ERR_UNDEFINED) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The image reader.

TEST(BootImage, HeaderFieldsAreCheckedAgainstTheImage) {
  // The intact image is 580 bytes long: header 128, code 300, data 50, a first entry of 44 + 10 at
  // 478 and a second of 44 + 4 at 532.
  Image good;
  good.code = Pattern(300, 1);
  good.data = Pattern(50, 2);
  good.fat = {{"FIRST", 0x50000, Pattern(10, 3)}, {"CHECKSUM", 0x60000, ChecksumData(0x60010)}};
  const Bytes ok = good.Build();
  VapiBootProgress p{};
  ASSERT_EQ(VCORE_ReadImageHeader(ok.data(), static_cast<std::uint32_t>(ok.size()), &p), 0);
  EXPECT_EQ(p.iCodeBytesToLoad, 300);
  EXPECT_EQ(p.uiCodeLoadAddr, 0x10000u);
  EXPECT_EQ(p.uiCodeImageOffset, ok.data() + 128);
  EXPECT_EQ(p.iDataBytesToLoad, 50);
  // The header has a single load address. The data section is loaded directly behind the code, so
  // its address is the load address plus the code count.
  EXPECT_EQ(p.uiDataLoadAddr, 0x10000u + 300);
  EXPECT_EQ(p.uiDataImageOffset, ok.data() + 428);
  EXPECT_EQ(p.uiFatOffset, 478u);
  EXPECT_EQ(p.iFatBytesToLoad, 10);
  EXPECT_EQ(p.uiFatLoadAddr, 0x50000u);
  EXPECT_EQ(p.uiImageEnd, ok.data() + ok.size());

  struct Case {
    const char* name;
    std::function<void(Bytes*)> spoil;
  };
  // Each function breaks one field. The code count 0xFFFFFF80 is the subtle one: added to the 128
  // header bytes in 32 bits it wraps to 0, so a plain "offset + count <= size" test would accept
  // it. 0x80000000 turns negative in the signed iCodeBytesToLoad. A FAT head at 560 would need the
  // bytes up to 604, but the image ends at 580.
  const std::vector<Case> cases = {
      {"shorter than its header", [](Bytes* b) { b->resize(100); }},
      {"code past the end", [](Bytes* b) { Put32(b, VAPI_IMAGE_CODE_BYTES, static_cast<std::uint32_t>(b->size())); }},
      {"code count negative", [](Bytes* b) { Put32(b, VAPI_IMAGE_CODE_BYTES, 0x80000000u); }},
      {"code count wrapping", [](Bytes* b) { Put32(b, VAPI_IMAGE_CODE_BYTES, 0xFFFFFF80u); }},
      {"data past the end", [](Bytes* b) { Put32(b, VAPI_IMAGE_DATA_BYTES, static_cast<std::uint32_t>(b->size())); }},
      {"FAT head past the end",
       [](Bytes* b) { Put32(b, VAPI_IMAGE_FAT_OFFSET, static_cast<std::uint32_t>(b->size() - 20)); }},
      {"FAT data past the end", [](Bytes* b) { Put32(b, 478 + 8, 0x10000); }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy of the intact image, so the faults don't add up and each error has
    // one cause.
    Bytes b = ok;
    c.spoil(&b);
    EXPECT_EQ(VCORE_ReadImageHeader(b.data(), static_cast<std::uint32_t>(b.size()), &p), VAPI_ERR_INVALID_IMAGE)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Against the simulated DSP: device 1 ("eth0", boot-state 1).

constexpr board::MacAddress kDev1{0x00, 0x11, 0x22, 0x33, 0x44, 0x56};

// Gives each test a simulated board, an eth0 interface made from a veth pair, and the library
// initialised with device 1 open and not up. The tests drive the public calls and then compare
// what the boot ROM recorded with what the library reports.
class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes an eth0 left by an earlier run, since adding a second link of the same name fails.
    std::system("ip link del eth0 2>/dev/null");
    if (std::system("ip link add eth0 type veth peer name eth0p 2>/dev/null") != 0)
      GTEST_SKIP() << "no eth0 can be made in this namespace";
    // Set only once the link exists. GoogleTest runs TearDown after a skipped SetUp as well, and
    // the flag keeps it from deleting a link this test didn't make.
    made_eth0_ = true;
    ASSERT_EQ(VAPI_Init(), 0);
    ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
    ASSERT_EQ(Device()->uiState, VAPI_DEV_NOT_UP);
  }
  void TearDown() override {
    // SetUp may have stopped before or inside VAPI_Init, hence the check. The library is closed
    // first, while the interface it uses still exists; deleting eth0 also removes its peer eth0p.
    if (VAPI_IsInitialized()) VAPI_Close();
    if (made_eth0_) std::system("ip link del eth0 2>/dev/null");
  }

  VapiDevice* Device() { return DMGR_GetDevice(1); }
  board::sim::DspSim& Dsp() { return root_.sim().dsp(); }
  DspBootRom& Rom() { return Dsp().BootRom(); }
  // Read atomically because a boot can change the state on another thread while the test thread
  // waits.
  std::uint32_t State() { return std::atomic_ref(Device()->uiState).load(); }

  // Commands the boot ROM got for device 1 from `from` on.
  std::vector<DspBootRom::Command> Sent(std::size_t from = 0) {
    // `from` counts in the log of all devices, so the device filter comes afterwards. Take it from
    // Rom().Commands().size(); the size of an earlier Sent() result would be too small once
    // another device has sent something.
    auto all = Rom().Commands();
    std::vector<DspBootRom::Command> out;
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].device == kDev1) out.push_back(all[i]);
    return out;
  }
  static std::vector<std::uint8_t> Codes(const std::vector<DspBootRom::Command>& c) {
    std::vector<std::uint8_t> v;
    for (const auto& x : c) v.push_back(x.code);
    return v;
  }
  static std::uint32_t AddrOf(const DspBootRom::Command& c) {
    // Fits commands that send the high half first: the words 0x0002, 0x0550 give 0x20550. at()
    // throws when a command has fewer than two parameter words, which fails the test instead of
    // reading past the end.
    return std::uint32_t{c.words.at(0)} << 16 | c.words.at(1);
  }

  std::int32_t BootImage(const Bytes& image) {
    // Without request info the call blocks, so the return value is the final result of the boot
    // and not VAPI_ERR_PENDING.
    return VAPI_BootDevice(1, image.data(), static_cast<std::uint32_t>(image.size()), nullptr);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the simulated board is
  // there for the whole time the library is open.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  bool made_eth0_ = false;
};

TEST_F(Boot, MacAssignmentGoesOutAsThreeCommands) {
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  EXPECT_EQ(State(), VAPI_DEV_MAC_ASSIGNED);
  const auto c = Sent();
  ASSERT_THAT(Codes(c), ElementsAre(0x1B, 0x0B, 0x0A));
  const auto* rec = static_cast<const std::uint8_t*>(Device()->pvItfRecord);
  board::MacAddress host;
  // The host's own address is at bytes 6 to 11 of the interface record. It differs from run to run
  // with the veth link, so the test reads it instead of expecting a constant.
  std::copy_n(rec + 6, 6, host.begin());
  EXPECT_THAT(c[0].words, ElementsAre(0x0011, 0x2233, 0x4456, host[0] << 8 | host[1], host[2] << 8 | host[3],
                                      host[4] << 8 | host[5], 0x889B));
  EXPECT_THAT(c[1].words, ElementsAre(0x100D, 0xE344, 16));
  EXPECT_THAT(c[2].words, ElementsAre(0x100D, 0xE344, 0));
  EXPECT_TRUE(Rom().State(kDev1).assigned);
  EXPECT_EQ(Rom().State(kDev1).host, host);
  EXPECT_TRUE(Rom().Violations().empty());
}

// The steps share one device and their order matters: each expects the state its predecessors
// left. The two calls without an image come while the MAC is still unassigned, yet expect the
// pointer error, so arguments are checked before the state. VAPI_ERR_DEVICE_NOT_UP is also the
// answer for a device that is already up.
TEST_F(Boot, PreconditionsInOrder) {
  Image img;
  img.code = Pattern(64, 9);
  const Bytes image = img.Build();
  std::uint32_t read = 0, end = 0;
  std::uint8_t buf[16];
  struct Step {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t expect;
  };
  const std::vector<Step> steps = {
      {"boot before MAAS", [&] { return BootImage(image); }, VAPI_ERR_MACASSIGN_STATE},
      {"no image", [&] { return VAPI_BootDevice(1, nullptr, 10, nullptr); }, VAPI_ERR_NULL_POINTER_PASSED},
      {"image size 0", [&] { return VAPI_BootDevice(1, image.data(), 0, nullptr); }, VAPI_ERR_NULL_POINTER_PASSED},
      {"unknown device", [&] { return VAPI_AssignBootMAC(7, nullptr); }, VAPI_ERR_INVALID_DEVID},
      {"MAAS", [&] { return VAPI_AssignBootMAC(1, nullptr); }, 0},
      {"MAAS again", [&] { return VAPI_AssignBootMAC(1, nullptr); }, VAPI_ERR_MACASSIGN_STATE},
      {"boot", [&] { return BootImage(image); }, 0},
      {"boot when up", [&] { return BootImage(image); }, VAPI_ERR_DEVICE_NOT_UP},
      {"MAAS when up", [&] { return VAPI_AssignBootMAC(1, nullptr); }, VAPI_ERR_DEVICE_NOT_UP},
      {"dump with no cell", [&] { return VAPI_GetCoreDump(1, 0, buf, 16, nullptr, 0, &end); },
       VAPI_ERR_NULL_POINTER_PASSED},
      {"dump of an unknown device", [&] { return VAPI_GetCoreDump(7, 0, buf, 16, &read, 0, &end); },
       VAPI_ERR_INVALID_DEVID},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expect) << s.name;
  EXPECT_EQ(State(), VAPI_DEV_UP);

  // Not the CSME interface.
  VAPI_CloseDevice(1, 0);
  ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
  // Changed behind the library's back after a fresh open. The state would allow an assignment, so
  // the interface type is the only reason left to refuse it.
  Device()->uiItfType = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_AssignBootMAC(1, nullptr), VAPI_ERR_NOT_CSME);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("VAPI_AssignMAC: Interface in not CSME\n"));
  // Puts back the type the device was opened with before TearDown closes it.
  Device()->uiItfType = 0;
}

// The whole boot on CSME: set-up, the code in frames of at most 1360
// bytes, the data, the FAT chain entry after entry, the checksum (device
// type 1), the program start and the ready indication.
TEST_F(Boot, ImageLoadsSectionBySectionAndTheDeviceComesUp) {
  struct Case {
    const char* name;
    bool checksum_first;
  };
  for (const Case& c : {Case{"CHECKSUM entry first", true}, Case{"CHECKSUM entry second", false}}) {
    SCOPED_TRACE(c.name);
    Image img;
    img.load = 0x20000;
    img.start_offset = 0x44;
    img.code = Pattern(3000, 1);
    img.data = Pattern(101, 2);
    const FatEntry table{"TABLE", 0x80000, Pattern(20, 3)};
    const FatEntry sum{"CHECKSUM", 0x90000, ChecksumData(0x90000)};
    img.fat = c.checksum_first ? std::vector<FatEntry>{sum, table} : std::vector<FatEntry>{table, sum};
    const Bytes image = img.Build();

    // The boot ROM's log keeps growing over both cases; the mark limits the comparison to the
    // commands of this one.
    const std::size_t mark = Rom().Commands().size();
    ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
    Device()->ucDevType = 1;  // asks for the checksum
    ASSERT_EQ(BootImage(image), 0);
    EXPECT_EQ(State(), VAPI_DEV_UP);

    const auto cmds = Sent(mark);
    // Three MAC assignment commands, four set-up commands, then six downloads: three for the code,
    // one for the data and one for each FAT entry. That puts the code at index 7 to 9, the data at
    // 10, the FAT at 11 and 12, the checksum at 13 and the program start at 14.
    ASSERT_THAT(Codes(cmds), ElementsAre(0x1B, 0x0B, 0x0A, 0x0C, 0x15, 0x0D, 0x0F, 0x05, 0x05, 0x05, 0x05, 0x05,
                                         0x05, 0x10, 0x06));
    // Code: 1360, 1360 and 280 bytes, each 1360 further on.
    for (int i = 0; i < 3; ++i) {
      // The addresses are 0x20000, 0x20550 and 0x20AA0, and the counts add up: 1360 + 1360 + 280 =
      // 3000.
      EXPECT_EQ(AddrOf(cmds[7 + i]), 0x20000u + 1360u * i);
      EXPECT_EQ(cmds[7 + i].words.at(2), i < 2 ? 1360 : 280);
    }
    EXPECT_EQ(AddrOf(cmds[10]), 0x20000u + 3000);
    // The count is the true 101 bytes, not the 102 that the padded frame carries; otherwise the
    // DSP would store a stray byte behind the section.
    EXPECT_EQ(cmds[10].words.at(2), 101);
    // The entries go out in the order of the chain, whatever their names.
    EXPECT_EQ(AddrOf(cmds[11]), c.checksum_first ? 0x90000u : 0x80000u);
    EXPECT_EQ(AddrOf(cmds[12]), c.checksum_first ? 0x80000u : 0x90000u);
    EXPECT_EQ(AddrOf(cmds[13]), 0x90000u);  // the checksum address from the entry's first word
    // The start field is an offset: the program starts at load address plus offset, 0x20000 +
    // 0x44.
    EXPECT_EQ(AddrOf(cmds[14]), 0x20000u + 0x44);

    // What the DSP holds, byte for byte (the odd data section too).
    EXPECT_EQ(Rom().Peek(kDev1, 0x20000, 3000), img.code);
    EXPECT_EQ(Rom().Peek(kDev1, 0x20000 + 3000, 101), img.data);
    EXPECT_EQ(Rom().Peek(kDev1, 0x80000, 20), table.data);
    EXPECT_TRUE(Rom().State(kDev1).started);
    EXPECT_EQ(Rom().State(kDev1).start, 0x20044u);

    // Down again for the next case.
    VAPI_CloseDevice(1, 0);
    ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
  }
  EXPECT_TRUE(Rom().Violations().empty());
}

TEST_F(Boot, WithoutDeviceType1NoChecksumIsAsked) {
  Image img;
  img.code = Pattern(10, 1);
  const Bytes image = img.Build();
  const std::size_t mark = Rom().Commands().size();
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  ASSERT_EQ(BootImage(image), 0);
  // The 10 bytes of code fit one frame and the empty data section sends none, so a single download
  // stands between the set-up and the program start.
  EXPECT_THAT(Codes(Sent(mark)), ElementsAre(0x1B, 0x0B, 0x0A, 0x0C, 0x15, 0x0D, 0x0F, 0x05, 0x06));
}

// The cases run on one device without reopening it. That works because each failure has to bring
// the state back to not up, from where the next MAC assignment is allowed.
TEST_F(Boot, FailuresLeaveTheDeviceDown) {
  Image img;
  img.code = Pattern(100, 1);
  img.fat = {{"CHECKSUM", 0x90000, ChecksumData(0x90000)}};
  const Bytes image = img.Build();
  Image nowhere = img;
  // The entry itself is loaded at 0x90000, but the address in its first word lies in no section of
  // the image.
  nowhere.fat = {{"CHECKSUM", 0x90000, ChecksumData(0x12340000)}};  // never loaded
  struct Case {
    const char* name;
    std::function<void()> arm;
    Bytes image;
    // The results expected of the two calls. When the assignment is expected to fail, the boot is
    // not tried and its 0 has no meaning.
    std::int32_t maas, boot;
  };
  const std::vector<Case> cases = {
      {"MAAS refused", [&] { Rom().Refuse(0x1B); }, image, VAPI_ERR_MACASSIGN_RESPONSE, 0},
      {"MAAS step 3 refused", [&] { Rom().Refuse(0x0A); }, image, VAPI_ERR_UNEXPECTED_MSP_RESPONSE, 0},
      {"checksum address never loaded", [] {}, nowhere.Build(), 0, VAPI_ERR_CHECKSUM_FAILED},
      {"checksum verdict fails", [&] { Rom().FailChecksum(true); }, image, 0, VAPI_ERR_CHECKSUM_FAILED},
      {"program start refused", [&] { Rom().Refuse(0x06); }, image, 0, VAPI_ERR_PROGSTART_RESPONSE},
      {"a set-up step refused", [&] { Rom().Refuse(0x0D); }, image, 0, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"ready with an error word", [&] { Rom().SetReadyWord(0x0003); }, image, 0, VAPI_ERR_SUPVSR_READY_ERROR},
  };
  for (const Case& c : cases) {
    // Refusals are not withdrawn at the end of the loop. The third case expects its assignment to
    // succeed right after 0x0A was refused, so the table relies on a refusal covering one command
    // only.
    c.arm();
    Device()->ucDevType = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_AssignBootMAC(1, nullptr), c.maas) << c.name;
    if (c.maas == 0) {
      EXPECT_EQ(BootImage(c.image), c.boot) << c.name;
    }
    // Fetched in each pass, whether or not the text is checked, because GoogleTest allows only one
    // stdout capture at a time.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(State(), VAPI_DEV_NOT_UP) << c.name;
    if (c.boot == VAPI_ERR_SUPVSR_READY_ERROR) {
      EXPECT_THAT(out, HasSubstr("Supervisor Ready returned an error 3\n"));
    }
    if (c.boot == VAPI_ERR_CHECKSUM_FAILED) {
      EXPECT_THAT(out, HasSubstr("VCORE_BootDevice: FRM Checksum Failed"));
    }
    // Unlike the refusals, these two settings are reset by hand so that they don't reach into the
    // next case.
    Rom().FailChecksum(false);
    Rom().SetReadyWord(DspBootRom::kReady);
  }
}

TEST_F(Boot, ABadImageFailsBeforeAnythingIsSent) {
  Image img;
  img.code = Pattern(100, 1);
  Bytes image = img.Build();
  // The header now claims 4000 bytes of code in an image of 228 bytes.
  Put32(&image, VAPI_IMAGE_CODE_BYTES, 4000);
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  // Marked after the assignment, so an empty list proves that not even the set-up commands went
  // out.
  const std::size_t mark = Rom().Commands().size();
  EXPECT_EQ(BootImage(image), VAPI_ERR_INVALID_IMAGE);
  EXPECT_TRUE(Sent(mark).empty());
  // The failure also costs the device its MAC assignment: a new attempt has to begin with
  // VAPI_AssignBootMAC.
  EXPECT_EQ(State(), VAPI_DEV_NOT_UP);
}

std::atomic<int> g_calls{0};
// Starts at 1, so the 0 the test expects must have come from the callback.
std::atomic<std::int32_t> g_status{1};
std::atomic<std::uint32_t> g_req_id{0};
void OnDone(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t req) {
  g_status.store(status);
  g_req_id.store(req);
  // Counted last. The waiting test polls this counter, and once it sees the new value the status
  // and request id are already stored.
  ++g_calls;
}

TEST_F(Boot, AsynchronousBootOwnsItsCopyOfTheImage) {
  Image img;
  img.code = Pattern(2000, 5);
  Bytes image = img.Build();
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  VapiRequestInfo info{77, OnDone};
  // Reset here because the counter is global and keeps its value when the test is repeated in one
  // process.
  g_calls = 0;
  ASSERT_EQ(VAPI_BootDevice(1, image.data(), static_cast<std::uint32_t>(image.size()), &info), VAPI_ERR_PENDING);
  // Done right after the call returns, while the boot may still be sending. If the engine read
  // from the caller's buffer, 0xEE bytes would end up in DSP memory and the Peek below would
  // differ.
  std::fill(image.begin(), image.end(), 0xEE);  // the caller's buffer is its own again
  // Waits up to 5 seconds, 500 times 10 ms, and stops as soon as the callback has run.
  for (int i = 0; i < 500 && g_calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_status.load(), 0);
  EXPECT_EQ(g_req_id.load(), 77u);
  EXPECT_EQ(State(), VAPI_DEV_UP);
  EXPECT_EQ(Rom().Peek(kDev1, img.load, 2000), img.code);
}

TEST_F(Boot, NoReadyIndicationTimesOut) {
  // Shortens the wait for an answer, since the blocking boot below returns only after it has run
  // out.
  DMGR_GetDefaults()->uiResponseTime = 1;
  Rom().SetReadySent(false);
  Image img;
  img.code = Pattern(10, 1);
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  EXPECT_EQ(BootImage(img.Build()), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(State(), VAPI_DEV_NOT_UP);
}

// The other interface types have no adapter here: their frames reach the
// simulated DSP (which logs and doesn't answer them) and the test hands
// the boot ROM's answers to the engine itself.
std::atomic<int> g_other_calls{0};
std::atomic<std::int32_t> g_other_status{1};
// The test reads the count right after handing an answer to VCORE_ProcessResposne, without
// waiting, so it expects this callback to run inside that call.
void OnOtherDone(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t) {
  g_other_status.store(status);
  ++g_other_calls;
}

// Plays the DSP by hand: the test waits for a command in the simulator's log, hands the engine an
// accepted answer, and expects exactly one further command. Both types boot straight from the
// not-up state, without a MAC assignment.
TEST_F(Boot, OtherInterfaceTypesFollowTheirOwnSequence) {
  struct Case {
    std::uint32_t itf;
    std::uint32_t max_frame;
    // Substrings of the log, whose words show the bytes in wire order. The little-endian count
    // 600, 0x0258, therefore reads 5802.
    std::vector<std::string> sent;  // what each command's record shows, in order
    bool prog_start_answered;
  };
  // Type 1: the code as class; POS: the sub-command in the second word.
  const std::vector<Case> cases = {
      {1, 65520,
       {"class=0c type=04", "class=15 type=04", "class=0d type=04 fcode=0000 wc=3", "class=0e type=04",
        "class=0f type=04", "class=08 type=04 fcode=0000 wc=3 words=0000,0100,5802", "class=05 type=04",
        "class=08 type=04", "class=05 type=04", "class=05 type=04", "class=10 type=04", "class=06 type=04"},
       false},
      {2, 500,
       {"words=0000,0100", "words=0000,0200", "words=0000,0300", "words=0000,0900,0000,0000,0100,f401",
        "words=0000,0900,0000,f401,0100,f401", "words=0000,0900,0000,e803,0100,c800", "words=0000,0900",
        "words=0000,0900", "words=0000,0800,0000,b404,0100,4000", "words=0000,0700", "words=0000,0600"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("interface type " + std::to_string(c.itf));
    Image img;
    img.load = 0x10000;
    img.code = Pattern(1200, 1);  // type 1: 600 words (0x258) in one section
    img.data = Pattern(4, 2);
    // Device type 1 is not set here, yet both sequences contain a checksum command; only on CSME
    // does the request for it depend on the type.
    img.fat = {{"CHECKSUM", 0x90000, ChecksumData(0x90000)}};
    // Only the POS sequence sends the fill. It starts where code and data end: 0x10000 + 1200 + 4
    // = 0x104B4, for 64 bytes (0x40).
    img.fill = 64;
    const Bytes image = img.Build();
    Device()->uiItfType = c.itf;
    // With 500 the POS code is cut into 500, 500 and 200 bytes at 0x10000, 0x101F4 and 0x103E8.
    // With 65520 the type 1 code goes out in one download after its section start.
    Device()->uiMaxFrameSize = c.max_frame;
    std::size_t seen = Dsp().Log().size();
    // Waits up to 2 seconds for the log to grow, then requires exactly one new entry, so a command
    // sent too early fails as well. The ASSERT leaves only the lambda; the test goes on with the
    // next step.
    auto expect_sent = [&](const std::string& what) {
      std::vector<std::string> log;
      for (int i = 0; i < 200 && (log = Dsp().Log()).size() <= seen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(log.size(), seen + 1) << what;
      EXPECT_THAT(log.back(), HasSubstr(what));
      seen = log.size();
    };
    // An accepted boot-ROM answer of these types: class 0x14, type 4; word 3
    // (the checksum verdict of type 1) not 0.
    auto feed = [&](std::uint8_t cls, std::uint8_t type) {
      // The sequence number is read at the moment of the call and must be that of the command
      // being answered. So each feed comes after expect_sent has seen that command.
      std::uint8_t body[8] = {Device()->stSupvChnl.ucSeqNum, 0, cls, type, 0, 0, 1, 0};
      GtlMessage m{GTL_FLAG_DSP, 0, 0, 0, sizeof body, body};
      VCORE_ProcessResposne(1, &m);
    };
    g_other_calls = 0;
    VapiRequestInfo info{1, OnOtherDone};
    ASSERT_EQ(VAPI_BootDevice(1, image.data(), static_cast<std::uint32_t>(image.size()), &info), VAPI_ERR_PENDING);
    expect_sent(c.sent[0]);
    for (std::size_t i = 1; i < c.sent.size(); ++i) {
      feed(0x14, 4);
      expect_sent(c.sent[i]);
    }
    // POS answers the program start before the ready indication; for type 1 the indication is the
    // next thing the engine gets.
    if (c.prog_start_answered) feed(0x14, 4);
    // The accepted program start alone doesn't finish the request: state and callback change only
    // with the ready indication.
    EXPECT_EQ(State(), VAPI_DEV_BOOTING);
    EXPECT_EQ(g_other_calls.load(), 0);
    // The indication is laid out differently from the boot ROM's answers: the sequence number is
    // the second byte, not the first, and the message comes on the supervisor channel with the
    // FIFO flag.
    std::uint8_t ready[12] = {10, Device()->stSupvChnl.ucSeqNum, 0xD4, 3, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    GtlMessage m{GTL_FLAG_DSP | GTL_FLAG_FIFO, 0, GTL_SUPERVISOR_CHANNEL, 0, sizeof ready, ready};
    VCORE_ProcessResposne(1, &m);
    EXPECT_EQ(g_other_calls.load(), 1);
    EXPECT_EQ(g_other_status.load(), 0);
    EXPECT_EQ(State(), VAPI_DEV_UP);
    // Closing and reopening takes the device from up back to not up, where the next case has to
    // start.
    VAPI_CloseDevice(1, 0);
    ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
  }

  // POS: a PHY id assignment that isn't accepted.
  Image img;
  img.code = Pattern(10, 1);
  const Bytes image = img.Build();
  Device()->uiItfType = 2;
  g_other_calls = 0;
  VapiRequestInfo info{1, OnOtherDone};
  ASSERT_EQ(VAPI_BootDevice(1, image.data(), static_cast<std::uint32_t>(image.size()), &info), VAPI_ERR_PENDING);
  // In the CSME order, and with the sequence number: the engine hands it on.
  std::uint8_t body[8] = {Device()->stSupvChnl.ucSeqNum, 0, 4, 0x14, 0, 0, 0, 0};
  GtlMessage m{GTL_FLAG_DSP, 0, 0, 0, sizeof body, body};
  VCORE_ProcessResposne(1, &m);
  EXPECT_EQ(g_other_calls.load(), 1);
  // The first command already failed, so the error is the POS one and the device returns to not
  // up.
  EXPECT_EQ(g_other_status.load(), VAPI_ERR_POS_BOOT_RESPONSE);
  EXPECT_EQ(State(), VAPI_DEV_NOT_UP);
}

// ---------------------------------------------------------------------------
// Core dump.

class Dump : public Boot {
 protected:
  void SetUp() override {
    Boot::SetUp();
    // A skip in the base class only ends the base's SetUp. Without this return the code below
    // would use a device of a library that was never opened.
    if (IsSkipped()) return;
    // Memory 1 of the device: 4096 bytes at its base.
    Device()->auiDevWords[1 + 4 + 1] = 4096;
    // Word 0 of the device words is the number of memories, followed by four base addresses and
    // then four sizes. Memory 1 thus has its base in word 2 and its size in word 6.
    base_ = Device()->auiDevWords[1 + 1];
    mem_ = Pattern(4096, 11);
    Rom().Poke(kDev1, base_, mem_);
  }
  std::vector<std::uint32_t> Reads(std::size_t from) {
    std::vector<std::uint32_t> v;
    // The parameters of a memory read are the address in two words and then the byte count, hence
    // index 2.
    for (const auto& c : Sent(from))
      if (c.code == 0x04) v.push_back(c.words.at(2));
    return v;
  }
  std::uint32_t base_ = 0;
  Bytes mem_;
};

TEST_F(Dump, WholeMemoryIntoALargeBuffer) {
  Bytes buf(10000, 0);
  // Both results start at 99, so the values checked below must have been written by the call.
  std::uint32_t read = 99, end = 99;
  ASSERT_EQ(VAPI_GetCoreDump(1, 1, buf.data(), 10000, &read, 0, &end), 0);
  EXPECT_EQ(State(), VAPI_DEV_PREPARED_MEMREAD);
  // The preparation sends only the first of the three MAC assignment commands, then the same four
  // set-up commands as a boot. The reads follow: 1400 + 1400 + 1296 = 4096.
  EXPECT_THAT(Codes(Sent()), ElementsAre(0x1B, 0x0C, 0x15, 0x0D, 0x0F, 0x04, 0x04, 0x04));
  EXPECT_THAT(Reads(0), ElementsAre(1400, 1400, 1296));
  auto cmds = Sent();
  EXPECT_EQ(AddrOf(cmds[6]), base_ + 1400);
  EXPECT_EQ(read, 4096u);
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4096), mem_);
  // The buffer is larger than the memory, and nothing may be written behind the 4096 bytes.
  EXPECT_TRUE(std::all_of(buf.begin() + 4096, buf.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Dump, ASmallBufferReadsInCallsUntilTheEnd) {
  Bytes all;
  std::uint32_t offset = 0, end = 0;
  std::vector<std::uint32_t> per_call;
  // The bound of 10 ends the loop if the end of the memory is never reported; three calls are
  // enough when all is well.
  for (int calls = 0; calls < 10 && end == 0; ++calls) {
    Bytes buf(2000, 0);
    std::uint32_t read = 0;
    const std::size_t mark = Rom().Commands().size();
    ASSERT_EQ(VAPI_GetCoreDump(1, 1, buf.data(), 2000, &read, offset, &end), 0);
    per_call.push_back(read);
    if (calls == 0) {
      EXPECT_THAT(Reads(mark), ElementsAre(1400));
    }
    all.insert(all.end(), buf.begin(), buf.begin() + read);
    // The next call continues after the bytes actually delivered, not after the buffer size: the
    // offsets are 0, 1400 and 2800.
    offset += read;
  }
  // 1400 fills all but 600 of the buffer; the memory ends within a call.
  EXPECT_THAT(per_call, ElementsAre(1400, 1400, 1296));
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(all, mem_);
}

TEST_F(Dump, OddEndsAndShortAnswers) {
  // An odd count left in the memory: the last byte is read alone.
  Bytes buf(16, 0xEE);
  std::uint32_t read = 0, end = 0;
  ASSERT_EQ(VAPI_GetCoreDump(1, 1, buf.data(), 16, &read, 4093, &end), 0);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), Bytes(mem_.end() - 3, mem_.end()));
  // The byte after the three delivered ones must be untouched, even though the buffer has room for
  // it.
  EXPECT_EQ(buf[3], 0xEE);

  // Answers that carry less than asked: what they carry, never more, and a failure.
  Rom().SetReadLimit(100);
  Bytes big(5000, 0xEE);
  EXPECT_EQ(VAPI_GetCoreDump(1, 1, big.data(), 5000, &read, 0, &end), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  // The count is valid in spite of the error: the caller can keep the 100 bytes that arrived. The
  // end flag stays 0, as the memory goes on.
  EXPECT_EQ(read, 100u);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 100), Bytes(mem_.begin(), mem_.begin() + 100));
  EXPECT_TRUE(std::all_of(big.begin() + 100, big.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(Dump, RefusedArguments) {
  Bytes buf(16);
  std::uint32_t read = 0, end = 0;
  // Indices run from 0 to count - 1, so the count itself is the first invalid one. In the same way
  // 4096 (0x1000) is the first invalid offset of a 4096-byte memory.
  const std::uint32_t count = Device()->auiDevWords[0];
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t expect;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"memory index = count",
       [&] { return VAPI_GetCoreDump(1, static_cast<std::uint8_t>(count), buf.data(), 16, &read, 0, &end); },
       VAPI_ERR_INVALID_MEM_IDX,
       "VAPI_GetCoreDump: Memory index(" + std::to_string(count) + ") out of range(0-" + std::to_string(count - 1) +
           ")\n"},
      {"offset = size", [&] { return VAPI_GetCoreDump(1, 1, buf.data(), 16, &read, 4096, &end); },
       VAPI_ERR_INVALID_OFFSET, "VAPI_GetCoreDump: Invalid offset in memory\noffset = 0x1000, memory indx = 1\n"},
      {"no buffer", [&] { return VAPI_GetCoreDump(1, 1, nullptr, 16, &read, 0, &end); },
       VAPI_ERR_NULL_POINTER_PASSED, "NULL pointer passed\n"},
      {"buffer of 0 bytes", [&] { return VAPI_GetCoreDump(1, 1, buf.data(), 0, &read, 0, &end); },
       VAPI_ERR_INVALID_PARAM, "VAPI_GetCoreDump: Buffer size is 0\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.expect) << c.name;
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.log)) << c.name;
  }
  // All four calls are refused before the preparation, so the device has not received a single
  // command.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Dump, ARunningDeviceThatNeedsNoBootIsNotReportedAsDumped) {
  // Device 0 runs without a boot: reopened, it is up again at once.
  ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  Bytes buf(64);
  // Preset to 5 to show that the call clears both results even when it fails.
  std::uint32_t read = 5, end = 5;
  EXPECT_EQ(VAPI_GetCoreDump(0, 0, buf.data(), 64, &read, 0, &end), VAPI_ERR_NO_COREDUMP_STATE);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(std::atomic_ref(DMGR_GetDevice(0)->uiState).load(), VAPI_DEV_UP);
}

TEST_F(Dump, ABootedDeviceIsReopenedAndReadThroughItsBootRom) {
  Image img;
  img.load = 0x20000;
  img.code = Pattern(3000, 21);
  ASSERT_EQ(VAPI_AssignBootMAC(1, nullptr), 0);
  ASSERT_EQ(BootImage(img.Build()), 0);
  // Marked after the boot, so the list below holds only what the dump sends. It begins with a new
  // MAC assignment, as the reopened device is back in its boot ROM.
  const std::size_t mark = Rom().Commands().size();
  // Memory 0 starts at 0: the code lies at its load address.
  ASSERT_EQ(Device()->auiDevWords[1], 0u);
  Bytes buf(3000, 0);
  std::uint32_t read = 0, end = 0;
  ASSERT_EQ(VAPI_GetCoreDump(1, 0, buf.data(), 3000, &read, 0x20000, &end), 0);
  EXPECT_EQ(State(), VAPI_DEV_PREPARED_MEMREAD);
  EXPECT_THAT(Codes(Sent(mark)), ElementsAre(0x1B, 0x0C, 0x15, 0x0D, 0x0F, 0x04, 0x04));
  EXPECT_EQ(read, 2800u);  // 200 bytes of room are left for the next call
  EXPECT_EQ(end, 0u);
  // The code is still in DSP memory after the reopen; reading a crashed program's memory depends
  // on that.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2800), Bytes(img.code.begin(), img.code.begin() + 2800));
}

TEST_F(Dump, APreparationThatFailsLeavesTheDeviceDown) {
  // 0x15 is the third command of the preparation, so the device has accepted some of the set-up
  // when it fails. The state must still fall back to not up, and no memory read may follow.
  Rom().Refuse(0x15);
  Bytes buf(64);
  std::uint32_t read = 0, end = 0;
  EXPECT_EQ(VAPI_GetCoreDump(1, 1, buf.data(), 64, &read, 0, &end), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(State(), VAPI_DEV_NOT_UP);
  EXPECT_TRUE(Reads(0).empty());
}

}  // namespace
