// The simulated eth0 driver's private requests: the VLAN tag of eth0 and
// wan0, the kernel time offset, the thread registry, the logged texts and
// the two memory areas. All of it is kernel memory: it starts empty at
// every power-on, and nothing reaches a real interface.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/sim/driver_faults.h"

namespace board::sim {

struct RegistryEntry {
  std::uint32_t pid = 0;
  std::uintptr_t thread = 0;
  std::string name;
  bool operator==(const RegistryEntry&) const = default;
};

// The memory areas the driver publishes (request +11): physical address
// and length. The lengths are not whole pages, as a driver's need not be.
inline constexpr std::uint32_t kArea0Address = 0x07F00000;
inline constexpr std::uint32_t kArea0Length = 0x00100800;
inline constexpr std::uint32_t kArea1Address = 0x07E00000;
inline constexpr std::uint32_t kArea1Length = 0x00010800;
// Registry entries the driver keeps; an add beyond is refused.
inline constexpr std::size_t kRegistryCapacity = 64;
// Logged texts kept, oldest dropped first.
inline constexpr std::size_t kLogTexts = 16;

class SimEth0Driver {
 public:
  // An open (the carrier socket): nullptr with errno when an open failure
  // is set up.
  static std::unique_ptr<Eth0Driver> Open(const std::shared_ptr<SimEth0Driver>& driver);

  // The requests, as the driver's operations.
  int GetVlanTag(std::string_view ifname, std::uint16_t* tci);
  int SetVlanTag(std::string_view ifname, std::uint32_t word);
  int ClearVlanTag(std::string_view ifname);
  int SetTimeOffset(std::int32_t seconds);
  int ThreadRegistry(std::uint8_t sub, ThreadRegistryBlock* block);
  int RegistryLog(std::span<const char> text);
  int MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length);

  // Back door.
  // The tag control information of "eth0" or "wan0"; none when untagged.
  std::optional<std::uint16_t> vlan(std::string_view ifname) const;
  std::optional<std::int32_t> time_offset() const;
  std::vector<RegistryEntry> registry() const;
  std::vector<std::string> logged() const;
  DriverFaults& faults() { return faults_; }

 private:
  std::optional<std::uint16_t>* Tag(std::string_view ifname);
  int Injected(unsigned request, std::uint8_t sub = 0, std::uint32_t length = 0);

  mutable std::mutex mu_;
  std::optional<std::uint16_t> eth0_tag_, wan0_tag_;
  std::optional<std::int32_t> offset_;
  std::vector<RegistryEntry> registry_;
  std::deque<std::string> logged_;
  DriverFaults faults_;
};

}  // namespace board::sim
