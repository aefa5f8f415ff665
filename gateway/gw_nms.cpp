/*
 * Gathers packet, voice and fax statistics for the call server and sends them as reports, together
 * with alerts, the service byte and the block state of the ports. A start order claims a slot in
 * NmsStatData, gathers and reports at once; after that accmulateVoicestat, called on the main
 * tick, counts the slot's timer down and repeats this until the ordered number of reports is
 * reached or a stop order comes. Voice and fax counters are read from the DSP and added up as
 * differences from the last reading of each port, while packet counters come from the kernel's
 * table. Alerts wait in a queue that the same tick empties.
 */
#include "gateway/gw_nms.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "platform/board_info.h"
#include "platform/gw_trace.h"
#include "platform/watchdog.h"
#include "vapi/gtl_msg.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_types.h"

// A slot is free while used is 0, even if other fields still hold something; allocStatSlot clears
// such leftovers.
NmsStatSlot NmsStatData[NMS_SLOTS];
// One copy shared by all packet slots. That works because it is read anew before every packet
// report.
NmsPacketCounters NmsPacketData;
// Sums over all ports of a slot. The tmp table beside it keeps the last raw reading per slot and
// port, so that two slots watching the same port do not disturb each other's differences.
std::uint32_t NmsVoiceData[NMS_SLOTS][NMS_VOICE_COUNTERS];
std::uint32_t tmpVoiceData[NMS_SLOTS][GW_MAX_PORTS][NMS_VOICE_COUNTERS];
std::uint32_t NmsFaxData[NMS_SLOTS][NMS_FAX_COUNTERS];
std::uint32_t tmpFaxData[NMS_SLOTS][GW_MAX_PORTS][NMS_FAX_COUNTERS];
NmsAlert NmsAlertQueue[NMS_ALERTS];
// The GPIO status last announced to the call server; a new message goes out when the reading
// differs from it.
std::atomic<std::uint8_t> g_ucServiceByte{0};

namespace {

constexpr const char* kNetDev = "/proc/net/dev";
constexpr std::uint32_t kDeviceId = 0;
// One bit per port, bit 0 for port 0; the loops test it with 1u << port.
constexpr std::uint32_t kAllPorts = 0xFFFFFFFFu;

// Null means the default for both of these: the kernel's own file, and a real query to the DSP.
const char* g_netdev_path = nullptr;
NmsQueryFn g_query_hook = nullptr;

// Falls back to port 0 when g_ucFirstPort is out of range, so the result can index the port tables
// without another check.
std::uint8_t First() { return static_cast<std::uint8_t>(g_ucFirstPort < GW_MAX_PORTS ? g_ucFirstPort : 0); }

bool HasConn(int port) { return port >= 0 && port < GW_MAX_PORTS && g_aiConnId[port] != -1; }

// The value of an IE holding at least need bytes, or null (missing).
const std::uint8_t* Ie(const std::uint8_t* body, std::uint16_t length, std::uint8_t tag, int need) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, tag, length);
  // Tags from 0x80 up are refused before the length byte is looked at. A value shorter than need
  // counts as missing, so callers may read need bytes without checking again.
  if (!ie || tag >= 0x80 || IPKTS_IE_Len(ie) < need) return nullptr;
  return IPKTS_IE_Val(ie);
}

// Built byte by byte, so the address need not be aligned; the fax counter at offset 78 is not.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Whatever port the data concerns, the message goes out under the first port and that port's call
// id.
int Send(std::uint8_t code, const std::uint8_t* body, std::uint16_t length) {
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  const std::uint8_t p = First();
  return Send_IPKTS_Msg(p, g_adwCallId[p].load(std::memory_order_relaxed), code, length, body, server);
}

// The ports of a list IE: each listed number (plus the first port on the
// 4-port board) until one above 7.
template <typename Fn>
void ForListedPorts(const std::uint8_t* list, int n, Fn fn) {
  for (int i = 0; i < n; ++i) {
    const int port = list[i] + static_cast<int>(First());
    // Ends the whole list, not just this entry. With first port 4 the list 0, 3, 4, 1 gives ports
    // 4 and 7, then 4 + 4 = 8 stops it and the 1 is not reached.
    if (port > GW_MAX_PORTS - 1) break;
    fn(static_cast<std::uint8_t>(port), list[i]);
  }
}

// The common part of a report: MSID, Type, Period, Report.
int ReportHead(std::uint8_t* b, const NmsStatSlot& s) {
  int n = 0;
  b[n++] = NMS_IE_MSID;
  b[n++] = 4;
  std::memcpy(b + n, s.MSID, 4);
  n += 4;
  b[n++] = NMS_IE_STAT_ITEM;
  b[n++] = 1;
  b[n++] = s.Type;
  b[n++] = NMS_IE_STAT_PERIOD;
  b[n++] = 1;
  b[n++] = s.Period;
  b[n++] = NMS_IE_STAT_TIME;
  b[n++] = 2;
  SwapToNet(b + n, &s.Report, 2);
  n += 2;
  return n;
}

