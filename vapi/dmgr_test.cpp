// The device manager's registry and the library's default data.
#include "vapi/dmgr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Gives each test an initialized, empty registry and leaves it empty again, so the tests do not
// depend on their order.
class Registry : public ::testing::Test {
 protected:
  // A failed init skips the test body, but TearDown still runs.
  void SetUp() override { ASSERT_EQ(DMGR_Init(), 0); }
  // Takes things down from the inside out: channels and conferences while their device is still
  // registered, then the device, then the manager. The channel arrays go last because registered
  // devices point into them.
  void TearDown() override {
    std::int32_t cur = -1;
    while (VapiDevice* d = DMGR_GetNextDevice(&cur)) {
      // Goes through each number without checking for use, since removing a free channel or
      // conference does nothing.
      for (std::uint16_t i = 0; i < d->usChannelCount; ++i) DMGR_RemoveChnl(d, i);
      for (std::uint16_t i = 0; i < VAPI_MAX_CONFERENCES; ++i) DMGR_RemoveConf(d, i);
      DMGR_RemoveDevice(d->uiDevId);
      // Starts again from slot 0 after a removal, as DMGR_GetNextDevice asks of callers that
      // remove what they get.
      cur = -1;
    }
    DMGR_Close();
    for (auto* a : arrays_) std::free(a);
  }
  // Device id with its own channel array.
  std::int32_t Add(std::uint32_t id, std::uint16_t channels = 400) {
    // A local record is enough because the registry copies it. The copy still points to the same
    // channel array, so that array has to outlive this call.
    VapiDevice d{};
    d.uiDevId = id;
    d.usChannelCount = channels;
    // Zeroed entries are null pointers, so the device starts with all its channels free.
    d.papstChannels = static_cast<VapiChannel**>(std::calloc(channels, sizeof(VapiChannel*)));
    // Recorded before the add, so the array is freed even when the device is refused.
    arrays_.push_back(d.papstChannels);
    return DMGR_AddDevice(&d);
  }
  // Owns the channel arrays; the registry only borrows them.
  std::vector<VapiChannel**> arrays_;
};

// Fills the table to its limit, then checks duplicates, reuse of a freed slot and the visiting
// loop.
TEST_F(Registry, DeviceTableFillsUpAndRefusesDuplicates) {
  // Ids are ten times the slot number, so a mix-up of id and slot would show: id 50 sits in slot
  // 5.
  for (std::uint32_t id = 0; id < VAPI_MAX_DEVICES; ++id) ASSERT_EQ(Add(id * 10), 0) << id;
  EXPECT_EQ(Add(999), VAPI_ERR_NOMEM) << "a 21st device";
  // The table is full and id 0 is taken; the duplicate is the error that gets reported.
  EXPECT_EQ(Add(0), VAPI_ERR_DEVICE_EXISTS);

  // The copy is the device: slot index and its supervisor channel's device.
  VapiDevice* d = DMGR_GetDevice(50);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->uiSlot, 5u);
  // The back pointer must lead to the registry's own copy, not to the local record Add passed in.
  EXPECT_EQ(d->stSupvChnl.pstDev, d);

  // A freed slot is reused; a duplicate filed behind the free slot is still refused.
  DMGR_RemoveDevice(30);
  EXPECT_EQ(DMGR_GetDevice(30), nullptr);
  // Slot 3 is free and id 50 sits in slot 5. An add that took the first free slot without scanning
  // the rest would file 50 twice.
  EXPECT_EQ(Add(50), VAPI_ERR_DEVICE_EXISTS);
  EXPECT_EQ(DMGR_GetDevice(50), d);
  EXPECT_EQ(Add(31), 0);
  EXPECT_EQ(DMGR_GetDevice(31)->uiSlot, 3u);
  DMGR_RemoveDevice(12345);  // logged, nothing else

  // Visiting: remove what you got and start again from -1.
  std::int32_t cur = -1;
  int seen = 0;
  while (VapiDevice* x = DMGR_GetNextDevice(&cur)) {
    DMGR_RemoveDevice(x->uiDevId);
    cur = -1;
    ++seen;
  }
  // Twenty were added, 30 was removed and 31 took its place, so the unknown id 12345 removed
  // nothing.
  EXPECT_EQ(seen, 20);
}

