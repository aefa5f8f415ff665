/*
 * Brings the voice library up and down, and opens and closes the DSP devices it works with.
 * VAPI_Init starts the layers from the bottom up and sets a shared flag last; VAPI_Close takes
 * them down and clears it. Opening a device builds a local record from the transport's answers and
 * the defaults of its type, then files a copy in the device table. Closing by id looks that copy
 * up and hands it to APPITF_CloseDevice, which VAPI_Close also uses for the devices still open.
 * Calls that need the layers test the flag first and return VAPI_ERR_LIB_NOT_INITIALIZED while it
 * is clear.
 */
#include "vapi/vapi_init.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_init.h"
#include "vapi/vapi_conn.h"
#include "vapi/vcore_conf.h"
#include "vapi/vcore_event.h"
#include "vapi/vcore_rec.h"
#include "vapi/vcore_req.h"

namespace {

// Plain word in the library's design; atomic here so that a test (or a
// thread started early) reading it while init runs is defined behaviour.
std::atomic<std::uint32_t> g_initialized{0};

// The size is written out, so a new status needs the 41 raised as well. Too small a number does
// not compile, but too large a one leaves zeroed entries at the end whose text is null.
constexpr std::array<std::pair<std::int32_t, const char*>, 41> kStatusTexts{{
    {VAPI_SUCCESS, "success"},
    {VAPI_ERR_INVALID_DEVID, "no such device id, or no defaults for the device's type"},
    {VAPI_ERR_INVALID_CONNID, "no such connection id, or the id is already in use"},
    {VAPI_ERR_NOMEM, "out of memory, or the device or channel table is full"},
    {VAPI_ERR_INVALID_PARAM, "invalid parameter"},
    {VAPI_ERR_NULL_POINTER_PASSED, "a required pointer argument is NULL"},
    {VAPI_ERR_TIMEOUT, "no answer from the DSP within the response time-out"},
    {VAPI_ERR_INVALID_OPERATION, "operation not allowed"},
    {VAPI_ERR_DEVICE_EXISTS, "device id already in the device table"},
    {VAPI_ERR_DMGR_INIT_FAILED, "the device manager failed to initialise"},
    {VAPI_ERR_INVALID_IMAGE, "boot image inconsistent with its own header"},
    {VAPI_ERR_UNDEFINED, "invalid state or configuration"},
    {VAPI_ERR_PENDING, "request accepted; its result comes through the completion callback"},
    {VAPI_ERR_UNEXPECTED_MSP_RESPONSE, "the DSP answered with another class, type or function code"},
    {VAPI_ERR_PRECONDITION, "a precondition of the operation is missing"},
    {VAPI_ERR_LIB_NOT_INITIALIZED, "library not initialised"},
    {VAPI_ERR_DEVICE_NOT_UP, "device not up, or already booted"},
    {VAPI_ERR_CONN_DEVICE_NOT_UP, "device of the connection not up"},
    {VAPI_ERR_DEVIP_NOTSET, "the device has no IP address yet"},
    {VAPI_ERR_SRC_UDP_MISSING, "source UDP port missing"},
    {VAPI_ERR_DEST_IP_UDP_MISSING, "destination IP address or UDP port missing"},
    {VAPI_ERR_IPHDR_NOT_SET, "IP header of the channel not set, or the device's IP mode not defined"},
    {VAPI_ERR_INVALID_CONFID, "no conference with this id, or the id is already in use"},
    {VAPI_ERR_NO_COREDUMP_STATE, "device in a state that allows no core dump"},
    {VAPI_ERR_INVALID_MEM_IDX, "memory index out of range"},
    {VAPI_ERR_INVALID_OFFSET, "offset out of range of the memory"},
    {VAPI_ERR_CONN_BEING_DESTROYED, "the channel is being destroyed"},
    {VAPI_ERR_SPU_FEATURE_NOT_ENABLED, "the device's SPU feature is not enabled"},
    {VAPI_ERR_NO_RECORDING, "no recording to stop"},
    {VAPI_ERR_NO_PLAYING, "no playing to stop"},
    {VAPI_ERR_MACASSIGN_RESPONSE, "unexpected answer to the MAC assignment"},
    {VAPI_ERR_PROGSTART_RESPONSE, "unexpected answer to the program start"},
    {VAPI_ERR_SUPVSR_READY_ERROR, "the DSP's supervisor-ready indication carried an error"},
    {VAPI_ERR_T38_NOT_ALLOWED, "switch to T.38 not allowed"},
    {VAPI_ERR_CHECKSUM_FAILED, "checksum step of the boot failed"},
    {VAPI_ERR_MACASSIGN_STATE, "MAC assignment not done yet, or already done"},
    {VAPI_ERR_NOT_CSME, "interface is not CSME"},
    {VAPI_ERR_POS_BOOT_RESPONSE, "unexpected answer to a POS boot step"},
    {VAPI_ERR_DEVICE_ALREADY_OPEN, "device already open"},
    {VAPI_ERR_COMPLETED_IN_LAUNCH, "internal: completed inside the call"},
    {VCORE_RECPLAY_END, "internal: record or play end"},
}};

constexpr char kStars[] =
    "\n*************************************************************";
// The array holds one newline, the stars and the closing NUL, so 63 bytes less 2 gives 61 stars.
// puts adds the newline after them.
static_assert(sizeof kStars - 2 == 61);

void Stars() { std::puts(kStars); }

// The interface record the transport's query fills (its 32-bit layout, or
// the host's own records, whichever is larger).
constexpr std::size_t kItfRecordSize =
    std::max({std::size_t{GTL_CSME_RECORD_SIZE}, sizeof(CsmeDeviceInfo), sizeof(PciDeviceInfo)});

// The type comes from the transport's query, and VAPI_OpenDevice keeps the result in
// uiMaxFrameSize. Types without a case of their own take the large value: type 2 gives 500, type 1
// gives 65520.
std::uint32_t MaxFrameSize(std::uint32_t itf_type) {
  if (itf_type == 0) return 1360;
  if (itf_type == 2) return 500;
  return 65520;
}

void ReleaseChannel(VapiChannel* ch) { VCORE_FreeChannel(ch); }

}  // namespace

