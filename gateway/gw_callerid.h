// Caller IDs received from the line: the decoder of the block the DSP's
// detector delivered into the port's caller-ID buffer.
#pragma once

#include <cstdint>

// Decodes the port's caller-ID block and reports it as event 0xAE. Main
// tick only (the voice-port timer, after the DSP delivered a block).
void PSTN_ParseCallerID(std::uint8_t port);