// A channel is found by its number on the device and by its connection id. An add must file it
// under both, and a refused add under neither.
TEST_F(Registry, ChannelsAreFiledTwiceOrNotAtAll) {
  ASSERT_EQ(Add(0), 0);
  VapiDevice* d = DMGR_GetDevice(0);
  // 0xFFFF names the device's built-in supervisor channel, although it lies far beyond the channel
  // count.
  EXPECT_EQ(DMGR_GetChnl(0, 0xFFFF), &d->stSupvChnl);
  // Add gives a device 400 channels by default, so 399 is the last valid number.
  EXPECT_EQ(DMGR_GetChnl(0, 400), nullptr);
  EXPECT_EQ(DMGR_GetChnl(7, 0), nullptr) << "no device 7";
  EXPECT_EQ(DMGR_GetChnl(0, 12), nullptr) << "a free channel";

  VapiChannel* a = DMGR_AddChnl(d, 12, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->uiConnId, 3u);
  EXPECT_EQ(DMGR_GetChnl(0, 12), a);
  EXPECT_EQ(DMGR_GetConnection(3), a);

  // Refusals leave nothing filed.
  EXPECT_EQ(DMGR_AddChnl(d, 13, 3), nullptr) << "connection id in use";
  EXPECT_EQ(DMGR_GetChnl(0, 13), nullptr);
  EXPECT_EQ(DMGR_AddChnl(d, 12, 4), nullptr) << "channel in use";
  EXPECT_EQ(DMGR_GetConnection(4), nullptr);
  EXPECT_EQ(DMGR_AddChnl(d, 400, 5), nullptr);
  EXPECT_EQ(DMGR_AddChnl(nullptr, 1, 5), nullptr);

  // Moving keeps the connection, changes the number.
  EXPECT_EQ(DMGR_MoveChnl(d, 3, 3), 0);
  EXPECT_EQ(DMGR_MoveChnl(d, 12, 20), 0);
  EXPECT_EQ(DMGR_GetChnl(0, 12), nullptr);
  // The same record is refiled under the new number, so pointers held by callers stay good across
  // a move.
  EXPECT_EQ(DMGR_GetChnl(0, 20), a);
  EXPECT_EQ(DMGR_GetConnection(3), a);
  VapiChannel* b = DMGR_AddChnl(d, 21, 6);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(DMGR_MoveChnl(d, 20, 21), -1) << "occupied";
  EXPECT_EQ(DMGR_MoveChnl(d, 22, 23), -1) << "empty";
  EXPECT_EQ(DMGR_MoveChnl(d, 20, 400), -1);
  EXPECT_EQ(DMGR_MoveChnl(nullptr, 1, 2), -1);
  // The refused moves left the channel on 21 where it was.
  EXPECT_EQ(DMGR_GetChnl(0, 21), b);

  DMGR_RemoveChnl(d, 20);
  // Removal by channel number must clear the connection id as well.
  EXPECT_EQ(DMGR_GetConnection(3), nullptr);
  EXPECT_EQ(DMGR_GetChnl(0, 20), nullptr);
  DMGR_RemoveChnl(d, 20);  // free: nothing
  DMGR_RemoveChnl(d, 999);
  DMGR_RemoveChnl(nullptr, 1);
}

// The same rule for conferences, which are found by index within a device and by conference id.
TEST_F(Registry, ConferencesAreFiledTwiceOrNotAtAll) {
  ASSERT_EQ(Add(0), 0);
  VapiDevice* d = DMGR_GetDevice(0);
  VapiConference* c = DMGR_AddConf(d, 5, 100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->usConfIndex, 5);
  EXPECT_EQ(c->pstDev, d);
  EXPECT_EQ(DMGR_GetConf(100), c);
  EXPECT_EQ(DMGR_GetConfByIndex(0, 5), c);

  EXPECT_EQ(DMGR_AddConf(d, 5, 101), nullptr) << "index in use";
  EXPECT_EQ(DMGR_GetConf(101), nullptr);
  EXPECT_EQ(DMGR_AddConf(d, 6, 100), nullptr) << "id in use";
  // Reads the device's array directly, to show that the refused id left index 6 empty.
  EXPECT_EQ(d->apstConf[6], nullptr);
  EXPECT_EQ(DMGR_GetConf(100), c);
  // Index 64 is already out of range, both for adding and for looking up.
  EXPECT_EQ(DMGR_AddConf(d, 64, 102), nullptr);
  EXPECT_EQ(DMGR_GetConfByIndex(0, 64), nullptr);
  EXPECT_EQ(DMGR_GetConfByIndex(9, 5), nullptr);

  DMGR_RemoveConf(d, 5);
  EXPECT_EQ(DMGR_GetConf(100), nullptr);
  EXPECT_EQ(DMGR_GetConfByIndex(0, 5), nullptr);
  // An index out of range is ignored on removal.
  DMGR_RemoveConf(d, 70);
}

