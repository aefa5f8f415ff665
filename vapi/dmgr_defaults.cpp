// The library's default data: the device-type records with their codec
// rows, the two country records (tone rows and caller-ID blocks) and the
// conference defaults.
#include <cstring>
#include <initializer_list>

#include "vapi/dmgr.h"

namespace {

// One codec row: supported, DSP code, then up to two ranges as lower-upper.
struct CodecDef {
  bool supported;
  std::uint16_t code;
  // The zero defaults let a table entry stop early: {Y, 0} is supported with no ranges, so any
  // packet interval goes. Entries name the lower bound first, while VapiPtimeRange stores the
  // upper bound first, so Row assigns by field name.
  std::uint8_t lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
};

// Expands one table entry into the stored row. Starting from a zeroed row keeps the padding bytes
// and unused ranges at 0. {Y, 6, 30, 30, 60, 60} becomes code 6 with two ranges, exactly 30 ms and
// exactly 60 ms.
VapiCodecRow Row(const CodecDef& s) {
  VapiCodecRow r{};
  r.uiSupported = s.supported ? 1 : 0;
  r.usDspCode = s.code;
  if (s.hi1 != 0) {
    r.ucNumRanges = 1;
    r.astRange[0].ucUpper = s.hi1;
    r.astRange[0].ucLower = s.lo1;
  }
  // The count is set to 2, not incremented, so an entry with a second range must also give the
  // first one.
  if (s.hi2 != 0) {
    r.ucNumRanges = 2;
    r.astRange[1].ucUpper = s.hi2;
    r.astRange[1].ucLower = s.lo2;
  }
  return r;
}

constexpr bool Y = true;
constexpr bool N = false;

// The position in the table is the codec number used to index astCodec, so entries must not be
// reordered or dropped. An unsupported codec may still carry its DSP code, as index 3 does with
// 19. Index 18 allows 10 to 80 ms here but stops at 30 in the other two tables.
const CodecDef kType0[VAPI_NUM_CODECS] = {
    {Y, 4, 20, 30},  {Y, 0},          {Y, 9, 20, 30},  {N, 19},        {Y, 6, 30, 30, 60, 60}, {Y, 1},
    {Y, 2},          {Y, 12, 20, 30}, {Y, 5, 20, 30},  {Y, 3},         {Y, 13, 20, 30},        {Y, 14, 20, 30},
    {Y, 15, 20, 30}, {Y, 16, 20, 30}, {Y, 17, 20, 30}, {Y, 7, 5, 30},  {N, 20},                {Y, 21},
    {Y, 8, 10, 80},  {N, 22},         {N, 23},         {N, 24},        {Y, 25},                {Y, 26},
    {N, 27},         {Y, 28},         {Y, 30},         {N, 0},         {N, 0},                 {N, 0},
    {N, 0},          {N, 0},
};

// Matches kType2 up to index 21 and then diverges: DSP code 26 is at index 24 here but at index 23
// in kType2. A codec number therefore has to be looked up under the right device type.
const CodecDef kType1[VAPI_NUM_CODECS] = {
    {Y, 4, 5, 30},   {Y, 0},          {Y, 9, 5, 30},   {Y, 19, 20, 30}, {Y, 6, 30, 30, 60, 60}, {Y, 1},
    {Y, 2},          {Y, 12, 5, 30},  {Y, 5, 5, 30},   {Y, 3},          {Y, 13, 5, 30},         {Y, 14, 5, 30},
    {Y, 15, 5, 30},  {Y, 16, 5, 30},  {Y, 17, 5, 30},  {Y, 7, 5, 30},   {Y, 20, 20, 30},        {Y, 21},
    {Y, 8, 10, 30},  {Y, 22, 20, 30}, {Y, 23, 20, 30}, {Y, 24, 20, 30}, {N, 0},                 {N, 0},
    {Y, 26, 10, 30}, {Y, 27},         {N, 0},          {Y, 11},         {Y, 25},                {Y, 28},
    {Y, 29},         {Y, 30},
};

const CodecDef kType2[VAPI_NUM_CODECS] = {
    {Y, 4, 5, 30},   {Y, 0},          {Y, 9, 5, 30},   {Y, 19, 20, 30}, {Y, 6, 30, 30, 60, 60}, {Y, 1},
    {Y, 2},          {Y, 12, 5, 30},  {Y, 5, 5, 30},   {Y, 3},          {Y, 13, 5, 30},         {Y, 14, 5, 30},
    {Y, 15, 5, 30},  {Y, 16, 5, 30},  {Y, 17, 5, 30},  {Y, 7, 5, 30},   {Y, 20, 20, 30},        {Y, 21},
    {Y, 8, 10, 30},  {Y, 22, 20, 30}, {Y, 23, 20, 30}, {Y, 24, 20, 30}, {Y, 25},                {Y, 26},
    {Y, 27, 10, 30}, {Y, 28},         {Y, 30},         {N, 11},         {N, 0},                 {N, 0},
    {N, 0},          {N, 0},
};

// Used for device types 0 and 2. The set for type 1 differs in words 0, 4, 6, 7 and 8.
constexpr std::uint32_t kWords02[VAPI_DEVICE_WORDS] = {3, 0, 0x9000000, 0x8000000, 0, 0x1000000, 0x2000, 0x100000, 0};
constexpr std::uint32_t kWords1[VAPI_DEVICE_WORDS] = {4,         0,       0x9000000, 0x8000000, 0xA00000,
                                                      0x1000000, 0x22000, 0x180000,  0x20000};

// ---- tone rows

using Seg = VapiToneSegment;

// A single tone at f/l, or a dual tone f1/l1 + f2/l2.
Seg S(std::uint16_t f, std::uint16_t l, std::uint16_t on, std::uint16_t off) { return Seg{f, l, 0, 0, on, off}; }
// The values are passed by position, so the argument order has to follow the field order of
// VapiToneSegment: both frequency and level pairs, then the on and off times.
Seg D(std::uint16_t f1, std::uint16_t l1, std::uint16_t f2, std::uint16_t l2, std::uint16_t on, std::uint16_t off) {
  return Seg{f1, l1, f2, l2, on, off};
}

// Builds a row from its segments in playing order. Header fields other than ucH6, ucH7 and the
// count stay 0, as do the unused segments. The list must not be longer than astSeg; the longest
// one here has four entries.
VapiToneRow Tone(std::uint8_t h6, std::uint8_t h7, std::initializer_list<Seg> segs) {
  VapiToneRow r{};
  r.ucH6 = h6;
  r.ucH7 = h7;
  r.ucSegCount = static_cast<std::uint8_t>(segs.size());
  std::size_t i = 0;
  for (const Seg& s : segs) r.astSeg[i++] = s;
  return r;
}

// DTMF digits in the order 1..9, 0, *, #, A, B, C, D.
struct Pair {
  std::uint16_t row, col;
};
// Digit 0 follows 9, so it sits at index 9 and digit 5 at index 4. Both DTMF groups in
// BuildCountry0 add this index to their first row, which makes the order part of the row
// numbering.
constexpr Pair kDtmf[16] = {{697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477},
                            {852, 1209}, {852, 1336}, {852, 1477}, {941, 1336}, {941, 1209}, {941, 1477},
                            {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633}};

// Assigns each of the 85 rows, some through shared assignments or loops, so a new row has to take
// over an existing number.
VapiCountry BuildCountry0() {
  VapiCountry c{};
  auto& t = c.astTone;
  constexpr std::uint8_t E = 0xFF;  // endless
  // One empty segment, so ucSegCount is 1. That differs from a row never assigned, whose count is
  // 0.
  t[0] = Tone(0, E, {Seg{}});
  t[1] = Tone(0, E, {D(480, 232, 620, 232, 500, 500)});
  t[2] = Tone(0, E, {D(480, 232, 620, 232, 250, 250)});
  t[3] = Tone(0, E, {S(620, 232, 200, 200), S(620, 232, 200, 200), S(620, 232, 200, 700)});
  t[4] = Tone(0, 2, {D(1000, 232, 1020, 232, 500, 500)});
  t[5] = Tone(0, E, {D(440, 232, 480, 232, 1000, 3000)});
  t[6] = Tone(0, 0, {S(950, 232, 1000, 0)});
  t[7] = Tone(0, 1, {S(950, 232, 400, 100)});
  t[8] = Tone(0, 2, {S(950, 232, 200, 200)});
  t[9] = Tone(0, 0, {S(1400, 232, 1200, 0)});
  t[10] = Tone(0, 5, {S(1400, 232, 200, 200)});
  t[11] = t[19] = t[37] = Tone(0, E, {D(350, 232, 440, 232, 1000, 0)});
  t[12] = Tone(0, E, {S(425, 232, 320, 30)});
  t[13] = Tone(0, 2, {S(620, 232, 200, 200)});
  t[14] = Tone(0, 1, {S(950, 232, 100, 200)});
  t[15] = Tone(0, E, {S(425, 232, 200, 200), S(425, 232, 200, 3400)});
  t[16] = Tone(0, E, {S(620, 232, 100, 100)});
  t[17] = Tone(0, E, {D(440, 232, 480, 232, 1000, 4000)});
  t[18] = Tone(0, 2, {S(1400, 232, 200, 200)});
  t[20] = Tone(0, E, {S(425, 232, 200, 200)});
  t[21] = Tone(0, 0, {S(425, 232, 200, 200), S(425, 232, 200, 1400)});
  t[22] = t[32] = Tone(0, E, {D(1000, 232, 1020, 232, 400, 400), D(1000, 232, 1020, 232, 400, 2000)});
  t[23] = t[28] = Tone(0, E, {D(1000, 232, 1020, 232, 800, 2400)});
  t[24] = Tone(0, E, {D(1000, 232, 1020, 232, 200, 200)});
  t[25] = Tone(0, 0, {D(1000, 232, 1020, 232, 400, 2000)});
  t[26] = Tone(0, E, {D(1000, 232, 1020, 232, 200, 600)});
  t[27] = Tone(0, 0, {D(1000, 232, 1020, 232, 1000, 0)});
  t[29] = Tone(0, E, {D(890, 232, 910, 232, 800, 2400)});
  t[30] = Tone(0, E, {D(1260, 232, 1280, 232, 800, 2400)});
  t[31] = Tone(0, E, {D(800, 232, 820, 232, 800, 2400)});
  t[33] = Tone(0, E, {D(890, 232, 910, 232, 400, 400), D(890, 232, 910, 232, 400, 2000)});
  t[34] = Tone(0, E, {D(1260, 232, 1280, 232, 400, 400), D(1260, 232, 1280, 232, 400, 2000)});
  t[35] = Tone(0, E, {D(800, 232, 820, 232, 400, 400), D(800, 232, 820, 232, 400, 2000)});
  t[36] = Tone(0, E, {D(1260, 232, 1633, 232, 200, 200)});
  // Eleven rows, 38 to 48, hold the same tone.
  for (std::size_t i = 38; i <= 48; ++i) t[i] = Tone(1, 0, {S(440, 212, 300, 300)});
  // Stops at 12, so A to D have no row in this group and row 61 stays free for the next one. Digit
  // 0 has i = 9 and lands in row 58.
  for (std::size_t i = 0; i < 12; ++i) t[49 + i] = Tone(0, E, {D(kDtmf[i].row, 220, kDtmf[i].col, 200, 100, 0)});
  // Three rising tones follow each other without a gap, since only the last segment has an off
  // time.
  for (std::size_t i = 61; i <= 64; ++i)
    t[i] = Tone(0, E, {S(950, 232, 330, 0), S(1400, 232, 330, 0), S(1800, 232, 330, 1000)});
  // All sixteen digits this time, with an off time of 100 and no endless mark: A has i = 12 and
  // lands in row 77, D in row 80.
  for (std::size_t i = 0; i < 16; ++i) t[65 + i] = Tone(1, 0, {D(kDtmf[i].row, 220, kDtmf[i].col, 200, 100, 100)});
  t[81] = Tone(1, E, {S(1100, 220, 500, 3000)});
  t[82] = Tone(1, 0, {S(2100, 220, 3000, 0)});
  t[83] = Tone(1, 0, {D(941, 170, 1633, 150, 60, 60)});
  t[84] = Tone(1, 0, {D(941, 220, 1336, 200, 60, 100)});
  // This runs during static initialization, before main, so the two caller-ID functions must not
  // rely on objects that other source files construct at startup.
  c.stCidGen = VCORE_DefaultCidGenBlock();
  c.stCidDet = VCORE_DefaultCidDetBlock();
  return c;
}

// Sets rows 0 to 9 only. Rows 10 to 84 stay zeroed with ucSegCount 0, which is how a reader can
// tell that this country has no such tone.
VapiCountry BuildCountry1() {
  VapiCountry c{};
  auto& t = c.astTone;
  constexpr std::uint8_t E = 0xFF;
  t[0] = Tone(0, 1, {Seg{}});
  t[1] = Tone(0, E, {D(480, 100, 620, 100, 250, 250)});
  t[2] = Tone(0, 1, {S(440, 100, 1500, 8000), S(440, 100, 500, 8000)});
  t[3] = Tone(0, 1, {S(440, 100, 300, 10000)});
  // Two segments that are only on, then two that are only off: 200 of tone followed by 200 of
  // silence.
  t[4] = Tone(0, 1,
              {D(350, 100, 440, 100, 100, 0), D(350, 100, 440, 100, 100, 0), D(350, 100, 440, 100, 0, 100),
               D(350, 100, 440, 100, 0, 100)});
  t[5] = Tone(0, E, {S(350, 100, 0, 0)});
  t[6] = Tone(0, E, {S(400, 100, 600, 600)});
  t[7] = Tone(0, E, {D(400, 100, 25, 100, 400, 200), D(400, 100, 25, 100, 400, 260)});
  t[8] = Tone(0, 1, {S(950, 100, 330, 0), S(1400, 100, 330, 0), S(1800, 100, 330, 0)});
  t[9] = Tone(1, 0, {S(440, 212, 300, 300)});
  c.stCidGen = VCORE_DefaultCidGenBlock();
  c.stCidDet = VCORE_DefaultCidDetBlock();
  return c;
}

// Written in place at run time by call control and the console.
VapiCountry g_countries[VAPI_NUM_COUNTRIES] = {BuildCountry0(), BuildCountry1()};

}  // namespace

