/*
 * Exercises the console's line reader, tokenizer, dispatcher, history ring, completion and set-up
 * through a rig that types keys into channel 0 and hands back the text echoed. A read test types
 * its keys, reads one line and then compares the result code, the words and the exact echo bytes,
 * cursor movements included. Keys that one read leaves in the channel begin the next, and an
 * editor object keeps its ring from read to read, so the order of reads inside a test matters. The
 * closing test pushes boundary-length and pseudo-random bytes through cmd_parse_input.
 */
#include "console/cmd.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/maint.h"
#include "platform/console_channels.h"
#include "tests/support/console_rig.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Copies the words out as strings, so a result stays valid after the next read or tokenize
// overwrites the CmdLine its pointers lead into.
std::vector<std::string> Words(const CmdLine& l) { return {l.words, l.words + l.count}; }

// The prompt and the line history are C allocations and go back through free, while the editor
// itself comes from new. Both pointers start null in a value-initialised editor, and free accepts
// null, so an editor whose set-up failed is also destroyed properly.
struct EditorDeleter {
  void operator()(CmdEditor* e) const {
    std::free(e->prompt);
    std::free(e->hist);
    delete e;
  }
};
using EditorPtr = std::unique_ptr<CmdEditor, EditorDeleter>;

EditorPtr MakeEditor(const CmdEntry* begin, const CmdEntry* end, int history = MNT_HISTORY) {
  // Value-initialised because cmd_init expects a cleared editor.
  EditorPtr e(new CmdEditor{});
  EXPECT_EQ(cmd_init(e.get(), MNT_PROMPT, history, begin, end), 0);
  // cmd_init leaves the channels at -1 and -2, and cmd_readline sets them before an editor read.
  // Tests that call cmd_dispatch, cmd_help or cmd_complete directly never pass through
  // cmd_readline, so channel 0 is set here for them.
  e->out_channel = 0;
  e->in_channel = 0;
  return e;
}

// Uses the console's real table. The completion and help tests spell out its names in row order,
// so adding, removing or moving a command there changes their expected texts.
EditorPtr MaintEditor() { return MakeEditor(cmd_maint.data(), cmd_maint.data() + cmd_maint.size()); }

class ReaderTest : public ::testing::Test {
 protected:
  // One line as the console reads it; the echo since the last read.
  int Read(const std::string& keys, int mask, int lower, CmdEditor* ed, int timeout = 6000) {
    // The keys are queued before the read starts. With the default timeout of 6000 units of 10 ms
    // a read that runs out of keys gives up after 60 s on the console's clock.
    rig_.Type(keys);
    const int r = cmd_readline(0, 0, mask, lower, &line_, timeout, ed);
    echo_ = rig_.Echo();
    return r;
  }
  tkrb::test::ConsoleRig rig_;
  CmdLine line_{};
  std::string echo_;
};

// ------------------------------------------------------------ simple mode

struct SimpleCase {
  const char* name;
  std::string keys;
  // mask shows '*' for a key but leaves blanks visible; lower changes the stored words and not the
  // echo.
  int mask, lower;
  std::vector<std::string> words;
  std::string echo;
};

