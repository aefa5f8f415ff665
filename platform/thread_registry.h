// The eth0 driver's registry of the process's threads (process id, thread
// handle, name), which the console lists. Each wrapper opens a carrier of
// its own for its one request; none logs. 0 on success; -1 no carrier; -2
// refused, unless said otherwise.
#pragma once

#include <cstdint>

// Registers the calling thread under name (the block: 8 bytes and the
// name's characters). Every long-lived thread calls it first.
int thread_registry_add(const char* name);

// Removes thread (a POSIX thread handle; 0: the calling thread).
int thread_registry_remove(std::uintptr_t thread);

// Entry *index_io == ~i (the i-th entry): *index_io becomes its process id,
// name its name (room *length_io, of which at most 256 are asked for; the
// text is cut to leave room for a NUL) and *length_io the name's length as
// the driver answers it. 0; -1 an argument missing; -2 no carrier; -3 no
// entry at that position.
int thread_registry_get(std::int32_t* index_io, char* name, std::int32_t* length_io);

// Hands the driver a text (at most 255 characters are sent).
int thread_registry_log(const char* text);
