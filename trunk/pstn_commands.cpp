// The outgoing side of the trunk lines: the call server's line commands and
// the off-hook states that carry them out (the wait between a seize and a
// starting ring, talking with its pulse dial queue, pulses, pause, flash,
// release and its guard time, the ground-start acknowledges).
#include <algorithm>

#include "trunk/pstn_line.h"
#include "trunk/pstn_qmx.h"

// Runs the off-hook side of the trunk ports as a state machine. A command looks at the port's
// state, changes pxHandset, the relay bits or the dial queue, and returns. PSTN_UpdateOffHookState
// then takes one step per call for that port, counting dwStateTimer down until the next state is
// due. Dial codes wait as two nibbles in g_aucPulseDialQueue and are taken up only in
// TALK_OUTGOING_STATE, so one digit's pulses and pause end before the next digit begins. Outcomes
// go back through pstn::Report, not through return values.
const std::uint8_t g_aucPulseBreak[PSTN_PULSE_RATES] = {11, 12, 5, 6};
// The three tables hold countdown loads. A state lasts one tick longer than its load, since the
// step that finds 0 is the one that leaves: row 0 gives 12 ticks of break, 8 of make and 160 of
// pause.
const std::uint8_t g_aucPulseMake[PSTN_PULSE_RATES] = {7, 6, 3, 2};
const std::uint8_t g_aucPulseIdp[PSTN_PULSE_RATES] = {159, 159, 75, 75};

namespace {

// Relaxed order keeps each access atomic but orders nothing around it, so a reader must not take
// one variable's new value as proof of another's.
constexpr auto kRlx = std::memory_order_relaxed;
// Below this a flash's countdown never passes 4 again and the loop would
// stay open after FLASHDONE.
constexpr std::uint16_t kMinFlash = 6;
// In a queue nibble 1 to 10 are pulse counts, so the special codes start at 11 and must stay
// within four bits.
constexpr std::uint8_t kDialCodeToDtmf = 11;
constexpr std::uint8_t kDialCodeDone1 = 12;
constexpr std::uint8_t kDialCodePause = 13;
constexpr std::uint8_t kDialCodeDone2 = 14;
constexpr std::uint8_t kDialCodeFlash = 15;

// Rate runs at every edge of a pulse train; this flag keeps a bad rate from filling the trace.
std::uint8_t g_abPulseRateTraced[PSTN_PORTS] = {};

// The row of the pulse tables: a rate the attribute stored beyond the
// tables dials with row 0.
int Rate(int port) {
  const std::uint8_t r = PulseRate[port];
  if (r < PSTN_PULSE_RATES) return r;
  if (!g_abPulseRateTraced[port]) {
    g_abPulseRateTraced[port] = 1;
    PSTN_LINE_TRACE("PulseRate[%d] = %d beyond the pulse tables : rate 0\r\n", port, r);
  }
  return 0;
}

// Drops the current digit and brings the waiting one down: 0x23 becomes 0x02, and 0x02 becomes 0,
// the empty queue.
void ShiftQueue(int port) { g_aucPulseDialQueue[port] = static_cast<std::uint8_t>(g_aucPulseDialQueue[port] >> 4); }

void TalkOutgoingStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (CidDetFlags[port].bCidDetOn) {
    pstn::CidDetectOff(port, true);
    CidDetFlags[port].bCidDetUsed = 0;
  }
  // A low nibble of 0 means the whole queue is empty, because a used-up digit is shifted out at
  // once.
  const std::uint8_t d = g_aucPulseDialQueue[port] & 0x0F;
  if (d == 0) return;
  // A pulse digit stays in the queue, as PULSE_MAKE_STATE uses its nibble as the pulse counter.
  if (d <= 10) {
    pstn::Mute(port);
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : TALK_OUTGOING_STATE >> MUTE_BREAK_STATE $$$$$$$$\r\n", pstn::Tick());
    h.oLineState = MUTE_BREAK_STATE;
    h.dwStateTimer = 4;
    return;
  }
  // The special codes leave the queue before they act, or the next talking step would carry them
  // out again.
  ShiftQueue(port);
  switch (d) {
    case kDialCodeToDtmf: g_ucToneSwitch |= PSTN_PortBit(port); return;
    case kDialCodeDone1:
    case kDialCodeDone2: pstn::Report(port, EVT_PSTN_DIALDONE); return;
    case kDialCodePause:
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : TALK_OUTGOING_STATE >> PAUSE_STATE $$$$$$$$$$\r\n", pstn::Tick());
      h.oLineState = PAUSE_STATE;
      h.dwStateTimer = g_awPauseTime[port];
      return;
    case kDialCodeFlash:
    default:
      pstn::Mute(port);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : TALK_OUTGOING_STATE >> FLASH_MUTE_STATE $$$$$$\r\n", pstn::Tick());
      h.oLineState = FLASH_MUTE_STATE;
      h.dwStateTimer = 8;
      return;
  }
}

void TalkWaitStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (!pstn::RingTick(port)) {
    // On entry the timer still holds the ring ticks counted before the seize. Silence counts them
    // back down, so 15 ring ticks need 15 silent ones before the connect.
    if (h.wRingOnTimer != 0) {
      --h.wRingOnTimer;
      return;
    }
    pstn::Report(port, EVT_PSTN_CONNECT);
    pstn::SeizeLoop(port);
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : TALK_WAIT_STATE >> TALK_OUTGOING_STATE $$$$$$$\r\n", pstn::Tick());
    h.oLineState = TALK_OUTGOING_STATE;
    SetSicofiLineMode(port, 3);
    return;
  }
  // Ringing that resumes counts on from the same value; past tmRingDetect the incoming call wins
  // over the seize.
  if (++h.wRingOnTimer <= tmRingDetect) return;
  g_ucRingEvtSent |= PSTN_PortBit(port);
  // The reject answers the pending seize and has to precede the ring that announces the call.
  pstn::Report(port, EVT_PSTN_REJECT);
  pstn::Report(port, EVT_PSTN_RING);
  PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : TALK_WAIT_STATE >> RING_ACTIVEON_STATE $$$$$$$$\r\n", pstn::Tick());
  h.oLineState = RING_ACTIVEON_STATE;
}