// Searches the table from the top and returns a string literal, which the caller must not free. An
// unlisted code gives null, and so does VCORE_RECPLAY_END although it has an entry, so callers
// must be ready for null.
const char* VAPI_StatusText(std::int32_t status) {
  for (const auto& [code, text] : kStatusTexts)
    if (code == status && status != VCORE_RECPLAY_END) return text;
  return nullptr;
}

bool VAPI_IsInitialized() { return g_initialized.load() != 0; }

// Prints to stdout instead of using UT_ErrorLog, because the UT module is not up before VAPI_Init.
// The name is put in front of the message to show which call was refused.
bool VAPI_CheckInit(const char* name) {
  if (VAPI_IsInitialized()) return true;
  std::printf("%s: VAPI library not initialized.\n", name);
  std::fflush(stdout);
  return false;
}

std::int32_t VAPI_Init() {
  if (VAPI_IsInitialized()) {
    std::puts("VAPI_Init: VAPI library already initialized.");
    return VAPI_ERR_UNDEFINED;
  }
  // The counters come before the transport because its receive thread counts frames under their
  // semaphore.
  VCORE_InitStats();
  if (const int st = UT_Init(); st != 0) {
    std::puts("UT_Init Module Failed to initialize");
    VCORE_CloseStats();
    return st;
  }
  // A failed step takes down what was brought up before it, so that a later
  // VAPI_Init can succeed (the transport refuses a second init otherwise).
  if (const int st = GTL_Init(VCORE_GTLReadCallback); st != 0) {
    // UT is up by now, so errors go to its log. It is closed only after the message is written,
    // and the layers then go down in the reverse of the order they came up.
    UT_ErrorLog(UT_MOD_API, "Failed to initialize GTL Layer\n");
    UT_Close();
    VCORE_CloseStats();
    return st;
  }
  if (const std::int32_t st = DMGR_Init(); st != 0) {
    UT_ErrorLog(UT_MOD_API, "Failed to initilize DMGR Module\n");
    GTL_Shutdown();
    UT_Close();
    VCORE_CloseStats();
    return st;
  }
  VCORE_Close();  // clears the global event callback
  VCORE_SetDestroyHandler(VCORE_DestroyConnection);
  Stars();
  std::puts("DSP Voice Library Release 2.3.2, API Version 3.1");
  Stars();
  std::fflush(stdout);
  // Set only when every layer is up. The failure returns above leave it at 0, so a later VAPI_Init
  // gets past its first test.
  g_initialized.store(1);
  VAPI_TRACE(1, "VAPI Initilized sucessfully\n");
  return 0;
}

