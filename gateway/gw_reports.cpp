// Reports to the call server beside registration and statistics: the
// status reply, the power-supply frames, and the SMS orders and results
// between the call server and the SMS service.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/gw_attrs.h"
#include "gateway/gw_dsp.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "gateway/ipkts.h"
#include "platform/board_info.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_services.h"

namespace {

// Outgoing messages are built as runs of tag, length and value in a stack buffer, then
// SendToServer adds the port's call id and the server's address. The status reply and the
// power-supply frame go out under the first port's call id, the SMS messages under their own
// port's. The SMS orders run the other way, from a received body to the SMS service. Building the
// status reply also fills the host RTP port table and the service byte.
constexpr std::uint8_t IPKTS_PSU_REPORT = 0x01;
constexpr std::uint8_t IPKTS_SMS_DATA = 0xB9;
constexpr std::uint8_t IPKTS_SMS_RESULT = 0xBA;
constexpr std::uint8_t IE_RTP_PORT = 0x17;
constexpr std::uint8_t IE_RTCP_PORT = 0x18;
constexpr std::uint8_t IE_FW_VERSION = 0x0C;
constexpr std::uint8_t IE_RELEASE_DATE = 0x37;
constexpr std::uint8_t IE_DEV_SERVICE_SW = 0x39;
constexpr std::uint8_t SUB_PSU_FRAME = 7;
// SMS IEs.
constexpr std::uint8_t IE_SMS_PROTOCOL = 0x50;
constexpr std::uint8_t IE_SMS_STATUS = 0x51;
constexpr std::uint8_t IE_SMS_ONE = 0x52;
constexpr std::uint8_t IE_SMS_STAMP = 0x53;
constexpr std::uint8_t IE_SMS_NUMBER2 = 0x54;
constexpr std::uint8_t IE_SMS_ADDRESS = 0x55;
constexpr std::uint8_t IE_SMS_TEXT = 0x56;
constexpr std::uint8_t IE_SMS_DIAL = 0x57;

constexpr std::uint8_t kDeviceId = 0x72;
constexpr std::uint8_t kCpuType = 8;

// Guards g_psu_given, which the monitor thread fills while other threads may read or clear it.
std::mutex g_psu_mu;
std::deque<std::string> g_psu_given;

// Appends one element and moves w past it. Nothing is bounded here: the caller sizes the buffer
// and keeps n to 255, the most the length byte holds. value may be null when n is 0.
void Put(std::uint8_t*& w, std::uint8_t tag, const void* value, std::size_t n) {
  *w++ = tag;
  *w++ = static_cast<std::uint8_t>(n);
  if (n) std::memcpy(w, value, n);
  w += n;
}
// High byte first on any host: 8002 is 0x1F42 and goes out as 1F 42.
void Put16(std::uint8_t*& w, std::uint16_t v) {
  *w++ = static_cast<std::uint8_t>(v >> 8);
  *w++ = static_cast<std::uint8_t>(v);
}

// port indexes the call-id table unchecked, so callers must pass one below GW_MAX_PORTS.
int SendToServer(std::uint8_t port, std::uint8_t code, const std::uint8_t* body, std::size_t length) {
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  return Send_IPKTS_Msg(port, g_adwCallId[port].load(std::memory_order_relaxed), code,
                        static_cast<std::uint16_t>(length), body, server);
}

// An IE value copied as text of at most max characters.
std::string IeText(const std::uint8_t* body, std::uint16_t length, std::uint8_t tag, std::size_t max) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, tag, length);
  if (!ie) return {};
  const std::size_t n = std::min<std::size_t>(IPKTS_IE_Len(ie), max);
  const char* v = reinterpret_cast<const char*>(IPKTS_IE_Val(ie));
  // The value needs no terminator: the text ends at its first zero byte or after n bytes.
  return std::string(v, strnlen(v, n));
}

}  // namespace

