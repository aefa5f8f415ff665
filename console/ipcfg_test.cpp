/*
 * Drives the IP menu, the settings report and the factory defaults through a running console
 * session: keys go in through a rig, the echoed text is compared, and the parameter store is read
 * back. The session has a thread of its own, so the tests keep in step by waiting for printed
 * text, not for calls to return. A menu test stores its keys first and then logs in, because the
 * answers offered come from the store. The restart is replaced by a recorder, and its text,
 * guarded by a mutex, tells the test that a save or "factory" has got that far.
 */
#include "console/ipcfg.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/maint.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "tests/support/console_rig.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The restart's reason, written on the session's thread.
std::mutex g_reset_mu;
std::string g_reset_text;
void RecordReset(const char* reason) {
  std::lock_guard lk(g_reset_mu);
  g_reset_text = reason;
}
// Returns a copy made under the lock, so a test can poll it while the session's thread writes.
// Empty means that no restart was asked for since SetUp cleared the text.
std::string ResetReason() {
  std::lock_guard lk(g_reset_mu);
  return g_reset_text;
}

// A result other than CONFIG_OK becomes "<absent>", so a missing key can stand in the same table
// of expectations as a value.
std::string Key(const char* name) {
  char v[104];
  return ConfigGetParam(name, v, sizeof v) == CONFIG_OK ? std::string(v) : std::string("<absent>");
}

TEST(IpcfgChecks, AddressesVlanAndPriority) {
  // inet_addr's rules are kept: short forms are addresses, the broadcast
  // address is its error value.
  const std::pair<const char*, int> addrs[] = {{"10.10.10.20", 1}, {"10.1", 1}, {"0.0.0.0", 1}, {"300.1.1.1", 0},
                                               {"255.255.255.255", 0}, {"", 0}, {"1.2.3.4.5", 0}};
  for (const auto& [text, want] : addrs) EXPECT_EQ(IPCFG_IsValidAddr(text), want) << text;
  // The columns are the text, the VLAN result and the priority result. 8 and 4094 separate the two
  // ranges: both are VLAN tags, but they lie above the priority limit of 7. "1d" and "dell" show
  // that a good beginning is not enough, and 99999999999, too big for 32 bits, must not wrap round
  // into the range.
  const std::tuple<const char*, int, int> tags[] = {
      {"del", 1, 1}, {"DeL", 1, 1}, {"0", 2, 2}, {"7", 2, 2}, {"8", 2, 0}, {"4094", 2, 0},
      {"4095", 0, 0}, {"", 0, 0}, {"1d", 0, 0}, {"dell", 0, 0}, {"99999999999", 0, 0}};
  for (const auto& [text, vlan, prio] : tags) {
    EXPECT_EQ(IPCFG_CheckVlan(text), vlan) << text;
    EXPECT_EQ(IPCFG_CheckPriority(text), prio) << text;
  }
}

