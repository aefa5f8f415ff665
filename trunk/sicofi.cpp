/*
 * Programs the codec chips with short SPI frames: a chip select, a command byte that carries the
 * channel in bits 7-6 for per-port frames, then data. Coefficients take two steps: a type's set is
 * copied into SicofiCoeffWork, then one variant of it goes from there into SicofiFrames, whose
 * headers are patched for each port before sending. Line-mode frames take their fixed bytes from
 * the tail of the same working buffer, so a type must be loaded before either write can carry it.
 * Console and debug writes of blocks patch SicofiFrames directly and leave the working buffer
 * alone, while reads and the other writes build their frames locally.
 */
#include "trunk/sicofi.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_services.h"

// Not recursive: the operations that touch the shared arrays take it themselves, so none of them
// may be called with it held. Only the helpers that say so expect it locked.
std::mutex g_SicofiLock;
// The headers hold the last port addressed, so SicofiSetFrameHeaders must run before a frame is
// sent to another port.
std::array<SicofiFrame, SICOFI_FRAMES> SicofiFrames;
std::array<std::uint8_t, SICOFI_WORK_LEN> SicofiCoeffWork;

namespace {

// Indexed by SicofiFrameIndex, as is kBlockNames: both tables must keep the order of that enum.
constexpr std::uint8_t kFrameCodes[SICOFI_FRAMES] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x13};
constexpr const char* kBlockNames[SICOFI_FRAMES] = {"th1", "th2", "th3", "im1", "im2",
                                                    "frx", "frr", "ax",  "ar",  "sop"};
// The console SOP frame's data at load: the line-mode bytes of an idle line.
constexpr std::uint8_t kLoadSopFrame[4] = {0x08, 0xA0, 0x09, 0xFC};
// Accepted only by WriteSicofiPara and SetSicofiLineMode. The console functions express "all
// ports" through ConsolePorts instead.
constexpr int kAllPorts = 0xFF;
constexpr std::uint8_t kModeOnHook = 0xA0;
constexpr std::uint8_t kModeOffHook = 0x00;

constexpr std::uint16_t kCtr21[] = {0x30FF, 0x31FF, 0x32FF, 0x33FF, 0x34FF, 0x351F, 0x352F, 0x353F,
                                    0x356F, 0x357F, 0x358F, 0x377F, 0x39FF, 0x40FF, 0x41FF, 0x42FF,
                                    0x44FF, 0x45FF, 0x46FF, 0x47FF, 0x48FF, 0x49FF, 0x90FF};

// Ports 0-3 give 1 and ports 4-7 give 2. The values are bits, so SICOFI_CS_BOTH (3) addresses both
// chips. Port 5 is chip 2 with channel bits 0x40.
std::uint8_t ChipSelect(int port) { return static_cast<std::uint8_t>(port / 4 + 1); }
std::uint8_t ChannelBits(int port) { return static_cast<std::uint8_t>((port % 4) << 6); }

long SpiWrite(std::span<const std::uint8_t> f) {
  board::SpiDevice* spi = GW_SpiDevice();
  return spi ? spi->Write(f) : -1;
}
long SpiRead(std::span<std::uint8_t> b) {
  board::SpiDevice* spi = GW_SpiDevice();
  return spi ? spi->Read(b) : -1;
}

// The format in each must consume one integer and yield at most 7 characters, or snprintf cuts it
// to fit h.
void TraceBytes(int level, std::span<const std::uint8_t> b, const char* each = " %02x") {
  // A message goes out only if the module's level is not above its own. Testing this first avoids
  // building a string that would be dropped.
  if (UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) > level) return;
  std::string s;
  char h[8];
  for (std::uint8_t x : b) {
    std::snprintf(h, sizeof h, each, x);
    s += h;
  }
  s += "\r\n";
  UT_Trace(UT_MOD_APP, level, "%s", s.c_str());
}