TEST_F(ReaderTest, SimpleModeEchoesMasksAndEdits) {
  // Erasing sends BS, blank, BS, which wipes one cell and steps back onto it, so "ab\bc" echoes as
  // "ab\b \bc". A TAB is dropped rather than taken as a word break, which is why "a\tb" reads as
  // the single word "ab". Line ends are echoed as LF CR, in that order.
  const SimpleCase cases[] = {
      {"masked, lower-cased", "Ab c\r", 1, 1, {"ab", "c"}, "** *\n\r"},
      {"lower-cased, echoed as typed", "Ab\r", 0, 1, {"ab"}, "Ab\n\r"},
      {"as typed", "Ver X\n", 0, 0, {"Ver", "X"}, "Ver X\n\r"},
      {"backspace at the start writes nothing", "\bab\r", 0, 0, {"ab"}, "ab\n\r"},
      {"backspace erases the one before", "ab\bc\r", 0, 0, {"ac"}, "ab\b \bc\n\r"},
      {"tab ignored", "a\tb\r", 0, 0, {"ab"}, "ab\n\r"},
      {"empty line", "\r", 0, 0, {}, "\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null editor selects the simple mode.
    EXPECT_EQ(Read(c.keys, c.mask, c.lower, nullptr), 0);
    EXPECT_EQ(Words(line_), c.words);
    EXPECT_EQ(echo_, c.echo);
  }
}

TEST_F(ReaderTest, CrLfEndsOneLine) {
  // The length 15 is given because the text holds a NUL, which would otherwise end the string
  // after "cd\r". The five lines end at CR (its LF dropped), CR (its NUL dropped), LF, LF and CR;
  // the second LF directly after the first makes the empty fourth line.
  rig_.Type(std::string("ab\r\ncd\r\0ef\n\ngh\r", 15));
  const std::vector<std::vector<std::string>> lines = {{"ab"}, {"cd"}, {"ef"}, {}, {"gh"}};
  for (const auto& want : lines) {
    ASSERT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, nullptr), 0);
    EXPECT_EQ(Words(line_), want) << "an LF or NUL right after a CR is part of it; an LF after an LF is not";
  }
  auto ed = MaintEditor();
  // If the LF after "ver\r" were not dropped, the second read would return an empty line instead
  // of "x".
  rig_.Type("ver\r\nx\r");
  ASSERT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), 0);
  ASSERT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), 0);
  EXPECT_THAT(Words(line_), ElementsAre("x")) << "the editor too";
}

TEST_F(ReaderTest, LongLineWithoutEditorEndsWithoutWords) {
  // The 1600th key ends the line by itself, without Enter: the read returns 0 with no words, the
  // echo holds 1600 stars and no line end, and "zz" stays in the channel.
  EXPECT_EQ(Read(std::string(CMD_LINE_MAX, 'a') + "zz", 1, 1, nullptr), 0);
  EXPECT_EQ(line_.count, 0) << "a password line of 1600 keys is no password";
  EXPECT_EQ(echo_, std::string(CMD_LINE_MAX, '*'));
  rig_.Type("\r");
  ASSERT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, nullptr), 0);
  EXPECT_THAT(Words(line_), ElementsAre("zz")) << "the keys after it start the next line";
}

TEST_F(ReaderTest, IdleClosedAndMissingLine) {
  rig_.ClockStep(100);
  const int before = tkrb::test::ConsoleRig::Now();
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, nullptr), CMD_READ_IDLE);
  // The read may give up only after more than 6000 units have passed on the rig's clock.
  EXPECT_GT(tkrb::test::ConsoleRig::Now() - before, 6000);
  auto ed = MaintEditor();
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), CMD_READ_IDLE);
  // A null line gives the same code as ^C in the editor.
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, nullptr, 6000, nullptr), CMD_READ_CANCELLED);
  // A key restarts the idle time.
  rig_.ClockStep(1);
  rig_.Type("a");
  ASSERT_TRUE(rig_.Typed());
  rig_.Type("b\r");
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 100, nullptr), 0);
  // Closing comes last because both modes answer CMD_READ_CLOSED from here on.
  chan_in_close(0);
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, nullptr), CMD_READ_CLOSED);
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), CMD_READ_CLOSED);
}

TEST_F(ReaderTest, SessionLineMovedEndsTheRead) {
  auto ed = MaintEditor();
  ed->session_line = tkrb::test::ConsoleRig::kLine;
  rig_.Type("ver\r");
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), 0);
  ASSERT_EQ(chan_in_set_line(0, 3), tkrb::test::ConsoleRig::kLine);
  EXPECT_EQ(cmd_readline(0, 0, 0, 0, &line_, 6000, ed.get()), CMD_READ_LINE_MOVED);
}

