// Test helpers for the state handlers: requests built by hand and run
// through the request engine against the simulated DSP, and the DSP's log
// read back as commands. Included by tests only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vapi/vcore_test_harness.h"

namespace vhand_test {

// One command as the simulated DSP logged it.
struct Sent {
  std::uint16_t ch = 0;
  std::uint8_t seq = 0, len = 0, cls = 0, type = 0;
  std::uint16_t fcode = 0;
  std::vector<std::uint16_t> words;  // after the reserved word
};

inline Sent ParseLine(const std::string& l) {
  Sent s;
  unsigned ch = 0, seq = 0, len = 0, cls = 0, type = 0, fcode = 0;
  const char* p = std::strstr(l.c_str(), " ch=");
  if (p != nullptr)
    std::sscanf(p, " ch=%x seq=%x len=%x class=%x type=%x fcode=%x", &ch, &seq, &len, &cls, &type, &fcode);
  s.ch = static_cast<std::uint16_t>(ch);
  s.seq = static_cast<std::uint8_t>(seq);
  s.len = static_cast<std::uint8_t>(len);
  s.cls = static_cast<std::uint8_t>(cls);
  s.type = static_cast<std::uint8_t>(type);
  s.fcode = static_cast<std::uint16_t>(fcode);
  if (const char* w = std::strstr(l.c_str(), "words=")) {
    w += 6;
    bool first = true;
    while (*w != '\0') {
      unsigned v = 0;
      int n = 0;
      if (std::sscanf(w, "%x%n", &v, &n) != 1) break;
      if (!first) s.words.push_back(static_cast<std::uint16_t>(v));
      first = false;
      w += n;
      if (*w == ',') ++w;
    }
  }
  return s;
}

// The DSP's log from a mark on.
class LogMark {
 public:
  explicit LogMark(board::sim::DspSim& dsp) : dsp_(dsp), at_(dsp.Log().size()) {}
  std::vector<Sent> Since() const {
    const auto log = dsp_.Log();
    std::vector<Sent> out;
    for (std::size_t i = at_; i < log.size(); ++i) out.push_back(ParseLine(log[i]));
    return out;
  }
  std::vector<std::uint16_t> Fcodes() const {
    std::vector<std::uint16_t> f;
    for (const Sent& s : Since()) f.push_back(s.fcode);
    return f;
  }

 private:
  board::sim::DspSim& dsp_;
  std::size_t at_;
};

// A request for handler h with a heap copy of params (or none).
template <typename P>
VapiRequest* MakeReq(std::uint32_t id, VapiReqHandler h, const P* params) {
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  r->uiId = id;
  r->pfnReqHdlr = h;
  if (params != nullptr) {
    auto* p = static_cast<P*>(std::malloc(sizeof(P)));
    std::memcpy(static_cast<void*>(p), params, sizeof(P));
    r->pvParams = p;
  }
  return r;
}

// Runs a blocking request: its status. *out (if given) receives the
// parameter block as the handler left it.
template <typename P>
std::int32_t RunReq(VapiChannel* ch, VapiReqHandler h, const P* params, P* out = nullptr) {
  VapiRequest* r = MakeReq(ch == nullptr ? 0 : ch->uiConnId, h, params);
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  if (st == 0) st = r->iStatus;
  if (out != nullptr && r->pvParams != nullptr) std::memcpy(static_cast<void*>(out), r->pvParams, sizeof(P));
  std::free(r->pvParams);
  std::free(r->pvRespData);
  std::free(r);
  return st;
}
inline std::int32_t RunNoParams(VapiChannel* ch, VapiReqHandler h) { return RunReq<int>(ch, h, nullptr); }

// A VoIP connection with the library's defaults (its copy owned by the channel).
inline VapiChannel* Voip(vcore_test::Library& lib, std::uint32_t id, std::uint32_t voice_op = 0) {
  auto* vp = static_cast<VapiVoipParams*>(std::calloc(1, sizeof(VapiVoipParams)));
  *vp = VCORE_DefaultVoipParams();
  vp->stVopena.uVoiceOperation = voice_op;
  return lib.Connect(id, VAPI_CONN_VOIP, vp);
}
inline VapiChannel* Foip(vcore_test::Library& lib, std::uint32_t id) {
  auto* fp = static_cast<VapiFoipParams*>(std::calloc(1, sizeof(VapiFoipParams)));
  *fp = VCORE_DefaultFoipParams();
  return lib.Connect(id, VAPI_CONN_FOIP, fp);
}

}  // namespace vhand_test
