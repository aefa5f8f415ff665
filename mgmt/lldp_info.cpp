/*
 * Holds the device's own description and its VLAN policy, and turns them into encoded bytes and
 * display text. LldpLoadLocalInfo comes first: it fills g_info from board, boot and build data,
 * copies the configured VLAN ID and settles the two stored switches. The getters copy single
 * fields out under g_info_mu, while the policy lives in atomics that LldpApplyNetworkPolicy
 * updates and LldpEncodeNetworkPolicy packs. The LldpShow functions add the first port's identity
 * from the agent, and LldpGetDisplayText picks among all of these by item name.
 */
#include "mgmt/lldp_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mgmt/lldp_agent.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/eth0_driver.h"
#include "platform/gw_trace.h"
#include "platform/phy.h"
#include "platform/runtime_params.h"
#include "transport/pt_send.h"

// Kept apart from the configured g_usVlanId: a received policy changes this copy, and
// LldpLoadLocalInfo sets it back to the configured value.
std::atomic<std::uint16_t> g_usLldpVlanId{LLDP_VLAN_UNTAGGED};

namespace {

std::mutex g_info_mu;
LldpLocalInfoRec g_info{};

// The target must have LLDP_TEXT_BUF bytes; longer text is cut and still terminated.
void SetText(char* dst, const char* text) { std::snprintf(dst, LLDP_TEXT_BUF, "%s", text); }

// The member pointer selects the field, so one function serves all the text getters. The whole
// buffer is copied, so dst needs LLDP_TEXT_BUF bytes; for an empty field the result is 0 and dst
// is left untouched.
int GetText(char (LldpLocalInfoRec::*field)[LLDP_TEXT_BUF], char* dst) {
  std::lock_guard lk(g_info_mu);
  const char* t = g_info.*field;
  if (t[0] == '\0') return 0;
  std::memcpy(dst, t, LLDP_TEXT_BUF);
  return 1;
}

// The firmware revision: board_version, cut to what the pages show too.
void GetBootBoardVersion(char* dst) {
  char name[256] = "board_version";
  char value[256] = "";
  if (bootenv_get(name, value, -1) != 0) {
    SetText(dst, "Unknown");
    return;
  }
  // Cuts a longer value at the limit; a shorter one already ends earlier and is unaffected.
  value[LLDP_FW_REV_MAX] = '\0';
  SetText(dst, value);
}

// The switch's stored value: 1 and its number, or 0 when absent or empty.
int StoredSwitch(const char* key, std::uint8_t* value) {
  // A stored text that does not start with a number reads as 0, which means off, and still counts
  // as present.
  char v[101] = "";
  if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK || v[0] == '\0') return 0;
  *value = static_cast<std::uint8_t>(std::atoi(v));
  return 1;
}

void StoreSwitch(const char* key, const char* value) { ConfigSetParam(key, value); }

}  // namespace

