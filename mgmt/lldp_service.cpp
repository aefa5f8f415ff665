/*
 * Builds the LLDP frames the gateway sends and runs the agent loop that sends and receives them on
 * one detached thread. A start loads the local values and the switches, claims the running flag
 * under a mutex and then creates the thread. The thread opens the port and waits in select for at
 * most a second at a time, feeding frames and ticks to the two state machines until the LLDP
 * switch goes off. Frames are put together from small TLV builders, the text ones sharing static
 * buffers. Received organization TLVs come back through the hook at the end, which passes a
 * network policy on.
 */
#include "mgmt/lldp_service.h"

#include <errno.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "gateway/gw_services.h"
#include "mgmt/lldp_info.h"
#include "mgmt/mgmt_services.h"
#include "platform/clock.h"
#include "platform/console_channels.h"

namespace {

constexpr std::uint8_t kOuiMed[3] = {0x00, 0x12, 0xBB};
constexpr std::uint8_t kOuiIeee8023[3] = {0x00, 0x12, 0x0F};
constexpr std::uint8_t kMedSubCapabilities = 1, kMedSubNetworkPolicy = 2;
constexpr int kDspTemplateLldp = 107;

// The start and the thread's end meet here, so that a start while the
// thread is ending never leaves LLDP on without a thread.
std::mutex g_start_mu;
bool g_running = false;  // under g_start_mu
// Copy of g_running that can be read without the mutex; it is written only while the mutex is
// held, so the two change together.
std::atomic<int> g_running_seen{0};
std::atomic<int> g_started{0};

// One buffer index per text TLV; kTextBufs comes last and so is their number.
enum TextBuf { kSysName, kSysDesc, kHw, kFw, kSw, kSerial, kManufacturer, kModel, kAsset, kTextBufs };
char g_aszTlvText[kTextBufs][LLDP_TLV_TEXT_BUF];

// Builds a TLV from one getter's text. With inventory_subtype -1 the value is the bare text;
// otherwise the MED OUI and the subtype go in front, so hardware revision "2" with subtype 5
// becomes 00 12 BB 05 32. On false *tlv keeps its earlier content, so the caller must not add it.
bool TextTlv(LldpTlv* tlv, TextBuf buf, int (*get)(char*), std::uint8_t type, int inventory_subtype) {
  char* text = g_aszTlvText[buf];
  std::memset(text, 0, LLDP_TLV_TEXT_BUF);
  if (!get(text)) return false;
  *tlv = LldpTlv{};
  tlv->type = type;
  if (inventory_subtype >= 0) {
    tlv->Put(kOuiMed, 3);
    tlv->Put8(static_cast<std::uint8_t>(inventory_subtype));
  }
  tlv->Put(text, std::strlen(text));
  return true;
}

void ChassisTlv(const LldpPort* port, LldpTlv* tlv) {
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_CHASSIS_ID;
  tlv->Put8(5);  // network address
  tlv->Put8(1);  // IPv4
  tlv->Put(port->ip, 4);
}

void PortIdTlv(const LldpPort* port, LldpTlv* tlv) {
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_PORT_ID;
  tlv->Put8(3);  // MAC address
  tlv->Put(port->mac, 6);
}

void TtlTlv(const LldpPort* port, LldpTlv* tlv) {
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_TTL;
  tlv->Put16(port->tx_ttl);
}

void PortDescTlv(const LldpPort* port, LldpTlv* tlv) {
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_PORT_DESC;
  // strnlen stops at the array's end, so a name that fills if_name without a terminator is not
  // read past.
  tlv->Put(port->if_name, strnlen(port->if_name, sizeof port->if_name));
}

// The value is 12 bytes: length 5, subtype 1, four address bytes, numbering subtype 3, a four-byte
// interface index and the OID length 0.
void MgmtAddrTlv(const LldpPort* port, LldpTlv* tlv) {
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_MGMT_ADDR;
  tlv->Put8(5);  // address string length: subtype and address
  tlv->Put8(1);  // IPv4
  tlv->Put(port->ip, 4);
  tlv->Put8(3);  // system port number
  tlv->Put32(static_cast<std::uint32_t>(port->if_index));
  tlv->Put8(0);  // no OID
}

void MacPhyTlv(LldpTlv* tlv) {
  std::uint8_t body[6];
  LldpShowMacPhyConfig(body);
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_ORG;
  tlv->Put(kOuiIeee8023, 3);
  // The body already begins with its subtype, so none is put separately as the MED builders do.
  tlv->Put(body, sizeof body);
}

void MedCapabilitiesTlv(LldpTlv* tlv) {
  std::uint8_t body[3];
  LldpShowMedCapabilities(body);
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_ORG;
  tlv->Put(kOuiMed, 3);
  tlv->Put8(kMedSubCapabilities);
  tlv->Put(body, sizeof body);
}

// Prints 16 bytes a line. Each byte takes three characters, so a full line is 48 and the
// terminator makes 49, the size of the buffer.
void HexDump(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    char line[16 * 3 + 1];
    std::size_t o = 0;
    for (std::size_t j = i; j < n && j < i + 16; ++j)
      o += static_cast<std::size_t>(std::snprintf(line + o, 4, "%02x ", p[j]));
    line[o] = '\0';
    LldpDebugPrint(LLDP_DBG_RX, "%s\n", line);
  }
}

