/*
 * Sets up and reports the Ethernet links of two LAN ports through the MII registers of their PHYs,
 * and keeps each port's chosen mode as three bits of a number in the config store. The GW_
 * functions load or save that choice and pass it to phy_autonego or phy_set_mode, which advertise
 * the wanted modes, restart negotiation and write the outcome to the control register. Register
 * access goes through phy_read and phy_write, which retry, and waits go through one replaceable
 * sleep function, the only state held in memory.
 */
#include "platform/phy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gateway/gw_services.h"
#include "platform/clock.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/gw_trace.h"

namespace {

constexpr std::uint16_t kCtrlReset = 0x8000, kCtrlLoop = 0x4000, kCtrlSpeed = 0x2000, kCtrlAuto = 0x1000,
                        kCtrlPower = 0x0800, kCtrlIsolate = 0x0400, kCtrlRestart = 0x0200, kCtrlFull = 0x0100,
                        kCtrlColl = 0x0080;
constexpr int kRegCtrl = 0, kRegStatus = 1, kRegAdvert = 4, kRegPartner = 5, kRegVendor = 31;

std::atomic<PhySleepFn> g_sleep{nullptr};

// The pointer is loaded once and tested as a copy, so a change by another thread between test and
// call cannot make it null.
void Pause(int ms) {
  if (PhySleepFn f = g_sleep.load(); f != nullptr) f(ms);
  else SleepMs(ms);
}

const char* Key(int lan) { return lan == 0 ? "APPDB_LINKA_STATUS" : "APPDB_LINKB_STATUS"; }

// The stored value, or -1 when the key is absent.
long Stored(int lan) {
  // Only a missing key, or a negative number, counts as nothing stored. Text that is not a number
  // reads as 0, which means manual, 10 Mbit/s, half duplex.
  char v[100] = {};
  if (ConfigGetParam(Key(lan), v, sizeof v) != 0) return -1;
  return std::atol(v);
}

// Control read every 10 ms until the reset bit is clear: the last value,
// false when it stayed set.
bool WaitReset(int phy, std::uint16_t* ctrl) {
  // A PHY that does not answer reads as 0xFFFF, which has the reset bit set, so it counts as still
  // in reset until the polls run out.
  for (int i = 0; i < PHY_MAX_POLLS; ++i) {
    *ctrl = phy_read(phy, kRegCtrl);
    if ((*ctrl & kCtrlReset) == 0) return true;
    Pause(PHY_RETRY_MS);
  }
  return false;
}

// Status read every 10 ms until it is not 0.
bool WaitStatus(int phy, std::uint16_t* status) {
  for (int i = 0; i < PHY_MAX_POLLS; ++i) {
    *status = phy_read(phy, kRegStatus);
    if (*status != 0) return true;
    Pause(PHY_RETRY_MS);
  }
  return false;
}

std::uint16_t Set(std::uint16_t v, std::uint16_t bit, bool on) {
  return static_cast<std::uint16_t>(on ? v | bit : v & ~bit);
}

}  // namespace

void phy_set_sleep(PhySleepFn fn) { g_sleep.store(fn); }

// The addresses run against the port numbers: LAN 0 is PHY 2, and every other value is PHY 1.
int phy_address(int lan) { return lan == 0 ? 2 : 1; }

std::uint16_t phy_read(int phy, int reg) {
  // An MII bus on which nobody answers reads as all ones, so 0xFFFF is tried again and returned
  // when the retries are used up. PHY and register numbers have five bits: 33 would address 1.
  std::uint16_t v = Vapi_Mii_Read(phy & 0x1F, reg & 0x1F);
  for (int i = 0; i < PHY_RETRIES && v == 0xFFFF; ++i) {
    Pause(PHY_RETRY_MS);
    v = Vapi_Mii_Read(phy & 0x1F, reg & 0x1F);
  }
  return v;
}

int phy_write(int phy, int reg, std::uint16_t value) {
  // Only -1 is tried again; any other result goes straight back to the caller.
  int r = Vapi_Mii_Write(phy & 0x1F, reg & 0x1F, value);
  for (int i = 0; i < PHY_RETRIES && r == -1; ++i) {
    Pause(PHY_RETRY_MS);
    r = Vapi_Mii_Write(phy & 0x1F, reg & 0x1F, value);
  }
  return r;
}

