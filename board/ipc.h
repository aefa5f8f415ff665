// System V message queues as the program creates them. Every queue goes
// through here so that a key offset can move the whole program's keys (for
// runs that cannot have an IPC namespace of their own) and so that a board
// restart can remove the queues this process made.
#pragma once

#include <sys/types.h>

namespace board {

// Creates (or finds) the queue of key + offset with IPC_CREAT and the given
// permission bits; the msgget result, -1 with errno on failure.
int MsgQueueCreate(key_t key, int perms);

// Removes a queue made here (IPC_RMID) and forgets it.
int MsgQueueRemove(int id);

// Removes every queue this process created.
void MsgQueueRemoveAll();

void SetIpcKeyOffset(int offset);
int IpcKeyOffset();

}  // namespace board
