// The board and line attributes, the LED blink switch, the start-time
// text and the line record dump.
#include "gateway/gw_attrs.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gateway/gw_dsp.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_ident.h"
#include "gateway/ipkts_reg.h"
#include "platform/board_info.h"
#include "platform/gw_trace.h"
#include "platform/netif.h"
#include "platform/psu_monitor.h"
#include "platform/runtime_params.h"
#include "transport/pt_send.h"
#include "trunk/pstn_services.h"

// Applies settings that arrive as elements of tag, length byte and value. Walk splits a body and
// hands each whole element to a switch: board settings go to shared globals and to calls for the
// clock, DSCP and tone times, line settings to one port's entry in per-port tables. Cabinet
// control waits until the whole board body has been read. The start-time text comes from the first
// valid time and stays, under its own mutex, until it is cleared. The rest lets the LED blink only
// while the lines are idle, and traces one line record.
std::atomic<std::uint8_t> g_ucCabinetCheck{0};
std::uint16_t g_wCabinetNumber = 0;

namespace {

// Tags of the board attributes.
constexpr std::uint8_t BA_RING_DETECT = 1;
constexpr std::uint8_t BA_RING_STOP = 2;
constexpr std::uint8_t BA_RELEASE_GUARD = 3;
constexpr std::uint8_t BA_PULSE_RATE = 4;
constexpr std::uint8_t BA_DIAL_TYPE = 0x0B;
constexpr std::uint8_t IE_SET_TIME = 0x1D;
constexpr std::uint8_t IE_DTMF_PATH = 0x28;
constexpr std::uint8_t IE_DTMF_GAIN = 0x2F;
constexpr std::uint8_t IE_CAPABILITY = 0x47;
constexpr std::uint8_t IE_DIFF_SERV_PRETAG = 0x59;
// Sub tags count only inside IE_SUB_IE. The same numbers 6 and 8 at the top level of a line body
// are LA_FLASH_TYPE and LA_FLASH_TIME.
constexpr std::uint8_t SUB_CABINET_CHECK = 6;
constexpr std::uint8_t SUB_CABINET_NUMBER = 8;
// Tags of the line attributes.
constexpr std::uint8_t LA_METERING = 5;
constexpr std::uint8_t LA_FLASH_TYPE = 6;
constexpr std::uint8_t LA_TRUNK_TYPE = 7;
constexpr std::uint8_t LA_FLASH_TIME = 8;
constexpr std::uint8_t LA_LOOP_LOST = 9;
constexpr std::uint8_t LA_CODEC_PARA = 35;

constexpr std::uint8_t kCodec4 = 4;

// Calls f(tag, length, value) for each element of tag, length byte and
// value; stops at an element that runs past the body.
template <class F>
void Walk(const std::uint8_t* body, std::uint16_t length, F&& f) {
  if (!body) return;
  std::size_t off = 0;
  // An element of length 0 still reaches f, with a value pointer that may be one past the body, so
  // f must check n before it reads. Elements ahead of a cut-off one have already been applied: {1,
  // 1, 3, 2, 5, 0} delivers tag 1, then stops at tag 2, which claims 5 bytes and has 1.
  while (off + 2 <= length) {
    const std::uint8_t n = body[off + 1];
    if (off + 2 + n > length) return;
    f(body[off], n, body + off + 2);
    off += 2u + n;
  }
}

// A value of 255 keeps the stored DSCP and applies it again. The TOS byte is the low six bits
// moved up by two, so 46 gives 184. A failed system setting is only traced; the socket and
// Set_DiffServParam are still set, the latter with the value as received.
void Dscp(std::uint8_t value) {
  if (value != 255) g_ucDscp.store(value, std::memory_order_relaxed);
  const std::uint8_t dscp = g_ucDscp.load(std::memory_order_relaxed);
  const auto tos = static_cast<std::uint8_t>((dscp & 0x3F) * 4);
  const int err = sysctl_set_default_ttl(tos, 128);
  if (err < 0) GW_TRACE(GW_LOG_INFO, "Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", err, dscp * 4);
  ptSockSetTos(tos);
  Set_DiffServParam(value);
  GW_TRACE(GW_LOG_INFO, "DIFF_SERV_PRETAG >>> DSCP = %02x\r\n", value);
}

// Reads two pairs of type and time, so the caller must have checked for 4 bytes. A time of 0
// selects the default: {4, 0, 0, 40} sets 30 for type 4 and 40 for the others. When both pairs
// fall in the same group, the second wins.
void Capability(const std::uint8_t* v) {
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t type = v[2 * i], time = v[2 * i + 1];
    if (type == kCodec4) g_ucPtimeCodec4 = time ? time : 30;
    else g_ucPtimeOther = time ? time : 20;
  }
}

