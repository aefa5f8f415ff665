/*
 * Drives speech recording, playback and conversion on a DSP channel and builds the commands they
 * need. Each operation is a step function run once per message: VCORE_BeginStep hands over the
 * request with its state moved on by one, the switch checks the message and sends the next
 * command, and Stay keeps the state for the next message. Outgoing speech is cut into packets by a
 * play cursor; incoming packets are joined into frames by a collector. The channel's state and
 * start/stop counters are written under its semaphore. Completion only stops timers and sets them
 * aside; the release functions delete them later.
 */
#include "vapi/vcore_rec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"

using vcore_hdl::Check;

namespace {

// A timer that is stopped but not yet deleted. The channel is kept so that
// VCORE_RecPlayReleaseTimersOf can pick out the timers whose expiry would be called with it.
struct Retired {
  UtTimer* timer;
  const VapiChannel* channel;  // its expiry's argument
};
// Guards g_retired only. The release functions move entries out under it and delete the timers
// after letting go of it.
std::mutex g_retired_mu;
std::vector<Retired> g_retired;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Clears the caller's pointer once the timer is on the list, so a second call does nothing and no
// timer is listed twice.
void RetireTimer(UtTimer** t, const VapiChannel* ch) {
  if (*t == nullptr) return;
  UT_StopTimer(*t);
  std::lock_guard lk(g_retired_mu);
  g_retired.push_back({*t, ch});
  *t = nullptr;
}

// The length counts the 8-byte header plus the parameter bytes: 12 stands for two 16-bit parameter
// words.
VcoreCmd Cmd(std::uint16_t fcode, std::uint8_t type, std::uint8_t length) {
  VcoreCmd c;
  c.ucClass = VCORE_CLASS_CHANNEL;
  c.ucType = type;
  c.usFcode = fcode;
  c.ucLength = length;
  return c;
}

std::int32_t Emit(VapiChannel* ch, const VcoreCmd& c) { return VCORE_EmitCmd(VCORE_CmdChannelOf(ch), c, nullptr); }

// The packet's own length (its length byte), bounded by what was received.
std::size_t PacketLength(const GtlMessage* m) {
  // Returns 0 for a missing or too short message, and otherwise never more than was received: a
  // length byte of 200 on a 60-byte body gives 60.
  if (m == nullptr || m->body == nullptr || m->body_length < FIFO_HEADER_SIZE) return 0;
  return std::min<std::size_t>(m->body[0], m->body_length);
}

std::uint16_t FcodeOf(const GtlMessage* m) {
  return m != nullptr && m->body != nullptr && m->body_length >= 6 ? Le16(m->body + 4) : 0;
}
std::uint8_t TypeOf(const GtlMessage* m) {
  return m != nullptr && m->body != nullptr && m->body_length >= 4 ? m->body[2] : 0;
}
// Type 3 marks speech that the DSP sends by itself. Answers to our own speech packets carry the
// same two function codes, so the code alone cannot tell them apart.
bool IsSpeechIndication(const GtlMessage* m) {
  const std::uint16_t f = FcodeOf(m);
  return TypeOf(m) == 3 && (f == FC_SYNCDAT || f == FC_SYNCEOF);
}
bool IsEndMarker(const GtlMessage* m) { return VCORE_IsRecPlayEndMsg(m); }

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays 32.
std::uint32_t Padded4(std::uint32_t n) { return (n + 3u) & ~3u; }

std::uint32_t Counter(VapiChannel* ch, std::size_t which) {
  UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
  const std::uint32_t v = ch->auiRecPlayCount[which];
  UT_SemPost(ch->pstRecPlaySem);
  return v;
}

// The store is atomic although the semaphore is held, because RecPlayState reads the value without
// taking it.
void SetRecPlayState(VapiChannel* ch, std::uint32_t s) {
  UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
  std::atomic_ref(ch->uiRecPlayState).store(s);
  UT_SemPost(ch->pstRecPlaySem);
}

std::uint32_t RecPlayState(VapiChannel* ch) { return std::atomic_ref(ch->uiRecPlayState).load(); }

// At completion: the channel is idle again, and a successful end pairs one
// start with one stop of its kind.
void EndCounters(VapiChannel* ch, std::int32_t st, std::size_t starts, std::size_t stops) {
  UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
  std::atomic_ref(ch->uiRecPlayState).store(VAPI_RP_IDLE);
  if (st == 0) {
    // The zero tests keep the unsigned counters from wrapping. A stop count that wrapped, or was
    // left above zero, would look like a pending stop to the next request of that kind.
    if (ch->auiRecPlayCount[starts] != 0) --ch->auiRecPlayCount[starts];
    if (ch->auiRecPlayCount[stops] != 0) --ch->auiRecPlayCount[stops];
  }
  UT_SemPost(ch->pstRecPlaySem);
}

// Leaves the collector ready for a new frame but keeps uSpaceLeft, which belongs to the output
// buffer and not to the frame.
void FreeCollector(VcoreFrameCollector* c) {
  std::free(c->pucFrame);
  c->pucFrame = nullptr;
  c->uCollected = 0;
  c->uFrameCap = 0;
  c->ucFirst = 1;
}

// A complete frame into the caller's buffer. false when it was dropped
// for want of space.
bool StoreFrame(VcoreFrameCollector* c, std::uint8_t* buffer, std::uint32_t size) {
  const std::uint32_t f = Padded4(c->uCollected);
  // The comparison is strict, so storing a frame never brings uSpaceLeft down to 0. That value is
  // the mark for a full buffer: a frame that does not fit sets it, and the callers then store
  // nothing more, not even a smaller frame.
  if (c->uSpaceLeft > f && buffer != nullptr) {
    // The length word is rewritten to count the padded bytes behind the 8-byte frame head. For 30
    // collected bytes f is 32 and the word 24, stored as 18 00, so a reader stepping by word + 8
    // lands on the next frame. VCORE_HandleFrame collects at least 8 bytes per frame, so f - 8
    // cannot go below zero.
    const std::uint16_t word = static_cast<std::uint16_t>(f - 8);
    c->pucFrame[6] = static_cast<std::uint8_t>(word);
    c->pucFrame[7] = static_cast<std::uint8_t>(word >> 8);
    // The write position follows from the space used: with a size of 100 and 68 left, the frame
    // goes to offset 32. Padding bytes are skipped, not written.
    std::memcpy(buffer + (size - c->uSpaceLeft), c->pucFrame, c->uCollected);
    c->uSpaceLeft -= f;
    return true;
  }
  c->uSpaceLeft = 0;
  return false;
}

// The next frame of the data at the cursor: its length, 0 when none fits.
std::uint32_t NextFrame(VcorePlayCursor* cur) {
  if (cur->uDataLeft < 8) return 0;
  // The word at byte 6 counts what follows the 8-byte head, so 24 means a frame of 32 bytes. When
  // the data ends before the frame does, the cursor stays as it was and the rest is not sent. The
  // position is moved by SendNextPacket alone.
  const std::uint32_t len = static_cast<std::uint32_t>(Le16(cur->pucPos + 6)) + 8;
  if (cur->uDataLeft < len) return 0;
  cur->uFrameLeft = len;
  cur->ucFirst = 1;
  return len;
}

// Sends the next packet of the current frame and advances the cursor.
std::int32_t SendNextPacket(VapiChannel* ch, VcorePlayCursor* cur) {
  // The first packet of a frame has less room because 4 extra bytes precede its data. A remainder
  // that exactly fills the room still goes out as FC_SYNCEOF, so no empty closing packet follows.
  // The cursor moves on even when the send fails; the callers end the request in that case.
  const bool first = cur->ucFirst != 0;
  const std::size_t room = first ? VCORE_SPEECH_FIRST_BYTES : VCORE_SPEECH_LATER_BYTES;
  std::size_t n = cur->uFrameLeft;
  std::uint16_t fcode = FC_SYNCEOF;
  if (n > room) {
    n = room;
    fcode = FC_SYNCDAT;
    VCORE_HTRACE(2, "StartPlaying:Sending SyncDat Command\n");
    VCORE_HTRACE(2, "Len in Frame = %d Hdr = %d SizeLeft = %d\n", static_cast<int>(n), first ? 12 : 8,
                 static_cast<int>(cur->uFrameLeft - n));
  } else {
    VCORE_HTRACE(2, "StartPlaying:Sending SyncEof Command\n");
  }
  const std::int32_t st = VCORE_SendSpeechPacket(ch, fcode, first, cur->pucPos, n);
  cur->pucPos += n;
  cur->uFrameLeft -= static_cast<std::uint32_t>(n);
  cur->uDataLeft -= static_cast<std::uint32_t>(n);
  cur->ucFirst = 0;
  return st;
}

// Takes back the increment of VCORE_BeginStep, so the next message is handled in the state the
// step ran in.
std::int32_t Stay(VapiRequest* r) {
  --r->usState;
  return 0;
}

// A converted frame from the DSP into the caller's output buffer.
std::int32_t CollectConverted(const GtlMessage* msg, VapiConvertParams* p, VapiRequest* r) {
  VcoreFrameCollector* col = &p->stCollector;
  const std::int32_t st = VCORE_HandleFrame(msg, col);
  if (st == 0) {
    // Once the output is full, frames are still collected and freed, only not stored, so the
    // conversion runs to its end.
    if (col->uSpaceLeft != 0) StoreFrame(col, p->pucOut, p->uOutSize);
    std::free(col->pucFrame);
    col->pucFrame = nullptr;
    col->uCollected = 0;
  }
  // No memory for one frame: that frame is lost, the conversion goes on.
  return Stay(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders.

std::int32_t VCORE_RecordEnable(VapiChannel* ch) {
  VcoreCmd c = Cmd(FC_RECORD_ENABLE, 0, 12);
  c.Word(0, 1);
  c.Word(1, 0);
  return Emit(ch, c);
}

// The arguments are named by position because the operations fill them differently: recording
// passes its coding as a and its scheme as d, playback passes the scheme as a and the coding as d.
std::int32_t VCORE_RecPlayControl(VapiChannel* ch, std::uint8_t mode, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                  std::uint8_t d) {
  VcoreCmd k = Cmd(FC_RECPLAY_CONTROL, 0, 12);
  k.Word(0, static_cast<std::uint16_t>(mode | a << 8));
  // b takes the high and c the low four bits of the low byte, d the high byte: b = 1, c = 2, d = 3
  // gives 0x0312. A c above 15 would spill into b's bits.
  k.Word(1, static_cast<std::uint16_t>(((b << 4 | c) & 0xFF) | d << 8));
  return Emit(ch, k);
}

std::int32_t VCORE_SendSpeechPacket(VapiChannel* ch, std::uint16_t fcode, bool first, const std::uint8_t* bytes,
                                    std::size_t count) {
  const std::size_t head = first ? 4 : 0;
  // The limit must be checked before the length is narrowed to one byte and the data copied into
  // the command's parameter area. A null pointer is accepted only with a count of 0.
  if (count > (first ? VCORE_SPEECH_FIRST_BYTES : VCORE_SPEECH_LATER_BYTES) || (count != 0 && bytes == nullptr))
    return VAPI_ERR_INVALID_PARAM;
  VcoreCmd c = Cmd(fcode, 0, static_cast<std::uint8_t>(8 + head + count));
  if (count != 0) std::memcpy(c.aucParams.data() + head, bytes, count);
  return Emit(ch, c);
}

// Answers a speech packet from the DSP with its own function code and type 5. It does not go
// through Emit, since the request is waiting for further speech and not for a reply to this.
std::int32_t VCORE_AckSpeechPacket(VapiChannel* ch, std::uint16_t fcode) {
  VcoreCmd c = Cmd(fcode, 5, 12);
  std::uint8_t buf[16 + 4] = {};
  GtlMessage m{};
  VCORE_PlaceCmd(c, ch->usDspChannel, buf, &m);
  return VCORE_SendMsgNoReply(ch, &m);
}

std::int32_t VCORE_RecPlayOption(VapiChannel* ch, std::uint8_t option) {
  VcoreCmd c = Cmd(FC_RECPLAY_OPTION, 0, 10);
  c.aucParams[0] = option;
  return Emit(ch, c);
}

// Returns 0 when a frame is complete, VAPI_ERR_NOMEM when its buffer cannot be allocated, and -1
// both for an unusable packet and for a frame that needs more packets; callers treat -1 as "keep
// waiting". On 0 the frame stays in pucFrame and the caller has to free it.
std::int32_t VCORE_HandleFrame(const GtlMessage* msg, VcoreFrameCollector* c) {
  const std::size_t len = PacketLength(msg);
  const std::uint16_t fcode = FcodeOf(msg);
  std::size_t at = 8;
  if (c->ucFirst != 0) {
    // The frame's length word lies at frame byte 6, behind 4 bytes that are
    // not the frame's: a packet without it cannot start a frame.
    if (len < 8 + 4 + 8) {
      UT_ErrorLog(UT_MOD_VCORE, "Invalid SYNCDAT/SYNCEOF packet recieved\n");
      return -1;
    }
    at = 12;
    // The buffer is sized by the length the frame declares, which later packets cannot extend.
    const std::uint32_t frame_len = static_cast<std::uint32_t>(Le16(msg->body + at + 6)) + 8;
    std::free(c->pucFrame);
    c->pucFrame = static_cast<std::uint8_t*>(std::malloc(frame_len));
    if (c->pucFrame == nullptr) {
      UT_ErrorLog(UT_MOD_VCORE, "VCORE_HandleFrame: No Memeory available\n");
      c->uFrameCap = 0;
      c->uCollected = 0;
      return VAPI_ERR_NOMEM;
    }
    c->uFrameCap = frame_len;
    c->uCollected = 0;
  }
  if (c->pucFrame == nullptr) return -1;
  // Guards the unsigned subtraction: a packet shorter than its header would otherwise give a huge
  // count.
  const std::size_t bytes = len > at ? len - at : 0;
  // With a capacity of 32, 24 bytes collected and 12 arriving, 8 are copied and 4 dropped.
  const std::size_t fits = std::min<std::size_t>(bytes, c->uFrameCap - c->uCollected);
  if (fits < bytes)
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_HandleFrame: %u bytes beyond the frame's %u dropped\n",
                static_cast<unsigned>(bytes - fits), c->uFrameCap);
  std::memcpy(c->pucFrame + c->uCollected, msg->body + at, fits);
  c->uCollected += static_cast<std::uint32_t>(fits);
  // The function code ends the frame, not the byte count, so a finished frame can hold fewer bytes
  // than it declared. Callers pass only speech indications, so any other code here is FC_SYNCEOF.
  if (fcode == FC_SYNCDAT) {
    c->ucFirst = 0;
    return -1;
  }
  c->ucFirst = 1;
  return 0;
}

// Takes the whole list in one swap, so other threads can go on retiring timers while these are
// being deleted.
void VCORE_RecPlayReleaseTimers() {
  std::vector<Retired> t;
  {
    std::lock_guard lk(g_retired_mu);
    t.swap(g_retired);
  }
  for (const Retired& x : t) UT_DeleteTimer(x.timer);
}

void VCORE_RecPlayReleaseTimersOf(const VapiChannel* ch) {
  std::vector<Retired> t;
  {
    std::lock_guard lk(g_retired_mu);
    // Moves the other channels' entries to the front in their old order; what lies from the
    // returned position on belongs to ch and is taken off the list.
    auto mine = std::stable_partition(g_retired.begin(), g_retired.end(),
                                      [ch](const Retired& x) { return x.channel != ch; });
    t.assign(mine, g_retired.end());
    g_retired.erase(mine, g_retired.end());
  }
  for (const Retired& x : t) UT_DeleteTimer(x.timer);
}

// ---------------------------------------------------------------------------
// Recording.

std::int32_t VCORE_StartRecording(VapiChannel* ch, GtlMessage* msg) {
  // States: 1 sends the enable, 2 checks its answer and sends the record control, 3 checks that
  // and starts the clock, 4 takes speech packets until the end, and 6 waits for the answer to the
  // stop.
  static constexpr const char* kName = "VCORE_StartRecording";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  VCORE_HTRACE(2, "VCORE_StartRecording: Req state = %d, Conn = %d\n", r->usState, static_cast<int>(ch->uiConnId));
  auto* p = static_cast<VapiRecordParams*>(r->pvParams);
  // The one way out of the request. The timer, the collector and the counters are dealt with
  // first, because Finish ends the request that p and r belong to.
  auto done = [&](std::int32_t st) {
    VCORE_HTRACE(2, "VCORE_StartRecording: Completing Req (State = %d) Status = %d Conn %d\n", r->usState, st,
                 static_cast<int>(ch->uiConnId));
    if (p != nullptr) {
      RetireTimer(&p->pstTimer, ch);
      FreeCollector(&p->stCollector);
    }
    EndCounters(ch, st, VAPI_RP_REC_STARTS, VAPI_RP_REC_STOPS);
    vcore_hdl::Finish(ch, r, st);
    VCORE_HTRACE(2, "VCORE_StartRecording: Exiting with status %d\n", st);
    return st;
  };
  auto sent = [&](std::int32_t st) { return st != 0 ? done(st) : 0; };
  auto stop = [&] { return VCORE_RecPlayControl(ch, VAPI_RECPLAY_STOP, p->ucCoding, 0, p->ucSourceType, p->ucScheme); };
  if (p == nullptr) return done(VAPI_ERR_INVALID_PARAM);
  if (p->pucBuffer == nullptr && p->pfnFrameHandler == nullptr) return done(VAPI_ERR_NULL_POINTER_PASSED);

  const bool stop_pending = Counter(ch, VAPI_RP_REC_STOPS) != 0;
  // The state limit makes this branch fire once: after the stop is sent the request is seen in
  // state 6 and goes to the default case.
  if (stop_pending && RecPlayState(ch) == VAPI_RP_RECORDING && r->usState < 6) {
    // Stopped by the caller: whatever this message is (a packet, or the
    // duration's end marker), the stop goes out now and its answer ends it.
    if (p->pstTimer != nullptr) UT_StopTimer(p->pstTimer);
    // Stay lowers this to 5, and the next step raises it to 6 again.
    r->usState = 6;
    if (IsSpeechIndication(msg)) {
      if (const std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, FcodeOf(msg), 3); st != 0) return done(st);
    }
    const std::int32_t st = stop();
    return st != 0 ? done(st) : Stay(r);
  }
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      if (stop_pending) return done(0);  // stopped before it began
      p->stCollector = VcoreFrameCollector{0, p->uBufferSize, 1, nullptr, 0};
      return sent(VCORE_RecordEnable(ch));
    case 2:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECORD_ENABLE);
      // A stop that came in meanwhile ends the request with status 0; no record control has been
      // sent yet, so there is nothing to stop on the DSP.
      if (st != 0 || stop_pending) return done(st);
      return sent(VCORE_RecPlayControl(ch, VAPI_RECPLAY_RECORD, p->ucCoding, 0, p->ucSourceType, p->ucScheme));
    case 3:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL);
      if (st != 0) return done(st);
      // Set only after the DSP has confirmed, since the stop branch above relies on it. A stop
      // requested while the control was under way is therefore acted on with the next message. The
      // duration also counts from here.
      SetRecPlayState(ch, VAPI_RP_RECORDING);
      if (p->pstTimer != nullptr) UT_StartTimer(p->pstTimer, p->uDuration, VCORE_RecPlayTerminator, ch);
      return 0;
    case 4: {
      if (IsEndMarker(msg)) {
        r->usState = 5;
        return sent(stop());
      }
      if (!IsSpeechIndication(msg)) return done(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_SYNCDAT, 3));
      const std::uint16_t fcode = FcodeOf(msg);
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, fcode, 3);
      if (st != 0) return done(st);
      VCORE_AckSpeechPacket(ch, fcode);
      VcoreFrameCollector* c = &p->stCollector;
      st = VCORE_HandleFrame(msg, c);
      // Running out of memory ends a recording, whereas a conversion gives up the one frame and
      // carries on.
      if (st == VAPI_ERR_NOMEM) return done(st);
      if (st == 0) {
        if (p->pfnFrameHandler != nullptr) {
          // The frame is freed right after this call, so the handler has to copy what it wants to
          // keep. It gets the collected length without padding, and the caller's buffer is not
          // used.
          p->pfnFrameHandler(ch->uiConnId, r->ucCmdLevel, 0, c->pucFrame, c->uCollected, r->uiReqId);
        } else if (c->uSpaceLeft == 0) {
          // Full: the recording now ends only when the caller stops it.
          if (p->pstTimer != nullptr) UT_StopTimer(p->pstTimer);
        } else {
          StoreFrame(c, p->pucBuffer, p->uBufferSize);
        }
        std::free(c->pucFrame);
        c->pucFrame = nullptr;
        c->uCollected = 0;
      }
      return Stay(r);
    }
    case 5:
      // Not reached: the stop is sent from state 4, and its answer finds
      // the request in state 6.
      return done(VAPI_ERR_UNDEFINED);
    default:
      if (IsEndMarker(msg)) return Stay(r);
      if (IsSpeechIndication(msg)) {
        // Speech that was still under way when the stop went out: the stop is sent again and the
        // wait goes on. The answer to the control command gives the recording its final status.
        st = Check(msg, ch, VCORE_CLASS_CHANNEL, FcodeOf(msg), 3);
        if (st == 0) st = stop();
        return st != 0 ? done(st) : Stay(r);
      }
      return done(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL));
  }
}