// The lookups are compared by address, which shows that they return the shared defaults themselves
// and not copies.
TEST_F(Registry, DefaultsAndTheirLookups) {
  const VapiDefaults* def = DMGR_GetDefaults();
  EXPECT_EQ(def->uiResponseTime, 30u);
  EXPECT_EQ(def->uiMaxDevices, 20u);
  EXPECT_EQ(def->uiNumCountries, 2u);
  EXPECT_EQ(DMGR_GetConnDefaults(2), def->pstVoipDefaults);
  EXPECT_EQ(DMGR_GetConnDefaults(7), def->pstFoipDefaults);
  EXPECT_EQ(DMGR_GetConnDefaults(5), nullptr);
  EXPECT_NE(DMGR_GetCountry(1), nullptr);
  // Countries are numbered from 0, so with two of them 2 is the first invalid number. Device types
  // work the same way with 3.
  EXPECT_EQ(DMGR_GetCountry(2), nullptr);
  EXPECT_NE(DMGR_GetDeviceTypeDefaults(2), nullptr);
  EXPECT_EQ(DMGR_GetDeviceTypeDefaults(3), nullptr);
  EXPECT_EQ(DMGR_GetConfDefaults(), def->pstConfDefaults);
  EXPECT_STREQ(DMGR_GetVersionText(), "DSP Voice Library Release 2.3.2, API Version 3.1");
  const auto* voip = static_cast<const VapiVoipParams*>(DMGR_GetConnDefaults(2));
  // Compared with a freshly built default, so the test need not repeat the numbers.
  EXPECT_EQ(voip->stVopena.uSSRC, VCORE_DefaultVoipParams().stVopena.uSSRC);
  EXPECT_EQ(voip->stJbopt.ausWord[1], VCORE_DefaultVoipParams().stJbopt.ausWord[1]);
}

// ---------------------------------------------------------------------------
// Spot checks of the default data.

struct CodecCase {
  // One expected row. The bounds are listed lower first, as in the source tables.
  std::uint8_t type;
  std::size_t codec;
  std::uint32_t supported;
  std::uint16_t code;
  std::uint8_t ranges;
  std::uint8_t lo1, hi1, lo2, hi2;
};

// Works without the fixture: no devices are added, so closing the manager is cleanup enough.
TEST(DefaultData, CodecRows) {
  ASSERT_EQ(DMGR_Init(), 0);
  // Picks rows where the types differ, such as codec 18 with its upper limit of 80 or 30 and codec
  // 24 with code 26 or 27, along with unsupported rows and rows with zero, one and two ranges.
  const CodecCase cases[] = {
      {0, 3, 0, 19, 0, 0, 0, 0, 0},    {0, 18, 1, 8, 1, 10, 80, 0, 0},  {1, 18, 1, 8, 1, 10, 30, 0, 0},
      {2, 18, 1, 8, 1, 10, 30, 0, 0},  {0, 4, 1, 6, 2, 30, 30, 60, 60}, {1, 4, 1, 6, 2, 30, 30, 60, 60},
      {0, 0, 1, 4, 1, 20, 30, 0, 0},   {1, 0, 1, 4, 1, 5, 30, 0, 0},    {0, 15, 1, 7, 1, 5, 30, 0, 0},
      {0, 1, 1, 0, 0, 0, 0, 0, 0},     {1, 22, 0, 0, 0, 0, 0, 0, 0},    {1, 24, 1, 26, 1, 10, 30, 0, 0},
      {2, 24, 1, 27, 1, 10, 30, 0, 0}, {0, 24, 0, 27, 0, 0, 0, 0, 0},   {2, 27, 0, 11, 0, 0, 0, 0, 0},
      {1, 31, 1, 30, 0, 0, 0, 0, 0},   {0, 31, 0, 0, 0, 0, 0, 0, 0},    {1, 16, 1, 20, 1, 20, 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " codec " + std::to_string(c.codec));
    const VapiCodecRow& r = DMGR_GetDeviceTypeDefaults(c.type)->astCodec[c.codec];
    EXPECT_EQ(r.uiSupported, c.supported);
    // Checked for unsupported codecs too: codec 3 on type 0 must keep code 19.
    EXPECT_EQ(r.usDspCode, c.code);
    EXPECT_EQ(r.ucNumRanges, c.ranges);
    EXPECT_EQ(r.astRange[0].ucLower, c.lo1);
    EXPECT_EQ(r.astRange[0].ucUpper, c.hi1);
    EXPECT_EQ(r.astRange[1].ucLower, c.lo2);
    EXPECT_EQ(r.astRange[1].ucUpper, c.hi2);
  }
  // Copies the words into a vector, because comparing two plain arrays would compare their
  // addresses.
  const auto w = [](std::uint8_t t) {
    const auto* d = DMGR_GetDeviceTypeDefaults(t);
    return std::vector<std::uint32_t>(d->auiDevWords, d->auiDevWords + VAPI_DEVICE_WORDS);
  };
  EXPECT_EQ(w(0), (std::vector<std::uint32_t>{3, 0, 0x9000000, 0x8000000, 0, 0x1000000, 0x2000, 0x100000, 0}));
  EXPECT_EQ(w(1), (std::vector<std::uint32_t>{4, 0, 0x9000000, 0x8000000, 0xA00000, 0x1000000, 0x22000, 0x180000,
                                              0x20000}));
  EXPECT_EQ(w(2), w(0));
  DMGR_Close();
}

