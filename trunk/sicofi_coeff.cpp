// The coefficient sets. The gain blocks (AX, AR) and the SOP bytes are the
// chips' values per country group; the filter blocks are our own, a
// different constant pattern for every type and variant so that a set on
// the chips can be told from every other.
#include <array>

#include "trunk/sicofi.h"

namespace {

using Gain = std::array<std::uint8_t, 4>;
struct Gains {
  Gain ax, ar;
};

// PARA2 to PARA5 of every type but 20.
constexpr Gains kSharedGains[4] = {
    {{0x42, 0x37, 0x3A, 0xBF}, {0xBA, 0xC5, 0xDD, 0xCA}},
    {{0x52, 0xA4, 0x34, 0xA3}, {0xAF, 0x25, 0xDD, 0xCA}},
    {{0xE4, 0xC1, 0xB5, 0xA2}, {0xFB, 0x25, 0xDD, 0xCA}},
    {{0xBD, 0xB1, 0xCA, 0xD2}, {0xE6, 0x70, 0x97, 0x23}},
};

// Filter byte i of a block: byte 0 names the set and variant, byte 1 the
// block, the rest a spread of the three.
constexpr std::uint8_t FilterByte(int set_id, int variant, int block, int i) {
  if (i == 0) return static_cast<std::uint8_t>(set_id * SICOFI_VARIANTS + variant + 1);
  if (i == 1) return static_cast<std::uint8_t>(0xA0 | block);
  return static_cast<std::uint8_t>(((set_id + 1) * 37 + (variant + 1) * 11 + block * 23 + i * 59) & 0xFF);
}

// variants_differ false: one set repeated in all five variants (variant 0's
// filters and para1's gains everywhere).
constexpr SicofiSet MakeSet(int set_id, Gains para1, bool shared_rest, bool variants_differ) {
  SicofiSet s{};
  for (int v = 0; v < SICOFI_VARIANTS; ++v) {
    const int fv = variants_differ ? v : 0;
    for (int b = 0; b < SICOFI_FILTERS; ++b)
      for (int i = 0; i < static_cast<int>(SICOFI_FILTER_LEN); ++i)
        s[SicofiBlockOffset(b, v) + i] = FilterByte(set_id, fv, b, i);
    const Gains& g = (v == 0 || !shared_rest) ? para1 : kSharedGains[v - 1];
    for (int i = 0; i < 4; ++i) {
      s[SicofiBlockOffset(SICOFI_AX, v) + i] = g.ax[i];
      s[SicofiBlockOffset(SICOFI_AR, v) + i] = g.ar[i];
    }
  }
  return s;
}

constexpr Gains kIt1a{{0x24, 0xB4, 0x4C, 0xAE}, {0xC9, 0xA5, 0xDD, 0xCA}};
constexpr Gains kCtr21{{0xD3, 0x50, 0x9A, 0x3A}, {0x6B, 0x25, 0xDD, 0xCA}};
constexpr Gains kAustralia{{0x1C, 0xA0, 0xA2, 0xC3}, {0x49, 0x4D, 0xEB, 0x2A}};
constexpr Gains kNz{{0x64, 0xB4, 0x2C, 0xAC}, {0x4C, 0x75, 0xDD, 0xCA}};
constexpr Gains kSaf{{0x7D, 0x34, 0x32, 0xB2}, {0xBC, 0xCD, 0xDA, 0xB2}};
constexpr Gains kCis{{0x42, 0xE4, 0x4C, 0xAE}, {0x94, 0x35, 0xDD, 0xCA}};
constexpr Gains kLoadTime{{0xB1, 0x37, 0x42, 0x7A}, {0x92, 0x35, 0xDD, 0xCA}};

constexpr SicofiSet kSets[] = {
    MakeSet(0, kIt1a, true, true),       MakeSet(1, kIt1a, true, true),     // 0, 2
    MakeSet(2, kCtr21, true, true),      MakeSet(3, kCtr21, true, true),    // 3, 1
    MakeSet(4, kAustralia, true, true),  MakeSet(5, kAustralia, true, true),  // 8, 9
    MakeSet(6, kNz, true, true),         MakeSet(7, kNz, true, true),       // 12, 13
    MakeSet(8, kSaf, true, true),        MakeSet(9, kSaf, true, true),      // 16, 17
    MakeSet(10, kCis, false, true),                                         // 20
};
constexpr SicofiSet kLoadTimeSet = MakeSet(11, kLoadTime, false, false);

constexpr std::array<std::uint8_t, 3> kSop{0x08, 0x09, 0xFC};
constexpr std::array<std::uint8_t, 3> kSop00{0x00, 0x09, 0xFC};

// New Zealand traces the South African names, as the chips' tables always
// have.
constexpr SicofiCoeffType kTypes[] = {
    {SICOFI_COEFF_TYPE_U_IT1A, "\r\nSICOFI_COEFF_TYPE_U_IT1A\r\n", kSop, &kSets[0]},
    {SICOFI_COEFF_TYPE_A_IT1A, "\r\nSICOFI_COEFF_TYPE_A_IT1A\r\n", kSop, &kSets[1]},
    {SICOFI_COEFF_TYPE_U_CTR21, "\r\nSICOFI_COEFF_TYPE_U_CTR21\r\n", kSop, &kSets[2]},
    {SICOFI_COEFF_TYPE_A_CTR21, "\r\nSICOFI_COEFF_TYPE_A_CTR21\r\n", kSop, &kSets[3]},
    {SICOFI_COEFF_TYPE_U_AUSTRALIA, "\r\nSICOFI_COEFF_TYPE_U_AUSTRALIA\r\n", kSop00, &kSets[4]},
    {SICOFI_COEFF_TYPE_A_AUSTRALIA, "\r\nSICOFI_COEFF_TYPE_A_AUSTRALIA\r\n", kSop00, &kSets[5]},
    {SICOFI_COEFF_TYPE_U_NZ, "\r\nSICOFI_COEFF_TYPE_U_SAF\r\n", kSop, &kSets[6]},
    {SICOFI_COEFF_TYPE_A_NZ, "\r\nSICOFI_COEFF_TYPE_A_SAF\r\n", kSop, &kSets[7]},
    {SICOFI_COEFF_TYPE_U_SAF, "\r\nSICOFI_COEFF_TYPE_U_SAF\r\n", kSop, &kSets[8]},
    {SICOFI_COEFF_TYPE_A_SAF, "\r\nSICOFI_COEFF_TYPE_A_SAF\r\n", kSop, &kSets[9]},
    {SICOFI_COEFF_TYPE_U_CIS_CERTIFICATION, "\r\nSICOFI_COEFF_TYPE_U_CIS_CERTIFICATION\r\n", kSop00, &kSets[10]},
};

}  // namespace

const SicofiCoeffType* SicofiFindType(int type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

const SicofiSet& SicofiLoadTimeSet() { return kLoadTimeSet; }