// Sends one transmit frame (g_SicofiLock held) and traces it.
void SendFrame(int f) {
  SpiWrite(SicofiFrames[f].frame());
  TraceBytes(GW_LOG_DEBUG, SicofiFrames[f].frame());
}

// The caller holds g_SicofiLock, except for the bootstrap object, which runs during static
// initialization. The load-time set is constexpr, so it is ready whatever order the translation
// units are initialized in.
void LoadDefaultsLocked() {
  const SicofiSet& set = SicofiLoadTimeSet();
  std::copy(set.begin(), set.end(), SicofiCoeffWork.begin());
  // The three SOP bytes follow the 320 bytes of the set; SetSicofiLineMode reads them from this
  // offset.
  std::copy(SICOFI_LOAD_SOP.begin(), SICOFI_LOAD_SOP.end(), SicofiCoeffWork.begin() + SICOFI_SET_LEN);
  for (int f = 0; f < SICOFI_FRAMES; ++f) {
    SicofiFrame& fr = SicofiFrames[f];
    fr = {};
    fr.bytes[0] = SICOFI_CS_BOTH;
    fr.bytes[1] = kFrameCodes[f];
    if (f < SICOFI_BLOCKS) {
      const std::size_t len = SicofiBlockLen(f);
      std::memcpy(&fr.bytes[2], &set[SicofiBlockOffset(f, 0)], len);
      // The two header bytes count too: 10 for a filter block, 6 for AX and AR. frame() sends
      // exactly this many bytes.
      fr.length = static_cast<std::uint8_t>(2 + len);
    } else {
      std::memcpy(&fr.bytes[2], kLoadSopFrame, sizeof kLoadSopFrame);
      fr.length = 6;
    }
  }
}

// The console's port number: [first, last], false when out of range.
bool ConsolePorts(int number, int* first, int* last) {
  // Console numbers count from the board's first port, and the number that lands on 8 means all
  // ports. With a first port of 4, numbers 0-3 are ports 4-7 and number 4 is all of them; with 0,
  // number 8 is all.
  const int base = static_cast<int>(g_ucFirstPort);
  if (number < 0 || number + base > 8) return false;
  if (number + base == 8) {
    *first = base;
    *last = 7;
  } else {
    *first = *last = number + base;
  }
  return true;
}

bool FourPortBoard() { return BoardInfo.uiPortCount == 4; }

// Reads and traces a port's nine blocks.
void ReadBlocks(int port) {
  // Works in a local buffer, so the transmit frames keep their contents and g_SicofiLock is not
  // needed. ProcessSicofiData relies on that when it reads back after releasing the lock.
  for (int f = 0; f < SICOFI_BLOCKS; ++f) {
    std::uint8_t b[10] = {};
    const std::size_t n = 2 + SicofiBlockLen(f);
    b[0] = ChipSelect(port);
    // For AX (0x08) on port 5 this is 0x40 | 0x20 | 0x08 = 0x68, in a transfer of 6 bytes.
    b[1] = static_cast<std::uint8_t>(ChannelBits(port) | SICOFI_READ | kFrameCodes[f]);
    SpiRead({b, n});
    TraceBytes(GW_LOG_INFO, {b, n}, " %02x ");
  }
}

struct Bootstrap {
  // Fills the frames and the buffer at load. It must stay below the definitions of both arrays,
  // since objects in one translation unit are initialized in order.
  Bootstrap() { LoadDefaultsLocked(); }
} g_bootstrap;

}  // namespace

std::uint8_t SicofiFrameCode(int frame) { return kFrameCodes[frame]; }

void SicofiLoadDefaults() {
  std::lock_guard lk(g_SicofiLock);
  LoadDefaultsLocked();
}

