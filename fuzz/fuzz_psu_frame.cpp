// The power-supply controller's bytes on the serial line, one at a time
// through the monitor's frame reader, and each complete frame through the
// report checks and the unit reading.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/psu_monitor.h"

namespace {

fuzz::Bytes Frame(const char* text) {
  fuzz::Bytes b{PSU_LF, PSU_LF};
  b.insert(b.end(), text, text + std::strlen(text));
  b.push_back(PSU_LF);
  b.push_back(PSU_LF);
  b.push_back(PSU_CAN);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Bytes two = Frame(" MC012 PSU1 OK 48.0V");
  const fuzz::Bytes again = Frame(" MC012 PSU1 FAIL 0.0V");
  two.insert(two.end(), again.begin(), again.end());
  fuzz::WriteSeedsIfAsked({Frame(" MC012 PSU1 OK 48.0V"), Frame(" MC7 x"), two, fuzz::Bytes{PSU_CAN}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PsuFrame frame;
  PsuReport last;
  PsuMon_ResetFrame(&frame);
  PsuMon_ResetReport(&last);
  for (std::size_t i = 0; i < size; ++i) {
    const int st = PsuMon_FrameByte(&frame, static_cast<char>(data[i]));
    if (frame.len < 0 || frame.len > PSU_TEXT_MAX) fuzz::Fail("frame length out of range");
    if (st != PSU_FRAME_COMPLETE) continue;
    const int unit = PsuMon_GetUnit(frame.text, frame.len);
    if (unit > 999) fuzz::Fail("unit beyond 999");
    const int r = PsuMon_AcceptReport(&last, frame.text, frame.len);
    if (r > 0 && (last.len != frame.len || std::memcmp(last.text, frame.text, static_cast<std::size_t>(r)) != 0))
      fuzz::Fail("an accepted report is not the one remembered");
    PsuMon_ResetFrame(&frame);
  }
  return 0;
}
