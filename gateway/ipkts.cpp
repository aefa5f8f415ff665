/*
 * Builds, sends, parses and traces the call server's messages, and keeps that server's address and
 * MAC consistent behind one mutex. A send gathers header, optional slot element, caller's body and
 * optional call id element in a stack buffer, then posts it either to multicast or with the
 * address block that Set_IPKTS_Dest fills. The element finders and the traces step through a body
 * with ElementSize, so they share one idea of where an element ends. Sending state lives in
 * atomics read independently of each other, while address texts and MAC bytes are copied under the
 * lock. That lock is not recursive, so it must be released before calling another function here
 * that takes it.
 */
#include "gateway/ipkts.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/console_channels.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "transport/pt_msg.h"

// Indexed directly by tag, so a name's position is its meaning: index 0x1B has to stay
// IE_RTP_CODEC_TYPE. Inserting or dropping an entry would shift the names of all later tags in the
// dump.
const std::array<const char*, 129> IeNameTbl = {
    "IE_EXPAND_00", "IE_MAC_ADDR", "IE_IP_ADDR", "IE_CALL_ID", "IE_PRIVATE_NET_MASK", "IE_PRIVATE_NET_ADDR",
    "IE_DEV_ID", "IE_IPKTS_PORT", "IE_NO_OF_PORT", "IE_FIREWALL_DETECT", "IE_DETECT_DTMF", "IE_OPTION",
    "IE_FW_VERSION", "IE_ISSUE", "IE_IP_MODE", "IE_STACK_VER", "IE_TG_FWROUTE_ONOFF", "IE_VOIP_MODE_OPT",
    "IE_NATION_CODE", "IE_SYS_CANDENCE", "IE_CPT_FREQUENCY", "IE_CPT_CANDENCE", "IE_SYS_FREQUENCY",
    "IE_RTP_PORT", "IE_RTCP_PORT", "IE_GAIN", "IE_RTP_PORT_IDX", "IE_RTP_CODEC_TYPE", "IE_TONE_RING_TYPE",
    "IE_SET_TIME", "IE_SETUP_MODE", "IE_CALLED_EXT", "IE_CALLING_EXT", "IE_CHANNEL_NO", "IE_VOIP_DISC_CAUSE",
    "IE_GUSP_MAC_ADDR", "IE_GUSP_IP_ADDR", "IE_GUSP_IPKTS_PORT", "IE_GUSP_NET_MASK", "IE_GUSP_NET_ADDR",
    "IE_DTMF_PATH", "IE_TCP_KEEP_ALIVE", "IE_MUSIC_TYPE", "IE_MULTICAST_RESET_CNT", "IE_PACKETIZATION",
    "IE_IDENTIFICATION", "IE_GUSP_VERSION", "IE_DTMF_GAIN", "IE_CONFIG_PARA", "IE_MUTE_RING_GAIN",
    "IE_GW_RESET_CAUSE", "IE_CHANGE_IP_TO_DEFAULT", "IE_BUTTON_PGM", "IE_MULTICAST_LED",
    "IE_IGNORE_MULTICAST", "IE_RELEASE_DATE", "IE_DEV_ROUTER_IP_ADDR", "IE_DEV_SERVICE_SW", "IE_TUNNELING",
    "IE_BUTTON_STR", "IE_ASC_MAC_ADDR", "IE_TEI_TYPE", "IE_DEV_NET_MASK", "IE_SUB_DEV_ID", "IE_MIQT_SEQ",
    "IE_T1_SET_MODE", "IE_T1_SET_LINE_CODE", "IE_CPU_TYPE", "IE_LINE_CODEC_TYPE", "IE_TE_NT_MODE",
    "IE_MAX_BTN_NO", "IE_CAPABILITY", "IE_GW_SLOTID", "IE_EVEN_RESTART", "IE_DEVICE_NUMBER", "IE_NET_PARA",
    "IE_NAPT_SIGNAL_IP", "IE_NAPT_SIGNAL_PORT", "IE_NAPT_RTP_IP", "IE_NAPT_RTP_PORT", "IE_NAPT_RTCP_IP",
    "IE_NAPT_RTCP_PORT", "IE_SSRC", "IE_SPI", "IE_ENCRYPTION_MODE", "IE_SHARED_KEY", "IE_IPSEC_PARA",
    "IE_VORL_EN", "IE_VLAN", "IE_DIFF_SERV_PRETAG", "IE_PRIORITY", "IE_VIDEO_RTP_PORT", "IE_VIDEO_RTCP_PORT",
    "IE_TCP_PORT", "IE_ASC_CALL_ID", "IE_DATA_CHAT_DATA", "IE_LINKEDSTN_START", "IE_LINKEDSTN_STOP",
    "IE_FIREWALL_IP", "IE_SUB_IP_ADDR", "IE_SUB_IP_NETMASK", "IE_SPKR_IMM_RX_MODE", "IE_LOGIN_AUTH_RESULT",
    "IE_LOGIN_AUTH_REASON", "IE_LOGIN_AUTH_PASSNO", "IE_LOGIN_REGIST_NEW", "IE_LOGIN_USER_AUTHID",
    "IE_LOGIN_USER_AUTHPWD", "IE_LOGIN_USER_EXTNUM", "IE_DKT_BOARD_ID", "IE_RAJP_ROOM_NUM",
    "IE_LINK_PAIR_MARK", "IE_TARGET_SYSTEM_ID", "IE_VORL_ID", "IE_VORL_TBL_IDX", "IE_VORL_ADDR_INFO",
    "IE_VORL_CM_GW_NO", "IE_UMS_SENDER_MAIL_ADDR", "IE_EXPAND_76", "IE_VORL_SOFT_RESTART", "IE_EXPAND_78",
    "IE_EXPAND_79", "IE_EXPAND_7A", "IE_EXPAND_7B", "IE_EXPAND_7C", "IE_EXPAND_7D", "IE_EXPAND_7E",
    "IE_SUB_IE", "IPS_SYS_IE_END",
};

