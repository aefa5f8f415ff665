/*
 * Simulates the eth0 driver's requests in memory: VLAN tags, a time offset, a thread registry,
 * logged texts and two fixed memory areas. Open hands out a thin handle that forwards to one
 * shared driver, so handles opened on the same driver see the same state. A request takes mu_,
 * asks Injected for a planned failure, and then checks its input before it changes anything.
 * Failures come back as a non-zero result with errno set. The back-door views take the same mutex
 * and return copies.
 */
#include "board/sim/sim_eth0.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board::sim {
namespace {

// Sets errno and gives -1, so a request can refuse in one return statement.
int Refuse(int err) {
  errno = err;
  return -1;
}

// Holds no state of its own; the shared pointer keeps the driver alive as long as a handle exists.
class SimEth0 final : public Eth0Driver {
 public:
  explicit SimEth0(std::shared_ptr<SimEth0Driver> d) : d_(std::move(d)) {}
  int GetVlanTag(std::string_view ifname, std::uint16_t* tci) override { return d_->GetVlanTag(ifname, tci); }
  int SetVlanTag(std::string_view ifname, std::uint32_t word) override { return d_->SetVlanTag(ifname, word); }
  int ClearVlanTag(std::string_view ifname) override { return d_->ClearVlanTag(ifname); }
  int SetTimeOffset(std::int32_t seconds) override { return d_->SetTimeOffset(seconds); }
  int ThreadRegistry(std::uint8_t sub, ThreadRegistryBlock* block) override { return d_->ThreadRegistry(sub, block); }
  int RegistryLog(std::span<const char> text) override { return d_->RegistryLog(text); }
  int MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length) override {
    return d_->MemoryArea(area, address, length);
  }

 private:
  std::shared_ptr<SimEth0Driver> d_;
};

// The text of a block up to its first NUL.
std::string Text(std::span<const char> t) { return t.empty() ? std::string() : std::string(t.data(), strnlen(t.data(), t.size())); }

}  // namespace

std::unique_ptr<Eth0Driver> SimEth0Driver::Open(const std::shared_ptr<SimEth0Driver>& driver) {
  if (const int e = driver->faults_.Open()) {
    errno = e;
    return nullptr;
  }
  return std::make_unique<SimEth0>(driver);
}

// Runs with mu_ held, before the request's own checks, so a planned failure also wins over bad
// input. The planned result is returned as it is, not turned into -1, and errno is EIO whatever
// that result was.
int SimEth0Driver::Injected(unsigned request, std::uint8_t sub, std::uint32_t length) {
  const int r = faults_.Take({request, sub, length});
  if (r) errno = EIO;
  return r;
}

// Points into the driver, so the result may be used only while mu_ is held. Null means an unknown
// interface, while a pointer to an empty optional means a known one without a tag.
std::optional<std::uint16_t>* SimEth0Driver::Tag(std::string_view ifname) {
  if (ifname == "eth0") return &eth0_tag_;
  if (ifname == "wan0") return &wan0_tag_;
  return nullptr;
}

int SimEth0Driver::GetVlanTag(std::string_view ifname, std::uint16_t* tci) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthVlanGet)) return r;
  auto* tag = Tag(ifname);
  if (!tag) return Refuse(ENODEV);
  // Untagged is a refusal: callers take it to mean untagged frames.
  if (!*tag) return Refuse(ENODATA);
  *tci = **tag;
  return 0;
}

int SimEth0Driver::SetVlanTag(std::string_view ifname, std::uint32_t word) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthVlanSet)) return r;
  auto* tag = Tag(ifname);
  if (!tag) return Refuse(ENODEV);
  // The tag control information has 16 bits; a wider word is a caller's
  // fault the driver does not guess about.
  if (word > 0xFFFF) return Refuse(EINVAL);
  *tag = static_cast<std::uint16_t>(word);
  return 0;
}

