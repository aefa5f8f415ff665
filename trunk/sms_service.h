// The SMS service inside trunk/: the event queue's message, the per-port
// protocol callbacks, the DSP templates and their senders, the SMS
// connection of a port and the message store's call start and end. What
// other folders call is in pstn_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/pstn_services.h"
#include "trunk/sms_log.h"
#include "trunk/sms_state.h"
#include "trunk/sms_store.h"
#include "trunk/sms_timer.h"

// ---- the SMS event queue

// Message types: the DSP event numbers of the voice library.
inline constexpr int SMS_EVT_TONE_GEN_CMPLT = 2;
inline constexpr int SMS_EVT_CID_CMPLT = 8;
inline constexpr int SMS_EVT_CID_DETECTED = 11;
inline constexpr int SMS_EVT_DATA_MAX = 264;
// Status of a received-data event whose indication came without its status
// word: a reception error.
inline constexpr std::int16_t SMS_EVT_STATUS_ERROR = -1;  // 0xFFFF
inline constexpr std::int16_t SMS_EVT_STATUS_CAS = 8;     // a CAS tone was detected

// One DSP event as the protocols see it (host byte order).
struct SmsEvtMsg {
  std::int32_t type;
  std::int32_t port;
  std::int16_t status;
  std::uint16_t length;  // data bytes
  std::uint8_t data[SMS_EVT_DATA_MAX];
};

// ---- the protocol callbacks, chosen per port when its SMS call starts

struct SmsProtocolOps {
  int protocol;  // 1, 2 or 3 (KT)
  int (*start)(int port);                                // SC-TO-TE request -> cause
  void (*txComplete)(int port, const SmsEvtMsg* msg);    // message type 8
  int (*receive)(int port, const SmsEvtMsg* msg);        // message type 11 -> cause
};

// Installs the protocol's callbacks for the port: 0, or 1 with
// "[SMS_Err] Invalid Protocol type %d\n" for a value other than 1, 2, 3.
int smsSelectProtocol(int port, int protocol);
// The port's callbacks (protocol 1's before any selection) and protocol.
const SmsProtocolOps& smsPortOps(int port);
int smsPortProtocol(int port);

// The protocols' callbacks. The transmit-complete ones are the service's
// own; the others belong to the protocols.
int smsScToTeReq_P1(int port);
int smsScToTeReq_P2(int port);
int smsScToTeReq_KT(int port);
int smsRcvEvtData_P1(int port, const SmsEvtMsg* msg);
int smsRcvEvtData_P2(int port, const SmsEvtMsg* msg);
int smsRcvEvtData_KT(int port, const SmsEvtMsg* msg);
void smsTxCmplt_P1(int port, const SmsEvtMsg* msg);
void smsTxCmplt_P2(int port, const SmsEvtMsg* msg);
void SMS_resumeCidDetEna_KT(int port, const SmsEvtMsg* msg);
// The protocol 1 release sender (a timer callback: port, cause).
int sndSmsRel(int port, int cause);

// ---- DSP templates and senders

inline constexpr int SMS_DSP_TEMPLATES = 51;
inline constexpr int SMS_DSP_ROW = 256;
extern std::uint8_t SmsDspTemplates[SMS_DSP_TEMPLATES][SMS_DSP_ROW];

// Sends template row index (0..50) / a protocol's frame (its first byte is
// its length) on the port's DSP connection: the status of VAPI_PassThru.
int smsPassThruCmd(int index, int port);
int smsPassThruFrame(const std::uint8_t* frame, int port);

// ---- the SMS connection of a port

// Prepares the port's DSP connection for a transfer: the status of
// VAPI_SetEthMac.
int SMSConnCommon(int port);
// Takes an incoming SMS call off hook (the line steps run on the main tick)
// and prepares the connection: the status of SMSConnCommon.
int smsSeizeLine(int port);
// Ends the transfer and releases the line (the release and the channel
// teardown run on the main tick): the status of the last template sent.
int smsDestroyConn(int port);

// ---- the message store's call start and end

struct SmsPortStats {
  std::uint32_t inEvtCnt;
  std::uint32_t outEvtCnt;
  std::uint32_t rcvOkCnt;
  std::uint32_t rcvNOkCnt;
  std::uint32_t sndOkCnt;
  std::uint32_t sndNOkCnt;
  std::uint32_t rcvInvalidCnt;
};
// Counted under the store lock through smsCount.
enum class SmsStat { In, Out, RcvOk, RcvNOk, SndOk, SndNOk, RcvInvalid };
void smsCount(int port, SmsStat which);
SmsPortStats smsPortStats(int port);

// A free slot 0..31 (occupied, its counts cleared), or -1.
int smsAllocMsg();
// Frees the slot and its parts: 0, or 1 for a slot outside 0..31.
int smsFreeMsg(int slot);
int smsShowStatistics(int port);
int smsInitStore();

// Stores the message to send and starts the dialling 1 s later: the result
// of smsTimerStart, or -1 without a free slot.
int SMSDTMFGen(int port, int protocol, const char* dial, const char* address, const char* second,
               const char* text);
// One step of the outgoing dialling (a timer callback and the reaction to
// a tone-generation-complete event).
int smsGenDtmfTone(int port, int protocol);
// Ends the port's SMS call: the report, the store, the line. 0.
int SMS_done(int port, int cause);
int sndSMStoGUSK(int port, int slot);
int rcvSmsfromGUSK(int port, const std::uint8_t* request, std::size_t length);
void sndReltoGUSK(int port, int cause);
void sndAcktoGUSK();
void destroyConn(int port, int cause);