std::atomic<std::uint8_t> g_ucGwSlot{0};
// Zero doubles as "no slot id": the sender then leaves the four-byte slot element out.
std::atomic<std::uint16_t> g_wGwSlotId{0};
// Non-zero makes the sender append an element that repeats the call id after the body.
std::atomic<std::uint8_t> g_bLinkedStn{0};
// Gate for IPKTS_GetServerMac, which gives out no MAC until Set_IPKTS_Dest has put one into an
// address block.
std::atomic<std::uint8_t> g_bServerMacSent{0};
// There are eight initializers; a larger GW_MAX_PORTS would start the extra ports at call id 0
// instead of IPKTS_CALLID_REG.
std::atomic<std::uint32_t> g_adwCallId[GW_MAX_PORTS] = {
    IPKTS_CALLID_REG, IPKTS_CALLID_REG, IPKTS_CALLID_REG, IPKTS_CALLID_REG,
    IPKTS_CALLID_REG, IPKTS_CALLID_REG, IPKTS_CALLID_REG, IPKTS_CALLID_REG,
};
// Compared with 1 exactly, so another non-zero value leaves the message trace off.
std::atomic<std::uint8_t> g_bMsgTrace{0};

namespace {

// Guards g_szServerIp, g_dwServerIp, g_szServerMac and g_aucServerMac together, so that a reader
// does not pair the text of one server with the binary form of another.
std::mutex g_server_mu;

// A lower stored level lets more through: at 1 both level 1 and level 6 texts pass, at 6 the level
// 1 texts are held back.
bool TraceOn(int level) { return UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= level; }

// Trace pieces gathered into texts the trace printer takes whole (at most
// 150 characters each), so that a long message is a few queue entries and
// not one per byte. The text is the same.
class TraceText {
 public:
  explicit TraceText(int level) : level_(level) {}
  // Sends whatever is still gathered, so callers simply let the object go out of scope.
  ~TraceText() { Flush(); }
  void Add(const char* piece) {
    const std::size_t n = std::strlen(piece);
    // Flushing before the copy keeps a piece whole. With 148 characters held, a three-character
    // piece would make 151, so the 148 go out first. The length is not checked again after the
    // flush, so a single piece must not exceed UT_TRACE_MAX_TEXT.
    if (len_ + n > UT_TRACE_MAX_TEXT) Flush();
    std::memcpy(buf_ + len_, piece, n);
    len_ += n;
  }
  void Hex(const char* format, unsigned v) {
    // Room for the longest format passed in here, "[%02x] ", which needs five characters and the
    // terminator.
    char piece[8];
    std::snprintf(piece, sizeof piece, format, v & 0xFF);
    Add(piece);
  }
  void Flush() {
    if (len_ == 0) return;
    // The buffer is one byte longer than the limit, so the terminator fits even when the text is
    // full.
    buf_[len_] = '\0';
    UT_Trace(UT_MOD_APP, level_, "%s", buf_);
    len_ = 0;
  }

