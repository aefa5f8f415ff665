/*
 * Reads, trims and deletes a line-based fault log and looks addresses up in a symbol map.
 * LineReader is the base of it all: it hands out lines with their byte offsets and can step back
 * one line, which lets FindRecord stop before a record's header for ReadPc and CopyRecords to scan
 * on from there. fault_log_trim collects the header offsets, copies the tail of the log to a
 * second file and renames that over the log. The one state kept between calls is the replaceable
 * rename function.
 */
#include "platform/fault_log.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace {

constexpr std::string_view kHeader = "=== Fault Time : ";
constexpr std::string_view kPcLine = "PC is at ";
constexpr std::string_view kDumpStart = "SP-dump Start:";
constexpr std::string_view kDumpEnd = "SP-dump End:";
constexpr std::size_t kPcChars = 8;

// Null stands for std::rename. It is atomic because it is shared by the whole process; the release
// store pairs with the acquire load in fault_log_trim.
std::atomic<FaultLogRenameFn> g_rename{nullptr};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Lines of a file, each with the offset it starts at. The offsets are
// counted here: asking the stream costs a system call per line.
class LineReader {
 public:
  // Counting begins at the stream's present position, so offsets are true file offsets even when
  // the stream is not at its start.
  explicit LineReader(std::FILE* f) : f_(f), pos_(::ftello(f)) {}
  // getline allocates and grows the buffer with malloc, so it is freed here; the stream stays the
  // caller's.
  ~LineReader() { std::free(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, line feed included; false at the end of the file.
  bool Next(std::string_view* line) {
    start_ = pos_;
    // getline reuses buf_ and may move it, so a line handed out earlier is invalid after this
    // call. A read error ends the scan just as the end of the file does.
    const ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    pos_ += static_cast<off_t>(n);
    *line = std::string_view(buf_, static_cast<std::size_t>(n));
    return true;
  }
  // The next Next reads the line it last gave again.
  void GiveBack() {
    ::fseeko(f_, start_, SEEK_SET);
    pos_ = start_;
  }
  off_t start() const { return start_; }
  // Where the next line starts.
  off_t pos() const { return pos_; }

 private:
  std::FILE* f_;
  off_t pos_;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  off_t start_ = 0;
};

bool IsHeader(std::string_view line) { return line.starts_with(kHeader); }

bool IsMarker(std::string_view line, std::string_view marker) {
  if (line.starts_with('\r')) line.remove_prefix(1);
  return line.starts_with(marker);
}

std::string LogPath() { return board::Path("/fault_log.txt"); }

File OpenLog() { return File(std::fopen(LogPath().c_str(), "rb")); }

// Leaves the reader before the header of record k: false when the file has
// fewer than k + 1 records.
bool FindRecord(LineReader& in, int k) {
  std::string_view line;
  int seen = 0;
  while (in.Next(&line)) {
    if (!IsHeader(line)) continue;
    // The count is compared before it is raised, so k = 0 stops at the first header.
    if (seen++ == k) {
      in.GiveBack();
      return true;
    }
  }
  return false;
}

int CountRecords(LineReader& in) {
  std::string_view line;
  int n = 0;
  while (in.Next(&line))
    if (IsHeader(line)) ++n;
  return n;
}

// Adds up line lengths and closes a record's sum when the next header comes. Lines before the
// first header are left out. With records of 300 and 500 bytes and headers of 50, the sums are 300
// and 450, and the result is 450 + 80 = 530.
int MaxRecordSize(LineReader& in) {
  std::string_view line;
  long records = 0;
  long cur = 0;
  long max = 0;
  while (in.Next(&line)) {
    const long len = static_cast<long>(line.size());
    if (IsHeader(line)) {
      max = std::max(max, cur);
      // Only the first record counts its header line.
      cur = records++ == 0 ? len : 0;
    } else if (records > 0) {
      cur += len;
    }
  }
  // No header follows the last record, so its sum is compared here.
  max = std::max(max, cur);
  return records ? static_cast<int>(max) + FAULT_LOG_HEADER_ROOM : 0;
}

int ReadPc(LineReader& in, int record, char* buffer, std::size_t size) {
  if (record < 0) return FAULT_LOG_BAD_ARG;
  if (!FindRecord(in, record)) return FAULT_LOG_NO_RECORD;
  std::string_view line;
  std::string pc;
  bool found = false;
  bool first = true;
  while (in.Next(&line)) {
    // FindRecord leaves the reader before this record's own header, which must not end the scan;
    // the next one does.
    if (IsHeader(line) && !first) break;
    first = false;
    if (!line.starts_with(kPcLine)) continue;
    line.remove_prefix(kPcLine.size());
    // Without a line end the search gives npos and the limit of 8 holds; the line's own length
    // then limits it again. "c000" at the end of the file gives 4 characters.
    const std::size_t end = std::min(line.find_first_of("\r\n"), kPcChars);
    pc.assign(line.substr(0, std::min(end, line.size())));
    found = true;
  }
  if (!found) return FAULT_LOG_NOTHING;
  // Checked after the scan, so a record without such a line gives FAULT_LOG_NOTHING even with no
  // buffer.
  if (!buffer || size < kPcChars + 1) return FAULT_LOG_TOO_SMALL;
  std::memcpy(buffer, pc.data(), pc.size());
  buffer[pc.size()] = '\0';
  return static_cast<int>(pc.size());
}

int CopyRecords(LineReader& in, int first, int count, char* buffer, std::size_t size, bool with_dump) {
  if (count <= 0) return FAULT_LOG_BAD_ARG;
  if (!FindRecord(in, first)) return FAULT_LOG_NO_RECORD;
  if (!buffer || size == 0) return FAULT_LOG_TOO_SMALL;
  buffer[0] = '\0';
  std::size_t used = 0;
  int records = 0;
  std::string_view line;
  while (in.Next(&line)) {
    if (IsHeader(line)) {
      if (records == count) {
        in.GiveBack();
        break;
      }
      ++records;
    } else if (!with_dump && IsMarker(line, kDumpStart)) {
      // The whole dump goes, to its end marker or the end of the file.
      while (in.Next(&line) && !IsMarker(line, kDumpEnd)) {
      }
      continue;
    }
    // used stays below size, so the subtraction cannot wrap, and >= keeps a byte for the NUL. With
    // size 10 and used 4, a line of 5 fits and puts the NUL at index 9; a line of 6 is cut to 5.
    if (line.size() >= size - used) {
      const std::size_t room = size - 1 - used;
      std::memcpy(buffer + used, line.data(), room);
      buffer[used + room] = '\0';
      return FAULT_LOG_TOO_SMALL;
    }
    std::memcpy(buffer + used, line.data(), line.size());
    used += line.size();
    buffer[used] = '\0';
  }
  return used ? static_cast<int>(used) : FAULT_LOG_NOTHING;
}

// Copies bytes [from, to) of in to out: false on a read or write error.
bool CopyBytes(std::FILE* in, off_t from, off_t to, std::FILE* out) {
  if (::fseeko(in, from, SEEK_SET) != 0) return false;
  std::vector<char> buf(64 * 1024);
  off_t left = to - from;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
    const std::size_t got = std::fread(buf.data(), 1, want, in);
    // A short read is a failure, so a log that shrinks meanwhile is not replaced by a partial
    // copy.
    if (got != want) return false;
    if (std::fwrite(buf.data(), 1, got, out) != got) return false;
    left -= static_cast<off_t>(got);
  }
  return true;
}

// The map's last line of three characters or more: its address when it is
// the "_end" marker of type A.
bool MapEnd(std::FILE* map, unsigned* end) {
  LineReader in(map);
  std::string_view line;
  std::string last;
  while (in.Next(&line))
    if (line.size() >= 3) last.assign(line);
  // In "00009000 A _end" the type is at index 9 and the name at 11 to 14, so a length above 14 is
  // needed before these are read.
  if (last.size() <= 14 || last[9] != 'A' || last.compare(11, 4, "_end") != 0) return false;
  return std::sscanf(last.c_str(), "%08x", end) == 1;
}

}  // namespace

