// The DSP's own network set-up: the Ethernet header of the device or of one
// connection, the device's IP service and address (or address list, then
// ARP and ICMP on a booted device), and a connection's IP/UDP header.
//
// Parameter blocks: VapiEthMacParams for the Ethernet header (device level
// on the supervisor channel, connection level on the connection's),
// VapiIpAddrInfo for the device address, VapiConnIpParams for the
// connection header.
#pragma once

#include <array>
#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_params.h"

struct VapiEthMacParams {
  std::array<std::uint8_t, 6> aucSrcMac;   // carried first
  std::array<std::uint8_t, 6> aucDestMac;
  // Handler work: 1 while the handler has closed the voice path.
  std::uint32_t uiClosedVoice;
};

std::int32_t VCORE_SetEthMac(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetDeviceIPAddr(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetConnIPParams(VapiChannel* channel, GtlMessage* msg);

// Builds and sends the IP/UDP header command of the channel (0x9000 on a
// connection, 0x0300 on the supervisor channel). Without parameters the
// header takes the device's address and the channel's stored destination
// and ports. The VoIP header's type of service is the application's DSCP
// times 4, also stored in the connection's IP header group.
std::int32_t VCORE_SetIpHdrChnl(VapiChannel* channel, const VapiConnIpParams* params);
