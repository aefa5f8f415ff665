// The simulated /dev/bootenv driver: the boot environment (identity and
// boot variables, kept in <root>/sim/bootenv) and the boot flash (kept in
// <root>/sim/flash). Both persist across restarts. Every open of the device
// shares one driver; its requests may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/sim/board_conf.h"
#include "board/sim/boot_env.h"
#include "board/sim/driver_faults.h"

namespace board::sim {

// The boot flash: 4 MB, 64 KB sectors below the boot block at 0x3F0000 and
// 8 KB sectors in it; erased bytes read 0xFF.
inline constexpr std::uint32_t kFlashSize = 0x400000;
inline constexpr std::uint32_t kFlashBootBlock = 0x3F0000;
// The size of the sector that holds address; 0 outside the flash.
std::uint32_t FlashSectorSizeAt(std::uint32_t address);

// The environment fills one 8 KB sector: a 4-byte check word, then every
// "name=value" with a NUL, then one more NUL. A variable that would not
// fit is refused.
inline constexpr std::size_t kEnvCapacity = 8192 - 4;
std::size_t EnvBytes(const BootVars& vars);

class SimBootEnvDriver {
 public:
  SimBootEnvDriver(std::string env_path, std::string flash_path)
      : env_(std::move(env_path)), flash_path_(std::move(flash_path)) {}

  // Power-on: seeds the environment when its file is missing (identity and
  // env.NAME keys of board.conf over the default variables), makes an
  // erased flash when there is none, and takes the environment address.
  // What fails is described in *problems.
  void PowerOn(const BoardConf& conf, std::vector<std::string>* problems);

  // An open of the device: nullptr with errno when an open failure is set
  // up.
  static std::unique_ptr<BootEnvDevice> Open(const std::shared_ptr<SimBootEnvDriver>& driver);

  // The requests, as the device's operations.
  int GetNetInfo(LocalNetInfo* info);
  int SetNetInfo(const LocalNetInfo& info);
  int GetMac(MacAddress* mac);
  int SetMac(const MacAddress& mac);
  int GetServer(std::uint32_t* word);
  int SetServer(std::uint32_t word);
  int GetVar(BootEnvVar* var);
  int SetVar(const BootEnvVar& var);
  int FlashSectorSize(std::uint32_t address, std::uint32_t* size);
  int EnvAddress(std::uint32_t* address);
  int FlashRead(std::uint32_t address, std::span<std::uint8_t> dst, std::uint32_t* done);
  int FlashWrite(std::uint32_t address, std::span<const std::uint8_t> src, std::uint32_t* done);
  int RawRequest(void* record);

  // Back door.
  BootVars Vars() const;
  BootEnvContents Contents() const;
  // Sets (an empty value removes) a variable as request 7 does: 0, or -1
  // with errno.
  int PutVar(std::string_view name, std::string_view value);
  DriverFaults& faults() { return faults_; }
  // The last kFlashLogSize flash writes (request 103), oldest first, as
  // "addr=HHHHHH len=N result=N" (result: the length written, or the
  // request's negative result).
  static constexpr std::size_t kFlashLogSize = 256;
  std::vector<std::string> FlashLog() const;
  const std::string& flash_path() const { return flash_path_; }

 private:
  int Refuse(int err);
  // The request's injected result, 0 when it is to run.
  int Injected(unsigned long request, std::uint32_t length = 0);
  int Store(const BootEnvContents& c);
  int FlashWriteLocked(std::uint32_t address, std::span<const std::uint8_t> src, std::uint32_t* done);
  int PutVarLocked(std::string_view name, std::string_view value);
  bool EnsureFlashLocked();

  // The file is read for every request, so that an edit between runs, or
  // by a test, is what the next request sees.
  BootEnvFile env_;
  std::string flash_path_;
  mutable std::mutex mu_;
  std::uint32_t env_address_ = kDefaultEnvAddress;
  DriverFaults faults_;
  std::deque<std::string> flash_log_;
};

}  // namespace board::sim
