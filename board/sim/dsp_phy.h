// The two LAN PHYs behind the simulated DSP's MDIO bus (addresses 1 and 2):
// the clause-22 registers 0, 1, 4, 5 and the vendor status register 31.
// Every other address or register reads 0xFFFF, as a bus with nothing on
// it does, and takes no write.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace board::sim {

class DspPhy {
 public:
  DspPhy();

  // A register access from the host (the MII commands): reset (control bit
  // 15) and restart (bit 9) clear themselves; a reset brings the defaults
  // back; after a restart the status register reads 0 for the next
  // kRestartZeroReads reads. Status, partner and register 31 are read-only.
  std::uint16_t Read(unsigned addr, unsigned reg);
  void Write(unsigned addr, unsigned reg, std::uint16_t value);

  // The back door (control commands): a register's word as it stands, with
  // no side effect. Control: any word, a reset bit stays set until the host
  // writes control. Status: the ability bits (link and completion come from
  // the link). Register 31: held at that word until the host resets the PHY.
  bool Set(unsigned addr, unsigned reg, std::uint16_t word);
  bool SetLink(unsigned addr, bool up);
  // "reg0=HHHH reg1=HHHH reg4=HHHH reg5=HHHH reg31=HHHH", or "" for an
  // address without a PHY.
  std::string Show(unsigned addr) const;

  static constexpr unsigned kRestartZeroReads = 3;
  static constexpr std::uint16_t kControl = 0x3100;    // 100 Mbit/s, auto-negotiation, full duplex
  static constexpr std::uint16_t kAbilities = 0x7801;  // 100/10 full and half, extended registers
  static constexpr std::uint16_t kAnAble = 0x0008;
  static constexpr std::uint16_t kAdvert = 0x01E1;
  static constexpr std::uint16_t kPartner = 0x45E1;    // acknowledge, next page, all four modes

 private:
  struct Regs {
    std::uint16_t control = kControl;
    std::uint16_t abilities = kAbilities | kAnAble;
    std::uint16_t advert = kAdvert;
    std::uint16_t partner = kPartner;
    bool link = true;
    unsigned zero_reads = 0;
    bool pinned31 = false;
    std::uint16_t reg31 = 0;
  };
  Regs* At(unsigned addr);
  const Regs* At(unsigned addr) const;
  static std::uint16_t Status(const Regs& r);
  static std::uint16_t Partner(const Regs& r) { return r.link ? r.partner : 0; }
  static std::uint16_t Vendor(const Regs& r);
  std::array<Regs, 2> phy_;  // addresses 1 and 2
};

}  // namespace board::sim