std::uint16_t phy_lan_read(int lan, int reg) { return phy_read(phy_address(lan), reg); }
int phy_lan_write(int lan, int reg, std::uint16_t value) { return phy_write(phy_address(lan), reg, value); }

// Standard PHYs latch this bit low, so the first read after a short drop can still say down
// although the link is back.
int phy_link_up(int lan) { return (phy_lan_read(lan, kRegStatus) & 0x0004) != 0 ? 1 : 0; }

void phy_power_down(int lan) { phy_lan_write(lan, kRegCtrl, phy_lan_read(lan, kRegCtrl) | kCtrlPower); }
void phy_power_up(int lan) {
  phy_lan_write(lan, kRegCtrl, static_cast<std::uint16_t>(phy_lan_read(lan, kRegCtrl) & ~kCtrlPower));
}
int phy_is_powered(int lan) { return (phy_lan_read(lan, kRegCtrl) & kCtrlPower) == 0 ? 1 : 0; }

int phy_autonego(int lan, int* full_io, int* speed_io) {
  const int phy = phy_address(lan);
  const bool full = full_io != nullptr && *full_io != 0;
  const bool speed = speed_io != nullptr && *speed_io != 0;
  std::uint16_t s = phy_read(phy, kRegStatus);
  std::uint16_t c = phy_read(phy, kRegCtrl);
  // Without a link nothing is negotiated: the control register is only prepared with the wishes,
  // and the caller's values stay as they were.
  if ((s & 0x0004) == 0) {
    c = static_cast<std::uint16_t>((c & ~(kCtrlLoop | kCtrlSpeed | kCtrlPower | kCtrlIsolate | kCtrlFull | kCtrlColl)) |
                                   kCtrlAuto | (full ? kCtrlFull : 0) | (speed ? kCtrlSpeed : 0));
    phy_write(phy, kRegCtrl, c);
    return -1;
  }
  phy_write(phy, kRegCtrl, c | kCtrlReset);
  // c is read anew here, so the following changes build on what the PHY holds after its reset and
  // not on the earlier value.
  if (!WaitReset(phy, &c)) return -4;
  c = static_cast<std::uint16_t>((c & ~(kCtrlLoop | kCtrlPower | kCtrlIsolate | kCtrlColl)) | kCtrlAuto);
  phy_write(phy, kRegCtrl, c);
  s = phy_read(phy, kRegStatus);
  if ((s & 0x0008) == 0) return -2;
  // Offers only what the PHY can do and the caller allows. With every ability and both wishes the
  // value grows to 0x01E1; with full duplex but not 100 Mbit/s it is 0x0061.
  std::uint16_t adv = 0x0001;
  if ((s & 0x2000) != 0 && speed) {
    adv |= 0x0080;
    if ((s & 0x4000) != 0 && full) adv |= 0x0100;
  }
  if ((s & 0x0800) != 0) {
    adv |= 0x0020;
    if ((s & 0x1000) != 0 && full) adv |= 0x0040;
  }
  phy_write(phy, kRegAdvert, adv);
  phy_write(phy, kRegCtrl, c | kCtrlRestart);
  Pause(PHY_SETTLE_MS);
  std::uint16_t s2 = 0;
  if (!WaitStatus(phy, &s2)) return -4;
  const std::uint16_t p = phy_read(phy, kRegPartner);
  if ((p & 0x2000) != 0) return -3;
  c = phy_read(phy, kRegCtrl);
  // The partner must have both acknowledged (0x4000) and offered 100 Mbit/s (0x0080). A partner
  // value of 0x45E1 passes, 0x4061 does not.
  const bool fast = (s2 & 0x2000) != 0 && speed && (p & 0x4080) == 0x4080;
  c = Set(c, kCtrlSpeed, fast);
  if (speed_io != nullptr) *speed_io = fast ? 1 : 0;
  // Full duplex is agreed only where 100 Mbit/s was allowed.
  const bool dup = (p & 0x4000) != 0 && full && speed &&
                   (((s2 & 0x4000) != 0 && (p & 0x0100) != 0) || ((s2 & 0x1000) != 0 && (p & 0x0040) != 0));
  c = Set(c, kCtrlFull, dup);
  if (full_io != nullptr) *full_io = dup ? 1 : 0;
  phy_write(phy, kRegCtrl, c);
  return 0;
}

