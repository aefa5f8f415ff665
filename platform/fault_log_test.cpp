/*
 * Checks the fault log and map lookup on real files below a simulated board root. MakeRecord
 * builds each record in two forms, with and without its dump, so the expected text of a copy or a
 * trim is simply a Join of the same records that were written to the log. FaultLogTest supplies
 * the paths, file helpers and Copy; AppMapTest derives from it and adds a small map. The rename
 * hook outlives a test, so the fixture's TearDown resets it.
 */
#include "platform/fault_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_root.h"

namespace {

// One record as the kernel writes it, with and without its stack dump.
struct Rec {
  std::string full;
  // The same record as a copy with with_dump 0 must give it.
  std::string bare;
};

struct RecOpts {
  int dump_lines = 2;  // 0: no dump
  bool cr_markers = false;
  bool dump_open = false;  // no end marker
  // More than one tests that the last wins, 0 that a record may have none.
  int pc_lines = 1;
};

// Everything depends on i, so records can be told apart: the number is in the header, and PC line
// p holds 0xc0008000 + 16 * i + p. Two records whose numbers have the same count of digits have
// headers of equal length, which the size test relies on.
Rec MakeRecord(int i, RecOpts o = {}) {
  char head[80];
  std::snprintf(head, sizeof head, "=== Fault Time : Thu Jan  1 00:%02d:%02d 1970 (%d) ===\n", i / 60 % 60, i % 60, i);
  std::string pre = std::string(head) + "Unable to handle kernel NULL pointer dereference\n";
  for (int p = 0; p < o.pc_lines; ++p) {
    char pc[32];
    std::snprintf(pc, sizeof pc, "PC is at %08x\n", 0xc0008000u + static_cast<unsigned>(i * 16 + p));
    pre += pc;
  }
  pre += "LR is at c0001234\n";
  std::string dump;
  if (o.dump_lines > 0) {
    // With cr_markers the carriage return comes before the marker text, which a plain prefix test
    // would miss.
    dump = std::string(o.cr_markers ? "\r" : "") + "SP-dump Start: c7e41f00\n";
    for (int l = 0; l < o.dump_lines; ++l) dump += "  c7e41f00: 00000000 c0008000 00000001 " + std::to_string(l) + "\n";
    if (!o.dump_open) dump += std::string(o.cr_markers ? "\r" : "") + "SP-dump End: c7e41f40\n";
  }
  // After an open dump there is no tail, because leaving the dump out would swallow it too; bare
  // then ends where the dump begins.
  const std::string tail = o.dump_open ? "" : "Code: e5933000 (e5822000)\n";
  return {pre + dump + tail, pre + tail};
}

std::vector<Rec> Records(int n) {
  std::vector<Rec> r;
  // Dump lengths go 0, 1, 2, 3 and around again, so every fourth record has no dump at all.
  for (int i = 0; i < n; ++i) r.push_back(MakeRecord(i, {.dump_lines = i % 4}));
  return r;
}

// Joins records from up to but not including to; the default end is cut to the number of records.
std::string Join(const std::vector<Rec>& r, std::size_t from = 0, std::size_t to = std::string::npos, bool full = true) {
  std::string s;
  for (std::size_t i = from; i < std::min(to, r.size()); ++i) s += full ? r[i].full : r[i].bare;
  return s;
}

class FaultLogTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so a failing rename cannot leak into the next test.
  void TearDown() override { fault_log_set_rename(nullptr); }

  std::string LogPath() const { return root_.Path("/fault_log.txt"); }
  std::string TempPath() const { return root_.Path("/_fault_log.txt"); }
  void WriteLog(const std::string& text) { WriteFile(LogPath(), text); }
  static void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the code under test opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A copy of count records from first into a buffer of size bytes (the op
  // -2 size by default): the result and the text.
  static std::pair<int, std::string> Copy(int first, int count, bool dump, std::size_t size = 0) {
    // Eight times the size for one record leaves room for the copies of several. The max covers a
    // query that gives 0 or a negative code, which would otherwise yield an empty buffer or a huge
    // size.
    if (size == 0) size = static_cast<std::size_t>(std::max(fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0), 1)) * 8;
    // Filled with a visible character, so text that is not ended in the right place shows up in
    // the comparison.
    std::vector<char> buf(size, '#');
    const int r = fault_log_read(first, count, buf.data(), buf.size(), dump ? 1 : 0);
    // The buffer is read as text just for the results that leave a NUL-terminated string in it;
    // other codes give an empty string.
    return {r, r > 0 || r == FAULT_LOG_TOO_SMALL ? std::string(buf.data()) : std::string()};
  }

