// The trunk line state machine's entry points and the small steps its
// incoming and off-hook halves share.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_services.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"

// One step of the line state machine for one port.
void PSTN_UpdateLineState(int port);
// The steps of the off-hook states (5, 7 to 11, 13 to 17, 20, 21).
void PSTN_UpdateOffHookState(int port);

// What the state machine asks of the DSP channel layer and the caller-ID
// event; tests put recorders in.
struct PstnLineOps {
  std::int32_t (*create_channel)(std::uint8_t port);
  std::uint8_t (*destroy_channel)(std::uint8_t port);
  std::int32_t (*pass_thru_cmd)(std::uint8_t port, std::uint8_t type);
  std::int32_t (*tx_gain)(std::uint8_t port, std::uint8_t index, std::uint8_t store);
  int (*send_caller_id)(std::uint8_t port, const char* number, const char* name, std::uint8_t number_length,
                        std::uint8_t name_length);
};
extern const PstnLineOps kPstnRealLineOps;
PstnLineOps& PSTN_LineOps();

// The call-progress tone defaults the line defaults load (index 0..6).
extern const std::uint16_t kPstnCptFreq1[GW_CPT_TONES];
extern const std::uint16_t kPstnCptFreq2[GW_CPT_TONES];
extern const std::uint16_t kPstnCptOn[GW_CPT_TONES];
extern const std::uint16_t kPstnCptOff[GW_CPT_TONES];

namespace pstn {

inline bool TraceOn() { return UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= 1; }
inline int Tick() { return static_cast<int>(g_dwMainTick.load(std::memory_order_relaxed)); }
#define PSTN_LINE_TRACE(...)                                  \
  do {                                                        \
    if (::pstn::TraceOn()) UT_Trace(UT_MOD_APP, 1, __VA_ARGS__); \
  } while (0)

inline bool Sweden() { return NationCode == NATION_SWEDEN; }
inline bool Denmark() { return NationCode == NATION_DENMARK; }
inline bool Uk() { return NationCode == NATION_UK; }

inline bool RingTick(int port) { return !(g_aucRingLook[PSTN_Group(port)] & PSTN_OddBit(port)); }
inline std::uint8_t Polarity(int port) {
  return (g_ucQmxPrLook[PSTN_Group(port)] & PSTN_PolarityBit(port)) ? 1 : 0;
}
inline void LoopClose(int port) { g_aucLoopRelay[PSTN_Group(port)] &= static_cast<std::uint8_t>(~PSTN_EvenBit(port)); }
inline void LoopOpen(int port) { g_aucLoopRelay[PSTN_Group(port)] |= PSTN_EvenBit(port); }
inline void Mute(int port) { g_aucMuteRelay[PSTN_Group(port)] &= static_cast<std::uint8_t>(~PSTN_OddBit(port)); }
inline void Unmute(int port) { g_aucMuteRelay[PSTN_Group(port)] |= PSTN_OddBit(port); }
inline bool HasChannel(int port) { return g_aiConnId[port] >= 0; }

void Report(int port, std::uint8_t code, std::uint16_t length = 0, const std::uint8_t* body = nullptr);
void DestroyIfAny(int port);
// Caller-ID detection off (when on); the trace names the ringing states or
// the talking state.
void CidDetectOff(int port, bool talking);
// The loop closing of a seize: in two steps for a CTR21 nation (muted now,
// the port timer pass closes the loop and unmutes), else at once.
void SeizeLoop(int port);

}  // namespace pstn