// Only the first and last segments are listed; in a row with one segment they are the same.
struct ToneCase {
  std::uint32_t country;
  std::size_t row;
  std::uint8_t h6, h7, segs;
  VapiToneSegment first, last;
};

TEST(DefaultData, ToneRows) {
  ASSERT_EQ(DMGR_Init(), 0);
  const ToneCase cases[] = {
      {0, 0, 0, 0xFF, 1, {}, {}},
      {0, 3, 0, 0xFF, 3, {620, 232, 0, 0, 200, 200}, {620, 232, 0, 0, 200, 700}},
      {0, 10, 0, 5, 1, {1400, 232, 0, 0, 200, 200}, {1400, 232, 0, 0, 200, 200}},
      {0, 22, 0, 0xFF, 2, {1000, 232, 1020, 232, 400, 400}, {1000, 232, 1020, 232, 400, 2000}},
      {0, 40, 1, 0, 1, {440, 212, 0, 0, 300, 300}, {440, 212, 0, 0, 300, 300}},
      {0, 49, 0, 0xFF, 1, {697, 220, 1209, 200, 100, 0}, {697, 220, 1209, 200, 100, 0}},     // 1
      {0, 58, 0, 0xFF, 1, {941, 220, 1336, 200, 100, 0}, {941, 220, 1336, 200, 100, 0}},     // 0
      {0, 59, 0, 0xFF, 1, {941, 220, 1209, 200, 100, 0}, {941, 220, 1209, 200, 100, 0}},     // *
      {0, 60, 0, 0xFF, 1, {941, 220, 1477, 200, 100, 0}, {941, 220, 1477, 200, 100, 0}},     // #
      {0, 63, 0, 0xFF, 3, {950, 232, 0, 0, 330, 0}, {1800, 232, 0, 0, 330, 1000}},
      {0, 69, 1, 0, 1, {770, 220, 1336, 200, 100, 100}, {770, 220, 1336, 200, 100, 100}},    // 5
      {0, 77, 1, 0, 1, {697, 220, 1633, 200, 100, 100}, {697, 220, 1633, 200, 100, 100}},    // A
      {0, 80, 1, 0, 1, {941, 220, 1633, 200, 100, 100}, {941, 220, 1633, 200, 100, 100}},    // D
      {0, 83, 1, 0, 1, {941, 170, 1633, 150, 60, 60}, {941, 170, 1633, 150, 60, 60}},
      {0, 84, 1, 0, 1, {941, 220, 1336, 200, 60, 100}, {941, 220, 1336, 200, 60, 100}},
      {1, 0, 0, 1, 1, {}, {}},
      {1, 4, 0, 1, 4, {350, 100, 440, 100, 100, 0}, {350, 100, 440, 100, 0, 100}},
      {1, 7, 0, 0xFF, 2, {400, 100, 25, 100, 400, 200}, {400, 100, 25, 100, 400, 260}},
      {1, 9, 1, 0, 1, {440, 212, 0, 0, 300, 300}, {440, 212, 0, 0, 300, 300}},
      {1, 10, 0, 0, 0, {}, {}},
      {1, 84, 0, 0, 0, {}, {}},
  };
  // Compares the raw bytes, so a difference in any field counts.
  auto same = [](const VapiToneSegment& a, const VapiToneSegment& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE("country " + std::to_string(c.country) + " row " + std::to_string(c.row));
    const VapiToneRow& r = DMGR_GetCountry(c.country)->astTone[c.row];
    // Or-ing the fields gives 0 only if each of them is 0, so one check covers them all.
    EXPECT_EQ(r.ucDirection | r.ucH1 | r.usH2 | r.ucH3 | r.usH4 | r.ucH5, 0);
    EXPECT_EQ(r.ucH6, c.h6);
    EXPECT_EQ(r.ucH7, c.h7);
    EXPECT_EQ(r.ucSegCount, c.segs);
    EXPECT_TRUE(same(r.astSeg[0], c.first));
    // With no segments, segs - 1 would index before the array, so the zeroed first segment is
    // checked instead. With three segments this reads index 2.
    EXPECT_TRUE(same(r.astSeg[c.segs > 0 ? c.segs - 1 : 0], c.segs > 0 ? c.last : c.first));
  }
  const auto& t = DMGR_GetCountry(0)->astTone;
  // Rows 19 and 37 are assigned together with row 11 and must equal it in full.
  EXPECT_EQ(std::memcmp(&t[11], &t[19], sizeof t[11]), 0);
  EXPECT_EQ(std::memcmp(&t[11], &t[37], sizeof t[11]), 0);

  // Both countries carry the caller-ID defaults.
  for (std::uint32_t k : {0u, 1u}) {
    const VapiCountry* c = DMGR_GetCountry(k);
    EXPECT_EQ(c->stCidGen.ucA1, 182);
    EXPECT_EQ(c->stCidGen.usC2, 2750);
    EXPECT_EQ(c->stCidGen.usD7, 300);
    EXPECT_EQ(c->stCidGen.ucE0, 40);
    EXPECT_EQ(c->stCidGen.acText[0], 'a');
    EXPECT_EQ(c->stCidDet.usT12, 112);
    EXPECT_EQ(c->stCidDet.ucT9, 13);
  }
  DMGR_Close();
}

