/*
 * Connection and device operations of the library: tones, caller ID, network and TDM set-up, T.38
 * and single-property setters. An operation checks that the library is initialised, finds its
 * connection or device, checks the arguments and copies them into a zeroed heap block. Queue then
 * wraps that block in a VapiRequest, names the VCORE handler that will carry it out, and submits
 * it on the connection's channel or on the device's supervisor channel. Without a completion
 * callback the call returns the finished request's status; with one, the engine owns the request
 * once it is queued. The caller's own structures are read only before the request is submitted, so
 * they need not outlive the call.
 */
#include "vapi/vapi_connops.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vapi/dmgr.h"
#include "platform/ut_os.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_cid.h"
#include "vapi/vcore_ip.h"
#include "vapi/vcore_req.h"
#include "vapi/vcore_set.h"
#include "vapi/vcore_t38.h"
#include "vapi/vcore_tdm.h"
#include "vapi/vcore_tone.h"

namespace {

// Row of a country's astTone from which VAPI_StartCallerId derives the extension block of a
// generation request.
constexpr std::uint32_t kCidToneRow = 25;
// Byte layout VAPI_SetTDMParams relies on to copy a partial record: a 4-byte head, whose byte 2
// counts the buses, then 20 bytes for each bus. Two buses make 4 + 2 * 20 = 44 bytes. Both sizes
// must follow any change to VapiTdmParams.
constexpr std::size_t kTdmHead = 4;
constexpr std::size_t kTdmEntry = 20;

// Parameter blocks come from calloc because they are released with free(), so new or a smart
// pointer would not match. No constructor runs: T must be usable as plain zeroed bytes, and fields
// a caller leaves unset are 0. NULL on a failed allocation is not reported here; callers skip the
// filling and let Queue report it.
template <class T>
T* NewBlock() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Logs and returns the status in one expression, so that Queue's two allocation failures end
// alike.
std::int32_t NoMemory(const char* text = "No memory avilable\n") {
  UT_ErrorLog(UT_MOD_API, "%s", text);
  return VAPI_ERR_NOMEM;
}

// A missing device record counts as down. The state is loaded atomically but no lock is held, so
// the answer describes only the moment of the check.
bool DeviceUp(VapiDevice* dev) {
  return dev != nullptr && std::atomic_ref(dev->uiState).load() == VAPI_DEV_UP;
}

// Returns 0 when the operation may go on. On failure callers return the status directly, without
// Exit, so an uninitialised library leaves neither an entry nor an exit trace from here.
std::int32_t Enter(const char* name) {
  if (!VAPI_CheckInit(name)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered %s\n", name);
  return 0;
}

// Hands st back unchanged, so each return after a successful Enter can be wrapped in it and the
// trace shows the final status.
std::int32_t Exit(const char* name, std::int32_t st) {
  VAPI_TRACE(1, "Exiting %s Status %d\n", name, static_cast<int>(st));
  return st;
}

// Steps 3 and 4 for a connection: its channel in *out, or the failure. The
// texts default to "<name>: Invalid connection id" and "<name>: Device is
// not up"; bad_conn may hold one %u for the id.
std::int32_t FindConn(const char* name, std::uint32_t conn_id, VapiChannel** out, const char* bad_conn = nullptr,
                      const char* not_up = nullptr) {
  // The id is checked before the device state, so an unknown connection is never reported as a
  // device that is down. *out is written only on success.
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    // bad_conn is itself the format string, so it must be a fixed text with at most one integer
    // conversion. not_up, below, is printed through %s and may hold no conversion that is meant to
    // be expanded.
    if (bad_conn != nullptr) UT_ErrorLog(UT_MOD_API, bad_conn, conn_id);
    else UT_ErrorLog(UT_MOD_API, "%s: Invalid connection id\n", name);
    return VAPI_ERR_INVALID_CONNID;
  }
  // This also refuses a channel without a device record, which is why callers may use ch->pstDev
  // without a NULL test after a successful FindConn.
  if (!DeviceUp(ch->pstDev)) {
    if (not_up != nullptr) UT_ErrorLog(UT_MOD_API, "%s", not_up);
    else UT_ErrorLog(UT_MOD_API, "%s: Device is not up\n", name);
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  *out = ch;
  return 0;
}

// Steps 6 to 9. block is the parameter block (already filled) or NULL when
// the operation has none; with_block says which, so that a failed
// allocation of the block is told from no block. The block is one heap
// allocation: the engine frees an asynchronous request's block with free().
std::int32_t Queue(VapiChannel* ch, std::uint32_t id, std::uint8_t level, void* block, bool with_block,
                   VapiReqHandler handler, const VapiRequestInfo* info, const char* no_mem = "No memory avilable\n") {
  // Callers do not test their own allocation: a NULL block with with_block set arrives here and
  // becomes VAPI_ERR_NOMEM. A NULL block with with_block clear is a valid request without
  // parameters.
  if (with_block && block == nullptr) return NoMemory(no_mem);
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  if (r == nullptr) {
    // Queue owns the block from the moment it is called, so it has to release it on this path too;
    // callers never free it.
    std::free(block);
    return NoMemory(no_mem);
  }
  r->uiId = id;
  r->usState = 0;
  r->pvParams = block;
  r->pfnReqHdlr = handler;
  r->ucCmdLevel = level;
  // Without info the calloc'd callback stays NULL and the request is a blocking one. An info whose
  // pfnCallback is NULL is blocking as well, though its request id is still copied.
  if (info != nullptr) {
    r->uiReqId = info->uiReqId;
    r->pfnCompCallback = info->pfnCallback;
  }
  // Taken before the request is submitted: afterwards an asynchronous request may already have
  // been completed and freed by the engine, so r->pfnCompCallback can no longer be read.
  const bool async = r->pfnCompCallback != nullptr;
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  // Once queued, an asynchronous request is the engine's; it is ours only
  // when the engine refused it before queuing.
  if (async && !VCORE_TakeRefusal(r)) return st;
  // For a blocking request, 0 from the engine says only that the request ran; the operation's own
  // outcome is in iStatus. A non-zero st is kept, since it tells of a failure in the processing
  // itself.
  if (!async && st == 0) st = r->iStatus;
  // Reached by a blocking request that has ended and by an asynchronous one that was refused
  // before queuing. The two pointers live in r, so they must be released before r is.
  std::free(r->pvParams);
  std::free(r->pvRespData);
  std::free(r);
  return st;
}

// A connection-level operation whose only checks are the common ones.
template <class Fill>
std::int32_t SimpleConnOp(const char* name, std::uint32_t conn_id, std::size_t block_size, VapiReqHandler handler,
                          const VapiRequestInfo* info, Fill fill) {
  // block_size 0 means the operation has no parameters, and fill is then not called. Otherwise
  // fill runs here, before the request is queued, so its lambda may capture the caller's arguments
  // by reference. It gets zeroed memory and needs to set only the fields that matter.
  if (const std::int32_t st = Enter(name); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(name, conn_id, &ch); st != 0) return Exit(name, st);
  void* block = block_size != 0 ? std::calloc(1, block_size) : nullptr;
  if (block != nullptr) fill(block);
  return Exit(name, Queue(ch, conn_id, VAPI_LEVEL_CONN, block, block_size != 0, handler, info));
}

// The codec row of the connection's device type; NULL without a record or
// for an index out of the table.
const VapiCodecRow* CodecRow(const VapiChannel* ch, std::uint32_t codec) {
  // The index is tested before the table is touched because it may come from a connection's stored
  // parameters as well as from a caller's already checked argument.
  if (ch->pstDev == nullptr || codec >= VAPI_NUM_CODECS) return nullptr;
  const VapiDeviceTypeDefaults* d = DMGR_GetDeviceTypeDefaults(ch->pstDev->ucDevType);
  return d != nullptr ? &d->astCodec[codec] : nullptr;
}

// The codec checks of the codec and payload-type setters: -68004 with the
// operation's own text when the device type does not support it.
bool CodecSupported(const char* name, const VapiChannel* ch, std::uint32_t codec) {
  // A missing row (no device record, unknown device type or index out of the table) is treated
  // like an unsupported codec. Only a uiSupported of exactly 1 passes.
  const VapiCodecRow* row = CodecRow(ch, codec);
  if (row != nullptr && row->uiSupported == 1) return true;
  UT_ErrorLog(UT_MOD_API, "%s: Codec %u not supported on device %u of type %u\n", name, codec,
              ch->pstDev != nullptr ? ch->pstDev->uiDevId : 0u,
              ch->pstDev != nullptr ? static_cast<unsigned>(ch->pstDev->ucDevType) : 0u);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tones.

std::int32_t VAPI_StartTone(std::uint32_t conn_id, std::uint8_t direction, std::uint32_t tone_id,
                            std::uint32_t country, VapiRequestInfo* info) {
  // Plays one tone of a country's table on the connection. The country's row is copied into the
  // request and the direction is set in that copy, because the table itself is shared and must not
  // change with a call.
  static constexpr const char* kName = "VAPI_StartTone";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  // tone_id indexes astTone further down, so it has to be bounded before the row is copied.
  if (tone_id >= VAPI_NUM_TONES) {
    UT_ErrorLog(UT_MOD_API, "Invalid Tone ID %d\n", static_cast<int>(tone_id));
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  if (direction > 1) {
    UT_ErrorLog(UT_MOD_API, "Invalid Direction \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  const VapiCountry* c = DMGR_GetCountry(country);
  if (c == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid Country Code \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  auto* row = NewBlock<VapiToneRow>();
  if (row != nullptr) {
    *row = c->astTone[tone_id];
    row->ucDirection = direction;
  }
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, row, true, VCORE_StartTone, info));
}

// stop_param is cut to its low 16 bits for the handler: -1 arrives as 65535, and 65536 would
// arrive as 0. The block is that single 16-bit value.
std::int32_t VAPI_StopTone(std::uint32_t conn_id, std::int32_t stop_param, VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_StopTone", conn_id, sizeof(std::uint16_t), VCORE_StopTone, info, [&](void* b) {
    *static_cast<std::uint16_t*>(b) = static_cast<std::uint16_t>(stop_param);
  });
}

// ---------------------------------------------------------------------------
// Caller ID.

namespace {

// The generation block and the tone row it may come with, in one
// allocation, so that the row goes with the block whoever frees it.
struct CidGenAlloc {
  // Queue receives the address of the whole allocation as an untyped pointer, and the handler gets
  // that same address. This member must stay first so that it is also the address of a
  // VapiCidGenBlock; the assertion below holds that.
  VapiCidGenBlock block;
  // Filled only when the country's uExtFlag is set; block.pstExt then points here. Because that
  // pointer leads into the same allocation, it must not be freed on its own, and a byte copy of
  // the struct would still point into the original.
  VapiCidExtBlock ext;
};
static_assert(offsetof(CidGenAlloc, block) == 0);

}  // namespace

// Builds a caller ID generation request from the country's settings plus the caller's text.
// message is taken by its length and needs no terminating zero.
std::int32_t VAPI_StartCallerId(std::uint32_t conn_id, const std::uint8_t* message, std::uint32_t length,
                                std::uint8_t mode, std::uint32_t country, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_StartCallerId";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  if (message == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid Caller Id Message String \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  // The command's length byte counts its header and, in mode 1, the
  // country byte: a longer message would be cut or wrap the length.
  const std::uint32_t room = VAPI_CID_MAX_TEXT - (mode != 0 ? 1u : 0u);
  // A text of exactly VAPI_CID_MAX_TEXT bytes passes in mode 0 and is refused in any other mode,
  // where one byte less is the limit. The check is made on the 32-bit length, before it is
  // narrowed to the one-byte ucTextLen.
  if (length == 0 || length > room) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartCallerId: Invalid message length %u\n", length);
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  const VapiCountry* c = DMGR_GetCountry(country);
  if (c == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid Country Code \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  auto* a = NewBlock<CidGenAlloc>();
  if (a != nullptr) {
    a->block = c->stCidGen;
    // The copied table entry may carry a pointer of its own; it is cleared so that the request
    // refers to nothing outside its allocation. It stays NULL when the country has no extension.
    a->block.pstExt = nullptr;
    if (a->block.uExtFlag != 0) {
      a->ext = VCORE_CidExtFromToneRow(c->astTone[kCidToneRow]);
      a->block.pstExt = &a->ext;
    }
    a->block.ucTextLen = static_cast<std::uint8_t>(length);
    // The text from the country's entry is wiped first, so the bytes after a short message are 0
    // and not leftovers of the template.
    a->block.acText.fill(0);
    std::memcpy(a->block.acText.data(), message, length);
    a->block.ucMode = mode;
  }
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, a, true, VCORE_StartCallerId, info));
}

// Needs no parameters, so the handler is queued with a NULL block and the fill does nothing.
std::int32_t VAPI_StopCallerId(std::uint32_t conn_id, VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_StopCallerId", conn_id, 0, VCORE_StopCallerId, info, [](void*) {});
}

// Turns on caller ID detection with the country's detection settings; type is placed in the
// request's copy of them, not in the shared table.
std::int32_t VAPI_EnableCIDDetection(std::uint32_t conn_id, std::uint32_t country, std::uint8_t type,
                                     VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_EnableCIDDetection";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  // Anything but 1 refuses the call, including the 2 that is remembered when the DSP rejected the
  // SPU feature during the device's first connection creation. The value is loaded atomically
  // because creating a connection can change it.
  if (std::atomic_ref(ch->pstDev->ucSpuFeature).load() != 1) {
    UT_ErrorLog(UT_MOD_API, "VAPI_EnableCIDDetection: SPU Feature not Enabled\n");
    return Exit(kName, VAPI_ERR_SPU_FEATURE_NOT_ENABLED);
  }
  const VapiCountry* c = DMGR_GetCountry(country);
  if (c == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid Country Code \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  auto* b = NewBlock<VapiCidDetBlock>();
  if (b != nullptr) {
    *b = c->stCidDet;
    b->ucEnableType = type;
  }
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, b, true, VCORE_EnableCIDDetection, info));
}

// ---------------------------------------------------------------------------
// Device network and TDM set-up.

std::int32_t VAPI_SetTDMParams(std::uint32_t device_id, const VapiTdmParams* params, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetTDMParams";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  // Checked in the order device id, pointer, device state; the first failure decides the status. A
  // device that is down gives VAPI_ERR_DEVICE_NOT_UP here, while VAPI_SetDeviceIPAddr returns
  // VAPI_ERR_CONN_DEVICE_NOT_UP for the same condition.
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return Exit(kName, VAPI_ERR_INVALID_DEVID);
  }
  if (params == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid TDM Parameters \n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  if (!DeviceUp(dev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetTDMParams: Device is not up.\n");
    return Exit(kName, VAPI_ERR_DEVICE_NOT_UP);
  }
  auto* t = NewBlock<VapiTdmParams>();
  if (t != nullptr) {
    // The caller's record may hold just the buses it counts: read no more.
    const auto* src = reinterpret_cast<const std::uint8_t*>(params);
    // The count is limited to TDM_MAX_BUSES so that neither the read nor the write goes past a
    // full record. With a count of 1 just 24 bytes are copied, and the remaining bus entries stay
    // zero from the allocation.
    const std::size_t buses = std::min<std::size_t>(src[2], TDM_MAX_BUSES);
    std::memcpy(t, src, kTdmHead + kTdmEntry * buses);
  }
  return Exit(kName, Queue(&dev->stSupvChnl, device_id, VAPI_LEVEL_DEVICE, t, true, VCORE_SetTDMParams, info));
}

// Sets the source and destination MAC addresses of a device or of one connection: level decides
// how id is read and which channel carries the request. Both pointers are checked first, so a NULL
// address is reported even when id or level is wrong too.
std::int32_t VAPI_SetEthMac(std::uint32_t id, std::uint8_t level, const std::uint8_t* src_mac,
                            const std::uint8_t* dest_mac, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetEthMac";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  if (src_mac == nullptr || dest_mac == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr\n");
    return Exit(kName, VAPI_ERR_NULL_POINTER_PASSED);
  }
  VapiChannel* ch = nullptr;
  if (level == VAPI_LEVEL_DEVICE) {
    VapiDevice* dev = DMGR_GetDevice(id);
    if (dev == nullptr) {
      UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
      return Exit(kName, VAPI_ERR_INVALID_DEVID);
    }
    // Device-level requests travel on the supervisor channel. From here on both levels are handled
    // alike, the device state being read through the channel's pstDev.
    ch = &dev->stSupvChnl;
  } else if (level == VAPI_LEVEL_CONN) {
    ch = DMGR_GetConnection(id);
    if (ch == nullptr) {
      UT_ErrorLog(UT_MOD_API, "Invalid Conn id %u\n", id);
      return Exit(kName, VAPI_ERR_INVALID_CONNID);
    }
  } else {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetEthMac: Invalid Cmd Level %u\n", level);
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  if (!DeviceUp(ch->pstDev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetEthMac: Device is not up\n");
    return Exit(kName, VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  auto* p = NewBlock<VapiEthMacParams>();
  if (p != nullptr) {
    // Exactly 6 bytes are read from each of the caller's buffers.
    std::memcpy(p->aucSrcMac.data(), src_mac, 6);
    std::memcpy(p->aucDestMac.data(), dest_mac, 6);
  }
  return Exit(kName, Queue(ch, id, level, p, true, VCORE_SetEthMac, info, "VAPI_SetEthMac: No memory avilable\n"));
}

// Gives a device one IP address or a list of them. All checks are made on the caller's record;
// only an accepted one is copied whole into the request.
std::int32_t VAPI_SetDeviceIPAddr(std::uint32_t device_id, const VapiIpAddrInfo* addr, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetDeviceIPAddr";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  if (addr == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info\n");
    return Exit(kName, VAPI_ERR_NULL_POINTER_PASSED);
  }
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return Exit(kName, VAPI_ERR_INVALID_DEVID);
  }
  if (!DeviceUp(dev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetDeviceIPAddr: Device is not up\n");
    return Exit(kName, VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  // The device takes either one address or a list, never one after the
  // other (mode 2 in the device record: a single address was set).
  const std::uint32_t dev_mode = std::atomic_ref(dev->uiIpAddrMode).load();
  // Example: with dev_mode 2 a list (uMode 1) is refused, while another single address (uMode 0)
  // may replace the first. With dev_mode 0 neither kind has been set and both pass.
  if ((addr->uMode == 1 && dev_mode == 2) || (addr->uMode == 0 && dev_mode == 1)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetDeviceIPAddr:Invalid switching bw Single/Multiple mode\n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  // The handler treats every mode but 0 as a list.
  const bool list = addr->uMode != 0;
  // Must come before the loop below, which uses the count as its bound on auSrcIpAddrs. The count
  // is ignored for a single address.
  if (list && addr->ucNumOfSrcIpAddrs > VAPI_MAX_IP_ADDRS) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetDeviceIPAddr:Too many SrcIpAddrs %u\n",
                static_cast<unsigned>(addr->ucNumOfSrcIpAddrs));
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  // A single address is always entry 0, so only that one is tested. For a list of 3, entries 0 to
  // 2 are tested and the first zero address ends the call with its index in the log.
  const std::size_t checked = list ? addr->ucNumOfSrcIpAddrs : 1;
  for (std::size_t i = 0; i < checked; ++i) {
    if (addr->auSrcIpAddrs[i] == 0) {
      UT_ErrorLog(UT_MOD_API, "VAPI_SetDeviceIPAddr:Invalid SrcIpAddr at index %d\n", static_cast<int>(i));
      return Exit(kName, VAPI_ERR_INVALID_PARAM);
    }
  }
  auto* p = NewBlock<VapiIpAddrInfo>();
  if (p != nullptr) *p = *addr;
  return Exit(kName, Queue(&dev->stSupvChnl, device_id, VAPI_LEVEL_DEVICE, p, true, VCORE_SetDeviceIPAddr, info));
}

// The connection and its device are checked before params, so a NULL params on an unknown
// connection reports the connection. The two texts replace FindConn's defaults; the status codes
// are the usual ones.
std::int32_t VAPI_SetConnIpParams(std::uint32_t conn_id, const VapiConnIpParams* params, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetConnIpParams";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch, "VAPI_SetConnIpParams:Invalid connection id:%d\n",
                                       "VAPI_SetConnIpParams: Device not up\n");
      st != 0)
    return Exit(kName, st);
  if (params == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetConnIpParams: Invalid IP params passed\n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  auto* p = NewBlock<VapiConnIpParams>();
  if (p != nullptr) *p = *params;
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, true, VCORE_SetConnIPParams, info));
}

// ---------------------------------------------------------------------------
// T.38.

std::int32_t VAPI_ConfigureT38Options(std::uint32_t conn_id, const VapiT38Options* options, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_ConfigureT38Options";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  // Looked up here and not through FindConn because the options pointer is checked between the
  // connection and the device state: NULL options on a device that is down give
  // VAPI_ERR_NULL_POINTER_PASSED.
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_ConfigureT38Options: Invalid connection id\n");
    return Exit(kName, VAPI_ERR_INVALID_CONNID);
  }
  if (options == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid parameter\n");
    return Exit(kName, VAPI_ERR_NULL_POINTER_PASSED);
  }
  if (!DeviceUp(ch->pstDev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_ConfigureT38Options: Device is not up\n");
    return Exit(kName, VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  auto* p = NewBlock<VapiT38Options>();
  if (p != nullptr) *p = *options;
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, true, VCORE_SetT38Options, info));
}

std::int32_t VAPI_SwitchToT38(std::uint32_t conn_id, const VapiT38Options* options, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SwitchToT38";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch, "Connection %u does not exist\n"); st != 0)
    return Exit(kName, st);
  // options may be NULL: the request then goes out with no block at all, and the handler has to
  // cope with NULL parameters. Passing options != nullptr as with_block keeps that case apart from
  // a failed allocation.
  VapiT38Options* p = nullptr;
  if (options != nullptr) {
    p = NewBlock<VapiT38Options>();
    if (p != nullptr) *p = *options;
  }
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, options != nullptr, VCORE_SwitchToT38, info));
}

