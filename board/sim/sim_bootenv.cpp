/*
 * Answers the boot environment device's requests from two backing files, one for identity and
 * variables, one for the flash. PowerOn prepares both, and an open then yields a thin handle onto
 * the one shared driver. A request takes the driver's mutex, looks for an injected result, and
 * only then does its work. Environment setters load the whole contents, change that copy and save
 * it, so a refusal before the save leaves the file as it was. The identity's addresses and the
 * loader's address variables describe one setting and are reconciled before a change to either is
 * stored.
 */
#include "board/sim/sim_bootenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "board/sim/unique_fd.h"

namespace board::sim {
namespace {

std::uint32_t Word(const std::optional<std::uint32_t>& a) { return a.value_or(0); }

std::optional<std::uint32_t> FromWord(std::uint32_t w) {
  if (w == 0) return std::nullopt;
  return w;
}

// A NUL-terminated text field of a record.
std::string_view Field(const char (&f)[kBootEnvTextSize]) { return {f, strnlen(f, kBootEnvTextSize)}; }

// Cuts text to kBootEnvTextSize - 1 bytes so the terminator fits. PutVarLocked admits nothing
// longer, so a cut can only meet text that reached the file another way.
void CopyField(char (&f)[kBootEnvTextSize], std::string_view s) {
  const std::size_t n = std::min(s.size(), kBootEnvTextSize - 1);
  std::memcpy(f, s.data(), n);
  f[n] = '\0';
}

// Holds no state or lock of its own; its share of the driver keeps the driver alive as long as an
// open handle exists.
class SimBootEnv final : public BootEnvDevice {
 public:
  explicit SimBootEnv(std::shared_ptr<SimBootEnvDriver> d) : d_(std::move(d)) {}
  int GetNetInfo(LocalNetInfo* info) override { return d_->GetNetInfo(info); }
  int SetNetInfo(const LocalNetInfo& info) override { return d_->SetNetInfo(info); }
  int GetMac(MacAddress* mac) override { return d_->GetMac(mac); }
  int SetMac(const MacAddress& mac) override { return d_->SetMac(mac); }
  int GetServer(std::uint32_t* word) override { return d_->GetServer(word); }
  int SetServer(std::uint32_t word) override { return d_->SetServer(word); }
  int GetVar(BootEnvVar* var) override { return d_->GetVar(var); }
  int SetVar(const BootEnvVar& var) override { return d_->SetVar(var); }
  int FlashSectorSize(std::uint32_t a, std::uint32_t* size) override { return d_->FlashSectorSize(a, size); }
  int EnvAddress(std::uint32_t* a) override { return d_->EnvAddress(a); }
  int FlashRead(std::uint32_t a, std::span<std::uint8_t> dst, std::uint32_t* done) override {
    return d_->FlashRead(a, dst, done);
  }
  int FlashWrite(std::uint32_t a, std::span<const std::uint8_t> src, std::uint32_t* done) override {
    return d_->FlashWrite(a, src, done);
  }
  int RawRequest(void* record) override { return d_->RawRequest(record); }