class MenuTest : public ::testing::Test {
 protected:
  // The editor is a global, so each test rebuilds it. The recorder goes in before a session can
  // start, as a save would otherwise run the real restart.
  void SetUp() override {
    g_CmdEditor = CmdEditor{};
    ASSERT_EQ(cmd_init(&g_CmdEditor, MNT_PROMPT, MNT_HISTORY, cmd_maint.data(), cmd_maint.data() + cmd_maint.size()),
              0);
    mnt_SetLoginFails(0);
    IPCFG_SetResetHook(RecordReset);
    RecordReset("");
  }
  void TearDown() override {
    // The future is valid only if the test logged in. Ctrl-C leaves a menu that may still be open,
    // and the session then gets up to 10 s to end before the editor it works on is freed below.
    if (session_.valid()) {
      rig_.Type("\x03\rx\r");
      session_.wait_for(10s);
    }
    IPCFG_SetResetHook(nullptr);
    IPCFG_Reset(0);
    // The prompt and the history are heap blocks held by a plain struct, so they are freed by
    // hand. The blank editor that follows leaves no pointer to them behind.
    std::free(g_CmdEditor.prompt);
    std::free(g_CmdEditor.hist);
    g_CmdEditor = CmdEditor{};
  }
  void Store(const std::map<std::string, std::string>& keys) {
    // Keys that are not named stay as they are. The commit makes the starting values survive a
    // later ConfigLoad.
    for (const auto& [k, v] : keys) ConfigSetParam(k.c_str(), v.c_str());
    ConfigCommit();
  }
  // Logs in and waits for the prompt.
  void Login() {
    // mnt_Session keeps its thread for the whole session, hence the separate one; the test goes on
    // as soon as the prompt appears.
    session_ = std::async(std::launch::async, [] { mnt_Session(); });
    rig_.Type("vomzt\r");
    ASSERT_THAT(rig_.EchoUntil(MNT_PROMPT), HasSubstr(MNT_PROMPT));
  }
  // Types keys and returns the text up to and including until.
  std::string Dialogue(const std::string& keys, const std::string& until) {
    rig_.Type(keys);
    // Reading resumes where the previous call stopped, so the text returned starts with the echo
    // of the keys just typed. That is why tests can compare the whole string.
    const std::string out = rig_.EchoUntil(until);
    EXPECT_THAT(out, HasSubstr(until)) << out;
    return out;
  }
  tkrb::test::ConsoleRig rig_;
  // Declared after rig_ and so destroyed before it: a future from std::async blocks in its
  // destructor until the thread ends, which keeps the rig alive for as long as the session uses
  // it.
  std::future<void> session_;
};

TEST_F(MenuTest, FixedDialogueWithInvalidAnswersAndDefaults) {
  Store({{"IPMODE", "REMOTE"}, {"SETDIRECTSENDING", "NO"}, {"IF0DHCP", "FIXED"}, {"IF0IPADDRESS", "0.0.0.0"},
         {"IF0IPGATEWAY", "10.10.10.1"}, {"GUSPIPADDRESS", "10.10.10.2"}, {"IF0VLANTAG", "12"}});
  Login();
  // 4 and letters are dropped; 1 answers at once, without Enter.
  std::string out = Dialogue("nr set\r4x1", "DHCP (Y/N)             : ");
  EXPECT_THAT(out, EndsWith("nr set\n\r\r\n     Mode(1:Local/2:LocalRemote/3:Remote) :  1"
                            "\r\n     DHCP (Y/N)             : "));
  EXPECT_EQ(IPCFG_State(), IPCFG_STATE_DHCP);
  // Enter with a fixed address stored answers N.
  out = Dialogue("\r", "IP Address             : ");
  EXPECT_EQ(out, "N\r\n     IP Address             : ");
  // Letters never reach the line; 300.1.1.1 is refused; an empty line with
  // 0.0.0.0 stored takes the menu's default.
  out = Dialogue("3a00.1.1.1\r", "IP Address             : ");
  EXPECT_EQ(out, "300.1.1.1  Invalid IP Address\r\n     IP Address             : ");
  out = Dialogue("\r", "GATEWAY                : ");
  EXPECT_EQ(out, "10.10.10.248\r\n     GATEWAY                : ");
  out = Dialogue("\r", "SUBNET MASK            : ");
  EXPECT_EQ(out, "10.10.10.1\r\n     SUBNET MASK            : ");
  out = Dialogue("\r", "GUSK IP Address        : ");
  EXPECT_EQ(out, "255.255.255.0\r\n     GUSK IP Address        : ") << "a missing mask defaults";
  out = Dialogue("10.10.10.3\r", "VLAN TAG (0~4094|del)  : ");
  // 4095 is one above the highest tag, so the same question comes back. The 8 at the priority
  // question does the same there.
  out = Dialogue("4095\r", "VLAN TAG (0~4094|del)  : ");
  EXPECT_EQ(out, "4095  Invalid VLAN Tag\r\n     VLAN TAG (0~4094|del)  : ");
  out = Dialogue("del\r", "PRIORITY TAG (0~7|del) : ");
  out = Dialogue("8\r", "PRIORITY TAG (0~7|del) : ");
  EXPECT_EQ(out, "8  Invalid PTag\r\n     PRIORITY TAG (0~7|del) : ");
  out = Dialogue("5\r", "(I)? ");
  EXPECT_EQ(out,
            "5\r\n\r\n     [Network Configuration]\r\n"
            "     REGISTRATION MODE  : LOCAL\r\n"
            "     IP MODE            : FIXED\r\n"
            "     IP Address         : 10.10.10.248\r\n"
            "     GATEWAY            : 10.10.10.1\r\n"
            "     SUBNET MASK        : 255.255.255.0\r\n"
            "     GUSK IP Address    : 10.10.10.3\r\n"
            "     VLAN TAG (0~4094)  : N/A\r\n"
            "     PRIORITY TAG (0~7) : 5\r\n\r\n"
            "\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? ");
  // Enter does nothing at the last question; S saves at once.
  rig_.Type("\rs");
  rig_.EchoUntil("Reset.\r\n\r\n");
  ASSERT_TRUE(rig_.Typed());
  // The recorder runs on the session's thread and may come after the text just read, so the reason
  // is polled for up to 200 x 5 ms = 1 s.
  for (int i = 0; i < 200 && ResetReason().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ResetReason(), "IPCFG_SaveReset ipconfig changed");
  ConfigLoad();  // what was committed
  // Answer 1 is stored as two keys, LOCAL with direct sending YES. The deleted VLAN tag must be
  // gone, not left at 12.
  const std::map<std::string, std::string> want = {
      {"IPMODE", "LOCAL"},          {"SETDIRECTSENDING", "YES"},         {"IF0DHCP", "FIXED"},
      {"IF0IPADDRESS", "10.10.10.248"}, {"IF0IPGATEWAY", "10.10.10.1"},  {"IF0IPNETMASK", "255.255.255.0"},
      {"GUSPIPADDRESS", "10.10.10.3"}, {"IF0VLANTAG", "<absent>"},       {"IF0PRIORITYTAG", "5"}};
  for (const auto& [k, v] : want) EXPECT_EQ(Key(k.c_str()), v) << k;
  EXPECT_EQ(IPCFG_State(), 0);
}

