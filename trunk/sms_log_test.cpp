/*
 * Checks the log line end to end by reading back what reaches console channel 0. The fixture opens
 * that channel afresh for each test and restores the module's trace level afterwards, since the
 * level is global and would affect other tests.
 */
#include "trunk/sms_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/console_channels.h"

namespace {

class SmsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
    saved_ = UT_TraceLevels[UT_MOD_APP].load();
  }
  void TearDown() override {
    UT_TraceLevels[UT_MOD_APP].store(saved_);
    chan_out_init();
  }
  static std::string Take() {
    static char buf[16384];
    const int n = chan_out_read(0, buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::uint8_t saved_ = 6;
};

// "<SSSS.UUUUUU> " then the text, only where the module's level allows.
TEST_F(SmsLogTest, StampedLineAtItsLevel) {
  struct Case {
    int moduleLevel, lineLevel;
    bool prints;
  } cases[] = {{1, 1, true}, {6, 1, false}, {6, 6, true}, {1, 6, true}, {2, 1, false}};
  for (const auto& c : cases) {
    UT_TraceLevels[UT_MOD_APP].store(static_cast<std::uint8_t>(c.moduleLevel));
    EXPECT_EQ(smsLog(SMS_LOG_MOD, c.lineLevel, "[SMS] port %d\n", 3), 0);
    const std::string out = Take();
    if (c.prints) {
      // The seconds are padded with blanks to four places, so 7 appears as three blanks and a 7;
      // only the last place must be a digit.
      EXPECT_TRUE(std::regex_match(out, std::regex("<[ 0-9]{3}[0-9]\\.[0-9]{6}> \\[SMS\\] port 3\n"))) << out;
    } else {
      EXPECT_EQ(out, "") << c.moduleLevel << " " << c.lineLevel;
    }
  }
  // One past the last module: refused before the level table is indexed.
  EXPECT_EQ(smsLog(UT_MOD_COUNT, 6, "x"), 0);
}

}  // namespace