 private:
  std::shared_ptr<SimBootEnvDriver> d_;
};

}  // namespace

std::uint32_t FlashSectorSizeAt(std::uint32_t address) {
  if (address >= kFlashSize) return 0;
  return address >= kFlashBootBlock ? 0x2000 : 0x10000;
}

// The count starts at 1 for the closing NUL, and each variable adds its '=' and its own NUL:
// bootcmd=bootmsp i alone gives 1 + 7 + 1 + 9 + 1 = 19. The check word is already taken off
// kEnvCapacity.
std::size_t EnvBytes(const BootVars& vars) {
  std::size_t n = 1;
  for (const auto& [name, value] : vars) n += name.size() + 1 + value.size() + 1;
  return n;
}

void SimBootEnvDriver::PowerOn(const BoardConf& conf, std::vector<std::string>* problems) {
  std::lock_guard lk(mu_);
  const std::uint32_t a = conf.env_address;
  // The zero test must come first, since 0x500000 lies outside the flash and would make the
  // remainder divide by zero. 0x3F1000 is inside, but 0x3F1000 % 0x2000 leaves 0x1000, so it
  // starts no sector.
  if (FlashSectorSizeAt(a) == 0 || a % FlashSectorSizeAt(a) != 0) {
    char b[80];
    std::snprintf(b, sizeof b, "env_addr 0x%x is no sector start of the flash; 0x%x is used", a, kDefaultEnvAddress);
    problems->push_back(b);
    env_address_ = kDefaultEnvAddress;
  } else {
    env_address_ = a;
  }
  if (!env_.Exists()) {
    BootEnvContents seed;
    seed.identity = conf.identity;
    seed.vars = DefaultBootVars();
    // board.conf's addresses become the loader's variables; an env.NAME
    // key of the same variable says it more precisely.
    PutAddressVars(&seed);
    for (const auto& [name, value] : conf.env_seed) {
      // clang 14 does not capture structured bindings in lambdas.
      const std::string& key = name;
      auto it = std::find_if(seed.vars.begin(), seed.vars.end(), [&](const auto& v) { return v.first == key; });
      if (value.empty()) {
        if (it != seed.vars.end()) seed.vars.erase(it);
      } else if (it != seed.vars.end()) {
        it->second = value;
      } else {
        seed.vars.emplace_back(name, value);
      }
    }
    // One overflow discards all env.NAME keys, not just the one that crossed the limit. The
    // addresses of board.conf are put in again because the assignment replaced the whole list.
    if (EnvBytes(seed.vars) > kEnvCapacity) {
      problems->push_back("the env.NAME keys do not fit the environment's sector; the defaults are used");
      seed.vars = DefaultBootVars();
      PutAddressVars(&seed);
    }
    // An env.ipaddr key may have overridden the address in conf.identity, so the identity is taken
    // from the final variables before the save.
    TakeAddressVars(&seed);
    if (env_.Seed(seed) < 0) problems->push_back("cannot write " + env_.path() + ": " + std::strerror(errno));
  }
  if (!EnsureFlashLocked()) problems->push_back("cannot make " + flash_path_ + ": " + std::strerror(errno));
}

std::unique_ptr<BootEnvDevice> SimBootEnvDriver::Open(const std::shared_ptr<SimBootEnvDriver>& driver) {
  if (const int e = driver->faults_.Open()) {
    errno = e;
    return nullptr;
  }
  return std::make_unique<SimBootEnv>(driver);
}

int SimBootEnvDriver::Refuse(int err) {
  errno = err;
  return -1;
}

// Requests call this before they touch an output or a file, so a set-up result such as -5 reaches
// the caller unchanged, with errno EIO and nothing stored.
int SimBootEnvDriver::Injected(unsigned long request, std::uint32_t length) {
  const int r = faults_.Take({request, 0, length});
  if (r) errno = EIO;
  return r;
}

int SimBootEnvDriver::Store(const BootEnvContents& c) { return env_.SaveAll(c) == 0 ? 0 : Refuse(EIO); }

int SimBootEnvDriver::GetNetInfo(LocalNetInfo* info) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvGetNetInfo)) return r;
  const Identity id = env_.Load();
  *info = {Word(id.ip), Word(id.gateway), Word(id.netmask)};
  return 0;
}

int SimBootEnvDriver::SetNetInfo(const LocalNetInfo& info) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvSetNetInfo)) return r;
  BootEnvContents c = env_.LoadAll();
  c.identity.ip = FromWord(info.ip);
  c.identity.gateway = FromWord(info.gateway);
  c.identity.netmask = FromWord(info.netmask);
  // The identity is the loader's ipaddr, netmask and gatewayip.
  PutAddressVars(&c);
  if (EnvBytes(c.vars) > kEnvCapacity) return Refuse(ENOSPC);
  return Store(c);
}

int SimBootEnvDriver::GetMac(MacAddress* mac) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvGetMac)) return r;
  // A board whose boot environment holds no MAC answers zeros.
  *mac = env_.Load().mac.value_or(MacAddress{});
  return 0;
}

