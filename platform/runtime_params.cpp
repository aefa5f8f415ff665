/*
 * Fills the gateway's run-time globals from built-in start values, the boot environment device and
 * the configuration store. GW_InitLocalNet drives the main path: the device's addresses and MAC
 * first, then IPKTS_SetParam, which reads the store key by key into globals and DSP templates,
 * then DiffServParam, and at the end the addresses in use go back to the store with a commit. The
 * order matters, because later steps rely on g_bLocalNetRead and g_bDhcpMode set by earlier ones.
 * Address globals are in network byte order while the device works in host order, so each crossing
 * converts.
 */
#include "platform/runtime_params.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/eth0_driver.h"
#include "platform/gw_trace.h"
#include "platform/netif.h"
#include "platform/watchdog.h"
#include "platform/ut_trace.h"

// Network byte order, like the other address and netmask globals here. This start value stays in
// force when the device cannot be read.
std::uint32_t g_dwOwnIp = GW_NetAddr(150, 150, 150, 50);
std::uint32_t g_dwOwnGateway = 0;
std::uint32_t g_dwOwnNetmask = 0;
// The code here fills six bytes; the seventh stays 0. The same holds for g_aucServerMac.
std::uint8_t g_aucOwnMac[7] = {};
std::uint8_t g_bDhcpMode = 0;
std::uint8_t g_bRemoteMode = 0;
std::uint8_t g_bDirectSending = 1;
std::uint32_t g_dwServerIp = 0;
char g_szServerIp[100] = {};
char g_szServerMac[100] = {};
std::uint8_t g_aucServerMac[7] = {};
std::uint32_t g_dwServerNetmask = 0;
// 0xFFFF means untagged; the loader otherwise stores 0 to 4094.
std::uint16_t g_usVlanId = 0xFFFF;
std::atomic<std::uint8_t> g_ucVlanPriority{0};
std::uint8_t g_bDiffServEnabled = 0;
// Holds the whole TOS byte, which is the DSCP times 4, while g_ucDscp holds the DSCP itself: 0xB8
// here goes with 46 there.
std::uint8_t g_ucRtpDSCPParam = 0;
std::atomic<std::uint8_t> g_ucDscp{0};

std::uint8_t g_bDualFilter = 1;
std::uint8_t g_bEcEnabled = 0;
std::uint8_t g_bVoiceDetect = 0;
std::uint8_t g_bFaxEchoCan = 1;
std::uint8_t g_ucSmsAckCStop = 23;
std::uint8_t g_ucSmsAckFStop = 18;
std::uint8_t g_ucSmsMinT10 = 7;
// The loader keeps both tables within -9 to 9, one entry per port.
std::atomic<int> g_iGainOffsetRx[8] = {};
std::atomic<int> g_iGainOffsetTx[8] = {};
std::uint16_t g_usNetworkJitter = 20;
std::uint8_t g_ucResetCause = 0;
std::uint8_t g_ucTdmCodec = 1;

int g_siMCSocket = -1;

char g_szVoiceIpSecKey[GW_VOICE_KEY_LEN + 1] = {};
char g_szVoiceSharedKey[GW_VOICE_KEY_LEN + 1] = {};