int Status_IPKTS_Msg() {
  const auto first = static_cast<std::uint8_t>(g_ucFirstPort);
  const int ports = GW_MAX_PORTS - first;
  // With 8 ports the elements come to 138 bytes; a new element has to fit in what is left.
  std::uint8_t body[160];
  std::uint8_t* w = body;
  Put(w, IE_DEV_ID, &kDeviceId, 1);
  *w++ = IE_RTP_PORT;
  *w++ = static_cast<std::uint8_t>(5 * ports);
  for (int p = first; p < GW_MAX_PORTS; ++p) {
    // Each port owns four numbers: port 0 has RTP 8002 and 8004 and RTCP 8003 and 8005, and port 1
    // starts at 8006.
    const auto a = static_cast<std::uint16_t>(8002 + 4 * p), b = static_cast<std::uint16_t>(8004 + 4 * p);
    *w++ = static_cast<std::uint8_t>(p + 1);
    Put16(w, a);
    Put16(w, b);
    // The table is in network order, unlike a and b; rows below the first port stay as they were.
    g_awHostRtpPort[p][0] = htons(a);
    g_awHostRtpPort[p][1] = htons(b);
  }
  *w++ = IE_RTCP_PORT;
  *w++ = static_cast<std::uint8_t>(5 * ports);
  for (int p = first; p < GW_MAX_PORTS; ++p) {
    *w++ = static_cast<std::uint8_t>(p + 1);
    Put16(w, static_cast<std::uint16_t>(8003 + 4 * p));
    Put16(w, static_cast<std::uint16_t>(8005 + 4 * p));
  }
  Put(w, IE_MAC_ADDR, g_aucOwnMac, 6);
  const std::uint32_t ip = g_dwOwnIp;  // network order as it stands in memory
  Put(w, IE_IP_ADDR, &ip, 4);
  const std::uint8_t server_port[2] = {IPKTS_SERVER_PORT >> 8, IPKTS_SERVER_PORT & 0xFF};
  Put(w, IE_IPKTS_PORT, server_port, 2);
  const auto count = static_cast<std::uint8_t>(ports);
  Put(w, IE_NO_OF_PORT, &count, 1);
  Put(w, IE_FW_VERSION, "60Be", 4);
  Put(w, IE_RELEASE_DATE, "(18/DEC/12)", 11);
  Put(w, IE_CPU_TYPE, &kCpuType, 1);
  // Read once, so the byte kept and the byte sent cannot differ.
  const std::uint8_t status = GW_GetGpioStatus();
  g_ucServiceByte = status;
  Put(w, IE_DEV_SERVICE_SW, &status, 1);
  const std::uint8_t sub[3] = {3, 1, 1};
  Put(w, IE_SUB_IE, sub, 3);
  const auto len = static_cast<std::uint16_t>(w - body);
  const int r = SendToServer(first, IPKTS_STATUS, body, len);
  GW_TRACE(GW_LOG_INFO, "Status_IPKTS_Msg : len=%d \r\n", len);
  return r;
}

int PsuMon_IPKTS_Msg(std::uint8_t length, const char* text) {
  if (!text) return 0;
  const std::size_t n = strnlen(text, length);
  {
    // The scope ends the lock before the send, so readers of the kept texts do not wait for it.
    std::lock_guard lk(g_psu_mu);
    g_psu_given.emplace_back(text, n);
    if (g_psu_given.size() > PSU_IPKTS_KEPT) g_psu_given.pop_front();
  }
  if (g_ucCabinetCheck.load(std::memory_order_relaxed) == 0) return 0;
  // The container's length byte holds the frame length + 2.
  if (n > 253) return 0;
  std::uint8_t body[260];
  body[0] = IE_SUB_IE;
  // Counts the sub tag, the inner length and the text: 10 characters give 12, and 253 give 255,
  // the most a byte holds.
  body[1] = static_cast<std::uint8_t>(n + 2);
  body[2] = SUB_PSU_FRAME;
  body[3] = static_cast<std::uint8_t>(n);
  std::memcpy(body + 4, text, n);
  SendToServer(static_cast<std::uint8_t>(g_ucFirstPort), IPKTS_PSU_REPORT, body, n + 4);
  return 1;
}

