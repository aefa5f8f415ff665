// PLACEHOLDER, completed by gateway/ (the caller-ID decoder and event):
// a delivered caller-ID block is dropped and no 0xAE is sent.
#include "gateway/gw_callerid.h"

#include "gateway/gw_services.h"

void PSTN_ParseCallerID(std::uint8_t /*port*/) {}

int PSTN_SendCallerID(std::uint8_t /*port*/, const char* /*number*/, const char* /*name*/,
                      std::uint8_t /*numberLength*/, std::uint8_t /*nameLength*/) {
  return 0;
}