// The index into types is the device type, so defs and words must list their tables in that same
// order. Taking the array by reference fixes its length at compile time.
void DMGR_FillDeviceTypeDefaults(VapiDeviceTypeDefaults (&types)[VAPI_NUM_DEVICE_TYPES]) {
  const CodecDef* defs[VAPI_NUM_DEVICE_TYPES] = {kType0, kType1, kType2};
  const std::uint32_t* words[VAPI_NUM_DEVICE_TYPES] = {kWords02, kWords1, kWords02};
  for (std::size_t t = 0; t < VAPI_NUM_DEVICE_TYPES; ++t) {
    // Clears the whole record first, so a repeated fill leaves nothing of the earlier contents.
    types[t] = VapiDeviceTypeDefaults{};
    for (std::size_t i = 0; i < VAPI_NUM_CODECS; ++i) types[t].astCodec[i] = Row(defs[t][i]);
    // The size comes from the destination because words[t] is only a pointer, whose sizeof would
    // be that of a pointer.
    std::memcpy(types[t].auiDevWords, words[t], sizeof types[t].auiDevWords);
  }
}

// Hands out the live table, not a copy, so a change made through the pointer is seen by later
// callers too.
VapiCountry* DMGR_CountryTable() { return g_countries; }

void DMGR_FillConfDefaults(VapiConfDefaults* conf) {
  *conf = VapiConfDefaults{};
  conf->uiWord = 1;
  conf->stConfParams.uiSend = 0;
  // The copy below takes its size from this array, so ausValue must have room for ten 16-bit
  // values.
  const std::uint16_t values[10] = {60, 0xFE48, 0xFEC0, 1000, 2, 0, 2, 100, 2, 200};
  std::memcpy(conf->stConfParams.ausValue, values, sizeof values);
  // Filled by position: the third value goes to ucModeC and the eighth to usH. Reordering the
  // struct's fields would silently move defaults to other settings.
  conf->stPartOptions = VapiParticipantOptions{0, 0, 2, 2, 176, 176, 80, 0xFFB0, 80, 0xFFB0};
}
