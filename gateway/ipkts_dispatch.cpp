// The dispatcher of the call server's messages: one message per tick from
// "/msg/appmain", its port found by call id, traced, and handed to the
// handler of its code, with the dispatcher's own steps around the line
// commands.
#include <cstring>

#include "gateway/gw_dsp.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "platform/board_info.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "trunk/pstn_services.h"

std::uint8_t g_bDtmfDigitGen[GW_MAX_PORTS][GW_DTMF_QUEUE_LEN] = {};
std::uint8_t g_aucDtmfQueueWr[GW_MAX_PORTS] = {};
std::uint8_t g_aucDtmfQueueRd[GW_MAX_PORTS] = {};
// Tells a full queue from an empty one, since the read and write indexes are equal in both.
std::uint8_t g_aucDtmfQueueCnt[GW_MAX_PORTS] = {};
// 1 until the port's first pulse dial message, which makes Dial turn receiving on and clear it.
std::atomic<std::uint8_t> g_oFirstDialDigitToPx[GW_MAX_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
std::atomic<std::uint16_t> g_awVoiceOpt[GW_MAX_PORTS] = {17, 17, 17, 17, 17, 17, 17, 17};
std::atomic<std::uint16_t> g_awVoiceOpt2[GW_MAX_PORTS] = {0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00};
// One bit per port, as in the two masks below: port 3 is 0x08.
std::atomic<std::uint8_t> g_ucCptDetectMask{0};
std::atomic<std::uint8_t> g_ucFaxToneRptMask{0};
std::atomic<std::uint8_t> g_ucFaxToneRptdMask{0};
std::uint8_t g_ucRingSetupCnt = 0;
std::atomic<std::uint8_t> g_abPortActive[GW_MAX_PORTS] = {};
std::atomic<std::uint8_t> g_oBlkChannel[GW_MAX_PORTS] = {};
std::uint16_t g_awHostRtpPort[GW_MAX_PORTS][2] = {};

namespace {

bool TraceOn(int level) { return UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= level; }

// Handlers by the form they take.
template <int (*F)(std::uint8_t, const std::uint8_t*, std::uint16_t)>
int PortBody(const IpktsMsg& m) {
  // F is a template argument, so each instance is a plain function without state, and its address
  // fits an IpktsHandler entry.
  return F(m.port, m.body, m.length);
}
template <int (*F)(const std::uint8_t*, std::uint16_t)>
int BodyOnly(const IpktsMsg& m) {
  return F(m.body, m.length);
}
template <int (*F)(std::uint8_t)>
int PortOnly(const IpktsMsg& m) {
  return F(m.port);
}
int Status(const IpktsMsg&) { return Status_IPKTS_Msg(); }
// The second body byte; a body without one switches nothing.
int LedBlink(const IpktsMsg& m) { return m.length >= 2 ? LedBlink_IPKTS_Msg(m.body[1]) : 0; }
// This handler and the next get a pointer to the code byte at header offset 6, so the body starts
// three bytes further on. The length passed still counts the body alone.
int Cadence(const IpktsMsg& m) { return Cadence_IPKTS_Msg(m.length, m.message + 6); }
int Frequency(const IpktsMsg& m) { return Frequency_IPKTS_Msg(m.length, m.message + 6); }
int RegisterAck(const IpktsMsg& m) { return RegisterAck_IPKTS_Msg(m.port, m.slot, m.body, m.length); }
int DialPulse(const IpktsMsg& m) { return PSTN_DialPulseCommand(m.port, m.body, m.length); }

constexpr IpktsServices MakeReal() {
  // Zeroed first, so a code not listed below stays null and is ignored by Call.
  IpktsServices s{};
  auto& h = s.handler;
  h[IPKTS_STATUS] = Status;
  h[IPKTS_SERVER_INFO] = PortBody<ServerInfo_IPKTS_Msg>;
  h[IPKTS_LED_BLINK] = LedBlink;
  h[IPKTS_CADENCE] = Cadence;
  h[IPKTS_FREQUENCY] = Frequency;
  h[IPKTS_BOARD_ATTR] = BodyOnly<PSTN_SetBoardAttributes>;
  h[IPKTS_UPGRADE] = BodyOnly<Upgrade_IPKTS_Msg>;
  h[IPKTS_SERVER_ADDR] = PortBody<ServerAddr_IPKTS_Msg>;
  h[IPKTS_KEEPALIVE] = PortBody<KeepAliveRecv_IPKTS_Msg>;
  h[IPKTS_SERVER_RESTART] = PortBody<GUSP_Restart>;
  h[IPKTS_REGISTER] = RegisterAck;
  h[IPKTS_CONNECT_VOICE] = PortBody<Dev_Connect_Voice>;
  h[IPKTS_DISCONNECT_VOICE] = PortBody<Dev_Disconnect_Voice>;
  h[IPKTS_TONE_RING] = PortBody<Dev_Tone_Ring>;
  h[IPKTS_SEND_TONE] = PortBody<Dev_Send_Tone>;
  h[IPKTS_LINE_ATTR] = PortBody<PSTN_SetLineAttributes>;
  h[IPKTS_DETECT_DTMF] = PortBody<Dev_Detect_Dtmf>;
  h[IPKTS_SET_CODEC] = PortBody<Dev_Set_Codec>;
  h[IPKTS_FAX_MODE] = PortBody<Dev_Fax_Mode>;
  h[IPKTS_SET_MAC] = BodyOnly<SetMac_IPKTS_Msg>;
  h[IPKTS_FAX_TONE_CTRL] = PortBody<Fax_Tone_Control>;
  h[IPKTS_SERVER_MAC] = PortBody<ServerMac_IPKTS_Msg>;
  h[IPKTS_NMS_STAT] = PortBody<NmsStat_IPKTS_Msg>;
  h[IPKTS_LINE_CONTROL] = PortBody<Cmd_Line_Control>;
  // The four line entries are reached through LineCommand, which adds its own steps around them.
  // The monitor and tone detect commands have no entry, as LineCommand carries them out itself.
  h[CMD_PSTN_SEIZE] = PortOnly<PSTN_SeizeCommand>;
  h[CMD_PSTN_RELEASE] = PortOnly<PSTN_ReleaseCommand>;
  h[CMD_PSTN_ANSWER] = PortOnly<PSTN_AnswerCommand>;
  h[CMD_PSTN_FLASH] = PortOnly<PSTN_FlashCommand>;
  h[IPKTS_SMS_RECV] = PortBody<SmsRecv_IPKTS_Msg>;
  h[IPKTS_SMS_SEND] = PortBody<SmsSend_IPKTS_Msg>;
  s.Dev_Dtmf_Cmd = PortBody<Dev_Dtmf_Cmd>;
  s.PSTN_DialPulseCommand = DialPulse;
  s.Set_PassThru_Cmd = Set_PassThru_Cmd;
  s.Set_PassThru_TxGain = Set_PassThru_TxGain;
  s.Set_FFTCPTTone = Set_FFTCPTTone;
  s.PSTN_ClearToneDetect = PSTN_ClearToneDetect;
  s.SMS_lineCommand = SMS_lineCommand;
  // Send_IPKTS_Msg posts through these two, so replacing them also redirects what this side sends.
  s.ptMsgPostAddrData = ptMsgPostAddrData;
  s.ptMsgPostMulticast = ptMsgPostMulticast;
  return s;
}

IpktsServices g_services = MakeReal();

// These codes are accepted whatever call id they carry, and run with port 0.
bool BoardLevelCode(std::uint8_t code) {
  return code == IPKTS_SERVER_INFO || code == IPKTS_SERVER_RESTART || code == IPKTS_REGISTER;
}

int Call(IpktsHandler h, const IpktsMsg& m) { return h ? h(m) : 0; }

// Picks tone or pulse dialling by the port's bit in two masks; for port 2 that is 0x04, and either
// mask having it means tone.
int Dial(const IpktsMsg& m) {
  const std::uint8_t p = m.port;
  const auto bit = static_cast<std::uint8_t>(1u << p);
  pxHandset[p].oDtmfOutgoing = 1;
  if ((DialType & bit) || (g_ucToneSwitch & bit)) return Call(g_services.Dev_Dtmf_Cmd, m);
  // Only the pulse path gets here. The first dial message clears the receive-disable bit before
  // the voice option command goes out; later ones go straight to dialling.
  if (g_oFirstDialDigitToPx[p] == 1) {
    g_oFirstDialDigitToPx[p] = 0;
    g_awVoiceOpt2[p] &= static_cast<std::uint16_t>(~VOICE_OPT_RX_DISABLE);
    if (TraceOn(6)) UT_Trace(UT_MOD_APP, 6, " g_oFirstDialDigitToPx[%d] == 1 >>> VOICE_OPT_RX_ENABLE\r\n", p);
    g_services.Set_PassThru_Cmd(p, GW_TPL_VOICE_OPT);
  }
  return Call(g_services.PSTN_DialPulseCommand, m);
}

int LineCommand(const IpktsMsg& m) {
  const std::uint8_t p = m.port;
  const auto bit = static_cast<std::uint8_t>(1u << p);
  int r = 0;
  switch (m.code) {
    case CMD_PSTN_SEIZE:
      // Handler first, then the bookkeeping, which is done whatever the handler returned.
      r = Call(g_services.handler[m.code], m);
      g_abPrArmed[p] = 0;
      g_aucLastLineCmd[p] = CMD_PSTN_SEIZE;
      return r;
    case CMD_PSTN_RELEASE:
      // Caller id detection still running is switched off and the gain call made before the line
      // is released. bCidDetUsed is cleared below even when detection was not on.
      if (CidDetFlags[p].bCidDetOn == 1) {
        CidDetFlags[p].bCidDetOn = 0;
        if (TraceOn(1))
          UT_Trace(UT_MOD_APP, 1, "[%d] CMD_PSTN_RELEASE : Set_PassThru_Cmd >>> VAPI_DisableCIDDetection $$$$$$$$\r\n",
                   static_cast<int>(g_dwMainTick.load(std::memory_order_relaxed)));
        g_services.Set_PassThru_Cmd(p, GW_TPL_CID_DET_OFF);
        g_services.Set_PassThru_TxGain(p, 0, 0);
      }
      CidDetFlags[p].bCidDetUsed = 0;
      return Call(g_services.handler[m.code], m);
    case CMD_PSTN_ANSWER:
      r = Call(g_services.handler[m.code], m);
      g_aucLastLineCmd[p] = CMD_PSTN_ANSWER;
      return r;
    case CMD_PSTN_FLASH:
      r = Call(g_services.handler[m.code], m);
      // A full queue has its read index back at the write index.
      if (g_aucDtmfQueueRd[p] != g_aucDtmfQueueWr[p] || g_aucDtmfQueueCnt[p] != 0) {
        // Digits still waiting are dropped by moving the read index up to the write index, so the
        // next digit is stored where the writer already stands. The count has to go to 0 as well,
        // or equal indexes would mean a full queue.
        g_aucDtmfQueueRd[p] = g_aucDtmfQueueWr[p];
        g_aucDtmfQueueCnt[p] = 0;
      }
      return r;
    case CMD_PSTN_MONITOR_LOOP:
      g_ucLoopMonArm |= bit;
      if (TraceOn(1)) UT_Trace(UT_MOD_APP, 1, "CMD_PSTN_MONITOR_LOOP >>> port=%d\r\n", p);
      return 0;
    case CMD_PSTN_TONE_DETECT: {
      // The first byte selects call progress tones (0) or fax tones (anything else), the second
      // switches on or off. So 00 01 starts call progress detection, and 01 00 clears both fax
      // masks' bits for the port.
      if (m.length < 2) return 0;
      const bool on = m.body[1] != 0;
      if (m.body[0] == 0) {
        if (on) {
          g_ucCptDetectMask |= bit;
          g_services.Set_PassThru_Cmd(p, GW_TPL_CPT_DETECT);
          g_services.Set_FFTCPTTone(p);
          if (TraceOn(6)) UT_Trace(UT_MOD_APP, 6, "CMD_PSTN_TONE_DETECT On\r\n");
        } else {
          g_ucCptDetectMask &= static_cast<std::uint8_t>(~bit);
          g_services.PSTN_ClearToneDetect(p);
        }
      } else if (on) {
        g_ucFaxToneRptMask |= bit;
      } else {
        g_ucFaxToneRptMask &= static_cast<std::uint8_t>(~bit);
        g_ucFaxToneRptdMask &= static_cast<std::uint8_t>(~bit);
      }
      return 0;
    }
    case CMD_PSTN_CLEAR_TONE_DETECT:
      // Acts only on a second byte of 0; a shorter body or another value does nothing.
      if (m.length >= 2 && m.body[1] == 0) g_services.PSTN_ClearToneDetect(p);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// A separate constant copy, from which entries replaced in g_services can be put back.
const IpktsServices kIpktsRealServices = MakeReal();
// Hands out the live table without a lock, so entries should be replaced only while no other
// thread is sending or dispatching.
IpktsServices& IPKTS_Services() { return g_services; }

int Process_IPKTS_Msg(const void* message) {
  std::uint8_t kind = 0;
  const std::uint8_t* data = nullptr;
  std::uint16_t dlen = 0;
  // Returns 0 for a dropped message and otherwise the handler's result, so 0 alone does not tell
  // the two apart.
  if (!message || ptMsgGetKind(message, &kind) != 0 ||
      ptMsgGetAddrData(message, nullptr, nullptr, nullptr, &data, &dlen) != 0)
    return 0;
  // Only the call server's messages; the transport's own notices, peer
  // nodes and echo replies are not for call control.
  if (kind != IPKTS_KIND_SERVER && kind != IPKTS_KIND_SERVER_23 && kind != IPKTS_KIND_SERVER_24) return 0;
  // Must come before the reads of bytes 6 to 8, and keeps the subtraction below from going
  // negative.
  if (!data || dlen < IPKTS_HDR_SIZE) return 0;
  const std::uint8_t code = data[6];
  const std::uint16_t length = static_cast<std::uint16_t>(data[7] << 8 | data[8]);
  // A body shorter than the header claims is refused. Bytes beyond the claimed length are
  // tolerated and never passed on.
  if (length > dlen - IPKTS_HDR_SIZE) return 0;

  std::uint8_t port = 0;
  // The board's own call id AA BB CC DD belongs to no single port, so such a message is run on the
  // first port.
  const bool board_id = std::memcmp(data, IPKTS_CALLID_BOARD, 4) == 0;
  bool board_level = BoardLevelCode(code) || board_id;
  if (!BoardLevelCode(code)) {
    const auto first = static_cast<std::uint8_t>(g_ucFirstPort);
    if (board_id) {
      port = first;
    } else {
      bool found = false;
      // The first match wins, and ports below g_ucFirstPort are not searched. The stored id is
      // compared as raw bytes, the way Send_IPKTS_Msg writes it, so byte order plays no part.
      for (std::uint8_t p = first; p < GW_MAX_PORTS; ++p) {
        const std::uint32_t id = g_adwCallId[p].load(std::memory_order_relaxed);
        if (std::memcmp(data, &id, 4) == 0) {
          port = p;
          found = true;
          break;
        }
      }
      // An unknown call id is dropped here, before the trace, so it leaves no trace line.
      if (!found) return 0;
    }
  }

  if (code != IPKTS_SERVER_RESTART && g_bMsgTrace.load(std::memory_order_relaxed) == 1) {
    IPKTS_TraceMsg(true, port, data, IPKTS_HDR_SIZE + length);
    Dump_IPKTS_IE(data + IPKTS_HDR_SIZE, length);
  }

  // Board-level messages take their normal route even while the port they
  // land on carries an SMS call: the transport has acknowledged them.
  if (!board_level && smsStatus[port].load(std::memory_order_relaxed) != 0) {
    g_services.SMS_lineCommand(port, code);
    return 0;
  }

  // Points into the queue message without copying, so a handler that needs the body after this
  // call has to copy it.
  const IpktsMsg m{port, data[4], code, data, data + IPKTS_HDR_SIZE, length};
  switch (code) {
    case IPKTS_DIAL:
      return Dial(m);
    case CMD_PSTN_SEIZE:
    case CMD_PSTN_RELEASE:
    case CMD_PSTN_ANSWER:
    case CMD_PSTN_FLASH:
    case CMD_PSTN_MONITOR_LOOP:
    case CMD_PSTN_TONE_DETECT:
    case CMD_PSTN_CLEAR_TONE_DETECT:
      return LineCommand(m);
    default:
      // code is one byte and the table has 256 entries, so the index needs no check.
      return Call(g_services.handler[code], m);
  }
}
