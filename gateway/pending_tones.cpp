// PLACEHOLDER, completed by the relay driver and SRTP work: the relay's
// SSRC check of a stream is not switched off yet.
#include "gateway/gw_dsp_later.h"

int va_updateRealyClearSSRC(std::uint8_t, std::uint8_t) { return 0; }
