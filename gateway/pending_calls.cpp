// PLACEHOLDERS of values other parts of call control own, which the board
// attributes and the status reply write. Each is only stored here.
#include "gateway/gw_attrs.h"

// PLACEHOLDER, completed by gateway/ (statistics and line control): the
// service byte is only stored; its half-second report is not built yet.
std::uint8_t g_ucServiceByte = 0;
