// The DSP's SMS data indication (function code 0x8805) as the library
// hands it to smsDataEvtCB, and any message the SMS event queue may hold,
// through the event thread's reader and dispatch. Byte 0 picks the mode
// (even: an indication, odd: a raw queue message), byte 1 the port (which
// may be out of range). An indication: bytes 2-3 its word count (which may
// claim more words than the record holds), then its words. A raw message:
// bytes 2-3 the message type, then its bytes behind the type. The port's
// protocol set checks what reaches it.
#include <sys/msg.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tests/support/sim_root.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"
#include "trunk/sms_queue.h"

namespace {

void Check(int port, const SmsEvtMsg* m) {
  if (port < 0 || port >= PSTN_MAX_PORTS) fuzz::Fail("a step for port " + std::to_string(port));
  if (!m || m->length > SMS_EVT_DATA_MAX) fuzz::Fail("an event longer than its data field");
  // Every byte the step may read is inside the message.
  volatile std::uint8_t sum = 0;
  for (std::size_t i = 0; i < m->length; ++i) sum = static_cast<std::uint8_t>(sum + m->data[i]);
}
int Start(int) { return 0; }
void Tx(int port, const SmsEvtMsg* m) { Check(port, m); }
int Rx(int port, const SmsEvtMsg* m) {
  Check(port, m);
  return 0;
}
const SmsProtocolOps kChecking{1, Start, Tx, Rx};
tkrb::test::SimRoot* g_root = nullptr;

fuzz::Bytes Indication(std::uint8_t port, const std::vector<std::uint16_t>& words) {
  fuzz::Bytes b{0, port, 0, static_cast<std::uint8_t>(words.size())};
  for (std::uint16_t w : words) {
    b.push_back(static_cast<std::uint8_t>(w >> 8));
    b.push_back(static_cast<std::uint8_t>(w));
  }
  return b;
}

fuzz::Bytes Raw(std::uint8_t type, std::uint8_t port, std::uint16_t length, const fuzz::Bytes& data) {
  fuzz::Bytes b{1, 0, 0, type, port, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Indication(3, {0, 0x0055, 0x0000, 0x3412, 0x7856, 0x0091}),
      Indication(1, {0, 0x0055}),
      Indication(7, std::vector<std::uint16_t>(128, 0x4142)),
      Raw(11, 2, 4, {0x93, 0x02, 0x00, 0x00}),
      Raw(8, 5, 0, {}),
      Raw(5, 0, 300, {1, 2, 3}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (smsQueueOpen() < 0) fuzz::Fail("no SMS queue");
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsSetPortOps(p, &kChecking);
  UT_TraceLevels[UT_MOD_APP].store(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  const bool raw = r.U8() & 1;
  const int port = static_cast<std::int8_t>(r.U8());
  if (!raw) {
    // On the heap, exactly one record: a read past its words is seen.
    auto* rec = new VapiEvtUndefined{};
    rec->usFcode = 0x8805;
    rec->usCount = r.U16();
    for (std::size_t i = 0; i < VAPI_EVENT_MAX_WORDS && r.left() >= 2; ++i) {
      const std::uint16_t hi = r.U8(), lo = r.U8();
      rec->ausWords[i] = static_cast<std::uint16_t>(hi << 8 | lo);
    }
    smsDataEvtCB(port, rec);
    delete rec;
  } else {
    struct {
      long type;
      std::uint8_t body[512];
    } m{};
    m.type = r.U16() % 16 + 1;
    const auto rest = r.Take(sizeof m.body);
    std::memcpy(m.body, rest.data(), rest.size());
    if (msgsnd(smsQueueId(), &m, rest.size(), IPC_NOWAIT) != 0) return 0;
  }
  SmsEvtMsg msg{};
  for (long n; (n = smsQueueReceive(&msg, false)) >= 0;) {
    const long data = n > static_cast<long>(SMS_MSG_HEAD) ? n - static_cast<long>(SMS_MSG_HEAD) : 0;
    if (msg.length > SMS_EVT_DATA_MAX || msg.length > data) fuzz::Fail("a length past the bytes received");
    smsDispatch(msg, n);
  }
  return 0;
}
