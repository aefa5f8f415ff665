// Test harness of the request engine and the event path: the library's
// lower layers brought up against the simulated DSP (socket pair or UDP on
// loopback), device 0 opened through the device manager, and one probe
// handler that sends the commands it is given and checks every answer.
// Included by tests and benchmarks only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/sim/dsp_sim.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "vapi/teth.h"
#include "platform/ut_init.h"
#include "platform/ut_os.h"
#include "vapi/vcore_event.h"
#include "vapi/vcore_req.h"

namespace vcore_test {

// The commands the DSP logged from index mark on, as "channel/fcode".
inline std::vector<std::string> CommandsSince(board::sim::DspSim& dsp, std::size_t mark) {
  std::vector<std::string> out;
  const auto log = dsp.Log();
  for (std::size_t i = mark; i < log.size(); ++i) {
    const auto& l = log[i];
    out.push_back(l.substr(l.find("ch=") + 3, 4) + "/" + l.substr(l.find("fcode=") + 6, 4));
  }
  return out;
}

// One fifo command (header, parameter words, padding) appended to body.
inline void AddCmd(std::vector<std::uint8_t>* body, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
                   const std::vector<std::uint16_t>& params = {}) {
  const std::size_t at = body->size();
  const auto len = static_cast<std::uint8_t>(8 + 2 * params.size());
  body->resize(at + FIFO_Padded(len), 0);
  FIFO_WriteHeader(body->data() + at, FifoHeader{len, 0, type, cls, fcode, 0});
  for (std::size_t i = 0; i < params.size(); ++i) {
    (*body)[at + 8 + 2 * i] = static_cast<std::uint8_t>(params[i]);
    (*body)[at + 9 + 2 * i] = static_cast<std::uint8_t>(params[i] >> 8);
  }
}

// What a probe request saw; owned by the test, so that it outlives an
// asynchronous request.
struct Observation {
  std::atomic<int> launches{0};
  std::atomic<int> answers{0};
  std::thread::id launch_thread;
  std::thread::id answer_thread;
  std::atomic<std::uint16_t> answer_p1{0};  // P1 of the answer's first command
  std::mutex mu;
};

inline constexpr std::size_t kProbeBody = 512;

struct ProbeParams {
  std::uint8_t body[kProbeBody];  // the commands, padded, without the closing word
  std::uint16_t length;
  // Complete in the first step with this status instead of sending.
  std::uint8_t complete_at_launch;
  std::int32_t launch_status;
  Observation* obs;
};

inline std::int32_t Probe(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "Probe", &r); st != 0) return st;
  auto* p = static_cast<ProbeParams*>(r->pvParams);
  if (r->usState == 1) {
    if (p->obs != nullptr) {
      std::lock_guard lk(p->obs->mu);
      p->obs->launch_thread = std::this_thread::get_id();
      ++p->obs->launches;
    }
    if (p->complete_at_launch != 0) {
      const std::int32_t st = p->launch_status;
      r->iStatus = st;
      VCORE_DoReqCompletion(ch, r, 1);
      return st;
    }
    auto* m = static_cast<GtlMessage*>(std::calloc(1, sizeof(GtlMessage)));
    auto* body = static_cast<std::uint8_t*>(std::calloc(p->length + 4u, 1));
    std::memcpy(body, p->body, p->length);
    *m = GtlMessage{3, p->length, ch->usDspChannel, 0, p->length, body};
    r->pstMsg = m;
    const std::int32_t st = VCORE_SendMsg(ch, m);
    if (st != 0) {
      r->iStatus = st;
      VCORE_DoReqCompletion(ch, r, 1);
      return st;
    }
    return 0;
  }
  if (p->obs != nullptr) {
    std::lock_guard lk(p->obs->mu);
    p->obs->answer_thread = std::this_thread::get_id();
    if (msg != nullptr && msg->body != nullptr && msg->body_length >= 12)
      p->obs->answer_p1.store(static_cast<std::uint16_t>(msg->body[10] | msg->body[11] << 8));
    ++p->obs->answers;
  }
  const std::int32_t st = VCORE_CheckMultiResponse(ch, r->pstMsg, msg);
  r->iStatus = st;
  VCORE_DoReqCompletion(ch, r, 1);
  return st;
}

inline ProbeParams* MakeParams(const std::vector<std::uint8_t>& body, Observation* obs = nullptr) {
  auto* p = static_cast<ProbeParams*>(std::calloc(1, sizeof(ProbeParams)));
  if (!body.empty()) std::memcpy(p->body, body.data(), std::min(body.size(), kProbeBody));
  p->length = static_cast<std::uint16_t>(std::min(body.size(), kProbeBody));
  p->obs = obs;
  return p;
}

inline VapiRequest* MakeRequest(std::uint32_t id, ProbeParams* params, VapiReqHandler handler = Probe) {
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  r->uiId = id;
  r->pvParams = params;
  r->pfnReqHdlr = handler;
  return r;
}