void LldpLoadLocalInfo() {
  {
    // Held while the record is cleared and refilled, so no getter sees a half-filled one. Nothing
    // called in this block may use the getters, since the mutex is not recursive.
    std::lock_guard lk(g_info_mu);
    g_info = LldpLocalInfoRec{};
    SetText(g_info.szSysName, BoardInfo.szModel);
    char desc[LLDP_TEXT_BUF];
    std::snprintf(desc, sizeof desc, "Kolvo %s, %s", BoardInfo.szVersion, GW_BUILD_DATE);
    SetText(g_info.szSysDesc, desc);
    char issue[8];
    std::snprintf(issue, sizeof issue, "%u", static_cast<unsigned>(g_oBoardIssue));
    SetText(g_info.szHwRevision, issue);
    GetBootBoardVersion(g_info.szFwRevision);
    SetText(g_info.szSwRevision, GW_FIRMWARE_VERSION);
    // The serial number is the device's own MAC as twelve lowercase hex digits without separators.
    const std::uint8_t* m = g_aucOwnMac;
    std::snprintf(g_info.szSerialNumber, LLDP_TEXT_BUF, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    SetText(g_info.szManufacturer, "Tandrel");
    SetText(g_info.szModelName, BoardInfo.szModel);
    g_info.usCapabilities = LLDP_CAP_TELEPHONE;
  }
  g_usLldpVlanId.store(std::atomic_ref<std::uint16_t>(g_usVlanId).load(std::memory_order_relaxed),
                       std::memory_order_relaxed);

  // LLDP defaults to on, and the default is written back so that the store holds an explicit value
  // from then on.
  std::uint8_t on = 0;
  if (!StoredSwitch(LLDP_CTRL_KEY, &on)) {
    on = 1;
    StoreSwitch(LLDP_CTRL_KEY, "1");
  }
  g_bLldpEnabled.store(on);
  std::uint8_t med = 0;
  // MED depends on LLDP. With LLDP on, a missing MED switch becomes 0; with LLDP off, the stored
  // MED switch is overwritten with 0, so an earlier 1 does not return when LLDP is enabled again.
  if (on) {
    if (!StoredSwitch(LLDP_MEDCTRL_KEY, &med)) {
      med = 0;
      StoreSwitch(LLDP_MEDCTRL_KEY, "0");
    }
  } else {
    StoreSwitch(LLDP_MEDCTRL_KEY, "0");
  }
  g_bLldpMedEnabled.store(med);
  // One commit for both (it writes only what changed).
  ConfigCommit();
  GW_TRACE(GW_LOG_INFO, "LLDP : %s, MED : %s \r\n", on ? "On" : "Off", med ? "On" : "Off");
}

// These getters return 1 with dst filled, or 0 with dst unchanged when the field is empty.
int LldpGetSysName(char* dst) { return GetText(&LldpLocalInfoRec::szSysName, dst); }
int LldpGetSysDesc(char* dst) { return GetText(&LldpLocalInfoRec::szSysDesc, dst); }
int LldpGetHwRevision(char* dst) { return GetText(&LldpLocalInfoRec::szHwRevision, dst); }
int LldpGetFwRevision(char* dst) { return GetText(&LldpLocalInfoRec::szFwRevision, dst); }
int LldpGetSwRevision(char* dst) { return GetText(&LldpLocalInfoRec::szSwRevision, dst); }
int LldpGetSerialNumber(char* dst) { return GetText(&LldpLocalInfoRec::szSerialNumber, dst); }
int LldpGetManufacturer(char* dst) { return GetText(&LldpLocalInfoRec::szManufacturer, dst); }
int LldpGetModelName(char* dst) { return GetText(&LldpLocalInfoRec::szModelName, dst); }
int LldpGetAssetId(char* dst) { return GetText(&LldpLocalInfoRec::szAssetId, dst); }

std::uint16_t LldpGetSysCapabilities() {
  std::lock_guard lk(g_info_mu);
  return g_info.usCapabilities;
}

// Packs the tagged flag, a 12-bit VLAN ID, 3 bits of priority and 6 bits of DSCP across byte
// boundaries. VLAN 100, priority 5 and DSCP 46 give 40 C9 6E: 100 shifted left by one is C8, the
// priority's top bit makes it C9, and its low two bits sit above the DSCP in 6E.
void LldpEncodeNetworkPolicy(std::uint8_t out[3]) {
  const std::uint16_t vlan = g_usLldpVlanId.load(std::memory_order_relaxed);
  const unsigned prio = g_ucVlanPriority.load(std::memory_order_relaxed) & 7u;
  const unsigned dscp = g_ucDscp.load(std::memory_order_relaxed) & 0x3Fu;
  unsigned b0 = 0, b1 = 0;
  // Untagged leaves the flag and the VLAN ID at zero, while priority and DSCP are still encoded
  // below.
  if (vlan != LLDP_VLAN_UNTAGGED) {
    const unsigned id = vlan & 0xFFFu;
    b0 = 0x40u | (id >> 7);
    b1 = (id & 0x7Fu) << 1;
  }
  b1 |= prio >> 2;
  out[0] = static_cast<std::uint8_t>(b0);
  out[1] = static_cast<std::uint8_t>(b1);
  out[2] = static_cast<std::uint8_t>((prio & 3u) << 6 | dscp);
}

// Takes the four-byte form that LldpShowNetworkPolicy produces. The result is 1 when anything
// changed and 0 otherwise, so a repeated identical policy has no effect. policy[0] is not read
// here; a caller to whom the application type matters has to check it first.
int LldpApplyNetworkPolicy(const std::uint8_t policy[4]) {
  // An unknown policy's fields mean nothing: applying them would move eth0
  // off the voice VLAN.
  if (policy[1] & 0x80) return 0;
  int changed = 0;
  const std::uint8_t dscp = policy[3] & 0x3F;
  const std::uint8_t old_dscp = g_ucDscp.load(std::memory_order_relaxed);
  if (dscp != old_dscp) {
    GW_TRACE(GW_LOG_INFO, "\r\n DSCP Value          : %d (%d)\r\n", dscp, old_dscp);
    g_ucDscp.store(dscp, std::memory_order_relaxed);
    // DSCP occupies the upper six bits of the ToS byte, hence the factor of 4: DSCP 46 becomes
    // 184.
    ptKTSProtSetTos(static_cast<std::uint8_t>(dscp * 4));
    changed = 1;
  }
  // Reverses the packing of LldpEncodeNetworkPolicy: the bytes 40 C9 6E give VLAN 100 and priority
  // 5.
  const std::uint16_t vlan = static_cast<std::uint16_t>((policy[1] & 0x1F) << 7 | policy[2] >> 1);
  const std::uint8_t prio = static_cast<std::uint8_t>((policy[2] & 1) << 2 | policy[3] >> 6);
  const std::uint16_t old_vlan = g_usLldpVlanId.load(std::memory_order_relaxed);
  const std::uint8_t old_prio = g_ucVlanPriority.load(std::memory_order_relaxed);
  // The tag is set again only when VLAN or priority differs; a change of DSCP alone is still
  // reported through changed.
  if (vlan == old_vlan && prio == old_prio) return changed;
  GW_TRACE(GW_LOG_INFO, "\r\n");
  GW_TRACE(GW_LOG_INFO, " (B) VLAN ID             : %d (%d)\r\n", vlan, old_vlan);
  GW_TRACE(GW_LOG_INFO, " (B) Layer 2 Priority    : %d (%d)\r\n", prio, old_prio);
  g_usLldpVlanId.store(vlan, std::memory_order_relaxed);
  g_ucVlanPriority.store(prio, std::memory_order_relaxed);
  vlan_set_tag(0, prio, vlan);
  return 1;
}

// Shows the port's IPv4 address, with its decimal octets joined by colons instead of dots. Without
// a port the text is empty.
std::string LldpShowChassisId() {
  LldpPortView p;
  if (!LldpAgentFirstPort(&p)) return {};
  char t[64];
  std::snprintf(t, sizeof t, "%d:%d:%d:%d", p.ip[0], p.ip[1], p.ip[2], p.ip[3]);
  return t;
}

std::string LldpShowPortId() {
  LldpPortView p;
  if (!LldpAgentFirstPort(&p)) return {};
  char t[64];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", p.mac[0], p.mac[1], p.mac[2], p.mac[3], p.mac[4],
                p.mac[5]);
  return t;
}