TEST_F(MenuTest, DhcpSkipsTheAddressesAndLeavingChangesNothing) {
  // LOCAL with direct sending NO reads back as Local Remote, which is what the empty answer to the
  // mode question must pick.
  Store({{"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "NO"}, {"IF0DHCP", "DHCP"}, {"GUSPIPADDRESS", "10.10.10.2"}});
  Login();
  std::string out = Dialogue("nr set\r\r", "DHCP (Y/N)             : ");
  EXPECT_THAT(out, HasSubstr(" (Local Remote Mode)\r\n     DHCP (Y/N)"));
  out = Dialogue("y", "GUSK IP Address        : ");
  EXPECT_EQ(out, " Y\r\n     GUSK IP Address        : ");
  // The three Enters answer the server, VLAN and priority questions.
  Dialogue("\r\r\r", "(I)? ");
  // The nine spaces before the colon are those of the summary's own-address line. The question has
  // thirteen and the server line four, so neither can match by accident.
  EXPECT_THAT(rig_.Echo(), Not(HasSubstr("IP Address         :")));
  rig_.Type("i");
  out = rig_.EchoUntil("Operation Cancelled...\r\n\r\n");
  EXPECT_EQ(IPCFG_State(), 0);
  // The loop runs commands again.
  out = Dialogue("bd\r", MNT_PROMPT);
  EXPECT_THAT(out, HasSubstr("Board Issue"));
  EXPECT_EQ(Key("IPMODE"), "LOCAL");
  EXPECT_EQ(Key("SETDIRECTSENDING"), "NO");
  EXPECT_TRUE(ResetReason().empty());
}

TEST_F(MenuTest, ControlCEndsTheMenuAtAnyQuestion) {
  Store({{"IF0DHCP", "FIXED"}});
  Login();
  // The keys stop at the mode question, at the DHCP question, in the middle of an address, and at
  // the priority question.
  for (const char* keys : {"nr set\r", "nr set\r3", "nr set\r3n10.1.", "nr set\r3y\r\r"}) {
    Dialogue(keys, ": ");
    // The ": " above may match an earlier question, so waiting for a word that does not come takes
    // the rest of the echo before Ctrl-C is sent.
    rig_.EchoUntil("nothing", 100);
    rig_.Type("\x03");
    EXPECT_THAT(rig_.EchoUntil("^C\r\n\r\n"), EndsWith("^C\r\n\r\n")) << keys;
    ASSERT_TRUE(rig_.Typed());
    // Gives the session's thread time to finish leaving the menu before its state is read from
    // this one.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(IPCFG_State(), 0) << keys;
    // The rest of the line is a command line again.
    rig_.Type("\r");
    rig_.EchoUntil(MNT_PROMPT);
  }
  EXPECT_TRUE(ResetReason().empty());
}

TEST_F(MenuTest, NrReportAndBadWord) {
  // The empty VLAN tag, the missing gateway and the missing server address must all be reported as
  // N/A.
  Store({{"IPMODE", "LOCAL"}, {"IF0DHCP", "FIXED"}, {"IF0IPADDRESS", "10.10.10.20"}, {"IF0IPNETMASK", "255.255.255.0"},
         {"IF0VLANTAG", ""}, {"IF0PRIORITYTAG", "3"}, {"IF0MAC", "02:00:00:10:10:14"}});
  ConfigDeleteParam("SETDIRECTSENDING");
  ConfigCommit();
  Login();
  const std::string out = Dialogue("nr\r", MNT_PROMPT);
  EXPECT_THAT(out, HasSubstr("nr\n\r\r\n"
                             "Registration Mode    : Local Mode\r\n"
                             "IP Mode              : Fixed Mode\r\n"
                             "ip address           : 10.10.10.20\r\n"
                             "subnet mask          : 255.255.255.0\r\n"
                             "gateway address      : N/A\r\n"
                             "gusp gateway address : N/A\r\n"
                             "vlan tag             : N/A\r\n"
                             "priority tag         : 3\r\n"
                             "\r\nmac address          : 02:00:00:10:10:14\r\n\r\n"));
  EXPECT_EQ(Key("SETDIRECTSENDING"), "YES") << "a missing direct-sending key is written";
  EXPECT_THAT(Dialogue("nr view\r", MNT_PROMPT), HasSubstr("ip address           : 10.10.10.20\r\n"));
  EXPECT_THAT(Dialogue("nr x\r", MNT_PROMPT), HasSubstr("nr x\n\r\a\a\t Bad input!\n\r"));
}

TEST_F(MenuTest, FactoryNoThenYes) {
  Store({{"IF0IPADDRESS", "10.10.10.20"}, {"IF0VLANTAG", "12"}, {"$CONPWVAL", "x"}});
  Login();
  // The "n" needs no Enter. The address is checked next to show that nothing was written before
  // the answer.
  std::string out = Dialogue("factory\rn", " cancelled...\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("\r\n All network configurations will be set to default.\r\n"
                             " If select 'Y', it will be reset after setting.\r\n\r\n Proceed? (Y/N) : n\r\n"));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.10.10.20");
  EXPECT_TRUE(ResetReason().empty());
  rig_.Type("factory\rY");
  out = rig_.EchoUntil(" rebooting...\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Y\r\n\r\n ==============================\r\n   Mode     : LOCAL\r\n"
                             "   DHCP     : DIABLED\r\n   IP       : 10.10.10.249\r\n"));
  for (int i = 0; i < 400 && ResetReason().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ResetReason(), "set_default_and_display");
  // The whole store goes, console words too.
  for (const char* k : {"IF0IPADDRESS", "IF0VLANTAG", "IPMODE", "$CONPWVAL"}) EXPECT_EQ(Key(k), "<absent>") << k;
}

}  // namespace