// ---------------------------------------------------------------------------
// Single-property setters.

std::int32_t VAPI_SetConnDestIpUdp(std::uint32_t conn_id, std::uint32_t dest_ip, std::uint16_t dest_port,
                                   VapiRequestInfo* info) {
  // Shares its handler with VAPI_SetSrcUdp; ucKind tells the handler which side is being set.
  // Address and port are stored as given, with no conversion of byte order, and the source port
  // stays 0.
  return SimpleConnOp("VAPI_SetConnDestIpUdp", conn_id, sizeof(VapiSrcDestParams), VCORE_SetSrcDestConIpUdp, info,
                      [&](void* b) {
                        auto* p = static_cast<VapiSrcDestParams*>(b);
                        p->uIpAddr = dest_ip;
                        p->usDestUdpPort = dest_port;
                        p->ucKind = VAPI_SET_DEST;
                      });
}

// The source-side counterpart of VAPI_SetConnDestIpUdp: only the port and the kind are set, and
// the address and destination port stay 0. The third parameter is ignored.
std::int32_t VAPI_SetSrcUdp(std::uint32_t conn_id, std::uint16_t src_port, std::uint32_t /*unused*/,
                            VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_SetSrcUdp", conn_id, sizeof(VapiSrcDestParams), VCORE_SetSrcDestConIpUdp, info,
                      [&](void* b) {
                        auto* p = static_cast<VapiSrcDestParams*>(b);
                        p->usSrcUdpPort = src_port;
                        p->ucKind = VAPI_SET_SRC;
                      });
}

