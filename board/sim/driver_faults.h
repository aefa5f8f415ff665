// Failures the tests set up on a simulated driver, and the record of the
// requests it was given: the back door of the boot environment and eth0
// drivers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace board::sim {

// One request as the driver saw it. length: the request's length field
// (flash transfers, registry and memory-area blocks), else 0.
struct DriverRequest {
  unsigned long request = 0;
  std::uint8_t sub = 0;
  std::uint32_t length = 0;
  bool operator==(const DriverRequest&) const = default;
};

class DriverFaults {
 public:
  static constexpr std::size_t kLogSize = 64;

  // From now on request fails with result (negative, errno EIO); 0 clears.
  void FailRequest(unsigned long request, int result) {
    std::lock_guard lk(mu_);
    after_.erase(request);
    if (result == 0) results_.erase(request);
    else results_[request] = result;
  }
  // From now on request passes n more times, then fails with result.
  void FailRequestAfter(unsigned long request, int result, unsigned n) {
    std::lock_guard lk(mu_);
    results_[request] = result;
    after_[request] = n;
  }
  // From now on the device does not open (errno err); 0 clears.
  void FailOpen(int err) {
    std::lock_guard lk(mu_);
    open_errno_ = err;
  }
  // The errno an open fails with, 0 when it succeeds; counts the open.
  int Open() {
    std::lock_guard lk(mu_);
    if (open_errno_) return open_errno_;
    ++opens_;
    return 0;
  }
  // Records the request: the result it is to fail with, 0 when none.
  int Take(const DriverRequest& r) {
    std::lock_guard lk(mu_);
    log_.push_back(r);
    if (log_.size() > kLogSize) log_.pop_front();
    const auto it = results_.find(r.request);
    if (it == results_.end()) return 0;
    if (const auto a = after_.find(r.request); a != after_.end() && a->second > 0) {
      --a->second;
      return 0;
    }
    return it->second;
  }

  unsigned opens() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  std::vector<DriverRequest> log() const {
    std::lock_guard lk(mu_);
    return {log_.begin(), log_.end()};
  }
  // "REQUEST RESULT" and "open ERRNO" lines of what is set up.
  std::vector<std::string> Describe() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    if (open_errno_) out.push_back("open " + std::to_string(open_errno_));
    for (const auto& [req, res] : results_) {
      std::string l = std::to_string(req) + " " + std::to_string(res);
      if (const auto a = after_.find(req); a != after_.end()) l += " after " + std::to_string(a->second);
      out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<unsigned long, int> results_;
  // Requests that still pass this many times before their result applies.
  std::map<unsigned long, unsigned> after_;
  int open_errno_ = 0;
  unsigned opens_ = 0;
  std::deque<DriverRequest> log_;
};

}  // namespace board::sim