TEST(DefaultData, ConferenceDefaults) {
  ASSERT_EQ(DMGR_Init(), 0);
  const VapiConfDefaults* c = DMGR_GetConfDefaults();
  EXPECT_EQ(c->uiWord, 1u);
  EXPECT_EQ(c->stConfParams.uiSend, 0u);
  EXPECT_EQ(c->stConfParams.ausValue[1], 0xFE48);
  // The last of the ten values, so a copy that stopped short would show here.
  EXPECT_EQ(c->stConfParams.ausValue[9], 200);
  EXPECT_EQ(c->stPartOptions.ucModeC, 2);
  EXPECT_EQ(c->stPartOptions.usE, 176);
  EXPECT_EQ(c->stPartOptions.usH, 0xFFB0);
  EXPECT_EQ(c->stPartOptions.usJ, 0xFFB0);
  DMGR_Close();
}

// Needs no DMGR_Init, only VCORE_InitStats, which has to come before the first count.
TEST(Stats, CountersAndTheirPrint) {
  VCORE_InitStats();
  VCORE_CountStat(VapiStat::Sent, 1);
  VCORE_CountStat(VapiStat::Queued, 2);
  // A negative delta lowers a counter: 2 queued minus 1 leaves the 1 printed below.
  VCORE_CountStat(VapiStat::Queued, -1);
  ::testing::internal::CaptureStdout();
  VCORE_PrintStats();
  // The exact text is compared, so the order of the lines matters as well as the values. It
  // follows neither the struct nor the enum.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vapi_frames_completed=0\nvapi_frames_queued=1\napi_frames_received=0\napi_error_frames_received=0\n"
            "api_frames_sent=1\n");
  // A second init sets the counters back to zero.
  VCORE_InitStats();
  EXPECT_EQ(VCORE_GetStats().api_frames_sent, 0u);
  VCORE_CloseStats();
}

}  // namespace
