/*
 * Runs the media side of the gateway's voice ports: it reads connect, disconnect, codec and fax
 * messages, opens or closes relay legs with their SPI and SRTP contexts, and programs the DSP
 * through VAPI calls and numbered templates. The state lives in global arrays indexed by port,
 * which a connect fills and Voice_PortReset clears. On a connect, keys are chosen first, then the
 * relay leg and crypto contexts are set up, then the DSP is given its addresses and options. Fax
 * and modem handling shares the same option words and echo mode. va_relayPortTeardown must run
 * before va_srtpPortTeardown, because the latter ends by clearing the direction and SPI flags that
 * the former reads.
 */
#include "gateway/gw_voice.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include <openssl/crypto.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_templates.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_ident.h"
#include "gateway/ipkts_reg.h"
#include "platform/config_store.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"

// Stream of the latest connect, 1 or 2, and 0 when that message named none.
std::uint8_t g_aucConnStream[GW_MAX_PORTS];
// Bit mask of open directions (RTP_PORT_RX, RTP_PORT_TX), indexed by stream - 1. A set bit makes a
// repeated connect stop early and tells the teardown which legs to close.
std::uint8_t g_aucStreamDirs[GW_MAX_PORTS][2];
// Kept in network byte order; 0 means no remote has been remembered yet.
std::uint32_t g_adwConnRemoteIp[GW_MAX_PORTS];
// A 16-bit port in network byte order held in a wider field, so narrowing it back loses nothing
// and it needs no htons.
std::uint32_t g_adwConnRtpPort[GW_MAX_PORTS];
VoiceConnRec g_VoiceConnRec[GW_MAX_PORTS];
// 1 once the DSP channel has its addresses. It makes IpParams take its short path and lets a
// connect send template 8.
std::uint8_t g_abIpParamsSet[GW_MAX_PORTS];
// The empty value is -1 because 0 is a valid port. The list must be as long as GW_MAX_PORTS, since
// an entry left out would start at 0 and name port 0.
std::int32_t g_aiLoopPeer[GW_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::uint8_t g_abSpiInUse[GW_MAX_PORTS];
// 0xFF stands for no codec sent yet, so that codec 0 still counts as a change in Dev_Set_Codec.
std::uint8_t g_aucConnCodec[GW_MAX_PORTS] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Holds 0, 1 or 2 as set by Set_FaxModem_PassThru; 0xFF matches none of them, so the first call is
// not skipped.
std::uint8_t g_aucEchoMode[GW_MAX_PORTS] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
std::uint8_t g_aucRemFaxTone[GW_MAX_PORTS] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Just the value 1 means that a switch was requested; the tests compare with 1, so 0 and 0xFF both
// mean not yet.
std::uint8_t g_abFaxToneSwitched[GW_MAX_PORTS];
std::uint8_t g_ucDefCodec = 0;
std::uint8_t g_ucPtimeCodec4 = 30;
std::uint8_t g_ucPtimeOther = 20;

namespace {

constexpr std::uint8_t kDspMac[6] = {0, 0, 0, 0, 0, 1};
// The directions double as mask bits: both open gives 1 | 2 = 3. The loops that count from RX to
// TX also need the two values to be adjacent.
constexpr std::uint8_t RTP_PORT_RX = 1;
constexpr std::uint8_t RTP_PORT_TX = 2;

// The built-in SRTP key table (entries 1..11); deployments set their own.
constexpr const char* kDefaultSrtpKeys[VOICE_SRTP_KEYS] = {
    "3A7C19E5B2084F6DA1C3E97B5D20468F", "C4E1728B09D35FA6E2B84C17903DA65E", "5F02B8D6E4A1937C08BD25F61E4A7C93",
    "91D4A6E30B7F52C8D3196EA4F05B2781", "E8B35C0A6F1D4297B6E05A8C3D71F24B", "2C6FA1E4978B03D5C1F62E8A4B9D7053",
    "7B90E3C52A4D6F18E9C3072B5A8D46F1", "A5D28F4C61E07B39F4A1C86D2E95B037", "0E4B97F1C38A25D6B0E7493F8C1A6D52",
    "D61C0A8E5F3B4792A8D5E1C04F6B3A98", "48F3E6B1D29C7A05E3B8F6042D1C9A7E"};

std::uint32_t OwnIpHost() { return ntohl(g_dwOwnIp); }

// In the element returned, e[1] is the length and the value starts at e[2]. Callers pass as
// min_len the number of value bytes they go on to read.
const std::uint8_t* Ie(const std::uint8_t* body, std::uint16_t length, std::uint8_t tag, std::size_t min_len) {
  const std::uint8_t* e = IPKTS_Find_IE(body, tag, length);
  if (e == nullptr || e[1] < min_len) return nullptr;  // a short element counts as absent
  return e;
}

// Takes exactly 32 hex digits, two per byte with the high digit first: "7f" gives 7 << 4 | 15 =
// 127. On a bad digit it returns false with the bytes before it already written, so out is usable
// only after true.
bool HexKey(const char* t, std::uint8_t out[16]) {
  if (std::strlen(t) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = t[2 * i + k];
      // The cast is needed because the ctype functions are undefined for negative char values.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      v = v << 4 | static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

std::int32_t Tpl(std::uint8_t port, std::uint8_t type) { return Set_PassThru_Cmd(port, type); }

std::uint32_t PortConn(std::uint8_t port) { return static_cast<std::uint32_t>(g_aiConnId[port]); }

// The receive path's SSRC: the call id's bytes read little-endian, plus 1,
// whose bytes lowest first are the SSRC's wire bytes.
std::uint32_t CallIdSsrcNumber(std::uint8_t port) {
  const std::uint32_t id = g_adwCallId[port].load(std::memory_order_relaxed);
  std::uint8_t b[4];
  std::memcpy(b, &id, 4);
  return (std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24) + 1;
}
// Turns a number whose lowest byte goes first on the wire into one whose highest byte does. With
// call id bytes 01 02 03 04, CallIdSsrcNumber gives 0x04030202 and this gives 0x02020304, the form
// in which a connect holds a received SSRC.
std::uint32_t WireOrder(std::uint32_t lowest_first) { return __builtin_bswap32(lowest_first); }

// Packs the key into words 12 to 19 and the salt into words 20 to 26 of template 83, low byte
// first: key bytes 0x11, 0x22 become 0x2211. Set_PassThru_Crypto is what sends the template.
void SetTemplate83(const std::uint8_t key[16], const std::uint8_t salt[14]) {
  PassThruWord w[15];
  for (std::uint8_t i = 0; i < 8; ++i)
    w[i] = {static_cast<std::uint8_t>(12 + i), static_cast<std::uint16_t>(key[2 * i] | key[2 * i + 1] << 8)};
  for (std::uint8_t i = 0; i < 7; ++i)
    w[8 + i] = {static_cast<std::uint8_t>(20 + i), static_cast<std::uint16_t>(salt[2 * i] | salt[2 * i + 1] << 8)};
  PassThru_Patch(PassThruTable::Cmd, 83, w, nullptr);
  // OPENSSL_cleanse is used instead of memset because a compiler may drop a memset on a buffer
  // that is about to go out of scope.
  OPENSSL_cleanse(w, sizeof w);
}

// The key value of IE 0x55 decrypted with the IP-security key: false (traced,
// without key bytes) when it is refused or the driver fails.
bool DecryptKeyIe(const std::uint8_t* ie, int type, std::uint8_t out[56]) {
  // The length is not checked here: the caller must have refused anything above 56, the size of
  // buf.
  const int n = ie[1];
  std::uint8_t buf[56] = {};
  std::memcpy(buf, ie + 2, static_cast<std::size_t>(n));
  const auto* key = reinterpret_cast<const std::uint8_t*>(g_szVoiceIpSecKey);
  // Works in place, with buf as both input and output.
  const int r = va_relayCrypt(buf, buf, n, key, static_cast<int>(GW_VOICE_KEY_LEN), key, type, 0);
  if (r != 0) {
    GW_TRACE(GW_LOG_DEBUG, "Dev_Connect_Voice : key decrypt failed (type %d, %d bytes) = %d\r\n", type, n, r);
    OPENSSL_cleanse(buf, sizeof buf);
    return false;
  }
  // Copies the whole buffer whatever n is; buf was zeroed at the start, so the tail is not stack
  // residue.
  std::memcpy(out, buf, sizeof buf);
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// Returns the key bytes that a cipher mode needs; 0 marks an unknown mode, which Voice_SelectKeys
// refuses.
int CipherKeyLen(int mode) {
  switch (mode) {
    case 1: return 8;
    case 2: return 24;
    case 3: return 16;
    case 4: return 24;
    case 5: return 32;
    default: return 0;
  }
}

}  // namespace

// Reads entry n from the configuration as SRTPKEY1, SRTPKEY2 and so on, and falls back to the
// built-in table when the parameter can't be read or is not 32 hex digits. An n outside
// 1..VOICE_SRTP_KEYS leaves out zeroed.
void Voice_SrtpTableEntry(int n, std::uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (n < 1 || n > VOICE_SRTP_KEYS) return;
  char name[16], value[100] = {};
  std::snprintf(name, sizeof name, "SRTPKEY%d", n);
  // The fallback rewrites all 16 bytes, so whatever a failed HexKey left in out does not survive.
  if (ConfigGetParam(name, value, sizeof value) != 0 || !HexKey(value, out)) HexKey(kDefaultSrtpKeys[n - 1], out);
  OPENSSL_cleanse(value, sizeof value);
}

// Clears the stored state of a port and sends nothing to the relay, the SRTP driver or the DSP, so
// open legs and contexts have to be closed before it runs.
void Voice_PortReset(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  g_aucConnStream[port] = 0;
  g_aucStreamDirs[port][0] = g_aucStreamDirs[port][1] = 0;
  g_adwConnRemoteIp[port] = 0;
  g_adwConnRtpPort[port] = 0;
  g_VoiceConnRec[port] = VoiceConnRec{};
  g_abIpParamsSet[port] = 0;
  g_aiLoopPeer[port] = -1;
  g_abSpiInUse[port] = 0;
  g_aucConnCodec[port] = 0xFF;
  g_aucEchoMode[port] = 0xFF;
  g_aucRemFaxTone[port] = 0xFF;
  // Voice_Init replaces this with 0 at start-up; both values read as not switched.
  g_abFaxToneSwitched[port] = 0xFF;
  g_adwRtpSsrc[port] = 0;
  // The word that codec 0 would give in codec << 8 | 0x80.
  g_awRtpHdrWord[port] = 0x0080;
  g_abDtmfDetOff[port] = 0;
  for (auto& s : SavedSrtp[port]) s = SavedSrtpRec{};
  for (auto& s : SavedConfSrtp[port]) s = SavedSrtpRec{};
}

void Voice_Init() {
  for (std::uint8_t p = 0; p < GW_MAX_PORTS; ++p) {
    Voice_PortReset(p);
    g_abFaxToneSwitched[p] = 0;
  }
  g_ucDefCodec = 0;
  g_ucPtimeCodec4 = 30;
  g_ucPtimeOther = 20;
}

// ---------------------------------------------------------------------------
// The DSP channel layer's teardown.

void va_relayPortTeardown(std::uint8_t port) {
  // Closes the relay legs and SPI entries that g_aucStreamDirs marks as open, then removes the
  // port from the relay. The marks themselves stay set until Voice_PortReset.
  if (port >= GW_MAX_PORTS) return;
  for (std::uint8_t stream = 1; stream <= 2; ++stream) {
    for (std::uint8_t dir = RTP_PORT_RX; dir <= RTP_PORT_TX; ++dir) {
      if (!(g_aucStreamDirs[port][stream - 1] & dir)) continue;
      // The 0 after the direction closes the leg, where a connect passes 1. This call takes the
      // stream as 1 or 2, while the SPI call below takes it as 0 or 1.
      va_relayPathSetup(port, 0, 0, nullptr, stream, dir, 0, RELAY_NO_SSRC);
      if (g_abSpiInUse[port]) va_relaySpiSetup(port, stream - 1, dir, 0, 0, 0, 0, nullptr, 0);
    }
  }
  va_relayDelPort(port);
}

// Deletes the SRTP contexts recorded for the port, in both streams and directions, and then resets
// the port's state.
void va_srtpPortTeardown(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  for (std::uint8_t stream = 1; stream <= 2; ++stream) {
    for (std::uint8_t dir = RTP_PORT_RX; dir <= RTP_PORT_TX; ++dir) {
      const SavedSrtpRec& sv = SavedSrtp[port][stream - 1];
      // UseFlag has one bit per direction, so contexts that were not added are skipped.
      if (!(sv.UseFlag & dir)) continue;
      const SavedSrtpCtx& c = dir == RTP_PORT_TX ? sv.tx : sv.rx;
      SrtpSetupRecord rec;
      rec.ucPort = port;
      // The delete names the context by the address, port and SSRC saved for it; the key fields
      // are left unfilled.
      rec.dwIp = c.dwIp;
      rec.wPort = c.wPort;
      rec.dwSsrc = c.dwSsrc;
      const int r = vm_CallSrtpSetup(&rec, stream, dir, 0);
      GW_TRACE(GW_LOG_DEBUG,
               dir == RTP_PORT_RX ? "%d = 33. vm_CallSrtpSetup(port(%d/%d), RX, ssrc(%lx), SRTP_DELETE)\n"
                                  : "%d = 33. vm_CallSrtpSetup(port(%d/%d), TX, ssrc(%lx), SRTP_DELETE)\n",
               r, port, stream, static_cast<unsigned long>(c.dwSsrc));
    }
  }
  // Has to come last, since it clears SavedSrtp, which the loops above read.
  Voice_PortReset(port);
}

// ---------------------------------------------------------------------------
// Key selection.

bool Voice_SelectKeys(std::uint8_t port, const std::uint8_t* body, std::uint16_t length, VoiceKeys* out) {
  // Returns false just when element 0x56 is missing or out is null, and then out is not written
  // and keeps the caller's values. True does not promise a key: callers must look at srtp_key_no
  // for SRTP and at spi for SPI.
  const std::uint8_t* sec = Ie(body, length, 0x56, 1);
  if (sec == nullptr || out == nullptr) return false;
  *out = VoiceKeys{};
  const std::uint8_t flags = sec[2];
  const std::uint8_t* ip = Ie(body, length, IE_IP_ADDR, 4);
  std::uint32_t remote_net = 0;
  if (ip != nullptr) std::memcpy(&remote_net, ip + 2, 4);
  // Without an address element remote_net stays 0 and is compared as such.
  const bool own = remote_net == g_dwOwnIp;
  const std::uint8_t* spi = Ie(body, length, 0x53, 4);
  // Looked up without Ie because an empty element has its own meaning here: for SRTP, absent
  // selects the table and present with length 0 selects the shared key.
  const std::uint8_t* key_ie = IPKTS_Find_IE(body, 0x55, length);
  // This bit picks SRTP. The branch returns on all its paths, so one message never yields both an
  // SRTP and an SPI key.
  if (flags & 0x10) {
    // A connection to the gateway itself, or one without element 0x53, gets no SRTP key;
    // srtp_key_no stays unset and the connect skips its SRTP step.
    if (own || spi == nullptr) return true;
    if (key_ie != nullptr && key_ie[1] > 0) {
      const int n = key_ie[1];
      // The key takes bytes 0 to 15 and the salt bytes 8 to 21, hence the lower limit of 22. With
      // the multiple of 8 the smallest length that passes is 24, and 56 is the size of dec.
      if (n < 22 || n > 56 || n % 8 != 0) {
        GW_TRACE(GW_LOG_DEBUG, "Dev_Connect_Voice : SRTP key of %d bytes refused\r\n", n);
        return true;
      }
      std::uint8_t dec[56];
      if (!DecryptKeyIe(key_ie, 2, dec)) return true;
      std::memcpy(out->key, dec, 16);
      std::memcpy(out->salt, dec + 8, 14);
      OPENSSL_cleanse(dec, sizeof dec);
      out->srtp_key_no = 1;
    } else if (key_ie != nullptr) {
      std::memcpy(out->key, g_szVoiceSharedKey, 16);
      std::memcpy(out->salt, g_szVoiceSharedKey + 8, 14);
      out->srtp_key_no = 1;
    } else {
      // A sum does not depend on the order of the two addresses, so a peer applying the same rule
      // to the same pair gets the same entries. It may wrap at 32 bits, which does no harm to the
      // index.
      const std::uint32_t sum = OwnIpHost() + ntohl(remote_net);
      const int i = static_cast<int>(sum % 10);
      std::uint8_t salt_entry[16];
      // The key comes from entry i + 1 and the salt from the one after it. A sum ending in 7 gives
      // entries 8 and 9; one ending in 9 gives 10 and 11, the reason the table needs eleven
      // entries.
      Voice_SrtpTableEntry(i + 1, out->key);
      Voice_SrtpTableEntry(i + 2, salt_entry);
      std::memcpy(out->salt, salt_entry, 14);
      OPENSSL_cleanse(salt_entry, sizeof salt_entry);
      // Ranges from 1 to 10, leaving 0 free to mean no SRTP key.
      out->srtp_key_no = i + 1;
    }
    SetTemplate83(out->key, out->salt);
    GW_TRACE(GW_LOG_DEBUG, "SRTP SET >>>> key=%d\r\n", out->srtp_key_no);
    (void)port;
    return true;
  }
  // From here on SPI is decided. With this bit set, or without elements 0x53 and 0x54, spi stays
  // off.
  if (flags & 0x04) return true;
  const std::uint8_t* mode_ie = Ie(body, length, 0x54, 1);
  if (spi == nullptr || mode_ie == nullptr) return true;
  const int mode = mode_ie[2];
  if (key_ie != nullptr && key_ie[1] > 0) {
    const int n = key_ie[1];
    const int block = mode >= 3 ? 16 : 8;
    // The length must fit dec, cover the key of the mode and fill whole blocks. Mode 4 needs 24
    // key bytes in blocks of 16, so 32 is the shortest accepted; mode 2 accepts 24.
    if (n > 56 || n < CipherKeyLen(mode) || n % block != 0 || CipherKeyLen(mode) == 0) {
      GW_TRACE(GW_LOG_DEBUG, "Dev_Connect_Voice : SPI key of %d bytes refused (mode %d)\r\n", n, mode);
      return true;
    }
    std::uint8_t dec[56];
    if (!DecryptKeyIe(key_ie, mode, dec)) return true;
    std::memcpy(out->key, dec, sizeof out->key);
    OPENSSL_cleanse(dec, sizeof dec);
  } else {
    std::memcpy(out->key, g_szVoiceSharedKey, GW_VOICE_KEY_LEN);
  }
  // The low two bits must equal exactly 1; with 0, 2 or 3 the key is filled in but the connect
  // sets up no SPI.
  out->spi = (flags & 0x03) == 1;
  return true;
}

// ---------------------------------------------------------------------------
// Connect.

namespace {

void SetSsrc(std::uint8_t port, std::uint32_t wire) { g_adwRtpSsrc[port] = wire; }

void TraceIp(std::uint8_t port, std::uint32_t ip_net, std::uint16_t port_net, std::uint16_t src_port) {
  std::uint8_t o[4];
  // The address is in network order, so its bytes in memory are already in dotted order.
  std::memcpy(o, &ip_net, 4);
  GW_TRACE(GW_LOG_DEBUG, "Port=%d, DestIP=%d.%d.%d.%d, DestUdpPort=%d\r\n", port, o[0], o[1], o[2], o[3],
           ntohs(port_net));
  GW_TRACE(GW_LOG_DEBUG, "Port=%d, ConnPort=%d, SrcPort=%d\r\n", port, ntohs(port_net), src_port);
}

// Handles a connect whose remote is the gateway itself. It finds the port that owns the given RTP
// port and joins the two DSP channels once each side has connected to the other; until then it
// just records the peer.
void Loopback(std::uint8_t port, std::uint16_t rtp_port_net, std::uint32_t ssrc_wire) {
  int q = -1;
  for (int p = 0; p < GW_MAX_PORTS && q < 0; ++p)
    if (g_awHostRtpPort[p][0] == rtp_port_net || g_awHostRtpPort[p][1] == rtp_port_net) q = p;
  if (q < 0) return;
  g_aiLoopPeer[port] = q;
  // If port 2 connects to port 5 first, entry 5 is still -1 and the work stops here. When port 5
  // then connects to port 2, the entries match and that call configures both.
  if (g_aiLoopPeer[q] != port) return;
  const auto qp = static_cast<std::uint8_t>(q);
  // The connecting port had its channel created earlier in Dev_Connect_Voice; the peer may have
  // none.
  if (g_aiConnId[qp] < 0) {
    Vapi_Create_Channel(qp);
    GW_TRACE(GW_LOG_DEBUG, "Process_IPKTS_Msg : Vapi_Create_Channel > VAPI_Loopback port=%d ******************* \r\n",
             qp);
  }
  bool configured = false;
  const std::uint8_t pair[2] = {port, qp};
  for (int k = 0; k < 2; ++k) {
    const std::uint8_t p = pair[k], other = pair[1 - k];
    // A side that already has its addresses is left alone, and if both have them the loopback is
    // not requested again.
    if (g_abIpParamsSet[p] != 0) continue;
    TraceIp(p, g_dwOwnIp, static_cast<std::uint16_t>(g_adwConnRtpPort[other]), va_getDspPort(p, 0, 0));
    // Template 7 goes out before the channel is changed and template 6 after it, the same bracket
    // Dev_Set_Codec puts around a codec change.
    Tpl(p, 7);
    VapiConnIpParams ipp{};
    ipp.uSrcIpAddr = htonl(RELAY_DSP_IP);
    ipp.usSrcUdpPort = htons(va_getDspPort(p, 0, 0));
    ipp.uDestIpAddr = g_dwOwnIp;
    // Each side sends to the RTP port that the other side's connect named; it is already in
    // network order.
    ipp.usDestUdpPort = static_cast<std::uint16_t>(g_adwConnRtpPort[other]);
    VAPI_SetConnIpParams(PortConn(p), &ipp, nullptr);
    VAPI_SetEthMac(PortConn(p), 0, g_aucOwnMac, kDspMac, nullptr);
    Tpl(p, 11);
    // The option words are stored before template 8 is sent, as they are at the other places that
    // change them.
    g_awVoiceOpt[p] = 0x1411;
    g_awVoiceOpt2[p] = 0x7C00;
    g_awPlcOn[p] = 1;
    Tpl(p, 8);
    g_aucConnCodec[p] = 0;
    SetSsrc(p, ssrc_wire);
    g_awRtpHdrWord[p] = 0x0080;
    Tpl(p, 6);
    g_abIpParamsSet[p] = 1;
    configured = true;
  }
  if (configured) {
    GW_TRACE(GW_LOG_DEBUG,
             "Process_IPKTS_Msg : VAPI_Loopback >>> ConId[%d]=%d, ConId[%d]=%d ************* \r\n", port,
             g_aiConnId[port], qp, g_aiConnId[qp]);
    VAPI_Loopback(PortConn(port), PortConn(qp), 5, nullptr);
  }
}

void IpParams(std::uint8_t port, std::uint8_t s, std::uint8_t dir, bool group, std::uint32_t remote_net,
              std::uint16_t rtp_port_net, const std::uint8_t* mac, std::uint8_t codec, std::uint32_t ssrc_wire) {
  GW_TRACE(GW_LOG_DEBUG, "Port=%d, SrcMac=%02x %02x %02x, DestMac=%02x %02x %02x \r\n", port, g_aucOwnMac[3],
           g_aucOwnMac[4], g_aucOwnMac[5], mac[3], mac[4], mac[5]);
  // The first connect on a port gives the DSP channel its addresses. Later ones, such as the
  // opposite direction, can change just the SSRC, in the code after this block.
  if (g_abIpParamsSet[port] == 0) {
    g_abIpParamsSet[port] = 1;
    const std::uint16_t host = va_hostRtpPort(port, s);
    TraceIp(port, g_dwOwnIp, htons(host), va_getDspPort(port, 0, s));
    VapiConnIpParams ipp{};
    // A transmit connect to a group opens no relay leg, so the group's own address and port stand
    // in here for the relay's DSP side.
    if (dir == RTP_PORT_TX && group) {
      ipp.uSrcIpAddr = remote_net;
      ipp.usSrcUdpPort = rtp_port_net;
    } else {
      ipp.uSrcIpAddr = htonl(RELAY_DSP_IP);
      ipp.usSrcUdpPort = htons(va_getDspPort(port, 0, s));
    }
    ipp.uDestIpAddr = g_dwOwnIp;
    // va_hostRtpPort returns host order and needs htons, unlike rtp_port_net above.
    ipp.usDestUdpPort = htons(host);
    if (VAPI_SetConnIpParams(PortConn(port), &ipp, nullptr) == 0)
      GW_TRACE(GW_LOG_DEBUG, "VAPI_SetConnIpParams SUCCESS!!!\r\n");
    else
      GW_TRACE(GW_LOG_DEBUG, "Error in sending Commands thru VAPI_SetConnIpParams\r\n");
    GW_TRACE(GW_LOG_DEBUG, ">>>>>> VAPI_SetEthMac >>>>>>>\r\n");
    VAPI_SetEthMac(PortConn(port), 0, g_aucOwnMac, kDspMac, nullptr);
    // Codec in the high byte, 0x80 in the low one: codec 18 gives 0x1280.
    g_awRtpHdrWord[port] = static_cast<std::uint16_t>(codec << 8 | 0x80);
    g_aucConnCodec[port] = codec;
    if (dir == RTP_PORT_RX) {
      const std::uint32_t n = CallIdSsrcNumber(port);
      GW_TRACE(GW_LOG_DEBUG, "SSRC >>>> 0x%08x\r\n", n);
      SetSsrc(port, WireOrder(n));
    }
    Tpl(port, 11);
    // May return without sending anything when the echo mode is already right, so template 6 is
    // sent again below instead of relying on the one inside it.
    Set_FaxModem_PassThru(port, 1, g_abFaxMode[port]);
    Tpl(port, 6);
    return;
  }
  // On a channel that is already set up, a transmit connect takes over the SSRC from the message,
  // unless it equals the one derived from the call id.
  if (dir == RTP_PORT_TX && ssrc_wire != WireOrder(CallIdSsrcNumber(port))) {
    GW_TRACE(GW_LOG_DEBUG, "SSRC >>>> 0x%08x\r\n", ssrc_wire);
    SetSsrc(port, ssrc_wire);
    Tpl(port, 7);
    Tpl(port, 6);
  }
}

}  // namespace

// Opens one direction of one stream, following the numbered steps. It returns 0 for refused
// messages as well as for good ones, so the result tells the caller nothing.
int Dev_Connect_Voice(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || body == nullptr) return 0;
  // While the port is switched to T.38, voice connects are ignored and no state is touched.
  if (g_abT38Switched[port].load(std::memory_order_relaxed) != 0) return 0;
  const std::uint8_t* ip_ie = Ie(body, length, IE_IP_ADDR, 4);
  if (ip_ie == nullptr) return 0;
  // Without element 0x1A both stay 0: the message still updates the remote, the channel and the
  // group membership, but stops at step 9.
  std::uint8_t stream = 0, dir = 0;
  if (const std::uint8_t* e = Ie(body, length, 0x1A, 2)) {
    stream = e[2];
    dir = e[3];
    // A stream or direction outside 1..2 would index past the tables.
    if ((stream != 1 && stream != 2) || (dir != RTP_PORT_RX && dir != RTP_PORT_TX)) {
      GW_TRACE(GW_LOG_DEBUG, "Dev_Connect_Voice : stream %d, direction %d refused\r\n", stream, dir);
      return 0;
    }
  }
  std::uint32_t remote_net = 0;
  std::memcpy(&remote_net, ip_ie + 2, 4);
  const bool own = remote_net == g_dwOwnIp;
  std::uint16_t rtp_port_net = 0;
  if (const std::uint8_t* e = Ie(body, length, 0x17, 2)) std::memcpy(&rtp_port_net, e + 2, 2);
  std::uint8_t gain = 0;
  if (const std::uint8_t* e = Ie(body, length, 0x19, 1)) gain = e[2];
  std::uint8_t mac[6] = {};
  if (const std::uint8_t* e = Ie(body, length, IE_MAC_ADDR, 6)) std::memcpy(mac, e + 2, 6);
  else if (own) std::memcpy(mac, g_aucOwnMac, 6);
  std::uint8_t codec = g_ucDefCodec;
  if (const std::uint8_t* e = Ie(body, length, IE_RTP_CODEC_TYPE, 1)) codec = e[2];
  // Codecs 0 and 8 default to g_ucPtimeOther and the rest to 30; a packetisation element of 0
  // keeps that default.
  std::uint8_t ptime = (codec == 0 || codec == 8) ? g_ucPtimeOther : 30;
  if (const std::uint8_t* e = Ie(body, length, IE_PACKETIZATION, 1); e != nullptr && e[2] != 0) ptime = e[2];
  std::uint32_t ssrc_wire = 0;  // the SSRC as a number, its first wire byte highest
  if (const std::uint8_t* e = Ie(body, length, 0x52, 4)) {
    std::uint32_t v;
    std::memcpy(&v, e + 2, 4);
    ssrc_wire = ntohl(v);
  }
  g_aucConnStream[port] = stream;
  // Stored from 0, and left as it was when the message names no stream.
  if (stream != 0) g_aucStream[port] = static_cast<std::uint8_t>(stream - 1);

  // 3. Caller-ID detection off.
  if (CidDetFlags[port].bCidDetOn == 1) {
    CidDetFlags[port].bCidDetOn = 0;
    GW_TRACE(GW_LOG_DEBUG,
             "[%d] Dev_Connect_Voice : Set_PassThru_Cmd >>> VAPI_DisableCIDDetection $$$$$$$$$$$$$$$$$$$\r\n",
             static_cast<int>(g_dwMainTick.load(std::memory_order_relaxed)));
    Tpl(port, 16);
    Set_PassThru_TxGain(port, 0, 0);
    CidDetFlags[port].bCidDetUsed = 0;
  }
  // 4.
  if (g_abPortActive[port].load(std::memory_order_relaxed) == 0) {
    g_awVoiceOpt2[port] = 0xFC00;
    g_awVoiceOpt[port] = 0x0019;
  }
  // 5. A new remote, port or stream: the connection is built anew.
  const bool changed = (g_adwConnRemoteIp[port] != 0 && g_adwConnRemoteIp[port] != remote_net) ||
                       (g_adwConnRtpPort[port] != 0 && g_adwConnRtpPort[port] != rtp_port_net) ||
                       (g_VoiceConnRec[port].ucStream != 0 && g_VoiceConnRec[port].ucStream != stream);
  // A remembered value of 0 counts as unset, so a first connect is never taken for a change.
  if (changed && g_aiConnId[port] >= 0) {
    Vapi_Destroy_Channel(port);
    // A count of 3 with the first-digit flag at 0 makes step 17 leave the receive side open.
    g_aucDialDigitCnt[port] = 3;
    g_oFirstDialDigitToPx[port].store(0, std::memory_order_relaxed);
    // Written again because Voice_PortReset zeroes it, should destroying the channel lead there.
    g_aucConnStream[port] = stream;
  }
  // 6.
  g_adwConnRemoteIp[port] = remote_net;
  g_adwConnRtpPort[port] = rtp_port_net;
  // Covers a port without a channel as well as one whose channel step 5 destroyed.
  if (g_aiConnId[port] < 0) {
    const std::int32_t r = Vapi_Create_Channel(port);
    GW_TRACE(GW_LOG_DEBUG, "Process_IPKTS_Msg : Vapi_Create_Channel : %d ********************** \r\n",
             static_cast<int>(r));
  }
  // 7.
  VoiceKeys keys;
  // The result is not needed: steps 13 and 14 go by keys.spi and keys.srtp_key_no.
  Voice_SelectKeys(port, body, length, &keys);
  // 8. Paging group.
  const std::uint8_t first_octet = ip_ie[2];
  const bool group = first_octet == 239 || first_octet == 255;
  if (group) {
    Join_IPKTS_Multicast(remote_net);
    const std::uint32_t h = ntohl(remote_net);
    // The usual mapping of an IPv4 group to an Ethernet address: a fixed prefix followed by the
    // low 23 bits. The mask drops the top bit of the second octet, so 0x81 becomes 0x01.
    const std::uint8_t gmac[6] = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(h >> 16 & 0x7F),
                                  static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    std::memcpy(mac, gmac, 6);
    if (dir == RTP_PORT_RX) SUPVSR_SET_MULTICAST_PAGING(remote_net);
    if (stream != 0) va_relayAddPort(port, remote_net, rtp_port_net, mac, dir, static_cast<std::uint8_t>(stream - 1));
  }
  // 9.
  if (stream == 0 || (g_aucStreamDirs[port][stream - 1] & dir)) {
    OPENSSL_cleanse(&keys, sizeof keys);
    return 0;
  }
  const std::uint8_t s = static_cast<std::uint8_t>(stream - 1);
  // 10.
  if (dir == RTP_PORT_RX) Set_PassThru_Gain(port, gain);
  else Set_PassThru_TxGain(port, gain, 1);
  // 11.
  g_VoiceConnRec[port].dwRemoteIp = remote_net;
  g_VoiceConnRec[port].wRtpPort = rtp_port_net;
  g_VoiceConnRec[port].ucStream = stream;
  // The MAC is kept for the transmit side alone, where it is the address packets go to.
  if (dir == RTP_PORT_TX) std::memcpy(g_VoiceConnRec[port].aucMac, mac, 6);
  // 12. Relay legs.
  if (!(dir == RTP_PORT_TX && group)) {
    // The relay filters received packets by SSRC only outside fax mode and when the message named
    // one; otherwise the leg is opened without a filter.
    const std::uint32_t filter =
        dir == RTP_PORT_RX && ssrc_wire != 0 && g_abFaxMode[port] == 0 ? ssrc_wire : RELAY_NO_SSRC;
    va_relayPathSetup(port, remote_net, rtp_port_net, mac, stream, dir, 1, filter);
  }
  // 13. SPI.
  if (keys.spi) {
    std::uint32_t spi_net;
    // The lookups need no null check: keys.spi is set only after Voice_SelectKeys found these
    // three elements with the same minimum lengths.
    std::memcpy(&spi_net, Ie(body, length, 0x53, 4) + 2, 4);
    const std::uint8_t mode = Ie(body, length, 0x54, 1)[2];
    const std::uint8_t flags = Ie(body, length, 0x56, 1)[2];
    const bool rx = dir == RTP_PORT_RX;
    // The entry is described by the receiving end: own address and host port for RX, remote
    // address and port for TX, all in host byte order.
    va_relaySpiSetup(port, s, dir, rx ? OwnIpHost() : ntohl(remote_net), rx ? va_hostRtpPort(port, s) : ntohs(rtp_port_net),
                     mode, ntohl(spi_net), keys.key, flags);
    g_abSpiInUse[port] = 1;
  }
  // 14. SRTP.
  if (!own && keys.srtp_key_no != 0) {
    SrtpSetupRecord rec;
    rec.ucPort = port;
    rec.dwSsrc = ssrc_wire;
    std::memcpy(rec.aucKey, keys.key, 16);
    std::memcpy(rec.aucSalt, keys.salt, 14);
    const bool tx = dir == RTP_PORT_TX;
    rec.dwIp = tx ? ntohl(remote_net) : OwnIpHost();
    rec.wPort = tx ? ntohs(rtp_port_net) : va_hostRtpPort(port, s);
    const char* d = tx ? "TX" : "RX";
    SavedSrtpRec& sv = SavedSrtp[port][s];
    // A context can outlive its direction, because Dev_Disconnect_Voice deletes SRTP contexts only
    // once both streams are fully closed. A reconnect may thus find one in use.
    if (!(sv.UseFlag & dir)) {
      // For transmit, the rollover counter and sequence number are handled before the context is
      // added, here and when it is replaced below.
      if (tx) Set_PassThru_ROC_Seq_Set(port, PortConn(port));
      const int r = vm_CallSrtpSetup(&rec, stream, dir, 1);
      GW_TRACE(GW_LOG_DEBUG, "%d = 30. vm_CallSrtpSetup(port(%d/%d), %s, ssrc(%lx)SRTP_ADD)\n", r, port, stream, d,
               static_cast<unsigned long>(rec.dwSsrc));
    } else {
      const int ch = vm_SrtpChanged(stream, dir, &rec);
      GW_TRACE(GW_LOG_DEBUG, "if (%d) is 0, do not update srtp info\n", ch);
      // An unchanged context is left running; a changed one is deleted under its old identity and
      // then added with the new one.
      if (ch == 1) {
        const SavedSrtpCtx& c = tx ? sv.tx : sv.rx;
        SrtpSetupRecord old;
        old.ucPort = port;
        old.dwIp = c.dwIp;
        old.wPort = c.wPort;
        old.dwSsrc = c.dwSsrc;
        int r = vm_CallSrtpSetup(&old, stream, dir, 0);
        GW_TRACE(GW_LOG_DEBUG, "%d = 31. vm_CallSrtpSetup(port(%d/%d), %s, ssrc(%lx), SRTP_DELETE)\n", r, port,
                 stream, d, static_cast<unsigned long>(old.dwSsrc));
        if (tx) Set_PassThru_ROC_Seq_Set(port, PortConn(port));
        r = vm_CallSrtpSetup(&rec, stream, dir, 1);
        GW_TRACE(GW_LOG_DEBUG, "%d = 31. vm_CallSrtpSetup(port(%d/%d), %s, ssrc(%lx)SRTP_ADD)\n", r, port, stream, d,
                 static_cast<unsigned long>(rec.dwSsrc));
      }
    }
    OPENSSL_cleanse(&rec, sizeof rec);
  }
  OPENSSL_cleanse(&keys, sizeof keys);
  // 15.
  if (own) Loopback(port, rtp_port_net, ssrc_wire);
  else IpParams(port, s, dir, group, remote_net, rtp_port_net, mac, codec, ssrc_wire);
  // 16. DTMF detection.
  if (const std::uint8_t* e = Ie(body, length, 0x0A, 1); e != nullptr && e[2] == 0 && g_abDtmfDetOff[port] == 0) {
    g_oFirstDialDigitToPx[port].store(0, std::memory_order_relaxed);
    g_aucDialDigitCnt[port] = 3;
    g_abDtmfDetOff[port] = 1;
    Tpl(port, 54);
    if (g_bVoiceDetect == 0) {
      GW_TRACE(GW_LOG_DEBUG, "16 TONE_DETECT_DISABLE... \r\n");
      Tpl(port, 70);
    }
  }
  // 17. Receive gating.
  if (dir == RTP_PORT_RX) {
    // Reception is held back only while the first-digit flag is 1 and at most two digits have been
    // counted. Steps 5 and 16 set the count to 3 and so keep it open.
    if (g_oFirstDialDigitToPx[port].load(std::memory_order_relaxed) != 1 || g_aucDialDigitCnt[port] > 2) {
      g_awVoiceOpt2[port] &= static_cast<std::uint16_t>(~VOICE_OPT_RX_DISABLE);
    } else {
      g_awVoiceOpt2[port] |= VOICE_OPT_RX_DISABLE;
      g_oFirstDigitDelayCnt[port] = 400;
      GW_TRACE(GW_LOG_INFO, "(oRxTx == RTP_PORT_RX) port=%d >>> VOICE_OPT_RX_DISABLE\r\n", port);
    }
  } else {
    // Clears the bit that Dev_Disconnect_Voice sets when the last transmit direction closes.
    g_awVoiceOpt[port] &= static_cast<std::uint16_t>(~0x0008);
  }
  // 18. The packetisation byte replaced, the companding byte added.
  g_awVoiceOpt[port] = static_cast<std::uint16_t>((g_awVoiceOpt[port] & 0x00FF) | ptime << 8 | g_ucTdmCodec);
  // 19.
  if (g_abIpParamsSet[port] == 1) Tpl(port, 8);
  // 20.
  g_aucStreamDirs[port][s] |= dir;
  // Once this is set, step 4 of a later connect no longer overwrites the option words.
  g_abPortActive[port].store(1, std::memory_order_relaxed);
  return 0;
}

// ---------------------------------------------------------------------------
// Disconnect.

int Dev_Disconnect_Voice(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || body == nullptr) return 0;
  const std::uint8_t* e = Ie(body, length, 0x1A, 2);
  if (e == nullptr) return 0;
  const std::uint8_t stream = e[2], dir = e[3];
  if ((stream != 1 && stream != 2) || (dir != RTP_PORT_RX && dir != RTP_PORT_TX)) return 0;
  const std::uint8_t s = static_cast<std::uint8_t>(stream - 1);
  // Cleared before the test below, so that the test sees only what remains open.
  g_aucStreamDirs[port][s] &= static_cast<std::uint8_t>(~dir);
  // The option bits belong to the port and not to a stream. If both streams receive and one stops,
  // the DSP must go on receiving for the other.
  const bool left = (g_aucStreamDirs[port][0] | g_aucStreamDirs[port][1]) & dir;
  if (!left && g_aiConnId[port] >= 0) {
    if (dir == RTP_PORT_TX) g_awVoiceOpt[port] |= 0x0008;
    else g_awVoiceOpt2[port] |= VOICE_OPT_RX_DISABLE;
    Tpl(port, 8);
  }
  // Closes the leg without looking at whether it was marked open.
  va_relayPathSetup(port, 0, 0, nullptr, stream, dir, 0, RELAY_NO_SSRC);
  if (g_abSpiInUse[port] == 1) va_relaySpiSetup(port, s, dir, 0, 0, 0, 0, nullptr, 0);
  // SRTP contexts stay until no direction is left on either stream; the DSP channel itself is not
  // destroyed here.
  if (g_aucStreamDirs[port][0] == 0 && g_aucStreamDirs[port][1] == 0) {
    SavedSrtpRec& sv = SavedSrtp[port][s];
    GW_TRACE(GW_LOG_DEBUG, "SavedSrtp[%d][%d].UseFlag= %d\n", port, s, sv.UseFlag);
    // Walks both directions, as an earlier disconnect of the other one may have left its context
    // in place.
    for (std::uint8_t d = RTP_PORT_RX; d <= RTP_PORT_TX; ++d) {
      if (!(sv.UseFlag & d)) continue;
      const SavedSrtpCtx& c = d == RTP_PORT_TX ? sv.tx : sv.rx;
      SrtpSetupRecord rec;
      rec.ucPort = port;
      rec.dwIp = c.dwIp;
      rec.wPort = c.wPort;
      rec.dwSsrc = c.dwSsrc;
      const int r = vm_CallSrtpSetup(&rec, stream, d, 0);
      GW_TRACE(GW_LOG_DEBUG,
               d == RTP_PORT_RX ? "%d = 43. vm_CallSrtpSetup(port(%d/%d),  RX, ssrc(%lx), SRTP_DELETE)\n"
                                : "%d = 44. vm_CallSrtpSetup(port(%d/%d), TX, ssrc(%lx), SRTP_DELETE)\n",
               r, port, stream, static_cast<unsigned long>(rec.dwSsrc));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Codec change.

int Dev_Set_Codec(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || body == nullptr) return 0;
  std::uint8_t dir = 0;
  // Without element 0x1A the change is accepted only on an active port, and dir stays 0, which the
  // option step below treats like transmit.
  if (const std::uint8_t* e = Ie(body, length, 0x1A, 2)) {
    if ((e[2] != 1 && e[2] != 2) || (e[3] != RTP_PORT_RX && e[3] != RTP_PORT_TX)) return 0;
    dir = e[3];
  } else if (g_abPortActive[port].load(std::memory_order_relaxed) == 0) {
    return 0;
  }
  std::uint8_t codec = g_ucDefCodec;
  if (const std::uint8_t* e = Ie(body, length, IE_RTP_CODEC_TYPE, 1)) codec = e[2];
  std::uint8_t ptime = codec == 4 ? g_ucPtimeCodec4 : g_ucPtimeOther;
  if (const std::uint8_t* e = Ie(body, length, IE_PACKETIZATION, 1)) ptime = e[2];
  const bool differs = codec != g_aucConnCodec[port];
  // Templates 7 and 6 bracket the change only when the codec really differs; a change of packet
  // time alone sends just template 8.
  if (differs) Tpl(port, 7);
  g_awRtpHdrWord[port] = static_cast<std::uint16_t>(codec << 8 | 0x80);
  // For receive only the second option word is reset. Otherwise the packet time goes in the high
  // byte: 20 ms gives 20 << 8 | 0x30 = 0x1430, with the companding bits added.
  if (dir == RTP_PORT_RX) g_awVoiceOpt2[port] = 0x7C00;
  else g_awVoiceOpt[port] = static_cast<std::uint16_t>(ptime << 8 | 0x30 | g_ucTdmCodec);
  Tpl(port, 8);
  if (differs) {
    g_aucConnCodec[port] = codec;
    Tpl(port, 6);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Fax and modem modes.

int Set_FaxModem_PassThru(std::uint8_t port, std::uint8_t on, std::uint8_t fax) {
  if (port >= GW_MAX_PORTS) return -1;
  // The mode last sent: 1 for voice, 2 for fax, 0 for off and for fax on a modem line. Each path
  // returns early when the mode is already reached, so templates are not repeated.
  std::uint8_t& m = g_aucEchoMode[port];
  // With the dual filter on, templates 88, 89 and 90 take the place of 35, 36 and 91.
  const bool df = g_bDualFilter != 0, modem = g_abModemLine[port] != 0;
  std::int32_t r = 0;
  if (on == 0) {
    if (m == 0) return 0;
    const bool vd = g_bVoiceDetect != 0;
    // With voice detection on, the bracket of templates 7 and 6 is left out on this path.
    if (!vd) r = Tpl(port, 7);
    if (modem) r = Tpl(port, 93);
    else if (g_abFaxMode[port] != 0) r = Tpl(port, 92);
    m = 0;
    r = Tpl(port, df ? 89 : 36);
    if (!vd) r = Tpl(port, 6);
    return r;
  }
  if (fax != 0) {
    // A modem line takes precedence over fax: even with on set it ends in mode 0.
    if (modem) {
      if (m == 0) return 0;
      Tpl(port, 7);
      Tpl(port, 93);
      Tpl(port, df ? 89 : 36);
      m = 0;
      return Tpl(port, 6);
    }
    if (m == 2) return 0;
    Tpl(port, 7);
    Tpl(port, 92);
    Tpl(port, df ? 90 : 91);
    m = 2;
    return Tpl(port, 6);
  }
  if (m == 1) return 0;
  Tpl(port, 7);
  Tpl(port, 80);
  m = 1;
  if (df) {
    // Template 104 is sent twice for these two nation codes. Both patches write the same words 1
    // and 2, so the first must be sent before the second replaces it.
    if (NationCode == 0xB61F || NationCode == 0x61FF) {
      const PassThruWord a[] = {{1, 6}, {2, 0x5AA7}};
      PassThru_Patch(PassThruTable::Cmd, 104, a, nullptr);
      Tpl(port, 104);
      const PassThruWord b[] = {{1, 7}, {2, 0}};
      PassThru_Patch(PassThruTable::Cmd, 104, b, nullptr);
      Tpl(port, 104);
    }
    Tpl(port, 88);
  } else {
    if (g_bEcEnabled != 0) Tpl(port, 48);
    Tpl(port, 35);
  }
  return Tpl(port, 6);
}

// The body is two plain bytes, a mode and a value, not tagged elements; unknown modes are ignored.
int Dev_Fax_Mode(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || body == nullptr || length < 2) return 0;
  const std::uint8_t mode = body[0], value = body[1];
  switch (mode) {
    case 1:
      // The value is inverted with respect to g_abFaxMode: nonzero returns to voice and 0 turns
      // fax mode on.
      if (value != 0) {
        g_abFaxMode[port] = 0;
        Set_FaxModem_PassThru(port, 1, 0);
      } else {
        g_abFaxMode[port] = 1;
        if (g_abModemLine[port] != 0) {
          Set_FaxModem_PassThru(port, 0, 1);
        } else {
          // Matches step 12 of the connect, which sets no SSRC filter in fax mode: a leg opened
          // earlier may still have one.
          if (g_bT38Enabled.load(std::memory_order_relaxed) != 0) va_updateRealyClearSSRC(port, g_aucConnStream[port]);
          Set_FaxModem_PassThru(port, g_bFaxEchoCan == 1 ? 1 : 0, 1);
        }
      }
      break;
    case 3:
      // Must be set before the call below, which reads it to choose template 93 over 92.
      g_abModemLine[port] = 1;
      GW_TRACE(GW_LOG_DEBUG, "3 : Modem line ......   vapi_call1 :: FAX_TONE_DETECT_DISABLE\n");
      Tpl(port, 71);
      g_abFaxMode[port] = 1;
      Set_FaxModem_PassThru(port, 0, 1);
      break;
    case 0:
      // Lifts the receive gate of step 17; with the count at 3 and the flag at 0, a later connect
      // doesn't close it again.
      if (value == 0 && g_oFirstDialDigitToPx[port].load(std::memory_order_relaxed) != 0) {
        g_awVoiceOpt2[port] &= static_cast<std::uint16_t>(~VOICE_OPT_RX_DISABLE);
        g_aucDialDigitCnt[port] = 3;
        g_oFirstDialDigitToPx[port].store(0, std::memory_order_relaxed);
        Tpl(port, 8);
        GW_TRACE(GW_LOG_INFO, " >>>>>> VOICE_OPT_RX_ENABLE\r\n");
      }
      break;
    default:
      break;
  }
  return 0;
}

// The SSRC filter is cleared on each call with T.38 enabled, even if the port is already in fax
// mode; the mode change and fax gain are applied only on entry.
void setT38FaxMode(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  if (g_bT38Enabled.load(std::memory_order_relaxed) != 0) va_updateRealyClearSSRC(port, g_aucConnStream[port]);
  if (g_abFaxMode[port] != 0) return;
  GW_TRACE(GW_LOG_INFO, "<<<<<<<<< setT38FaxMode >>>>>>>>>>>\r\n");
  g_abFaxMode[port] = 1;
  Set_FaxModem_PassThru(port, 1, 1);
  Set_PassThru_Gain(port, DSP_GAIN_FAX);
}

namespace {

// 0 when the switch was requested.
int RequestSwitch(std::uint8_t port) {
  g_abT38SwitchPending[port].store(1, std::memory_order_relaxed);
  // The request id is written under the request mutex by the switch.
  const int r = SendSwitchToT38(port, &iT38LocalSwitchReqId[port], 1);
  // Marked only on success, so after a failed request the next tone message can try again.
  if (r == 0) g_abFaxToneSwitched[port] = 1;
  return r;
}

// The trace text must contain exactly one %d, which receives the result of creating the channel.
void CreateIfNone(std::uint8_t port, const char* trace) {
  if (g_aiConnId[port] >= 0) return;
  const std::int32_t r = Vapi_Create_Channel(port);
  GW_TRACE(GW_LOG_DEBUG, trace, static_cast<int>(r));
}

}  // namespace

// The first body byte is the tone code. Code 1 records the tone and makes sure a channel exists;
// 4, 16 and 255 request the switch to T.38, at most once until g_abFaxToneSwitched is reset.
int Fax_Tone_Control(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS || body == nullptr || length < 1) return 0;
  switch (body[0]) {
    case 1:
      g_aucRemFaxTone[port] = 1;
      CreateIfNone(port, "Fax_Tone_Control : Vapi_Create_Channel : %d ******************** \r\n");
      GW_TRACE(GW_LOG_DEBUG, "Fax_Tone_Control CNG \r\n");
      break;
    case 4: {
      // 0xFF is 255, the same code that this function handles as eCOMPLETE when it is received.
      const std::uint8_t b = 0xFF;
      char server[100];
      IPKTS_GetServerAddr(server, nullptr, nullptr);
      Send_IPKTS_Msg(port, g_adwCallId[port].load(std::memory_order_relaxed), 0x4A, 1, &b, server);
      GW_TRACE(GW_LOG_INFO, "Send eCOMPLETE EVT to GUSK\r\n");
      g_aucRemFaxTone[port] = 4;
      CreateIfNone(port, "Fax_Tone_Control : Vapi_Create_Channel : %d ********************* \r\n");
      GW_TRACE(GW_LOG_DEBUG, "Fax_Tone_Control ANS %2x\r\n", g_aucFaxTone[port].load(std::memory_order_relaxed));
      if (g_abFaxToneSwitched[port] != 1) {
        GW_TRACE(GW_LOG_DEBUG, "Fax_Tone_Control eLOCAL_ANS Mode Fax\r\n");
        const int r = RequestSwitch(port);
        if (r != 0) GW_TRACE(GW_LOG_DEBUG, "TEST General : SendSwitchToT38 on eLOCAL_ANS Failed Err = %d\r\n", r);
        else GW_TRACE(GW_LOG_DEBUG, "TEST General : SendSwitchToT38 on eLOCAL_ANS for Connection %d success:\r\n", port);
      }
      break;
    }
    case 16:
      if (g_abFaxToneSwitched[port] != 1) {
        GW_TRACE(GW_LOG_DEBUG, "Fax_Tone_Control eLOCAL_V21 Mode Fax\r\n");
        if (RequestSwitch(port) == 0) GW_TRACE(GW_LOG_DEBUG, "SendSwitchToT38 on V.21 for Connection %d success:", port);
      }
      break;
    case 255:
      GW_TRACE(GW_LOG_INFO, "eCOMPLETE is received from GUSK\r\n");
      if (g_abFaxToneSwitched[port] != 1) {
        const int r = RequestSwitch(port);
        if (r != 0) GW_TRACE(GW_LOG_DEBUG, "USER General : SendSwitchToT38 on eCOMPLETE Failed Err = %d\r\n", r);
        else GW_TRACE(GW_LOG_DEBUG, "SendSwitchToT38 on eCOMPLETE for Connection %d success\r\n", port);
      }
      break;
    default:
      break;
  }
  return 0;
}

// Sends the crypto templates in the order 82, 83; 83 carries the key and salt words that
// SetTemplate83 patched in, so the keys must have been selected before this call.
void Set_PassThru_Crypto(std::uint8_t flag, std::uint32_t conn_id) {
  if (flag == 0) return;
  Set_PassThru_Cmd_ConID(conn_id, 82);
  Set_PassThru_Cmd_ConID(conn_id, 83);
}

void Dev_Set_Gain(std::uint8_t port, const std::uint8_t* ie) {
  if (port >= GW_MAX_PORTS || ie == nullptr || ie[1] < 1) return;
  // Without a channel the gain is dropped; it is not stored here for a later connect, which takes
  // its gain from its own message.
  if (g_aiConnId[port] >= 0) Set_PassThru_Gain(port, ie[2]);
}
