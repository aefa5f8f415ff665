/*
 * Checks the trace level presets, the length limit on trace texts and where each printer sends its
 * output. The level bytes are shared by the whole process, so a test that changes them first sets
 * them to a known value and puts 6 back at its end. The printer tests open console channel 0
 * themselves and read back what was queued. One test needs a process in which the log semaphore
 * does not exist yet, so no UT_Init may come before it.
 */
#include "platform/ut_trace.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "platform/ut_init.h"

namespace {

// The level bytes as this program starts, before any test changes them.
const std::array<int, UT_MOD_COUNT> kStartLevels = [] {
  // Runs during static initialisation, before main starts any test. The level bytes are
  // constant-initialised, so they already hold their start values here.
  std::array<int, UT_MOD_COUNT> a{};
  for (int m = 0; m < UT_MOD_COUNT; ++m) a[m] = UT_TraceLevels[m].load();
  return a;
}();

std::array<int, UT_MOD_COUNT> Levels() {
  std::array<int, UT_MOD_COUNT> a{};
  for (int m = 0; m < UT_MOD_COUNT; ++m) a[m] = UT_TraceLevels[m].load();
  return a;
}

void SetAll(int v) {
  for (auto& b : UT_TraceLevels) b.store(static_cast<std::uint8_t>(v));
}

TEST(UtTraceLevels, AllSixAtStart) { EXPECT_EQ(kStartLevels, (std::array<int, 6>{6, 6, 6, 6, 6, 6})); }

struct PresetCase {
  int preset;
  int level;
  std::array<int, UT_MOD_COUNT> expect;  // from all bytes at 9
};

TEST(UtSetDebugLevel, PresetTable) {
  const PresetCase cases[] = {
      {0, 2, {6, 6, 6, 6, 2, 9}}, {1, 2, {1, 6, 6, 6, 2, 9}}, {2, 2, {6, 3, 6, 6, 2, 9}},
      {3, 2, {1, 1, 6, 6, 2, 9}}, {4, 2, {1, 1, 1, 6, 2, 9}}, {5, 2, {1, 6, 6, 1, 2, 9}},
      {6, 4, {1, 1, 1, 1, 4, 9}}, {7, 1, {9, 9, 9, 9, 9, 1}}, {7, 6, {9, 9, 9, 9, 9, 6}},
      {7, 3, {9, 9, 9, 9, 9, 9}}, {7, 0, {9, 9, 9, 9, 9, 9}}, {8, 1, {9, 9, 9, 9, 9, 9}},
      {255, 1, {9, 9, 9, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("preset " + std::to_string(c.preset) + " level " + std::to_string(c.level));
    // No preset and no level in the table writes 9, so a 9 left afterwards proves that the byte
    // was not touched.
    SetAll(9);
    UT_SetDebugLevel(static_cast<std::uint8_t>(c.preset), static_cast<std::uint8_t>(c.level));
    EXPECT_EQ(Levels(), c.expect);
  }
  SetAll(6);
}

TEST(UtSetDebugLevel, FromTheStartValues) {
  SetAll(6);
  UT_SetDebugLevel(7, 3);
  EXPECT_EQ(Levels(), (std::array<int, 6>{6, 6, 6, 6, 6, 6}));
  UT_SetDebugLevel(7, 1);
  EXPECT_EQ(Levels(), (std::array<int, 6>{6, 6, 6, 6, 6, 1}));
  // Preset 4 writes 1, 1, 1, 6 and the level 2 but keeps the application byte, so the 1 from the
  // call before survives.
  UT_SetDebugLevel(4, 2);
  EXPECT_EQ(Levels(), (std::array<int, 6>{1, 1, 1, 6, 2, 1}));
  SetAll(6);
}

class UtTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
  }
  void TearDown() override { chan_out_init(); }
  static std::string Take() {
    // As large as the 16384 passed to chan_out_open in SetUp, because the read is called without a
    // size.
    static char buf[16384];
    const int n = chan_out_read(0, buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// vsnprintf reports the full length even when the buffer cuts the text, so 151 and 500 are both
// refused. An empty text also returns 0, the same value as a dropped one.
TEST_F(UtTraceTest, TextOfMoreThan150CharactersIsDropped) {
  for (int len : {0, 1, 149, 150, 151, 152, 500}) {
    SCOPED_TRACE(len);
    const std::string text(static_cast<std::size_t>(len), 'T');
    const int queued = UT_Trace(UT_MOD_APP, 6, "%s", text.c_str());
    if (len <= 150) {
      EXPECT_EQ(queued, len);
      EXPECT_EQ(Take(), text);
    } else {
      EXPECT_EQ(queued, 0);
      EXPECT_EQ(Take(), "");
    }
  }
}

// The 9 bytes are "50%" (3), a space (1), "%s%n" (4) and the line end (1).
TEST_F(UtTraceTest, FormattedTextIsPrintedVerbatim) {
  // A per cent sign in the formatted text must not be formatted again.
  EXPECT_EQ(UT_Trace(UT_MOD_UT, 1, "%d%% %s\n", 50, "%s%n"), 9);
  EXPECT_EQ(Take(), "50% %s%n\n");
}

// The presets are written under the log semaphore once the utility layer
// runs; before that each call says the semaphore is missing and still
// writes the bytes.
TEST(UtSetDebugLevel, LogSemaphoreBeforeAndAfterInit) {
  SetAll(6);
  testing::internal::CaptureStdout();
  UT_SetDebugLevel(7, 1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "UT_SemWait:SSem pointer is NULL\nUT_SemPost:SSem pointer is NULL\n");
  EXPECT_EQ(UT_TraceLevels[UT_MOD_APP].load(), 1);

  ASSERT_EQ(UT_Init(), 0);
  testing::internal::CaptureStdout();
  // The application byte goes from 1 back to 6, then preset 1 writes 1, 6, 6, 6 and 2 and keeps
  // that 6.
  UT_SetDebugLevel(7, 6);
  UT_SetDebugLevel(1, 2);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Levels(), (std::array<int, 6>{1, 6, 6, 6, 2, 6}));
  UT_Close();
  SetAll(6);
}

TEST(UtErrorLog, PrintsOnStandardOutputWithTheSameRule) {
  // The channel is open so that a text queued there by mistake would show up in the read at the
  // end.
  chan_out_init();
  ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
  const std::string ok(150, 'E');
  const std::string too_long(151, 'E');
  testing::internal::CaptureStdout();
  UT_ErrorLog(UT_MOD_API, "%s", ok.c_str());
  UT_ErrorLog(UT_MOD_API, "%s", too_long.c_str());
  // The text is an argument, not the format, so both per cent signs come out.
  UT_ErrorLog(UT_MOD_API, "%s", "a%%b\n");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ok + "a%%b\n");
  char buf[256];
  EXPECT_EQ(chan_out_read(0, buf), 0) << "nothing goes to the console channel";
  chan_out_init();
}

}  // namespace
