#include "trunk/sms_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// What the 0xB9 report takes of a port's current slot.
TEST(SmsStore, CurrentSlotInfo) {
  std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
  std::snprintf(g_smsMsgStore[31].stamp, SMS_STAMP_SIZE, "12270514");
  std::snprintf(g_smsMsgStore[31].centre, SMS_NUM_SIZE, "0421200");
  struct Case {
    int slot;
    std::size_t size;
    int result;
    std::string stamp, centre;
  } cases[] = {
      {31, 32, 0, "12270514", "0421200"},
      {31, 5, 0, "12270514", "0421"},  // cut to the room given
      {-1, 32, -1, "xxxxxxxx", "kept"},
      {32, 32, -1, "xxxxxxxx", "kept"},  // never a slot outside 0..31
  };
  for (const auto& c : cases) {
    smsCurMsgId[6] = c.slot;
    char stamp[8];
    std::memset(stamp, 'x', sizeof stamp);
    char centre[32] = "kept";
    EXPECT_EQ(SMS_CurrentSlotInfo(6, stamp, centre, c.size), c.result) << c.slot;
    EXPECT_EQ(std::string(stamp, 8), c.stamp);
    EXPECT_EQ(std::string(centre), c.centre);
  }
  EXPECT_EQ(SMS_CurrentSlotInfo(8, nullptr, nullptr, 0), -1);
  smsCurMsgId[6] = -1;
}

}  // namespace
