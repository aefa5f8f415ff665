// The direct link-layer UDP path to a known MAC, over the platform's raw
// UDP sender. While the platform's raw path has no interface state (not
// set up in this process), the datagram goes through the socket API.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Same arguments as raw_udp_sendto: socket, interface index (0: eth0),
// packet, length, flags, destination, its length, MAC.
int ptRawUdpSendto(int sock, int ifindex, const void* buf, std::size_t len, int flags, const sockaddr* to,
                   socklen_t tolen, const std::uint8_t* mac);
// Datagrams handed to this path so far.
std::uint64_t ptRawUdpSends();
