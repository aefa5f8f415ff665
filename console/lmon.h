// The remote maintenance monitor: LMON_Task listens on TCP port 5003, runs
// one login thread (TcpLine_Task) per connection at its "TCP_PASS : "
// prompt, moves the console to an accepted connection's virtual line and
// back, and runs the two console channel pumps for every terminal line
// (LMON_Init and mnt_IsConsoleBusy are in the console's contract header).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "console/cmd.h"
#include "console/console_services.h"

inline constexpr int LMON_PORT = 5003;
inline constexpr int LMON_SLOTS = 5;
inline constexpr int LMON_BACKLOG = 5;
inline constexpr int LMON_TRIES = 5;
// The result queue's byte limit (six 4-byte results).
inline constexpr int LMON_QUEUE_BYTES = 24;
// Socket word of the serial watcher's results.
inline constexpr std::uint32_t LMON_SERIAL_SOCKET = 0xFFFF;

// Result codes of the login threads.
inline constexpr int LMON_REFUSED = 1;
inline constexpr int LMON_IDLE = 2;
inline constexpr int LMON_LOST = 3;
inline constexpr int LMON_ACCEPTED = 13;
inline constexpr int LMON_HALTED = 14;

// The words accepted at "TCP_PASS : " and at "SVC_PASS : ": settings in the
// salted form (platform/secret.h); an absent key means the default, held
// here only in that form.
inline constexpr const char* LMON_TCP_WORD_KEYS[2] = {"$TCPPWVAL1", "$TCPPWVAL2"};
inline constexpr const char* LMON_SVC_WORD_KEYS[2] = {"$SVCPWVAL1", "$SVCPWVAL2"};
extern const char* const kLmonTcpWordForms[2];
extern const char* const kLmonSvcWordForms[2];

// A source refused after five wrong tries is not served for this long
// (10 ms units of the console clock); the last few sources are kept.
inline constexpr int LMON_REFUSE_UNITS = 6000;
inline constexpr int LMON_REFUSED_SOURCES = 8;

struct LmonSession {
  int state;          // -1 free, 0 allocated, 1 login thread started
  pthread_t thread;
  int socket;         // -1 for the serial watcher
  int line;           // virtual line 2..6, or 0 for the serial watcher
  int out_channel;    // -1 none
  int in_channel;     // -1 none
  std::uint32_t source;  // the peer's IPv4 address, host order
  std::atomic<bool> stop;  // asks the login thread to end at its next 1 ms sleep
};

extern LmonSession g_LmonSessions[LMON_SLOTS];

// Stops the monitor, its login threads and the listener, and gives the
// console back to the serial line (clean shutdown and tests); safe to call
// when it is not running.
void LMON_Stop();
// 1 once LMON_Task's listening socket is set up.
int LMON_IsStarted();

// Slot operations (the monitor thread only).
LmonSession* LMON_AllocSession();
void LMON_FreeSession(LmonSession* s);
int LMON_StartLineTask(LmonSession* s);
void LMON_StopLineTask(LmonSession* s);
void LMON_CloseSession(LmonSession* s);
LmonSession* LMON_FindSocket(int socket);
LmonSession* LMON_FindLine(int line);

// Accepts one waiting connection: its descriptor, or -1 (none waiting, one
// is already served, or its source is refused for now; the last two are
// closed at once without a word). *source gets the peer's address.
int LMON_Accept(int listener, int* count, std::uint32_t* source);
int LMON_OpenTcpLine(int socket);
void LMON_CloseTcpLine(int line);
void LMON_CheckSessions(int* count, LmonSession** watcher);
// Posts a one-byte message on the second queue.
int LMON_PostSecond(char byte);

// The login thread's line reader: tty_readline's results, plus
// LMON_READ_STOPPED when the slot was asked to stop.
inline constexpr int LMON_READ_STOPPED = -6;
int LMON_ReadLine(int line, int mask, int lower, CmdLine* out, const std::atomic<bool>* stop);
// 1 when word is one of the two words held under keys (defaults forms).
int LMON_CheckWord(const char* const keys[2], const char* const forms[2], const char* word);

// Refused sources (the monitor thread only; tests reset them).
void LMON_NoteRefused(std::uint32_t source);
int LMON_IsRefused(std::uint32_t source);
void LMON_ClearRefused();

// The entry of the login threads.
void* TcpLine_Task(void* slot);