 private:
  int level_;
  char buf_[UT_TRACE_MAX_TEXT + 1];
  std::size_t len_ = 0;
};

// Bounds of one element at off: its whole size, or 0 when its tag, length
// or value lies outside the body.
int ElementSize(const std::uint8_t* body, int off, int length) {
  if (off >= length) return 0;
  if (body[off] >= 0x80) return 1;
  if (off + 1 >= length) return 0;
  // Tag, length byte and value: 1B 02 00 08 gives 4, and with only 3 bytes in the body it gives 0.
  // An empty value still gives 2, so a non-zero result moves a walk forward and the loops built on
  // it end.
  const int size = 2 + body[off + 1];
  return off + size <= length ? size : 0;
}

// The voice connect's key element (IE 0x55) carries a key under the
// IP-security key: traces show its length, never its bytes.
constexpr std::uint8_t kSecretIe = 0x55;
// Must stay equal to IPKTS_CONNECT_VOICE, since IPKTS_TraceMsg compares the code byte with it to
// decide on masking.
constexpr std::uint8_t kConnectVoice = 0x42;

// Whether body byte i (of a connect's body) lies in a key element's value.
bool SecretByte(const std::uint8_t* body, int length, int i) {
  for (int off = 0; off < length;) {
    const int size = ElementSize(body, off, length);
    if (size == 0 || body[off] == 0x00) return false;
    // Tag and length byte stay visible and only the value is masked: for 55 10 at offset 4 the
    // size is 18, so bytes 6 to 21 are hidden.
    if (body[off] == kSecretIe && i >= off + 2 && i < off + size) return true;
    off += size;
  }
  return false;
}

}  // namespace

void IPKTS_GetServerAddr(char* text, std::uint8_t* mac, std::uint32_t* ip_net) {
  std::lock_guard lk(g_server_mu);
  // Copies the whole array and not just up to the terminator, so the caller's buffer must be as
  // large as g_szServerIp however short the address is.
  if (text) std::memcpy(text, g_szServerIp, sizeof g_szServerIp);
  if (mac) std::memcpy(mac, g_aucServerMac, 6);
  if (ip_net) *ip_net = g_dwServerIp;
}

void IPKTS_GetServerMacText(char* text) {
  std::lock_guard lk(g_server_mu);
  // Here the buffer is required, unlike the optional ones of IPKTS_GetServerAddr.
  std::memcpy(text, g_szServerMac, sizeof g_szServerMac);
}

bool IPKTS_SetServerAddr(const char* text, const char* mac_text) {
  in_addr a{};
  // Checked before the lock is taken and before anything is written, so a refused address leaves
  // the previous server fully in place.
  if (!text || inet_aton(text, &a) == 0) return false;
  std::lock_guard lk(g_server_mu);
  std::snprintf(g_szServerIp, sizeof g_szServerIp, "%s", text);
  // Kept in network order; IPKTS_GetServerMac converts it before comparing.
  g_dwServerIp = a.s_addr;
  // Null keeps the current MAC, while an empty text removes it: the text becomes empty and the
  // bytes zero, and Set_IPKTS_Dest then leaves the MAC out of its block.
  if (mac_text) {
    std::snprintf(g_szServerMac, sizeof g_szServerMac, "%s", mac_text);
    std::memset(g_aucServerMac, 0, sizeof g_aucServerMac);
    if (mac_text[0] != '\0') HexStrToMac(g_aucServerMac, mac_text);
  }
  return true;
}

