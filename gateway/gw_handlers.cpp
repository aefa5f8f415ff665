// Placeholders of the later call-control commands; each names the folder
// that completes it in gw_handlers.h. None acts: there is no DSP channel,
// voice path, tone table or statistics yet.
#include "gateway/gw_handlers.h"


int NmsStat_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Cmd_Line_Control(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