std::int64_t NowSecond() { return LldpNowMs() / 1000; }

// The client-registration socket: made as the agent always made it, never
// served, and readable by root alone. -1 when it could not be made.
int OpenRegistrationSocket() {
  if (!board::Installed()) return -1;
  const std::string path = board::Path(LLDP_REG_SOCKET);
  const std::string dir = path.substr(0, path.rfind('/'));
  mkdir(board::Path("/var").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    LldpDebugPrint(LLDP_DBG_ERROR, "[Error] Unable to open unix domain socket for client registration!\n");
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind fails with EADDRINUSE when the path already exists.
  unlink(path.c_str());  // left by an earlier run
  // A failed bind or listen is only logged and the socket is still returned; the agent runs with
  // or without it.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    LldpDebugPrint(LLDP_DBG_ERROR, "[Error] Unable to bind to the unix domain socket for client registration!\n");
  else if (listen(s, 5) != 0)
    LldpDebugPrint(LLDP_DBG_ERROR, "[Error] Unable to listen to the unix domain socket for client registration!\n");
  // bind creates the file, so its mode can be set only afterwards.
  if (chmod(path.c_str(), 0600) != 0)
    LldpDebugPrint(LLDP_DBG_ERROR, "[Error] Unable to set permissions for domain socket!\n");
  return s;
}

void CloseRegistrationSocket(int s) {
  if (s < 0) return;
  close(s);
  unlink(board::Path(LLDP_REG_SOCKET).c_str());
}

// One pass over the ports. A null readable set skips receiving. The tick comes from a select
// timeout or from a change of second, because steady traffic could keep select from ever timing
// out.
void RunPortsOnce(bool timed_out, bool new_second, const fd_set* readable) {
  const int n = LldpAgentPortCount();
  for (int i = 0; i < n; ++i) {
    LldpPort* port = LldpAgentPort(i);
    if (port->sock < 0) continue;
    if (readable && FD_ISSET(port->sock, readable)) {
      // A few frames a pass, so that a burst does not hold back the tick.
      for (int k = 0; k < 8; ++k) {
        // At least 1 is a frame's length and a negative value is a negated errno, which ends the
        // reading; on 0 the loop just tries the next read.
        const long got = LldpAgentReceive(port);
        if (got >= 1) {
          port->rcv_frame = true;
          LldpDebugPrint(LLDP_DBG_RX, "Got an LLDP frame %d bytes long on %s!\n", static_cast<int>(got), port->if_name);
          HexDump(port->rx_frame, port->rx_len);
          LldpRxStateMachine(port);
        } else if (got < 0) {
          const int e = static_cast<int>(-got);
          // An emptied queue and a link that is down are ordinary ends of reading and are not
          // reported.
          if (e != EAGAIN && e != EWOULDBLOCK && e != ENETDOWN)
            std::printf("Error: (%d) : %s (%s:%d)\n", e, std::strerror(e), __FILE__, __LINE__);
          break;
        }
      }
    }
    if (timed_out || new_second) {
      // The tick is set only around these two calls, so the receive machine's runs for single
      // frames above do not count as a second gone by.
      port->tick = true;
      LldpTxStateMachine(port);
      LldpRxStateMachine(port);
      port->tick = false;
    }
  }
}

// One run of the agent: false when the process lacks the rights for it.
bool RunAgent() {
  g_dwLldpDebugMask.store(LLDP_DBG_ALL);
  LldpDebugPrint(LLDP_DBG_INIT, "[INIT] Start LLDP Service !!!!!!!!!!!!!!\n");
  LldpDebugPrint(LLDP_DBG_NORMAL, "[NORMAL] Using interface %s\n", LLDP_IFNAME);
  const int reg = OpenRegistrationSocket();
  const int ports = LldpAgentInitPorts(LLDP_IFNAME);
  if (ports < 0) {
    con_printf("You must be running as root to run %s!\n", program_invocation_short_name);
    CloseRegistrationSocket(reg);
    return false;
  }
  // With no port the loop below still runs: maxfd stays -1, and select with no descriptors simply
  // waits out its second.
  if (ports == 0) con_printf("No interface found to listen on\n");
  LldpDebugPrint(LLDP_DBG_NORMAL, "[LLDP] %s():%d >>> start !!! while(1)\n", __func__, __LINE__);
  std::int64_t last_second = NowSecond();
  // The first frame goes out as the port starts.
  if (g_bLldpEnabled.load()) RunPortsOnce(true, false, nullptr);
  // The switch is read once a pass, so turning LLDP off takes effect after at most about one
  // select timeout.
  while (g_bLldpEnabled.load()) {
    fd_set rd;
    FD_ZERO(&rd);
    int maxfd = -1;
    const int n = LldpAgentPortCount();
    for (int i = 0; i < n; ++i) {
      LldpPort* port = LldpAgentPort(i);
      if (port->if_name[0] == '\0') {
        LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR!!!!!] Interface index %d with name is NULL at: %s():%d\n", i, __func__,
                       __LINE__);
        continue;
      }
      if (port->sock < 0) continue;
      FD_SET(port->sock, &rd);
      if (port->sock > maxfd) maxfd = port->sock;
    }
    // select overwrites both the set and, on Linux, the timeout, so both are made anew each pass.
    timeval tv{1, 0};
    const int r = select(maxfd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0 && errno != EINTR) LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR!!!!!!!!] %s\n", std::strerror(errno));
    // After an error or a signal the set's content is not meaningful, so it is passed on only when
    // r is positive.
    RunPortsOnce(r == 0, NowSecond() != last_second, r > 0 ? &rd : nullptr);
    last_second = NowSecond();
  }
  LldpAgentShutdownPorts();
  CloseRegistrationSocket(reg);
  return true;
}

}  // namespace