// ---------------------------------------------------------------------------
// Playback.

std::int32_t VCORE_StartPlaying(VapiChannel* ch, GtlMessage* msg) {
  // States: 1 sends the play control, 2 checks its answer and sends the first packet, 3 sends one
  // packet per message received, and 5 waits for the answer to the stop.
  static constexpr const char* kName = "VCORE_StartPlaying";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  VCORE_HTRACE(2, "VCORE_StartPlaying: Req state = %d, Conn = %d\n", r->usState, static_cast<int>(ch->uiConnId));
  auto* p = static_cast<VapiPlayParams*>(r->pvParams);
  auto done = [&](std::int32_t st) {
    VCORE_HTRACE(2, "VCORE_StartPlaying: Completing Req (State = %d) Status = %d Conn %d\n", r->usState, st,
                 static_cast<int>(ch->uiConnId));
    if (p != nullptr) {
      RetireTimer(&p->pstTimer, ch);
      // The request owns the speech data, so it must come from malloc and is released on every
      // completion.
      std::free(p->pucData);
      p->pucData = nullptr;
    }
    EndCounters(ch, st, VAPI_RP_PLAY_STARTS, VAPI_RP_PLAY_STOPS);
    vcore_hdl::Finish(ch, r, st);
    VCORE_HTRACE(2, "VCORE_StartPlaying: Exiting with status %d\n", st);
    return st;
  };
  if (p == nullptr || (p->pucData == nullptr && p->uDataLen != 0)) return done(VAPI_ERR_INVALID_PARAM);
  auto stop = [&] { return VCORE_RecPlayControl(ch, VAPI_RECPLAY_STOP, p->ucScheme, p->ucSourceType, 0, p->ucCoding); };
  // Stop and wait for the control answer in state 5.
  auto stopping = [&] {
    if (p->pstTimer != nullptr) UT_StopTimer(p->pstTimer);
    // No Stay follows here, so the next message finds the request in state 5, the same state the
    // caller's stop below leads to.
    r->usState = 4;
    const std::int32_t st = stop();
    return st != 0 ? done(st) : 0;
  };
  if (Counter(ch, VAPI_RP_PLAY_STOPS) != 0 && RecPlayState(ch) == VAPI_RP_PLAYING && r->usState < 5) {
    // Stopped by the caller: the stop goes out now, whatever this message
    // is, and its answer ends the playback.
    if (p->pstTimer != nullptr) UT_StopTimer(p->pstTimer);
    r->usState = 5;
    const std::int32_t st = stop();
    return st != 0 ? done(st) : Stay(r);
  }
  VcorePlayCursor* cur = &p->stCursor;
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      st = VCORE_RecPlayControl(ch, VAPI_RECPLAY_PLAY, p->ucScheme, p->ucSourceType, 0, p->ucCoding);
      return st != 0 ? done(st) : 0;
    case 2:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL);
      if (st != 0) return done(st);
      SetRecPlayState(ch, VAPI_RP_PLAYING);
      if (p->pstTimer != nullptr) UT_StartTimer(p->pstTimer, p->uDuration, VCORE_RecPlayTerminator, ch);
      *cur = VcorePlayCursor{0, p->uDataLen, 1, p->pucData};
      // Data without one whole frame, empty data included, stops the playback at once.
      if (NextFrame(cur) == 0) return stopping();
      st = SendNextPacket(ch, cur);
      return st != 0 ? done(st) : 0;
    case 3: {
      if (IsEndMarker(msg)) {
        VCORE_HTRACE(2, "StartPlaying:VAPI_IND_STOP_REC_PLAY\n");
        return stopping();
      }
      if (cur->uFrameLeft == 0) {
        const std::uint32_t len = NextFrame(cur);
        VCORE_HTRACE(2, "BufferLen = %d\n", static_cast<int>(len));
        // A frame with only its 8-byte head also ends the playback, and data behind it is not
        // played.
        if (len == 0 || len == 8) return stopping();
      }
      st = SendNextPacket(ch, cur);
      return st != 0 ? done(st) : Stay(r);
    }
    case 4:
      return done(VAPI_ERR_UNDEFINED);  // reached only through the steps above
    default: {
      const std::uint16_t f = FcodeOf(msg);
      if (IsEndMarker(msg)) return Stay(r);
      if (f == FC_SYNCDAT || f == FC_SYNCEOF) {
        // Answers to packets sent before the stop can still arrive; each valid one makes the stop
        // go out again.
        st = Check(msg, ch, VCORE_CLASS_CHANNEL, f);
        if (st == 0) st = stop();
        return st != 0 ? done(st) : Stay(r);
      }
      return done(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL));
    }
  }
}

