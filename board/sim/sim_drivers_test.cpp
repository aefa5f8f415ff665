// The simulated boot environment and eth0 drivers, through the board's
// device interfaces and the control socket's commands.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/boot_env.h"
#include "board/sim/sim_board.h"
#include "board/sim/sim_bootenv.h"
#include "tests/support/sim_root.h"

namespace board::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The empty hook swallows restart causes, so a test carries on whatever the board reports to it.
Options Quiet() {
  Options o = tkrb::test::QuietOptions();
  o.restart_hook = [](RestartCause) {};
  return o;
}

// The default index -1 makes GetVar search by name. strncpy is kept one byte short of each field,
// so the last byte stays as BootEnvVar's initialisation left it.
BootEnvVar Var(const char* name, const char* value = "", int index = -1) {
  BootEnvVar v;
  v.index = index;
  std::strncpy(v.name, name, sizeof v.name - 1);
  std::strncpy(v.value, value, sizeof v.value - 1);
  return v;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets its own root and powers on by itself, because the contents of board.conf differ
// and must be in place first; until PowerOn, env_ and eth_ are null. NextPowerOn builds a second
// board over the same directory, so only what lives in files can pass from one to the other.
class SimDrivers : public ::testing::Test {
 protected:
  SimDrivers() : root_(Quiet()) {}
  // board.conf is written before the board starts because that is when it is read. A failed ASSERT
  // leaves only this helper, not the calling test.
  void PowerOn(const std::string& conf = "") {
    if (!conf.empty()) {
      ASSERT_EQ(WriteFileAtomic(root_.Path("/sim/board.conf"), conf), 0);
    }
    ASSERT_EQ(root_.sim().PowerOn(), 0);
    env_ = root_.sim().OpenBootEnv();
    eth_ = root_.sim().OpenEth0Driver();
    ASSERT_NE(env_, nullptr);
    ASSERT_NE(eth_, nullptr);
  }
  // The board after a restart: the same root, a new process.
  std::unique_ptr<SimBoard> NextPowerOn(const std::string& conf = "") {
    if (!conf.empty()) {
      // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
      // function that returns one.
      EXPECT_EQ(WriteFileAtomic(root_.Path("/sim/board.conf"), conf), 0);
    }
    auto b = std::make_unique<SimBoard>(root_.path(), Quiet());
    EXPECT_EQ(b->PowerOn(), 0);
    return b;
  }
  SimBoard& sim() { return root_.sim(); }

  // Declared first so that it is destroyed last, after the devices its board handed out.
  tkrb::test::SimRoot root_;
  std::unique_ptr<BootEnvDevice> env_;
  std::unique_ptr<Eth0Driver> eth_;
};

TEST_F(SimDrivers, BootEnvironmentAndFlashPersistKernelMemoryDoesNot) {
  // One key of each kind: board_version has a default and is changed in its place, an empty
  // bootdelay removes its default, and extra is new. extra comes after ipaddr and netmask because
  // the driver puts the addresses in before it applies the keys.
  PowerOn("ip = 10.10.10.20\nnetmask = 255.255.255.0\nenv.board_version = 2.31\nenv.bootdelay =\nenv.extra = a b\n");
  EXPECT_THAT(sim().boot_vars(), ElementsAre(Pair("bootcmd", "bootmsp i"), Pair("baudrate", "115200"),
                                             Pair("board_version", "2.31"), Pair("ipaddr", "10.10.10.20"),
                                             Pair("netmask", "255.255.255.0"), Pair("extra", "a b")))
      << "defaults, changed in place, left out and added by the env.NAME keys; board.conf's addresses are the "
         "loader's variables";

  // The loader's ipaddr is the identity of request 0.
  ASSERT_EQ(env_->SetVar(Var("ipaddr", "10.0.0.7")), 0);
  LocalNetInfo now{};
  ASSERT_EQ(env_->GetNetInfo(&now), 0);
  EXPECT_EQ(now.ip, 0x0A000007u);
  EXPECT_EQ(now.netmask, 0xFFFFFF00u);
  // The words are ip, gateway, netmask. No gateway was set before, so gatewayip is a new variable
  // and will stand last in the list, while ipaddr and netmask keep their places.
  ASSERT_EQ(env_->SetNetInfo({0x0A000009, 0x0A000001, 0xFFFF0000}), 0);
  ASSERT_EQ(env_->SetMac({0x02, 0, 0, 0, 0, 0x09}), 0);
  ASSERT_EQ(env_->SetServer(0x0A000002), 0);
  std::uint32_t done = 0;
  ASSERT_EQ(env_->FlashWrite(0x80000, Bytes("kernel"), &done), 0);
  ASSERT_EQ(eth_->SetVlanTag("eth0", 0x2234), 0);
  ASSERT_EQ(eth_->SetTimeOffset(-60), 0);
  char name[] = "main";
  ThreadRegistryBlock add;
  add.pid = 1;
  add.thread = 2;
  add.text = std::span<char>(name, 4);
  ASSERT_EQ(eth_->ThreadRegistry(kRegistryAdd, &add), 0);

  auto next = NextPowerOn("ip = 192.168.1.1\nenv.board_version = 9\n");
  EXPECT_THAT(next->boot_vars(), ElementsAre(Pair("bootcmd", "bootmsp i"), Pair("baudrate", "115200"),
                                             Pair("board_version", "2.31"), Pair("ipaddr", "10.0.0.9"),
                                             Pair("netmask", "255.255.0.0"), Pair("extra", "a b"),
                                             Pair("gatewayip", "10.0.0.1")))
      << "board.conf seeds a new boot environment only; request 1 wrote the variables";
  auto env = next->OpenBootEnv();
  LocalNetInfo info;
  ASSERT_EQ(env->GetNetInfo(&info), 0);
  EXPECT_EQ(info.ip, 0x0A000009u);
  EXPECT_EQ(info.gateway, 0x0A000001u);
  EXPECT_EQ(info.netmask, 0xFFFF0000u);
  MacAddress mac{};
  ASSERT_EQ(env->GetMac(&mac), 0);
  EXPECT_EQ(mac, (MacAddress{0x02, 0, 0, 0, 0, 0x09}));
  std::uint32_t server = 0;
  ASSERT_EQ(env->GetServer(&server), 0);
  EXPECT_EQ(server, 0x0A000002u);
  std::vector<std::uint8_t> back(6);
  ASSERT_EQ(env->FlashRead(0x80000, back, &done), 0);
  EXPECT_EQ(back, Bytes("kernel"));
  EXPECT_EQ(next->boot_identity().ip, 0x0A000009u) << "the board's network set-up reads the same identity";

  // Tag, time offset and registry belong to the first board object and have no file, so the second
  // starts with none of them.
  EXPECT_EQ(next->vlan_tci("eth0"), std::nullopt);
  EXPECT_EQ(next->time_offset(), std::nullopt);
  EXPECT_THAT(next->thread_registry(), ElementsAre());
}

TEST_F(SimDrivers, IdentityOfZeroWordsIsDhcp) {
  PowerOn("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:10:10:14\n");
  ASSERT_EQ(env_->SetNetInfo({}), 0);
  const Identity id = sim().boot_identity();
  EXPECT_FALSE(id.ip || id.netmask || id.gateway) << "all three unset: the boot scripts leave eth0 to DHCP";
  EXPECT_TRUE(id.mac.has_value()) << "the MAC is a request of its own";
  // Non-zero at the start, so the zeros found below must have come from the driver.
  LocalNetInfo info{1, 2, 3};
  ASSERT_EQ(env_->GetNetInfo(&info), 0);
  EXPECT_EQ(info.ip | info.gateway | info.netmask, 0u);
}

TEST_F(SimDrivers, VariablesByNameAndByPosition) {
  PowerOn("env.bootdelay =\nenv.baudrate =\n");  // bootcmd, board_version
  BootEnvVar v = Var("board_version");
  ASSERT_EQ(env_->GetVar(&v), 0);
  EXPECT_STREQ(v.value, "1.00");
  v = Var("nosuch", "kept");
  errno = 0;
  EXPECT_EQ(env_->GetVar(&v), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(env_->SetVar(Var("bootcmd", "bootm 0x80000")), 0);
  ASSERT_EQ(env_->SetVar(Var("netmask", "255.255.255.0")), 0);
  ASSERT_EQ(env_->SetVar(Var("board_version", "")), 0) << "no value removes";
  ASSERT_EQ(env_->SetVar(Var("never_set", "")), 0) << "removing what is not there is no fault";
  std::vector<std::pair<std::string, std::string>> listed;
  // Has no upper bound of its own; ENOENT for the first position past the list ends it.
  for (int i = 0;; ++i) {
    BootEnvVar e = Var("", "", i);
    if (env_->GetVar(&e) != 0) {
      EXPECT_EQ(errno, ENOENT);
      break;
    }
    listed.emplace_back(e.name, e.value);
  }
  EXPECT_THAT(listed, ElementsAre(Pair("bootcmd", "bootm 0x80000"), Pair("netmask", "255.255.255.0")))
      << "a changed variable keeps its place";

  struct Refused {
    const char* why;
    BootEnvVar var;
    int err;
  } refused[] = {
      {"an empty name", Var("", "x"), EINVAL},
      {"a name with '='", Var("a=b", "x"), EINVAL},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    errno = 0;
    EXPECT_EQ(env_->SetVar(r.var), -1);
    EXPECT_EQ(errno, r.err);
  }
  BootEnvVar bad_index = Var("", "", -2);
  EXPECT_EQ(env_->GetVar(&bad_index), -1);

  // The environment's sector fills up; what is stored stays.
  const std::string value(200, 'v');
  // bootcmd, netmask and the closing NUL take 22 + 22 + 1 = 45 bytes. v0 to v9 add 204 each,
  // making 2085, and later names 205 each. Another 29 reach 8030 and a thirtieth would need 8235,
  // above the 8188 allowed, so 39 are stored.
  int stored = 0;
  while (env_->SetVar(Var(("v" + std::to_string(stored)).c_str(), value.c_str())) == 0) ++stored;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_GT(stored, 30);
  EXPECT_LE(EnvBytes(sim().boot_vars()), kEnvCapacity);
  EXPECT_EQ(sim().boot_vars().size(), static_cast<std::size_t>(stored) + 2);
}

TEST_F(SimDrivers, FlashSectorsReadsAndWrites) {
  PowerOn();
  // The addresses sit close to the boundaries: 0x3EFFFF is the last byte of a 64 KB sector,
  // 0x3F0000 the first of an 8 KB one, and 0x400000 the first outside. For that last case size 0
  // means the output was left alone.
  struct Sector {
    std::uint32_t address;
    int result;
    std::uint32_t size;
  } sectors[] = {
      {0x000000, 0, 0x10000}, {0x3EFFFF, 0, 0x10000}, {0x3F0000, 0, 0x2000},
      {0x3F2000, 0, 0x2000},  {0x3FFFFF, 0, 0x2000},  {0x400000, -1, 0},
  };
  for (const auto& s : sectors) {
    SCOPED_TRACE(s.address);
    std::uint32_t size = 0;
    EXPECT_EQ(env_->FlashSectorSize(s.address, &size), s.result);
    EXPECT_EQ(size, s.size);
  }
  std::uint32_t env_addr = 0;
  ASSERT_EQ(env_->EnvAddress(&env_addr), 0);
  EXPECT_EQ(env_addr, 0x3F2000u);

  struct stat st{};
  ASSERT_EQ(stat(root_.Path("/sim/flash").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kFlashSize));
  // Zeros, so that reading 0xFF shows the buffer was filled.
  std::vector<std::uint8_t> buf(4, 0);
  std::uint32_t done = 0;
  ASSERT_EQ(env_->FlashRead(0x10000, buf, &done), 0);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(4, 0xFF)) << "a new flash is erased";

  // At the end of the flash a transfer stops short; past it, it is refused.
  ASSERT_EQ(env_->FlashWrite(kFlashSize - 4, Bytes("12345678"), &done), 0);
  EXPECT_EQ(done, 4u);
  std::vector<std::uint8_t> tail(8, 0);
  ASSERT_EQ(env_->FlashRead(kFlashSize - 4, tail, &done), 0);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.begin() + 4), Bytes("1234"));
  EXPECT_EQ(env_->FlashWrite(kFlashSize, Bytes("x"), &done), -1);
  EXPECT_EQ(env_->FlashRead(kFlashSize, tail, &done), -1);
  // done still holds 4 from the read above, since refused transfers do not write it, so the 0
  // comes from this empty write.
  ASSERT_EQ(env_->FlashWrite(0x100, {}, &done), 0);
  EXPECT_EQ(done, 0u);
}