// Reads the elements without null checks, so checkStatStartIE must have passed on the same body.
// It leaves used alone; the caller decides whether the slot is taken.
void StartSlot(NmsStatSlot& s, const std::uint8_t* body, std::uint16_t length, std::uint8_t type) {
  const std::uint8_t* count = Ie(body, length, NMS_IE_STAT_TIME, 2);
  const std::uint8_t* period = Ie(body, length, NMS_IE_STAT_PERIOD, 1);
  s.Count = Be16(count);
  // Period 0 is taken as 1, so that Timer never wraps.
  s.Period = period[0] != 0 ? period[0] : 1;
  // The timer drops by one every 200 ticks, so Period 1 means 10 steps or 2000 ticks. The largest
  // period, 255, gives 2550 and fits 16 bits.
  s.Timer = static_cast<std::uint16_t>(s.Period * 10);
  s.Type = type;
}

// Voice and fax starts share everything but their gatherer and report.
void StartPortStat(const std::uint8_t* body, std::uint16_t length, std::uint8_t type) {
  // Comes before the slot is claimed: everything after it relies on MSID, period and time being
  // present.
  if (!checkStatStartIE(length, body)) return;
  const int slot = allocStatSlot();
  if (slot < 0) {
    GW_TRACE(GW_LOG_DEBUG, "MAXIMUM NMS Stats over\r\n");
    return;
  }
  NmsStatSlot& s = NmsStatData[slot];
  if (const std::uint8_t* target = Ie(body, length, NMS_IE_STAT_TARGET, 1)) {
    if (target[0] > NMS_TARGET_LIST) {
      GW_TRACE(GW_LOG_DEBUG, "NMS_IE_STAT_TARGET(%x) is invalid\r\n", target[0]);
      // The slot was cleared but not yet marked used, so leaving here gives nothing back and the
      // next start gets the same slot.
      return;
    }
    std::memcpy(s.MSID, Ie(body, length, NMS_IE_MSID, 4), 4);
    s.used = 1;
    s.Target = target[0];
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_STAT_TARGET is %d\r\n", target[0]);
    if (target[0] == NMS_TARGET_ALL) {
      s.Channel = kAllPorts;
    } else if (target[0] == NMS_TARGET_LIST) {
      if (const std::uint8_t* ie = IPKTS_Find_IE(body, NMS_IE_STAT_PORTS, length)) {
        ForListedPorts(IPKTS_IE_Val(ie), IPKTS_IE_Len(ie), [&](std::uint8_t port, std::uint8_t) {
          // Channel starts at 0 because allocStatSlot cleared the slot. A list order without a
          // port list therefore selects no port and its reports hold zeros.
          s.Channel |= 1u << port;
          if (type == NMS_TYPE_VOICE)
            GW_TRACE(GW_LOG_INFO, "selectport(%d)  NmsStatData[index].Channel =%x\r\n", port, s.Channel);
        });
      }
    }
  }
  // Without a target the slot stays free (MSID 0): it reports once.
  StartSlot(s, body, length, type);
  // The first reading is taken right away. There is no earlier one to subtract, so it brings in
  // the counters as the DSP holds them at this moment.
  for (int p = First(); p < GW_MAX_PORTS; ++p) {
    if ((s.Channel & (1u << p)) == 0) continue;
    if (type == NMS_TYPE_VOICE) gatherVoiceStat(static_cast<std::uint8_t>(p), slot);
    else gatherFaxStat(static_cast<std::uint8_t>(p), slot);
  }
  if (type == NMS_TYPE_VOICE) reportVoiceStat(slot);
  else reportFaxStat(slot);
}

// One slot's gathering and report by its type.
void GatherAndReport(int slot, bool trace) {
  NmsStatSlot& s = NmsStatData[slot];
  switch (s.Type) {
    case NMS_TYPE_PACKET:
      getNetDevStat();
      reportPacketStat(slot);
      break;
    case NMS_TYPE_VOICE:
    case NMS_TYPE_FAX:
      for (int p = First(); p < GW_MAX_PORTS; ++p) {
        // Ports without a connection are left out but stay selected, so they are counted again as
        // soon as they have one.
        if ((s.Channel & (1u << p)) == 0 || !HasConn(p)) continue;
        if (s.Type == NMS_TYPE_VOICE) {
          if (trace) GW_TRACE(GW_LOG_INFO, "accmulateVoicestat(port(%d) index(%d))\r\n", p, slot);
          gatherVoiceStat(static_cast<std::uint8_t>(p), slot);
        } else {
          gatherFaxStat(static_cast<std::uint8_t>(p), slot);
        }
      }
      if (s.Type == NMS_TYPE_VOICE) reportVoiceStat(slot);
      else reportFaxStat(slot);
      break;
    default:
      break;
  }
}