void SicofiSetFrameHeaders(std::uint8_t cs, std::uint8_t channel_bits) {
  for (int f = 0; f < SICOFI_FRAMES; ++f) {
    SicofiFrames[f].bytes[0] = cs;
    // The low six bits keep the frame's command code while the previous port's channel is
    // replaced, so the call can be repeated for port after port. Port 6 turns code 0x06 into 0x86.
    SicofiFrames[f].bytes[1] = static_cast<std::uint8_t>((SicofiFrames[f].bytes[1] & 0x3F) | (channel_bits & 0xC0));
  }
}

std::array<std::uint8_t, 9> SicofiXopFrame(std::uint8_t cs) {
  return {cs, SICOFI_CODE_XOP, 1, 0x42, 0, 0, 0x55, 0xFF, static_cast<std::uint8_t>(g_oBoardIssue == 0 ? 0xFF : 0x00)};
}

// Callers compare the returned count with the length they need, since bad text just ends the parse
// early. "08 A0 0" gives 2 bytes because the lone last digit is not stored, and "0 8" gives none
// because a blank may not split a byte.
std::size_t SicofiParseHex(std::string_view text, std::span<std::uint8_t> out) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t n = 0, i = 0;
  while (n < out.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i + 1 >= text.size()) break;
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return n;
}

bool IsCtr21Nation(std::uint16_t nation) {
  for (std::uint16_t c : kCtr21)
    if (c == nation) return true;
  return false;
}

int InitSicofi() {
  // Reset comes first, then the XOP frame, variant 0 of whatever set the working buffer holds, and
  // the on-hook line mode. No lock is held here, because the last two calls take it themselves.
  const std::uint8_t reset[2] = {SICOFI_CS_BOTH, SICOFI_CMD_RESET};
  SpiWrite(reset);
  SpiWrite(SicofiXopFrame(SICOFI_CS_BOTH));
  SleepMs(2);
  WriteSicofiPara(kAllPorts, 0);
  SleepMs(2);
  SetSicofiLineMode(kAllPorts, 1);
  return 0;
}

int LoadSicofiCoeffType(int type) {
  const SicofiCoeffType* t = SicofiFindType(type);
  if (!t) {
    GW_TRACE(GW_LOG_INFO, "\r\ndefault: sicofi data\r\n");
    return -1;
  }
  GW_TRACE(GW_LOG_INFO, "%s", t->trace);
  // Only the working buffer changes. The chips see the new type at the next WriteSicofiPara and
  // SetSicofiLineMode.
  std::lock_guard lk(g_SicofiLock);
  std::copy(t->set->begin(), t->set->end(), SicofiCoeffWork.begin());
  std::copy(t->sop.begin(), t->sop.end(), SicofiCoeffWork.begin() + SICOFI_SET_LEN);
  return 0;
}

int WriteSicofiPara(int port, int variant) {
  // All checks come before the copy, so a refused call leaves the transmit frames as they were.
  if (variant < 0 || variant >= SICOFI_VARIANTS) return -1;
  if (port != kAllPorts && (port < 0 || port >= PSTN_PORTS)) return -1;
  if (!GW_SpiDevice()) return -1;
  std::lock_guard lk(g_SicofiLock);
  // The data is the same for all ports, so it is copied once and only the headers change in the
  // loop. Variant 2 of FRR (block 6) lies at (6 * 5 + 2) * 8 = 256, and variant 2 of AX at 280 + 2
  // * 4 = 288.
  for (int f = 0; f < SICOFI_BLOCKS; ++f)
    std::memcpy(&SicofiFrames[f].bytes[2], &SicofiCoeffWork[SicofiBlockOffset(f, variant)], SicofiBlockLen(f));
  const int first = port == kAllPorts ? static_cast<int>(g_ucFirstPort) : port;
  const int last = port == kAllPorts ? PSTN_PORTS - 1 : port;
  for (int p = first; p <= last; ++p) {
    GW_TRACE(GW_LOG_INFO, "\r\ndodebug Write SICOFI data : port=%d\r\n", p - static_cast<int>(g_ucFirstPort));
    SicofiSetFrameHeaders(ChipSelect(p), ChannelBits(p));
    // Stops before SICOFI_SOP, so a coefficient write never sends the SOP frame.
    for (int f = 0; f < SICOFI_BLOCKS; ++f) SendFrame(f);
  }
  return 0;
}