void IPKTS_SetServerMac(const char* mac_text) {
  std::lock_guard lk(g_server_mu);
  std::snprintf(g_szServerMac, sizeof g_szServerMac, "%s", mac_text);
  // Cleared first, so that an empty text does not leave the previous server's bytes behind.
  // mac_text itself must not be null.
  std::memset(g_aucServerMac, 0, sizeof g_aucServerMac);
  if (mac_text[0] != '\0') HexStrToMac(g_aucServerMac, mac_text);
}

// --- IE utilities ---------------------------------------------------------

const std::uint8_t* IPKTS_Find_IE(const std::uint8_t* body, std::uint8_t tag, std::uint16_t length) {
  if (!body) return nullptr;
  // Gives the first match, at its tag byte. In 80 0E 01 02 the stand-alone 0x80 takes one byte, so
  // tag 0x0E is found at offset 1. A malformed element ahead of the wanted one ends the search,
  // because the position of the next tag is then unknown.
  for (int off = 0; off < length;) {
    const int size = ElementSize(body, off, length);
    if (size == 0) return nullptr;
    if (body[off] == tag) return body + off;
    off += size;
  }
  return nullptr;
}

int IPKTS_IE_Offset(const std::uint8_t* body, std::uint8_t tag, std::uint16_t length) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, tag, length);
  if (!ie) return 0;
  // For 80 0E 01 02 and tag 0x0E this is 1 + 3 = 4. An element takes at least one byte, so 0
  // cannot be confused with a real offset.
  return static_cast<int>(ie - body) + ElementSize(body, static_cast<int>(ie - body), length);
}

const std::uint8_t* IPKTS_Find_SubIE(const std::uint8_t* body, std::uint8_t container, std::uint8_t sub,
                                     std::uint16_t length) {
  if (!body || length == 0) return nullptr;
  for (int off = 0; off < length;) {
    const int size = ElementSize(body, off, length);
    if (size == 0) return nullptr;
    const std::uint8_t tag = body[off];
    const int remain = length - off;
    if (tag == container) {
      // Sub tag 0 asks for the container itself; one with an empty value counts as not found.
      if (sub == 0) {
        if (tag >= 0x80) return body + off;
        return body[off + 1] == 0 ? nullptr : body + off;
      }
      if (tag < 0x80) {
        // The container's value is walked as a body of its own; a sub-IE of
        // the wanted tag that runs past the container is refused.
        const std::uint8_t* val = body + off + 2;
        const int vlen = body[off + 1];
        for (int s = 0; s < vlen;) {
          const int ssize = ElementSize(val, s, vlen);
          // The sub-IE is there but its value overruns the container: 7F 04 31 06 AA BB needs 8
          // bytes of the 4 available. The s + 1 test makes sure the length byte printed below lies
          // inside the container.
          if (val[s] == sub && ssize == 0 && s + 1 < vlen) {
            con_printf("##### discard ie(%02x), remain length(%02x) is less than ie_len(%02x)\n\r", container,
                       remain, val[s + 1]);
            return nullptr;
          }
          // Another malformed sub-IE ends only this container; the outer loop goes on to a later
          // one with the same tag.
          if (ssize == 0) break;
          if (val[s] == sub) return val + s;
          s += ssize;
        }
      }
    } else if (tag < 0x80 && body[off + 1] == 0) {
      return nullptr;
    }
    off += size;
  }
  return nullptr;
}

