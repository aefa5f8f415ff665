// Keys and message types for the System V queues the console side creates
// (console channels, power-supply monitor, remote maintenance). Each queue
// user takes one key and one message type and keeps them for its life.
#pragma once

#include <sys/types.h>

// The next queue key: 0x33550000 + a 16-bit counter; the first is 0x33550001.
key_t ipc_alloc_key();

// The next message type; the first is 1.
int ipc_alloc_msgtype();