int ChangeSicofiPara(int port, int para) {
  if (port < 0 || port >= PSTN_PORTS) return -1;
  // Anything but 1 to 5 is the set start-up and the nation selection use.
  if (para < 1 || para > 5) para = 1;
  // PARA numbers are one-based and variants zero-based: PARA1 is variant 0, PARA5 variant 4.
  const int r = WriteSicofiPara(port, para - 1);
  GW_TRACE(GW_LOG_INFO, "*** Changed to PARA%d***\r\n", para);
  return r;
}

int SetSicofiLineMode(int port, int mode) {
  std::uint8_t mode_byte = 0;
  // Modes 1 and 2 send the same byte; any mode outside 1 to 3 is refused before anything is sent.
  if (mode == 1 || mode == 2) mode_byte = kModeOnHook;
  else if (mode == 3) mode_byte = kModeOffHook;
  else return -1;
  if (port != kAllPorts && (port < 0 || port >= PSTN_PORTS)) return -1;
  // All ports means from port 0 here, whereas WriteSicofiPara starts at g_ucFirstPort.
  const int first = port == kAllPorts ? 0 : port;
  const int last = port == kAllPorts ? PSTN_PORTS - 1 : port;
  // Held over the whole loop because sop points into the working buffer, which a type load on
  // another thread could otherwise change between ports.
  std::lock_guard lk(g_SicofiLock);
  const std::uint8_t* sop = &SicofiCoeffWork[SICOFI_SET_LEN];
  for (int p = first; p <= last; ++p) {
    // The mode byte goes between the first and second stored SOP byte. With the load-time bytes,
    // port 5 in mode 3 gets 02 55 05 05 08 00 09 FC; mode 1 puts A0 in place of the 00.
    const std::uint8_t f[8] = {ChipSelect(p), static_cast<std::uint8_t>(ChannelBits(p) | SICOFI_CODE_LINE),
                               static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p), sop[0], mode_byte,
                               sop[1], sop[2]};
    SpiWrite(f);
  }
  return 0;
}

int SelectSicofiCoeffByNation() {
  // Read once, so that every comparison below sees the same nation. A nation that matches no
  // branch gets the IT1A type, and a nonzero g_ucTdmCodec picks the U variant of the type.
  const std::uint16_t nation = NationCode;
  const bool mu_law = g_ucTdmCodec != 0;
  int type = 0;
  if (nation == 0xB61F || nation == 0x61FF) {
    GW_TRACE(GW_LOG_DEBUG, "SICOFI_COEFF_TYPE_AUSTRALIA >>> \r\n");
    type = mu_law ? SICOFI_COEFF_TYPE_U_AUSTRALIA : SICOFI_COEFF_TYPE_A_AUSTRALIA;
  } else if (nation == 0xB27F || nation == 0x27FF) {
    GW_TRACE(GW_LOG_DEBUG, "SICOFI_COEFF_TYPE_SOUTHAFRICA >>> \r\n");
    type = mu_law ? SICOFI_COEFF_TYPE_U_SAF : SICOFI_COEFF_TYPE_A_SAF;
  } else if (nation == 0x64FF) {
    GW_TRACE(GW_LOG_DEBUG, "SICOFI_COEFF_TYPE_NZ >>> \r\n");
    type = mu_law ? SICOFI_COEFF_TYPE_U_NZ : SICOFI_COEFF_TYPE_A_NZ;
  } else if (IsCtr21Nation(nation)) {
    GW_TRACE(GW_LOG_DEBUG, "SICOFI_COEFF_TYPE_CTR21 >>> \r\n");
    type = mu_law ? SICOFI_COEFF_TYPE_U_CTR21 : SICOFI_COEFF_TYPE_A_CTR21;
  } else {
    GW_TRACE(GW_LOG_DEBUG, "SICOFI_COEFF_TYPE_IT1A >>> \r\n");
    type = mu_law ? SICOFI_COEFF_TYPE_U_IT1A : SICOFI_COEFF_TYPE_A_IT1A;
  }
  // The load must come first, as both calls after it read the working buffer. Each of the three
  // locks separately, so the sequence as a whole is not atomic against the console thread.
  LoadSicofiCoeffType(type);
  SetSicofiLineMode(kAllPorts, 1);
  WriteSicofiPara(kAllPorts, 0);
  return 0;
}