std::int32_t VAPI_SetCodecType(std::uint32_t conn_id, std::uint32_t codec, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetCodecType";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  // CodecSupported would refuse such an index as well, with the same status; testing it here gives
  // an out-of-range value its own log text.
  if (codec >= VAPI_NUM_CODECS) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetCodecType: Invalid codec vlue\n");
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  if (!CodecSupported(kName, ch, codec)) return Exit(kName, VAPI_ERR_INVALID_PARAM);
  auto* p = NewBlock<VapiCodecParams>();
  if (p != nullptr) p->uCodecIndex = codec;
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, true, VCORE_SetCodecType, info));
}

// Accepts an interval in two stages: its general form first, then the ranges the device type
// allows for the connection's current codec.
std::int32_t VAPI_SetPacketInterval(std::uint32_t conn_id, std::uint8_t interval, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetPacketInterval";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  // Shared ending for each refusal of the interval itself, so that they log the same text and
  // return the same status.
  const auto bad = [&] {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\n", conn_id,
                static_cast<unsigned>(interval));
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  };
  // 0 is a multiple of 10 but no interval at all.
  if (interval != 5 && (interval == 0 || interval % 10 != 0)) return bad();
  // An unknown device type is reported as an invalid connection id, not as a bad interval. It is
  // tested for every connection type, before the codec is looked at.
  if (DMGR_GetDeviceTypeDefaults(ch->pstDev->ucDevType) == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetPacketInterval:Device type for this conn. id is invalid \n");
    return Exit(kName, VAPI_ERR_INVALID_CONNID);
  }
  // Only a VoIP connection has a current codec; any other is refused by
  // the handler.
  if (ch->usConnType == VAPI_CONN_VOIP && ch->pvConnParams != nullptr) {
    const auto* vp = static_cast<const VapiVoipParams*>(ch->pvConnParams);
    // The codec index comes from the connection's stored parameters, so the answer follows the
    // codec in force at the time of the call. A codec without a row refuses any interval.
    const VapiCodecRow* row = CodecRow(ch, vp->uCodecIndex);
    if (row == nullptr) return bad();
    // A row without ranges sets no limit beyond the general form.
    if (row->ucNumRanges > 0) {
      bool inside = false;
      // The row's count is capped by the array's real size. One matching range is enough and both
      // bounds are included: with a range of 10 to 30, an interval of 30 passes and 40 does not.
      const std::size_t n = std::min<std::size_t>(row->ucNumRanges, std::size(row->astRange));
      for (std::size_t i = 0; i < n; ++i)
        inside = inside || (interval >= row->astRange[i].ucLower && interval <= row->astRange[i].ucUpper);
      if (!inside) return bad();
    }
  }
  auto* p = NewBlock<VapiPacketIntervalParams>();
  if (p != nullptr) p->ucInterval = interval;
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, true, VCORE_SetPacketInterval, info));
}

