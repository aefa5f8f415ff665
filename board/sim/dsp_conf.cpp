/*
 * Simulates the DSP's conference commands on a table of conferences and their participants.
 * Handles picks out the records meant for it, Apply carries one out, and Lines prints the table.
 * Apply writes status only on failure, so the caller sets the success value beforehand; new or
 * removed numbers go into extra. Participants share their numbers with the caller's channel table,
 * so both must change together.
 */
#include "board/sim/dsp_conf.h"

#include <cstdio>

namespace board::sim {
namespace {

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
  return b;
}

}  // namespace

// The range test relies on the conference codes lying between kCreateConference and
// kConferenceParams; a code added outside it would not get here. A length of 0 is the raw layout
// and is left out.
bool DspConf::Handles(const CsmeRecord& c) {
  return c.length != 0 && c.cls == 6 && c.type == 0 && c.fcode >= kCreateConference && c.fcode <= kConferenceParams;
}

// Finds a participant by channel alone, which works because a number in use is not handed out
// again. index is written only on success.
DspConf::Conference* DspConf::Owner(std::uint16_t channel, std::uint16_t* index) {
  for (auto& [i, conf] : conf_) {
    if (conf.participants.count(channel) != 0) {
      *index = i;
      return &conf;
    }
  }
  return nullptr;
}

void DspConf::Apply(const CsmeRecord& c, std::uint16_t* status, std::vector<std::uint16_t>* extra,
                    const ChannelTable& channels) {
  // Parameters start at the second word, and those beyond word_count read as 0: with a word_count
  // of 3, param(0) and param(1) are real and param(2) is 0.
  auto param = [&](std::size_t k) -> std::uint16_t { return k + 1 < c.word_count ? c.words[k + 1] : 0; };
  auto find = [&](std::uint16_t index) -> Conference* {
    auto it = conf_.find(index);
    return it == conf_.end() ? nullptr : &it->second;
  };
  // The participant named by (channel, index) in that conference.
  auto member = [&](std::uint16_t channel, std::uint16_t index) -> Participant* {
    Conference* conf = find(index);
    if (conf == nullptr) return nullptr;
    auto it = conf->participants.find(channel);
    return it == conf->participants.end() ? nullptr : &it->second;
  };
  switch (c.fcode) {
    case kCreateConference: {
      // Takes the lowest free index, so a destroyed conference's index is used again: with 0, 1
      // and 3 taken, the next is 2.
      std::uint16_t i = 0;
      while (i < kConferences && conf_.count(i) != 0) ++i;
      if (i == kConferences) {
        *status = kNoRoom;
        return;
      }
      // Only the two lowest bits are kept, so 7 is stored as 3.
      conf_[i].flags = static_cast<std::uint16_t>(param(0) & 3);
      extra->push_back(i);
      return;
    }
    case kDestroyConference: {
      // A conference that still has participants is refused as busy; erasing it would leave their
      // channels in use with no owner to free them.
      Conference* conf = find(param(0));
      if (conf == nullptr) {
        *status = kUnknown;
      } else if (!conf->participants.empty()) {
        *status = kBusy;
      } else {
        conf_.erase(param(0));
      }
      return;
    }
    case kCreateParticipant: {
      const std::uint16_t kind = param(0);
      Conference* conf = find(param(2));
      // Checked before the conference, so a bad kind reports kBadValue even if the conference is
      // unknown too.
      if (kind > 1) {
        *status = kBadValue;
        return;
      }
      if (conf == nullptr) {
        *status = kUnknown;
        return;
      }
      // The same numbers as the channel-create command hands out, so that
      // connection ids and channels still differ.
      std::uint16_t n = 10;
      while (n < kParticipantLimit && channels.used(n)) ++n;
      if (n == kParticipantLimit) {
        *status = kNoRoom;
        return;
      }
      conf->participants[n] = Participant{kind, param(1), 0, 0, 0};
      channels.add(n, param(1));
      extra->push_back(n);
      return;
    }
    case kDestroyParticipant: {
      const std::uint16_t ch = param(0);
      const std::uint16_t want = param(1);
      std::uint16_t index = 0;
      // The search goes by channel because the index given may be 0xFFFF; any other index must
      // match the conference found.
      Conference* conf = Owner(ch, &index);
      // 0xFFFF: the library no longer knows the conference.
      if (conf == nullptr || (want != 0xFFFF && want != index)) {
        *status = kUnknown;
        return;
      }
      conf->participants.erase(ch);
      channels.remove(ch);
      extra->push_back(ch);
      return;
    }
    case kMuteParticipant: {
      Participant* p = member(param(0), param(1));
      if (p == nullptr) {
        *status = kUnknown;
        return;
      }
      p->mute = param(2);
      return;
    }
    case kHoldParticipant: {
      Participant* p = member(param(0), param(1));
      const std::uint16_t state = param(2);
      const std::uint16_t source = param(3);
      if (p == nullptr) {
        *status = kUnknown;
        return;
      }
      // State 2 needs a source that is another participant of the same conference. States 0 and 1
      // ignore the source, and 0 is stored for it.
      if (state > 2 || (state == 2 && (source == param(0) || member(source, param(1)) == nullptr))) {
        *status = kBadValue;
        return;
      }
      p->hold = state;
      p->hold_source = state == 2 ? source : 0;
      return;
    }
    case kConferenceParams: {
      Conference* conf = find(param(0));
      if (conf == nullptr) {
        *status = kUnknown;
        return;
      }
      conf->params_set = true;
      conf->send = param(1);
      // Every value is rewritten, so those a short command leaves out become 0 and do not keep
      // their earlier setting.
      for (std::size_t k = 0; k < conf->values.size(); ++k) conf->values[k] = param(2 + k);
      return;
    }
    default: return;
  }
}

// One line per conference, such as "conf=0 flags=3 params=0 participants=000a:1:m0:h0": channel in
// hex, kind, mute and hold. Further participants follow after commas; with none, the line ends at
// the equals sign.
std::vector<std::string> DspConf::Lines() const {
  std::vector<std::string> lines;
  for (const auto& [i, conf] : conf_) {
    std::string l = "conf=" + std::to_string(i) + " flags=" + std::to_string(conf.flags) +
                    " params=" + (conf.params_set ? "1" : "0") + " participants=";
    bool first = true;
    for (const auto& [ch, p] : conf.participants) {
      if (!first) l += ",";
      first = false;
      l += Hex4(ch) + ":" + std::to_string(p.kind) + ":m" + std::to_string(p.mute) + ":h" + std::to_string(p.hold);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace board::sim
