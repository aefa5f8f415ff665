// Recording, playback and speech conversion on a connection.
//
// Speech travels as frames cut into packets of at most 252 bytes: SYNCDAT
// (0x9402) while more of a frame follows, SYNCEOF (0x9403) at its end. A
// record/play control command (0x9400) starts and stops the DSP's side, and
// a duration timer (VCORE_RecPlayTerminator, the channel as its argument)
// ends a recording or a playback.
//
// Speech frames in host memory lie one after the other, each on a multiple
// of 4 bytes, each with an 8-byte header whose 16-bit word at byte 6 holds
// the frame's length minus 8.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

inline constexpr std::uint16_t FC_RECPLAY_CONTROL = 0x9400;
inline constexpr std::uint16_t FC_RECPLAY_OPTION = 0x9401;
inline constexpr std::uint16_t FC_SYNCDAT = 0x9402;
inline constexpr std::uint16_t FC_SYNCEOF = 0x9403;
inline constexpr std::uint16_t FC_RECORD_ENABLE = 0x9404;

inline constexpr std::uint8_t VAPI_RECPLAY_STOP = 0;
inline constexpr std::uint8_t VAPI_RECPLAY_RECORD = 1;
inline constexpr std::uint8_t VAPI_RECPLAY_PLAY = 2;

// Record/play state of a channel and its counters.
inline constexpr std::uint32_t VAPI_RP_IDLE = 0;
inline constexpr std::uint32_t VAPI_RP_RECORDING = 1;
inline constexpr std::uint32_t VAPI_RP_PLAYING = 2;
inline constexpr std::size_t VAPI_RP_REC_STOPS = 0;
inline constexpr std::size_t VAPI_RP_PLAY_STOPS = 1;
inline constexpr std::size_t VAPI_RP_REC_STARTS = 2;
inline constexpr std::size_t VAPI_RP_PLAY_STARTS = 3;

// Packets: the first of a frame carries 4 bytes before the frame's.
inline constexpr std::size_t VCORE_SPEECH_FIRST_BYTES = 240;
inline constexpr std::size_t VCORE_SPEECH_LATER_BYTES = 244;

// Collects one frame from the DSP's packets. The buffer holds exactly the
// length the frame's first packet declares; bytes beyond it are dropped.
struct VcoreFrameCollector {
  std::uint32_t uCollected;
  std::uint32_t uSpaceLeft;  // in the destination buffer
  std::uint8_t ucFirst;      // 1: the next packet starts a frame
  std::uint8_t* pucFrame;
  std::uint32_t uFrameCap;
};

// Where a playback or conversion stands in its data.
struct VcorePlayCursor {
  std::uint32_t uFrameLeft;  // bytes of the current frame still to send
  std::uint32_t uDataLeft;
  std::uint8_t ucFirst;      // 1: the next packet starts a frame
  const std::uint8_t* pucPos;
};

// The frame handler has the completion callback's shape: (connection id,
// level 0, status 0, frame, frame length, request id). The frame is the
// library's and is released when the handler returns.
using VapiFrameHandler = VapiCompletionCallback;

struct VapiRecordParams {
  std::uint8_t ucMediaHost;
  std::uint8_t ucCoding;
  std::uint8_t ucZero;
  std::uint8_t ucSourceType;  // 1 to 3
  UtTimer* pstTimer;          // the duration timer, made by the caller
  std::uint32_t uDuration;    // seconds
  std::uint8_t ucScheme;
  std::uint8_t* pucBuffer;    // the caller's, or NULL with a frame handler
  std::uint32_t uBufferSize;
  VapiFrameHandler pfnFrameHandler;
  // work
  VcoreFrameCollector stCollector;
};

struct VapiPlayParams {
  std::uint8_t ucMediaHost;
  std::uint8_t ucScheme;
  std::uint8_t ucSourceType;
  std::uint8_t ucZero;
  UtTimer* pstTimer;
  std::uint32_t uDuration;
  std::uint8_t ucCoding;
  std::uint8_t* pucData;  // the library's copy (heap), released at completion
  std::uint32_t uDataLen;
  // work
  VcorePlayCursor stCursor;
};

struct VapiConvertParams {
  std::uint8_t ucOne;
  std::uint8_t ucInCoding;
  std::uint8_t aucZero[2];
  std::uint8_t ucOutCoding;
  std::uint8_t* pucIn;  // the library's copy (heap), released at completion
  std::uint32_t uInLen;
  std::uint8_t* pucOut;  // the caller's
  std::uint32_t uOutSize;
  // work
  VcorePlayCursor stCursor;
  VcoreFrameCollector stCollector;
  std::int32_t iLastStatus;  // of the answer to the last packet
};

// Builders (class 2).
std::int32_t VCORE_RecordEnable(VapiChannel* channel);
// word 0 = mode | a << 8; word 1 = ((b << 4 | c) & 0xFF) | d << 8.
std::int32_t VCORE_RecPlayControl(VapiChannel* channel, std::uint8_t mode, std::uint8_t a, std::uint8_t b,
                                  std::uint8_t c, std::uint8_t d);
// One packet of a frame: SYNCDAT or SYNCEOF; a first packet carries two
// zero words before its bytes. At most 240 bytes in a first packet and 244
// in a later one.
std::int32_t VCORE_SendSpeechPacket(VapiChannel* channel, std::uint16_t fcode, bool first, const std::uint8_t* bytes,
                                    std::size_t count);
// The acknowledgement of a received packet: type 5, never answered.
std::int32_t VCORE_AckSpeechPacket(VapiChannel* channel, std::uint16_t fcode);
std::int32_t VCORE_RecPlayOption(VapiChannel* channel, std::uint8_t option);

// One received packet into the collector: 0 when it completed a frame, -1
// when more packets are to come (or the packet was refused), -68003
// without memory for the frame.
std::int32_t VCORE_HandleFrame(const GtlMessage* msg, VcoreFrameCollector* collector);

std::int32_t VCORE_StartRecording(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_StartPlaying(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_ConvertHostSpeechData(VapiChannel* channel, GtlMessage* msg);

// Duration timers of finished requests are retired rather than deleted: a
// handler completes under its channel's handler lock, which an expiry that
// is already running may be waiting for. The library frees them when it
// closes (no handler may run then).
void VCORE_RecPlayReleaseTimers();
// Those of one channel, when it is being freed: an expiry already taken
// gives up on a closing channel, so the wait for it is short.
void VCORE_RecPlayReleaseTimersOf(const VapiChannel* channel);