// Returns 1 when done, 2 when the PHY cannot negotiate, 4 when the partner reports a fault and -1
// on a timeout. It waits for a running reset but starts none.
int phy_set_mode(int lan, int full, int speed100) {
  const int phy = phy_address(lan);
  std::uint16_t c = 0;
  if (!WaitReset(phy, &c)) return -1;
  c = static_cast<std::uint16_t>((c & ~(kCtrlLoop | kCtrlIsolate | kCtrlColl)) | kCtrlAuto);
  phy_write(phy, kRegCtrl, c);
  int result = 1;
  const std::uint16_t s = phy_read(phy, kRegStatus);
  if ((s & 0x0008) == 0) {
    result = 2;
  } else {
    c = Set(Set(c, kCtrlSpeed, speed100 != 0), kCtrlFull, full != 0);
    phy_write(phy, kRegCtrl, c);
    std::uint16_t adv = 0x0001;
    // Offers a single mode, so that a negotiating partner settles on the wanted one before
    // negotiation is switched off below. If the PHY lacks 100 Mbit/s, the offer falls back to 10.
    if ((s & 0x2000) != 0 && speed100 != 0) adv = (s & 0x4000) != 0 && full != 0 ? 0x0101 : 0x0081;
    else if ((s & 0x0800) != 0) adv = (s & 0x1000) != 0 && full != 0 ? 0x0041 : 0x0021;
    phy_write(phy, kRegAdvert, adv);
    phy_write(phy, kRegCtrl, c | kCtrlRestart);
    Pause(PHY_SETTLE_MS);
    std::uint16_t s2 = 0;
    if (!WaitStatus(phy, &s2)) return -1;
    result = (phy_read(phy, kRegPartner) & 0x2000) != 0 ? 4 : 1;
  }
  c = phy_read(phy, kRegCtrl);
  // Results 1, 2 and 4 all end here. With the auto bit cleared, the speed and duplex bits decide
  // the mode, so they are written together.
  c = Set(Set(Set(c, kCtrlSpeed, speed100 != 0), kCtrlFull, full != 0), kCtrlAuto, false);
  phy_write(phy, kRegCtrl, c);
  return result;
}

int phy_get_mode(int lan, int* full, int* speed100, int* link) {
  if (full != nullptr) *full = 0;
  if (speed100 != nullptr) *speed100 = 0;
  if (link != nullptr) *link = 0;
  int r = 0;
  if (full != nullptr || speed100 != nullptr) {
    const bool up = phy_link_up(lan) != 0;
    // Bits 2 to 4 hold the mode in use: 0x0018 gives 6, which is 100 Mbit/s full duplex; 5 is 10
    // Mbit/s full, 1 and 2 are the half-duplex ones.
    const int ind = (phy_lan_read(lan, kRegVendor) >> 2) & 7;
    if (up && (ind == 1 || ind == 2 || ind == 5 || ind == 6)) {
      if (full != nullptr) *full = ind >= 5 ? 1 : 0;
      if (speed100 != nullptr) *speed100 = ind == 2 || ind == 6 ? 1 : 0;
    } else if (up && ind == 3) {
      r = -3;
    } else if (up && ind == 4) {
      r = -4;
    } else {
      // With the link down, or with an indication of 0 or 7, the configured bits are reported in
      // place of a measured mode, and the result is still 0.
      const std::uint16_t c = phy_lan_read(lan, kRegCtrl);
      if (full != nullptr) *full = (c & kCtrlFull) != 0 ? 1 : 0;
      if (speed100 != nullptr) *speed100 = (c & kCtrlSpeed) != 0 ? 1 : 0;
    }
  }
  if (link != nullptr) *link = phy_link_up(lan);
  return r;
}