std::mutex g_start_mu;
char g_szStartTime[64] = {};

}  // namespace

// Elements take effect in body order, and a later one overrides an earlier one that sets the same
// value. A wrong length puts some settings back to a default and leaves others as they were, so
// look at the single case before changing it. The result is 0 whatever the body held.
int PSTN_SetBoardAttributes(const std::uint8_t* body, std::uint16_t length) {
  if (!body || length == 0) return 0;
  bool cabinet_check = false, cabinet_number = false;
  Walk(body, length, [&](std::uint8_t tag, std::uint8_t n, const std::uint8_t* v) {
    switch (tag) {
      case BA_RING_DETECT:
        // A value of 0 would wrap to a count no ring reaches: the default.
        if (n == 1 && v[0] != 0) {
          // A byte of 2 gives 35, the same as the default.
          tmRingDetect = static_cast<std::uint16_t>(v[0] * 20 - 5);
          GW_TRACE(GW_LOG_INFO, "PSTN_SetBoardAttributes : tmRingDetect=%d\r\n", tmRingDetect);
        } else {
          tmRingDetect = 35;
        }
        break;
      case BA_RING_STOP:
        // 0 is below the silent ticks a pause starts with: the default.
        if (n == 1 && v[0] != 0) {
          tmRingStop = static_cast<std::uint16_t>(v[0] * 20);
          GW_TRACE(GW_LOG_INFO, "PSTN_SetBoardAttributes : tmRingStop=%d\r\n", tmRingStop);
        } else {
          tmRingStop = 1200;
        }
        break;
      case BA_RELEASE_GUARD: {
        // A byte of 20 gives the default of 400; unlike the ring times, 0 is accepted and gives 0.
        const auto t = static_cast<std::uint16_t>(n == 1 ? v[0] * 20 : 400);
        for (auto& g : tmReleaseGuard) g = t;
        GW_TRACE(GW_LOG_INFO, "PSTN_SetBoardAttributes : tmReleaseGuard=%d\r\n", tmReleaseGuard[0]);
        break;
      }
      case BA_PULSE_RATE: {
        const std::uint8_t r = n == 1 ? v[0] : 0;
        for (auto& p : PulseRate) p = r;
        GW_TRACE(GW_LOG_INFO, "PSTN_SetBoardAttributes : PulseRate=%d\r\n", PulseRate[0]);
        break;
      }
      case BA_DIAL_TYPE:
        // The mask arrives counted from the board's first port and is moved to the global port
        // numbers: with g_ucFirstPort at 4, 0x03 becomes 0x30. The cast drops what is shifted past
        // bit 7.
        DialType = n == 2 ? static_cast<std::uint8_t>(v[0] << g_ucFirstPort) : 3;
        GW_TRACE(GW_LOG_INFO, "PSTN_SetBoardAttributes : DialType=%02x\r\n", DialType);
        break;
      case IE_GAIN:
        // Entry i takes byte i, for i from 1 to n/2 - 1; the table ends at 81.
        for (int i = 1; i <= n / 2 - 1 && i < GW_TONE_IDS; ++i) g_sToneLevelTbl[i] = v[i];
        break;
      case IE_RTP_CODEC_TYPE:
        if (n >= 1) g_ucDefCodec = v[0];
        break;
      case IE_SET_TIME:
        if (n == 7) {
          const ServerDate d{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
          SetCurrentTime(&d);
          GW_TRACE(GW_LOG_INFO, "d[%d], m[%d], y[%d], w[%d], h[%d], m[%d], s[%d]\r\n", v[0], v[1], v[2], v[3], v[4],
                   v[5], v[6]);
          // Each time element sets the clock, but the text keeps the first valid time it was
          // given.
          SetStartTimeText(v);
        }
        break;
      case IE_DTMF_PATH:
        if (n == 2 && v[0] == 1 && v[1] != 0) {
          // One byte in steps of 10 serves for both tone times, so 8 gives 80 and 80.
          const auto ms = static_cast<std::uint16_t>(v[1] * 10);
          DTMF_SetToneTimes(ms, ms);
          GW_TRACE(GW_LOG_INFO, "IPS_IE_DTMF_SEND : %d\r\n", ms);
        }
        break;
      case IE_PACKETIZATION:
        break;
      case IE_DTMF_GAIN:
        if (n == 2) {
          PCM_HDTMF = v[0];
          RTP_HDTMF = v[1];
          // These two ranges of the level table are also within reach of IE_GAIN, so whichever of
          // the two elements comes later in the body decides their level.
          for (auto& g : g_aucGainIdx) g = 34;
          for (int i = 49; i <= 60; ++i) g_sToneLevelTbl[i] = PCM_HDTMF;
          for (int i = 65; i <= 76; ++i) g_sToneLevelTbl[i] = PCM_HDTMF;
          GW_TRACE(GW_LOG_INFO, "PCM_HDTMF=%d, RTP_HDTMF=%d\r\n", PCM_HDTMF, RTP_HDTMF);
        }
        break;
      case IE_CAPABILITY:
        if (n == 4) Capability(v);
        break;
      case IE_DIFF_SERV_PRETAG:
        if (n == 1) Dscp(v[0]);
        break;
      case IE_SUB_IE:
        // The nested walk is bounded by n, which the outer walk has already checked against the
        // body, so a sub-element cannot reach into the next element.
        Walk(v, n, [&](std::uint8_t sub, std::uint8_t sn, const std::uint8_t* sv) {
          if (sub == IPS_SUB_IE_T38 && sn >= 1) {
            g_bT38Enabled.store(sv[0], std::memory_order_relaxed);
            GW_TRACE(GW_LOG_INFO, sv[0] ? "Board Attribute : T38 Enable\r\n" : "Board Attribute : T38 Disable\r\n");
          } else if (sub == SUB_CABINET_CHECK && sn >= 1) {
            g_ucCabinetCheck.store(sv[0], std::memory_order_relaxed);
            cabinet_check = true;
            GW_TRACE(GW_LOG_INFO, "Cabinet Check : %d \r\n", sv[0]);
          } else if (sub == SUB_CABINET_NUMBER && sn >= 2) {
            g_wCabinetNumber = static_cast<std::uint16_t>(sv[0] << 8 | sv[1]);
            cabinet_number = true;
            GW_TRACE(GW_LOG_INFO, "Cabinet Number : %d \r\n", g_wCabinetNumber);
          }
        });
        break;
      default:
        break;
    }
  });
  // Sent after the walk because the number may follow the check in the body. With the check on,
  // number 0x0102 gives {PSU_CTRL_START, 0, 1, 2}; if this body held no number, only the first
  // byte goes out. A number without a check is stored and sends nothing.
  if (cabinet_check) {
    const std::uint8_t ctrl[4] = {g_ucCabinetCheck.load(std::memory_order_relaxed) ? PSU_CTRL_START : PSU_CTRL_STOP,
                                  0, static_cast<std::uint8_t>(g_wCabinetNumber >> 8),
                                  static_cast<std::uint8_t>(g_wCabinetNumber)};
    PsuMon_SendCtrl(ctrl, cabinet_number ? 4 : 1);
  }
  return 0;
}

// The port indexes the per-port tables below, so it is tested first. Apart from LA_CODEC_PARA, an
// element of the wrong length sets its default for this port instead of being skipped.
int PSTN_SetLineAttributes(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || !body || length == 0) return 0;
  Walk(body, length, [&](std::uint8_t tag, std::uint8_t n, const std::uint8_t* v) {
    switch (tag) {
      case LA_METERING:
        MeteringType[port] = n == 1 ? v[0] : 0;
        GW_TRACE(GW_LOG_INFO, "*** MeteringType[%d]=%d\r\n", port, MeteringType[port]);
        break;
      case LA_FLASH_TYPE:
        FlashType[port] = n == 1 ? v[0] : 0;
        GW_TRACE(GW_LOG_INFO, "*** FlashType[%d]=%d\r\n", port, FlashType[port]);
        break;
      case LA_TRUNK_TYPE:
        TrunkType[port] = n == 2 ? v[1] : 1;
        GW_TRACE(GW_LOG_INFO, "*** TrunkType[%d]=%d\r\n", port, TrunkType[port]);
        break;
      case LA_FLASH_TIME:
        // Two bytes, high byte first, then doubled: {0, 50} gives 100, which is also the default.
        tmFlash[port] = n == 2 ? static_cast<std::uint16_t>((v[0] << 8 | v[1]) * 2) : 100;
        GW_TRACE(GW_LOG_INFO, "*** tmFlash[%d]=%d\r\n", port, tmFlash[port]);
        break;
      case LA_LOOP_LOST:
        tmLoopLost[port] = n == 1 ? static_cast<std::uint16_t>(v[0] * 20) : 30;
        GW_TRACE(GW_LOG_INFO, "*** tmLoopLost[%d]=%d\r\n", port, tmLoopLost[port]);
        break;
      case LA_CODEC_PARA:
        // While g_aucSoftRestartChan is not 0 the change is dropped, not kept for later.
        if (n >= 1 && g_aucSoftRestartChan.load(std::memory_order_relaxed) == 0) ChangeSicofiPara(port, v[0]);
        break;
      default:
        break;
    }
  });
  return 0;
}