// The exit of a timed state once its timer is 0.
void TimedExit(int port) {
  PstnHandset& h = pxHandset[port];
  // This range test relies on the enum keeping the pulse and pause states together between these
  // two. Other states skip Rate, so a flash or release never traces a bad pulse rate.
  const int rate = (h.oLineState >= MUTE_BREAK_STATE && h.oLineState <= PAUSE_STATE) ? Rate(port) : 0;
  switch (h.oLineState) {
    case MUTE_BREAK_STATE:
      pstn::LoopOpen(port);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : MUTE_BREAK_STATE >> PULSE_BREAK_STATE $$$$$$$$\r\n", pstn::Tick());
      h.oLineState = PULSE_BREAK_STATE;
      h.dwStateTimer = g_aucPulseBreak[rate];
      return;
    case PULSE_BREAK_STATE:
      pstn::LoopClose(port);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : PULSE_BREAK_STATE >> PULSE_MAKE_STATE $$$$$$$$$$\r\n", pstn::Tick());
      h.oLineState = PULSE_MAKE_STATE;
      h.dwStateTimer = g_aucPulseMake[rate];
      return;
    case PULSE_MAKE_STATE: {
      std::uint8_t& q = g_aucPulseDialQueue[port];
      // Only the low nibble counts down; the waiting digit above it must survive. With 3 current
      // and 2 waiting the queue goes 0x23, 0x22, 0x21, 0x20, and the shift then leaves 0x02.
      q = static_cast<std::uint8_t>((q & 0xF0) | (((q & 0x0F) - 1) & 0x0F));
      if (q & 0x0F) {
        pstn::LoopOpen(port);
        PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : PULSE_MAKE_STATE >> PULSE_BREAK_STATE $$$$$$$$\r\n",
                        pstn::Tick());
        h.oLineState = PULSE_BREAK_STATE;
        h.dwStateTimer = g_aucPulseBreak[rate];
        return;
      }
      pstn::Unmute(port);
      ShiftQueue(port);
      h.dwStateTimer = g_aucPulseIdp[rate];
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : PULSE_MAKE_STATE >> PULSE_IDP_STATE $$$$$$$\r\n", pstn::Tick());
      h.oLineState = PULSE_IDP_STATE;
      // Reported before the inter-digit pause has run, so the next digit can be queued while the
      // line still waits.
      pstn::Report(port, EVT_PSTN_DIALDONE);
      return;
    }
    case PULSE_IDP_STATE:
      pstn::LoopClose(port);
      pstn::Unmute(port);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : PULSE_IDP_STATE >> TALK_OUTGOING_STATE $$$$$$$$\r\n", pstn::Tick());
      h.oLineState = TALK_OUTGOING_STATE;
      SetSicofiLineMode(port, 3);
      return;
    case PAUSE_STATE:
      // A dialled pause is followed by the normal inter-digit pause of the port's rate.
      h.dwStateTimer = g_aucPulseIdp[rate];
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : PAUSE_STATE >> PULSE_IDP_STATE $$$$$$$$$$\r\n", pstn::Tick());
      h.oLineState = PULSE_IDP_STATE;
      pstn::Report(port, EVT_PSTN_DIALDONE);
      return;
    case FLASH_MUTE_STATE:
      // The loop opened 5 ticks before this step and closes when the new count reaches 4, so
      // taking 1 off makes the open time equal tmFlash: 100 loads 99, and 5 + 95 = 100.
      h.dwStateTimer = static_cast<std::uint32_t>(std::max(tmFlash[port], kMinFlash) - 1);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : FLASH_MUTE_STATE >> FLASH_STATE $$$$$$$$$\r\n", pstn::Tick());
      h.oLineState = FLASH_STATE;
      return;
    case FLASH_STATE:
      pstn::Unmute(port);
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : FLASH_STATE >> TALK_OUTGOING_STATE $$$$$$$$$$$$$$$\r\n",
                      pstn::Tick());
      h.oLineState = TALK_OUTGOING_STATE;
      pstn::Report(port, EVT_PSTN_FLASHDONE);
      SetSicofiLineMode(port, 3);
      return;
    case RELEASE_STATE:
      pstn::Unmute(port);
      pstn::LoopOpen(port);
      // During the guard the loop is open and PSTN_SeizeCommand answers with a reject; the release
      // is reported only when the guard ends.
      h.dwStateTimer = tmReleaseGuard[port];
      h.oLineState = RELEASE_GUARD_STATE;
      return;
    case RELEASE_GUARD_STATE:
      pstn::Report(port, EVT_PSTN_RELEASE);
      PSTN_ResetLine(static_cast<std::uint8_t>(port));
      h.oLineState = IDLE_STATE;
      SetSicofiLineMode(port, 1);
      pstn::DestroyIfAny(port);
      return;
    case RX_RLS_ACK_STATE:
      pstn::Report(port, EVT_PSTN_RELEASE);
      PSTN_ResetLine(static_cast<std::uint8_t>(port));
      h.wRingOffTimer = 0;
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RX_RLS_ACK_STATE >> GROUND_BLOCKING_STATE $$$$$\r\n", pstn::Tick());
      h.oLineState = IDLE_STATE;
      pstn::DestroyIfAny(port);
      return;
    default:
      return;
  }
}

// The countdown of a timed state, with the loop steps taken on the way.
void TimedCount(int port) {
  PstnHandset& h = pxHandset[port];
  // The caller must have seen a nonzero timer, as an unsigned 0 would wrap here.
  --h.dwStateTimer;
  // Switching the loop at 4 keeps the relay change inside the muted time, several ticks before the
  // unmute at the state's exit.
  if (h.dwStateTimer != 4) return;
  switch (h.oLineState) {
    case FLASH_MUTE_STATE:
      if (FlashType[port] == 0) pstn::LoopOpen(port);
      return;
    case FLASH_STATE:
      if (FlashType[port] == 0) pstn::LoopClose(port);
      return;
    case RELEASE_STATE: pstn::LoopOpen(port); return;
    default: return;
  }
}

