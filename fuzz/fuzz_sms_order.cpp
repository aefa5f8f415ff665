// The address block of the call server's SMS send order (IE 0x55, up to 191
// bytes as the gateway copies it, ending at its first NUL), taken into a
// message slot: byte 0 the protocol, then the block. Every number taken
// must stay within its field and keep its NUL, at most five further
// addresses, and the frame length of the slot must agree with the builder.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "trunk/sms_delivery.h"
#include "trunk/sms_frames.h"

namespace {

constexpr int kPort = 2;
constexpr int kSlot = 0;

void CheckNumber(const char* field, std::uint8_t len) {
  const std::size_t n = strnlen(field, SMS_NUM_SIZE);
  if (n >= SMS_NUM_SIZE) fuzz::Fail("a number without its NUL");
  if (n != len) fuzz::Fail("a number's length is not its own");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      {1},
      {1, 3, '5', '5', '5'},
      {3, 1, '1', 2, '2', '2', 1, '3', 1, '4', 1, '5', 1, '6', 1, '7'},
      {2, 2, '1', '1', 5, '2', '2'},
      {1, 40, '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7',
       '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7', '7'},
  });
  fuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const int protocol = in.U8() % 3 + 1;
  // The gateway hands the block on as text: at most 191 bytes, to its NUL.
  const auto rest = in.Take(191);
  std::vector<char> block(rest.begin(), rest.end());
  block.push_back(0);
  const std::size_t length = std::strlen(block.data());

  std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
  smsCurMsgId[kPort] = kSlot;
  SmsMsgSlot& s = g_smsMsgStore[kSlot];
  s.occupied = 1;
  const int more = smsTakeAddressBlock(&s, block.data(), length);
  if (more > SMS_MAX_MORE_ADDR || more < -1) fuzz::Fail("further addresses out of range");
  if (s.moreAddrCount > SMS_MAX_MORE_ADDR) fuzz::Fail("more than five further addresses");
  if (more >= 0 && s.moreAddrCount != more) fuzz::Fail("the count is not what was taken");
  CheckNumber(s.peer, s.peerLen);
  for (int i = 0; i < s.moreAddrCount; ++i) CheckNumber(s.moreAddr[i], s.moreAddrLen[i]);

  std::memcpy(s.text, "text", 5);
  s.textLen = s.rlen = 4;
  const int want = smsTlRecordLength(s, protocol);
  std::uint8_t out[SMS_TL_BUF_SIZE];
  const std::uint8_t* r = protocol == 1   ? smsBuildTl_P1(out, kPort)
                          : protocol == 2 ? smsBuildTl_P2(out, kPort)
                                          : smsBuildTl_KT(out, kPort);
  if ((r != nullptr) != (want > 0)) fuzz::Fail("built where refused, or refused where it fits");
  if (r && out[0] > SMS_TL_MAX_RECORD) fuzz::Fail("record length");
  smsCurMsgId[kPort] = -1;
  return 0;
}