// --- console ----------------------------------------------------------------

int WriteSicofiXop(int chip) {
  if (chip != 1 && chip != 2 && chip != 3 && chip != 15) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid\r\n", chip);
    return -1;
  }
  if (FourPortBoard()) {
    GW_TRACE(GW_LOG_INFO, "1 th XOP Data write \r\n");
    // A four-port board always gets chip select 2, whichever accepted number was given;
    // ReadSicofiXop makes the same choice.
    chip = 2;
  } else {
    GW_TRACE(GW_LOG_INFO, "%d th XOP Data write \r\n", chip);
  }
  SpiWrite(SicofiXopFrame(static_cast<std::uint8_t>(chip)));
  return 0;
}

int WriteSicofiSop(int number, const char* hex) {
  int first = 0, last = 0;
  if (!ConsolePorts(number, &first, &last)) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid\r\n", number);
    return -1;
  }
  std::uint8_t data[4];
  // A short text would leave register bytes to chance: nothing is written.
  if (!hex || SicofiParseHex(hex, data) != sizeof data) return -1;
  for (int p = first; p <= last; ++p) {
    // Sent from local data: neither the stored SOP frame nor the working buffer takes these
    // values, so a later line-mode write does not repeat them.
    const std::uint8_t f[6] = {ChipSelect(p), static_cast<std::uint8_t>(ChannelBits(p) | SICOFI_CODE_SOP),
                               data[0], data[1], data[2], data[3]};
    SpiWrite(f);
  }
  return 0;
}

int WriteSicofiCop(int number, const char* text) {
  int first = 0, last = 0;
  if (!ConsolePorts(number, &first, &last)) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid\r\n", number);
    return -1;
  }
  if (!text) return -1;
  const std::string_view t(text);
  int frame = -1;
  std::size_t name_len = 0;
  // The longest name that starts the text wins, and its length marks where the hex begins. "ax 42
  // 37 3A BF" selects frame 7 with four data bytes. Matching is case-sensitive.
  for (int f = 0; f < SICOFI_FRAMES; ++f) {
    const std::size_t n = std::strlen(kBlockNames[f]);
    if (t.substr(0, n) == kBlockNames[f] && n > name_len) {
      frame = f;
      name_len = n;
    }
  }
  if (frame < 0) return -1;
  std::uint8_t data[SICOFI_FILTER_LEN];
  const std::size_t want = frame < SICOFI_FILTERS ? SICOFI_FILTER_LEN : SICOFI_GAIN_LEN;
  // Too few bytes are refused before the shared frame is touched; text after the needed bytes is
  // ignored.
  if (SicofiParseHex(t.substr(name_len), {data, want}) != want) return -1;
  if (number + static_cast<int>(g_ucFirstPort) == 8) GW_TRACE(GW_LOG_INFO, "COP Data write : All Port\r\n");
  std::lock_guard lk(g_SicofiLock);
  // The data stays in the transmit frame until that frame is next filled. The working buffer is
  // not changed, so WriteSicofiPara brings the type's own block back.
  std::memcpy(&SicofiFrames[frame].bytes[2], data, want);
  for (int p = first; p <= last; ++p) {
    GW_TRACE(GW_LOG_INFO, "\r\n%d th COP Data write : \r\n", p - static_cast<int>(g_ucFirstPort));
    SicofiSetFrameHeaders(ChipSelect(p), ChannelBits(p));
    SendFrame(frame);
  }
  return 0;
}