// Runs the agent until it may end. The switch is checked and g_running cleared under one hold of
// the mutex: a start either comes first, and the loop goes round again, or comes later, finds
// g_running false and makes a new thread. Without the rights the thread ends even with the switch
// on, since another run would fail alike.
void* _lldpEvtThread(void*) {
  for (;;) {
    const bool allowed = RunAgent();
    std::lock_guard lk(g_start_mu);
    // A start that came while the switch was being seen off keeps LLDP on.
    if (allowed && g_bLldpEnabled.load()) continue;
    con_printf("Destroy _lldpEvtThread \r\n");
    g_running = false;
    g_running_seen.store(0);
    return nullptr;
  }
}

int LldpServiceStart() {
  // GW_StartLldp gets here only when no agent thread runs, so no frame of the agent's is being
  // built from these buffers.
  std::memset(g_aszTlvText, 0, sizeof g_aszTlvText);
  pthread_t t;
  const int rc = pthread_create(&t, nullptr, _lldpEvtThread, nullptr);
  if (rc != 0) {
    LldpDebugPrint(LLDP_DBG_ERROR, "CAUTION!! SM Service thread create fail.\r\n");
  } else {
    pthread_detach(t);
    g_started.fetch_add(1);
  }
  // The wait is taken even when the thread could not be made.
  SleepMs(2000);
  return rc;
}

int LldpServiceRunning() { return g_running_seen.load(); }
int LldpServiceThreadsStarted() { return g_started.load(); }

// Starts the service, or only reloads its values when the thread already runs; that case returns 0
// at once, without the 2 s wait. The wait in LldpServiceStart is outside the mutex, so the thread
// can take it to end meanwhile.
int GW_StartLldp() {
  Set_PassThru_Cmd_Device(kDspTemplateLldp);
  {
    std::lock_guard lk(g_start_mu);
    // The load writes the LLDP switch, so it must share the mutex with the thread's last look at
    // that switch.
    LldpLoadLocalInfo();
    if (g_running) return 0;
    // Claimed before the mutex is released, so that two starts at once cannot both create a
    // thread.
    g_running = true;
    g_running_seen.store(1);
  }
  const int rc = LldpServiceStart();
  if (rc != 0) {
    std::lock_guard lk(g_start_mu);
    // The claim is taken back, or every later start would believe a thread was running.
    g_running = false;
    g_running_seen.store(0);
  }
  return rc;
}

bool LldpTlvSysName(LldpTlv* tlv) { return TextTlv(tlv, kSysName, LldpGetSysName, LLDP_TLV_SYS_NAME, -1); }
bool LldpTlvSysDesc(LldpTlv* tlv) { return TextTlv(tlv, kSysDesc, LldpGetSysDesc, LLDP_TLV_SYS_DESC, -1); }
bool LldpTlvHwRevision(LldpTlv* tlv) { return TextTlv(tlv, kHw, LldpGetHwRevision, LLDP_TLV_ORG, 5); }
bool LldpTlvFwRevision(LldpTlv* tlv) { return TextTlv(tlv, kFw, LldpGetFwRevision, LLDP_TLV_ORG, 6); }
bool LldpTlvSwRevision(LldpTlv* tlv) { return TextTlv(tlv, kSw, LldpGetSwRevision, LLDP_TLV_ORG, 7); }
bool LldpTlvSerialNumber(LldpTlv* tlv) { return TextTlv(tlv, kSerial, LldpGetSerialNumber, LLDP_TLV_ORG, 8); }
bool LldpTlvManufacturer(LldpTlv* tlv) { return TextTlv(tlv, kManufacturer, LldpGetManufacturer, LLDP_TLV_ORG, 9); }
bool LldpTlvModelName(LldpTlv* tlv) { return TextTlv(tlv, kModel, LldpGetModelName, LLDP_TLV_ORG, 10); }
bool LldpTlvAssetId(LldpTlv* tlv) { return TextTlv(tlv, kAsset, LldpGetAssetId, LLDP_TLV_ORG, 11); }

