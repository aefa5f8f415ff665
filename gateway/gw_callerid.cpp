// Caller IDs to the call server: the decoder of the block the DSP's
// detector delivered (SDMF and MDMF) and the caller-ID event 0xAE.
#include "gateway/gw_callerid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gateway/gw_dsp_records.h"
#include "gateway/gw_services.h"
#include "platform/gw_trace.h"
#include "trunk/pstn_services.h"

std::atomic<std::uint8_t> g_bSmsTestMode{0};

namespace {

constexpr std::uint8_t kCidEvent = 0xAE;
constexpr std::uint8_t kSdmf = 0x04;
constexpr std::uint8_t kMdmf = 0x80;
constexpr std::uint8_t IE_CID_NUMBER = 0x20;
constexpr std::uint8_t IE_CID_NAME = 0x21;
constexpr std::size_t kLastNumberSize = 32;

std::mutex g_last_mu;
char g_aszLastCidNumber[GW_MAX_PORTS][kLastNumberSize] = {};

// The IE of an MDMF parameter type, 0 for a type not reported.
std::uint8_t MdmfIe(std::uint8_t type) {
  switch (type) {
    case 0x01: return 0x41;  // date and time
    case 0x02: return 0x20;  // number
    case 0x03: return 0x42;
    case 0x04: return 0x43;  // reason for no number
    case 0x07: return 0x21;  // name
    case 0x08: return 0x44;  // reason for no name
    case 0x11: return 0x48;
    case 0x12: return 0x49;
    case 0x15: return 0x4B;
    case 0x16: return 0x4C;
    default: return 0;
  }
}

void ParseMdmf(std::uint8_t port, const std::uint8_t* b, std::size_t end) {
  std::uint8_t body[GW_CID_BUFFER_SIZE + 8];
  std::size_t w = 0;
  bool seen[256] = {};
  std::size_t off = 2;
  while (off < end) {
    const std::uint8_t type = b[off];
    if (type == 0) {
      ++off;
      continue;
    }
    if (off + 2 > end || off + 2 + b[off + 1] > end) break;  // runs past the message
    const std::uint8_t n = b[off + 1];
    const std::uint8_t ie = MdmfIe(type);
    if (ie && !seen[type]) {
      seen[type] = true;
      // The number and its reason exclude each other, as do the name and its.
      if (type == 2) seen[4] = true;
      if (type == 4) seen[2] = true;
      if (type == 7) seen[8] = true;
      if (type == 8) seen[7] = true;
      body[w++] = ie;
      body[w++] = n;
      std::memcpy(body + w, b + off + 2, n);
      w += n;
    }
    off += 2u + n;
  }
  PSTN_SendEventToGUSP(port, kCidEvent, static_cast<std::uint16_t>(w), body);
}

}  // namespace

void PSTN_ParseCallerID(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  const PortCidBufferRec& rec = PortCidBuffer[port];
  // Only what the DSP delivered, and never past the buffer.
  const std::size_t got = std::min<std::size_t>(rec.usLength, GW_CID_BUFFER_SIZE);
  if (got < 2) return;
  const std::uint8_t* b = rec.aucData;
  const std::size_t end = std::min<std::size_t>(2u + b[1], got);
  if (b[0] == kSdmf) {
    const std::uint8_t len = b[1];
    if (len < 10 || len > 27 || 2u + len > got) return;
    PSTN_SendCallerID(port, reinterpret_cast<const char*>(b + 10), nullptr, static_cast<std::uint8_t>(len - 8), 0);
  } else if (b[0] == kMdmf) {
    ParseMdmf(port, b, end);
  } else {
    GW_TRACE(GW_LOG_DEBUG, "! CallerID_Buf[port][ZERO] == SDMF, MDMF\r\n");
  }
}

int PSTN_SendCallerID(std::uint8_t port, const char* number, const char* name, std::uint8_t numberLength,
                      std::uint8_t nameLength) {
  if (port >= GW_MAX_PORTS) return -1;
  if (!number) numberLength = 0;
  if (!name) nameLength = 0;
  std::uint8_t body[2 + 255 + 2 + 255];
  std::size_t w = 0;
  body[w++] = IE_CID_NUMBER;
  body[w++] = numberLength;
  if (numberLength) std::memcpy(body + w, number, numberLength);
  w += numberLength;
  if (nameLength) {
    body[w++] = IE_CID_NAME;
    body[w++] = nameLength;
    std::memcpy(body + w, name, nameLength);
    w += nameLength;
  }
  const int r = PSTN_SendEventToGUSP(port, kCidEvent, static_cast<std::uint16_t>(w), body);
  const std::string digits(number ? number : "", strnlen(number ? number : "", numberLength));
  if (g_bSmsTestMode.load(std::memory_order_relaxed)) {
    SMS_startRcvByCid(port, 1, digits.c_str());
  } else {
    std::lock_guard lk(g_last_mu);
    std::snprintf(g_aszLastCidNumber[port], kLastNumberSize, "%.31s", digits.c_str());
  }
  return r;
}

void PSTN_LastCidNumber(std::uint8_t port, char* out, std::size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (port >= GW_MAX_PORTS) return;
  std::lock_guard lk(g_last_mu);
  std::snprintf(out, size, "%s", g_aszLastCidNumber[port]);
}