// Assigns an RTP payload type to a codec on one connection. The request carries both the library's
// codec index and the DSP's own code for it, so the handler need not look the row up again.
std::int32_t VAPI_SetPayloadType(std::uint32_t conn_id, std::uint32_t codec, std::uint8_t payload_type,
                                 std::uint32_t direction, VapiRequestInfo* info) {
  static constexpr const char* kName = "VAPI_SetPayloadType";
  if (const std::int32_t st = Enter(kName); st != 0) return st;
  VapiChannel* ch = nullptr;
  if (const std::int32_t st = FindConn(kName, conn_id, &ch); st != 0) return Exit(kName, st);
  if (codec >= VAPI_NUM_CODECS) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetPayloadType: Invalid Codec type,Codec = %d\n", static_cast<int>(codec));
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  // Tested on the full 32-bit value, because the block keeps only one byte: 256 would otherwise be
  // stored as 0 and pass for a valid direction.
  if (direction >= 3) {
    UT_ErrorLog(UT_MOD_API, "VAPI_SetPayloadType: Invalid Dir,eDir = %d\n", static_cast<int>(direction));
    return Exit(kName, VAPI_ERR_INVALID_PARAM);
  }
  if (!CodecSupported(kName, ch, codec)) return Exit(kName, VAPI_ERR_INVALID_PARAM);
  auto* p = NewBlock<VapiPayloadTypeParams>();
  if (p != nullptr) {
    p->uCodecIndex = codec;
    // The row cannot be NULL here, since CodecSupported has just found it for the same channel and
    // index. That check must stay ahead of this line.
    p->usDspCodecId = CodecRow(ch, codec)->usDspCode;
    p->ucPayloadType = payload_type;
    p->ucDirection = static_cast<std::uint8_t>(direction);
  }
  return Exit(kName, Queue(ch, conn_id, VAPI_LEVEL_CONN, p, true, VCORE_SetPayloadType, info));
}

