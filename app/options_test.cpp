#include "app/options.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using ::testing::HasSubstr;
using board::Backend;
using board::sim::NetnsVerdict;

int Parse(std::vector<const char*> args, Options* o, std::string* err) {
  args.insert(args.begin(), "tkrbgw");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, err);
}

TEST(AppOptions, AcceptedForms) {
  Options o;
  std::string err;
  ASSERT_EQ(Parse({"--root", "/tmp/r", "--board", "sim", "--console", "pty", "--exit-on-reset", "--ipc-key-offset",
                   "0x100"},
                  &o, &err),
            0)
      << err;
  EXPECT_EQ(o.root, "/tmp/r");
  EXPECT_EQ(o.board, BoardChoice::Sim);
  EXPECT_EQ(o.console, ConsoleChoice::Pty);
  EXPECT_TRUE(o.exit_on_reset);
  EXPECT_EQ(o.ipc_key_offset, 0x100);
  EXPECT_FALSE(o.help);

  ASSERT_EQ(Parse({"--root=/r", "--board=hw", "--console=tty", "--ipc-key-offset=-7"}, &o, &err), 0) << err;
  EXPECT_EQ(o.root, "/r");
  EXPECT_EQ(o.board, BoardChoice::Hw);
  EXPECT_EQ(o.console, ConsoleChoice::Tty);
  EXPECT_EQ(o.ipc_key_offset, -7);
  EXPECT_FALSE(o.exit_on_reset);

  ASSERT_EQ(Parse({}, &o, &err), 0);
  EXPECT_EQ(o.board, BoardChoice::Auto);
  EXPECT_EQ(o.console, ConsoleChoice::Tty);
  EXPECT_TRUE(o.root.empty());
  ASSERT_EQ(Parse({"--help"}, &o, &err), 0);
  EXPECT_TRUE(o.help);
}

TEST(AppOptions, Refused) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--root"}, "--root needs a value"},
      {{"--root="}, "--root needs a folder"},
      {{"--board", "qemu"}, "--board takes hw or sim, not 'qemu'"},
      {{"--console", "serial"}, "--console takes tty or pty, not 'serial'"},
      {{"--ipc-key-offset", "12x"}, "--ipc-key-offset takes an integer, not '12x'"},
      {{"--ipc-key-offset", "99999999999"}, "--ipc-key-offset takes an integer, not '99999999999'"},
      {{"--ipc-key-offset="}, "--ipc-key-offset takes an integer, not ''"},
      {{"--exit-on-reset=1"}, "--exit-on-reset takes no value"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"--root", "/r", "extra"}, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Options o;
    o.root = "untouched";
    std::string err;
    EXPECT_EQ(Parse(c.args, &o, &err), -1);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(o.root, "untouched") << "a refused command line changes nothing";
  }
}

TEST(AppOptions, BackendAndRefusals) {
  Options sim_root;
  sim_root.root = "/r";
  Options bare;
  Options hw;
  hw.board = BoardChoice::Hw;
  Options hw_pty = hw;
  hw_pty.console = ConsoleChoice::Pty;

  EXPECT_EQ(ChosenBackend(bare, false), Backend::Sim) << "no board devices: the simulated board";
  EXPECT_EQ(ChosenBackend(bare, true), Backend::Hw);
  EXPECT_EQ(ChosenBackend(hw, false), Backend::Hw);
  Options sim = bare;
  sim.board = BoardChoice::Sim;
  EXPECT_EQ(ChosenBackend(sim, true), Backend::Sim);

  struct Case {
    const char* name;
    Options o;
    Backend b;
    bool devices;
    NetnsVerdict ns;
    const char* refusal;  // "" when it may start
  } cases[] = {
      {"sim in its own namespace", sim_root, Backend::Sim, false, NetnsVerdict::Own, ""},
      {"sim without a root", bare, Backend::Sim, false, NetnsVerdict::Own, "needs --root"},
      {"sim in the host's namespace", sim_root, Backend::Sim, false, NetnsVerdict::Host, "host's network namespace"},
      {"sim where the namespace cannot be told", sim_root, Backend::Sim, false, NetnsVerdict::Unknown,
       "cannot tell"},
      {"hw without devices", hw, Backend::Hw, false, NetnsVerdict::Unknown, "devices"},
      {"hw on the board", hw, Backend::Hw, true, NetnsVerdict::Host, ""},
      {"hw with a sim root", [&] { Options o = hw; o.root = "/r"; return o; }(), Backend::Hw, true,
       NetnsVerdict::Host, "for the simulated board"},
      {"hw with a pty console", hw_pty, Backend::Hw, true, NetnsVerdict::Host, "for the simulated board"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = Refusal(c.o, c.b, c.devices, c.ns);
    if (*c.refusal) EXPECT_THAT(r, HasSubstr(c.refusal));
    else EXPECT_EQ(r, "");
    EXPECT_EQ(r.find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace app
