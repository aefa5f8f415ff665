// The DSP voice library's shared records: status codes, callbacks, the
// request, channel, device and conference records, and the event codes.
//
// Every record here is plain data (no constructors, no atomics) so that the
// device manager can copy a device into its table with sizeof. Fields that
// several threads touch are read and written through std::atomic_ref where
// the library needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vapi/gtl_msg.h"

struct UtSem;
struct UtList;
struct UtTimer;

// ---------------------------------------------------------------------------
// Status codes. 0 is success; a DSP failure word comes back negated.
enum : std::int32_t {
  VAPI_SUCCESS = 0,
  VAPI_ERR_INVALID_DEVID = -68001,
  VAPI_ERR_INVALID_CONNID = -68002,
  VAPI_ERR_NOMEM = -68003,
  VAPI_ERR_INVALID_PARAM = -68004,
  VAPI_ERR_NULL_POINTER_PASSED = -68005,
  VAPI_ERR_TIMEOUT = -68006,
  VAPI_ERR_INVALID_OPERATION = -68007,
  VAPI_ERR_DEVICE_EXISTS = -68008,
  VAPI_ERR_DMGR_INIT_FAILED = -68009,
  VAPI_ERR_INVALID_IMAGE = -68010,
  VAPI_ERR_UNDEFINED = -68011,
  VAPI_ERR_PENDING = -68012,
  VAPI_ERR_UNEXPECTED_MSP_RESPONSE = -68013,
  VAPI_ERR_PRECONDITION = -68014,
  VAPI_ERR_LIB_NOT_INITIALIZED = -68015,
  VAPI_ERR_DEVICE_NOT_UP = -68016,
  VAPI_ERR_CONN_DEVICE_NOT_UP = -68017,
  VAPI_ERR_DEVIP_NOTSET = -68018,
  VAPI_ERR_SRC_UDP_MISSING = -68019,
  VAPI_ERR_DEST_IP_UDP_MISSING = -68020,
  VAPI_ERR_IPHDR_NOT_SET = -68022,
  VAPI_ERR_INVALID_CONFID = -68023,
  VAPI_ERR_NO_COREDUMP_STATE = -68024,
  VAPI_ERR_INVALID_MEM_IDX = -68025,
  VAPI_ERR_INVALID_OFFSET = -68026,
  VAPI_ERR_CONN_BEING_DESTROYED = -68027,
  VAPI_ERR_SPU_FEATURE_NOT_ENABLED = -68029,
  VAPI_ERR_NO_RECORDING = -68032,
  VAPI_ERR_NO_PLAYING = -68033,
  VAPI_ERR_MACASSIGN_RESPONSE = -68034,
  VAPI_ERR_PROGSTART_RESPONSE = -68035,
  VAPI_ERR_SUPVSR_READY_ERROR = -68036,
  VAPI_ERR_T38_NOT_ALLOWED = -68037,
  VAPI_ERR_CHECKSUM_FAILED = -68038,
  VAPI_ERR_MACASSIGN_STATE = -68039,
  VAPI_ERR_NOT_CSME = -68040,
  VAPI_ERR_POS_BOOT_RESPONSE = -68041,
  VAPI_ERR_DEVICE_ALREADY_OPEN = -68042,
  VAPI_ERR_COMPLETED_IN_LAUNCH = -68043,
};

// A short text for each of the library's own codes (0 included); NULL for
// any other value (the transport's, the adapter's, a DSP failure word).
const char* VAPI_StatusText(std::int32_t status);

// The answer check's value for the record/play end marker.
inline constexpr std::int32_t VCORE_RECPLAY_END = 0xEEEE;

// ---------------------------------------------------------------------------
// Callbacks.

// Event codes of the event callback.
enum VapiEventCode : int {
  eVAPI_SPI_EVENT = 0,
  eVAPI_TONE_DETECT_EVENT = 1,
  eVAPI_TONE_GEN_CMPLT_EVENT = 2,
  eVAPI_PT_CHANGE_EVENT = 3,
  eVAPI_SSRC_CHANGE_EVENT = 4,
  eVAPI_SSRC_VIOLATION_EVENT = 5,
  eVAPI_NTE_TRANSMIT_COMPLETE_EVENT = 6,
  eVAPI_NTE_RECVD_EVENT = 7,
  eVAPI_CALLER_ID_CMPLT_EVENT = 8,
  eVAPI_G711_CONCURRENT_DECODER_EVENT = 9,
  eVAPI_PASSTHRU_CONCURRENT_DECODER_EVENT = 10,
  eVAPI_CALLER_ID_DETECTED_EVENT = 11,
  eVAPI_REMOTE_DETECT_EVENT = 12,
  eVAPI_FAX_SWITCH_CMPLT_EVENT = 13,
  eVAPI_ALERT_IND = 14,
  eVAPI_UNDEFINED_EVENT = 15,
};