// Like VAPI_StopCallerId, a request without parameters: block size 0 and an empty fill.
std::int32_t VAPI_EchoCancellorReset(std::uint32_t conn_id, VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_EchoCancellorReset", conn_id, 0, VCORE_EchoCancellorReset, info, [](void*) {});
}

// The values are passed to the handler unchecked and unconverted; only the connection and its
// device are verified here.
std::int32_t VAPI_SendNteEvent(std::uint32_t conn_id, std::uint32_t event, std::uint16_t word_b, std::uint16_t word_c,
                               std::uint32_t word_d, std::uint16_t word_e, VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_SendNteEvent", conn_id, sizeof(VapiNteParams), VCORE_SendNte, info, [&](void* b) {
    auto* p = static_cast<VapiNteParams*>(b);
    p->uEvent = event;
    p->usB = word_b;
    p->usC = word_c;
    p->uD = word_d;
    p->usE = word_e;
  });
}

// The block is the bare 32-bit SSRC, without a struct around it, so the handler must read exactly
// that type. Any value is accepted, 0 included.
std::int32_t VAPI_SetRtpSsrcHeader(std::uint32_t conn_id, std::uint32_t ssrc, VapiRequestInfo* info) {
  return SimpleConnOp("VAPI_SetRtpSsrcHeader", conn_id, sizeof(std::uint32_t), VCORE_SetRtpSsrcHeader, info,
                      [&](void* b) { *static_cast<std::uint32_t*>(b) = ssrc; });
}