// One line that is not idle is enough to switch the blink off, even when the message asks for it.
// The lines are looked at only when a message comes, and the caller gets 0 whether or not the
// request was granted.
int LedBlink_IPKTS_Msg(std::uint8_t on) {
  bool busy = false;
  for (const PstnHandset& h : pxHandset) busy = busy || h.oLineState != IDLE_STATE;
  g_ucLedBlink = !busy && on != 0 ? 1 : 0;
  return 0;
}

// Text already present stays until GW_ClearStartTimeText; test and write share one lock, so two
// callers cannot both fill it. A weekday above 6 or a month outside 1 to 12 would index past the
// name tables, so that time is dropped and a later one can still be taken. {5, 3, 24, 1, 9, 7, 0}
// gives "09:07:00, 5(Tue) Mar 2024".
void SetStartTimeText(const std::uint8_t* t) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!t) return;
  std::lock_guard lk(g_start_mu);
  if (g_szStartTime[0] != '\0') return;
  const std::uint8_t day = t[0], month = t[1], year = t[2], wday = t[3];
  if (wday > 6 || month < 1 || month > 12) return;
  char y[16];
  // Years up to 89 belong to the 2000s and 90 to 99 to the 1900s.
  std::snprintf(y, sizeof y, year <= 89 ? "20%02u" : "19%02u", static_cast<unsigned>(year % 100));
  std::snprintf(g_szStartTime, sizeof g_szStartTime, "%02d:%02d:%02d, %d(%s) %s %s", t[4], t[5], t[6], day,
                kDays[wday], kMonths[month - 1], y);
}