int SimBootEnvDriver::SetMac(const MacAddress& mac) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvSetMac)) return r;
  BootEnvContents c = env_.LoadAll();
  // All zeros clears the MAC, matching GetMac's answer for a board without one, so writing back
  // what was read changes nothing.
  if (mac == MacAddress{}) c.identity.mac.reset();
  else c.identity.mac = mac;
  return Store(c);
}

int SimBootEnvDriver::GetServer(std::uint32_t* word) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvGetServer)) return r;
  *word = Word(env_.Load().server);
  return 0;
}

int SimBootEnvDriver::SetServer(std::uint32_t word) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvSetServer)) return r;
  BootEnvContents c = env_.LoadAll();
  c.identity.server = FromWord(word);
  return Store(c);
}

int SimBootEnvDriver::GetVar(BootEnvVar* var) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvGetVar)) return r;
  const BootVars vars = env_.LoadAll().vars;
  // Index -1 looks up var->name; an index from 0 up lists by stored position and fills in both
  // texts. A caller can count up until ENOENT marks the end.
  if (var->index == -1) {
    const std::string_view name = Field(var->name);
    const auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
    if (it == vars.end()) return Refuse(ENOENT);
    CopyField(var->value, it->second);
    return 0;
  }
  // Must precede the cast below, where -2 would turn into a huge position and be answered with
  // ENOENT instead of EINVAL.
  if (var->index < 0) return Refuse(EINVAL);
  if (static_cast<std::size_t>(var->index) >= vars.size()) return Refuse(ENOENT);
  const auto& [name, value] = vars[static_cast<std::size_t>(var->index)];
  CopyField(var->name, name);
  CopyField(var->value, value);
  return 0;
}

// The caller holds mu_, which one thread cannot lock twice.
int SimBootEnvDriver::PutVarLocked(std::string_view name, std::string_view value) {
  // Names and values must leave room for a NUL in a record's field. A '=' would end the name early
  // in the stored name=value form; in a value it does no harm.
  if (name.empty() || name.size() >= kBootEnvTextSize || value.size() >= kBootEnvTextSize ||
      name.find('=') != std::string_view::npos)
    return Refuse(EINVAL);
  BootEnvContents c = env_.LoadAll();
  auto it = std::find_if(c.vars.begin(), c.vars.end(), [&](const auto& v) { return v.first == name; });
  // As the boot loader's setenv: no value removes the variable.
  if (value.empty()) {
    if (it == c.vars.end()) return 0;
    c.vars.erase(it);
  } else if (it != c.vars.end()) {
    it->second = value;
  } else {
    c.vars.emplace_back(name, value);
  }
  if (EnvBytes(c.vars) > kEnvCapacity) return Refuse(ENOSPC);
  // A new ipaddr, netmask or gatewayip is the identity from now on.
  TakeAddressVars(&c);
  return Store(c);
}

int SimBootEnvDriver::SetVar(const BootEnvVar& var) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvSetVar)) return r;
  return PutVarLocked(Field(var.name), Field(var.value));
}

// No Injected call here, so a failure set up for the variable request does not stop the back door.
int SimBootEnvDriver::PutVar(std::string_view name, std::string_view value) {
  std::lock_guard lk(mu_);
  return PutVarLocked(name, value);
}

int SimBootEnvDriver::FlashSectorSize(std::uint32_t address, std::uint32_t* size) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvSectorSize)) return r;
  const std::uint32_t s = FlashSectorSizeAt(address);
  if (s == 0) return Refuse(EINVAL);
  *size = s;
  return 0;
}

int SimBootEnvDriver::EnvAddress(std::uint32_t* address) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvEnvAddress)) return r;
  *address = env_address_;
  return 0;
}

// Called with mu_ held. Each transfer repeats the check, so a flash file removed while the board
// runs comes back erased instead of failing the request.
bool SimBootEnvDriver::EnsureFlashLocked() {
  if (::access(flash_path_.c_str(), F_OK) == 0) return true;
  const std::string erased(kFlashSize, '\xff');
  return WriteFileAtomic(flash_path_, erased) == 0;
}