// ------------------------------------------------------------ editor

struct EditCase {
  const char* name;
  std::string keys;
  std::string text;  // the line read
  std::string echo;  // "" to skip
};

TEST_F(ReaderTest, EditorKeys) {
  // The echo strings trace the cursor. For "er", ^A, "v" the editor steps back twice, prints "ver"
  // and steps back twice again, to stand after the v. Deleting the b of "abc" reprints the tail
  // "c", blanks the cell left over and returns two cells. String literals are split after some hex
  // escapes because a following letter such as e or c would be read as another hex digit.
  const EditCase cases[] = {
      {"typing", "ver\r", "ver", "ver\n\r"},
      {"^A then insert", "er\x01v\r", "ver", "er\b\bver\b\b\n\r"},
      {"^B ^B ^F insert", "vr\x02\x02\x06" "e\r", "ver", "vr\b\bver\b\n\r"},
      {"^E after moving left", "ab\x02\x02\x05" "c\r", "abc", "ab\b\babc\n\r"},
      {"^D deletes under the cursor", "abc\x02\x02\x04\r", "ac", "abc\b\bc \b\b\n\r"},
      {"ESC [ 3 ~ deletes under the cursor", "abc\x1b[D\x1b[3~\r", "ab", "abc\b \b\n\r"},
      {"BS, DEL and 255 delete before", "abcd\b\x7f\xff" "x\r", "ax", ""},
      {"^K erases to the end", "abcd\x02\x02\x0b\r", "ab", "abcd\b\b  \b\b\n\r"},
      {"^U erases the line", "abc\x15xy\r", "xy", ""},
      {"^X erases the line", "abc\x18\r", "", ""},
      {"^O overwrites", "abcd\x01\x06\x0fXY\r", "aXYd", "abcd\b\b\b\baXY\n\r"},
      {"ESC O D as ESC [ D", "ab\x1bOD\x1bOC" "c\r", "abc", ""},
      {"ESC [ H and F", "bc\x1b[Ha\x1b[F" "d\r", "abcd", ""},
      {"ESC and another key: the ESC is typed", "a\x1bxb\r", "a\x1b" "b", ""},
      {"a sequence longer than 8 is dropped", "a\x1b[123456789Zb\r", "aZb", ""},
      {"other sequence endings do nothing", "a\x1b[5~b\r", "ab", ""},
  };
  // One editor serves the whole table, so a case also shows what the one before leaves behind: the
  // Home and End case still inserts although ^O switched an earlier line to overwriting, hence
  // that mode ends with its line.
  auto ed = MaintEditor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Read(c.keys, 0, 0, ed.get()), 0);
    // copy is compared because splitting writes terminators into line.
    EXPECT_EQ(std::string(line_.copy), c.text);
    if (!c.echo.empty()) {
      EXPECT_EQ(echo_, c.echo);
    }
  }
}

TEST_F(ReaderTest, EditorCancelAndLimits) {
  auto ed = MaintEditor();
  EXPECT_EQ(Read("half\x03", 0, 0, ed.get()), CMD_READ_CANCELLED);
  EXPECT_EQ(line_.count, 0);
  EXPECT_EQ(echo_, "half") << "^C echoes nothing";
  // 1600 keys fill the line; one more rings the bell and is dropped.
  ASSERT_EQ(Read(std::string(CMD_LINE_MAX, 'k') + "Z\r", 0, 0, ed.get()), 0);
  // Unlike the simple mode, a full line does not end the read here: the Z is refused with a bell
  // and Enter is still needed.
  EXPECT_EQ(line_.len, CMD_LINE_MAX);
  EXPECT_EQ(std::string(line_.copy), std::string(CMD_LINE_MAX, 'k'));
  EXPECT_THAT(echo_, HasSubstr(std::string(CMD_LINE_MAX, 'k') + "\a"));
  // Lower-casing comes at the end of the line; the echo shows the keys.
  ASSERT_EQ(Read("VER X\r", 0, 1, ed.get()), 0);
  EXPECT_THAT(Words(line_), ElementsAre("ver", "x"));
  EXPECT_EQ(echo_, "VER X\n\r");
}