int PassThruQuery(int conn_id, std::uint16_t fcode_word, std::uint8_t* reply, std::size_t size) {
  if (g_query_hook) return g_query_hook(conn_id, fcode_word, reply, size);
  // The function word goes out low byte first: 0x010E becomes 0E 01.
  std::uint8_t cmd[8] = {0x08, 0x00, static_cast<std::uint8_t>(fcode_word), static_cast<std::uint8_t>(fcode_word >> 8),
                         0, 0, 0, 0};
  GtlMessage m{0x000B, 8, static_cast<std::uint16_t>(conn_id), 0, 8, cmd};
  // Room for any record: the library copies an answer only when it fits.
  std::uint8_t answer[256] = {};
  std::uint32_t len = sizeof answer;
  const std::int32_t st =
      VAPI_PassThru(static_cast<std::uint32_t>(conn_id), VAPI_LEVEL_CONN, &m, nullptr, answer, &len);
  // len is both the room offered and the length returned. Still at 256 it is taken as no answer,
  // and 4 bytes or fewer as a header without counters; both give 0, which callers treat as too
  // short.
  if (st != 0 || len == sizeof answer || len <= 4) return 0;
  // Copies no more than the caller's buffer holds but returns the full length, so a result above
  // size means that the tail was cut off.
  std::memcpy(reply, answer, std::min<std::size_t>(len, size));
  return static_cast<int>(len);
}

// The counters of a reply by the tables of the reply's offsets.
void VoiceCounters(const std::uint8_t* r, std::uint32_t v[NMS_VOICE_COUNTERS]) {
  v[0] = Le32(r + 56);
  v[1] = Le32(r + 76);
  v[2] = Le32(r + 64) + Le32(r + 84);
  v[3] = Le32(r + 96);
  v[4] = Le32(r + 100);
  v[5] = Le32(r + 104);
  v[6] = Le32(r + 116);
  v[7] = 0;
  for (int off = 156; off <= 176; off += 4) v[7] += Le32(r + off);
}

// Reads up to byte 81. v[8] is the one 16-bit value, put together from bytes 22 and 23 with the
// low byte first.
void FaxCounters(const std::uint8_t* r, std::uint32_t v[NMS_FAX_COUNTERS]) {
  for (int i = 0; i < 8; ++i) v[i] = Le32(r + 36 + 4 * i);
  v[8] = static_cast<std::uint32_t>(r[22] | r[23] << 8);
  v[9] = Le32(r + 24);
  v[10] = Le32(r + 28);
  v[11] = Le32(r + 78);
}

}  // namespace

// ---------------------------------------------------------------- set-up

void NmsSetNetDevPath(const char* path) { g_netdev_path = path; }
void NmsSetQueryHook(NmsQueryFn fn) { g_query_hook = fn; }

void NmsInit() {
  for (int i = 0; i < NMS_SLOTS; ++i) NmsStatData[i] = NmsStatSlot{};
  NmsPacketData = NmsPacketCounters{};
  std::memset(NmsVoiceData, 0, sizeof NmsVoiceData);
  std::memset(tmpVoiceData, 0, sizeof tmpVoiceData);
  std::memset(NmsFaxData, 0, sizeof NmsFaxData);
  std::memset(tmpFaxData, 0, sizeof tmpFaxData);
  for (auto& a : NmsAlertQueue) {
    a.cls = 0;
    a.detail = 0;
    a.value = 0;
    // Freed last, with release order, so that whoever sees the entry free also sees its cleared
    // fields.
    a.used.store(0, std::memory_order_release);
  }
  g_ucServiceByte.store(0);
}

// ---------------------------------------------------------------- tick

void accmulateVoicestat() {
  const std::uint32_t tick = g_dwMainTick.load(std::memory_order_relaxed);
  if (tick % 100 == 0) {
    const std::uint8_t status = GW_GetGpioStatus();
    if (status != g_ucServiceByte.load(std::memory_order_relaxed)) {
      // Stored before the send, so a change is announced once and not repeated on later ticks.
      g_ucServiceByte.store(status, std::memory_order_relaxed);
      Send(IPKTS_SERVICE_BYTE, &status, 1);
    }
  }
  // Not while the console's "mexit" stops the main loop: the tick that
  // still runs must not announce a gateway that is going away.
  if (g_bLinkEvent.exchange(0) != 0 && g_dwLinkStatus.load() != 0 &&
      g_bMainExit.load(std::memory_order_relaxed) == 0) {
    // The exchange in the condition has already taken the event, so one link event leads to one
    // join and one keep-alive. An event that finds the link down or the main loop stopping is used
    // up too.
    Join_IPKTS_Multicast(0);
    KeepAliveReply_IPKTS_Msg(First());
  }
  // From here on the work runs every 200 ticks, which makes that the unit of the slot timers.
  if (tick % 200 != 0) return;
  flushAlertQueue();
  for (int i = 0; i < NMS_SLOTS; ++i) {
    NmsStatSlot& s = NmsStatData[i];
    if (!s.used) continue;
    const std::uint16_t was = s.Timer;
    if (s.Timer > 0) --s.Timer;
    // Acts on the step from 1 to 0. With Period 2 the timer starts at 20 and the report goes out
    // on the 20th pass, 4000 ticks later. A timer already at 0 stays there and does not fire.
    if (was != 1) continue;
    GatherAndReport(i, true);
    s.Timer = static_cast<std::uint16_t>(s.Period * 10);
    // Report includes the one sent at the start: with Count 3 two more follow from the timer, then
    // the slot is freed.
    if (s.Report >= s.Count) clearStatSlot(i);
  }
}

// ---------------------------------------------------------------- 0x90