bool LldpTlvSysCapabilities(LldpTlv* tlv) {
  const std::uint16_t caps = LldpGetSysCapabilities();
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_SYS_CAP;
  // The first word is the capabilities supported, the second those enabled; both are the same
  // here, 00 20 00 20 for Telephone.
  tlv->Put16(caps);
  tlv->Put16(caps);
  return true;
}

bool LldpTlvNetworkPolicy(LldpTlv* tlv) {
  std::uint8_t policy[4];
  LldpShowNetworkPolicy(policy);
  *tlv = LldpTlv{};
  tlv->type = LLDP_TLV_ORG;
  tlv->Put(kOuiMed, 3);
  tlv->Put8(kMedSubNetworkPolicy);
  tlv->Put(policy, sizeof policy);
  return true;
}

// Lays out the Ethernet header, the TLVs and End in the port's buffer. Chassis ID, port ID and TTL
// must come first and in that order, as the standard demands. The port is refreshed first because
// its address and MAC go into the frame.
void LldpBuildInfoFrame(LldpPort* port) {
  LldpAgentRefreshPort(port);
  std::uint8_t* f = port->frame;
  std::memcpy(f, LLDP_MULTICAST_MAC, 6);
  std::memcpy(f + 6, port->mac, 6);
  f[12] = LLDP_ETHERTYPE >> 8;
  f[13] = LLDP_ETHERTYPE & 0xFF;
  std::size_t off = 14;
  auto add = [&](const LldpTlv& t) {
    // Room is kept for End.
    if (off + 2 + t.size + 2 > LLDP_FRAME_MAX) return;
    // Seven bits of type, then nine of length: type 127 with 8 bytes gives FE 08.
    const std::uint16_t h = static_cast<std::uint16_t>(t.type << 9 | (t.size & 0x1FF));
    f[off] = static_cast<std::uint8_t>(h >> 8);
    f[off + 1] = static_cast<std::uint8_t>(h);
    std::memcpy(f + off + 2, t.value, t.size);
    off += 2 + t.size;
    LldpDebugPrint(LLDP_DBG_NORMAL, "[NORMAL] >>> tlv->size=%d, frame_offset=%d\n", 2 + t.size, static_cast<int>(off));
  };
  LldpTlv t;
  ChassisTlv(port, &t);
  add(t);
  PortIdTlv(port, &t);
  add(t);
  TtlTlv(port, &t);
  add(t);
  PortDescTlv(port, &t);
  add(t);
  if (LldpTlvSysName(&t)) add(t);
  if (LldpTlvSysDesc(&t)) add(t);
  LldpTlvSysCapabilities(&t);
  add(t);
  MgmtAddrTlv(port, &t);
  add(t);
  if (g_bLldpMedEnabled.load()) {
    MacPhyTlv(&t);
    add(t);
    MedCapabilitiesTlv(&t);
    add(t);
    LldpTlvNetworkPolicy(&t);
    add(t);
    for (bool (*inv)(LldpTlv*) : {LldpTlvHwRevision, LldpTlvFwRevision, LldpTlvSwRevision, LldpTlvSerialNumber,
                                  LldpTlvManufacturer, LldpTlvModelName, LldpTlvAssetId})
      if (inv(&t)) add(t);
  }
  f[off] = 0;
  f[off + 1] = 0;
  off += 2;
  if (off < LLDP_FRAME_MIN) {
    // The buffer is used again for each frame, so the padding must be cleared of an earlier,
    // longer one.
    std::memset(f + off, 0, LLDP_FRAME_MIN - off);
    off = LLDP_FRAME_MIN;
  }
  port->frame_len = off;
}

// The value starts at the OUI. The length is tested before each read: 4 bytes for OUI and subtype,
// 8 with the four-byte policy body that is passed on.
void LldpRxOrgTlvHook(const std::uint8_t* value, std::size_t len) {
  if (len < 4 || std::memcmp(value, kOuiMed, 3) != 0) return;
  if (!g_bLldpMedEnabled.load() || value[3] != kMedSubNetworkPolicy || len < 8) return;
  LldpApplyNetworkPolicy(value + 4);
}