int SimBootEnvDriver::FlashRead(std::uint32_t address, std::span<std::uint8_t> dst, std::uint32_t* done) {
  std::lock_guard lk(mu_);
  const auto len = static_cast<std::uint32_t>(dst.size());
  if (const int r = Injected(kBootEnvFlashRead, len)) return r;
  if (address >= kFlashSize) return Refuse(EINVAL);
  if (!EnsureFlashLocked()) return Refuse(EIO);
  const std::uint32_t n = std::min(len, kFlashSize - address);
  UniqueFd fd(::open(flash_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Refuse(EIO);
  // What lies past the end of a short backing file reads as erased.
  std::fill_n(dst.data(), n, 0xFF);
  std::uint32_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd.get(), dst.data() + got, n - got, static_cast<off_t>(address + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Refuse(EIO);
    // End of file: the rest of dst keeps its 0xFF, and *done still reports n, not got.
    if (k == 0) break;
    got += static_cast<std::uint32_t>(k);
  }
  *done = n;
  return 0;
}

// Logs every attempt, refused and injected ones included, with the length asked for and the
// outcome: eight bytes at 0x3FFFFC give addr=3ffffc len=8 result=4. *done is written on success
// only.
int SimBootEnvDriver::FlashWrite(std::uint32_t address, std::span<const std::uint8_t> src, std::uint32_t* done) {
  std::lock_guard lk(mu_);
  std::uint32_t n = 0;
  const int r = FlashWriteLocked(address, src, &n);
  char line[80];
  std::snprintf(line, sizeof line, "addr=%06" PRIx32 " len=%zu result=%d", address, src.size(),
                r == 0 ? static_cast<int>(n) : r);
  flash_log_.emplace_back(line);
  if (flash_log_.size() > kFlashLogSize) flash_log_.pop_front();
  if (r == 0) *done = n;
  return r;
}

std::vector<std::string> SimBootEnvDriver::FlashLog() const {
  std::lock_guard lk(mu_);
  return {flash_log_.begin(), flash_log_.end()};
}

// Bytes replace what was there without any erase first. If a write fails part way, the bytes
// already put stay in the file while the request returns -1.
int SimBootEnvDriver::FlashWriteLocked(std::uint32_t address, std::span<const std::uint8_t> src,
                                       std::uint32_t* done) {
  const auto len = static_cast<std::uint32_t>(src.size());
  if (const int r = Injected(kBootEnvFlashWrite, len)) return r;
  if (address >= kFlashSize) return Refuse(EINVAL);
  if (!EnsureFlashLocked()) return Refuse(EIO);
  // A write that runs past the end of the flash stops there.
  const std::uint32_t n = std::min(len, kFlashSize - address);
  UniqueFd fd(::open(flash_path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) return Refuse(EIO);
  std::uint32_t put = 0;
  while (put < n) {
    const ssize_t k = ::pwrite(fd.get(), src.data() + put, n - put, static_cast<off_t>(address + put));
    if (k < 0 && errno == EINTR) continue;
    // Unlike in a read, a count of 0 is a failure: put would not advance and the loop would never
    // end.
    if (k <= 0) return Refuse(EIO);
    put += static_cast<std::uint32_t>(k);
  }
  *done = n;
  return 0;
}

int SimBootEnvDriver::RawRequest(void* record) {
  std::lock_guard lk(mu_);
  if (const int r = Injected(kBootEnvRaw)) return r;
  // The board's driver defines no record for it; any record is taken.
  return record ? 0 : Refuse(EFAULT);
}

BootVars SimBootEnvDriver::Vars() const {
  std::lock_guard lk(mu_);
  return env_.LoadAll().vars;
}

BootEnvContents SimBootEnvDriver::Contents() const {
  std::lock_guard lk(mu_);
  return env_.LoadAll();
}

}  // namespace board::sim