TEST_F(ReaderTest, EditorRingWalk) {
  auto ed = MaintEditor();
  // ^P with nothing stored: the bell.
  EXPECT_EQ(Read("\x10\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_, "\a\n\r");
  for (const char* l : {"one\r", "two\r", "!1\r", "three\r"}) ASSERT_EQ(Read(l, 0, 0, ed.get()), 0);
  // Five lines were entered by now, but the empty first one is not stored either, which leaves
  // "one", "two" and "three".
  EXPECT_EQ(ed->ring_stored, 3) << "a line beginning with ! is not stored";
  // Older three times ("one"), then newer: "two".
  ASSERT_EQ(Read("\x10\x10\x10\x0e\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(std::string(line_.copy), "two");
  ASSERT_EQ(Read("\x10\x10\x10\x10\x10\r", 0, 0, ed.get()), 0);
  // Five steps back are more than the ring has entries, so the walk stops at the oldest one and
  // rings the bell.
  EXPECT_EQ(std::string(line_.copy), "one") << "no wrap before the ring went round";
  EXPECT_THAT(echo_, HasSubstr("\a"));
  ASSERT_EQ(Read("\x1b[A\x1b[B\x1b[B\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(std::string(line_.copy), "") << "newer than the newest is an empty line";
}

// hist_printf takes a plain function pointer with no context argument, so the text gathers in a
// global that has to be cleared before each listing.
std::string g_listing;
int Collect(const char* f, ...) {
  char b[256];
  va_list ap;
  va_start(ap, f);
  const int n = std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  g_listing.append(b, static_cast<std::size_t>(n));
  return n;
}

TEST_F(ReaderTest, RingKeepsThirtyAndListsTheTenNewest) {
  auto ed = MaintEditor();
  // One line more than the ring's 30 slots, so the write position comes round to slot 0 and "c1"
  // is lost.
  for (int i = 1; i <= 31; ++i) ASSERT_EQ(Read("c" + std::to_string(i) + "\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(ed->ring_stored, 31);
  EXPECT_STREQ(ed->ring_entry[0], "c31") << "the 31st line overwrites the oldest slot";
  g_listing.clear();
  hist_printf(ed.get(), Collect);
  std::string want = "hist_printf!! hist_num(31)\n";
  // After the wrap the list shows the ten newest, c22 to c31, numbered 1 to 10. Number i stands
  // for c(21 + i), and numbers below 10 take an extra blank to line up with "10:".
  for (int i = 1; i <= 10; ++i) want += std::to_string(i) + (i < 10 ? " : c" : ": c") + std::to_string(21 + i) + "\n\r";
  EXPECT_EQ(g_listing, want);
  char text[CMD_LINE_MAX + 1];
  // hist_recall counts slots, so 1 means slot 0, which now holds "c31". hist_recall_listed counts
  // list rows, so its 1 means "c22" and its 11 is past the end.
  EXPECT_EQ(hist_recall(ed.get(), 1, text), 3);
  EXPECT_STREQ(text, "c31") << "recall takes the ring slot";
  EXPECT_EQ(hist_recall_listed(ed.get(), 1, text), 3);
  EXPECT_STREQ(text, "c22") << "!n takes the line listed as n";
  EXPECT_EQ(hist_recall_listed(ed.get(), 11, text), 0);
  for (int n : {0, 31, -1}) EXPECT_EQ(hist_recall(ed.get(), n, text), 0);
  hist_reset(ed.get());
  g_listing.clear();
  hist_printf(ed.get(), Collect);
  EXPECT_EQ(g_listing, "hist_printf!! hist_num(0)\n no history!\n\r");
  EXPECT_EQ(hist_recall(ed.get(), 1, text), 0);
}

// ------------------------------------------------------------ completion

TEST_F(ReaderTest, Completion) {
  auto ed = MaintEditor();
  // TAB completes "ve" to "ver" and adds a blank for the next word, which stays in the line read.
  ASSERT_EQ(Read("ve\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(std::string(line_.copy), "ver ") << "one candidate: its rest and a blank";
  ASSERT_EQ(Read("hi\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(std::string(line_.copy), "history ");
  ASSERT_EQ(Read("zz\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_, "zz\a\n\r") << "no candidate: the bell";
  ASSERT_EQ(Read("ver x\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_, "ver x\n\r") << "no argument completion, and no bell after the first word";
  // ^B puts the cursor before the b, and completion works only at the end of the line.
  ASSERT_EQ(Read("ab\x02\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_, "ab\b\a\n\r") << "tab before the end: the bell";
  // Several candidates without more in common: listed, then prompt and line.
  ASSERT_EQ(Read("b\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_, "b\n\r  board bdissue\n\r\n\rmain> b\n\r");
  // An empty word matches the whole table. The first row ends at column 77 with "help"; " srtp"
  // would take it to 82, so it moves to the next row behind the two-blank lead.
  ASSERT_EQ(Read("\t\r", 0, 0, ed.get()), 0);
  EXPECT_EQ(echo_,
            "\n\r  board ifconfig ver bdissue nr tr log ts ping clearpw reset history sys help\n\r"
            "  srtp exit arping\n\r\n\rmain> \n\r")
      << "wrapped before column 78";
  // A common beginning longer than the word: appended, and the bell.
  static const CmdEntry rows[] = {{"stat", -1, -1, nullptr, "", "", nullptr},
                                  {"status", -1, -1, nullptr, "", "", nullptr}};
  // "s" grows to "stat", the beginning both names share. The bell follows because "stat" is a full
  // name and also the start of "status", so the choice is still open.
  auto two = MakeEditor(rows, rows + 2);
  ASSERT_EQ(Read("s\t\r", 0, 0, two.get()), 0);
  EXPECT_EQ(echo_, "s" "tat\a\n\r");
  const char* out[4];
  // With a capacity of 1 there is no room for a name. With 4, two names and the dots are returned,
  // and the dots are included in the count of 3.
  EXPECT_EQ(cmd_complete(ed.get(), 0, nullptr, 0, 1, out), -2);
  EXPECT_EQ(cmd_complete(ed.get(), 0, nullptr, 0, 4, out), 3);
  EXPECT_STREQ(out[2], "...") << "capacity - 2 names, then ...";
}

// ------------------------------------------------------------ words

TEST(Tokenizer, SplitsIntoAtMostTwentyWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  std::string many;
  std::vector<std::string> twenty;
  // Builds 22 words of which only w0 to w19 are expected; the last two are dropped from the words
  // but remain in copy.
  for (int i = 0; i < 22; ++i) {
    many += "w" + std::to_string(i) + " ";
    if (i < 20) twenty.push_back("w" + std::to_string(i));
  }
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"ver", {"ver"}},
      {"  a  b\tc \r", {"a", "b", "c"}},
      {"x\x0b" "y\x0c" "z\n", {"x", "y", "z"}},
      {many, twenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CmdLine l{};
    // Only line is filled, since cmd_tokenize itself sets copy, len, count and the words.
    std::snprintf(l.line, sizeof l.line, "%s", c.text.c_str());
    EXPECT_EQ(cmd_tokenize(&l), static_cast<int>(c.words.size()));
    EXPECT_EQ(Words(l), c.words);
    EXPECT_EQ(std::string(l.copy), c.text);
    EXPECT_EQ(l.len, static_cast<int>(c.text.size()));
    // Slots past count point at an empty text and not at null, so a handler may look at an
    // argument that was not typed.
    for (int i = l.count; i < CMD_MAX_WORDS; ++i) EXPECT_STREQ(l.words[i], "");
  }
}

// ------------------------------------------------------------ dispatch

std::vector<std::string> g_runs;
// Stands in for a real command: it notes the words joined by blanks and then the count, so "ver
// #1" is a run of ver without arguments. The log is global because a handler receives nothing but
// the line.
int Record(CmdLine* l) {
  std::string s;
  for (int i = 0; i < l->count; ++i) s += (i ? " " : "") + std::string(l->words[i]);
  g_runs.push_back(s + " #" + std::to_string(l->count));
  return 0;
}
// Gives TypeCtrlC access to the fixture's rig. It must be set before a line containing "stop" is
// dispatched.
tkrb::test::ConsoleRig* g_rig = nullptr;
// Types while the line is being run, so the ^C is waiting when the dispatcher looks between two
// commands.
int TypeCtrlC(CmdLine* l) {
  g_rig->Type("zz\x03q");
  g_rig->Typed();
  return Record(l);
}

// "board" and "bdissue" share their first letter to make "b" ambiguous, while "ve", "bd" and "e"
// each begin just one name.
const CmdEntry kRows[] = {
    {"ver", -1, -1, Record, "", "", nullptr},   {"board", -1, -1, Record, "", "", nullptr},
    {"bdissue", -1, -1, Record, "", "", nullptr}, {"exit", -1, -1, Record, "", "", nullptr},
    {"stop", -1, -1, TypeCtrlC, "", "", nullptr},
};

class DispatchTest : public ReaderTest {
 protected:
  int Dispatch(const std::string& text) {
    g_runs.clear();
    std::snprintf(line_.line, sizeof line_.line, "%s", text.c_str());
    // The dispatcher works from the unsplit copy and the length, which tokenizing fills in.
    cmd_tokenize(&line_);
    const int r = cmd_dispatch(ed_.get(), &line_);
    echo_ = rig_.Echo();
    return r;
  }
  EditorPtr ed_ = MakeEditor(std::begin(kRows), std::end(kRows));
};

TEST_F(DispatchTest, LookupByNameOrUniquePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"ver", "ver"}, {"ve", "ver"}, {"ver.x", "ver"}, {"b", nullptr}, {"bd", "bdissue"},
      {"e", "exit"},  {"", nullptr},  {"verx", nullptr}, {"xyz", nullptr},
  };
  // "ver.x" is looked up as "ver" because the name ends at the dot, whereas "verx" is longer than
  // the row it resembles and finds nothing. An empty word finds nothing although it begins every
  // name.
  for (const auto& [word, row] : cases) {
    SCOPED_TRACE(word);
    const CmdEntry* e = cmd_lookup(ed_.get(), word);
    if (!row) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_STREQ(e->name, row);
    }
  }
  // The console's own table: "t" is both tr and ts.
  auto m = MaintEditor();
  EXPECT_EQ(cmd_lookup(m.get(), "t"), nullptr);
  EXPECT_STREQ(cmd_lookup(m.get(), "v")->name, "ver");
  EXPECT_STREQ(cmd_lookup(m.get(), "r")->name, "reset");
  EXPECT_EQ(cmd_lookup(m.get(), "tra"), nullptr);
}

TEST_F(DispatchTest, SemicolonsQuotesAndBackslashes) {
  struct Case {
    std::string text;
    int result;
    std::vector<std::string> runs;
  };
  // The result depends on the last command: "ver;xyz" runs ver and still gives -1. "xyz;ver" gives
  // 0 although ver ran, so the result equals the number of runs only when each command was found.
  // An escaped or quoted ';' does not separate, which leaves one word that names no row.
  const Case cases[] = {
      {"ver;bdissue x", 2, {"ver #1", "bdissue x #2"}},
      {"ver ; ve 1 2", 2, {"ver #1", "ve 1 2 #3"}},
      {"ver\\;bdissue", -1, {}},
      {"'ver;bdissue'", -1, {}},
      {";ver", -1, {}},
      {"ver;xyz", -1, {"ver #1"}},
      {"xyz;ver", 0, {"ver #1"}},
      {"ver;;board", -1, {"ver #1"}},  // the second command begins with its ';' 
      {"  ", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dispatch(c.text), c.result);
    EXPECT_EQ(g_runs, c.runs);
  }
  ASSERT_EQ(Dispatch("xyz abc;bd 1 2"), 0);
  EXPECT_THAT(Words(line_), ElementsAre("bd", "1", "2")) << "the words of the last command run";
}

TEST_F(DispatchTest, TooManyWordsAndTooLong) {
  std::string cmd = "ver";
  // ver and a1 to a20 make 21 words. The command still runs, with ver and a1 to a19, after the
  // warning.
  for (int i = 1; i <= 20; ++i) cmd += " a" + std::to_string(i);
  ASSERT_EQ(Dispatch(cmd), 1);
  EXPECT_EQ(echo_, "** Too many args (max. 20) **\n\r");
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_THAT(g_runs[0], ::testing::EndsWith("a19 #20"));
  ASSERT_EQ(Dispatch("ver a b "), 1);
  EXPECT_EQ(echo_, "");
  std::string twenty = "ver";
  for (int i = 1; i < 20; ++i) twenty += " a";
  ASSERT_EQ(Dispatch(twenty + " "), 1);
  EXPECT_EQ(echo_, "** Too many args (max. 20) **\n\r") << "a blank after the 20th word";
  // Sets length and copy by hand: a length of exactly CMD_LINE_MAX is already refused, and nothing
  // runs.
  line_.len = CMD_LINE_MAX;
  std::memset(line_.copy, 'v', CMD_LINE_MAX);
  line_.copy[CMD_LINE_MAX] = '\0';
  g_runs.clear();
  EXPECT_EQ(cmd_dispatch(ed_.get(), &line_), -1);
  EXPECT_EQ(rig_.Echo(), "## Command too long!\n\r");
  EXPECT_TRUE(g_runs.empty());
}

TEST_F(DispatchTest, CtrlCStopsTheRestOfTheLine) {
  g_rig = &rig_;
  // Only "stop" ran. The check after it consumed "zz" and the ^C, which cancels ver and board and
  // leaves q in the channel.
  EXPECT_EQ(Dispatch("stop;ver;board"), 1);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"stop #1"}));
  char c = 0;
  ASSERT_EQ(chan_in_getc(0, &c), 0);
  EXPECT_EQ(c, 'q') << "keys after the ^C stay";
  EXPECT_EQ(cmd_check_interrupt(ed_.get()), 0);
}

TEST_F(DispatchTest, HelpListing) {
  auto m = MaintEditor();
  cmd_help(m.get(), nullptr);
  const std::string rule(68, '=');
  const std::string all = rig_.Echo();
  EXPECT_THAT(all, ::testing::StartsWith(rule + "\r\nCommand     Arguments                Description\r\n" + rule +
                                         "\r\nboard       management board specifics\r\nifconfig    - ethernet"));
  EXPECT_THAT(all, HasSubstr("\n\rver         [msp|ker]              - Show S/W version\r\n"));
  EXPECT_THAT(all, ::testing::EndsWith("arping      - send ARP REQUEST to a neighbour host\n\r"));
  cmd_help(m.get(), "log");
  EXPECT_THAT(rig_.Echo(), ::testing::EndsWith("log         view|clear [dump last] - System log management tool\r\n"
                                               "\t    view  : print fault log\r\n\t    clear : clear fault log\r\n"
                                               "\t    dump  : print fault log with stack dump\r\n"
                                               "\t    last  : print a last fault log\r\n"));
  // cmd_lookup accepts a unique beginning, but cmd_help does not.
  cmd_help(m.get(), "lo");
  EXPECT_EQ(rig_.Echo(), "") << "help for one command takes its exact name";
}

// ------------------------------------------------------------ set-up

TEST(CmdInit, RefusesAndKeepsTheNewestHistory) {
  CmdEditor* e = new CmdEditor{};
  EXPECT_EQ(cmd_init(nullptr, "p", 10, nullptr, nullptr), -1);
  EXPECT_EQ(cmd_init(e, "p", 0, nullptr, nullptr), -1);
  ASSERT_EQ(cmd_init(e, "p> ", 4, std::begin(kRows), std::end(kRows)), 0);
  EXPECT_STREQ(e->prompt, "p> ");
  // Set-up leaves both channels unusable until a reader or the caller sets them.
  EXPECT_EQ(e->out_channel, -1);
  EXPECT_EQ(e->in_channel, -2);
  // Four entries, newest "d"; a new history of two keeps c and d.
  for (int i = 0; i < 4; ++i) {
    CmdLine& h = e->hist[i];
    std::snprintf(h.line, sizeof h.line, "%c", 'a' + i);
    cmd_tokenize(&h);
  }
  // The history is filled by hand: hist_index names the newest slot, here 3 for "d".
  e->hist_count = 4;
  e->hist_index = 3;
  ASSERT_EQ(cmd_init(e, "q> ", 2, std::begin(kRows), std::end(kRows)), 0);
  EXPECT_EQ(e->hist_capacity, 2);
  EXPECT_EQ(e->hist_count, 2);
  EXPECT_STREQ(e->hist[e->hist_index].copy, "d");
  // In a ring of two, the slot after the newest one is the older entry.
  EXPECT_STREQ(e->hist[(e->hist_index + 1) % 2].copy, "c");
  EXPECT_STREQ(e->hist[e->hist_index].words[0], "d");
  // Entries hold pointers into themselves, so moving them to the new array by a plain copy would
  // leave the words pointing into the old one.
  EXPECT_EQ(e->hist[e->hist_index].words[0], e->hist[e->hist_index].line) << "words point into their own copy";
  std::free(e->prompt);
  std::free(e->hist);
  delete e;
}

}  // namespace

namespace {

// The fuzzing entry over inputs that reach the bounds: lines past 1600
// keys, escape sequences cut off, quotes and ';' runs, 21 words, ring
// walks; then random ones (a fixed seed, bounded). Under the sanitizers a
// read or write out of bounds fails it.
TEST(ParseInput, BoundsHold) {
  std::vector<std::string> inputs = {
      "", "\r", std::string(2000, 'x') + "\r", std::string(1700, ';') + "\r", "'\\;'';\\\r",
      "\x1b[1234567890123~\x1b\x1bO\x1b[", std::string(40, '\x10') + std::string(40, '\x0e'),
      "ver;board;bdissue;ver\r", std::string(3000, '\t'), std::string(1599, 'a') + "\x01\x0f" + std::string(10, 'b'),
  };
  std::string words;
  for (int i = 0; i < 30; ++i) words += "w ";
  inputs.push_back(words + "\r" + words + ";" + words + "\r");
  for (int i = 0; i < 40; ++i) inputs.push_back("line" + std::to_string(i) + "\r");
  for (const auto& in : inputs) cmd_parse_input(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  // The two ended lines count one each, and ^C with the unfinished "c" adds one more.
  EXPECT_EQ(cmd_parse_input(reinterpret_cast<const std::uint8_t*>("a\rb\r\x03" "c"), 6), 3);
  std::uint32_t x = 12345;
  for (int n = 0; n < 300; ++n) {
    std::string in(static_cast<std::size_t>(x % 4000), '\0');
    for (auto& c : in) {
      // A linear congruential step on 32-bit unsigned arithmetic, where wrapping is well defined.
      // The key comes from bits 16 to 23 because the low bits of such a generator repeat after
      // short periods. The fixed seed makes a failing round repeatable.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    cmd_parse_input(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