  tkrb::test::SimRoot root_;
};

TEST_F(FaultLogTest, WithoutFileEveryOperationGivesMinusOneAndTheTrimMinusTwo) {
  char buf[64];
  // -5 is not a valid operation, yet it too gives the missing file code, because the file is
  // opened before op is looked at.
  for (int op : {-1, -2, -3, -4, -5, 0, 3}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(fault_log_read(op, 1, buf, sizeof buf, 1), FAULT_LOG_NO_FILE);
  }
  EXPECT_EQ(fault_log_trim(20), FAULT_LOG_TRIM_EMPTY);
}

TEST_F(FaultLogTest, FilesWithoutRecords) {
  // An empty file, one with a PC line but no header, and one whose header lacks a blank: the
  // prefix must match exactly.
  for (const char* text : {"", "boot: no header here\nPC is at c0008000\n", "=== Fault Time  (one blank short)\n"}) {
    SCOPED_TRACE(text);
    WriteLog(text);
    char buf[64] = "untouched";
    EXPECT_EQ(fault_log_read(FAULT_LOG_OP_COUNT, 0, buf, sizeof buf, 0), 0);
    EXPECT_EQ(fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, buf, sizeof buf, 0), 0);
    EXPECT_EQ(fault_log_read(0, 1, buf, sizeof buf, 1), FAULT_LOG_NO_RECORD);
    EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 0, buf, sizeof buf, 0), FAULT_LOG_NO_RECORD);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(fault_log_trim(20), FAULT_LOG_TRIM_EMPTY);
    // A trim that finds no record must not touch the file.
    EXPECT_EQ(ReadFile(LogPath()), text);
  }
}

TEST_F(FaultLogTest, CountAndLargestSizeOnlyTheFirstRecordCountsItsHeader) {
  const Rec small = MakeRecord(0, {.dump_lines = 0});
  const Rec large = MakeRecord(1, {.dump_lines = 6});
  const std::size_t header = small.full.find('\n') + 1;
  // Both numbers have one digit, so one header length serves for both records.
  ASSERT_EQ(header, large.full.find('\n') + 1);

  // The largest is a later record: its header does not count.
  WriteLog("preamble line\n" + small.full + large.full + small.full);
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0), 3);
  // The large record comes second, so its header is taken off; the line before the first header
  // adds nothing.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0), int(large.full.size() - header) + 80);

  // The largest is the first: it does.
  WriteLog(large.full + small.full);
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0), int(large.full.size()) + 80);
}

TEST_F(FaultLogTest, CopiesRecordsAsTheyStandWithOrWithoutTheirDumps) {
  std::vector<Rec> r = Records(5);
  r[2] = MakeRecord(2, {.dump_lines = 3, .cr_markers = true});
  // The last record is cut in the middle of its last line.
  r[4].full.resize(r[4].full.size() - 5);
  r[4].bare.resize(r[4].bare.size() - 5);
  WriteLog(Join(r));  // the first record starts at byte 0

  // A result of 0 stands for success, where the length of text is expected instead.
  const struct {
    int first, count;
    bool dump;
    int result;
    std::string text;
  } cases[] = {
      {0, 1, true, 0, r[0].full},
      {0, 1, false, 0, r[0].bare},
      {2, 1, true, 0, r[2].full},
      {2, 1, false, 0, r[2].bare},  // markers after a carriage return
      {1, 3, false, 0, Join(r, 1, 4, false)},
      {3, 9, true, 0, Join(r, 3)},  // runs to the end of the file
      {4, 1, true, 0, r[4].full},
      {5, 1, true, FAULT_LOG_NO_RECORD, ""},
      {0, 0, true, FAULT_LOG_BAD_ARG, ""},
      {0, -1, true, FAULT_LOG_BAD_ARG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " x" << c.count << (c.dump ? " dump" : ""));
    const auto [res, text] = Copy(c.first, c.count, c.dump);
    EXPECT_EQ(res, c.result ? c.result : int(c.text.size()));
    EXPECT_EQ(text, c.text);
  }
  char buf[8];
  // With a log present, the same -5 is now refused as a bad argument.
  EXPECT_EQ(fault_log_read(-5, 0, buf, sizeof buf, 0), FAULT_LOG_BAD_ARG);
}