// Copies under the lock, so a reader never sees half-written text. The copy is cut to size and
// terminated, and is empty while no time has been set.
void GW_StartTimeText(char* out, std::size_t size) {
  if (!out || size == 0) return;
  std::lock_guard lk(g_start_mu);
  std::snprintf(out, size, "%s", g_szStartTime);
}

void GW_ClearStartTimeText() {
  std::lock_guard lk(g_start_mu);
  // The first character alone marks the text as unset, so ending the string here lets the next
  // valid time in.
  g_szStartTime[0] = '\0';
}

void Dump_pxHandset(std::uint8_t port) {
  if (port >= PSTN_PORTS) return;
  const PstnHandset& h = pxHandset[port];
  GW_TRACE(GW_LOG_INFO, "* HandSet Value for port %d\n", port);
// The macro prints the field's own name through #f, and the cast makes each field fit %u whatever
// its width.
#define GW_DUMP_FIELD(f) GW_TRACE(GW_LOG_INFO, "  - " #f " %u\n", static_cast<unsigned>(h.f))
  GW_DUMP_FIELD(oLineState);
  GW_DUMP_FIELD(oSamplingCount);
  GW_DUMP_FIELD(oPulseCount);
  GW_DUMP_FIELD(oLastPulseSample);
  GW_DUMP_FIELD(oCurrentPulseSample);
  GW_DUMP_FIELD(oRingPatternCount);
  GW_DUMP_FIELD(oDtmfPressed);
  GW_DUMP_FIELD(oDtmfStatus);
  GW_DUMP_FIELD(oPhoneState);
  GW_DUMP_FIELD(oDtmfOutgoing);
  GW_DUMP_FIELD(oStateIndex);
  GW_DUMP_FIELD(bOffHook);
  GW_DUMP_FIELD(bRinging);
  GW_DUMP_FIELD(bFirstRing);
  GW_DUMP_FIELD(oVMWIStatus);
  GW_DUMP_FIELD(wRingOnTimer);
  GW_DUMP_FIELD(wRingOffTimer);
  GW_DUMP_FIELD(dwLastAudioTone);
  GW_DUMP_FIELD(dwStateTimer);
  GW_DUMP_FIELD(dwRingTimer);
#undef GW_DUMP_FIELD
}