// Runs on the DSP receive thread (event 13 on whichever thread completed the
// switch); the record is the library's and valid only during the call.
using VapiEventCallback = void (*)(VapiEventCode code, void* record);

// (id, command level, status, answer, answer length, request id).
using VapiCompletionCallback = void (*)(std::uint32_t id, std::uint8_t level, std::int32_t status, void* response,
                                        std::uint32_t response_length, std::uint32_t request_id);

struct VapiRequestInfo {
  std::uint32_t uiReqId;
  VapiCompletionCallback pfnCallback;  // NULL: the call blocks
};

// ---------------------------------------------------------------------------
// Request and channel records.

struct VapiChannel;
struct VapiDevice;
struct VapiConference;

// A state handler: called with NULL at launch and with the frame for every
// answer, marker or fed-back indication.
using VapiReqHandler = std::int32_t (*)(VapiChannel* channel, GtlMessage* msg);

// Command levels.
inline constexpr std::uint8_t VAPI_LEVEL_CONN = 0;
inline constexpr std::uint8_t VAPI_LEVEL_DEVICE = 1;
inline constexpr std::uint8_t VAPI_LEVEL_CONF = 2;

struct VapiRequest {
  VapiRequest* pstNext;  // list link: must stay first
  std::uint32_t uiId;
  std::uint16_t usState;  // 0 when queued
  // A frame the request owns: a GtlMessage whose body is a block of its
  // own, each from the heap or the request pool; both are released at
  // completion with VAPI_PoolFree.
  GtlMessage* pstMsg;
  // A handler's work value, or in a copy the channel it was made on. Never
  // freed by the engine (kept apart from pstMsg so that neither is freed as
  // the other).
  void* pvWork;
  void* pvParams;  // heap or pool block, released at completion of an asynchronous request
  void* pvRespData;
  std::uint32_t uiRespLen;
  std::int32_t iStatus;
  UtSem* pstCompSem;  // blocking requests only
  VapiCompletionCallback pfnCompCallback;
  std::uint32_t uiReqId;
  VapiReqHandler pfnReqHdlr;
  std::uint8_t ucLaunched;
  std::uint8_t ucCmdLevel;
  std::uint32_t uiLaunchedInCaller;
  // Engine bookkeeping.
  std::uint8_t ucCounted;  // counted in vapi_frames_queued
  std::uint8_t ucIsCopy;   // a copy made to move work: shares its parameter block
  // Set under the channel's handler lock when the launch calls the handler:
  // a request marked launched but not started yet takes no answer (the
  // answer path could otherwise run its handler first, on another thread).
  std::uint8_t ucStarted;
  // Releases what the parameter block holds of its own (timers, data
  // copies, buffers), not the block, clearing each field it frees so that a
  // second call does nothing; NULL when the block holds nothing. Whoever
  // frees the request calls it first, and the engine calls it before it
  // drops a request with its channel, so no timer outlives the channel.
  void (*pfnRelease)(VapiRequest* request);
};


// Channel states.
inline constexpr std::uint32_t VAPI_CHNL_NORMAL = 0;
inline constexpr std::uint32_t VAPI_CHNL_DESTROYING = 3;

// Connection types.
inline constexpr std::uint16_t VAPI_CONN_VOIP = 2;
inline constexpr std::uint16_t VAPI_CONN_FOIP = 7;

// Participant kinds.
inline constexpr std::uint32_t VAPI_PART_TDM = 0;
inline constexpr std::uint32_t VAPI_PART_IP = 1;
inline constexpr std::uint32_t VAPI_PART_NONE = 2;