TEST_F(FaultLogTest, DumpWithoutEndMarkerSwallowsTheRestOfTheFileWhenLeftOut) {
  // The dump is read to the next end marker: none follows here.
  const std::vector<Rec> r = {MakeRecord(0), MakeRecord(1, {.dump_open = true}), MakeRecord(2, {.dump_lines = 0})};
  WriteLog(Join(r));
  // Two records are asked for, but the open dump of record 1 runs through the header of record 2
  // to the end of the file, so nothing of record 2 is copied.
  EXPECT_EQ(Copy(1, 2, false).second, r[1].bare);
  EXPECT_EQ(Copy(1, 2, true).second, r[1].full + r[2].full);
  // Counting does not skip dumps, so it still sees all three headers.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0), 3);
}

TEST_F(FaultLogTest, EveryRecordFitsTheBufferOfTheSizeQueryAndNotOneByteLess) {
  std::vector<Rec> r = Records(8);
  // Makes record 5 the largest. As it is not the first, its header is missing from the counted
  // size and must fit into the extra 80 bytes.
  r[5] = MakeRecord(5, {.dump_lines = 12});
  WriteLog(Join(r));
  const int size = fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0);
  ASSERT_GT(size, 0);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto [res, text] = Copy(i, 1, true, static_cast<std::size_t>(size));
    EXPECT_EQ(text, r[static_cast<std::size_t>(i)].full);
  }

  // The copy respects the buffer: exactly the text and its NUL fits; one
  // byte less is refused with what fits.
  const std::string& t = r[5].full;
  EXPECT_EQ(Copy(5, 1, true, t.size() + 1).first, int(t.size()));
  const auto [res, cut] = Copy(5, 1, true, t.size());
  EXPECT_EQ(res, FAULT_LOG_TOO_SMALL);
  // With one byte too few, the last character gives way to the NUL.
  EXPECT_EQ(cut, t.substr(0, t.size() - 1));
  // Room for one byte holds just the NUL, hence the empty text.
  EXPECT_EQ(Copy(5, 1, true, 1), std::make_pair(FAULT_LOG_TOO_SMALL, std::string()));
  char one = 'x';
  EXPECT_EQ(fault_log_read(5, 1, nullptr, 0, 1), FAULT_LOG_TOO_SMALL);
  // With size 0 not even the NUL may be written, which the untouched character below proves.
  EXPECT_EQ(fault_log_read(5, 1, &one, 0, 1), FAULT_LOG_TOO_SMALL);
  EXPECT_EQ(one, 'x');
}