namespace {

// The default deployment's keys.
constexpr char kDefaultIpSecKey[] = "QZ-HOLMBRAN-VEXITOP-WAD7";
constexpr char kDefaultSharedKey[] = "ZUP-MANTOVERG-PLOB-WIX93";
// Both sizes include the closing NUL. GW_InitDefaults and LoadVoiceKey copy GW_VOICE_KEY_LEN + 1
// bytes, so a default of another length would be read past its end or lose its NUL.
static_assert(sizeof kDefaultIpSecKey == GW_VOICE_KEY_LEN + 1 && sizeof kDefaultSharedKey == GW_VOICE_KEY_LEN + 1);

// Every key read uses a 100-byte buffer; a value that does not fit counts
// as absent.
struct Key {
  // v must stay declared before present: members are initialised in declaration order, and the
  // initialiser of present writes into v. The other way round, v{} would wipe the value just read.
  char v[100];
  bool present;
  explicit Key(const char* name) : v{}, present(ConfigGetParam(name, v, sizeof v) == 0) {}
  // False for an absent key as well, so a caller that treats absent and different text separately
  // has to test present too.
  bool is(const char* text) const { return present && std::strcmp(v, text) == 0; }
};

// Sixteen bytes hold the longest dotted address, 15 characters, and its NUL. The result points
// into buf, so a call can be used directly as an argument and buf read afterwards.
const char* Dotted(std::uint32_t net_order, char (&buf)[16]) {
  in_addr a{};
  a.s_addr = net_order;
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

void MacText(const std::uint8_t* mac, char (&buf)[18]) {
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Only a digit counts: the offset indexes the DSP's gain table.
int GainOffset(const char* name) {
  const Key k(name);
  // Just the first two characters count: "U3" gives 3, "D3" gives -3 and "U12" gives 1. A lone "U"
  // has its NUL in second place and gives 0.
  if (!k.present || k.v[1] < '0' || k.v[1] > '9') return 0;
  if (k.v[0] == 'U') return k.v[1] - '0';
  if (k.v[0] == 'D') return -(k.v[1] - '0');
  return 0;
}

void LoadVoiceKey(const char* name, const char* fallback, char (&out)[GW_VOICE_KEY_LEN + 1]) {
  const Key k(name);
  // A stored key of the wrong length is not cut or padded; the fallback replaces it whole. Either
  // source therefore has its NUL exactly where the copy ends.
  const char* src = k.present && std::strlen(k.v) == GW_VOICE_KEY_LEN ? k.v : fallback;
  std::memcpy(out, src, GW_VOICE_KEY_LEN + 1);
}

// Step 19 of the loader: the address, gateway or netmask in use.
void WriteBackAddress(const char* key, const char* key_a, std::uint32_t in_use) {
  char text[16];
  Dotted(in_use, text);
  const Key k(key);
  // In fixed mode the plain key follows the address in use. Under DHCP an existing plain key is
  // left alone, so the configured address survives, and the key_a entry alone shows the current
  // one.
  if (!k.present || (g_bDhcpMode == 0 && std::strcmp(k.v, text) != 0)) ConfigSetParam(key, text);
  ConfigSetParam(key_a, text);
}

// True only after GetLocalNetInfo has read both addresses and MAC; IPKTS_SetParam checks it before
// writing them to the store.
bool g_bLocalNetRead = false;

}  // namespace

// Belongs before the loader: a later call would put the default keys back over the loaded ones,
// clear the own MAC and switch DHCP and remote mode off.
void GW_InitDefaults() {
  g_bDirectSending = 1;
  g_bWatchdogEnable.store(1, std::memory_order_relaxed);
  g_bRegUnicast = 1;
  g_bDownloading.store(0, std::memory_order_relaxed);
  g_bRegistered.store(0, std::memory_order_relaxed);
  g_bSetCadence.store(0, std::memory_order_relaxed);
  g_ucRegRetry = 0;
  g_ucResetCause = 0;
  g_bRemoteMode = 0;
  g_bDhcpMode = 0;
  for (int& id : g_aiConnId) id = -1;
  std::memset(g_aucOwnMac, 0, sizeof g_aucOwnMac);
  std::memcpy(g_szVoiceIpSecKey, kDefaultIpSecKey, sizeof kDefaultIpSecKey);
  std::memcpy(g_szVoiceSharedKey, kDefaultSharedKey, sizeof kDefaultSharedKey);
  IPKTS_InitDefaults();
  // UNFINISHED: the per-port call-control state of the start values (T.38
  // tags, codec bytes, DSP template words 6 and 8, caller-id texts) belongs
  // to gateway/, which does not hold it yet.
}

int GetLocalNetInfo() {
  // Cleared before the read, so a failure leaves an all-zero MAC and a false flag instead of the
  // results of an earlier call. The address globals keep their previous values.
  std::memset(g_aucOwnMac, 0, sizeof g_aucOwnMac);
  g_bLocalNetRead = false;
  board::BootEnvDevice* dev = GW_BootEnvDevice();
  board::LocalNetInfo info;
  board::MacAddress mac{};
  // The globals are filled only when both reads succeed, so addresses and MAC come from the same
  // pass.
  if (!dev || dev->GetNetInfo(&info) < 0 || dev->GetMac(&mac) < 0) {
    GW_TRACE(GW_LOG_INFO, "IOCTL_GET_IP fail!\r\n");
    return -1;
  }
  g_dwOwnIp = htonl(info.ip);
  g_dwOwnGateway = htonl(info.gateway);
  g_dwOwnNetmask = htonl(info.netmask);
  // The shift binds tighter than the mask, and byte 0 is the most significant. For 0xC0A80001, i =
  // 1 shifts by 16 and leaves 0xA8, printed as 168.
  const auto bytes = [](std::uint32_t w, int i) { return static_cast<int>(w >> (24 - 8 * i) & 0xFF); };
  GW_TRACE(GW_LOG_INFO, "Local IP  Addr : %d.%d.%d.%d\r\n", bytes(info.ip, 0), bytes(info.ip, 1), bytes(info.ip, 2),
           bytes(info.ip, 3));
  GW_TRACE(GW_LOG_INFO, "Local NM  Addr : %d.%d.%d.%d\r\n", bytes(info.netmask, 0), bytes(info.netmask, 1),
           bytes(info.netmask, 2), bytes(info.netmask, 3));
  GW_TRACE(GW_LOG_INFO, "Local GW  Addr : %d.%d.%d.%d\r\n", bytes(info.gateway, 0), bytes(info.gateway, 1),
           bytes(info.gateway, 2), bytes(info.gateway, 3));
  std::memcpy(g_aucOwnMac, mac.data(), 6);
  GW_TRACE(GW_LOG_INFO, "Local MAC Addr : %02x %02x %02x %02x %02x %02x \r\n\r\n", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  g_bLocalNetRead = true;
  return 0;
}

namespace {

// The DSP templates this loader writes in place: parameter 0 of the echo
// canceller (35) and dual-filter (88) templates, parameter 2 of the jitter
// template (80).
constexpr std::uint8_t kEcTemplate = 35;
constexpr std::uint8_t kDfTemplate = 88;
constexpr std::uint8_t kJitterTemplate = 80;

// Despite the name this serves both the echo canceller and the dual-filter template, whichever
// type is passed.
std::uint16_t EcWord(std::uint8_t type) { return PassThruCmd_Param(type, 0); }
void SetEcWord(std::uint8_t type, std::uint16_t word) { PassThruCmd_SetParam(type, 0, word); }

}  // namespace

int IPKTS_SetParam() {
  // Two NationCode values select their own dual-filter word. It is used when DUALFILTER is absent
  // or "DFDATTEN"; other enabling texts get 0x9007.
  const bool nation_df = NationCode == 0xB61F || NationCode == 0x61FF;
  const std::uint16_t df_word = nation_df ? 0x8287 : 0x9207;
  {
    const Key k("DUALFILTER");
    if (!k.present) {
      g_bDualFilter = 1;
      SetEcWord(kDfTemplate, df_word);
    } else if (k.is("DISABLED")) {
      // Switching the filter off writes the echo canceller template and leaves the dual-filter one
      // as it was. The printout after these blocks picks its template by the same flag.
      g_bDualFilter = 0;
      SetEcWord(kEcTemplate, 0x9007);
    } else {
      g_bDualFilter = 1;
      SetEcWord(kDfTemplate, k.is("DFDATTEN") ? df_word : 0x9007);
      std::printf("DUALFILTER : fifo[4]=%04x\r\n", EcWord(kDfTemplate));
    }
  }
  {
    const Key k("ECHOCANPARADF");
    if (k.present) {
      char hex[5] = {};
      // The first four characters are taken as hex, and the zeroed fifth byte of hex ends the
      // text: "92071" gives 0x9207. The word goes into both templates and replaces what DUALFILTER
      // chose, so this block has to follow that one.
      std::memcpy(hex, k.v, 4);
      const auto w = static_cast<std::uint16_t>(std::strtoul(hex, nullptr, 16));
      SetEcWord(kDfTemplate, w);
      SetEcWord(kEcTemplate, w);
      std::printf("EchoCancel Parameter : fifo4=0x%04x \r\n", w);
    }
  }
  std::printf("ECHO_FILTER = E/D:%d, Para=0x%04x\r\n", g_bDualFilter,
              EcWord(g_bDualFilter ? kDfTemplate : kEcTemplate));

  g_bEcEnabled = Key("ECENABLED").is("ON") ? 1 : 0;
  g_bVoiceDetect = Key("SETVOISIDET").is("ON") ? 1 : 0;
  std::printf("SETVOISIDET >>>>> %s\r\n", g_bVoiceDetect ? "ON" : "OFF");

  if (Key("FAXECHOCAN").is("DISABLED")) {
    g_bFaxEchoCan = 0;
    GW_TRACE(GW_LOG_INFO, "Fax Echo Cancellation > DISABLE \r\n");
  } else {
    g_bFaxEchoCan = 1;
    GW_TRACE(GW_LOG_INFO, "Fax Echo Cancellation > ENABLE \r\n");
  }

  {
    const Key c("SMSACKC_STOP"), f("SMSACKF_STOP");
    // The two stop values change as a pair; with one key missing both keep their current values.
    // The cast keeps the low 8 bits of the number, so 300 would become 44.
    if (c.present && f.present) {
      g_ucSmsAckCStop = static_cast<std::uint8_t>(std::atoi(c.v));
      g_ucSmsAckFStop = static_cast<std::uint8_t>(std::atoi(f.v));
      GW_TRACE(GW_LOG_INFO, "SMSACK C_STOP : %d\r\n", g_ucSmsAckCStop);
      GW_TRACE(GW_LOG_INFO, "SMSACK F_STOP : %d\r\n", g_ucSmsAckFStop);
    }
    GW_TRACE(GW_LOG_INFO, "SMSACK_STOP : C=%d, F=%d\r\n", g_ucSmsAckCStop, g_ucSmsAckFStop);
    const Key t10("SMSMINT10");
    g_ucSmsMinT10 = t10.present ? static_cast<std::uint8_t>(std::atoi(t10.v)) : 7;
    GW_TRACE(GW_LOG_INFO, "<<<<<<<<< SMS MIN T10 : %d * 100 msec >>>>>>>>>\r\n", g_ucSmsMinT10);
  }

  for (int port = 0; port < 8; ++port) {
    char name[20];
    std::snprintf(name, sizeof name, "GAINOFFSETRX%d", port);
    g_iGainOffsetRx[port] = GainOffset(name);
    std::snprintf(name, sizeof name, "GAINOFFSETTX%d", port);
    g_iGainOffsetTx[port] = GainOffset(name);
    std::printf("Gain Offset RX[port:%d] : g_iGainOffsetRx = %d\r\n", port, g_iGainOffsetRx[port].load());
    std::printf("Gain Offset TX[port:%d] : g_iGainOffsetTx = %d\r\n", port, g_iGainOffsetTx[port].load());
  }

  g_usNetworkJitter = 20;
  {
    const Key k("NETWORK_JITTER");
    if (k.present) {
      g_usNetworkJitter = static_cast<std::uint16_t>(std::atoi(k.v));
      // The template is written only for a configured value. An absent key leaves it alone and
      // records the default in the store.
      PassThruCmd_SetParam(kJitterTemplate, 2, g_usNetworkJitter);
    } else {
      ConfigSetParam("NETWORK_JITTER", "20");
    }
    GW_TRACE(GW_LOG_INFO, "NETWORK_JITTER : %d\r\n", g_usNetworkJitter);
  }

  ConfigSetParam("IF0ENABLED", "YES");

  {
    // Only a leading digit is a cause; "NO" and any other text are none.
    const Key k("RESETCAUSE");
    if (k.present && k.v[0] >= '0' && k.v[0] <= '9') {
      g_ucResetCause = static_cast<std::uint8_t>(k.v[0] - '0');
      // Overwriting the key makes the cause one-shot: once this is committed, a later start does
      // not take the same cause again.
      ConfigSetParam("RESETCAUSE", "NO");
    }
  }

  // BTENABLE sets the flag either way, so SETCONFIGTRACE has to come after it to be able to turn
  // the trace on by itself.
  g_bMsgTrace.store(Key("BTENABLE").is("YES") ? 1 : 0, std::memory_order_relaxed);
  if (Key("SETCONFIGTRACE").is("ON")) {
    UT_SetDebugLevel(7, 1);
    g_bMsgTrace.store(1, std::memory_order_relaxed);
  }
  {
    const Key k("SETVAPILOG");
    if (k.is("ON")) UT_SetDebugLevel(6, 1);
    else if (k.is("FIFO")) UT_SetDebugLevel(2, 1);
  }

  {
    const Key k("TDMSIDECODEC");
    // An absent key keeps the current codec; with the key present, a text other than "ALAW"
    // selects 1.
    if (k.present) g_ucTdmCodec = k.is("ALAW") ? 0 : 1;
  }

  {
    const Key k("IF0DHCP");
    if (!k.present) {
      ConfigSetParam("IF0DHCP", "FIXED");
      ConfigSetParam("IF0DHCP_A", "Static");
      g_bDhcpMode = 0;
    } else if (k.is("DHCP")) {
      // The mode has to be settled before the address write-back further down, because
      // WriteBackAddress uses it to decide whether the configured address may be replaced.
      g_bDhcpMode = 1;
      ConfigSetParam("IF0DHCP_A", "Dynamic");
    } else {
      g_bDhcpMode = 0;
      ConfigSetParam("IF0DHCP_A", "Static");
    }
  }

  {
    const Key k("IPMODE");
    if (k.is("REMOTE")) {
      g_bRemoteMode = 1;
      // Remote mode forces direct sending off without looking at SETDIRECTSENDING, whose stored
      // value stays for a return to local mode.
      g_bDirectSending = 0;
    } else if (!k.present) {
      GW_TRACE(GW_LOG_DEBUG, "IPMODE is not set ==> Local Mode\r\n");
      ConfigSetParam("IPMODE", "LOCAL");
      g_bRemoteMode = 0;
      g_bDirectSending = 1;
      // With no IPMODE stored, both keys get their defaults, replacing a SETDIRECTSENDING value
      // that was already there.
      ConfigSetParam("SETDIRECTSENDING", "YES");
    } else {
      g_bRemoteMode = 0;
      ConfigSetParam("IPMODE", "LOCAL");
      const Key d("SETDIRECTSENDING");
      // Only "NO" turns direct sending off; an absent key or other text leaves it on.
      g_bDirectSending = d.is("NO") ? 0 : 1;
      if (!d.present) ConfigSetParam("SETDIRECTSENDING", "YES");
    }
  }

  if (!Key("BTENABLE").present) ConfigSetParam("BTENABLE", "NO");

  {
    const Key k("GUSPIPADDRESS");
    in_addr a{};
    // An unparsable text would give 255.255.255.255: keep the default.
    if (k.present && inet_aton(k.v, &a) != 0) {
      // Copies the whole buffer, NUL included, which relies on g_szServerIp being as large as
      // Key's buffer. The MAC text below depends on the same match.
      std::memcpy(g_szServerIp, k.v, sizeof k.v);
    } else {
      // Only an absent key is filled in. A text that does not parse stays in the store while the
      // default is used for this run.
      if (!k.present) ConfigSetParam("GUSPIPADDRESS", "10.10.10.2");
      std::strcpy(g_szServerIp, "10.10.10.2");
      inet_aton(g_szServerIp, &a);
    }
    g_dwServerIp = a.s_addr;
    GW_TRACE(GW_LOG_DEBUG, "IPKTS_SetParam >>> GUSK   IP Addr : %s\r\n", g_szServerIp);
  }

  {
    const Key k("GUSPMACADDRESS");
    if (k.present) {
      std::memcpy(g_szServerMac, k.v, sizeof k.v);
      GW_TRACE(GW_LOG_DEBUG, "IPKTS_SetParam >>> GUSK  MAC Addr : %s\r\n", g_szServerMac);
      HexStrToMac(g_aucServerMac, g_szServerMac);
    } else {
      std::memset(g_szServerMac, 0, sizeof g_szServerMac);
      std::memset(g_aucServerMac, 0, sizeof g_aucServerMac);
    }
  }

  {
    const Key k("GUSPIPNETMASK");
    in_addr a{};
    if (k.present && inet_aton(k.v, &a) != 0) g_dwServerNetmask = a.s_addr;
  }

  // Never persist the start values as identity after a failed driver read.
  if (g_bLocalNetRead) {
    WriteBackAddress("IF0IPADDRESS", "IF0IPADDRESS_A", g_dwOwnIp);
    WriteBackAddress("IF0IPGATEWAY", "IF0IPGATEWAY_A", g_dwOwnGateway);
    WriteBackAddress("IF0IPNETMASK", "IF0IPNETMASK_A", g_dwOwnNetmask);
    char mac[18];
    MacText(g_aucOwnMac, mac);
    ConfigSetParam("IF0MAC", mac);
  }

  {
    const Key id("IF0VLANTAG"), prio("IF0PRIORITYTAG");
    g_usVlanId = 0xFFFF;
    if (id.present && id.v[0] != '\0') {
      // Ids above 4094 do not fit a tag: untagged, as the DSP would differ.
      const long v = std::atol(id.v);
      // An id out of range leaves 0xFFFF in place, though the trace below still prints the number
      // that was read.
      if (v >= 0 && v <= 4094) g_usVlanId = static_cast<std::uint16_t>(v);
      GW_TRACE(GW_LOG_INFO, "VLANTAG >>> %d\r\n", static_cast<int>(v));
    }
    int p = 0;
    if (prio.present && prio.v[0] != '\0') {
      p = std::atoi(prio.v);
      GW_TRACE(GW_LOG_DEBUG, "PRIORITYTAG >>> %d\r\n", p);
      // A priority outside 0 to 7 does not fit the tag's three bits and falls back to 0, not to
      // the nearest limit.
      if (p < 0 || p > 7) p = 0;
    }
    g_ucVlanPriority.store(static_cast<std::uint8_t>(p), std::memory_order_relaxed);
    // The interface is updated in both cases, so a tag set by an earlier load goes away when the
    // id is removed.
    if (g_usVlanId == 0xFFFF) vlan_clear_tag(0);
    else vlan_set_tag(0, p, g_usVlanId);
  }

  {
    const Key k("ECHOCANNLP");
    if (k.present) {
      // The option replaces bits 4 to 7 and keeps the rest: from 0x9007, OPT1 gives 0x9087 and
      // OPT2 gives 0x9017. It edits the word left by DUALFILTER and ECHOCANPARADF, so it must run
      // after them. Unknown text changes nothing.
      const std::uint16_t w = EcWord(kEcTemplate);
      if (k.is("OPTNOR")) SetEcWord(kEcTemplate, w & 0xFF0F);
      else if (k.is("OPT1")) SetEcWord(kEcTemplate, static_cast<std::uint16_t>((w & 0xFF0F) | 0x80));
      else if (k.is("OPT2")) SetEcWord(kEcTemplate, static_cast<std::uint16_t>((w & 0xFF0F) | 0x10));
      GW_TRACE(GW_LOG_INFO, "EchoCancel NLP Option : fifo4=0x%04x \r\n", EcWord(kEcTemplate));
    }
  }
  {
    const Key k("ECHOCANTAIL");
    if (k.present) {
      int tail = -1;
      if (k.is("TAIL64")) tail = 7;
      else if (k.is("TAIL96")) tail = 0xB;
      else if (k.is("TAIL128")) tail = 0xF;
      // The tail length replaces the low four bits: 0x9087 with TAIL128 becomes 0x908F. With
      // unknown text tail stays -1 and the word is kept.
      if (tail >= 0) SetEcWord(kEcTemplate, static_cast<std::uint16_t>((EcWord(kEcTemplate) & 0xFFF0) | tail));
      GW_TRACE(GW_LOG_INFO, "EchoCancel Tail Len : fifo4=0x%04x \r\n", EcWord(kEcTemplate));
    }
  }

  LoadVoiceKey(GW_KEY_IPSEC, kDefaultIpSecKey, g_szVoiceIpSecKey);
  LoadVoiceKey(GW_KEY_SHARED, kDefaultSharedKey, g_szVoiceSharedKey);
  return 0;
}

namespace {

// Six characters '0'/'1', most significant first: the DSCP, or -1.
int DscpBits(const char* name) {
  const Key k(name);
  if (!k.present || std::strlen(k.v) != 6) return -1;
  int d = 0;
  for (int i = 0; i < 6; ++i) {
    if (k.v[i] != '0' && k.v[i] != '1') return -1;
    // Each character shifts in one bit: "101110" becomes 46, the same DSCP that PHB_EF yields as
    // 0xB8 / 4.
    d = d << 1 | (k.v[i] - '0');
  }
  return d;
}

// Passes g_bDiffServEnabled on, so callers set that flag first. The argument serves the error
// trace alone, and a failure does not stop the loader.
void SetTtl128(int dscp_times4) {
  const int err = sysctl_set_default_ttl(g_bDiffServEnabled, 128);
  if (err != 0) GW_TRACE(GW_LOG_DEBUG, "Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", err, dscp_times4);
}

}  // namespace

int DiffServParam() {
  g_ucDscp.store(0, std::memory_order_relaxed);
  if (Key("DIFFSERV_RTP").is("ENABLED")) {
    g_bDiffServEnabled = 1;
    const Key cls("PHBCLASS_RTP");
    if (!cls.present) return 0;
    int tos = -1;
    if (cls.is("PHB_DE")) {
      tos = 0;
    } else if (cls.is("PHB_EF")) {
      tos = 0xB8;
    } else if (cls.is("PHB_AF") || cls.is("PHB_UD")) {
      const int d = DscpBits(cls.is("PHB_AF") ? "PHBAF_RTP" : "DSCPUD_RTP");
      if (d >= 0) tos = d * 4;
    }
    // A class that is unknown, or whose bit text is malformed, leaves tos at -1 and falls through
    // to the disabled settings below, which also clear the enable flag set above.
    if (tos >= 0) {
      g_ucDscp.store(static_cast<std::uint8_t>(tos / 4), std::memory_order_relaxed);
      GW_TRACE(GW_LOG_DEBUG, "DiffServParam : g_ucRtpDSCPParam = %02x\r\n", tos);
      SetTtl128(tos);
      g_ucRtpDSCPParam = static_cast<std::uint8_t>(tos);
      return 0;
    }
  }
  g_bDiffServEnabled = 0;
  // DSCP 4 and the TOS byte 0x10 are the same marking in two forms, 4 * 4 = 16.
  g_ucDscp.store(4, std::memory_order_relaxed);
  SetTtl128(0x10);
  g_ucRtpDSCPParam = 0x10;
  return 0;
}

int GW_InitLocalNet() {
  // The result is kept, not acted on yet: the parameters load in either case, and under DHCP a
  // failed device read of the addresses is not fatal.
  const int net = GetLocalNetInfo();
  IPKTS_SetParam();
  DiffServParam();

  // In local mode the last MAC byte picks one of five start values from 200 to 1000, so boards
  // with different MACs tend not to register together. A last byte of 13 gives 200 + 200 * 3 =
  // 800.
  g_wRegTimer = g_bRemoteMode ? 20 : 200 + 200 * (g_aucOwnMac[5] % 5);

  char text[16];
  if (g_bDhcpMode) {
    std::uint32_t ip = 0, mask = 0, gw = 0;
    if (get_my_ip_addr(&ip) == -1 || get_my_netmask_addr(&mask) == -1 || get_my_gateway_addr(&gw) == -1) {
      GW_TRACE(GW_LOG_INFO, "\r\n\r\n\r\n\r\nDHCP failed\r\n");
      return -1;
    }
    // Assigned after all three queries have succeeded, so a partial DHCP result does not mix with
    // the earlier addresses.
    g_dwOwnIp = ip;
    g_dwOwnNetmask = mask;
    g_dwOwnGateway = gw;
    board::BootEnvDevice* dev = GW_BootEnvDevice();
    board::MacAddress mac{};
    // Read again because GetLocalNetInfo leaves the MAC zero when its address read fails, even if
    // the MAC itself could be had.
    if (!dev || dev->GetMac(&mac) < 0) {
      GW_TRACE(GW_LOG_INFO, "IOCTL_GET_MAC fail!\r\n");
      return -1;
    }
    std::memcpy(g_aucOwnMac, mac.data(), 6);
    GW_TRACE(GW_LOG_INFO, "DHCP >>>\r\n");
    // Only the _A keys are written, which keeps the configured fixed addresses for a return to
    // fixed mode. Dotted fills text before the trace below prints it.
    ConfigSetParam("IF0IPADDRESS_A", Dotted(g_dwOwnIp, text));
    GW_TRACE(GW_LOG_INFO, "Local IP  Addr : %s\r\n", text);
    ConfigSetParam("IF0IPNETMASK_A", Dotted(g_dwOwnNetmask, text));
    GW_TRACE(GW_LOG_INFO, "Local NM  Addr : %s\r\n", text);
    ConfigSetParam("IF0IPGATEWAY_A", Dotted(g_dwOwnGateway, text));
    GW_TRACE(GW_LOG_INFO, "Local GW  Addr : %s\r\n", text);
    ConfigCommit();
    return 0;
  }
  // Fixed mode has no other source of addresses, so a failed read ends here, before the start
  // values could reach the store. This path does not commit the parameter defaults set above
  // either.
  if (net != 0) {
    GW_TRACE(GW_LOG_INFO, "GetLocalNetInfo fail\r\n");
    return -1;
  }
  Dotted(g_dwOwnIp, text);
  ConfigSetParam("IF0IPADDRESS", text);
  ConfigSetParam("IF0IPADDRESS_A", text);
  Dotted(g_dwOwnGateway, text);
  ConfigSetParam("IF0IPGATEWAY", text);
  ConfigSetParam("IF0IPGATEWAY_A", text);
  Dotted(g_dwOwnNetmask, text);
  ConfigSetParam("IF0IPNETMASK", text);
  ConfigSetParam("IF0IPNETMASK_A", text);
  char mac[18];
  MacText(g_aucOwnMac, mac);
  ConfigSetParam("IF0MAC", mac);
  ConfigCommit();
  return 0;
}

// Takes network order and hands the device host order, the reverse of GetLocalNetInfo. The globals
// do not change, so the running gateway keeps its addresses until they are loaded again.
void SetLocalIpInfo(std::uint32_t ip, std::uint32_t netmask, std::uint32_t gateway) {
  board::BootEnvDevice* dev = GW_BootEnvDevice();
  if (!dev) return;
  board::LocalNetInfo info;
  info.ip = ntohl(ip);
  info.gateway = ntohl(gateway);
  info.netmask = ntohl(netmask);
  dev->SetNetInfo(info);
}

void SetLocalMacAddr(const std::uint8_t mac[6]) {
  board::BootEnvDevice* dev = GW_BootEnvDevice();
  if (!dev) return;
  board::MacAddress m{};
  std::memcpy(m.data(), mac, 6);
  dev->SetMac(m);
}

// Returns the device's own result, or -1 without a device; server is in network order.
int SetLocalServerIP(std::uint32_t server) {
  GW_TRACE(GW_LOG_DEBUG, "\r\n\r\nSetLocalServerIP : %x\r\n\r\n", server);
  board::BootEnvDevice* dev = GW_BootEnvDevice();
  return dev ? dev->SetServer(ntohl(server)) : -1;
}

// Returns the device's status, not the address. The address goes to the trace only, and shows as 0
// when there is no device.
int GetLocalServerIP() {
  board::BootEnvDevice* dev = GW_BootEnvDevice();
  std::uint32_t word = 0;
  const int r = dev ? dev->GetServer(&word) : -1;
  GW_TRACE(GW_LOG_DEBUG, "ServerIp : %x\r\n", word);
  return r;
}

int SetCurrentTime(const ServerDate* date) {
  std::tm tm{};
  tm.tm_sec = date->second;
  tm.tm_min = date->minute;
  tm.tm_hour = date->hour;
  tm.tm_mday = date->day;
  tm.tm_mon = date->month - 1;
  // Years count from 1900 as tm expects, with 90 as the pivot: 24 becomes 124 for 2024, while 95
  // stays 95 for 1995.
  tm.tm_year = date->year < 90 ? date->year + 100 : date->year;
  tm.tm_isdst = 0;
  const std::time_t t = std::mktime(&tm);
  // The system clock is not touched; the difference between the given time and the clock is handed
  // over as an offset. mktime reads the fields as local standard time and fills in the weekday,
  // which asctime_r needs below.
  eth_set_time_offset(static_cast<std::int32_t>(t - std::time(nullptr)));
  char text[32] = {};
  asctime_r(&tm, text);
  GW_TRACE(GW_LOG_INFO, "Current Time %s", text);
  return 0;
}

// Expects the digits in one run without separators, since each pair of characters becomes one
// byte. "0a1" gives 0x0A, 0x10 and four zero bytes. Other characters are not rejected: their low
// four bits count, so 'g' (0x67) reads as 7.
void HexStrToMac(std::uint8_t mac[6], const char* text) {
  const auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return static_cast<std::uint8_t>(c & 0xF);
  };
  // Stops at the text's end: a short text leaves the rest 0.
  std::size_t n = std::strlen(text);
  for (int i = 0; i < 6; ++i) {
    const std::size_t h = static_cast<std::size_t>(2 * i);
    const std::uint8_t hi = h < n ? nibble(text[h]) : 0;
    const std::uint8_t lo = h + 1 < n ? nibble(text[h + 1]) : 0;
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

// Uses the same first argument, 7, as SETCONFIGTRACE in the loader; switching off passes level 6,
// not 0.
void SetTraceLevel(std::uint8_t on) { UT_SetDebugLevel(7, on ? 1 : 6); }

// Looks for the server address in the comment lines of /etc/rc. The result is 0 whether or not one
// was found, and out is untouched without a match, so a caller who needs to know has to preset
// out. With several matches the last one wins.
int ReadRcServerIp(std::uint8_t out[4]) {
  FILE* f = std::fopen(board::Get().Path("/etc/rc").c_str(), "re");
  if (!f) return 0;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '#') continue;
    const char* gusk = std::strstr(p, "gusk");
    // The search resumes behind the first "gusk", so a line needs that word and then a separate
    // "guskip"; a line with "guskip" alone does not match.
    const char* ip = gusk ? std::strstr(gusk + 4, "guskip") : nullptr;
    // The character after "guskip" is skipped whatever it is. Checking that it exists keeps ip + 7
    // inside the string, at worst on its NUL.
    if (!ip || ip[6] == '\0') continue;
    char text[16] = {};
    std::sscanf(ip + 7, "%15[0-9.]", text);
    in_addr a{};
    if (inet_aton(text, &a) != 0) std::memcpy(out, &a.s_addr, 4);
  }
  std::fclose(f);
  return 0;
}

std::uint8_t CallerIdChecksum(const std::uint8_t* message, std::size_t stored, std::uint8_t length) {
  // The sum covers length + 3 bytes, cut to the bytes stored: a length of 5 asks for 8, and with 6
  // stored only those 6 are added. A null message adds none.
  const std::size_t want = std::size_t{length} + 3;
  const std::size_t n = message ? (want < stored ? want : stored) : 0;
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += message[i];
  const auto s = static_cast<std::uint8_t>(sum);
  // The sum is taken modulo 256. When bytes were missing, a sum of 0 is returned as 1, so 0 can
  // only come from a message that was there in full.
  return (n < want && s == 0) ? 1 : s;
}
