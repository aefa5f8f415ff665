// What a protocol 1 centre sends over a line, as the DSP hands it on: a
// sequence of events fed to the receiver, with SMS ticks run between them
// so that the senders and the store's steps run too. Byte 0 picks the
// call's status at start (and with it the direction); then each event is
//   [status pick][ticks after it][length][that many data bytes],
// the status pick 0 = good (0), 1 = good (3), other = that value as a
// reception error.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"
#include "trunk/sms_p1.h"

namespace {

constexpr int kPort = 3;
// Byte 0 modulo the array's size picks one; those with bit 7 set start as a send, the others as a
// reception.
constexpr std::uint8_t kStart[] = {SMS_ST_ANSWERED, SMS_ST_RCV_LAST, SMS_ST_RCV_MORE, SMS_ST_REL_RCVD,
                                   SMS_ST_DIALLING, SMS_ST_EST_RCVD, SMS_ST_DATA_SENT, SMS_ST_ACK_RCVD};

int NoDsp(std::uint32_t, std::uint8_t, GtlMessage*) { return 0; }

// Timers, port state and the store outlive one input, so every port is cleared, not just kPort.
// Otherwise an outcome would depend on the inputs run before it and could not be repeated from its
// own bytes.
void Reset() {
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
    smsTimerStop("sms", p);
    smsClearPortState(p);
    smsCurMsgId[p] = -1;
  }
  std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
}

// Looks at every slot, not only the call's first. strnlen returns the field size when it finds no
// NUL, which is what both text tests catch.
void Check() {
  for (const SmsMsgSlot& s : g_smsMsgStore) {
    if (s.partCount > SMS_MAX_PARTS) fuzz::Fail("more than ten parts");
    if (strnlen(s.text, SMS_TEXT_SIZE) >= SMS_TEXT_SIZE) fuzz::Fail("a text without its NUL");
    if (strnlen(s.peer, SMS_NUM_SIZE) >= SMS_NUM_SIZE) fuzz::Fail("a peer number without its NUL");
    // partCount includes the first slot, parts lists only the further ones: a count of 3 checks
    // parts[0] and parts[1], a count of 0 or 1 checks none.
    for (int i = 0; i + 1 < s.partCount && i < SMS_MAX_PARTS - 1; ++i)
      if (s.parts[i] >= SMS_MAX_SLOTS) fuzz::Fail("a part outside the store");
  }
  const SmsTimer t = smsTimerRunning(kPort);
  if (t.flag && (t.ticks < 0 || t.ticks > SMS_P1_T_DIAL_INVALID)) fuzz::Fail("a timer no step arms");
}

fuzz::Bytes Ev(std::uint8_t status, std::uint8_t ticks, fuzz::Bytes data) {
  fuzz::Bytes b = {status, ticks, static_cast<std::uint8_t>(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

fuzz::Bytes Cat(std::initializer_list<fuzz::Bytes> parts) {
  fuzz::Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes tpdu = {0x04, 0x04, 0x91, 0x21, 0x43, 0x00, 0x00, 0x62, 0x21, 0x72, 0x01,
                            0x03, 0x00, 0x00, 0x05, 0xE8, 0x32, 0x9B, 0xFD, 0x06};
  // The same 20 bytes (0x14) follow both headers; only bit 7 of the type byte differs, 0x91
  // against 0x11.
  fuzz::Bytes data = {0x91, static_cast<std::uint8_t>(tpdu.size())}, more = {0x11, static_cast<std::uint8_t>(tpdu.size())};
  data.insert(data.end(), tpdu.begin(), tpdu.end());
  more.insert(more.end(), tpdu.begin(), tpdu.end());
  fuzz::WriteSeedsIfAsked({
      Cat({{0}, Ev(0, 20, data), Ev(0, 5, {0x14, 0x00})}),
      Cat({{0}, Ev(0, 20, more), Ev(0, 20, {0x11, 0x03, 0x00, 0xD0, 0x65}), Ev(0, 5, {0x14, 0x00})}),
      Cat({{0}, Ev(7, 40, data), Ev(2, 40, data), Ev(9, 40, data)}),
      Cat({{0}, Ev(0, 40, {0x12, 0x01, 0x00}), Ev(0, 40, {0x12, 0x01, 0x44})}),
      Cat({{1}, Ev(0, 40, {0x16, 0x02, 0x00, 0x00}), Ev(1, 40, {0x19, 0x00})}),
      Cat({{4}, Ev(0, 20, {0x13, 0x00}), Ev(0, 20, {0x15, 0x00}), Ev(0, 40, {0x14, 0x00})}),
      Cat({{6}, Ev(0, 20, {0x16, 0x02, 0x00, 0x41}), Ev(0, 40, {0x12, 0x01, 0x05})}),
      Cat({{0}, Ev(0, 10, {0x91, 0x30, 0x04})}),
  });
  fuzz::Isolate();
  // Holds for all inputs: DSP commands end in NoDsp, which answers 0.
  smsPassThruSeam() = NoDsp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reset();
  fuzz::Reader in(data, size);
  const std::uint8_t start = kStart[in.U8() % sizeof kStart];
  SmsMsgSlot& first = g_smsMsgStore[0];
  first.occupied = 1;
  first.port = kPort;
  first.direction = start & 0x80 ? SMS_DIR_SEND : SMS_DIR_RECEIVED;
  std::strcpy(first.peer, "0421200");
  std::strcpy(first.text, "hi");
  first.textLen = first.rlen = 2;
  smsCurMsgId[kPort] = 0;
  smsSelectProtocol(kPort, 1);
  smsStatus[kPort] = start;
  // Sixteen events of at most 63 ticks keep one input to 1008 ticks.
  for (int e = 0; e < 16 && in.left() > 0; ++e) {
    SmsEvtMsg m{};
    const std::uint8_t pick = in.U8();
    m.type = SMS_EVT_CID_DETECTED;
    m.port = kPort;
    // Pick 1 becomes 3, so a status of 1 cannot occur; 7 stays 7, and 255 still fits as a positive
    // value.
    m.status = static_cast<std::int16_t>(pick == 0 ? 0 : pick == 1 ? 3 : pick);
    const int ticks = in.U8() % 64;
    const auto bytes = in.Take(in.U8());
    m.length = static_cast<std::uint16_t>(bytes.size());
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(m.data, bytes.data(), bytes.size());
    // The size counts 8 bytes ahead of the data: 22 data bytes give 30.
    smsDispatch(m, static_cast<long>(8 + bytes.size()));
    // Checked before the ticks as well, so that a failure points to the event or to a timed step.
    Check();
    for (int t = 0; t < ticks; ++t) smsTimerTick();
    Check();
  }
  return 0;
}
