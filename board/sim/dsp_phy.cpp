/*
 * Keeps a register set for each PHY and works out the status, partner and vendor words when they
 * are read. Control, link state, abilities and partner word are the shared inputs, so a link
 * change shows in all three without an update step. Read and Write have the host's side effects;
 * Set, SetLink and Show avoid them. There is no locking here: DspSim calls in with its own mutex
 * held.
 */
#include "board/sim/dsp_phy.h"

#include <cstdio>

namespace board::sim {

DspPhy::DspPhy() = default;

DspPhy::Regs* DspPhy::At(unsigned addr) { return addr == 1 || addr == 2 ? &phy_[addr - 1] : nullptr; }
const DspPhy::Regs* DspPhy::At(unsigned addr) const { return addr == 1 || addr == 2 ? &phy_[addr - 1] : nullptr; }

// The link and completion bits are masked out of the stored word and added from the state.
// Defaults 0x7809 with the link up read 0x782D.
std::uint16_t DspPhy::Status(const Regs& r) {
  std::uint16_t s = r.abilities & ~std::uint16_t{0x0024};
  if (r.link) {
    s |= 0x0004;
    if ((r.control & 0x1000) != 0) s |= 0x0020;  // auto-negotiation complete
  }
  return s;
}

// Bits 4-2: 1 10 half, 2 100 half, 5 10 full, 6 100 full; 0 with the link
// down or nothing agreed.
std::uint16_t DspPhy::Vendor(const Regs& r) {
  if (r.pinned31) return r.reg31;
  if (!r.link) return 0;
  unsigned ind = 0;
  if ((r.control & 0x1000) != 0) {
    const std::uint16_t common = r.advert & r.partner;
    // The best common mode wins, so the order matters. Defaults 0x01E1 and 0x45E1 share 0x01E1,
    // giving ind 6 and the word 0x18.
    if ((common & 0x0100) != 0 && (r.abilities & 0x4000) != 0) ind = 6;
    else if ((common & 0x0080) != 0 && (r.abilities & 0x2000) != 0) ind = 2;
    else if ((common & 0x0040) != 0 && (r.abilities & 0x1000) != 0) ind = 5;
    else if ((common & 0x0020) != 0 && (r.abilities & 0x0800) != 0) ind = 1;
  } else {
    const bool fast = (r.control & 0x2000) != 0, full = (r.control & 0x0100) != 0;
    ind = fast ? (full ? 6 : 2) : (full ? 5 : 1);
  }
  return static_cast<std::uint16_t>(ind << 2);
}

std::uint16_t DspPhy::Read(unsigned addr, unsigned reg) {
  Regs* r = At(addr);
  if (r == nullptr) return 0xFFFF;
  switch (reg) {
    case 0: return r->control;
    case 1:
      if (r->zero_reads > 0) {
        --r->zero_reads;
        return 0;
      }
      return Status(*r);
    case 4: return r->advert;
    case 5: return Partner(*r);
    case 31: return Vendor(*r);
    default: return 0xFFFF;
  }
}

void DspPhy::Write(unsigned addr, unsigned reg, std::uint16_t value) {
  Regs* r = At(addr);
  if (r == nullptr) return;
  if (reg == 4) {
    r->advert = value;
    return;
  }
  if (reg != 0) return;
  // A reset ignores the other bits written. Link, abilities and partner survive; the pinned
  // register and pending zero reads do not.
  if ((value & 0x8000) != 0) {
    const bool link = r->link;
    const std::uint16_t abilities = r->abilities, partner = r->partner;
    *r = Regs{};
    r->link = link;
    r->abilities = abilities;
    r->partner = partner;
    return;
  }
  if ((value & 0x0200) != 0) r->zero_reads = kRestartZeroReads;
  r->control = value & ~std::uint16_t{0x0200};
}

bool DspPhy::Set(unsigned addr, unsigned reg, std::uint16_t word) {
  Regs* r = At(addr);
  if (r == nullptr) return false;
  switch (reg) {
    case 0: r->control = word; return true;
    case 1: r->abilities = word & ~std::uint16_t{0x0024}; return true;
    case 4: r->advert = word; return true;
    case 5: r->partner = word; return true;
    case 31:
      r->pinned31 = true;
      r->reg31 = word;
      return true;
    default: return false;
  }
}

bool DspPhy::SetLink(unsigned addr, bool up) {
  Regs* r = At(addr);
  if (r == nullptr) return false;
  r->link = up;
  return true;
}

std::string DspPhy::Show(unsigned addr) const {
  const Regs* r = At(addr);
  if (r == nullptr) return "";
  char b[96];
  // Status is called directly, so showing it uses up no zero read.
  std::snprintf(b, sizeof b, "reg0=%04x reg1=%04x reg4=%04x reg5=%04x reg31=%04x", r->control, Status(*r), r->advert,
                Partner(*r), Vendor(*r));
  return b;
}

}  // namespace board::sim
