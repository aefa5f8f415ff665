// Executing the program again, as a board restart does to the gateway.
#pragma once

#include <string>
#include <vector>

namespace board::sim {

enum class RestartCause { Reset, Reboot, Bite };

// The exit status that stands for a restart when the process ends instead
// (--exit-on-reset): 3 after a reset or reboot, 4 after a watchdog bite.
int RestartExitStatus(RestartCause cause);
const char* RestartCauseName(RestartCause cause);

// This process's arguments, from /proc/self/cmdline.
std::vector<std::string> OwnArguments();

// Marks every descriptor above 2 close-on-exec but those in keep, which
// stay open; then executes /proc/self/exe with argv and the environment
// plus env_entry ("NAME=value", replacing an entry of that name). Unblocks
// every signal first: the new program starts with a clean mask. Returns
// only when the exec failed (errno set).
void ExecAgain(const std::vector<std::string>& argv, const std::vector<int>& keep, const std::string& env_entry);

}  // namespace board::sim