int NmsStat_IPKTS_Msg(std::uint8_t /*port*/, const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* ind = Ie(body, length, NMS_IE_STAT_IND, 1);
  if (!ind) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_STAT_IND is missing\r\n");
    return 0;
  }
  // 1 starts a gathering and any other value stops one. A stop is found by its MSID alone, so the
  // item is looked up after this branch.
  if (ind[0] != 1) {
    stopStatGathering(body, length);
    return 0;
  }
  const std::uint8_t* item = Ie(body, length, NMS_IE_STAT_ITEM, 1);
  if (!item) return 0;
  switch (item[0]) {
    case NMS_TYPE_PACKET: startPacketStatGathering(body, length); break;
    case NMS_TYPE_VOICE: startVoiceStatGathering(body, length); break;
    case NMS_TYPE_FAX: startFaxStatGathering(body, length); break;
    default: GW_TRACE(GW_LOG_DEBUG, "STAT_ITEM(%d) is invalid\r\n", item[0]); break;
  }
  return 0;
}

// Guards the start orders: StartSlot and the MSID copies read these three elements without testing
// for null, so an element that becomes required there has to be checked here too.
int checkStatStartIE(std::uint16_t length, const std::uint8_t* body) {
  if (!Ie(body, length, NMS_IE_MSID, 4)) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_MSID is missing\r\n");
    return 0;
  }
  if (!Ie(body, length, NMS_IE_STAT_PERIOD, 1)) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_STAT_PERIOD is missing\r\n");
    return 0;
  }
  if (!Ie(body, length, NMS_IE_STAT_TIME, 2)) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_STAT_TIME is missing\r\n");
    return 0;
  }
  return 1;
}

void startPacketStatGathering(const std::uint8_t* body, std::uint16_t length) {
  GW_TRACE(GW_LOG_DEBUG, "start startPacketStatGathering!!!\n");
  if (!checkStatStartIE(length, body)) return;
  const int slot = allocStatSlot();
  if (slot < 0) {
    GW_TRACE(GW_LOG_DEBUG, "MAXIMUM NMS Stats over\r\n");
    return;
  }
  NmsStatSlot& s = NmsStatData[slot];
  std::memcpy(s.MSID, Ie(body, length, NMS_IE_MSID, 4), 4);
  s.used = 1;
  StartSlot(s, body, length, NMS_TYPE_PACKET);
  // Gathering packets does not look at Channel, since the counters belong to the network device
  // and not to a port; the value shows up in the console dump.
  s.Channel = kAllPorts;
  getNetDevStat();
  reportPacketStat(slot);
}

void startVoiceStatGathering(const std::uint8_t* body, std::uint16_t length) {
  GW_TRACE(GW_LOG_DEBUG, "start startVoiceStatGathering!!!\n");
  StartPortStat(body, length, NMS_TYPE_VOICE);
}

void startFaxStatGathering(const std::uint8_t* body, std::uint16_t length) {
  GW_TRACE(GW_LOG_DEBUG, "start startFaxStatGathering!!!\n");
  StartPortStat(body, length, NMS_TYPE_FAX);
}

void stopStatGathering(const std::uint8_t* body, std::uint16_t length) {
  GW_TRACE(GW_LOG_DEBUG, "stop stopStatGathering!!!\n");
  const std::uint8_t* msid = Ie(body, length, NMS_IE_MSID, 4);
  if (!msid) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_MSID is missing\r\n");
    return;
  }
  for (int i = 0; i < NMS_SLOTS; ++i) {
    NmsStatSlot& s = NmsStatData[i];
    // The first used slot with this MSID is the one stopped. A start does not look for an MSID
    // already in use, so two gatherings under the same one need two stops.
    if (!s.used || std::memcmp(s.MSID, msid, 4) != 0) continue;
    // One last gathering and report before the slot goes, so that the counts since the last timer
    // report are not lost.
    GatherAndReport(i, false);
    clearStatSlot(i);
    return;
  }
}

// Returns a cleared slot but does not mark it used; until the caller does, the next call hands out
// the same one. -1 means that all slots are taken.
int allocStatSlot() {
  for (int i = 0; i < NMS_SLOTS; ++i) {
    if (NmsStatData[i].used) continue;
    clearStatSlot(i);
    return i;
  }
  return -1;
}

void clearStatSlot(int slot) {
  if (slot < 0 || slot >= NMS_SLOTS) return;
  // The type tells which counters belong to the slot, so they are cleared before the slot record
  // itself is reset at the end.
  switch (NmsStatData[slot].Type) {
    case NMS_TYPE_PACKET: NmsPacketData = NmsPacketCounters{}; break;
    case NMS_TYPE_VOICE:
      std::memset(NmsVoiceData[slot], 0, sizeof NmsVoiceData[slot]);
      std::memset(tmpVoiceData[slot], 0, sizeof tmpVoiceData[slot]);
      break;
    case NMS_TYPE_FAX:
      std::memset(NmsFaxData[slot], 0, sizeof NmsFaxData[slot]);
      std::memset(tmpFaxData[slot], 0, sizeof tmpFaxData[slot]);
      break;
    default: break;
  }
  NmsStatData[slot] = NmsStatSlot{};
}

// ---------------------------------------------------------------- gathering