struct VapiChannel {
  std::uint32_t uiConnId;  // 0 in a supervisor channel template; the device id once opened
  VapiDevice* pstDev;
  VapiEventCallback pfnEventCallback;
  std::uint16_t usConnType;
  std::uint32_t uiState;
  std::uint16_t usDspChannel;  // 0xFFFF: supervisor channel
  std::uint16_t usCreationParam;
  void* pvConnParams;  // VapiVoipParams or VapiFoipParams, owned (heap)
  UtList* pstReqList;
  UtSem* pstSeqSem;
  UtSem* pstListSem;
  UtTimer* pstRespTimer;
  std::uint8_t ucSeqNum;  // 1 to 255
  std::uint32_t uiDestIpAddr;
  std::uint16_t usDestUdpPort;
  std::uint16_t usSrcUdpPort;
  std::uint32_t uiIpHdrSet;
  std::uint32_t uiPartKind;
  VapiConference* pstConf;
  std::uint32_t uiRecPlayState;
  std::uint32_t auiRecPlayCount[4];
  UtSem* pstRecPlaySem;
  UtSem* pstHandlerSem;
  // Engine bookkeeping, under the sequence semaphore: what the last
  // VCORE_SendMsg sent and whether its answer is still awaited.
  std::uint8_t ucAwaiting;
  std::uint8_t ucArmedSeq;
  std::uint8_t ucSentCls;
  std::uint8_t ucSentType;
  std::uint16_t usSentFcode;
  std::uint32_t uiClosing;  // set (atomically) when the channel is being freed
  // Connection destroy, under the list semaphore: the state the channel had
  // before the first destroy call marked it 3, and whether a destroy is
  // running on it (later destroy calls wait for that one's result).
  std::uint32_t uiSavedState;
  std::uint32_t uiDestroyBusy;
};

// ---------------------------------------------------------------------------
// Device record.

enum : std::uint32_t {
  VAPI_DEV_NOT_UP = 0,
  VAPI_DEV_PREPARED_MEMREAD = 1,
  VAPI_DEV_BOOTING = 2,
  VAPI_DEV_UP = 3,
  VAPI_DEV_CLOSING = 4,
  VAPI_DEV_MAC_ASSIGNED = 5,
};

inline constexpr std::size_t VAPI_DEVICE_WORDS = 9;
inline constexpr std::size_t VAPI_MAX_CONFERENCES = 64;
inline constexpr std::size_t VAPI_MAX_PARTICIPANTS = 128;

struct VapiDevice {
  std::uint32_t uiDevId;
  std::uint32_t uiItfType;  // 0 CSME, 1 and 2 other host interfaces
  void* pvItfRecord;        // owned by the device
  VapiEventCallback pfnEventCallback;
  std::uint32_t uiState;
  std::uint32_t uiBootState;
  std::uint32_t auiDevWords[VAPI_DEVICE_WORDS];
  std::uint32_t uiSlot;
  std::uint32_t uiMaxFrameSize;
  std::uint16_t usChannelCount;
  VapiChannel** papstChannels;  // usChannelCount entries, owned by the device
  VapiChannel stSupvChnl;
  std::uint32_t uiDevIpAddr;
  VapiConference* apstConf[VAPI_MAX_CONFERENCES];
  std::uint8_t ucSpuFeature;
  std::uint8_t ucDevType;
  std::uint8_t ucSetupDone;
  std::uint32_t uiIpServiceCfg;
  std::uint32_t uiIpAddrMode;
  std::uint32_t uiEthHdrSet;
};

// ---------------------------------------------------------------------------
// Conference records.

struct VapiConfCreateParams {
  std::uint32_t uiFlag1;  // bit 0 of the create command's word 0
  std::uint32_t uiFlag2;  // bit 1
};

struct VapiConfParams {
  std::uint32_t uiSend;  // non-zero: the parameters command is sent at creation
  std::uint16_t ausValue[10];
};

struct VapiParticipantOptions {
  std::uint32_t uiFlagA;
  std::uint32_t uiFlagB;
  std::uint8_t ucModeC;
  std::uint8_t ucModeD;
  std::uint16_t usE;
  std::uint16_t usF;
  std::uint16_t usG;
  std::uint16_t usH;
  std::uint16_t usI;
  std::uint16_t usJ;
};

struct VapiConference {
  std::uint32_t uiConfId;
  std::uint16_t usConfIndex;  // below 64
  VapiDevice* pstDev;
  VapiChannel* apstParticipants[VAPI_MAX_PARTICIPANTS];  // by DSP channel
  VapiConfCreateParams* pstCreateParams;                 // owned
  std::uint32_t uiParamsGiven;
  VapiConfParams* pstConfParams;  // owned
};