std::uint8_t Get_CheckSum(const std::uint8_t* bytes, int count) {
  unsigned sum = 0;
  for (int i = 0; bytes && i < count; ++i) sum += bytes[i];
  // Adding the result to the sum gives 0 modulo 256: 01 02 03 sums to 6 and returns 0xFA. A sum of
  // 0 makes 0x100, which the cast turns into 0, as it does for null or no bytes.
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// count is in characters of text, so out needs (count + 1) / 2 bytes. "12A" with count 3 writes 01
// 2A and returns 2.
int HexStr_To_Bytes(const char* text, std::uint8_t* out, int count) {
  if (!text || !out || count <= 0) return 0;
  int written = 0;
  int i = 0;
  if (count % 2 == 1) {
    const int n = Nibble(text[0]);
    if (n < 0) return 0;
    out[written++] = static_cast<std::uint8_t>(n);
    i = 1;
  }
  for (; i + 1 < count; i += 2) {
    const int hi = Nibble(text[i]);
    // The second character is read only after a valid first one, so a text shorter than count
    // stops at its terminator and is not read beyond it.
    const int lo = hi < 0 ? -1 : Nibble(text[i + 1]);
    if (lo < 0) break;
    out[written++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return written;
}

// --- traces ----------------------------------------------------------------

int Dump_IPKTS_IE(const std::uint8_t* body, std::uint16_t length) {
  // Needs level 1 exactly; the threshold test of TraceOn is not used here.
  if (UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) != 1) return 1;
  TraceText t(1);
  bool printed = false;
  for (int off = 0; body && off < length;) {
    const std::uint8_t tag = body[off];
    // A zero tag ends the dump, although IPKTS_Find_IE would walk on through it as an ordinary
    // element.
    if (tag == 0x00) break;
    const int size = ElementSize(body, off, length);
    if (size == 0) break;
    if (tag >= 0x80) {
      t.Hex("[%02x] ", tag);
      t.Add("\r\n");
    } else {
      char head[64];
      std::snprintf(head, sizeof head, "[%s] : %02x ", IeNameTbl[tag], tag);
      t.Add(head);
      if (tag == kSecretIe) {
        t.Hex("%02x ", body[off + 1]);
        t.Add("(hidden)");
      } else {
        // Starts at 1, so the length byte is printed ahead of the value.
        for (int i = 1; i < size; ++i) t.Hex("%02x ", body[off + i]);
      }
      t.Add("\r\n");
    }
    printed = true;
    off += size;
  }
  if (printed) t.Add("\r\n");
  return 0;
}

void IPKTS_TraceMsg(bool rx, std::uint8_t port, const std::uint8_t* msg, int size) {
  if (!TraceOn(6) || size < IPKTS_HDR_SIZE) return;
  TraceText t(6);
  char head[48];
  std::snprintf(head, sizeof head, rx ? "[T:%d] [P:%02x] C> " : "[T:%d] [P:%02x] E> ",
                static_cast<int>(g_dwMainTick.load(std::memory_order_relaxed)), port);
  t.Add(head);
  for (int i = 0; i < 6; ++i) t.Hex("%02x", msg[i]);
  t.Hex(" %02x ", msg[6]);
  t.Hex("%02x", msg[7]);
  t.Hex("%02x ", msg[8]);
  // Rows break at multiples of 80 or 40 counted from the start of the header, so the first row of
  // a sent message holds 31 body bytes, offsets 9 to 39.
  const int line = rx ? 80 : 40;
  const bool connect = msg[6] == kConnectVoice;
  for (int off = IPKTS_HDR_SIZE; off < size; ++off) {
    if (off % line == 0) t.Add("\r\n");
    // SecretByte counts from the start of the body, hence the header size taken off both the size
    // and the offset.
    if (connect && SecretByte(msg + IPKTS_HDR_SIZE, size - IPKTS_HDR_SIZE, off - IPKTS_HDR_SIZE)) t.Add("**");
    else t.Hex("%02x", msg[off]);
  }
  t.Add("\r\n");
}

// --- the sender --------------------------------------------------------------

int Set_IPKTS_Dest(std::uint8_t* block, const char* address, std::uint16_t port) {
  in_addr a{};
  if (!block || !address || inet_aton(address, &a) == 0) return 0;
  const std::uint32_t ip = ntohl(a.s_addr);
  block[0] = PT_ADDR_TAG_IPV4;
  block[1] = 4;
  for (int i = 0; i < 4; ++i) block[2 + i] = static_cast<std::uint8_t>(ip >> (8 * i));
  block[6] = PT_ADDR_TAG_PORT;
  block[7] = 2;
  block[8] = static_cast<std::uint8_t>(port);
  block[9] = static_cast<std::uint8_t>(port >> 8);
  std::uint8_t mac[6];
  char mac_text[100];
  {
    // MAC and text are taken together, so the test on the text below speaks for the bytes that are
    // written.
    std::lock_guard lk(g_server_mu);
    std::memcpy(mac, g_aucServerMac, 6);
    std::memcpy(mac_text, g_szServerMac, sizeof mac_text);
  }
  if (g_bRemoteMode || !g_bDirectSending || g_bDhcpMode || mac_text[0] == '\0') return 10;
  block[10] = PT_ADDR_TAG_MAC;
  block[11] = 6;
  std::memcpy(block + 12, mac, 6);
  g_bServerMacSent.store(1, std::memory_order_relaxed);
  return 18;
}

int Send_IPKTS_Msg(std::uint8_t port, std::uint32_t call_id, std::uint8_t code, std::uint16_t length,
                   const std::uint8_t* body, const char* dest) {
  // Slot id and linked flag are each loaded once. Reading them again further down could see a new
  // value and write elements that total does not count.
  const std::uint16_t slot_id = g_wGwSlotId.load(std::memory_order_relaxed);
  const bool linked = g_bLinkedStn.load(std::memory_order_relaxed) != 0;
  // The header's length includes the added elements: a 10-byte body with both becomes 20, sent as
  // 00 14.
  const int total = length + (slot_id ? 4 : 0) + (linked ? 6 : 0);
  // Tested before anything is copied; the elements may take up to 1015 bytes beside the header.
  if (IPKTS_HDR_SIZE + total > IPKTS_MAX_MSG || (length && !body)) return -1;

  std::uint8_t msg[IPKTS_MAX_MSG] = {};
  std::memcpy(msg, &call_id, 4);
  msg[4] = g_ucGwSlot.load(std::memory_order_relaxed);
  msg[5] = IPKTS_VERSION;
  msg[6] = code;
  msg[7] = static_cast<std::uint8_t>(total >> 8);
  msg[8] = static_cast<std::uint8_t>(total);
  int off = IPKTS_HDR_SIZE;
  if (slot_id) {
    msg[off++] = IE_GW_SLOTID;
    msg[off++] = 2;
    std::memcpy(msg + off, &slot_id, 2);
    off += 2;
  }
  if (length) std::memcpy(msg + off, body, length);
  off += length;
  if (linked) {
    msg[off++] = IE_LINKEDSTN_START;
    msg[off++] = 4;
    std::memcpy(msg + off, &call_id, 4);
    off += 4;
  }
  const auto size = static_cast<std::uint16_t>(off);

  const IpktsServices& s = IPKTS_Services();
  const PtMsgQHandle tx = g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX];
  int r;
  // Only a registration without a destination is multicast; other codes need an address and fail
  // without one.
  if (code == IPKTS_REGISTER && !dest) {
    r = s.ptMsgPostMulticast(tx, 0, msg, size);
  } else {
    if (!dest) return -1;
    // The caller's text may be the call server's, which call control may
    // change meanwhile: taken whole under the lock.
    char text[100];
    {
      std::lock_guard lk(g_server_mu);
      std::snprintf(text, sizeof text, "%s", dest);
    }
    std::uint8_t block[18];
    // The lock above is already released, which is needed because Set_IPKTS_Dest takes the same
    // mutex.
    const int blen = Set_IPKTS_Dest(block, text, IPKTS_SERVER_PORT);
    if (blen == 0) return -1;
    r = s.ptMsgPostAddrData(tx, 0, 5, 1, block, static_cast<std::uint16_t>(blen), msg, size);
  }
  // Runs whatever the post returned, so a traced message was not necessarily queued.
  if (g_bMsgTrace.load(std::memory_order_relaxed) == 1) IPKTS_TraceMsg(false, port, msg, size);
  return r == 0 ? 0 : -1;
}

int IPKTS_GetServerMac(const std::uint32_t* remote_addr, std::uint8_t* mac) {
  std::uint32_t addr = 0;
  // A null address is traced and then treated as address 0 in the comparison below.
  if (!remote_addr) {
    if (TraceOn(1)) UT_Trace(UT_MOD_APP, 1, "uRemoteAddr NULL\r\n");
  } else {
    addr = *remote_addr;
  }
  if (!mac || !g_bServerMacSent.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lk(g_server_mu);
  // The block holds the address in host order, the identity in network order.
  if (addr != ntohl(g_dwServerIp)) return 0;
  std::memcpy(mac, g_aucServerMac, 6);
  return 1;
}