int ReadSicofiXop(int chip) {
  if (chip != 1 && chip != 2 && chip != 3) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid\r\n", chip);
    return -1;
  }
  for (int c = 1; c <= 2; ++c) {
    // Here chip is a bit mask: 3 reads both chips, one after the other. On a four-port board only
    // chip 2 is read, whatever the mask.
    if (FourPortBoard() ? c != 2 : !(chip & c)) continue;
    if (FourPortBoard()) GW_TRACE(GW_LOG_INFO, "\r\n1st XOP Data : \r\n");
    else GW_TRACE(GW_LOG_INFO, "\r\n%d th XOP Data : \r\n", c);
    std::uint8_t b[9] = {static_cast<std::uint8_t>(c), SICOFI_READ | SICOFI_CODE_XOP};
    SpiRead(b);
    TraceBytes(GW_LOG_INFO, b, " %02x ");
  }
  return 0;
}

int ReadSicofiSop(int number) {
  int first = 0, last = 0;
  if (!ConsolePorts(number, &first, &last)) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid \r\n", number);
    return -1;
  }
  if (first != last) GW_TRACE(GW_LOG_INFO, "SOP Data Read : All Port\r\n");
  for (int p = first; p <= last; ++p) {
    GW_TRACE(GW_LOG_INFO, "\r\n%d th SOP Data : \r\n", p - static_cast<int>(g_ucFirstPort));
    // Reads with the line-mode code, not SICOFI_CODE_SOP, so the 8 bytes match the length of the
    // frame SetSicofiLineMode writes. For port 1 the command is 0x40 | 0x20 | 0x15 = 0x75.
    std::uint8_t b[8] = {ChipSelect(p), static_cast<std::uint8_t>(ChannelBits(p) | SICOFI_READ | SICOFI_CODE_LINE)};
    SpiRead(b);
    TraceBytes(GW_LOG_INFO, b, " %02x ");
  }
  return 0;
}

int ReadSicofiCop(int number) {
  int first = 0, last = 0;
  if (!ConsolePorts(number, &first, &last)) {
    GW_TRACE(GW_LOG_INFO, "%d th Port Invalid\r\n", number);
    return -1;
  }
  if (first != last) GW_TRACE(GW_LOG_INFO, "COP Data Read : All Port\r\n");
  for (int p = first; p <= last; ++p) {
    // Traces show the board-relative number, while ReadBlocks needs the absolute port.
    const int n = p - static_cast<int>(g_ucFirstPort);
    GW_TRACE(GW_LOG_INFO, "\r\n%d th COP Data read \r\n", n);
    GW_TRACE(GW_LOG_INFO, "\r\nRead SICOFI data : port=%d\r\n", n);
    ReadBlocks(p);
  }
  return 0;
}

// --- debug paths ------------------------------------------------------------