struct VapiConfDefaults {
  std::uint32_t uiWord;
  VapiConfParams stConfParams;
  VapiParticipantOptions stPartOptions;
};

// ---------------------------------------------------------------------------
// Event records: each lies at the start of the 272-byte block the event
// callback receives (event 13: three fields on the notifier's stack).

inline constexpr std::size_t VAPI_EVENT_RECORD_SIZE = 272;
inline constexpr std::size_t VAPI_EVENT_MAX_WORDS = 128;

struct VapiEvtSpi {
  std::uint32_t uiDevId;
  std::uint32_t uiValue;  // P0 + P1 x 65536
};
struct VapiEvtToneDetect {
  std::uint32_t uiConnId;
  std::uint16_t usTone;  // P0
  std::uint16_t usP3;
  std::uint32_t uiTimeStamp;  // P1 + P2 x 65536
};
struct VapiEvtToneGenCmplt {
  std::uint32_t uiConnId;
  std::uint16_t usP0;
};
struct VapiEvtPtChange {
  std::uint32_t uiConnId;
  std::uint32_t uiPayloadType;
};
struct VapiEvtSsrc {
  std::uint32_t uiConnId;
  std::uint32_t uiSsrc;  // P0 + P1 x 65536
};
struct VapiEvtNteTx {
  std::uint32_t uiConnId;
};
struct VapiEvtNteRecv {
  std::uint32_t uiConnId;
  std::uint32_t uiValue1;  // P0 x 65536 + P1
  std::uint16_t usP2;
  std::uint32_t uiValue2;  // P4 x 65536 + P5
  std::uint16_t usP3;
};
struct VapiEvtWord {  // events 8, 9 and 10
  std::uint32_t uiConnId;
  std::uint16_t usP0;
};
struct VapiEvtCidDetected {
  std::uint32_t uiConnId;
  std::uint16_t usP0;
  // The high byte of P1: the caller-ID data's length. Never more than the
  // bytes the frame holds after P1.
  std::uint8_t ucLength;
  const std::uint8_t* pucData;  // P1 inside the received frame; NULL when absent
};
struct VapiEvtRemoteDetect {
  std::uint32_t uiConnId;
  std::uint8_t ucHigh;  // of P0
  std::uint8_t ucLow;
  std::uint16_t usP1;
};
struct VapiEvtAlert {
  std::uint8_t ucDevice;  // 1 device alert, 0 channel alert
  std::uint32_t uiId;     // device id, or the alert's DSP channel P2
  std::uint16_t usCode;   // P0
  std::uint8_t ucP1Low;
  std::uint16_t usP3;
  std::uint32_t uiValue;  // P8 + P9 x 65536
};
struct VapiEvtUndefined {
  std::uint8_t ucDevice;  // 1 when it came on the supervisor channel
  std::uint32_t uiId;     // device id (flag 1) or connection id
  std::uint8_t ucSeq;
  std::uint8_t ucClass;
  std::uint8_t ucType;
  std::uint16_t usFcode;
  std::uint16_t usCount;
  std::uint16_t ausWords[VAPI_EVENT_MAX_WORDS];  // from the reserved word on
};
static_assert(sizeof(VapiEvtUndefined) <= VAPI_EVENT_RECORD_SIZE);
static_assert(offsetof(VapiEvtUndefined, ausWords) == 16);

struct VapiEvtFaxSwitch {
  std::uint32_t uiConnId;
  std::int32_t iStatus;
  std::uint32_t uiReason;
};

// Reasons of an automatic switch to T.38.
inline constexpr std::uint32_t VAPI_T38_LOCAL_CNG = 0x01;
inline constexpr std::uint32_t VAPI_T38_REMOTE_CNG = 0x02;
inline constexpr std::uint32_t VAPI_T38_LOCAL_ANS = 0x04;
inline constexpr std::uint32_t VAPI_T38_REMOTE_ANS = 0x08;
inline constexpr std::uint32_t VAPI_T38_LOCAL_V21 = 0x10;
inline constexpr std::uint32_t VAPI_T38_REMOTE_UDPTL = 0x20;  // a mask bit; its reason is 0x08