void gatherVoiceStat(std::uint8_t port, int slot) {
  if (!HasConn(port)) return;
  if (slot < 0 || slot >= NMS_SLOTS) {
    GW_TRACE(GW_LOG_DEBUG, "NMS Stats index(%d) over\r\n", slot);
    return;
  }
  std::uint8_t reply[NMS_VOICE_REPLY] = {};
  const int n = queryVoiceStat(g_aiConnId[port], reply, sizeof reply);
  // A missing or short reply changes neither the sums nor the last reading, so the next good one
  // covers the whole gap.
  if (n < static_cast<int>(NMS_VOICE_REPLY_MIN)) return;
  std::uint32_t v[NMS_VOICE_COUNTERS];
  VoiceCounters(reply, v);
  std::uint32_t* last = tmpVoiceData[slot][port];
  // Zero in the first two counters is taken to mean that no reading was kept for this port yet.
  const bool first = last[0] == 0 && last[1] == 0;
  for (int i = 0; i < NMS_VOICE_COUNTERS - 1; ++i) NmsVoiceData[slot][i] += first ? v[i] : v[i] - last[i];
  // Counter 8 is the change since the last reading, not a total.
  NmsVoiceData[slot][7] = first ? v[7] : v[7] - last[7];
  std::memcpy(last, v, sizeof v);
}

void gatherFaxStat(std::uint8_t port, int slot) {
  if (!HasConn(port)) return;
  if (slot < 0 || slot >= NMS_SLOTS) {
    GW_TRACE(GW_LOG_DEBUG, "NMS Stats index(%d) over\r\n", slot);
    return;
  }
  std::uint8_t reply[NMS_FAX_REPLY] = {};
  const int n = queryFaxStat(g_aiConnId[port], reply, sizeof reply);
  if (n < static_cast<int>(NMS_FAX_REPLY_MIN)) return;
  std::uint32_t v[NMS_FAX_COUNTERS];
  FaxCounters(reply, v);
  std::uint32_t* last = tmpFaxData[slot][port];
  // Same scheme as for voice, but the first reading is recognised by counters 0 and 2, and here
  // all counters are running totals.
  const bool first = last[0] == 0 && last[2] == 0;
  for (int i = 0; i < NMS_FAX_COUNTERS; ++i) NmsFaxData[slot][i] += first ? v[i] : v[i] - last[i];
  std::memcpy(last, v, sizeof v);
}

// Closes a port's account in each voice slot that watches it: a last reading goes into the sums,
// then the kept one is cleared. Meant for the end of a connection. If 130 were kept and a new
// connection's counter stood at 40, the difference would wrap to about four thousand million; if
// the same connection went on, its counts would be added twice.
void gatherVoiceStat(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  for (int i = 0; i < NMS_SLOTS; ++i) {
    const NmsStatSlot& s = NmsStatData[i];
    if (!s.used || s.Type != NMS_TYPE_VOICE || (s.Channel & (1u << port)) == 0) continue;
    gatherVoiceStat(port, i);
    std::memset(tmpVoiceData[i][port], 0, sizeof tmpVoiceData[i][port]);
  }
}

// The fax counterpart of the port-wide voice gathering. The reading must come before the clearing,
// as it needs the old values for its difference.
void gatherFaxStat(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  for (int i = 0; i < NMS_SLOTS; ++i) {
    const NmsStatSlot& s = NmsStatData[i];
    if (!s.used || s.Type != NMS_TYPE_FAX || (s.Channel & (1u << port)) == 0) continue;
    gatherFaxStat(port, i);
    std::memset(tmpFaxData[i][port], 0, sizeof tmpFaxData[i][port]);
  }
}

int queryVoiceStat(int conn_id, std::uint8_t* reply, std::size_t size) {
  return PassThruQuery(conn_id, 0x010E, reply, size);
}

int queryFaxStat(int conn_id, std::uint8_t* reply, std::size_t size) {
  return PassThruQuery(conn_id, 0x010F, reply, size);
}

// ---------------------------------------------------------------- eth0

const char* NetDevName(char* name, const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  int n = 0;
  // An alias ("eth0:1:") is taken whole: a colon, digits and a second
  // colon. The counters may follow the colon without a blank.
  const auto alias = [](const char* p) {
    const char* q = p + 1;
    while (*q >= '0' && *q <= '9') ++q;
    // True for a colon, at least one digit and another colon. In "eth0:1234 5" a blank follows the
    // digits, so that colon ends the name and 1234 is the first counter.
    return q > p + 1 && *q == ':';
  };
  while (*line && *line != ' ' && *line != '\t' && *line != '\n') {
    if (*line == ':' && !alias(line)) break;
    // Keeps at most 127 characters plus the terminator, so the caller needs 128 bytes. A longer
    // name is cut, but the line is still read to its end.
    if (n < 127) name[n++] = *line;
    ++line;
  }
  name[n] = '\0';
  // Points past the colon, straight at the first counter.
  return *line == ':' ? line + 1 : line;
}

