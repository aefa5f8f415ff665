// Placeholder: completed by platform/ (PHY registers and LAN link modes).
// No setting is stored yet, so every port reads as a missing key does:
// auto-negotiation, full duplex, 100 Mbit/s (7); nothing is forced.
#include "platform/phy.h"

namespace {
constexpr int kDefaultLinkSetting = 7;
}

int GW_GetPHYConfig(int /*lan*/, int* auto_nego, int* full, int* speed100) {
  if (auto_nego) *auto_nego = kDefaultLinkSetting & 1 ? 1 : 0;
  if (full) *full = kDefaultLinkSetting & 2 ? 1 : 0;
  if (speed100) *speed100 = kDefaultLinkSetting & 4 ? 1 : 0;
  return 1;
}

void GW_SetPHYManual(int /*lan*/, int /*full*/, int /*speed100*/) {}

void GW_SetPHYAutoNego(int /*lan*/) {}