TEST_F(SimDrivers, EnvironmentAddressFollowsBoardConf) {
  // All cases share one root. The environment file is made by the first and kept, but the address
  // is taken from board.conf at every power-on, so each case takes effect. A bad address is
  // replaced by the default and power-on still succeeds.
  struct Case {
    const char* conf;
    std::uint32_t address;
  } cases[] = {
      {"env_addr = 0x3F0000\n", 0x3F0000},
      {"env_addr = 0x3F1000\n", 0x3F2000},  // not a sector start
      {"env_addr = 0x500000\n", 0x3F2000},  // past the flash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto b = NextPowerOn(c.conf);
    std::uint32_t a = 0;
    ASSERT_EQ(b->OpenBootEnv()->EnvAddress(&a), 0);
    EXPECT_EQ(a, c.address);
  }
}

TEST_F(SimDrivers, VlanTagsTimeOffsetAndMemoryAreas) {
  PowerOn();
  std::uint16_t tci = 0;
  errno = 0;
  EXPECT_EQ(eth_->GetVlanTag("eth0", &tci), -1) << "untagged is a refusal";
  EXPECT_EQ(errno, ENODATA);
  // 0xA064 is priority 5 in the top three bits (0xA000) and VLAN 100 (0x64).
  ASSERT_EQ(eth_->SetVlanTag("eth0", 0xA064), 0);
  ASSERT_EQ(eth_->GetVlanTag("eth0", &tci), 0);
  EXPECT_EQ(tci, 0xA064);
  EXPECT_EQ(eth_->GetVlanTag("wan0", &tci), -1) << "each interface has its own tag";
  ASSERT_EQ(eth_->SetVlanTag("wan0", 0), 0);
  ASSERT_EQ(eth_->GetVlanTag("wan0", &tci), 0) << "VLAN 0 is a tag";
  EXPECT_EQ(tci, 0);
  // Needs 17 bits; cutting it to 16 would store the different tag 0x3234, so it has to be refused.
  EXPECT_EQ(eth_->SetVlanTag("eth0", 0x13234), -1) << "a word wider than the tag";
  EXPECT_EQ(eth_->SetVlanTag("eth1", 1), -1);
  EXPECT_EQ(errno, ENODEV);
  ASSERT_EQ(eth_->ClearVlanTag("eth0"), 0);
  EXPECT_EQ(eth_->GetVlanTag("eth0", &tci), -1);
  EXPECT_EQ(sim().vlan_tci("wan0"), 0);

  ASSERT_EQ(eth_->SetTimeOffset(-3600), 0);
  EXPECT_EQ(sim().time_offset(), -3600);

  std::uint32_t a = 0, n = 0;
  ASSERT_EQ(eth_->MemoryArea(0, &a, &n), 0);
  EXPECT_EQ(a, kArea0Address);
  EXPECT_EQ(n, kArea0Length);
  ASSERT_EQ(eth_->MemoryArea(1, &a, &n), 0);
  EXPECT_EQ(a, kArea1Address);
  EXPECT_EQ(n, kArea1Length);
  EXPECT_EQ(eth_->MemoryArea(2, &a, &n), -1);
}