void readNetDevStat() {
  std::FILE* f = std::fopen(g_netdev_path ? g_netdev_path : kNetDev, "r");
  if (!f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    // Quick filter; the exact comparison below decides.
    if (!std::strstr(line, "eth0")) continue;
    char name[128];
    const char* rest = NetDevName(name, line);
    // Only the line of eth0 itself, not one that merely holds the text.
    if (std::strcmp(name, "eth0") != 0) continue;
    // Every column as the kernel's 64-bit count; the 32-bit ones keep
    // their low half.
    unsigned long long v[16] = {};
    // All 16 columns must be read. With fewer, or when the file cannot be opened, NmsPacketData
    // keeps its former values.
    if (std::sscanf(rest, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                    &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                    &v[14], &v[15]) == 16) {
      const auto u = [&](int i) { return static_cast<std::uint32_t>(v[i]); };
      // Positional: the kernel lists eight receive columns, then eight transmit columns, so the
      // fields of NmsPacketCounters have to stand in that order.
      NmsPacketData = NmsPacketCounters{v[0], v[1], u(2), u(3), u(4), u(5), u(6), u(7),
                                        v[8], v[9], u(10), u(11), u(12), u(13), u(14), u(15)};
      GW_TRACE(GW_LOG_INFO, " rx : %" PRIu64 " / %" PRIu64 " / %u\n", NmsPacketData.rx_packets, NmsPacketData.rx_bytes,
               NmsPacketData.rx_drop);
      GW_TRACE(GW_LOG_INFO, " tx : %" PRIu64 " / %" PRIu64 " / %u\n", NmsPacketData.tx_packets, NmsPacketData.tx_bytes,
               NmsPacketData.tx_drop);
    }
    break;
  }
  std::fclose(f);
}

void getNetDevStat() { readNetDevStat(); }

// ---------------------------------------------------------------- reports

void SwapToNet(std::uint8_t* out, const void* in, int size) {
  if (size != 2 && size != 4 && size != 8) return;
  const auto* b = static_cast<const std::uint8_t*>(in);
  // The value as it stands in memory, most significant byte first.
  std::uint64_t v = 0;
  // The value is copied into a variable of its own width first. Copied straight into the 64-bit v,
  // a short value would land in the wrong half on a big-endian machine.
  if (size == 2) {
    std::uint16_t x;
    std::memcpy(&x, b, 2);
    v = x;
  } else if (size == 4) {
    std::uint32_t x;
    std::memcpy(&x, b, 4);
    v = x;
  } else {
    std::memcpy(&v, b, 8);
  }
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

void reportPacketStat(int slot) {
  if (slot < 0 || slot >= NMS_SLOTS) return;
  NmsStatSlot& s = NmsStatData[slot];
  // Exactly filled: 16 bytes of head, 2 of tag and length, and 80 of data, which is two directions
  // of 2 * 8 + 6 * 4 = 40 bytes.
  std::uint8_t b[98];
  int n = ReportHead(b, s);
  b[n++] = NMS_IE_STAT_DATA;
  b[n++] = 80;
  const NmsPacketCounters& c = NmsPacketData;
  // Bytes go out before packets, and receive before transmit.
  const std::uint64_t big[2][2] = {{c.rx_bytes, c.rx_packets}, {c.tx_bytes, c.tx_packets}};
  const std::uint32_t small[2][6] = {{c.rx_errs, c.rx_drop, c.rx_fifo, c.rx_frame, c.rx_compressed, c.rx_multicast},
                                     {c.tx_errs, c.tx_drop, c.tx_fifo, c.tx_colls, c.tx_carrier, c.tx_compressed}};
  for (int d = 0; d < 2; ++d) {
    for (std::uint64_t v : big[d]) {
      SwapToNet(b + n, &v, 8);
      n += 8;
    }
    for (std::uint32_t v : small[d]) {
      SwapToNet(b + n, &v, 4);
      n += 4;
    }
  }
  Send(IPKTS_NMS_STAT, b, static_cast<std::uint16_t>(n));
  ++s.Report;
}

namespace {
// A voice or fax report: the slot's head, then its 32-bit counters.
void ReportCounters(int slot, const std::uint32_t* words, int count) {
  if (slot < 0 || slot >= NMS_SLOTS) return;
  NmsStatSlot& s = NmsStatData[slot];
  // Room for 12 counters: 16 + 2 + 12 * 4 = 66. A longer set needs a larger buffer.
  std::uint8_t b[66];
  int n = ReportHead(b, s);
  b[n++] = NMS_IE_STAT_DATA;
  b[n++] = static_cast<std::uint8_t>(4 * count);
  for (int i = 0; i < count; ++i) {
    SwapToNet(b + n, &words[i], 4);
    n += 4;
  }
  Send(IPKTS_NMS_STAT, b, static_cast<std::uint16_t>(n));
  ++s.Report;
}
}  // namespace

void reportVoiceStat(int slot) {
  if (slot >= 0 && slot < NMS_SLOTS) ReportCounters(slot, NmsVoiceData[slot], NMS_VOICE_COUNTERS);
}

void reportFaxStat(int slot) {
  if (slot >= 0 && slot < NMS_SLOTS) ReportCounters(slot, NmsFaxData[slot], NMS_FAX_COUNTERS);
}

// ---------------------------------------------------------------- alerts

int queueAlert(std::uint16_t cls, std::uint8_t detail, std::uint16_t value) {
  for (auto& a : NmsAlertQueue) {
    if (a.used.load(std::memory_order_acquire) != 0) continue;
    // The fields first, then the flag: the flush reads them after it.
    a.cls = cls;
    a.detail = detail;
    a.value = value;
    // The release store pairs with the acquire load in flushAlertQueue: once the flag is seen, the
    // three fields are complete.
    a.used.store(1, std::memory_order_release);
    return 1;
  }
  return 0;
}

void clearAlert(int entry) {
  if (entry < 0 || entry >= NMS_ALERTS) return;
  NmsAlert& a = NmsAlertQueue[entry];
  a.cls = 0;
  a.detail = 0;
  a.value = 0;
  // Last, since from this moment queueAlert may fill the entry, and clearing a field afterwards
  // would wipe a new alert.
  a.used.store(0, std::memory_order_release);
}

void flushAlertQueue() {
  // Goes by position in the table, so an alert that took a freed entry near the front is sent
  // before older ones behind it.
  for (int i = 0; i < NMS_ALERTS; ++i) {
    NmsAlert& a = NmsAlertQueue[i];
    if (a.used.load(std::memory_order_acquire) == 0) continue;
    // The message has one byte for the class, so the low eight bits are sent.
    reportAlert(static_cast<std::uint8_t>(a.cls), a.detail, a.value);
    clearAlert(i);
  }
}

void reportAlert(std::uint8_t cls, std::uint8_t detail, std::uint16_t value) {
  // Three elements of tag, length and value: the class, the detail, and the value with its high
  // byte first. 300 ends the message as 01 2C.
  const std::uint8_t b[10] = {1, 1, cls, 2, 1, detail, 3, 2, static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value)};
  Send(IPKTS_NMS_ALERT, b, sizeof b);
}