// ---------------------------------------------------------------------------
// Conversion: play the input, collect what comes back.

std::int32_t VCORE_ConvertHostSpeechData(VapiChannel* ch, GtlMessage* msg) {
  // Runs like playback, but the DSP's converted speech arrives between the answers to the input
  // packets. Only the answers move the input on.
  static constexpr const char* kName = "VCORE_ConvertHostSpeechData";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  VCORE_HTRACE(2, "VCORE_ConvertHostSpeechData: Req state = %d, Conn = %d\n", r->usState,
               static_cast<int>(ch->uiConnId));
  auto* p = static_cast<VapiConvertParams*>(r->pvParams);
  auto done = [&](std::int32_t st) {
    VCORE_HTRACE(2, "VCORE_ConvertHostSpeechData: Completing Req (State = %d) Status = %d Conn %d\n", r->usState, st,
                 static_cast<int>(ch->uiConnId));
    if (p != nullptr) {
      // The input copy belongs to the request and is freed here; the output buffer stays the
      // caller's. The start and stop counters take no part in a conversion, so only the state is
      // reset.
      std::free(p->pucIn);
      p->pucIn = nullptr;
      FreeCollector(&p->stCollector);
    }
    SetRecPlayState(ch, VAPI_RP_IDLE);
    vcore_hdl::Finish(ch, r, st);
    VCORE_HTRACE(2, "VCORE_ConvertHostSpeechData: Exiting with status %d\n", st);
    return st;
  };
  if (p == nullptr || (p->pucIn == nullptr && p->uInLen != 0)) return done(VAPI_ERR_INVALID_PARAM);
  // A null output is allowed with size 0: the collector then starts out full and every frame is
  // discarded.
  if (p->pucOut == nullptr && p->uOutSize != 0) return done(VAPI_ERR_NULL_POINTER_PASSED);
  VcorePlayCursor* cur = &p->stCursor;
  VcoreFrameCollector* col = &p->stCollector;
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      st = VCORE_RecPlayControl(ch, VAPI_RECPLAY_PLAY, p->ucInCoding, 0, 0, p->ucOutCoding);
      return st != 0 ? done(st) : 0;
    case 2:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL);
      if (st != 0) return done(st);
      SetRecPlayState(ch, VAPI_RP_PLAYING);
      *cur = VcorePlayCursor{0, p->uInLen, 1, p->pucIn};
      *col = VcoreFrameCollector{0, p->uOutSize, 1, nullptr, 0};
      p->iLastStatus = 0;
      if (NextFrame(cur) == 0) {
        // The answer to this stop arrives in state 5, the default case.
        r->usState = 4;
        st = VCORE_RecPlayControl(ch, VAPI_RECPLAY_STOP, p->ucInCoding, 0, 0, p->ucOutCoding);
        return st != 0 ? done(st) : 0;
      }
      st = SendNextPacket(ch, cur);
      return st != 0 ? done(st) : 0;
    case 3: {
      if (IsSpeechIndication(msg)) return CollectConverted(msg, p, r);
      const std::uint16_t f = FcodeOf(msg);
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, f == FC_SYNCDAT ? FC_SYNCDAT : FC_SYNCEOF);
      if (cur->uFrameLeft == 0) {
        const std::uint32_t len = NextFrame(cur);
        VCORE_HTRACE(2, "BufferLen = %d\n", static_cast<int>(len));
        if (len == 0 || len == 8) {
          // Input used up. The DSP's output of the last frame follows the
          // answer to it: a stop, answered behind that output, ends the
          // collecting, so the last frame is not lost.
          p->iLastStatus = st;
          r->usState = 4;
          st = VCORE_RecPlayControl(ch, VAPI_RECPLAY_STOP, p->ucInCoding, 0, 0, p->ucOutCoding);
          return st != 0 ? done(st) : 0;
        }
      }
      st = SendNextPacket(ch, cur);
      return st != 0 ? done(st) : Stay(r);
    }
    case 4:
      return done(VAPI_ERR_UNDEFINED);
    default:
      // Output may keep coming after the stop has been sent, and it is collected until the control
      // answer arrives.
      if (IsSpeechIndication(msg)) return CollectConverted(msg, p, r);
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_RECPLAY_CONTROL);
      // An error in the answer to the last input packet outranks the result of the stop.
      return done(p->iLastStatus != 0 ? p->iLastStatus : st);
  }
}