int SimEth0Driver::ClearVlanTag(std::string_view ifname) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthVlanClear)) return r;
  auto* tag = Tag(ifname);
  if (!tag) return Refuse(ENODEV);
  // Clearing an interface that has no tag succeeds as well. A stored tag of 0 differs from no tag:
  // GetVlanTag returns the first and refuses the second.
  tag->reset();
  return 0;
}

int SimEth0Driver::SetTimeOffset(std::int32_t seconds) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthTimeOffset)) return r;
  offset_ = seconds;
  return 0;
}

int SimEth0Driver::ThreadRegistry(std::uint8_t sub, ThreadRegistryBlock* block) {
  std::lock_guard lk(mu_);
  // The fault table is asked with the size of the fixed words plus the text room the caller
  // offers.
  const std::uint32_t length = kRegistryWordsSize + static_cast<std::uint32_t>(block->text.size());
  if (const int r = Injected(kEthThreadRegistry, sub, length)) return r;
  switch (sub) {
    case kRegistryAdd: {
      std::string name = Text(block->text);
      // A text that fills kBootEnvTextSize without a NUL is refused, not cut. Equal entries are
      // not merged; each add takes one of the kRegistryCapacity places.
      if (name.size() >= kBootEnvTextSize) return Refuse(EINVAL);
      if (registry_.size() >= kRegistryCapacity) return Refuse(ENOSPC);
      registry_.push_back({block->pid, block->thread, std::move(name)});
      return 0;
    }
    case kRegistryRemove: {
      // Process id 0 names the thread alone.
      const auto n = std::erase_if(registry_, [&](const RegistryEntry& e) {
        return e.thread == block->thread && (block->pid == 0 || e.pid == block->pid);
      });
      return n ? 0 : Refuse(ENOENT);
    }
    case kRegistryGet: {
      // The caller passes the position inverted in pid: 0xFFFFFFFF asks for entry 0, 0xFFFFFFFE
      // for entry 1. A small plain pid turns into a huge position and ends in ENOENT.
      const std::uint32_t position = ~block->pid;
      if (position >= registry_.size()) return Refuse(ENOENT);
      const RegistryEntry& e = registry_[position];
      const std::size_t n = std::min(e.name.size(), block->text.size());
      std::copy_n(e.name.begin(), n, block->text.begin());
      // The NUL is written only if room is left, and answer_length does not count it.
      if (n < block->text.size()) block->text[n] = '\0';
      // This overwrites the inverted position, so a caller walking the registry must set pid again
      // before the next call.
      block->pid = e.pid;
      block->answer_length = kRegistryWordsSize + static_cast<std::uint32_t>(n);
      return 0;
    }
    default:
      return Refuse(EINVAL);
  }
}

int SimEth0Driver::RegistryLog(std::span<const char> text) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthThreadRegistry, kRegistryLog, static_cast<std::uint32_t>(text.size()))) return r;
  logged_.push_back(Text(text));
  if (logged_.size() > kLogTexts) logged_.pop_front();
  return 0;
}

int SimEth0Driver::MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kEthMemoryArea, area, 8)) return r;
  if (area > 1) return Refuse(EINVAL);
  *address = area == 0 ? kArea0Address : kArea1Address;
  *length = area == 0 ? kArea0Length : kArea1Length;
  return 0;
}

std::optional<std::uint16_t> SimEth0Driver::vlan(std::string_view ifname) const {
  std::lock_guard lk(mu_);
  // Repeats the lookup because Tag is not const. An unknown name reads the same as an untagged
  // interface here.
  if (ifname == "eth0") return eth0_tag_;
  if (ifname == "wan0") return wan0_tag_;
  return std::nullopt;
}

std::optional<std::int32_t> SimEth0Driver::time_offset() const {
  std::lock_guard lk(mu_);
  return offset_;
}

std::vector<RegistryEntry> SimEth0Driver::registry() const {
  std::lock_guard lk(mu_);
  return registry_;
}

std::vector<std::string> SimEth0Driver::logged() const {
  std::lock_guard lk(mu_);
  return {logged_.begin(), logged_.end()};
}

}  // namespace board::sim
