#include "board/sim/sim_relay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/sim/board_conf.h"

namespace board::sim {
namespace {

class SimRelay final : public RelayDevice {
 public:
  explicit SimRelay(std::shared_ptr<SimRelayDriver> d) : d_(std::move(d)) {}
  int ThreadText(std::int32_t n, std::span<char> text, std::uint32_t* length) override {
    return d_->Request17(n, text, length);
  }
 private:
  std::shared_ptr<SimRelayDriver> d_;
};

}  // namespace

std::unique_ptr<RelayDevice> SimRelayDriver::Open(std::shared_ptr<SimRelayDriver> self) {
  if (const int e = self->faults_.Open()) {
    errno = e;
    return nullptr;
  }
  return std::make_unique<SimRelay>(std::move(self));
}

std::string SimRelayDriver::ThreadText(std::int32_t n) {
  char head[64];
  std::snprintf(head, sizeof head, "relay threads (%d)\n", static_cast<int>(n));
  std::string t = head;
  for (int i = 0; i < 4; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  rx%d: idle, 0 packets\n", i);
    t += line;
  }
  return t;
}

void SimRelayDriver::ForceTextLength(std::optional<std::uint32_t> length) {
  std::lock_guard lk(mu_);
  forced_ = length;
}

std::optional<std::uint32_t> SimRelayDriver::forced_text_length() const {
  std::lock_guard lk(mu_);
  return forced_;
}

int SimRelayDriver::Request17(std::int32_t n, std::span<char> text, std::uint32_t* length) {
  if (const int r = faults_.Take({kRelayThreadText, 0, static_cast<std::uint32_t>(text.size())})) {
    errno = EIO;
    return r;
  }
  const std::string own = ThreadText(n);
  const auto forced = forced_text_length();
  if (forced) {
    // A driver that claims more than it was given room for: the whole room
    // is text, and the answer is what it claims.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    if (!text.empty()) text[text.size() - 1] = '\n';
  } else {
    const std::size_t k = std::min(own.size(), text.size());
    std::memcpy(text.data(), own.data(), k);
  }
  if (length) *length = forced ? *forced : static_cast<std::uint32_t>(own.size());
  return 0;
}

std::string SimRelayDriver::Control(std::string_view args) {
  const auto w = SplitWords(args);
  if (!w.empty() && w[0] == "text") {
    if (w.size() == 1) {
      const auto f = forced_text_length();
      return "ok length=" + (f ? std::to_string(*f) : std::string("own")) + "\n";
    }
    std::uint32_t v = 0;
    if (w.size() == 2 && w[1] == "own") ForceTextLength(std::nullopt);
    else if (w.size() == 2 && ParseDecimal(w[1], 0, 0x7FFFFFFF, &v)) ForceTextLength(v);
    else return "error usage: relay text [LENGTH|own]\n";
    return "ok\n";
  }
  if (!w.empty() && w[0] == "fail") {
    if (w.size() == 1) {
      const auto lines = faults_.Describe();
      std::string t = "ok count=" + std::to_string(lines.size()) + "\n";
      for (const auto& l : lines) t += l + "\n";
      return t;
    }
    const bool neg = w.size() == 3 && !w[2].empty() && w[2][0] == '-';
    std::uint32_t v = 0;
    if (w.size() != 3 || w[1] != "17" || !ParseDecimal(neg ? std::string_view(w[2]).substr(1) : w[2], 0, 0x7FFFFFFF, &v) ||
        (!neg && v != 0))
      return "error usage: relay fail 17 RESULT (negative; 0 clears)\n";
    faults_.FailRequest(kRelayThreadText, neg ? -static_cast<int>(v) : 0);
    return "ok\n";
  }
  return "error usage: relay text [LENGTH|own] | relay fail [17 RESULT]\n";
}

}  // namespace board::sim
