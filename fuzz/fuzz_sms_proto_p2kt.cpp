// What a centre sends on the line, as the receivers of protocol 2 and of
// the KT protocol get it: a run of SMS events for one port in an SMS call,
// with SMS ticks between them so that the timed steps run too. Byte 0 picks
// the protocol (bit 0: 0 protocol 2, 1 KT) and the call's state at the
// start (bits 1-4), byte 1 the port. Then events, each an operation byte:
// 0 data (a 16-bit status, a length byte, the bytes), 1 a first piece of a
// split message (status with bit 7, a length byte, the bytes), 2 a CAS
// tone, 3 ticks (a byte, times 4). The DSP sends go nowhere.
#include <algorithm>
#include <cstring>
#include <span>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_services.h"
#include "platform/ut_trace.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"
#include "trunk/sms_kt.h"
#include "trunk/sms_p2.h"

namespace {

constexpr std::uint8_t kStates[] = {SMS_ST_RCV_OPEN, SMS_ST_ANSWERED, SMS_ST_RCV_LAST, SMS_ST_RCV_MORE,
                                    SMS_ST_REL_RCVD, SMS_ST_DIALLING, SMS_ST_EST_RCVD, SMS_ST_ENQ_SENT,
                                    SMS_ST_DATA_SENT, SMS_ST_CAS_ACK, SMS_ST_ACK_RCVD, SMS_ST_CAM_RCVD,
                                    SMS_ST_ACKF_SENT};
constexpr int kMaxEvents = 64;
constexpr int kMaxTicks = 4000;
tkrb::test::SimRoot* g_root = nullptr;

int NoDsp(std::uint32_t, std::uint8_t, GtlMessage*) { return 0; }
std::int32_t NoChannel(std::uint8_t) { return 0; }
std::uint8_t NoDestroy(std::uint8_t) { return 0; }
std::int32_t NoPassThru(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t NoGain(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }

void Check(int port) {
  const std::uint8_t st = smsStatus[port].load();
  bool known = st == 0;
  for (const std::uint8_t s : kStates) known = known || s == st;
  if (!known) fuzz::Fail("an SMS status no step sets: " + std::to_string(st));
  std::size_t joined = 0;
  smsJoinPending_P2(port, &joined);
  if (joined > SMS_P2_JOIN_SIZE) fuzz::Fail("a joined message past its buffer");
  if (const SmsMsgSlot* s = smsPortSlot(port)) {
    if (s->partCount > SMS_MAX_PARTS) fuzz::Fail("more parts than a message holds");
    if (strnlen(s->text, SMS_TEXT_SIZE) == SMS_TEXT_SIZE) fuzz::Fail("a text without its end");
  }
}

void StartCall(int port, int protocol, std::uint8_t state) {
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
  smsInitStore();
  PSTN_ClearLineActions();
  PSTN_ClearSentEvents();
  smsSelectProtocol(port, protocol);
  const int id = smsAllocMsg();
  SmsMsgSlot* s = smsSlot(id);
  if (!s) fuzz::Fail("no slot in an empty store");
  s->port = static_cast<std::uint8_t>(port);
  s->direction = state & 0x80 ? SMS_DIR_SEND : SMS_DIR_RECEIVED;
  if (s->direction == SMS_DIR_SEND) {
    std::strcpy(s->peer, "5");
    s->peerLen = 1;
    std::strcpy(s->second, "5");
    s->secondLen = 1;
    std::strcpy(s->text, "hello");
    s->textLen = s->rlen = 5;
    s->dcs = 0xF4;
  }
  smsCurMsgId[port] = id;
  smsStatus[port] = state;
}

void Post(int port, std::int16_t status, std::span<const std::uint8_t> bytes) {
  SmsEvtMsg m{};
  m.type = SMS_EVT_CID_DETECTED;
  m.port = port;
  m.status = status;
  m.length = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), SMS_EVT_DATA_MAX));
  if (m.length) std::memcpy(m.data, bytes.data(), m.length);
  smsDispatch(m, static_cast<long>(8 + m.length));
}