int fault_log_read(int op, int arg, char* buffer, std::size_t size, int with_dump) {
  File f = OpenLog();
  if (!f) return FAULT_LOG_NO_FILE;
  LineReader in(f.get());
  switch (op) {
    case FAULT_LOG_OP_COUNT:
      return CountRecords(in);
    case FAULT_LOG_OP_MAX_SIZE:
      return MaxRecordSize(in);
    case FAULT_LOG_OP_DELETE:
      // Closes the log before removing it. The reader still holds the closed stream, so nothing
      // may be read through it after this; its destructor just frees its buffer.
      f.reset();
      return std::remove(LogPath().c_str()) == 0 ? FAULT_LOG_DELETED : FAULT_LOG_DELETE_FAILED;
    case FAULT_LOG_OP_PC:
      return ReadPc(in, arg, buffer, size);
    default:
      // From 0 up, op is the number of the first record and arg how many to copy.
      if (op < 0) return FAULT_LOG_BAD_ARG;
      return CopyRecords(in, op, arg, buffer, size, with_dump != 0);
  }
}

int fault_log_trim(int n) {
  if (n <= 0) return FAULT_LOG_TRIM_BAD_N;
  File f = OpenLog();
  if (!f) return FAULT_LOG_TRIM_EMPTY;

  // One pass for where each record starts; the newest n are then the bytes
  // from the header of record count - n to the end, copied as they stand.
  std::vector<off_t> headers;
  off_t end = 0;
  {
    LineReader in(f.get());
    std::string_view line;
    while (in.Next(&line))
      if (IsHeader(line)) headers.push_back(in.start());
    end = in.pos();
  }
  const int count = static_cast<int>(headers.size());
  // Tested before the comparison with n, so that a log without records gives the empty code and
  // not a count of 0.
  if (count == 0) return FAULT_LOG_TRIM_EMPTY;
  if (n >= count) return count;

  const std::string tmp = board::Path("/_fault_log.txt");
  File out(std::fopen(tmp.c_str(), "wb"));
  if (!out) return FAULT_LOG_TRIM_NO_TEMP;
  // With 25 records and n = 20 the copy starts at headers[5], dropping records 0 to 4 and whatever
  // stood before the first header.
  const bool copied = CopyBytes(f.get(), headers[static_cast<std::size_t>(count - n)], end, out.get());
  f.reset();
  // Buffered bytes may be written only at the close, so a full disk can show up here first.
  // release keeps the file from being closed twice.
  const bool closed = std::fclose(out.release()) == 0;
  if (!copied || !closed) {
    std::remove(tmp.c_str());
    return FAULT_LOG_TRIM_WRITE_FAILED;
  }
  const FaultLogRenameFn ren = g_rename.load(std::memory_order_acquire);
  if ((ren ? ren : std::rename)(tmp.c_str(), LogPath().c_str()) != 0) return FAULT_LOG_TRIM_RENAME_FAILED;
  return 0;
}

