// Datagrams from the DSP side of the CSME channel, decoded as the host's
// CSME service decodes them and handed to the transport layer's receive
// step, which rebuilds the frame for the library: answers through the
// request engine to whichever handler waits, indications to the event
// handlers. Before its datagrams an input starts one request and may have
// the simulated DSP drop its answer, so that the input's own frames meet
// that handler: pass-through, tones, recording, conference and participant
// creation, the boot ROM's MAC assignment, a boot and a core dump.
//
// Input: a control byte (bits 0-2 the request, bit 3 the DSP drops its
// answers to it), then datagrams, each a 2-byte length and its bytes.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board/sim/dsp_sim.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/teth.h"
#include "vapi/vapi_boot.h"
#include "vapi/vapi_conf.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"
#include "vapi/vapi_init.h"
#include "vapi/vapi_rec.h"
#include "platform/ut_timer.h"

namespace {

using board::CsmeRecord;
using board::CsmeSockAddr;

constexpr board::MacAddress kDev0Mac{0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
constexpr board::MacAddress kDev1Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
constexpr std::uint32_t kVoip = 21, kFoip = 22, kPart = 23, kConf = 1;

tkrb::test::SimRoot* g_root = nullptr;
std::atomic<int> g_pending[8];
std::atomic<bool> g_dumping{false};
std::uint8_t g_record[4096];

board::sim::DspSim& Dsp() { return g_root->sim().dsp(); }

void Done(std::uint32_t, std::uint8_t, std::int32_t, void*, std::uint32_t, std::uint32_t which) {
  if (which < 8) --g_pending[which];
}

// The library's timers run ten times faster than the wall clock, so that a
// request whose answer never comes frees its channel soon.
std::uint32_t FastSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_sec * 10 + t.tv_nsec / 100000000);
}

VapiRequestInfo Info(int which) { return VapiRequestInfo{static_cast<std::uint32_t>(which), Done}; }

std::uint32_t State(std::uint32_t dev) {
  VapiDevice* d = DMGR_GetDevice(dev);
  return d != nullptr ? std::atomic_ref(d->uiState).load() : 0xFFFFFFFF;
}

// A minimal firmware image: header and a few bytes of code.
fuzz::Bytes Image() {
  fuzz::Bytes b(VAPI_IMAGE_HEADER_SIZE + 64, 0);
  const std::uint32_t code = 64, load = 0x10000, start = 0x40;
  std::memcpy(&b[VAPI_IMAGE_CODE_BYTES], &code, 4);
  std::memcpy(&b[VAPI_IMAGE_LOAD_ADDR], &load, 4);
  std::memcpy(&b[VAPI_IMAGE_START_OFFSET], &start, 4);
  return b;
}

// Device 1, the one the boot ROM serves, back to its first state once a
// boot took it up.
void ResetDevice1() {
  if (g_dumping.load()) return;
  const std::uint32_t st = State(1);
  if (st == VAPI_DEV_UP || st == 0xFFFFFFFF) {
    VAPI_CloseDevice(1, 0);
    VAPI_OpenDevice(1, nullptr);
  }
}

// Starts request `which` when none of its kind still waits; with drop the
// DSP does not answer it. Clean-ups are requests of their own: behind a
// request whose answer was dropped a blocking call would wait for its
// response time.
void StartRequest(int which, bool drop) {
  if (g_pending[which].load() > 0) return;
  ++g_pending[which];
  if (drop) Dsp().Control("fail drop 2");
  VapiRequestInfo info = Info(which);
  std::int32_t st = VAPI_ERR_PENDING;
  switch (which) {
    case 1: {
      std::uint8_t body[16] = {10, 0, 0, 6, 0x31, 0x00, 0, 0, 4, 0};  // a device query
      GtlMessage m{3, sizeof body, 0, 0, sizeof body, body};
      st = VAPI_PassThru(0, VAPI_LEVEL_DEVICE, &m, &info, nullptr, nullptr);
      break;
    }
    case 2: st = VAPI_StartTone(kVoip, 0, 1, 0, &info); break;
    case 3:
      st = VAPI_StartRecording(kVoip, 0, 0, 1, 2, g_record, sizeof g_record, nullptr, &info);
      break;
    case 4: {
      const VapiConfCreateParams cp{0, 1};
      if (DMGR_GetConf(kConf) != nullptr) st = VAPI_DestroyConference(kConf, &info);
      else st = VAPI_CreateConference(0, kConf, &cp, 1, nullptr, &info);
      break;
    }
    case 5:
      if (DMGR_GetConnection(kPart) != nullptr) st = VAPI_DestroyParticipant(kPart, &info);
      else st = VAPI_CreateTdmSideParticipant(kConf, kPart, 5, 0, &info, nullptr);
      break;
    case 6:
      ResetDevice1();
      st = VAPI_AssignBootMAC(1, &info);
      break;
    case 7: {
      if (g_dumping.exchange(true)) {
        --g_pending[which];
        return;
      }
      ResetDevice1();
      if (State(1) == VAPI_DEV_MAC_ASSIGNED) {
        const fuzz::Bytes image = Image();
        g_dumping = false;
        st = VAPI_BootDevice(1, image.data(), static_cast<std::uint32_t>(image.size()), &info);
        break;
      }
      // Core dump: blocking only, so on a thread of its own, and only of a
      // device that is not running (no boot under way): the dump of a
      // running device first closes it, and a frame taken while a device
      // closes can meet its freed records, a race of the library's own that
      // is left open here.
      --g_pending[which];
      if (State(1) == VAPI_DEV_UP || g_pending[which].load() > 0) {
        g_dumping = false;
        return;
      }
      std::thread([] {
        static std::uint8_t buf[2048];
        std::uint32_t got = 0, end = 0;
        VAPI_GetCoreDump(1, 0, buf, sizeof buf, &got, 0, &end);
        g_dumping = false;
      }).detach();
      return;
    }
    default: --g_pending[which]; return;
  }
  if (st != VAPI_ERR_PENDING) --g_pending[which];  // refused or done in the call: no callback
}