void SeizeAckStep(int port) {
  PstnHandset& h = pxHandset[port];
  h.wRingOffTimer = 0;
  // The eleventh step passes, after which the connect is reported with a one-byte body.
  if (++h.wRingOnTimer <= 10) return;
  h.wRingOnTimer = 0;
  const std::uint8_t body = 1;
  pstn::Report(port, EVT_PSTN_CONNECT, 1, &body);
  pstn::LoopClose(port);
  PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RX_SEZ_ACK_STATE >> TALK_OUTGOING_STATE $$$$$$\r\n", pstn::Tick());
  h.oLineState = TALK_OUTGOING_STATE;
  SetSicofiLineMode(port, 3);
}

void Seize(int port) {
  PstnHandset& h = pxHandset[port];
  h.dwStateTimer = 0;
  h.oDtmfOutgoing = 0;
  pstn::SeizeLoop(port);
  h.oLineState = TALK_OUTGOING_STATE;
  // The connect goes out at once, even for a CTR21 nation whose loop closes only later in the
  // countdown.
  pstn::Report(port, EVT_PSTN_CONNECT);
  if (MeteringType[port] != 0) {
    // The present detector byte becomes the baseline, so metering for the new call starts from the
    // line as it is now.
    g_aucMeterBase[PSTN_Group(port)] = g_aucMeterDet[PSTN_Group(port)];
    g_awMeterCount[port] = 0;
  }
}

// Release, flash and dialling on a line that is idle or only ringing: the
// release answer, and a ringing line back to RING_START_STATE. False when
// the state is none of those.
bool NotOffHook(int port, bool ground_start_too, bool seize_ack_too) {
  PstnHandset& h = pxHandset[port];
  switch (h.oLineState) {
    case IDLE_STATE:
    case RING_START_STATE: break;
    case GROUND_START_STATE:
      // Dialling passes false here, so a digit for a ground-start line goes on to the queue
      // instead of being answered with a release.
      if (!ground_start_too) return false;
      break;
    case RX_SEZ_ACK_STATE:
      // Only the flash passes true; a release in this state must run the full release sequence.
      if (!seize_ack_too) return false;
      break;
    case RING_ACTIVEON_STATE:
    case RING_ACTIVEOFF_STATE:
    case TALK_WAIT_STATE: h.oLineState = RING_START_STATE; break;
    case GROUND_ACTIVE_STATE:
      if (!ground_start_too) return false;
      h.oLineState = GROUND_START_STATE;
      break;
    default: return false;
  }
  pstn::Report(port, EVT_PSTN_RELEASE);
  return true;
}

}  // namespace

namespace pstn {

// Takes the line off hook for a seize. For a CTR21 nation it only mutes and starts
// g_aucCtr21SeizeCnt, whose countdown closes the loop and later unmutes; otherwise all of it
// happens here.
void SeizeLoop(int port) {
  if (IsCtr21Nation(NationCode)) {
    Mute(port);
    g_aucCtr21SeizeCnt[port] = PSTN_CTR21_SEIZE_TICKS;
    return;
  }
  LoopClose(port);
  Unmute(port);
  SetSicofiLineMode(port, 3);
}

}  // namespace pstn

// Takes one step for a port in an off-hook state and leaves other states alone. The port is not
// checked, so the caller must keep it below PSTN_PORTS.
void PSTN_UpdateOffHookState(int port) {
  PstnHandset& h = pxHandset[port];
  switch (h.oLineState) {
    case TALK_WAIT_STATE: TalkWaitStep(port); return;
    case TALK_OUTGOING_STATE: TalkOutgoingStep(port); return;
    case RX_SEZ_ACK_STATE: SeizeAckStep(port); return;
    case MUTE_BREAK_STATE:
    case PULSE_BREAK_STATE:
    case PULSE_MAKE_STATE:
    case PULSE_IDP_STATE:
    case PAUSE_STATE:
    case FLASH_STATE:
    case FLASH_MUTE_STATE:
    case RELEASE_GUARD_STATE:
    case RELEASE_STATE:
    case RX_RLS_ACK_STATE:
      if (h.dwStateTimer == 0) TimedExit(port);
      else TimedCount(port);
      return;
    default: return;
  }
}