int ProcessSicofiData(const char* text, int length) {
  GW_TRACE(GW_LOG_INFO, "\r\nProcessSicofiData : len=%d\r\n", length);
  if (!text || length <= 0) return -1;
  const std::string_view t(text, static_cast<std::size_t>(length));
  // Zeroed, so the command tests on b[0] fail cleanly when no byte could be parsed. Ports in these
  // commands are absolute, without the g_ucFirstPort shift of the console functions.
  std::uint8_t b[80] = {};
  // R is not a hex digit, so this form cannot be confused with a hex command. "R05" reads port 5.
  if (t[0] == 'R' || t[0] == 'r') {
    // The port follows the letter, as byte 1 of the text.
    if (SicofiParseHex(t.substr(1), {b + 1, 1}) != 1 || b[1] >= PSTN_PORTS) return -1;
    ReadBlocks(b[1]);
    return 0;
  }
  const std::size_t n = SicofiParseHex(t, b);
  if (n >= 4 && b[0] == 0xCD) {
    if (b[3] >= PSTN_PORTS) return -1;
    ReadBlocks(b[3]);
    return 0;
  }
  // 0xCC: bytes 4 on are the seven filters, AX, AR and the SOP frame's data.
  constexpr std::size_t kData = SICOFI_FILTERS * SICOFI_FILTER_LEN + 3 * SICOFI_GAIN_LEN;
  // The data is 7 * 8 + 3 * 4 = 68 bytes, so a full command is 72 and fits the 80-byte buffer.
  // Bytes 1 and 2 are not looked at.
  if (b[0] != 0xCC || n < 4 + kData) return -1;
  // Bit p stands for port p: 0x21 selects ports 0 and 5. A mask of 0 still replaces the frame data
  // but sends nothing.
  const std::uint8_t mask = b[3];
  {
    // The block ends the lock before the sleep and the read-back, so other threads are not held up
    // by them.
    std::lock_guard lk(g_SicofiLock);
    std::size_t at = 4;
    // Runs over all ten frames, so the text must list its blocks in SicofiFrameIndex order, SOP
    // last.
    for (int f = 0; f < SICOFI_FRAMES; ++f) {
      const std::size_t len = f < SICOFI_FILTERS ? SICOFI_FILTER_LEN : SICOFI_GAIN_LEN;
      std::memcpy(&SicofiFrames[f].bytes[2], &b[at], len);
      at += len;
    }
    for (int p = 0; p < PSTN_PORTS; ++p) {
      if (!(mask & (1u << p))) continue;
      GW_TRACE(GW_LOG_INFO, "\r\nsmdebug: Write SICOFI data : port=%d\r\n", p);
      SicofiSetFrameHeaders(ChipSelect(p), ChannelBits(p));
      for (int f = 0; f < SICOFI_BLOCKS; ++f) SendFrame(f);
      GW_TRACE(GW_LOG_INFO, "\r\nSOP Data write >>>>> \r\n");
      SendFrame(SICOFI_SOP);
    }
  }
  SleepMs(10);
  for (int p = 0; p < PSTN_PORTS; ++p) {
    if (!(mask & (1u << p))) continue;
    ReadBlocks(p);
    GW_TRACE(GW_LOG_INFO, "\r\nSOP Data read >>>>> \r\n");
    std::uint8_t s[8] = {ChipSelect(p), static_cast<std::uint8_t>(ChannelBits(p) | SICOFI_READ | SICOFI_CODE_LINE)};
    SpiRead(s);
    TraceBytes(GW_LOG_INFO, s, " %02x ");
  }
  return 0;
}

long SicofiRawWriteRead(std::span<const std::uint8_t> frame, std::span<std::uint8_t> answer) {
  if (frame.size() < 2 || answer.size() < 2) return -1;
  SpiWrite(frame);
  GW_TRACE(GW_LOG_INFO, "read sicofi data\r\n");
  // The first two bytes of answer carry the read request, hence the minimum size of 2. Setting the
  // read bit in the written command addresses the same registers: 0x55 becomes 0x75.
  answer[0] = frame[0];
  answer[1] = static_cast<std::uint8_t>(frame[1] | SICOFI_READ);
  return SpiRead(answer);
}

long SicofiRawRead(std::uint8_t chip, std::uint8_t command, std::span<std::uint8_t> answer) {
  if (answer.size() < 2) return -1;
  answer[0] = chip;
  // Used as given, unlike in SicofiRawWriteRead: the caller must already have put SICOFI_READ and
  // any channel bits into command.
  answer[1] = command;
  return SpiRead(answer);
}
