// Runs a program with an argument vector (never through a shell), bounded
// in time, for tests and benchmarks that set up namespaces and peers.
#pragma once

#include <string>
#include <vector>

namespace tkrb::test {

// Runs args[0] with args, inside the network namespace netns_fd when it is
// not -1, with standard output to out (standard error discarded). The exit
// status, or -1 when it did not start, died of a signal or ran past
// timeout_ms (it is then killed).
int RunCommand(std::vector<std::string> args, int netns_fd = -1, const char* out = "/dev/null",
               int timeout_ms = 5000);

}  // namespace tkrb::test