// A blocking request: the request's final status (or the refusal).
inline std::int32_t Blocking(VapiChannel* ch, const std::vector<std::uint8_t>& body, Observation* obs = nullptr) {
  VapiRequest* r = MakeRequest(ch == nullptr ? 0 : ch->uiConnId, MakeParams(body, obs));
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  if (st == 0) st = r->iStatus;
  std::free(r->pvParams);
  std::free(r->pvRespData);
  std::free(r);
  return st;
}

inline std::vector<std::uint8_t> OneCmd(std::uint8_t cls, std::uint16_t fcode, const std::vector<std::uint16_t>& params = {},
                                        std::uint8_t type = 0) {
  std::vector<std::uint8_t> b;
  AddCmd(&b, cls, type, fcode, params);
  return b;
}

// A DSP on UDP loopback, as tkrb-dspsim runs it.
struct UdpDsp {
  board::sim::DspSim dsp;
  std::uint16_t port = 0;
  UdpDsp() {
    board::sim::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    dsp.Start(std::move(fd));
  }
};

// The library's lower layers up, device 0 open with its supervisor channel.
class Library {
 public:
  explicit Library(bool udp = false)
      : udp_(udp ? std::make_unique<UdpDsp>() : nullptr), root_(Opts(udp_.get())) {
    ok_ = Up();
  }
  ~Library() { Down(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool ok() const { return ok_; }
  board::sim::DspSim& dsp() { return udp_ ? udp_->dsp : root_.sim().dsp(); }
  VapiDevice* device() { return DMGR_GetDevice(0); }
  VapiChannel* supervisor() { return &device()->stSupvChnl; }

  // A connection: its DSP channel made by the DSP (0x0010), its record by
  // the engine. NULL on failure.
  VapiChannel* Connect(std::uint32_t conn_id, std::uint16_t type = VAPI_CONN_VOIP, void* params = nullptr) {
    Observation obs;
    if (Blocking(supervisor(), OneCmd(6, 0x0010, {type, static_cast<std::uint16_t>(conn_id)}), &obs) != 0)
      return nullptr;
    VapiChannel tmpl{};
    tmpl.uiConnId = conn_id;
    tmpl.usConnType = type;
    tmpl.pvConnParams = params;
    VapiChannel* ch = VCORE_InitChannel(device(), obs.answer_p1.load(), &tmpl);
    if (ch != nullptr) conns_.push_back(conn_id);
    return ch;
  }
  void Disconnect(VapiChannel* ch) {
    std::erase(conns_, ch->uiConnId);
    VCORE_FreeChannel(ch);
  }

 private:
  static board::sim::Options Opts(UdpDsp* udp) {
    board::sim::Options o = tkrb::test::QuietOptions();
    if (udp != nullptr) o.dsp_udp_port = udp->port;
    return o;
  }
  bool Up() {
    if (udp_ != nullptr && udp_->port == 0) return false;
    VCORE_InitStats();
    if (UT_Init() != 0 || GTL_Init(VCORE_GTLReadCallback) != 0 || GTL_Open(0) != 0 || DMGR_Init() != 0) return false;
    DMGR_GetDefaults()->uiResponseTime = VAPI_RESPONSE_TIME_S;
    VapiDevice d{};
    d.uiDevId = 0;
    d.uiState = VAPI_DEV_UP;
    d.usChannelCount = 400;
    d.uiMaxFrameSize = 1360;
    channels_ = static_cast<VapiChannel**>(std::calloc(d.usChannelCount, sizeof(VapiChannel*)));
    d.papstChannels = channels_;
    if (DMGR_AddDevice(&d) != 0) return false;
    return VCORE_InitChannel(device(), GTL_SUPERVISOR_CHANNEL, nullptr) != nullptr;
  }
  void Down() {
    for (std::uint32_t id : std::vector<std::uint32_t>(conns_))
      if (VapiChannel* ch = DMGR_GetConnection(id)) VCORE_FreeChannel(ch);
    if (VapiDevice* d = DMGR_GetDevice(0)) {
      VCORE_FreeChannel(&d->stSupvChnl);
      DMGR_RemoveDevice(0);
    }
    GTL_Shutdown();
    TETH_Shutdown();
    DMGR_Close();
    std::free(channels_);
    VCORE_Close();
    VCORE_SetGtlHook(nullptr);
    VCORE_SetLinkHook(nullptr);
    VCORE_SetDestroyHandler(nullptr);
    UT_Close();
    VCORE_CloseStats();
  }

  std::unique_ptr<UdpDsp> udp_;
  tkrb::test::SimRoot root_;
  VapiChannel** channels_ = nullptr;
  std::vector<std::uint32_t> conns_;
  bool ok_ = false;
};

}  // namespace vcore_test