std::int32_t VAPI_Close() {
  if (!VAPI_CheckInit("VAPI_Close: VAPI_Close")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_Close\n");
  VAPI_TRACE(2, "Closing DMGR...\n");
  // The search starts again from -1 on each pass, because closing a device removes its entry from
  // the table and an old cursor would refer to a changed table. With three devices open, three
  // passes close one each and the fourth finds none and ends the loop.
  for (;;) {
    std::int32_t cursor = -1;
    VapiDevice* dev = DMGR_GetNextDevice(&cursor);
    if (dev == nullptr) break;
    APPITF_CloseDevice(dev, 0);
  }
  DMGR_Close();
  // Record and play duration timers retired at completion; no channel is
  // left to fire them.
  VCORE_RecPlayReleaseTimers();
  VAPI_TRACE(1, "Closing VCORE...\n");
  VCORE_Close();
  VCORE_SetDestroyHandler(nullptr);
  VAPI_TRACE(1, "Closing GTL...\n");
  // A failed shutdown is logged and returned, but the teardown goes on and the flag is still
  // cleared. A nonzero result therefore does not mean that the library is still up.
  const int st = GTL_Shutdown();
  if (st != 0) UT_ErrorLog(UT_MOD_API, "Failed to shutdown GTL Layer\n");
  VAPI_TRACE(1, "Closing UT...\n");
  UT_Close();
  // The receive thread counts every frame under the counters' semaphore:
  // it goes only once the transport (and so that thread) has stopped.
  VCORE_CloseStats();
  g_initialized.store(0);
  return st;
}

std::int32_t VAPI_OpenDevice(std::uint32_t device_id, VapiEventCallback callback) {
  if (!VAPI_CheckInit("VAPI_OpenDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  // The cast to unsigned keeps only the low 32 bits of the callback's address, so on a 64-bit host
  // the trace shows part of the pointer.
  VAPI_TRACE(1, "Entered VAPI_OpenDevice %d,0x%x\n", static_cast<int>(device_id),
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(callback)));
  VapiDevice dev{};
  // Checked before the transport is touched, so this return has nothing to give back.
  if (DMGR_GetDevice(device_id) != nullptr) {
    UT_ErrorLog(UT_MOD_API, "Device is already Open\n");
    return VAPI_ERR_DEVICE_ALREADY_OPEN;
  }
  const auto gid = static_cast<std::int32_t>(device_id);
  // Only a negative result is a failure here. The transport's own already-open code becomes the
  // library's, so a caller sees the same status whichever layer notices the duplicate; other codes
  // pass through unchanged.
  if (const int st = GTL_Open(gid); st < 0) {
    UT_ErrorLog(UT_MOD_API, "GTL Open device Failed\n");
    return st == GTL_ERR_ALREADY_OPEN ? VAPI_ERR_DEVICE_ALREADY_OPEN : st;
  }
  dev.stSupvChnl.usDspChannel = GTL_SUPERVISOR_CHANNEL;
  dev.stSupvChnl.pfnEventCallback = callback;
  dev.stSupvChnl.uiConnId = device_id;
  dev.uiDevId = device_id;
  dev.pfnEventCallback = callback;

  // Every failure from here gives back what this open took: the transport's
  // open device and the records, so that the id can be opened again.
  auto fail = [&](std::int32_t st) {
    // The lambda reads dev at the time of the call. dev starts zeroed and free accepts null, so it
    // also serves the failures that come before either buffer is allocated.
    std::free(dev.pvItfRecord);
    std::free(dev.papstChannels);
    GTL_Close(gid);
    return st;
  };
  dev.pvItfRecord = std::calloc(1, kItfRecordSize);
  if (dev.pvItfRecord == nullptr) return fail(VAPI_ERR_NOMEM);
  // The query fills the buffer that dev owns, so the interface record outlives this local info.
  GtlInterfaceInfo info{};
  info.record = dev.pvItfRecord;
  if (const int st = GTL_QueryInterface(gid, &info); st != 0) {
    UT_ErrorLog(UT_MOD_API, "VAPI_OpenDevice: GTL_QueryInterface Failed %d\n", st);
    return fail(st);
  }
  dev.uiItfType = info.interface_type;
  dev.uiBootState = info.boot_state;
  dev.ucDevType = info.device_type;
  dev.usChannelCount = info.channel_count;
  dev.uiIpServiceCfg = 0;
  dev.uiIpAddrMode = 0;
  dev.uiEthHdrSet = 0;
  const VapiDeviceTypeDefaults* defaults = DMGR_GetDeviceTypeDefaults(dev.ucDevType);
  // The same status also covers a device whose type has no defaults, not just an unknown id.
  if (defaults == nullptr) return fail(VAPI_ERR_INVALID_DEVID);
  std::copy(std::begin(defaults->auiDevWords), std::end(defaults->auiDevWords), dev.auiDevWords);
  // At least one slot is requested, because calloc may return null for a size of zero and that
  // would be taken for lack of memory. With no channels, one pointer is allocated and
  // usChannelCount stays 0. Zeroed slots mean no channel, which the close loop relies on.
  dev.papstChannels = static_cast<VapiChannel**>(std::calloc(std::max<std::size_t>(dev.usChannelCount, 1),
                                                             sizeof(VapiChannel*)));
  if (dev.papstChannels == nullptr) return fail(VAPI_ERR_NOMEM);
  dev.uiMaxFrameSize = MaxFrameSize(dev.uiItfType);
  // Only boot state 0 makes the device usable at once; with any other value it starts as not up.
  dev.uiState = dev.uiBootState == 0 ? VAPI_DEV_UP : VAPI_DEV_NOT_UP;
  dev.ucSpuFeature = 0;
  dev.ucSetupDone = 0;
  if (UT_TraceLevels[UT_MOD_VCORE] <= 1)
    UT_Trace(UT_MOD_VCORE, 1, "VAPI_OpenDevice: DevId = %d, ItfType = %d\n", static_cast<int>(device_id),
             static_cast<int>(dev.uiItfType));
  // The table keeps a copy of the record: the supervisor channel is set up
  // on that copy, so that its device pointer names the device for good.
  if (const std::int32_t st = DMGR_AddDevice(&dev); st != 0) {
    UT_ErrorLog(UT_MOD_API, "DMGR failed to add device\n");
    return fail(st);
  }
  VapiDevice* filed = DMGR_GetDevice(device_id);
  if (filed == nullptr || VCORE_InitChannel(filed, GTL_SUPERVISOR_CHANNEL, nullptr) == nullptr) {
    // The local dev still points to the same two buffers as the filed copy. The entry is removed
    // first, and fail then frees the buffers through dev, once.
    DMGR_RemoveDevice(device_id);
    return fail(VAPI_ERR_NOMEM);
  }
  // Set again after VCORE_InitChannel, so that the caller's callback holds whatever that call did
  // to the field.
  filed->stSupvChnl.pfnEventCallback = callback;
  VAPI_TRACE(1, "Exiting VAPI_OpenDevice: Status %d\n", 0);
  return 0;
}

// Works on the table's own record, so dev must not be used after a successful return.
std::int32_t APPITF_CloseDevice(VapiDevice* dev, std::uint32_t mode) {
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  // Stored before the first teardown step, so a thread that loads the state sees the device
  // closing while its channels still exist.
  std::atomic_ref(dev->uiState).store(VAPI_DEV_CLOSING);
  if (mode != 0) {
    UT_ErrorLog(UT_MOD_API, "APPITF_CloseDevice: Unsupported mode\n");
    return VAPI_ERR_INVALID_OPERATION;
  }
  VCORE_AbortDestroyCopies(dev, VAPI_ERR_CONN_BEING_DESTROYED);
  // A conference names its device: it goes with it, or it would leak and
  // later name whatever device takes the slot.
  VCORE_ReleaseConferences(dev);
  // The channels go before the transport's device: releasing a channel
  // waits for a handler still sending on it, so that no send is in flight
  // when the device closes. Requests still queued complete with a failure.
  for (std::uint32_t i = 0; i < dev->usChannelCount && dev->papstChannels != nullptr; ++i) {
    VapiChannel* ch = std::atomic_ref(dev->papstChannels[i]).load();
    if (ch == nullptr) continue;
    if (UT_TraceLevels[UT_MOD_VCORE] <= 1)
      UT_Trace(UT_MOD_VCORE, 1, "VAPI_CloseDevice(%u) Closing channel at index %u", dev->uiDevId, i);
    ReleaseChannel(ch);
  }
  // The supervisor channel is a member of the device record and not an entry in papstChannels, so
  // the loop above does not reach it.
  ReleaseChannel(&dev->stSupvChnl);
  // A failure here is only logged: the buffers and the table entry still have to go, and the
  // function returns 0.
  if (const int st = GTL_Close(static_cast<std::int32_t>(dev->uiDevId)); st != 0)
    UT_ErrorLog(UT_MOD_API, "GTL_Close Failed %d\n", st);
  std::free(dev->papstChannels);
  dev->papstChannels = nullptr;
  dev->usChannelCount = 0;
  std::free(dev->pvItfRecord);
  dev->pvItfRecord = nullptr;
  // Comes last because the steps above still read the record, including the id passed here.
  DMGR_RemoveDevice(dev->uiDevId);
  return 0;
}

std::int32_t VAPI_CloseDevice(std::uint32_t device_id, std::uint32_t mode) {
  if (!VAPI_CheckInit("VAPI_CloseDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr || dev->uiDevId != device_id) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  return APPITF_CloseDevice(dev, mode);
}

std::int32_t VAPI_RegisterEventCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback callback) {
  if (!VAPI_CheckInit("VAPI_RegisterEventCallback")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_RegisterEventCallback %d,%d,%x\n", static_cast<int>(id), level,
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(callback)));
  const std::int32_t st = VCORE_RegisterCallback(id, level, callback);
  VAPI_TRACE(1, "Exiting VAPI_RegisterEventCallback Status %d\n", static_cast<int>(st));
  return st;
}

// Passes both values to the UT module without a range check here and returns 0 for any pair.
std::int32_t VAPI_SetDebugLevel(std::uint8_t preset, std::uint8_t level) {
  if (!VAPI_CheckInit("VAPI_SetDebugLevel")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_SetDebugLevel(preset, level);
  return 0;
}
