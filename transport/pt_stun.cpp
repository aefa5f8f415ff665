// Placeholder: completed by transport/ (NAT probe). The probe is off, as it
// is in local IP mode: a start is refused and no address is ever learnt.
// The codec lock and the keys are real.
#include "transport/pt_stun.h"

#include <atomic>
#include <mutex>

#include "transport/pt_auth_keys.h"

namespace {
std::mutex g_auth_lock;
std::atomic<bool> g_codec_ready{false};
}  // namespace

std::uint8_t ptStunIsEnabled() { return 0; }

int ptStunStart(std::uint8_t /*mode*/, std::uint32_t /*server_ip*/, std::uint16_t /*server_port*/) { return -1; }

int ptStunGetMappedAddr(std::uint32_t* ip, std::uint16_t* port) {
  if (ip) *ip = 0;
  if (port) *port = 0;
  return -1;
}

void ptStunGetLastRespAddr(std::uint32_t* ip, std::uint16_t* port) {
  if (ip) *ip = 0;
  if (port) *port = 0;
}

int ptStunOnPacket(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) { return 0; }

void ptStunStopTimeout() {}

void ptStunOnGiveUp() {}

int ptCodecInit() {
  ptAuthLoadKeys();
  g_codec_ready.store(true);
  return 0;
}

void ptCodecExit() { g_codec_ready.store(false); }

bool ptCodecAuthLock() {
  if (!g_codec_ready.load()) return false;
  g_auth_lock.lock();
  return true;
}

void ptCodecAuthUnlock(bool taken) {
  if (taken) g_auth_lock.unlock();
}