// ---------------------------------------------------------------- 0x91

int Cmd_Line_Control(std::uint8_t /*port*/, const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* item = Ie(body, length, NMS_IE_CTRL_ITEM, 1);
  if (!item) {
    GW_TRACE(GW_LOG_DEBUG, "Cmd_Line_Control :: ie(0x01 => NMS_IE_CTRL_ITEM) search fail\r\n");
    return 0;
  }
  switch (item[0]) {
    case 1: reportBlockStatus(); break;
    case 2: case 3: case 4: case 5: case 6: blockUnblockPort(body, length); break;
    // Accepted without any action, so that it is not logged as unassigned.
    case 7: break;
    default: GW_TRACE(GW_LOG_DEBUG, "Unassigned Ctrl Item (%d)\r\n", item[0]); break;
  }
  return 0;
}

void blockUnblockPort(const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* item = Ie(body, length, NMS_IE_CTRL_ITEM, 1);
  if (!item) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_CTRL_ITEM is missing\r\n");
    return;
  }
  // 1 blocks a port that has a connection, 2 an idle one. The difference matters elsewhere:
  // PSTN_SendEventToGUSP drops the events of a port at 2 but still sends those of a port at 1.
  const auto block = [](int p) { g_oBlkChannel[p].store(HasConn(p) ? 1 : 2); };
  switch (item[0]) {
    // 4 unblocks and 5 blocks all ports from the first one on. Neither needs a port list, so both
    // return before it is looked up.
    case 4:
      for (int p = First(); p < GW_MAX_PORTS; ++p) g_oBlkChannel[p].store(0);
      return;
    case 5:
      for (int p = First(); p < GW_MAX_PORTS; ++p) block(p);
      return;
    case 2: case 3: case 6: break;
    default: return;
  }
  const std::uint8_t* ie = IPKTS_Find_IE(body, NMS_IE_CTRL_PORTS, length);
  if (!ie || ie[0] >= 0x80) {
    GW_TRACE(GW_LOG_DEBUG, "NMS_IE_CTRL_ITEM is missing\r\n");
    return;
  }
  const std::uint8_t what = item[0];
  // Item 2 unblocks, 3 blocks and 6 releases the listed ports. The trace shows the number as the
  // server listed it, while the work uses the shifted port.
  ForListedPorts(IPKTS_IE_Val(ie), IPKTS_IE_Len(ie), [&](std::uint8_t port, std::uint8_t listed) {
    if (what == 6) {
      forcedCallRelease(port);
      return;
    }
    GW_TRACE(GW_LOG_DEBUG, "blk/ublk port(%d) BlkUblk(%d)\r\n", listed, what);
    if (what == 3) block(port);
    else g_oBlkChannel[port].store(0);
  });
}

void forcedCallRelease(std::uint8_t port) {
  GW_TRACE(GW_LOG_DEBUG, "forcedCallRelease port(%d)\r\n", port);
  // Tears down the DSP connection and leaves the block state as it was; an idle port is left
  // alone.
  if (HasConn(port)) Vapi_Destroy_Channel(port);
}