int app_map_lookup(const char* pc_text, char* line, std::size_t size) {
  File map(std::fopen(board::Path("/etc/_app.map").c_str(), "rb"));
  if (!map) return -1;
  unsigned end = 0;
  if (!MapEnd(map.get(), &end)) return -2;
  unsigned pc = 0;
  if (!pc_text || std::sscanf(pc_text, "%08x", &pc) != 1) return -4;
  // An address equal to the marker's is still looked up and finds the marker line.
  if (pc > end) return -3;

  // MapEnd has read to the end, so the second pass must start over.
  std::rewind(map.get());
  LineReader in(map.get());
  std::string_view cur;
  std::string prev;
  unsigned prev_addr = 0;
  bool have_prev = false;
  std::string found;
  bool hit = false;
  while (!hit && in.Next(&cur)) {
    unsigned addr = 0;
    // Lines that do not start with a hexadecimal number, such as blank ones, are skipped.
    if (std::sscanf(std::string(cur.substr(0, 8)).c_str(), "%08x", &addr) != 1) continue;
    if (addr == pc) {
      found.assign(cur);
      hit = true;
    } else if (have_prev && prev_addr < pc && addr > pc) {
      found = prev;
      hit = true;
    } else {
      prev.assign(cur);
      prev_addr = addr;
      have_prev = true;
    }
  }
  if (!hit) return -4;
  if (!found.empty() && found.back() == '\n') found.pop_back();
  // The line feed is already gone, so a line of 15 characters needs a size of 16.
  if (!line || found.size() + 1 > size) return FAULT_LOG_TOO_SMALL;
  std::memcpy(line, found.data(), found.size());
  line[found.size()] = '\0';
  return static_cast<int>(found.size());
}

void fault_log_set_rename(FaultLogRenameFn fn) { g_rename.store(fn, std::memory_order_release); }