TEST_F(FaultLogTest, ProgramCounterOfARecordIsItsLastPcLine) {
  std::vector<Rec> r = {MakeRecord(0), MakeRecord(1, {.pc_lines = 3}), MakeRecord(2, {.pc_lines = 0})};
  // The added line follows the last record without a new header, so it belongs to record 2.
  WriteLog(Join(r) + "PC is at 0bad0bad\n");
  char buf[16];
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 0, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "c0008000");
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 1, buf, sizeof buf, 0), 8);
  // Record 1 has lines for p = 0, 1 and 2; the last is 0xc0008000 + 16 + 2.
  EXPECT_STREQ(buf, "c0008012");

  std::snprintf(buf, sizeof buf, "untouched");
  // Record 2 has none of its own; the line after it belongs to it, though.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 2, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "0bad0bad");
  WriteLog(Join(r));
  std::snprintf(buf, sizeof buf, "untouched");
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 2, buf, sizeof buf, 0), FAULT_LOG_NOTHING);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 3, buf, sizeof buf, 0), FAULT_LOG_NO_RECORD);
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, -1, buf, sizeof buf, 0), FAULT_LOG_BAD_ARG);
  // Eight characters need nine bytes, and a PC that does not fit is not cut but refused.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_PC, 0, buf, 8, 0), FAULT_LOG_TOO_SMALL);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(FaultLogTest, DeleteRemovesTheFileAndSaysWhenItCannot) {
  WriteLog(Join(Records(2)));
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_DELETE, 0, nullptr, 0, 0), FAULT_LOG_DELETED);
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  // The missing file code has the same value as the deleted code, so a caller cannot tell a second
  // delete from the first by its result.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_DELETE, 0, nullptr, 0, 0), FAULT_LOG_NO_FILE);

  // A log that opens but cannot be removed (a folder that is not empty).
  std::filesystem::create_directories(LogPath() + "/x");
  // On Linux a directory can be opened for reading, so the call gets as far as the removal, which
  // fails because of the entry inside.
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_DELETE, 0, nullptr, 0, 0), FAULT_LOG_DELETE_FAILED);
}

TEST_F(FaultLogTest, TrimKeepsTheNewestRecordsByteForByte) {
  // Covers n equal to the count, one record too many, a log cut short, a large log, n = 1 and the
  // two refused values of n.
  const struct {
    int records;
    bool cut_last;  // the last record ends in the middle of a line
    int n;
    int result;
  } cases[] = {
      {20, false, 20, 20}, {21, false, 20, 0}, {25, true, 20, 0}, {10000, false, 20, 0},
      {3, false, 1, 0},    {3, false, 0, FAULT_LOG_TRIM_BAD_N},     {3, false, -1, FAULT_LOG_TRIM_BAD_N},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records, n " << c.n << (c.cut_last ? ", cut" : ""));
    std::vector<Rec> r = Records(c.records);
    // Nine bytes take the line feed and part of the last line; the copy must end at that same
    // byte.
    if (c.cut_last) r.back().full.resize(r.back().full.size() - 9);
    // The line before the first header belongs to no record: a trim drops it, while a call that
    // changes nothing keeps it.
    const std::string before = "preamble\n" + Join(r);
    WriteLog(before);
    EXPECT_EQ(fault_log_trim(c.n), c.result);
    const std::string after = ReadFile(LogPath());
    if (c.result == 0)
      EXPECT_EQ(after, Join(r, r.size() - static_cast<std::size_t>(c.n)));
    else
      EXPECT_EQ(after, before);
    // The second file is gone both after a rename and when no trim was needed.
    EXPECT_FALSE(std::filesystem::exists(TempPath()));
  }
}

TEST_F(FaultLogTest, TrimFailuresLeaveTheLogAsItWas) {
  const std::vector<Rec> r = Records(25);
  const std::string log = Join(r);
  WriteLog(log);

  // The new file cannot be created.
  std::filesystem::create_directory(TempPath());
  // A directory stands where the second file should go, so it cannot be opened for writing.
  EXPECT_EQ(fault_log_trim(20), FAULT_LOG_TRIM_NO_TEMP);
  EXPECT_EQ(ReadFile(LogPath()), log);
  std::filesystem::remove(TempPath());

  // It cannot be written: it goes again.
  std::filesystem::create_symlink("/dev/full", TempPath());
  // /dev/full accepts the open but fails writes as a full disk would, so the failure appears in
  // the copy or at the close.
  EXPECT_EQ(fault_log_trim(20), FAULT_LOG_TRIM_WRITE_FAILED);
  EXPECT_EQ(ReadFile(LogPath()), log);
  // symlink_status looks at the link itself; exists on the path would follow it to the device,
  // which is still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(TempPath())));

  // It cannot replace the log: it stays beside it, complete.
  fault_log_set_rename([](const char*, const char*) { return -1; });
  EXPECT_EQ(fault_log_trim(20), FAULT_LOG_TRIM_RENAME_FAILED);
  EXPECT_EQ(ReadFile(LogPath()), log);
  // 25 records trimmed to 20 leave those from index 5 on.
  EXPECT_EQ(ReadFile(TempPath()), Join(r, 5));

  // The next trim writes it again and puts it in place.
  fault_log_set_rename(nullptr);
  // The leftover file from the failed rename is opened for writing again, which empties it first.
  EXPECT_EQ(fault_log_trim(20), 0);
  EXPECT_EQ(ReadFile(LogPath()), Join(r, 5));
  EXPECT_FALSE(std::filesystem::exists(TempPath()));
}

