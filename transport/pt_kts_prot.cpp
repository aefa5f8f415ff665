// Placeholder: completed by transport/. No transport runs yet; the start
// reports success so that start-up takes its normal road.
#include "transport/pt_kts_prot.h"

int ptKTSProtInitialize(std::uint32_t /*flags*/) { return 0; }
