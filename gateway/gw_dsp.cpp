/*
 * Drives the voice DSP for a gateway with one connection per port: device bring-up, channel
 * creation and teardown, T.38 switching, tones and pass-through templates. A tracked request gets
 * an id and a node in a tree before the library is called, and CheckResult_PEP later looks the
 * node up, compares the answer and deletes it. A successful T.38 switch makes that same completion
 * start a fax thread, which Vapi_Destroy_Channel joins. Template senders patch a row with per-port
 * state such as gains, tone mask or SSRC and pass it on. Vapi_Init_Dev has to run first, since it
 * creates the request tree and opens the device.
 */
#include "gateway/gw_dsp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "board/board.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_templates.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "platform/ut_containers.h"
#include "platform/watchdog.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"
#include "vapi/vapi_init.h"

// Ids issued so far. CondDelay compares it with uiCmdRecvd_g to tell whether requests are still
// open.
std::atomic<std::uint32_t> uiReqId_g{0};
std::atomic<std::uint32_t> uiCmdRecvd_g{0};

// -1 means that no switch is awaited. CheckResult_PEP treats a completion as a T.38 one only if
// its id stands in one of these two arrays and the port's pending flag is set.
std::int32_t iT38LocalSwitchReqId[GW_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::int32_t iT38RemSwitchReqId[GW_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<std::uint8_t> g_abT38SwitchPending[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abT38Switched[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abFaxEnabled[GW_MAX_PORTS];

std::atomic<std::uint8_t> g_abUdTrace[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_bUdTraceAny{0};
std::atomic<std::uint8_t> g_ucUdTraceDest{1};
std::atomic<std::uint8_t> g_aucUdSpuOpt[GW_MAX_PORTS];
// Remembers that the redirect was really turned on, so that teardown turns it off even if
// g_abUdTrace was cleared while the channel was up.
std::uint8_t g_abUdRedirectOn[GW_MAX_PORTS];

// The receive and transmit words travel together in one gain template, so both are kept per port:
// changing one means sending the other again.
std::int16_t g_awRxGainWord[GW_MAX_PORTS] = {-50, -50, -50, -50, -50, -50, -50, -50};
std::int16_t g_awTxGainWord[GW_MAX_PORTS];
// 0 means no gain was chosen, and Set_PassThru_Gain then sends nothing.
std::uint8_t g_aucGainIdx[GW_MAX_PORTS];
std::int32_t g_aiDtmfGainAdj[GW_MAX_PORTS];
// Accumulated per port: Set_PassThru_Cmd changes single bits and sends the whole word, so this
// must stay in step with what was last sent.
std::uint16_t g_awToneDetMask[GW_MAX_PORTS] = {DSP_TONE_MASK_START, DSP_TONE_MASK_START, DSP_TONE_MASK_START,
                                               DSP_TONE_MASK_START, DSP_TONE_MASK_START, DSP_TONE_MASK_START,
                                               DSP_TONE_MASK_START, DSP_TONE_MASK_START};
// Failed teardowns in a row, counted over all ports together; one success on any port sets it back
// to 0.
std::uint8_t g_ucDestroyFailCnt = 0;

namespace {

constexpr auto kRlx = std::memory_order_relaxed;

// A pending status counts as accepted: the request is under way and its node has to stay in the
// tree until the completion arrives.
bool Ok(std::int32_t st) { return st == 0 || st == VAPI_ERR_PENDING; }

// Guards the id counter, the request tree, the T.38 ids and the fax thread
// handles.
std::recursive_mutex g_req_mu;
// Keyed by request id. While it is null no request can be recorded, and AddResultNode discards the
// node it has just made.
UtAvlTree* g_req_tree = nullptr;
// Counted by hand next to each insert and remove, so both have to happen under g_req_mu.
std::size_t g_req_nodes = 0;
// A handle means something only while the matching g_abFaxThreadSet entry is true.
pthread_t g_ahFaxThread[GW_MAX_PORTS];
bool g_abFaxThreadSet[GW_MAX_PORTS];
// While a port's connection is being made, its templates make no second.
std::uint8_t g_abCreating[GW_MAX_PORTS];
std::atomic<DspHaltFn> g_halt{nullptr};

// Takes the node out of the tree and hands it to the caller, who must delete it. Returns null if
// the id is unknown or was already completed.
DspRequestNode* TakeNode(std::uint32_t req_id) {
  std::lock_guard lk(g_req_mu);
  if (g_req_tree == nullptr) return nullptr;
  auto* n = static_cast<DspRequestNode*>(UT_AVLSearch(g_req_tree, static_cast<std::int32_t>(req_id)));
  if (n != nullptr) {
    UT_AVLRemove(g_req_tree, static_cast<std::int32_t>(req_id));
    --g_req_nodes;
  }
  return n;
}
void DropNode(std::uint32_t req_id) { delete TakeNode(req_id); }

// A tracked request: its id and node; the caller then calls the library.
VapiRequestInfo Track(std::uint32_t conn, std::uint8_t async) {
  // The node has to exist before the library call, because a completion may arrive while that call
  // is still running and would otherwise be logged as unknown. Holding the lock over both steps
  // keeps the id and its node together.
  std::lock_guard lk(g_req_mu);
  VapiRequestInfo info{};
  Vapi_NewRequest(&info, CheckResult_PEP, async);
  DspRequestNode* node = nullptr;
  Vapi_ExpectResult(&node, conn, 0, info.uiReqId);
  return info;
}
// After the library call: a blocking success completes at once, a refusal
// takes the node away again.
void Finish(const VapiRequestInfo& info, std::uint32_t conn, std::int32_t st) {
  // A null callback marks a blocking request, for which the result is reported here by hand with
  // level 0, status 0 and no reply, just what the node expects. An accepted asynchronous request
  // takes neither branch and keeps its node until the library calls back.
  if (info.pfnCallback == nullptr && st == 0) CheckResult_PEP(conn, 0, 0, nullptr, 0, info.uiReqId);
  else if (!Ok(st)) DropNode(info.uiReqId);
}

// Keeps a gain index inside the table after an offset was added: index 3 with offset -5 gives -2
// and so entry 0.
int Clamp(int index) { return std::clamp(index, 0, DSP_GAIN_STEPS - 1); }

std::int32_t Send(const PassThruTemplate& row, std::uint32_t id, std::uint8_t level) {
  // The message is built from a local copy, which leaves the caller's row untouched and lives
  // until VAPI_PassThru has returned. Level 1 goes with a device id and level 0 with a connection
  // id.
  PassThruTemplate copy = row;
  GtlMessage m = copy.Message();
  return VAPI_PassThru(id, level, &m, nullptr, nullptr, nullptr);
}

// The row patched with words and sent: the send's status; -1 for a refused
// patch (nothing sent).
std::int32_t PatchSend(PassThruTable t, std::size_t row, std::initializer_list<PassThruWord> words, std::uint32_t id,
                       std::uint8_t level) {
  PassThruTemplate copy;
  if (PassThru_Patch(t, row, std::span(words.begin(), words.size()), &copy) != 0) return -1;
  return Send(copy, id, level);
}

// A port without a connection holds -1, which turns into 0xFFFFFFFF here, so callers that need a
// live connection test g_aiConnId first.
std::uint32_t PortConn(std::uint8_t port) { return static_cast<std::uint32_t>(g_aiConnId[port]); }

void DefaultHalt() {
  // pause() returns after a handled signal, hence the loop. Control never comes back to the
  // teardown that called this.
  g_bWatchdogEnable.store(0, kRlx);
  for (;;) pause();
}

}  // namespace

// Lets a caller make several request steps atomic. The mutex is recursive, so the functions here
// may be called with it held, but not Vapi_Destroy_Channel: it joins a fax thread that may itself
// be waiting for this mutex.
void Dsp_ReqLock() { g_req_mu.lock(); }
void Dsp_ReqUnlock() { g_req_mu.unlock(); }

// ---------------------------------------------------------------------------
// Request bookkeeping.

void Vapi_InitReqTracking() {
  // Ids start over at 0, so the old tree has to go with them; a leftover node could otherwise
  // answer for a new request with the same id. Afterwards Vapi_CreateReqTree must run before
  // anything can be tracked.
  std::lock_guard lk(g_req_mu);
  uiReqId_g = 0;
  uiCmdRecvd_g = 0;
  if (g_req_tree != nullptr) {
    UT_FreeAVLTree(g_req_tree);
    g_req_tree = nullptr;
  }
  g_req_nodes = 0;
}

// Keeps a tree that already exists, so a repeated call loses no open requests.
int Vapi_CreateReqTree() {
  std::lock_guard lk(g_req_mu);
  if (g_req_tree == nullptr) g_req_tree = UT_CreateAVLTree();
  return g_req_tree != nullptr ? 0 : -1;
}

// fetch_add returns the old value, so the first id after a reset is 1.
std::uint32_t Vapi_NextReqId() {
  std::lock_guard lk(g_req_mu);
  return uiReqId_g.fetch_add(1) + 1;
}

// Finish later reads pfnCallback to tell blocking from asynchronous, so a zero async must leave it
// null. A null info uses up no id.
void Vapi_NewRequest(VapiRequestInfo* info, VapiCompletionCallback callback, std::uint8_t async) {
  if (info == nullptr) return;
  std::lock_guard lk(g_req_mu);
  info->uiReqId = Vapi_NextReqId();
  info->pfnCallback = async != 0 ? callback : nullptr;
}

// Records one expected result under req_id. The entry commands[index] takes precedence over
// expected; with neither, or with a zero length entry, stExp stays zeroed and the request is still
// tracked.
void AddResultNode(DspRequestNode** node, std::uint32_t req_id, const DspFifoExpect* expected, void* /*buffer*/,
                   const DspFifoExpect* commands, int index) {
  std::lock_guard lk(g_req_mu);
  auto* n = new (std::nothrow) DspRequestNode{};
  // Written before the null check, so the caller sees null when the allocation failed.
  if (node != nullptr) *node = n;
  if (n == nullptr) {
    GW_TRACE(GW_LOG_DEBUG, "USER AddResultNode:Cannot Allocate Memory to the result node\r\n");
    return;
  }
  n->iExpStatus = 0;
  if (commands != nullptr) {
    if (commands[index].ucLen == 0)
      GW_TRACE(GW_LOG_DEBUG, "AddResultNode:\nuiCounter=%d\npastFifo[uiCounter].ucLen = 0\r\n", index);
    else n->stExp = commands[index];
  } else if (expected != nullptr) {
    n->stExp = *expected;
  }
  // The tree owns the node only after a successful insert. If there is no tree or the insert is
  // refused, the node is freed here and the caller's pointer cleared, so that nobody keeps a
  // dangling one.
  if (g_req_tree == nullptr || UT_AVLInsert(g_req_tree, static_cast<std::int32_t>(req_id), n) != 0) {
    delete n;
    if (node != nullptr) *node = nullptr;
    return;
  }
  ++g_req_nodes;
}

// The lock spans the insert and the filling in of connection and level, so no completion can
// compare against a half-filled node. The pointer given back still belongs to the tree: a
// completion deletes it, so use it only with the lock held.
void Vapi_ExpectResult(DspRequestNode** node, std::uint32_t conn_id, std::uint8_t level, std::uint32_t req_id,
                       const DspFifoExpect* expected, void* buffer, const DspFifoExpect* commands, int index) {
  std::lock_guard lk(g_req_mu);
  DspRequestNode* n = nullptr;
  AddResultNode(&n, req_id, expected, buffer, commands, index);
  if (n != nullptr) {
    n->uiConId = conn_id;
    n->ucCmdLevel = level;
  }
  if (node != nullptr) *node = n;
}

std::size_t Vapi_PendingRequests() {
  std::lock_guard lk(g_req_mu);
  return g_req_nodes;
}

// Tells that a thread was started and not yet taken for joining, not that it is still running.
bool Dsp_FaxThreadStarted(std::uint8_t port) {
  std::lock_guard lk(g_req_mu);
  return port < GW_MAX_PORTS && g_abFaxThreadSet[port];
}

// Completes one request, either from the library's callback or directly from Finish. An answer
// counts as good if its reply carries the expected type, class and function code, or if there is
// no reply and the status is the expected one. Whatever the outcome, a known node is removed, so a
// second answer for the same id ends in the unknown branch.
void CheckResult_PEP(std::uint32_t conn_id, std::uint8_t level, std::int32_t status, void* reply,
                     std::uint32_t length, std::uint32_t req_id) {
  std::lock_guard lk(g_req_mu);
  DspRequestNode* node = g_req_tree != nullptr
                             ? static_cast<DspRequestNode*>(UT_AVLSearch(g_req_tree, static_cast<std::int32_t>(req_id)))
                             : nullptr;
  if (node == nullptr) {
    UT_ErrorLog(UT_MOD_APP,
                "USER CheckResult_PEP: Unknown response for ReqId %d\r\nuiConId=%lu\nucCmdLevel=%dResult=%d\npvRetData=%x\r\n",
                static_cast<int>(req_id), static_cast<unsigned long>(conn_id), level, static_cast<int>(status),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(reply)));
    return;
  }
  // Counts failed answers too, but not unknown ones, since CondDelay waits for requests to be
  // answered and not for them to succeed.
  uiCmdRecvd_g.fetch_add(1);
  // A wrong connection or level is only logged; the answer is still matched by its id and
  // completes the request.
  if (conn_id != node->uiConId || level != node->ucCmdLevel) {
    UT_ErrorLog(UT_MOD_APP, "USER CheckResult_PEP: Unexpected ConId or Cmd Level\r\n");
    UT_ErrorLog(UT_MOD_APP, "USER CheckResult_PEP: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\r\n",
                node->uiConId, node->ucCmdLevel, conn_id, level);
  }
  // Connection ids equal port numbers here. For an id out of range port becomes 0 merely to keep
  // the index valid, and port_ok keeps t38 false so that port 0 is not touched.
  const bool port_ok = conn_id < GW_MAX_PORTS;
  const unsigned port = port_ok ? conn_id : 0;
  const bool t38 = port_ok && g_abT38SwitchPending[port].load(kRlx) != 0 &&
                   (static_cast<std::int32_t>(req_id) == iT38RemSwitchReqId[port] ||
                    static_cast<std::int32_t>(req_id) == iT38LocalSwitchReqId[port]);
  bool matched = false;
  // Ten bytes are needed because the last field read is at offsets 8 and 9. Type and class are
  // single bytes in order, while function code and parameter are low byte first: 0x34 then 0x12
  // reads as 0x1234.
  if (reply != nullptr && length >= 10 && status == node->iExpStatus) {
    const auto* r = static_cast<const std::uint8_t*>(reply);
    const std::uint16_t tc = static_cast<std::uint16_t>(r[2] << 8 | r[3]);
    const std::uint16_t fc = static_cast<std::uint16_t>(r[4] | r[5] << 8);
    if (tc == (node->stExp.ucType << 8 | node->stExp.ucClass) && fc == node->stExp.usFcode) {
      matched = true;
      const std::uint16_t p1 = static_cast<std::uint16_t>(r[8] | r[9] << 8);
      // A different first parameter is logged but does not undo the match.
      if (p1 != node->stExp.usParam1)
        UT_ErrorLog(UT_MOD_APP,
                    "USER CheckResult_PEP: The returned Fifo doesn't match that expected\r\nExpected param1 = %hd, Received=%hd\r\n",
                    static_cast<short>(node->stExp.usParam1), static_cast<short>(p1));
    }
  }
  if (!matched) {
    if (reply == nullptr && status == node->iExpStatus) {
      // The switch is finished: the pending flag and the id that matched are cleared before the
      // fax thread starts, so the same switch cannot be taken for completed twice.
      if (t38) {
        g_abT38SwitchPending[port].store(0, kRlx);
        GW_TRACE(GW_LOG_DEBUG, "uiTag = %d\r\n", static_cast<int>(req_id));
        GW_TRACE(GW_LOG_DEBUG, "iT38RemSwitchReqId = %d\r\n", iT38RemSwitchReqId[port]);
        GW_TRACE(GW_LOG_DEBUG, "iT38LocalSwitchReqId = %d\r\n", iT38LocalSwitchReqId[port]);
        if (static_cast<std::int32_t>(req_id) == iT38RemSwitchReqId[port]) iT38RemSwitchReqId[port] = -1;
        else iT38LocalSwitchReqId[port] = -1;
        GW_TRACE(GW_LOG_DEBUG, "SUCCESS for Remote Switch\r\n");
        // One fax thread per port until the teardown joins it.
        bool started = false;
        if (!g_abFaxThreadSet[port]) {
          started = pthread_create(&g_ahFaxThread[port], nullptr, Fax_Port_Config_Thread,
                                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(port))) == 0;
          // Set only if pthread_create worked, as a failed call leaves no handle that could be
          // joined. The new thread may have to wait in Track until this function lets go of the
          // mutex.
          g_abFaxThreadSet[port] = started;
        }
        if (!started) GW_TRACE(GW_LOG_DEBUG, "pthread_create : Fail\r\n");
      }
    } else {
      UT_ErrorLog(UT_MOD_APP, "USER CheckResult_PEP: Result mismatch 1\r\nExpected=%d, received=%d",
                  static_cast<int>(node->iExpStatus), static_cast<int>(status));
      if (t38) {
        GW_TRACE(GW_LOG_DEBUG, "Unable to complete switchover (%d)\r\n", static_cast<int>(status));
        if (static_cast<std::int32_t>(req_id) == iT38RemSwitchReqId[port]) iT38RemSwitchReqId[port] = -1;
        else iT38LocalSwitchReqId[port] = -1;
      } else if (status != node->iExpStatus) {
        UT_ErrorLog(UT_MOD_APP, "USER CheckResult_PEP: Result mismatch 2\r\nExpected=%d, received=%d",
                    static_cast<int>(node->iExpStatus), static_cast<int>(status));
      }
    }
  }
  // The one place where an answered request leaves the tree; the count and the node go with it
  // under the same lock.
  UT_AVLRemove(g_req_tree, static_cast<std::int32_t>(req_id));
  --g_req_nodes;
  delete node;
}

std::uint8_t CondDelay(std::uint8_t seconds, std::uint8_t mode) {
  // Any mode but 1 is a plain sleep of the full time.
  if (mode != 1) {
    ::sleep(seconds);
    return seconds;
  }
  unsigned polls = 0;
  std::uint8_t counted = 0;
  // Polls every 10 ms and counts a second after each 100 polls. If the last answer comes after 2.5
  // seconds, 250 polls have passed and 2 is returned. A result equal to seconds means the time ran
  // out; with seconds 0 the loop does not run at all.
  while (uiReqId_g.load() != uiCmdRecvd_g.load() && counted < seconds) {
    usleep(10000);
    if (++polls % 100 == 0) ++counted;
  }
  if (counted < seconds) GW_TRACE(GW_LOG_DEBUG, "USER CondDelay:The Responses are recieved of all send commands\r\n");
  else
    GW_TRACE(GW_LOG_DEBUG, "USER CondDelay: Timeout Occured uiReqId_g=%d uiCmdRecvd_g=%d, iCnt=%u\r\n",
             static_cast<int>(uiReqId_g.load()), static_cast<int>(uiCmdRecvd_g.load()), polls);
  return counted;
}

// ---------------------------------------------------------------------------
// Bring-up.

int Vapi_Init_Dev() {
  // Only a failed command tree ends bring-up with -1. Failures of the other steps are traced and
  // the sequence goes on, so a return of 0 does not mean that each command was accepted.
  GW_TRACE(GW_LOG_INFO, "Vapi_Init_Dev\r\n");
  // Tracking is reset and its tree built before the first library call, so that requests made from
  // here on can be recorded.
  Vapi_InitReqTracking();
  if (Vapi_CreateReqTree() != 0)
    GW_TRACE(GW_LOG_INFO, "EEEEEEEEEEEEEEE >>> USER Pots2Pots : Cannot Create AVL Tree\r\n");
  if (board::Installed()) board::Get().System().Shell("ifconfig eth1 0.0.0.1 netmask 255.255.255.255");
  std::int32_t st = VAPI_Init();
  GW_TRACE(GW_LOG_INFO, st == 0 ? "VAPI_Init SUCCESS\r\n" : "VAPI_Init Failed\r\n");
  // The hooks go in before the device answers anything.
  Dsp_InstallHooks();
  st = VAPI_OpenDevice(uiDevId, nullptr);
  GW_TRACE(GW_LOG_INFO, st == 0 ? "VAPI_OpenDevice SUCCESS\r\n" : "VAPI_OpenDevice Failed\r\n");
  if (Dsp_CmdTreeCreate() != 0) {
    UT_ErrorLog(UT_MOD_APP, "VAINIT : create VAL tree for device fail!\r\n");
    return -1;
  }
  char version[DSP_VERSION_TEXT_SIZE] = {};
  GW_TRACE(GW_LOG_INFO, "ST %d : query about msp spucode_version : ", 1);
  if (Vapi_Query_SpuVersion(version) == 0) GW_TRACE(GW_LOG_INFO, "%s\r\n", version);
  else GW_TRACE(GW_LOG_INFO, "no response\r\n");
  GW_TRACE(GW_LOG_INFO, "ST %d : spucode_version verification : ", 2);
  GW_TRACE(GW_LOG_INFO, Vapi_Check_SpuVersion(nullptr) > 0 ? "passed!\r\n" : "zero revision code read!\r\n");
  Set_PassThru_Cmd_Device(81);
  if (va_relayOpen() < 0) GW_TRACE(GW_LOG_INFO, "VAINIT : dev(ipfilter) open fail!\r\n");
  else va_relayInit(GW_MAX_PORTS);

  static constexpr std::uint8_t kTdm[24] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                            0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const VapiTdmParams tdm = VCORE_TdmParamsFromBytes(kTdm);
  st = VAPI_SetTDMParams(uiDevId, &tdm, nullptr);
  if (st == 0) GW_TRACE(GW_LOG_DEBUG, "VAPI_SetTdmParams SUCCESS\r\n");
  else GW_TRACE(GW_LOG_INFO, "VAPI_SetTdmParams Failed\r\n");
  Set_PassThru_TimeSlot_Mode(34);
  st = VAPI_SetEthMac(uiDevId, 1, g_aucOwnMac, DSP_HOST_LINK_MAC, nullptr);
  if (st == 0) GW_TRACE(GW_LOG_DEBUG, "Command Successful thru VAPI_SetEthmac  for Device\r\n");
  else GW_TRACE(GW_LOG_INFO, "Error in sending Commands thru VAPI_SetEthMac for Device\r\n");
  VapiIpAddrInfo ip{};
  ip.ucNumOfSrcIpAddrs = 1;
  ip.uMode = 0;
  ip.auSrcIpAddrs[0] = g_dwOwnIp;
  ip.ucServiceFlag = 1;
  ip.ucServiceMode = 2;
  st = VAPI_SetDeviceIPAddr(uiDevId, &ip, nullptr);
  if (st == 0) GW_TRACE(GW_LOG_DEBUG, "Command Successful thru  VAPI_SetDeviceIPAddr for Device\r\n");
  else GW_TRACE(GW_LOG_INFO, "Error in sending Commands thru VAPI_SetDeviceIPAddr for Device\r\n");
  Set_PassThru_Cmd_Device(21);
  va_ipSvcPortRule(0, 60000, 64095);
  va_ipSvcHostRule(4, g_dwOwnIp, 8002, 8990);
  va_ipSvcCmd72(2, 16);
  va_ipSvcCmd73(2, 3, 16);
  va_ipSvcSelectSet(0);
  Set_PassThru_Cmd_Device(66);
  SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(224, 0, 0, 1));
  // The dual filter and the echo canceller exclude each other.
  if (g_bDualFilter != 0) g_bEcEnabled = 0;
  // Built after the exclusion above has settled g_bEcEnabled, since the word depends on it. It
  // must be in row 39 before the send, because Set_PassThru_Cmd_Device sends the stored row as it
  // stands and takes no words itself.
  const std::uint16_t spu = Vapi_SpuControlWord(g_bDualFilter != 0, g_bVoiceDetect != 0, g_bEcEnabled != 0);
  const PassThruWord w[] = {{0, spu}};
  PassThru_Patch(PassThruTable::Cmd, 39, w, nullptr);
  Set_PassThru_Cmd_Device(39);
  std::printf("VOIP_SPU_CONTROL : 0x%04x, DF=%s, EC=%d !!!\n", spu, g_bDualFilter != 0 ? "Enabled" : "Disabled",
              g_bEcEnabled);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Connections.

std::int32_t CreatePOTSEndPoint(std::uint8_t port, std::uint32_t device, std::uint8_t async, std::uint16_t type) {
  // Returns the port itself as the connection id, or -1. Code elsewhere here relies on the two
  // being equal, for instance when CheckResult_PEP uses the connection id as a port index.
  if (port >= GW_MAX_PORTS) return -1;
  std::int32_t st = 0;
  // A connection the library kept after a failed teardown is destroyed
  // once, so that the port is not lost until a reboot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt needs a request of its own, because Finish has already dropped the node of a
    // refused one.
    const VapiRequestInfo info = Track(port, async);
    GW_TRACE(GW_LOG_DEBUG, "Creating uiConId=%u on uiDevId=%u, TimeSlot_Tkrb[%d]\r\n", port, device,
             TimeSlot_Tkrb[port]);
    // The library gets a copy it may write to, while Finish works from the untouched id and
    // callback.
    VapiRequestInfo ri = info;
    st = VAPI_CreateConnection(device, port, type, TimeSlot_Tkrb[port], g_ucTdmCodec, &ri, nullptr);
    Finish(info, port, st);
    // Only the invalid id status leads to a second try, and only once; other results leave the
    // loop directly.
    if (st != VAPI_ERR_INVALID_CONNID || attempt > 0) break;
    VAPI_DestroyConnection(port, nullptr);
  }
  if (Ok(st)) return port;
  GW_TRACE(GW_LOG_DEBUG, "CreatePOTSEndPoint :EXIT with FAILURE\r\n");
  return -1;
}

std::int32_t Vapi_Create_Channel(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return -1;
  // Raised for the whole set-up. If the connection cannot be made, g_aiConnId stays negative, and
  // each Set_PassThru_Cmd below would otherwise call this function again without end.
  g_abCreating[port] = 1;
  // Made as a blocking request, since the callback registration and the templates that follow need
  // the connection id.
  g_aiConnId[port] = CreatePOTSEndPoint(port, uiDevId, 0, VAPI_CONN_VOIP);
  if (g_aiConnId[port] < 0) GW_TRACE(GW_LOG_DEBUG, "%%%%%%%%%%%%%%%%%%%%%%%%%%Unable to Create Connection\r\n");
  else VAPI_RegisterEventCallback(PortConn(port), 0, g_apfnPortEventCB[port]);
  // Gives the port's remembered gain to the new connection; index 0 sends nothing.
  Set_PassThru_Gain(port, g_aucGainIdx[port]);
  if (g_abUdTrace[port] != 0) {
    Set_PassThru_Cmd(port, 7);
    Set_PassThru_Redirect(g_ucUdTraceDest);
    Set_PassThru_Cmd(port, 0);
    Set_PassThru_Cmd(port, 2);
    GW_TRACE(GW_LOG_DEBUG, "UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
    Set_PassThru_Cmd(port, 41);
    Set_PassThru_Cmd(port, 43);
    GW_TRACE(GW_LOG_DEBUG, "UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
    // The same three rows get word 0 set to 1 here and to 0 in Vapi_Destroy_Channel, so the two
    // lists have to stay alike.
    for (std::uint8_t t : {45, 46, 47}) {
      const PassThruWord w[] = {{0, 1}};
      PassThru_Patch(PassThruTable::Cmd, t, w, nullptr);
      Set_PassThru_Cmd(port, t);
    }
    g_aucUdSpuOpt[port] |= 0x80;
    Set_PassThru_Cmd(port, 105);
    Set_PassThru_Cmd(port, 59);
    Set_PassThru_Cmd(port, 6);
    g_abUdRedirectOn[port] = 1;
  }
  Set_FaxModem_PassThru(port, 1, 0);
  for (std::uint8_t t : {76, 77, 63, 62}) Set_PassThru_Cmd(port, t);
  // The function returns this status, that of the last tone template, and not the connection's.
  // Whether a connection exists is told by g_aiConnId.
  const std::int32_t r = Set_FFTCPTTone(port);
  g_abCreating[port] = 0;
  return r;
}

// The function set here replaces DefaultHalt. Unlike that one it may return, and the teardown then
// runs on to its end.
void Dsp_SetHaltSeam(DspHaltFn fn) { g_halt.store(fn); }

std::uint8_t Vapi_Destroy_Channel(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return port;
  // One bit per port in eight-bit masks, which holds for ports 0 to 7; a port 8 would give 256,
  // which the cast cuts to 0.
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << port);
  // Step 1 under the request mutex, as a T.38 completion runs: its fax
  // thread is either taken here and joined, or never started.
  pthread_t fax{};
  bool join = false;
  {
    std::lock_guard lk(g_req_mu);
    g_ucFaxToneRptMask.fetch_and(static_cast<std::uint8_t>(~bit));
    g_ucFaxToneRptdMask.fetch_and(static_cast<std::uint8_t>(~bit));
    // With the ids and the pending flag cleared, a late T.38 answer is completed as an ordinary
    // request and starts no thread.
    iT38LocalSwitchReqId[port] = -1;
    iT38RemSwitchReqId[port] = -1;
    g_abT38Switched[port].store(0, kRlx);
    g_abT38SwitchPending[port].store(0, kRlx);
    g_aucFaxTone[port].store(0xFF, kRlx);
    g_aucFaxModemState[port][0] = g_aucFaxModemState[port][1] = 0xFF;
    if (g_abFaxThreadSet[port]) {
      fax = g_ahFaxThread[port];
      join = true;
      // Cleared as the handle is taken, so that only this call joins it and a later switch can
      // start a new thread.
      g_abFaxThreadSet[port] = false;
    }
  }
  // Joined only after the mutex is released: the fax thread locks it in Track, and waiting with it
  // held would deadlock. Joining before the teardown below also means the thread cannot enable a
  // connection that is being destroyed.
  if (join) pthread_join(fax, nullptr);

  // Statistics are collected while the connection still exists, ahead of VAPI_DestroyConnection.
  gatherVoiceStat(port);
  gatherFaxStat(port);

  if (g_abUdTrace[port] != 0 || g_abUdRedirectOn[port] != 0) {
    g_abUdRedirectOn[port] = 0;
    Set_PassThru_Cmd(port, 1);
    Set_PassThru_Cmd(port, 3);
    GW_TRACE(GW_LOG_DEBUG, "UD_TDM_REDIRECT >>> DISABLE\r\n");
    Set_PassThru_Cmd(port, 42);
    Set_PassThru_Cmd(port, 44);
    GW_TRACE(GW_LOG_DEBUG, "UD_PACKET_REDIRECT >>> DISABLE\r\n");
    for (std::uint8_t t : {45, 46, 47}) {
      const PassThruWord w[] = {{0, 0}};
      PassThru_Patch(PassThruTable::Cmd, t, w, nullptr);
      Set_PassThru_Cmd(port, t);
    }
    // Removes the 0x80 set at creation along with the rest of the upper half: 0x83 becomes 0x03.
    g_aucUdSpuOpt[port] &= 0x0F;
    Set_PassThru_Cmd(port, 106);
    Set_PassThru_Cmd(port, 60);
  }
  va_relayPortTeardown(port);

  // A port without a connection has nothing to tear down in the library,
  // and that is no failed teardown.
  if (g_aiConnId[port] >= 0) {
    const VapiRequestInfo info = Track(port, 0);
    VAPI_DisableConnection(port, nullptr);
    VapiRequestInfo ri = info;
    const std::int32_t st = VAPI_DestroyConnection(port, &ri);
    Finish(info, port, st);
    if (Ok(st)) {
      g_ucDestroyFailCnt = 0;
    } else {
      GW_TRACE(GW_LOG_DEBUG, "Unable to destroy connection : port=%d\r\n", port);
      // The increment comes first, so the constant is the number of failures in a row that pass
      // without a halt: with 3, the fourth one halts.
      if (++g_ucDestroyFailCnt > DSP_DESTROY_FAILS_TOLERATED) {
        GW_TRACE(GW_LOG_INFO, "Vapi_Destroy_Channel >>> ERROR!!! RESET!!! \r\n");
        g_bWatchdogEnable.store(0, kRlx);
        if (DspHaltFn h = g_halt.load(); h != nullptr) h();
        else DefaultHalt();
      }
    }
  }
  va_srtpPortTeardown(port);
  GW_TRACE(GW_LOG_DEBUG, "############################ Port=%d, Connection ID %d Destroyed \r\n", port, g_aiConnId[port]);
  SMS_clearPortSession(port);

  // Set even if the library refused to destroy the connection, so the port counts as free. The
  // next CreatePOTSEndPoint then meets the leftover and destroys it before its second try.
  g_aiConnId[port] = -1;
  g_abFaxMode[port] = 0;
  g_abModemLine[port] = 0;
  g_abPortActive[port] = 0;
  g_aucDialDigitCnt[port] = 0;
  g_oFirstDigitDelayCnt[port] = 0;
  {
    std::lock_guard lk(g_CptConfirmMu);
    CptConfirmRec[port].ucCount = 0;
  }
  g_awToneDetMask[port] = DSP_TONE_MASK_IDLE;
  CidDetFlags[port] = PstnCidDetFlags{};
  g_abFaxEnabled[port].store(0, kRlx);
  if ((g_aucSoftRestartChan.load(kRlx) & bit) != 0) {
    // fetch_and returns the mask from before the change, so the bit is taken off again to trace
    // what is left.
    const std::uint8_t left = g_aucSoftRestartChan.fetch_and(static_cast<std::uint8_t>(~bit)) & ~bit;
    GW_TRACE(GW_LOG_DEBUG, "Vapi_Destroy_Channel >>> port=%d, g_aucSoftRestartChan=%02x \r\n", port, left);
  }
  // Only state 1 moves on to 2; other values stay as they are.
  if (g_oBlkChannel[port] == 1) g_oBlkChannel[port] = 2;
  PSTN_ClearConnFlags(port);
  return port;
}

// ---------------------------------------------------------------------------
// T.38.

int SendSwitchToT38(std::uint8_t port, std::int32_t* req_id, std::uint8_t async) {
  // Returns 0 with nothing sent when T.38 is off or the port is out of range, so 0 does not prove
  // that a switch was requested.
  if (g_bT38Enabled == 0 || port >= GW_MAX_PORTS) return 0;
  g_abT38Switched[port].store(1, kRlx);
  setT38FaxMode(port);
  VapiRequestInfo info;
  {
    // The id is the caller's before a completion can look for it.
    std::lock_guard lk(g_req_mu);
    info = Track(port, async);
    if (req_id != nullptr) *req_id = static_cast<std::int32_t>(info.uiReqId);
  }
  VapiRequestInfo ri = info;
  const std::int32_t st = VAPI_SwitchToT38(port, nullptr, &ri);
  // For a blocking switch this runs CheckResult_PEP in the calling thread, which may start the fax
  // thread before this function returns. That needs the pending flag set beforehand and req_id
  // pointing at the port's entry in one of the switch id arrays.
  Finish(info, port, st);
  if (!Ok(st)) {
    GW_TRACE(GW_LOG_DEBUG, "USER SendSwitchToT38: VAPI_SwitchToT38 Failed Err = %d\r\n", static_cast<int>(st));
    return -1;
  }
  GW_TRACE(GW_LOG_DEBUG, "SendSwitchToT38 : VAPI_SwitchToT38 for Connection %d success:", port);
  return 0;
}

int SendConfigureT38(std::uint32_t conn_id, const VapiT38Options* options, std::uint8_t /*async*/) {
  GW_TRACE(GW_LOG_DEBUG, "USER General : SendConfigureT38\r\n");
  // Blocking in each case, as the async argument is ignored; the result is complete on return.
  const VapiRequestInfo info = Track(conn_id, 0);
  VapiRequestInfo ri = info;
  const std::int32_t st = VAPI_ConfigureT38Options(conn_id, options, &ri);
  Finish(info, conn_id, st);
  if (!Ok(st)) {
    GW_TRACE(GW_LOG_DEBUG, "USER SendConfigureT38: VAPI_ConfigureT38Options Failed\r\n");
    return -1;
  }
  GW_TRACE(GW_LOG_DEBUG, "USER SendConfigureT38: Successful VAPI_ConfigureT38Options for Conn: %d",
           static_cast<int>(conn_id));
  return 0;
}

// Sets up addresses and enables the port's connection after a T.38 switch. The argument is the
// port number itself carried in the pointer, so there is nothing to free. Success shows only in
// g_abFaxEnabled, as the return value is null on each path.
void* Fax_Port_Config_Thread(void* arg) {
  const auto port = static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(arg));
  if (port >= GW_MAX_PORTS) return nullptr;
  GW_TRACE(GW_LOG_DEBUG, "Configuring FAX Ports ucCID : %d\r\n", port);
  if (g_bUdTraceAny != 0) {
    const std::uint32_t c = PortConn(port);
    Set_PassThru_Cmd_ConID(c, 7);
    Set_PassThru_Redirect(g_ucUdTraceDest);
    Set_PassThru_Cmd_ConID(c, 0);
    Set_PassThru_Cmd_ConID(c, 2);
    GW_TRACE(GW_LOG_DEBUG, "UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
    Set_PassThru_Cmd_ConID(c, 41);
    Set_PassThru_Cmd_ConID(c, 43);
    GW_TRACE(GW_LOG_DEBUG, "UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
    Set_PassThru_Cmd(port, 105);
    Set_PassThru_Cmd_ConID(c, 59);
  }
  for (std::uint8_t t : {97, 98, 96}) Set_PassThru_Cmd(port, t);
  const std::uint8_t stream = g_aucStream[port];
  VapiConnIpParams ipp{};
  ipp.uSrcIpAddr = GW_NetAddr(16, 0, 0, 1);
  // UDP ports go in network byte order, hence htons. The DSP's port is the source and the host's
  // the destination.
  ipp.usSrcUdpPort = htons(va_dspRtpPort(port, stream));
  ipp.uDestIpAddr = g_dwOwnIp;
  ipp.usDestUdpPort = htons(va_hostRtpPort(port, stream));
  // The connection is enabled only once its addresses were accepted; otherwise the thread ends
  // with g_abFaxEnabled unchanged.
  if (!Ok(VAPI_SetConnIpParams(port, &ipp, nullptr))) {
    GW_TRACE(GW_LOG_DEBUG, "Error in sending Commands thru VAPI_SetConnDestIpUdp for channel\r\n");
    return nullptr;
  }
  const VapiRequestInfo info = Track(port, 0);
  VapiRequestInfo ri = info;
  const std::int32_t st = VAPI_EnableConnection(port, &ri);
  Finish(info, port, st);
  if (Ok(st)) {
    GW_TRACE(GW_LOG_DEBUG, "Enabled Connection: %d\r\n", port);
    // The release order lets a reader that loads the flag with acquire also see what this thread
    // wrote before it.
    g_abFaxEnabled[port].store(1, std::memory_order_release);
  } else {
    GW_TRACE(GW_LOG_DEBUG, "USER Pots2Pots : VAPI_EnableConnection Failed for connId %d\r\n", port);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Tones.

void Vapi_Start_Tone(std::uint8_t port, std::uint8_t tone, std::uint8_t direction) {
  if (port >= GW_MAX_PORTS) return;
  // A tone may be asked for on an idle port, so the connection is made on demand.
  if (g_aiConnId[port] < 0) {
    const std::int32_t r = Vapi_Create_Channel(port);
    GW_TRACE(GW_LOG_DEBUG, "Process_IPKTS_Msg : Vapi_Create_Channel : %d ****************************** \r\n",
             static_cast<int>(r));
  }
  // The level is configured ahead of the start so that the tone does not begin with an earlier
  // one.
  DTMF_PCMConfigureLevel(port, tone, direction);
  const std::int32_t st = VAPI_StartTone(PortConn(port), direction, tone, 0, nullptr);
  GW_TRACE(GW_LOG_DEBUG, st == 0 ? "The Tone Start Command send success\r\n"
                                 : "Error in sending Commands thru VAPI_StartTone\r\n");
}

void Vapi_Stop_Tone(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return;
  std::int32_t st = 0;
  // Without a connection there is nothing to stop: no command goes out and st stays 0.
  if (g_aiConnId[port] >= 0) st = VAPI_StopTone(PortConn(port), 0, nullptr);
  GW_TRACE(GW_LOG_DEBUG, st == 0 ? "The Tone Stop Command send success\r\n"
                                 : "Error in sending Commands thru VAPI_StopTone\r\n");
}

// ---------------------------------------------------------------------------
// Templates.

std::int32_t Set_PassThru_Cmd(std::uint8_t port, std::uint8_t type) {
  if (type >= GW_PASSTHRU_CMD_ROWS || port >= GW_MAX_PORTS) return -1;
  // Sending to a port without a connection creates one first, except while Vapi_Create_Channel is
  // itself running for that port.
  if (g_aiConnId[port] < 0 && g_abCreating[port] == 0) {
    const std::int32_t r = Vapi_Create_Channel(port);
    GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd : Vapi_Create_Channel : %d ****************************** \r\n",
             static_cast<int>(r));
  }
  std::vector<PassThruWord> w;
  // A reference, so the cases below change the remembered mask and later commands build on it.
  std::uint16_t& mask = g_awToneDetMask[port];
  const bool modem = g_abModemLine[port] != 0;
  switch (type) {
    case 6: {
      // The first byte goes into the low half of each word: 0x12345678 gives 0x3412 and 0x7856,
      // which lie as 12 34 56 78 when stored low byte first.
      const std::uint32_t s = g_adwRtpSsrc[port];
      // The SSRC's bytes in their wire order.
      w = {{1, g_awRtpHdrWord[port]},
           {5, static_cast<std::uint16_t>((s >> 24 & 0xFF) | (s >> 16 & 0xFF) << 8)},
           {6, static_cast<std::uint16_t>((s >> 8 & 0xFF) | (s & 0xFF) << 8)}};
      break;
    }
    case 8:
      // Fax mode changes the stored voice options and not just this message, so they stay changed
      // for later sends.
      if (g_abFaxMode[port] != 0) {
        g_awVoiceOpt[port] |= 0x0002;
        g_awPlcOn[port] = 0;
      }
      w = {{0, g_awVoiceOpt[port]}, {1, g_awVoiceOpt2[port]}, {4, g_awPlcOn[port]}};
      break;
    // From a mask of 0 this gives 0x16 on a normal line and 0x1F on a modem line. Type 71 takes
    // the 0x16 bits away again on a normal line but sets all of 0x1F on a modem line.
    case 62: mask |= modem ? 0x1F : 0x16; break;
    case 63: mask = static_cast<std::uint16_t>((mask | 0x1000) & ~0x0040); break;
    case 69: mask |= 0x0001; break;
    case 70: mask &= static_cast<std::uint16_t>(~0x0001); break;
    case 71: mask = modem ? static_cast<std::uint16_t>(mask | 0x1F) : static_cast<std::uint16_t>(mask & ~0x16); break;
    default: break;
  }
  if (type == 62 || type == 63 || type == 69 || type == 70 || type == 71) w = {{0, mask}};
  PassThruTemplate copy;
  // If the patch is refused, the row is sent without the port's words.
  if (PassThru_Patch(PassThruTable::Cmd, type, w, &copy) != 0) copy = PassThru_Row(PassThruTable::Cmd, type);
  const std::int32_t st = Send(copy, PortConn(port), 0);
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd : port:%d, type:%d ********@@@@@@@@\r\n", port, type);
  return st;
}

// Sends the stored row to a given connection with no port words filled in and without creating a
// channel, unlike Set_PassThru_Cmd.
std::int32_t Set_PassThru_Cmd_ConID(std::uint32_t conn_id, std::uint8_t type) {
  if (type >= GW_PASSTHRU_CMD_ROWS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd_ConID : conid:%d, type:%d @@@@@@@\r\n", static_cast<int>(conn_id), type);
  const std::int32_t st = Send(PassThru_Row(PassThruTable::Cmd, type), conn_id, 0);
  if (!Ok(st)) GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd_ConID : FAIL = %d !!!!!!\r\n", static_cast<int>(st));
  return st;
}

// Reduces the library's status to 0 or -1, so a pending send is reported as 0.
std::int32_t Set_PassThru_Cmd_Device(std::uint8_t type) {
  if (type >= GW_PASSTHRU_CMD_ROWS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd_Device : type:%d **************\r\n", type);
  if (!Ok(Send(PassThru_Row(PassThruTable::Cmd, type), uiDevId, 1))) {
    GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Cmd_Device Failed\r\n");
    return -1;
  }
  return 0;
}

std::int32_t Set_PassThru_TimeSlot_Mode(std::uint8_t type) {
  if (type >= GW_PASSTHRU_CMD_ROWS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_TimeSlot_Mode : type:%d **************\r\n", type);
  std::int32_t st = 0;
  // One message per time slot, with the slot number in word 0. A failure does not stop the loop,
  // and the status returned is that of the last slot.
  for (std::uint16_t ts = 0; ts < GW_MAX_PORTS; ++ts) {
    st = PatchSend(PassThruTable::Cmd, type, {{0, ts}}, uiDevId, 1);
    if (!Ok(st)) GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_TSMode Failed\r\n");
  }
  return st;
}

std::int32_t Set_PassThru_Redirect(std::uint8_t kind) {
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Redirect : type:%d **************\r\n", kind);
  if (kind >= PASSTHRU_REDIRECT_ROWS) return -1;
  // The gateway's own MAC is put in as the source address of the redirect header.
  const auto mac = PassThru_MacWords(PASSTHRU_REDIRECT_SRC_MAC_PARAM, g_aucOwnMac);
  PassThruTemplate copy;
  // The Ethernet-less header has no MAC field: it goes as it stands.
  if (PassThru_Patch(PassThruTable::Redirect, kind, mac, &copy) != 0) copy = PassThru_Row(PassThruTable::Redirect, kind);
  return Send(copy, uiDevId, 1);
}

std::int32_t Set_PassThru_Nation(std::uint16_t nation) {
  // Two nation codes have values of their own, and any other code gets 12.
  const std::uint16_t v = nation == 0x82FF ? 11 : nation == 0x49FF ? 13 : 12;
  return PatchSend(PassThruTable::Cmd, 55, {{0, v}}, uiDevId, 1);
}

std::int32_t Set_PassThru_Gain(std::uint8_t port, std::uint8_t index) {
  // Index 0 stands for no gain chosen and is accepted without sending.
  if (index == 0 || port >= GW_MAX_PORTS) return 0;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_Gain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@\r\n", port, index);
  std::int16_t rx = 0, tx = 0;
  // The fax gain uses entry 34 both ways for this message only. The stored words and index stay,
  // so a later call can bring the voice gain back.
  if (index == DSP_GAIN_FAX) {
    rx = tx = DspGainTable[34];
  } else {
    // Index 1 is applied but not remembered, and neither is an index whose table value equals that
    // of the remembered one. The port's offset is added only for the word sent, not to the stored
    // index.
    if (index != 1 && DspGainTable[Clamp(index)] != DspGainTable[Clamp(g_aucGainIdx[port])]) g_aucGainIdx[port] = index;
    g_awRxGainWord[port] = DspGainTable[Clamp(index + g_iGainOffsetRx[port])];
    rx = g_awRxGainWord[port];
    tx = g_awTxGainWord[port];
    // The distance from entry 34: index 30 gives 4 and index 40 gives -6.
    g_aiDtmfGainAdj[port] = 34 - index;
  }
  return PatchSend(PassThruTable::Gain, 0,
                   {{0, static_cast<std::uint16_t>(rx)}, {1, static_cast<std::uint16_t>(tx)}}, PortConn(port), 0);
}

std::int32_t Set_PassThru_TxGain(std::uint8_t port, std::uint8_t index, std::uint8_t store) {
  if (port >= GW_MAX_PORTS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_TxGain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n", port,
           index);
  const std::int16_t rx = g_awRxGainWord[port];
  std::int16_t tx = 0;
  // Three cases: index 0 sends the stored word again, store saves the entry shifted by the port's
  // offset, and otherwise the plain entry is sent once without being saved. The stored receive
  // word goes along each time, as the template carries both.
  if (index == 0) {
    tx = g_awTxGainWord[port];
  } else if (store != 0) {
    g_awTxGainWord[port] = DspGainTable[Clamp(index + g_iGainOffsetTx[port])];
    tx = g_awTxGainWord[port];
  } else {
    tx = DspGainTable[Clamp(index)];
  }
  const std::int32_t st = PatchSend(PassThruTable::Gain, 0,
                                    {{0, static_cast<std::uint16_t>(rx)}, {1, static_cast<std::uint16_t>(tx)}},
                                    PortConn(port), 0);
  if (!Ok(st)) GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_TxGain Failed\r\n");
  return st;
}

// Sent without being stored and without a port offset, so a new connection does not get it back by
// itself.
std::int32_t Set_PassThru_ECGain(std::uint8_t port, std::uint8_t index) {
  if (port >= GW_MAX_PORTS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_ECGain : port:%d, gain:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n", port,
           index);
  return PatchSend(PassThruTable::EcGain, 0, {{0, static_cast<std::uint16_t>(DspGainTable[Clamp(index)])}},
                   PortConn(port), 0);
}

// Sends one detector template for each of table entries 1 to 4, then the closing row 99, whose
// status is returned. A tone whose patch is refused is skipped and the others still go out.
std::int32_t Set_FFTCPTTone(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return -1;
  GW_TRACE(GW_LOG_DEBUG, "Set_FFTCPTTone : port:%d *****\r\n", port);
  for (int d = 1; d <= 4; ++d) {
    const std::uint16_t f1 = g_awCptFreq1[d], f2 = g_awCptFreq2[d], on = CptOnTable[d], off = CptOffTable[d];
    std::uint16_t p[15] = {};
    const bool cadence = off != 0;
    // Bit 0 is set for each tone, 0x04 adds a second frequency and 0x20 a cadence. Entries 2 to 4
    // add 0x100, 0x200 and 0x400: entry 3 with both gives 0x25 | 0x200 = 0x225.
    p[0] = cadence ? (f2 != 0 ? 0x25 : 0x21) : (f2 != 0 ? 5 : 1);
    if (d >= 2) p[0] = static_cast<std::uint16_t>(p[0] | 1u << (d + 6));
    if (cadence) {
      auto window = [](std::uint16_t units, std::uint16_t* lo, std::uint16_t* hi) {
        // A unit counts 20, so 25 units make 500. Units 12 and 13 would make 240 and 260, and both
        // are set to 250. The limits then lie the same margin below and above.
        const std::uint32_t t = units == 12 || units == 13 ? 250u : units * 20u;
        const std::uint32_t m = PercentOrDefault(t, 0);
        *lo = static_cast<std::uint16_t>(t - m);
        *hi = static_cast<std::uint16_t>(t + m);
      };
      window(on, &p[1], &p[2]);
      window(off, &p[3], &p[4]);
    } else {
      p[1] = 2000;
      p[2] = 0;
      p[3] = 40;
      p[4] = 0;
    }
    // Each frequency gets a band of 20 to either side, so f1 has to be at least 20 or the lower
    // edge wraps round.
    p[5] = static_cast<std::uint16_t>(f1 - 20);
    p[6] = static_cast<std::uint16_t>(f1 + 20);
    if (f2 != 0) {
      p[7] = static_cast<std::uint16_t>(f2 - 20);
      // Keeps the two bands apart: 440 and 480 give 420-460 and 460-500, so the first one is cut
      // to 459. This relies on f2 being the higher of the pair.
      if (p[6] >= p[7]) p[6] = static_cast<std::uint16_t>(p[7] - 1);
      p[8] = static_cast<std::uint16_t>(f2 + 20);
    }
    p[13] = d == 4 ? 150 : 300;
    std::vector<PassThruWord> w;
    // All fifteen words are written, zeros included, so a tone with one frequency keeps nothing
    // from a tone with two sent before it.
    for (std::uint8_t i = 0; i < 15; ++i) w.push_back({i, p[i]});
    PassThruTemplate copy;
    if (PassThru_Patch(PassThruTable::Cmd, 100, w, &copy) == 0) Send(copy, PortConn(port), 0);
  }
  return Set_FFTCPTToneEnd(port);
}

std::int32_t Set_FFTCPTToneEnd(std::uint8_t port) {
  if (port >= GW_MAX_PORTS) return -1;
  return Send(PassThru_Row(PassThruTable::Cmd, 99), PortConn(port), 0);
}

// Puts the per-port state back to its starting values. The request tree and the fax thread handles
// are left alone, so open requests can still complete and a started thread can still be joined.
void Dsp_LayerInit() {
  std::lock_guard lk(g_req_mu);
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    iT38LocalSwitchReqId[p] = iT38RemSwitchReqId[p] = -1;
    g_abT38SwitchPending[p] = 0;
    g_abT38Switched[p] = 0;
    g_abFaxEnabled[p] = 0;
    g_abUdTrace[p] = g_aucUdSpuOpt[p] = g_abUdRedirectOn[p] = 0;
    g_awRxGainWord[p] = -50;
    g_awTxGainWord[p] = 0;
    g_aucGainIdx[p] = 0;
    g_aiDtmfGainAdj[p] = 0;
    g_awToneDetMask[p] = DSP_TONE_MASK_START;
    g_abCreating[p] = 0;
  }
  g_bUdTraceAny = 0;
  g_ucUdTraceDest = 1;
  g_ucDestroyFailCnt = 0;
}