// A log far longer than the 20 records kept elsewhere: the last record and a pair in the middle
// must be found by counting headers from the start.
TEST_F(FaultLogTest, TenThousandRecordsAreCountedAndReadAtAnyPosition) {
  const std::vector<Rec> r = Records(10000);
  WriteLog(Join(r));
  EXPECT_EQ(fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0), 10000);
  EXPECT_EQ(Copy(9999, 1, false).second, r[9999].bare);
  EXPECT_EQ(Copy(4321, 2, true).second, r[4321].full + r[4322].full);
}

class AppMapTest : public FaultLogTest {
 protected:
  void SetUp() override {
    WriteFile(root_.Path("/etc/_app.map"),
              "00008000 T _start\n"
              "00008100 T main\n"
              "00008200 t helper\n"
              "00009000 A _end\n"
              "\n"
              " \n");  // short trailing lines are passed over
  }
  // The buffer has one byte more than the size passed on, so it is never empty. The text is read
  // for results from 0 up, since the error codes leave no string behind.
  static std::pair<int, std::string> Lookup(const char* pc, std::size_t size = 256) {
    std::vector<char> buf(size + 1, '#');
    const int r = app_map_lookup(pc, buf.data(), size);
    return {r, r >= 0 ? std::string(buf.data()) : std::string()};
  }
};

TEST_F(AppMapTest, FindsTheSymbolAtOrBelowTheAddress) {
  // 000081ff and 00008fff lie between two lines and get the lower one. 00009000 equals the end
  // marker and is found, one more is above it, 00007fff is below the first line, and zz is no
  // number.
  const struct {
    const char* pc;
    int result;
    const char* line;
  } cases[] = {
      {"00008000", 17, "00008000 T _start"}, {"00008100", 15, "00008100 T main"},
      {"000081ff", 15, "00008100 T main"},   {"00008fff", 17, "00008200 t helper"},
      {"00009000", 15, "00009000 A _end"},   {"00009001", -3, ""},
      {"00007fff", -4, ""},                  {"zz", -4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pc);
    EXPECT_EQ(Lookup(c.pc), std::make_pair(c.result, std::string(c.line)));
  }
  EXPECT_EQ(Lookup("00008100", 16).first, 15);
  // The line has 15 characters, so a size of 15 leaves no byte for the NUL.
  EXPECT_EQ(Lookup("00008100", 15).first, FAULT_LOG_TOO_SMALL);
}

TEST_F(AppMapTest, MissingMapOrEndMarker) {
  // A map is refused when its last line has the wrong type, the wrong name, or both, and when it
  // is empty.
  const struct {
    const char* map;  // nullptr: no file
    int result;
  } cases[] = {
      {nullptr, -1},
      {"00008000 T _start\n00009000 T _end\n", -2},
      {"00008000 T _start\n00009000 A _edata\n", -2},
      {"00008000 T _start\n", -2},
      {"", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map ? c.map : "no map");
    // Clears away the map from SetUp or from the case before, so the first case really has none.
    std::filesystem::remove(root_.Path("/etc/_app.map"));
    if (c.map) WriteFile(root_.Path("/etc/_app.map"), c.map);
    // The address is well-formed, so the result depends on the map alone.
    EXPECT_EQ(Lookup("00008100").first, c.result);
  }
}

}  // namespace
