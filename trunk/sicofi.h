// Codec programming: the two 4-channel codec filter chips on the SPI device,
// one per group of four ports. The frames kept ready for sending, the
// working coefficient buffer, the coefficient types and the operations the
// contract header does not publish.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

// SPI frame bytes.
inline constexpr std::uint8_t SICOFI_CS_BOTH = 3;
inline constexpr std::uint8_t SICOFI_READ = 0x20;
inline constexpr std::uint8_t SICOFI_CMD_RESET = 0x98;
inline constexpr std::uint8_t SICOFI_CODE_SOP = 0x13;
inline constexpr std::uint8_t SICOFI_CODE_LINE = 0x15;
inline constexpr std::uint8_t SICOFI_CODE_XOP = 0x1E;

// The transmit frames, in this order: seven filter blocks (10 bytes),
// AX, AR and SOP (6 bytes).
enum SicofiFrameIndex : int {
  SICOFI_TH1,
  SICOFI_TH2,
  SICOFI_TH3,
  SICOFI_IM1,
  SICOFI_IM2,
  SICOFI_FRX,
  SICOFI_FRR,
  SICOFI_AX,
  SICOFI_AR,
  SICOFI_SOP,
  SICOFI_FRAMES
};
inline constexpr int SICOFI_FILTERS = 7;
inline constexpr int SICOFI_BLOCKS = 9;  // the filters, AX and AR
inline constexpr int SICOFI_VARIANTS = 5;
inline constexpr std::size_t SICOFI_FILTER_LEN = 8;
inline constexpr std::size_t SICOFI_GAIN_LEN = 4;
// One coefficient type: every block in five variants, block after block.
inline constexpr std::size_t SICOFI_SET_LEN = SICOFI_FILTERS * SICOFI_VARIANTS * SICOFI_FILTER_LEN +
                                              2 * SICOFI_VARIANTS * SICOFI_GAIN_LEN;  // 320
// The working buffer: a set, then the three SOP bytes of the line-mode
// frame.
inline constexpr std::size_t SICOFI_WORK_LEN = SICOFI_SET_LEN + 3;

using SicofiSet = std::array<std::uint8_t, SICOFI_SET_LEN>;

struct SicofiFrame {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t length = 0;
  std::span<const std::uint8_t> frame() const { return {bytes.data(), length}; }
};

// Where a block's variant lies in a set.
constexpr std::size_t SicofiBlockOffset(int block, int variant) {
  return block < SICOFI_FILTERS
             ? (static_cast<std::size_t>(block) * SICOFI_VARIANTS + variant) * SICOFI_FILTER_LEN
             : SICOFI_FILTERS * SICOFI_VARIANTS * SICOFI_FILTER_LEN +
                   (static_cast<std::size_t>(block - SICOFI_FILTERS) * SICOFI_VARIANTS + variant) * SICOFI_GAIN_LEN;
}
constexpr std::size_t SicofiBlockLen(int block) { return block < SICOFI_FILTERS ? SICOFI_FILTER_LEN : SICOFI_GAIN_LEN; }
// The command code of a transmit frame.
std::uint8_t SicofiFrameCode(int frame);

// Guards SicofiFrames and SicofiCoeffWork: the main thread and the console
// thread both patch and send them.
extern std::mutex g_SicofiLock;
extern std::array<SicofiFrame, SICOFI_FRAMES> SicofiFrames;
extern std::array<std::uint8_t, SICOFI_WORK_LEN> SicofiCoeffWork;

// Coefficient types.
inline constexpr int SICOFI_COEFF_TYPE_U_IT1A = 0;
inline constexpr int SICOFI_COEFF_TYPE_A_CTR21 = 1;
inline constexpr int SICOFI_COEFF_TYPE_A_IT1A = 2;
inline constexpr int SICOFI_COEFF_TYPE_U_CTR21 = 3;
inline constexpr int SICOFI_COEFF_TYPE_U_AUSTRALIA = 8;
inline constexpr int SICOFI_COEFF_TYPE_A_AUSTRALIA = 9;
inline constexpr int SICOFI_COEFF_TYPE_U_NZ = 12;
inline constexpr int SICOFI_COEFF_TYPE_A_NZ = 13;
inline constexpr int SICOFI_COEFF_TYPE_U_SAF = 16;
inline constexpr int SICOFI_COEFF_TYPE_A_SAF = 17;
inline constexpr int SICOFI_COEFF_TYPE_U_CIS_CERTIFICATION = 20;

struct SicofiCoeffType {
  int type;
  const char* trace;  // the level-6 trace of its load
  std::array<std::uint8_t, 3> sop;
  const SicofiSet* set;
};
// The eleven types; nullptr for any other number.
const SicofiCoeffType* SicofiFindType(int type);
// The set the chips get at start-up, and its SOP bytes.
const SicofiSet& SicofiLoadTimeSet();
inline constexpr std::array<std::uint8_t, 3> SICOFI_LOAD_SOP{0x08, 0x09, 0xFC};

// Back to the load-time frames and working buffer (start of a test).
void SicofiLoadDefaults();
// Under g_SicofiLock: byte 0 of every transmit frame := cs, bits 7-6 of
// byte 1 := channel_bits.
void SicofiSetFrameHeaders(std::uint8_t cs, std::uint8_t channel_bits);
// The XOP frame for a chip select: its last byte follows the board issue.
std::array<std::uint8_t, 9> SicofiXopFrame(std::uint8_t cs);

// Fills SicofiCoeffWork from a type's set: 0, or -1 (nothing changed) for
// a type outside the table.
int LoadSicofiCoeffType(int type);
// Writes a variant's nine blocks to a port, or to every port from the
// first port to 7 with port 0xFF: 0, -1 without an SPI device or for a
// port or variant out of range.
int WriteSicofiPara(int port, int variant);

// The debug paths: a hex text (0xCC: write the data after byte 3 to the
// ports of the mask in byte 3, then read back; 0xCD: read the blocks of the
// port in byte 3; 'R': read the blocks of the port that follows).
int ProcessSicofiData(const char* text, int length);
// A frame written and its registers read back into answer (whose size is
// the read length): the read's result.
long SicofiRawWriteRead(std::span<const std::uint8_t> frame, std::span<std::uint8_t> answer);
// A read of [chip][command] into answer: the read's result.
long SicofiRawRead(std::uint8_t chip, std::uint8_t command, std::span<std::uint8_t> answer);

// Two hex digits a byte, blanks between them skipped, up to the first
// other character or the end: the bytes stored (at most out.size()).
std::size_t SicofiParseHex(std::string_view text, std::span<std::uint8_t> out);
