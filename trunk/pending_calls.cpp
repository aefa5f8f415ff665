// PLACEHOLDERS of the SMS entry points the call server's SMS orders reach:
// none is left, the SMS service and its store define them.
#include "trunk/pstn_services.h"