// 0 stands for no port; a port that has been set up reports LLDP_TX_TTL, 30 times 4 or 120
// seconds.
std::uint16_t LldpShowTxTtl() {
  LldpPortView p;
  return LldpAgentFirstPort(&p) ? p.tx_ttl : 0;
}

std::string LldpShowPortDesc() {
  LldpPortView p;
  return LldpAgentFirstPort(&p) ? std::string(p.if_name) : std::string();
}

std::uint16_t LldpShowSysCapabilities() { return LldpGetSysCapabilities(); }

// Fills the text in both cases, so a caller may print it without looking at the result, which is 0
// when there is no port.
int LldpShowMgmtAddr(std::string* out) {
  LldpPortView p;
  if (!LldpAgentFirstPort(&p)) {
    *out = "NULL";
    return 0;
  }
  char t[80];
  std::snprintf(t, sizeof t, "IPv4 %d.%d.%d.%d, If number : %d ", p.ip[0], p.ip[1], p.ip[2], p.ip[3], p.if_index);
  *out = t;
  return 1;
}

// The body is constant and does not follow the link; the display text for auto-negotiation status
// therefore asks the PHY instead.
int LldpShowMacPhyConfig(std::uint8_t out[6]) {
  static constexpr std::uint8_t kBody[6] = {1, 3, 0x24, 0x00, 0x00, 0x10};
  std::memcpy(out, kBody, sizeof kBody);
  return 1;
}

int LldpShowMedCapabilities(std::uint8_t out[3]) {
  static constexpr std::uint8_t kBody[3] = {0x00, 0x23, 2};
  std::memcpy(out, kBody, sizeof kBody);
  return 1;
}

int LldpShowNetworkPolicy(std::uint8_t out[4]) {
  out[0] = 1;
  LldpEncodeNetworkPolicy(out + 1);
  return 1;
}

namespace {

// Returns the name of the first equal value, or other when none matches. Values are compared
// whole, so a combination of capability bits such as 4 + 16 does not match either name.
const char* Pick(int value, std::initializer_list<std::pair<int, const char*>> names, const char* other) {
  for (const auto& [v, n] : names)
    if (v == value) return n;
  return other;
}

}  // namespace

