// The transport's NAT probe, and the codec state it sets up at transport
// start: the authentication-code lock and the built-in keys.
// Placeholder: completed by transport/ (NAT probe). Until then the probe is
// off, as in local IP mode: it learns no address, so every packet is sealed
// with the board's own address.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the probe is enabled (remote IP mode), else 0.
std::uint8_t ptStunIsEnabled();

// Starts a probe towards the call server (address and port in host order):
// 0, or -1 when refused (probe off, bad mode, probe already running).
int ptStunStart(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port);

// The mapped public address (host order), written through each non-null
// pointer: 0 when the probe is enabled and done or failed, else -1.
int ptStunGetMappedAddr(std::uint32_t* ip, std::uint16_t* port);
// The probe's last response address (host order), 0 while none is known.
void ptStunGetLastRespAddr(std::uint32_t* ip, std::uint16_t* port);

// A valid probe packet (whole packet, its length, source in network
// order), while the probe is enabled. 0.
int ptStunOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t src_port);
// Stops the probe's pending time-out timer.
void ptStunStopTimeout();
// The probe request was given up after its last retransmission.
void ptStunOnGiveUp();

// Once at transport start: the authentication-code lock, the built-in keys
// read from the store, the probe reset. ptCodecExit undoes it.
int ptCodecInit();
void ptCodecExit();
// Held around every authentication-code computation: true when taken
// (false while the codec is not set up), to be handed to the unlock.
bool ptCodecAuthLock();
void ptCodecAuthUnlock(bool taken);
