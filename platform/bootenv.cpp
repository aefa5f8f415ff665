// Placeholder: completed by platform/ (boot environment and flash driver
// requests). The simulated boot environment keeps no variables yet; a set
// with good arguments is taken as stored.
#include "platform/bootenv.h"

int bootenv_set(const char* name, const char* value) {
  if (!name || !*name || !value) return -1;
  return 0;
}