TEST_F(SimDrivers, ThreadRegistryByPositionAndByThread) {
  PowerOn();
  // Thread handle 0xA occurs in two processes, so a removal that names a process has to match its
  // id as well.
  struct Add {
    std::uint32_t pid;
    std::uintptr_t thread;
    std::string name;
  } adds[] = {{100, 0xA, "main"}, {100, 0xB, "Init_Task"}, {200, 0xA, "other process"}};
  for (auto& e : adds) {
    ThreadRegistryBlock b;
    b.pid = e.pid;
    b.thread = e.thread;
    b.text = std::span<char>(e.name.data(), e.name.size());
    ASSERT_EQ(eth_->ThreadRegistry(kRegistryAdd, &b), 0);
  }
  // A get carries the position as its complement in pid, 1 as 0xFFFFFFFE, with all ones in thread.
  // The area is filled with '#' so that the bytes written show, and the result is joined as
  // pid/answer_length.
  auto get = [&](std::uint32_t position, std::size_t room, std::string* name) {
    std::vector<char> area(room, '#');
    ThreadRegistryBlock b;
    b.pid = ~position;
    b.thread = 0xFFFFFFFF;
    b.text = area;
    const int r = eth_->ThreadRegistry(kRegistryGet, &b);
    *name = std::string(area.begin(), area.end());
    return r == 0 ? std::to_string(b.pid) + "/" + std::to_string(b.answer_length) : "refused";
  };
  std::string name;
  // Positions count from 0, so 1 is the second entry. The length is 8 plus the text put in the
  // area: 8 + 9 for Init_Task, whose NUL is written but not counted, and 8 + 5 for the name cut to
  // five bytes below.
  EXPECT_EQ(get(1, 16, &name), "100/17");
  EXPECT_EQ(name.substr(0, 10), std::string("Init_Task\0", 10));
  EXPECT_EQ(get(2, 5, &name), "200/13") << "the answer counts what was filled in";
  EXPECT_EQ(name, "other");
  EXPECT_EQ(get(3, 16, &name), "refused");

  ThreadRegistryBlock rm;
  rm.pid = 300;
  rm.thread = 0xA;
  EXPECT_EQ(eth_->ThreadRegistry(kRegistryRemove, &rm), -1) << "another process's thread of that handle";
  rm.pid = 100;
  ASSERT_EQ(eth_->ThreadRegistry(kRegistryRemove, &rm), 0);
  rm.pid = 0;
  rm.thread = 0xB;
  ASSERT_EQ(eth_->ThreadRegistry(kRegistryRemove, &rm), 0) << "process id 0: the thread alone";
  ASSERT_THAT(sim().thread_registry(), ElementsAre(RegistryEntry{200, 0xA, "other process"}));

  // Starts at 1 because one entry is left from above, so the loop fills the table exactly and the
  // next add is one too many.
  for (std::size_t i = 1; i < kRegistryCapacity; ++i) {
    ThreadRegistryBlock b;
    b.thread = i;
    ASSERT_EQ(eth_->ThreadRegistry(kRegistryAdd, &b), 0) << i;
  }
  ThreadRegistryBlock full;
  EXPECT_EQ(eth_->ThreadRegistry(kRegistryAdd, &full), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(SimDrivers, InjectedFailuresAndAbsentDevices) {
  PowerOn();
  sim().FailRequest(SimBoard::Driver::BootEnv, kBootEnvFlashWrite, -5);
  // A marker value: an injected failure must not touch the caller's count.
  std::uint32_t done = 77;
  errno = 0;
  EXPECT_EQ(env_->FlashWrite(0, Bytes("abc"), &done), -5);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(done, 77u);
  std::vector<std::uint8_t> buf(3);
  EXPECT_EQ(env_->FlashRead(0, buf, &done), 0) << "other requests still run";
  // The failed request is recorded too, with the length it asked for, ahead of the read that
  // succeeded.
  EXPECT_THAT(sim().Requests(SimBoard::Driver::BootEnv),
              ElementsAre(DriverRequest{kBootEnvFlashWrite, 0, 3}, DriverRequest{kBootEnvFlashRead, 0, 3}));
  sim().FailRequest(SimBoard::Driver::BootEnv, kBootEnvFlashWrite, 0);
  EXPECT_EQ(env_->FlashWrite(0, Bytes("abc"), &done), 0);

  sim().FailRequest(SimBoard::Driver::Eth0, kEthThreadRegistry, -1);
  ThreadRegistryBlock b;
  EXPECT_EQ(eth_->ThreadRegistry(kRegistryAdd, &b), -1);
  // RegistryLog shares its request number with the add above, so one failure stops both;
  // SetTimeOffset is another request and runs.
  EXPECT_EQ(eth_->RegistryLog({}), -1) << "every sub-command of the request";
  EXPECT_EQ(eth_->SetTimeOffset(1), 0);

  const unsigned opens = sim().Opens(SimBoard::Driver::BootEnv);
  sim().FailOpen(SimBoard::Driver::BootEnv, ENOENT);
  errno = 0;
  EXPECT_EQ(sim().OpenBootEnv(), nullptr);
  EXPECT_EQ(errno, ENOENT);
  sim().FailOpen(SimBoard::Driver::BootEnv, 0);
  EXPECT_NE(sim().OpenBootEnv(), nullptr);
  EXPECT_EQ(sim().Opens(SimBoard::Driver::BootEnv), opens + 1) << "failed opens are not counted";
  sim().FailOpen(SimBoard::Driver::Eth0, EPERM);
  EXPECT_EQ(sim().OpenEth0Driver(), nullptr);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(SimDrivers, ControlSocketShowsAndSetsDriverState) {
  PowerOn("env.bootdelay =\nenv.baudrate =\nenv.board_version =\n");
  ASSERT_EQ(eth_->SetVlanTag("wan0", 5 << 13 | 100), 0);
  char main_name[] = "main";
  ThreadRegistryBlock add;
  add.pid = 42;
  add.thread = 0xb6f01460;
  add.text = std::span<char>(main_name, 4);
  ASSERT_EQ(eth_->ThreadRegistry(kRegistryAdd, &add), 0);

  // The commands run in order on one board and build on each other: note and line are set, listed,
  // and note removed again by a set without a value. A value keeps its inner and trailing spaces,
  // and a tab is printed as \t. Likewise the second bare fail lists the two failures set up just
  // before it, which the checks below then meet.
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"bootenv", "ok count=1\nbootcmd=bootmsp i\n"},
      {"bootenv set note two  words ", "ok\n"},
      {"bootenv set line a\tb", "ok\n"},
      {"bootenv", "ok count=3\nbootcmd=bootmsp i\nnote=two  words \nline=a\\tb\n"},
      {"bootenv set note", "ok\n"},
      {"bootenv set a=b c", "error bootenv refused: Invalid argument\n"},
      {"bootenv frob", "error usage: bootenv [set NAME [VALUE]]\n"},
      {"vlan", "ok eth0=none wan0=100/5\n"},
      {"timeoffset", "ok offset=none\n"},
      {"threads", "ok count=1\npid=42 thread=0xb6f01460 name=main\n"},
      {"fail", "ok count=0\n"},
      {"fail bootenv 6 -22", "ok\n"},
      {"fail eth0 open 1", "ok\n"},
      {"fail", "ok count=2\nbootenv 6 -22\neth0 open 1\n"},
      {"fail bootenv 8 -1", "error fail: no such bootenv request: 8\n"},
      {"fail eth0 3 -1", "error fail: no such eth0 request: 3\n"},
      {"fail bootenv 6 5", "error usage: fail DEVICE REQUEST RESULT (negative; 0 clears)\n"},
      {"fail usb 6 -1", "error usage: fail [bootenv|eth0 REQUEST RESULT] [bootenv|eth0 open ERRNO] [spi read|write RESULT]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(sim().Command(c.command), c.answer);
  }
  BootEnvVar v = Var("bootcmd");
  EXPECT_EQ(env_->GetVar(&v), -22) << "the failure set up through the socket";
  EXPECT_EQ(sim().OpenEth0Driver(), nullptr);
  EXPECT_EQ(sim().Command("fail bootenv 6 0"), "ok\n");
  EXPECT_EQ(sim().Command("fail eth0 open 0"), "ok\n");
  EXPECT_EQ(sim().Command("fail"), "ok count=0\n");
  ASSERT_EQ(sim().OpenEth0Driver()->SetTimeOffset(-7200), 0);
  EXPECT_EQ(sim().Command("timeoffset"), "ok offset=-7200\n");
  // Read from the file by a separate BootEnvFile: the tab is a real one again, and note is gone.
  EXPECT_EQ(BootEnvFile(root_.Path("/sim/bootenv")).LoadAll().vars, (BootVars{{"bootcmd", "bootmsp i"}, {"line", "a\tb"}}))
      << "set through the socket is stored as the driver stores it";
}

TEST(BootEnvFileFormat, VariablesRoundTripBesideTheIdentity) {
  tkrb::test::SimRoot root(Quiet());
  const BootEnvFile f(root.Path("/sim/bootenv"));
  BootEnvContents c;
  c.identity.ip = 0x0A0A0A14;
  c.identity.mac = Mac{2, 0, 0, 0, 0, 1};
  c.vars = {{"bootcmd", "bootmsp i"}, {"odd", "a=b #c \\ \n\r\x01\x7f end"}, {"empty_later", "x"}};
  ASSERT_EQ(f.SaveAll(c), 0);
  const std::string text = *ReadFile(f.path());
  EXPECT_NE(text.find("mac = 02:00:00:00:00:01\n"), std::string::npos) << "the identity lines as board.conf writes them";
  EXPECT_EQ(text.find("ip = "), std::string::npos) << "the address is the loader's variable";
  EXPECT_NE(text.find("env odd=a=b #c \\\\ \\n\\r\\x01\\x7f end\n"), std::string::npos) << text;
  // SaveAll writes identity.ip as the variable ipaddr, so a load returns one variable more than
  // was saved; 0x0A0A0A14 is 10.10.10.20.
  c.vars.emplace_back("ipaddr", "10.10.10.20");
  EXPECT_EQ(f.LoadAll(), c);

  // The address line of an older file counts while its variable is absent.
  ASSERT_EQ(WriteFileAtomic(f.path(), "ip = 10.0.0.5\nnetmask = 255.0.0.0\nenv netmask=255.255.0.0\nenv ipaddr=not dotted\n"), 0);
  // netmask has both a line and a readable variable, and the variable wins. ipaddr is present but
  // unreadable, which gives no address at all; the ip line does not step in.
  const BootEnvContents old = f.LoadAll();
  EXPECT_EQ(old.identity.ip, std::nullopt) << "a variable the loader cannot read is no address";
  EXPECT_EQ(old.identity.netmask, 0xFFFF0000u) << "the variable wins over the line";
  ASSERT_EQ(f.SaveAll(old), 0);
  EXPECT_EQ(f.LoadAll().vars, (BootVars{{"netmask", "255.255.0.0"}, {"ipaddr", "not dotted"}}))
      << "saving keeps a text the loader cannot read";
  // Puts back the first contents, since the next step compares the variables with c.
  ASSERT_EQ(f.SaveAll(c), 0);

  Identity id = c.identity;
  id.server = 0x0A0A0A02;
  ASSERT_EQ(f.Save(id), 0);
  EXPECT_EQ(f.LoadAll().vars, c.vars) << "saving the identity keeps the variables";
  // An unknown letter, a single hex digit and a lone backslash at the end: none is a full escape.
  EXPECT_EQ(UnescapeText("\\q\\x4g\\"), "\\q\\x4g\\") << "malformed escapes stay as they are";
}

}  // namespace
}  // namespace board::sim
