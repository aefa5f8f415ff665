// PLACEHOLDER, completed by gateway/ (voice connection set-up and
// teardown): the default codec and packetisation times are only stored;
// no voice connection uses them yet.
#include "gateway/gw_attrs.h"

std::uint8_t g_ucDefCodec = 0;
std::uint8_t g_ucPtimeCodec4 = 30;
std::uint8_t g_ucPtimeOther = 20;