// The caller owns the returned array and must free it with delete[]. An unrecognised name gives
// the text "Unknown", not null; name itself must not be null.
char* LldpGetDisplayText(const char* name) {
  char* text = new char[LLDP_TEXT_BUF];
  // A getter leaves the buffer alone when its field is empty, so without this the caller would get
  // uninitialised text.
  text[0] = '\0';
  auto put = [text](const std::string& s) { std::snprintf(text, LLDP_TEXT_BUF, "%s", s.c_str()); };
  auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
  std::uint8_t phy[6], med[3], pol[4];
  LldpShowMacPhyConfig(phy);
  LldpShowMedCapabilities(med);
  // The policy is encoded once and the items below decode those bytes, so an untagged VLAN shows
  // as "0000" and VLAN 100 as "0100".
  LldpShowNetworkPolicy(pol);
  const int vlan = (pol[1] & 0x1F) << 7 | pol[2] >> 1;
  const int prio = (pol[2] & 1) << 2 | pol[3] >> 6;
  struct TextGetter {
    const char* name;
    int (*get)(char*);
  };
  static constexpr TextGetter kTexts[] = {
      {"LLDP_OP_SYS_NAME", LldpGetSysName},         {"LLDP_OP_SYS_DESC", LldpGetSysDesc},
      {"LLDP_MED_HW_REV", LldpGetHwRevision},       {"LLDP_MED_FW_REV", LldpGetFwRevision},
      {"LLDP_MED_SW_REV", LldpGetSwRevision},       {"LLDP_MED_SERIAL", LldpGetSerialNumber},
      {"LLDP_MED_MANUFACTURER", LldpGetManufacturer}, {"LLDP_MED_MODEL", LldpGetModelName},
      {"LLDP_MED_ASSET", LldpGetAssetId},
  };
  for (const TextGetter& t : kTexts) {
    if (is(t.name)) {
      t.get(text);
      return text;
    }
  }
  if (is("LLDP_BA_CHASSIS")) {
    put(LldpShowChassisId());
  } else if (is("LLDP_BA_PORT")) {
    put(LldpShowPortId());
  } else if (is("LLDP_OP_PORT_DESC")) {
    put(LldpShowPortDesc());
  } else if (is("LLDP_OP_CAPA")) {
    put(Pick(LldpShowSysCapabilities(), {{4, "MAC Bridge"}, {16, "Router"}, {32, "Telephone"}, {128, "Station Only"}},
             "Unknown"));
  } else if (is("LLDP_802_SUPPORT")) {
    put(phy[1] != 0 ? "Yes" : "No");
  } else if (is("LLDP_802_ADV")) {
    std::snprintf(text, LLDP_TEXT_BUF, "%04x", phy[2] << 8 | phy[3]);
  } else if (is("LLDP_802_STATUS")) {
    // Starts at 0, so the text is "Not Enabled" unless the PHY call sets it.
    int auto_nego = 0;
    GW_GetPHYConfig(1, &auto_nego, nullptr, nullptr);
    put(auto_nego ? "Enabled" : "Not Enabled");
  } else if (is("LLDP_802_MAU")) {
    // The two bytes form one big-endian number, here 16, which selects the second name.
    put(Pick(phy[4] << 8 | phy[5], {{2, "2 (Thick coax)"}, {16, "16 (100BaseTXFD)"}}, "Unknown"));
  } else if (is("LLDP_MED_CAPA")) {
    std::snprintf(text, LLDP_TEXT_BUF, "0x%04x", med[0] << 8 | med[1]);
  } else if (is("LLDP_MED_CLASS_TYPE")) {
    put(Pick(med[2],
             {{0, "Type Not Defined"},
              {1, "Endpoint Class I"},
              {2, "Endpoint Class II"},
              {3, "Endpoint Class III"},
              {4, "Network Connectivity"}},
             "Error"));
  } else if (is("LLDP_MED_APP_TYPE")) {
    put(Pick(pol[0],
             {{1, "Voice"},
              {2, "Voice Signaling"},
              {3, "Guest Voice"},
              {4, "Guest Voice Signaling"},
              {5, "Softphone Voice"},
              {6, "Video Conferencing"},
              {7, "Streaming Video"},
              {8, "Video Signaling"}},
             "Reserved"));
  } else if (is("LLDP_MED_UN_POL")) {
    put(pol[1] & 0x80 ? "Unknown" : "defined");
  } else if (is("LLDP_MED_TAGGED")) {
    put(pol[1] & 0x40 ? "IEEE 802.1Q" : "untagged");
  } else if (is("LLDP_MED_VLAN")) {
    std::snprintf(text, LLDP_TEXT_BUF, "%04d", vlan);
  } else if (is("LLDP_MED_L2_PRI")) {
    std::snprintf(text, LLDP_TEXT_BUF, "%d", prio);
  } else if (is("LLDP_MED_DSCP")) {
    std::snprintf(text, LLDP_TEXT_BUF, "%d", pol[3] & 0x3F);
  } else {
    put("Unknown");
  }
  return text;
}