fuzz::Bytes Data(std::uint16_t status, const fuzz::Bytes& d) {
  fuzz::Bytes b{0, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status),
                static_cast<std::uint8_t>(d.size())};
  b.insert(b.end(), d.begin(), d.end());
  return b;
}
fuzz::Bytes Piece(const fuzz::Bytes& d) {
  fuzz::Bytes b{1, 0x80, static_cast<std::uint8_t>(d.size())};
  b.insert(b.end(), d.begin(), d.end());
  return b;
}
fuzz::Bytes Ticks(int n) { return {3, static_cast<std::uint8_t>(n / 4)}; }
fuzz::Bytes Seed(int kt, int stateIdx, std::initializer_list<fuzz::Bytes> events) {
  fuzz::Bytes b{static_cast<std::uint8_t>(kt | stateIdx << 1), 3};
  for (const auto& e : events) b.insert(b.end(), e.begin(), e.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes mt = {0x11, 0x0B, 0x09, 0x00, 0x13, 0x02, 0x00, 'h', 'i', 0x15, 0x01, 0x00, '5'};
  const fuzz::Bytes ack = {0x14, 0x06, 0x04, 0x00, 0x1F, 0x01, 0x00, 0x85};
  const fuzz::Bytes ktMsg = {0xD2, 0x0C, 0x04, 0x02, '3', '4', 0x05, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00};
  fuzz::WriteSeedsIfAsked({
      // Protocol 2: a reception, a split INFO_MT, a send acknowledged.
      Seed(0, 1, {Ticks(20), Data(0, mt), Ticks(20), Data(0, {0x17, 0x02, 0x00, 0x00}), Ticks(400)}),
      Seed(0, 1, {Piece(fuzz::Bytes(mt.begin(), mt.begin() + 9)), Data(3, {0x11, 0x04, 0x15, 0x01, 0x00, '5'}),
                  Ticks(800)}),
      Seed(0, 5, {Data(0, {0x00, 0x02, 0x00, 0x00}), Ticks(100), Data(0, ack), Ticks(400)}),
      Seed(0, 8, {Data(0, {0x13, 0x02, 0x00, 0x00}), Data(0, {0x16, 0x02, 0x00, 0x00}), Ticks(1000)}),
      // KT: CAS, CAM, a message with more and its last part, a release.
      Seed(1, 1, {Data(8, {}), Ticks(8), Data(0, {0x00, 0x03, 0x02, 0x01, 0x01}), Ticks(100), Data(0, ktMsg),
                  Ticks(20), Data(0, {0x52, 0x03, 0x05, 0x01, 'x'}), Ticks(300)}),
      Seed(1, 5, {Data(8, {}), Data(0, {0x00, 0x03, 0x02, 0x01, 0x03}), Ticks(8), Data(0, {0x06, 0x03, 0x0D, 0x01, 0x31}),
                  Data(0, {0x08, 0x03, 0x0E, 0x01, 0x01}), Ticks(40)}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  smsPassThruSeam() = NoDsp;
  PstnLineOps& ops = PSTN_LineOps();
  ops.create_channel = NoChannel;
  ops.destroy_channel = NoDestroy;
  ops.pass_thru_cmd = NoPassThru;
  ops.tx_gain = NoGain;
  UT_TraceLevels[UT_MOD_APP].store(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  const std::uint8_t head = r.U8();
  const int protocol = head & 1 ? 3 : 2;
  const std::uint8_t state = kStates[(head >> 1 & 0x0F) % std::size(kStates)];
  const int port = r.U8() % PSTN_MAX_PORTS;
  StartCall(port, protocol, state);
  int ticks = 0;
  for (int e = 0; e < kMaxEvents && r.left() > 0; ++e) {
    switch (r.U8() & 3) {
      case 0: {
        const auto status = static_cast<std::int16_t>(r.U16());
        Post(port, status, r.Take(r.U8()));
        break;
      }
      case 1: {
        const auto status = static_cast<std::int16_t>(0x80 | (r.U8() & 0x03));
        Post(port, status, r.Take(r.U8()));
        break;
      }
      case 2: Post(port, SMS_EVT_STATUS_CAS, {}); break;
      default:
        for (int n = r.U8() * 4; n > 0 && ticks < kMaxTicks; --n, ++ticks) smsTimerTick();
        break;
    }
    Check(port);
  }
  return 0;
}