CsmeRecord Rec(std::uint8_t seq, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
               std::initializer_list<std::uint16_t> words) {
  CsmeRecord r;
  r.seq = seq;
  r.cls = cls;
  r.type = type;
  r.fcode = fcode;
  r.word_count = static_cast<std::uint16_t>(words.size());
  std::copy(words.begin(), words.end(), r.words.begin());
  r.length = static_cast<std::uint8_t>(8 + 2 * words.size());
  return r;
}

fuzz::Bytes Datagram(const board::MacAddress& src, std::uint16_t channel, std::vector<CsmeRecord> recs) {
  CsmeSockAddr a;
  a.src = src;
  a.channel = channel;
  return board::sim::EncodeDspDatagram(a, recs);
}

fuzz::Bytes Input(std::uint8_t control, const std::vector<fuzz::Bytes>& datagrams) {
  fuzz::Bytes b{control};
  for (const auto& d : datagrams) {
    b.push_back(static_cast<std::uint8_t>(d.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(d.size()));
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::uint16_t ch = board::sim::DspSim::kFirstChannel;
  fuzz::WriteSeedsIfAsked({
      // Indications on a connection: tone detection, concurrent decoder, a generic one, an alert.
      Input(0, {Datagram(kDev0Mac, ch, {Rec(0, 2, 3, 0x800D, {0x20, 1, 0, 0})}),
                Datagram(kDev0Mac, ch, {Rec(0, 2, 3, 0x8017, {0x45})}),
                Datagram(kDev0Mac, ch, {Rec(0, 2, 3, 0x8123, {1, 2, 3, 4})}),
                Datagram(kDev0Mac, 0xFFFF, {Rec(0, 2, 0x75, 0x0000, {1, 2, 0xFFFE, 4, 5, 6, 7, 8, 9, 10})})}),
      // Answers with sequence 0 to a pass-through, a tone and a recording whose DSP answers are dropped.
      Input(1 | 8, {Datagram(kDev0Mac, 0xFFFF, {Rec(0, 6, 2, 0x0031, {0, 4})})}),
      Input(2 | 8, {Datagram(kDev0Mac, ch, {Rec(0, 2, 2, 0x8009, {0})})}),
      Input(3 | 8, {Datagram(kDev0Mac, ch, {Rec(0, 2, 2, 0x9404, {0})}),
                    Datagram(kDev0Mac, ch, {Rec(0, 2, 2, 0x9400, {0})}),
                    Datagram(kDev0Mac, ch, {Rec(0, 2, 3, 0x9403, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})})}),
      // Conference and participant answers.
      Input(4 | 8, {Datagram(kDev0Mac, 0xFFFF, {Rec(0, 6, 2, 0x9310, {0, 3})}),
                    Datagram(kDev0Mac, 0xFFFF, {Rec(0, 6, 2, 0x9316, {0})})}),
      Input(5 | 8, {Datagram(kDev0Mac, 0xFFFF, {Rec(0, 6, 2, 0x9312, {0, 40})})}),
      // Boot ROM answers on channel 0 (class 4, raw layout) and the supervisor-ready indication.
      Input(6 | 8, {Datagram(kDev1Mac, 0, {Rec(0, 4, 0x14, 0x001B, {0})}),
                    Datagram(kDev1Mac, 0, {Rec(0, 3, 0xD4, 0x0000, {0xFFFF})})}),
      Input(7 | 8, {Datagram(kDev1Mac, 0, {Rec(0, 4, 0x14, 0x000C, {0})}),
                    Datagram(kDev1Mac, 0, {Rec(0, 4, 0x14, 0x0011, {0, 0, 0, 0})})}),
  });
  fuzz::Isolate();
  UT_TimerSetClock(FastSeconds);
  // The boot ROM's host side is eth0.
  if (std::system("ip link add eth0 type veth peer name eth0p 2>/dev/null && ip link set eth0 up") != 0)
    fuzz::Fail("cannot make eth0 in the fuzz namespace");
  g_root = fuzz::LastingRoot(tkrb::test::QuietOptions());
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, nullptr) != 0 || VAPI_OpenDevice(1, nullptr) != 0)
    fuzz::Fail("the library does not come up");
  if (VAPI_CreateConnection(0, kVoip, VAPI_CONN_VOIP, 1, 1, nullptr, nullptr) != 0 ||
      VAPI_CreateConnection(0, kFoip, VAPI_CONN_FOIP, 2, 0, nullptr, nullptr) != 0)
    fuzz::Fail("no connections");
  const VapiConfCreateParams cp{0, 0};
  if (VAPI_CreateConference(0, kConf, &cp, 0, nullptr, nullptr) != 0) fuzz::Fail("no conference");
  // The library's threads end before the process's statics go.
  std::atexit([] { VAPI_Close(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t control = in.U8();
  StartRequest(control & 7, (control & 8) != 0);
  while (in.left() >= 2) {
    const auto d = in.Take(in.U16());
    CsmeSockAddr from;
    std::vector<CsmeRecord> recs;
    std::string why;
    if (!board::sim::DecodeDspDatagram(d, &from, &recs, &why)) continue;
    TETH_RcvRecords(from, recs);
  }
  Dsp().Control("fail clear");
  return 0;
}
