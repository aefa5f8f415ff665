// Private requests of the eth0 driver: VLAN tag, time offset, the thread
// registry, memory areas.
// Placeholder: completed by platform/ (eth0 driver private requests).
#pragma once

// Registers the calling thread's name with the driver: 0; -1 no socket; -2
// refused.
int thread_registry_add(const char* name);