// Returns -1 only for a port out of range; a refused seize also returns 0 and is told by
// EVT_PSTN_REJECT.
int PSTN_SeizeCommand(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  PstnHandset& h = pxHandset[port];
  switch (h.oLineState) {
    case TALK_OUTGOING_STATE:
      // A line already talking is reset first, then seized afresh as if idle.
      PSTN_ResetLine(port);
      [[fallthrough]];
    case IDLE_STATE: Seize(port); return 0;
    // No event yet: TalkWaitStep later answers this seize with a connect or a reject. A second
    // seize in the meantime withdraws it with a release.
    case RING_START_STATE: h.oLineState = TALK_WAIT_STATE; return 0;
    case TALK_WAIT_STATE:
      h.oLineState = RING_START_STATE;
      pstn::Report(port, EVT_PSTN_RELEASE);
      return 0;
    default: pstn::Report(port, EVT_PSTN_REJECT); return 0;
  }
}

// From a load of 8, TimedCount opens the loop on the fourth step and TimedExit enters the guard on
// the ninth. A release during the guard starts this sequence over.
int PSTN_ReleaseCommand(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  if (NotOffHook(port, true, false)) return 0;
  PstnHandset& h = pxHandset[port];
  pstn::Mute(port);
  h.dwStateTimer = 8;
  h.oLineState = RELEASE_STATE;
  return 0;
}

int PSTN_AnswerCommand(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  PstnHandset& h = pxHandset[port];
  PSTN_LINE_TRACE("PSTN_AnswerCommand[%d] >>> line state = %d\r\n", port, h.oLineState);
  switch (h.oLineState) {
    case RING_ACTIVEON_STATE:
    case RING_ACTIVEOFF_STATE:
    case TALK_WAIT_STATE:
    case GROUND_ACTIVE_STATE:
      // Saves the present polarity as the reference and disarms the supervision with a delay of
      // 200, before the loop closes.
      if (pstn::Sweden()) {
        g_adwPrArmDelay[port] = 200;
        g_abPrArmed[port] = 0;
        h.wPrRingTicks = 0;
        g_aucPrPolRef[port] = pstn::Polarity(port);
      }
      pstn::Report(port, EVT_PSTN_CONNECT);
      pstn::LoopClose(port);
      pstn::Unmute(port);
      SetSicofiLineMode(port, 3);
      h.dwStateTimer = 0;
      h.oLineState = TALK_OUTGOING_STATE;
      return 0;
    default: pstn::Report(port, EVT_PSTN_REJECT); return 0;
  }
}

// Uses the same state and load as dial code 15, so both flashes have the same timing and end with
// EVT_PSTN_FLASHDONE.
int PSTN_FlashCommand(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  if (NotOffHook(port, true, true)) return 0;
  PstnHandset& h = pxHandset[port];
  pstn::Mute(port);
  h.dwStateTimer = 8;
  h.oLineState = FLASH_MUTE_STATE;
  return 0;
}

// Queues one dial code for TalkOutgoingStep. The state check comes first, so an idle or ringing
// line answers with a release even when the element is malformed.
int PSTN_DialPulseCommand(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= PSTN_PORTS) return -1;
  if (NotOffHook(port, false, false)) return 0;
  // The value byte of a whole first element; anything else is code 0.
  std::uint8_t d = 0;
  if (body && length >= 3 && body[1] >= 1 && 2u + body[1] <= length) d = body[2];
  if (d == 0 || d > 15) return 0;
  // The switch to DTMF does not wait its turn: it takes effect and is reported ahead of digits
  // still queued.
  if (d == kDialCodeToDtmf) {
    g_ucToneSwitch |= PSTN_PortBit(port);
    pstn::Report(port, EVT_PSTN_DIALDONE);
    return 0;
  }
  std::uint8_t& q = g_aucPulseDialQueue[port];
  if (q & 0xF0) return 0;  // two wait already
  // The first digit goes in the low nibble and the second above it: 3 then 2 gives 0x23. A third
  // is dropped without an event, though 0 is returned.
  q = q == 0 ? d : static_cast<std::uint8_t>(q | d << 4);
  return 0;
}

// The mask is shared by the ports, so the bit is cleared with one atomic step that cannot lose
// another port's change.
int PSTN_ClearToneDetect(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  g_ucCptDetectMask.fetch_and(static_cast<std::uint8_t>(~PSTN_PortBit(port)), kRlx);
  g_aucCptKind[port].store(0, kRlx);
  return 0;
}
