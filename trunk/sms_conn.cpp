/*
 * Sets up and ends the SMS connection of a port, split between two threads of control. DSP
 * commands are sent at once by the caller, while anything that changes the line record is posted
 * to the main tick and takes effect there. Set-up therefore returns with the channel made but the
 * loop unchanged, and teardown returns with the channel still present. SMS_closeSession and
 * SMS_sendMsg hold the port's step lock until they return.
 */
#include "trunk/sms_conn.h"

#include <arpa/inet.h>

#include "gateway/gw_services.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "vapi/vapi_connops.h"
#include "vapi/vcore_params.h"

namespace {

// Pass-through templates of the DSP channel layer.
constexpr std::uint8_t kTplConnDone = 11;
// Used both to silence the caller ID detector before a connection and to drop it during one.
constexpr std::uint8_t kTplCidOff = 16;
constexpr std::uint8_t kTplToneDetectors = 69;

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }
bool Given(const char* s) { return s && *s; }

// Sends the command only if the detector is marked as on, so a second call sends nothing. The used
// mark is cleared in either case.
void CidDetectorOff(int port, const char* line) {
  if (CidDetFlags[port].bCidDetOn == 1) {
    CidDetFlags[port].bCidDetOn = 0;
    smsLog(SMS_LOG_MOD, 1, "%s", line);
    PSTN_LineOps().pass_thru_cmd(static_cast<std::uint8_t>(port), kTplCidOff);
  }
  CidDetFlags[port].bCidDetUsed = 0;
}

}  // namespace

int SMSConnCommon(int port) {
  if (!PortOk(port)) return VAPI_ERR_INVALID_CONNID;
  const auto p = static_cast<std::uint8_t>(port);
  // An existing channel is kept, so a repeated set-up on the same port only configures it again.
  if (g_aiConnId[port] < 0) PSTN_LineOps().create_channel(p);
  PSTN_LineOps().tx_gain(p, NationCode == NATION_UK ? 39 : 34, 0);
  PSTN_LineOps().pass_thru_cmd(p, kTplCidOff);
  VapiConnIpParams ip{};
  ip.uSrcIpAddr = htonl(INADDR_LOOPBACK);
  // Ports are converted to network order here; g_dwOwnIp is passed on as it stands. For port 5 the
  // far side is 8002 + 4 * 5 = 8022.
  ip.usSrcUdpPort = htons(SMS_DSP_UDP_PORT);
  ip.uDestIpAddr = g_dwOwnIp;
  ip.usDestUdpPort = htons(smsHostRtpPort(port));
  VAPI_SetConnIpParams(static_cast<std::uint32_t>(port), &ip, nullptr);
  // Source and destination are both the board's own MAC, as the packets run between the DSP and
  // the board itself. This call's status is what the function returns.
  const int st = VAPI_SetEthMac(static_cast<std::uint32_t>(port), VAPI_LEVEL_CONN, g_aucOwnMac, g_aucOwnMac, nullptr);
  PSTN_LineOps().pass_thru_cmd(p, kTplConnDone);
  smsLog(SMS_LOG_MOD, 1, "\n[SMSConnCommon] port %d Create Connection\n", port);
  return st;
}

int smsSeizeLine(int port) {
  if (!PortOk(port)) return VAPI_ERR_INVALID_CONNID;
  // The line record is the main tick's: loop, codec mode and state change
  // there, before its next scan.
  PSTN_PostLineAction(port, PstnLineAction::SmsSeize);
  return SMSConnCommon(port);
}

int smsDestroyConn(int port) {
  if (!PortOk(port)) return VAPI_ERR_INVALID_CONNID;
  CidDetectorOff(port, "[SMS] Destroy Connection #######\n");
  smsPassThruCmd(32, port);
  smsPassThruCmd(33, port);
  // The status of the last of the three commands is returned. All three need the channel, so the
  // release that removes it is posted after them.
  const int st = smsPassThruCmd(34, port);
  // The release and the channel teardown run on the main tick.
  PSTN_PostLineAction(port, PstnLineAction::SmsRelease);
  return st;
}

int SMS_closeSession(int port) {
  if (!PortOk(port)) return 0;
  auto step = smsLockPortStep(port);
  // The state is cleared before the connection ends, all under the port's lock. A bad port gives
  // 0, like a closed one.
  smsClearPortState(port);
  smsDestroyConn(port);
  return 0;
}

// Returns 0 whatever the port or code. Codes other than release and answer are dropped, which
// leaves the line as the SMS call has it.
int SMS_lineCommand(std::uint8_t port, std::uint8_t code) {
  if (!PortOk(port)) return 0;
  switch (code) {
    case CMD_PSTN_RELEASE:
      // The SMS call keeps the line until it ends: only the detector goes.
      CidDetectorOff(port, "PSTN_UpdateLineState : Set_PassThru_Cmd >>> VAPI_DisableCIDDetection $$$$$$$$\n");
      break;
    // The call already holds the line, so the connect event is sent without a line action.
    case CMD_PSTN_ANSWER: PSTN_SendEventToGUSP(port, EVT_PSTN_CONNECT, 0, nullptr); break;
    default: break;
  }
  return 0;
}

void SMS_sendMsg(std::uint8_t port, std::uint8_t protocol, const char* dial, const char* address, const char* second,
                 const char* text) {
  if (protocol < 1 || protocol > 3 || port > 7) {
    smsLog(SMS_LOG_MOD, 6, "Usage smstx <port> <protocol>\n");
    smsLog(SMS_LOG_MOD, 1, "  <port>     : 0 ~ 7\n");
    smsLog(SMS_LOG_MOD, 1, "  <protocol> : 1: ETST Protocol 1\n");
    smsLog(SMS_LOG_MOD, 1, "               2: ETST Protocol 2\n");
    smsLog(SMS_LOG_MOD, 1, "               3: KT Protocol\n");
    return;
  }
  auto step = smsLockPortStep(port);
  // From the console the line is not seized yet; the call server seized it
  // with an earlier 0xA0.
  if (!Given(dial) && !Given(text)) PSTN_PostLineAction(port, PstnLineAction::SmsDialSeize);
  smsSelectProtocol(port, protocol);
  SMSConnCommon(port);
  SMSDTMFGen(port, protocol, dial, address, second, text);
  // Must stay last: the detectors are set on the channel after the connection and the dialling
  // have been set up.
  PSTN_LineOps().pass_thru_cmd(port, kTplToneDetectors);
}
