// PLACEHOLDER, completed by gateway/ (statistics and line control): the
// service byte is only stored; its half-second report is not built yet.
#include "gateway/gw_attrs.h"

std::uint8_t g_ucServiceByte = 0;