std::vector<std::string> PsuMon_IPKTS_Given() {
  std::lock_guard lk(g_psu_mu);
  return {g_psu_given.begin(), g_psu_given.end()};
}

void PsuMon_IPKTS_ClearGiven() {
  std::lock_guard lk(g_psu_mu);
  g_psu_given.clear();
}

int SmsRecv_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* proto = IPKTS_Find_IE(body, IE_SMS_PROTOCOL, length);
  if (!proto || IPKTS_IE_Len(proto) < 1) return 0;
  // A tone still playing is stopped before reception starts, and its record cleared with it.
  if (g_aucCurTone[port] != 0) {
    Vapi_Stop_Tone(port);
    g_aucCurTone[port] = 0;
  }
  SMS_startRcvByCid(port, IPKTS_IE_Val(proto)[0], nullptr);
  return 0;
}

int SmsSend_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* proto = IPKTS_Find_IE(body, IE_SMS_PROTOCOL, length);
  // Address and text must be present, though either may be empty; a missing dial or second number
  // is read as empty.
  if (!proto || IPKTS_IE_Len(proto) < 1 || !IPKTS_Find_IE(body, IE_SMS_ADDRESS, length) ||
      !IPKTS_Find_IE(body, IE_SMS_TEXT, length))
    return 0;
  const std::string address = IeText(body, length, IE_SMS_ADDRESS, 191);
  const std::string dial = IeText(body, length, IE_SMS_DIAL, 31);
  std::string second = IeText(body, length, IE_SMS_NUMBER2, 31);
  const std::string text = IeText(body, length, IE_SMS_TEXT, 499);
  if (second.empty()) second = dial;
  SMS_sendMsg(port, IPKTS_IE_Val(proto)[0], dial.c_str(), address.c_str(), second.c_str(), text.c_str());
  return 0;
}

int SmsData_IPKTS_Msg(std::uint8_t port, std::uint8_t status, const char* text, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || (length && !text)) return -1;
  char stamp[8] = {};
  char centre[32] = {};
  // Both buffers start zeroed, so a port without a message slot reports a blank stamp and an empty
  // centre number.
  SMS_CurrentSlotInfo(port, stamp, centre, sizeof centre);
  const std::size_t clen = strnlen(centre, sizeof centre - 1);
  // A text longer than one element goes in consecutive elements, in order.
  const std::size_t parts = length == 0 ? 1 : (length + 254u) / 255u;
  const std::size_t total = 3 + 3 + parts * 2 + length + 10 + 2 + clen;
  // Checked before anything is written, because Put does not watch the end of body.
  if (IPKTS_HDR_SIZE + total > IPKTS_MAX_MSG) {
    GW_TRACE(GW_LOG_INFO, "SmsData_IPKTS_Msg : port=%d, text of %d bytes does not fit\r\n", port, length);
    return -1;
  }
  std::uint8_t body[IPKTS_MAX_MSG];
  std::uint8_t* w = body;
  Put(w, IE_SMS_STATUS, &status, 1);
  const std::uint8_t one = 1;
  Put(w, IE_SMS_ONE, &one, 1);
  std::size_t done = 0;
  // Tested at the end so that length 0 still yields one empty text element.
  do {
    const std::size_t n = std::min<std::size_t>(length - done, 255);
    Put(w, IE_SMS_TEXT, text + done, n);
    done += n;
  } while (done < length);
  // All 8 bytes go out, zeros included; the stamp is not treated as text.
  Put(w, IE_SMS_STAMP, stamp, 8);
  Put(w, IE_SMS_NUMBER2, centre, clen);
  return SendToServer(port, IPKTS_SMS_DATA, body, static_cast<std::size_t>(w - body));
}

int SmsResult_IPKTS_Msg(std::uint8_t port, std::uint8_t status) {
  if (port >= GW_MAX_PORTS) return -1;
  const std::uint8_t body[3] = {IE_SMS_STATUS, 1, status};
  return SendToServer(port, IPKTS_SMS_RESULT, body, sizeof body);
}