int GW_GetPHYConfig(int lan, int* auto_nego, int* full, int* speed100) {
  long v = Stored(lan);
  // Nothing stored means all three bits: auto-negotiation, full duplex, 100 Mbit/s.
  if (v < 0) v = 7;
  if (auto_nego != nullptr) *auto_nego = (v & 1) != 0 ? 1 : 0;
  if (full != nullptr) *full = (v & 2) != 0 ? 1 : 0;
  if (speed100 != nullptr) *speed100 = (v & 4) != 0 ? 1 : 0;
  return 1;
}

void GW_SavePHYConfig(int lan, int auto_nego, int full, int speed100) {
  const long old = Stored(lan);
  // Higher bits of the stored number are kept: 13 saved as manual, 10 Mbit/s, half duplex becomes
  // 8.
  const long v = ((old < 0 ? 0 : old) & ~7L) | (auto_nego != 0 ? 1 : 0) | (full != 0 ? 2 : 0) | (speed100 != 0 ? 4 : 0);
  // An unchanged value costs no write or commit. A missing key is written even when the new value
  // is 0.
  if (old >= 0 && v == old) return;
  char t[24];
  std::snprintf(t, sizeof t, "%ld", v);
  ConfigSetParam(Key(lan), t);
  ConfigCommit();
  GW_TRACE(GW_LOG_DEBUG, "GW_SavePHYConfig : %s = %s\r\n", Key(lan), t);
}

void GW_ShowPHYStatus(int lan) {
  int a = 0, f = 0, s = 0;
  GW_GetPHYConfig(lan, &a, &f, &s);
  if (a != 0) con_printf(" Configuration: %s%s%s\n\r", "AutoNego", "", "");
  else con_printf(" Configuration: %s%s%s\n\r", "Manual", s != 0 ? "/100Mbps" : "/10Mbps", f != 0 ? "/FULL" : "/HALF");
  con_printf("     DSP link : %s\n\r", phy_link_up(lan) != 0 ? "UP" : "DOWN");
  int full = 0, speed = 0, link = 0;
  const int r = phy_get_mode(lan, &full, &speed, &link);
  if (r == 0)
    con_printf(" Link Status  : %s\n\r Speed Select : %s\n\r Duplex Mode  : %s\n\r", link != 0 ? "UP" : "DOWN",
               speed != 0 ? "100Mbps" : "10Mbps", full != 0 ? "FULL" : "HALF");
  else if (r == -3) con_printf("Device is in default operation!\n\r");
  else con_printf("Unknown state is returned!\n\r");
}

void GW_SetPHYAutoNego(int lan) {
  con_printf(" starting the AutoNego...\n\r");
  // Saved before negotiating, so the choice stands even when there is no link now.
  GW_SavePHYConfig(lan, 1, 1, 1);
  int full = 1, speed = 1;
  const int r = phy_autonego(lan, &full, &speed);
  if (r == -1) {
    con_printf(" phy is in link-donw state!\n\r");
  } else if (r != 0) {
    con_printf(" error during auto-nego. process\n\r");
  } else {
    con_printf(" End of AutoNego\n\r");
    GW_ShowPHYStatus(lan);
  }
}

void GW_SetPHYManual(int lan, int full, int speed100) {
  // -1 in either value means no choice was made, so neither the store nor the PHY is touched.
  if (full == -1 || speed100 == -1) return;
  GW_SavePHYConfig(lan, 0, full, speed100);
  con_printf("updating...\n\r");
  if (phy_set_mode(lan, full, speed100) < 0) {
    con_printf("device fail!\n\r");
    return;
  }
  GW_ShowPHYStatus(lan);
}

void GW_SetPHYMode(int lan, int auto_nego, int full, int speed100) {
  if (auto_nego != 0) GW_SetPHYAutoNego(lan);
  else GW_SetPHYManual(lan, full, speed100);
}

void GW_InitLanLink() {
  int a = 0, f = 0, s = 0;
  GW_GetPHYConfig(0, &a, &f, &s);
  // Only a manual choice is applied at start; with auto-negotiation, also the default, the PHY is
  // left as it is.
  if (a != 0) return;
  con_printf("[INIT_SYS] LAN%d, manual link setup(%dMbps/%s)...\n\r", 0, s != 0 ? 100 : 10, f != 0 ? "Full" : "Half");
  phy_set_mode(0, f, s);
}
