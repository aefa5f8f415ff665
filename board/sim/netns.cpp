/*
 * Collects namespace identities from /proc and decides from them whether the network namespace is
 * our own. ProbeNetns does the reading and leaves out what it cannot read; JudgeNetns works on
 * those facts alone, so it can be tested with made-up ones. PID 1 is the preferred witness, then
 * kthreadd, then the ownership of the namespace.
 */
#include "board/sim/netns.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <sstream>

#include "board/sim/board_conf.h"
#include "board/sim/unique_fd.h"

namespace board::sim {
namespace {

// stat follows the /proc link to the namespace itself; two links with equal device and inode refer
// to the same namespace.
std::optional<NsId> StatNs(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return std::nullopt;
  return NsId{st.st_dev, st.st_ino};
}

// Inside a PID namespace, PID 2 may be an ordinary process, so both the name and the parent 0 are
// required.
bool IsKthreadd() {
  const auto status = ReadFile("/proc/2/status");
  if (!status) return false;
  return status->starts_with("Name:\tkthreadd\n") && status->find("\nPPid:\t0\n") != std::string::npos;
}

bool IdentityUidMap() {
  const auto map = ReadFile("/proc/self/uid_map");
  if (!map) return true;  // no user namespaces at all: the initial one
  std::istringstream in(*map);
  unsigned long long inside = 1, outside = 1, count = 0;
  if (!(in >> inside >> outside >> count)) return false;
  std::string more;
  // Only the single full-range line "0 0 4294967295" passes; a map such as "0 1000 1", or one with
  // a second line, does not.
  return inside == 0 && outside == 0 && count == 4294967295ULL && !(in >> more);
}

}  // namespace

NetnsFacts ProbeNetns() {
  NetnsFacts f;
  f.self_net = StatNs("/proc/self/ns/net");
  f.pid1_net = StatNs("/proc/1/ns/net");
  if (IsKthreadd()) f.kthreadd_net = StatNs("/proc/2/ns/net");
  f.self_user = StatNs("/proc/self/ns/user");
  UniqueFd net(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (net.ok()) {
    // NS_GET_USERNS returns a new descriptor, which UniqueFd closes; on failure the owner stays
    // absent.
    UniqueFd owner(::ioctl(net.get(), NS_GET_USERNS));
    struct stat st{};
    if (owner.ok() && ::fstat(owner.get(), &st) == 0) f.net_owner = NsId{st.st_dev, st.st_ino};
  }
  f.initial_userns = IdentityUidMap();
  return f;
}

NetnsVerdict JudgeNetns(const NetnsFacts& f) {
  if (!f.self_net) return NetnsVerdict::Unknown;
  if (f.pid1_net) return *f.pid1_net == *f.self_net ? NetnsVerdict::Host : NetnsVerdict::Own;
  if (f.kthreadd_net) return *f.kthreadd_net == *f.self_net ? NetnsVerdict::Host : NetnsVerdict::Own;
  // Under the initial user namespace every namespace is owned by it, the
  // host's included, so ownership proves nothing there.
  if (f.net_owner && f.self_user && *f.net_owner == *f.self_user && !f.initial_userns) return NetnsVerdict::Own;
  return NetnsVerdict::Unknown;
}

}  // namespace board::sim
