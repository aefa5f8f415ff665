// The simulated DSP's conference tables: 64 conferences, each with the
// participant channels joined to it. The DSP (dsp_sim.*) hands every
// conference command (class 6, type 0, 0x9310 to 0x9316) to Apply, under its
// own lock; participant channels are taken from and given back to the DSP's
// channel table, so that the option commands sent on them are kept there
// like any channel's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"

namespace board::sim {

class DspConf {
 public:
  static constexpr std::uint16_t kConferences = 64;
  // Participant channels lie below this number (the library files a
  // participant in its conference's slot of its DSP channel number).
  static constexpr std::uint16_t kParticipantLimit = 128;

  // Status words of refused commands.
  static constexpr std::uint16_t kNoRoom = 0x0001;    // no free conference index or channel
  static constexpr std::uint16_t kUnknown = 0x0002;   // no such conference or participant
  static constexpr std::uint16_t kBadValue = 0x0003;  // kind, hold state or source out of range
  static constexpr std::uint16_t kBusy = 0x0004;      // the conference still has participants

  enum : std::uint16_t {
    kCreateConference = 0x9310,
    kDestroyConference = 0x9311,
    kCreateParticipant = 0x9312,
    kDestroyParticipant = 0x9313,
    kMuteParticipant = 0x9314,
    kHoldParticipant = 0x9315,
    kConferenceParams = 0x9316,
  };

  struct Participant {
    std::uint16_t kind = 0;  // 0 TDM side, 1 IP side
    std::uint16_t timeslot = 0;
    std::uint16_t mute = 0;
    std::uint16_t hold = 0;
    std::uint16_t hold_source = 0;
  };
  struct Conference {
    std::uint16_t flags = 0;  // word 0 of the create command
    bool params_set = false;
    std::uint16_t send = 0;
    std::array<std::uint16_t, 10> values{};
    std::map<std::uint16_t, Participant> participants;  // by DSP channel
  };

  // The DSP's channel table as the participant commands use it.
  struct ChannelTable {
    std::function<bool(std::uint16_t)> used;
    std::function<void(std::uint16_t channel, std::uint16_t timeslot)> add;  // a VoIP channel
    std::function<void(std::uint16_t)> remove;
  };

  static bool Handles(const CsmeRecord& c);

  // Carries out one conference command (fifo record: parameter word k is
  // words[k + 1]). A refusal sets *status; the answer's words after the
  // status go to *extra (the new conference index, the participant's
  // channel).
  void Apply(const CsmeRecord& c, std::uint16_t* status, std::vector<std::uint16_t>* extra,
             const ChannelTable& channels);

  const std::map<std::uint16_t, Conference>& Conferences() const { return conf_; }
  // One line per conference, for the control socket.
  std::vector<std::string> Lines() const;

 private:
  // The conference a participant channel is in (nullptr when none).
  Conference* Owner(std::uint16_t channel, std::uint16_t* index);

  std::map<std::uint16_t, Conference> conf_;  // by conference index
};

}  // namespace board::sim
