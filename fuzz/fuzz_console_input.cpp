// Keys typed at a console: the line editor (cursor moves, history walks,
// escape sequences, over-long lines), the tokenizer and the dispatcher over
// a table of rows that do nothing. Byte 0's bit 0 also picks lower-case
// folding. Nothing is echoed and no channel is read.
#include <string_view>

#include "console/cmd.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzz::Bytes Text(std::string_view s) { return fuzz::Bytes(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Text("ver\r"),
      Text("board 1 2;bdissue\rver;;ver x\r"),
      // Typing, moving back and inserting, deleting under the cursor, then
      // walking the history up and down.
      Text("abc\x1b[D\x1b[DX\x1b[3~\x1b[H\x1b[F\r\x1b[A\x1b[A\x1b[B\r"),
      Text("\x01ver\x08\x08\x7f\x03\x15" "bdiss\tue 'a;b' \"c d\"\r\x10\x0e\r"),
  });
  fuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int lines = cmd_parse_input(data, size);
  // Each line parsed ended at a key of its own, but the last.
  if (lines < 0 || static_cast<std::size_t>(lines) > size) fuzz::Fail("more lines than keys");
  return 0;
}
