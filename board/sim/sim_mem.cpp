/*
 * Keeps simulated physical memory as a list of address ranges, each backed by an anonymous memory
 * file. Map gives out shared mappings of a range's file, while Read and Write reach the same file
 * by descriptor, so both ways see the same bytes. Control turns the "mem" command's words into a
 * Read or a Write. The range list is guarded by mu_, which Map, Read and Write take themselves;
 * Control therefore calls them without holding it.
 */
#include "board/sim/sim_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "board/sim/board_conf.h"
#include "board/sim/sim_eth0.h"

namespace board::sim {

namespace {

// Owns one mapping and unmaps it at the end. A mapping stays valid after its descriptor is closed,
// so a window may outlive the SimPhysMem that made it.
class SharedWindow final : public RegisterWindow {
 public:
  SharedWindow(void* p, std::size_t n) : p_(p), n_(n) {}
  ~SharedWindow() override { munmap(p_, n_); }
  volatile std::uint32_t* Base() override { return static_cast<volatile std::uint32_t*>(p_); }
  std::size_t Size() const override { return n_; }
 private:
  void* p_;
  std::size_t n_;
};

// Rounds up to whole pages: with 4096-byte pages, 0x00100800 becomes 0x101000 and 0x1000 stays as
// it is.
std::size_t PageUp(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

// The register window and the eth0 driver's two memory areas (+11).
SimPhysMem::SimPhysMem() {
  for (auto [base, len] : {std::pair<std::uint32_t, std::size_t>{0x10000000u, 0x200000u},
                           {kArea0Address, kArea0Length}, {kArea1Address, kArea1Length}}) {
    const int fd = memfd_create("tkrb-physmem", MFD_CLOEXEC);
    // A range whose file cannot be made is left out; Read and Write then refuse its addresses
    // until a Map creates one.
    if (fd < 0) continue;
    len = PageUp(len);
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
      close(fd);
      continue;
    }
    ranges_.push_back({base, len, fd});
  }
}

SimPhysMem::~SimPhysMem() {
  for (const Range& r : ranges_) close(r.fd);
}

// Needs mu_ held, and the pointer is good only until ranges_ grows. The test subtracts instead of
// adding phys and len, so it cannot wrap near the top of the address space.
SimPhysMem::Range* SimPhysMem::Find(std::uint32_t phys, std::size_t len) {
  for (Range& r : ranges_)
    if (phys >= r.base && phys - r.base < r.len && len <= r.len - (phys - r.base)) return &r;
  return nullptr;
}

std::unique_ptr<RegisterWindow> SimPhysMem::Map(std::uint32_t phys, std::size_t len, bool writable) {
  std::lock_guard lk(mu_);
  Range* r = Find(phys, len);
  if (!r) {
    // Memory nobody described: a range of its own, from then on shared.
    const int fd = memfd_create("tkrb-physmem", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(PageUp(len))) != 0) {
      close(fd);
      return nullptr;
    }
    ranges_.push_back({phys, PageUp(len), fd});
    r = &ranges_.back();
  }
  const auto off = static_cast<off_t>(phys - r->base);
  // mmap takes only page-aligned file offsets, and the offset counts from the range's base: with
  // 4096-byte pages, base + 0x1000 maps and base + 0x10 gives EINVAL.
  if (len == 0 || off % sysconf(_SC_PAGESIZE) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, len, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, r->fd, off);
  if (p == MAP_FAILED) return nullptr;
  return std::make_unique<SharedWindow>(p, len);
}

bool SimPhysMem::Read(std::uint32_t phys, std::size_t count, std::vector<std::uint32_t>* out) {
  std::lock_guard lk(mu_);
  const Range* r = phys % 4 == 0 ? Find(phys, count * 4) : nullptr;
  if (!r) return false;
  out->assign(count, 0);
  return pread(r->fd, out->data(), count * 4, phys - r->base) == static_cast<ssize_t>(count * 4);
}

bool SimPhysMem::Write(std::uint32_t phys, const std::vector<std::uint32_t>& words) {
  std::lock_guard lk(mu_);
  const Range* r = phys % 4 == 0 ? Find(phys, words.size() * 4) : nullptr;
  if (!r) return false;
  const auto n = static_cast<ssize_t>(words.size() * 4);
  return pwrite(r->fd, words.data(), words.size() * 4, phys - r->base) == n;
}

std::string SimPhysMem::Control(const std::vector<std::string>& w) {
  const bool set = w.size() >= 2 && w[1] == "set";
  // Index of the address word: "mem 10000000 4" has it at 1, "mem set 10000000 1 2" at 2 with the
  // values from 3 on.
  const std::size_t at = set ? 2 : 1;
  std::uint32_t addr = 0;
  if (w.size() <= at || !ParseHex(w[at], 0xFFFFFFFF, &addr))
    return "error usage: mem ADDR [COUNT] | mem set ADDR WORD... (hex)\n";
  if (set) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = at + 1; i < w.size(); ++i) {
      std::uint32_t v = 0;
      // The words are parsed in full before Write runs, so one bad word leaves the memory
      // unchanged.
      if (!ParseHex(w[i], 0xFFFFFFFF, &v)) return "error bad word: " + w[i] + "\n";
      words.push_back(v);
    }
    if (words.empty()) return "error usage: mem set ADDR WORD...\n";
    return Write(addr, words) ? "ok\n" : "error outside the physical memory\n";
  }
  std::uint32_t count = 1;
  if (w.size() > 2 && !ParseDecimal(w[2], 1, 0x10000, &count)) return "error bad count (1..65536)\n";
  std::vector<std::uint32_t> words;
  if (count == 0 || !Read(addr, count, &words)) return "error outside the physical memory\n";
  std::string t = "ok words=";
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Room for a comma, eight digits and the NUL, 10 bytes in all.
    char b[12];
    std::snprintf(b, sizeof b, "%s%08" PRIx32, i ? "," : "", words[i]);
    t += b;
  }
  return t + "\n";
}

}  // namespace board::sim
