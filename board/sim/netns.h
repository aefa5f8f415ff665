// Whether this process runs in a network namespace of its own or in the
// host's. The simulated board configures eth0, routes and kernel settings;
// it may only do so in a namespace that was made for it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace board::sim {

struct NsId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NsId&) const = default;
};

// What the kernel tells about the namespaces; absent where it cannot be read.
struct NetnsFacts {
  std::optional<NsId> self_net;      // /proc/self/ns/net
  std::optional<NsId> pid1_net;      // /proc/1/ns/net
  // PID 2 when it is the kernel's kthreadd, which lives in the initial
  // namespaces; it stands in when PID 1's links are closed to us.
  std::optional<NsId> kthreadd_net;
  std::optional<NsId> net_owner;     // the user namespace owning self_net
  std::optional<NsId> self_user;     // /proc/self/ns/user
  bool initial_userns = true;        // our uid_map maps every id to itself
};

enum class NetnsVerdict { Own, Host, Unknown };

NetnsFacts ProbeNetns();

// Own when the namespace differs from the host's (PID 1's, else
// kthreadd's); when neither can be read, Own only when the namespace
// belongs to a user namespace of our own that is not the initial one.
NetnsVerdict JudgeNetns(const NetnsFacts& f);

}  // namespace board::sim