void reportBlockStatus() {
  // A connection counts before a block: 1 for a port with one, even when blocked, 2 for a port
  // blocked while idle, 0 otherwise. With first port 4, ports 4 to 7 fill entries 0 to 3 and the
  // rest stay 0.
  std::uint8_t status[GW_MAX_PORTS] = {};
  // Bytes for the first port to 7, zeros to fill: nothing is read past the
  // eight-entry tables.
  for (int p = First(), i = 0; p < GW_MAX_PORTS; ++p, ++i)
    status[i] = HasConn(p) ? 1 : g_oBlkChannel[p].load() == 2 ? 2 : 0;
  char text[128];
  int n = std::snprintf(text, sizeof text, "g_oBlkChannel : ");
  for (int p = 0; p < GW_MAX_PORTS; ++p) n += std::snprintf(text + n, sizeof text - n, " %d", g_oBlkChannel[p].load());
  GW_TRACE(GW_LOG_DEBUG, "%s\r\n", text);
  n = std::snprintf(text, sizeof text, "ChannelStatus : ");
  for (std::uint8_t s : status) n += std::snprintf(text + n, sizeof text - n, "%d", s);
  GW_TRACE(GW_LOG_DEBUG, "%s\r\n", text);
  // The 14 leading bytes end with tag 4 and length 8, so the port states fit at 14 to 21, and a
  // zero byte closes the message at 22.
  std::uint8_t b[23] = {1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, 8};
  std::memcpy(b + 14, status, sizeof status);
  b[22] = 0;
  Send(IPKTS_LINE_CONTROL, b, sizeof b);
}

// ---------------------------------------------------------------- console

void alertGenerationTest(std::uint16_t value) {
  // The value goes low byte first, unlike in reportAlert: 300 is sent as 2C 01. The command is
  // addressed to the device and not to a connection, so it needs no call.
  std::uint8_t cmd[10] = {0x0A, 0x00, 0x00, 0x06, 0x09, 0x04, 0, 0, static_cast<std::uint8_t>(value),
                          static_cast<std::uint8_t>(value >> 8)};
  GtlMessage m{0x000B, 10, GTL_SUPERVISOR_CHANNEL, 0, 10, cmd};
  if (VAPI_PassThru(kDeviceId, VAPI_LEVEL_DEVICE, &m, nullptr, nullptr, nullptr) != 0)
    GW_TRACE(GW_LOG_DEBUG, "Alert Generation fail.!!!\r\n");
}

void dumpNmsStat() {
  for (int i = 0; i < NMS_SLOTS; ++i) {
    const NmsStatSlot& s = NmsStatData[i];
    if (!s.used) continue;
    std::uint32_t msid;
    // Copied because the four bytes need not be aligned. The number printed follows the machine's
    // byte order, so on a little-endian one 01 02 03 04 appears as 4030201.
    std::memcpy(&msid, s.MSID, 4);
    GW_TRACE(GW_LOG_INFO, "NmsStatData[%02d].MSID   = %x\r\n", i, msid);
    GW_TRACE(GW_LOG_INFO, "              Target   = %x\r\n", s.Target);
    GW_TRACE(GW_LOG_INFO, "              Period   = %d\r\n", s.Period);
    GW_TRACE(GW_LOG_INFO, "              Count    = %d\r\n", s.Count);
    GW_TRACE(GW_LOG_INFO, "              Report   = %d\r\n", s.Report);
    GW_TRACE(GW_LOG_INFO, "              Timer    = %d\r\n", s.Timer);
    GW_TRACE(GW_LOG_INFO, "              channel  = %x\r\n", s.Channel);
    GW_TRACE(GW_LOG_INFO, "              Type     = %d\r\n\r\n", s.Type);
    if (s.Type == NMS_TYPE_PACKET) {
      GW_TRACE(GW_LOG_INFO, "NmsPacketData[%02d].RxPkts = %" PRIu64 "\r\n", i, NmsPacketData.rx_packets);
      GW_TRACE(GW_LOG_INFO, "                  TxPkts = %" PRIu64 "\r\n", NmsPacketData.tx_packets);
    } else if (s.Type == NMS_TYPE_VOICE) {
      GW_TRACE(GW_LOG_INFO, "NmsVoiceData[%02d].RxPkts = %d\r\n", i, static_cast<int>(NmsVoiceData[i][0]));
      GW_TRACE(GW_LOG_INFO, "                 TxPkts = %d\r\n", static_cast<int>(NmsVoiceData[i][1]));
      // Shows the last raw reading of the first port alone, while the sums above cover all ports
      // of the slot.
      GW_TRACE(GW_LOG_INFO, "tmpVoiceData[%02d].RxPkts = %d\r\n", i, static_cast<int>(tmpVoiceData[i][First()][0]));
      GW_TRACE(GW_LOG_INFO, "                 TxPkts = %d\r\n", static_cast<int>(tmpVoiceData[i][First()][1]));
    } else if (s.Type == NMS_TYPE_FAX) {
      GW_TRACE(GW_LOG_INFO, "NmsFaxData[%02d].RxPkts = %d\r\n", i, static_cast<int>(NmsFaxData[i][0]));
      GW_TRACE(GW_LOG_INFO, "               TxPkts = %d\r\n", static_cast<int>(NmsFaxData[i][1]));
      GW_TRACE(GW_LOG_INFO, "tmpFaxData[%02d].RxPkts = %d\r\n", i, static_cast<int>(tmpFaxData[i][First()][0]));
      GW_TRACE(GW_LOG_INFO, "               TxPkts = %d\r\n", static_cast<int>(tmpFaxData[i][First()][1]));
    }
  }
  char text[128];
  int n = std::snprintf(text, sizeof text, "\r\n\r\ng_oBlkChannel : ");
  for (int p = 0; p < GW_MAX_PORTS; ++p) n += std::snprintf(text + n, sizeof text - n, " %d", g_oBlkChannel[p].load());
  GW_TRACE(GW_LOG_DEBUG, "%s\r\n\r\n", text);
}
