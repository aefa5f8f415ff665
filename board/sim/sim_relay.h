// The simulated relay driver (/dev/devNetc). So far it answers what the
// console's thread list asks of it (request 17); the relay legs, crypto and
// SRTP contexts come with the relay driver.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"
#include "board/sim/driver_faults.h"

namespace board::sim {

class SimRelayDriver {
 public:
  // A device handle on the shared driver state; nullptr with errno when an
  // open failure is set up.
  static std::unique_ptr<RelayDevice> Open(std::shared_ptr<SimRelayDriver> self);

  // The text request 17 answers for n, as the driver words it.
  static std::string ThreadText(std::int32_t n);

  // Request 17 answers this length from now on, whatever the room, and
  // fills the room with text; nullopt: the text's own length.
  void ForceTextLength(std::optional<std::uint32_t> length);
  std::optional<std::uint32_t> forced_text_length() const;
  DriverFaults& faults() { return faults_; }

  int Request17(std::int32_t n, std::span<char> text, std::uint32_t* length);

  // The control socket's "relay ..." commands (the words after "relay").
  std::string Control(std::string_view args);

 private:
  mutable std::mutex mu_;
  std::optional<std::uint32_t> forced_;
  DriverFaults faults_;
};

}  // namespace board::sim
