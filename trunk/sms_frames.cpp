/*
 * Builds the outgoing SMS records of three protocols from a port's message slot and reads received
 * messages back into slots. For sending, smsTlRecordLength decides whether a slot fits, and the
 * smsBuildTl functions then lay out the bytes from the same length formulas, so formula and layout
 * have to change together. For receiving, smsParseTpdu, smsParseContents and smsParseMsgParam_KT
 * check lengths before they copy, and return 0 or a cause code. Text from smsParseTpdu is stored
 * undecoded, and smsDecodeUdh must run on it afterwards to strip the header and unpack the
 * characters. Parts of a long message share the state kept in the port's first slot.
 */
#include "trunk/sms_frames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "trunk/sms_log.h"

namespace {

constexpr std::uint8_t kEsc = 0x1B;

// The GSM extension table: ASCII character and its code after the escape.
constexpr struct {
  char ascii;
  std::uint8_t gsm;
} kExt[] = {{'^', 0x14}, {'{', 0x28}, {'}', 0x29}, {'\\', 0x2F}, {'[', 0x3C}, {'~', 0x3D}, {']', 0x3E}, {'|', 0x40}};

// The extension code of each 7-bit character, 0 for none (no extension
// code is 0).
constexpr auto kExtCode = [] {
  std::array<std::uint8_t, 128> t{};
  for (const auto& e : kExt) t[static_cast<unsigned char>(e.ascii)] = e.gsm;
  return t;
}();

// The cast to unsigned keeps a char above 0x7F, negative where char is signed, from indexing
// before the table. Such characters, like those without an extension code, give -1.
int ExtCodeOf(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 128 && kExtCode[u] ? kExtCode[u] : -1;
}

int ExtAsciiOf(std::uint8_t code) {
  for (const auto& e : kExt)
    if (e.gsm == code) return static_cast<unsigned char>(e.ascii);
  return -1;
}

// Three characters change place, and '@' becomes code 0, so a code array can hold zeros and must
// be handled by count, never as a C string.
std::uint8_t AsciiToGsm(std::uint8_t c) {
  switch (c) {
    case 0x40: return 0x00;
    case 0x24: return 0x02;
    case 0x5F: return 0x11;
    default: break;
  }
  // The tables cover 7-bit text only; a byte above would corrupt the
  // neighbouring septet.
  return c < 0x80 ? c : 0x3F;
}

// Swaps the same three pairs in both directions. Code 0x40 therefore gives a NUL, and callers go
// by the returned counts for the text length.
char GsmToAscii(std::uint8_t c) {
  switch (c) {
    case 0x00: return 0x40;
    case 0x02: return 0x24;
    case 0x11: return 0x5F;
    case 0x40: return 0x00;
    case 0x24: return 0x02;
    case 0x5F: return 0x11;
    default: return static_cast<char>(c);
  }
}

enum class Coding { Gsm7, Octet, Ucs2, Other };

// The mask 0xCC ignores bits 0, 1, 4 and 5: 0x00 and 0x11 are 7-bit, 0x04 octets, 0x08 UCS2. The
// group 0xF0 is told apart by bit 2, so 0xF1 is 7-bit and 0xF5 octets. Bit 5 is ignored too, which
// is why smsParseTpdu turns compressed text away itself.
Coding CodingOf(std::uint8_t dcs) {
  if ((dcs & 0xCC) == 0 || (dcs & 0xF4) == 0xF0) return Coding::Gsm7;
  if ((dcs & 0xF4) == 0xF4 || (dcs & 0xCC) == 0x04) return Coding::Octet;
  if ((dcs & 0xCC) == 0x08) return Coding::Ucs2;
  return Coding::Other;
}

// The bit of the first octet where the first septet begins: shift 0 starts at bit 0, shift 1 at
// bit 7, shift 7 at bit 1.
int StartBit(int shift) {
  shift &= 7;
  return shift == 0 ? 0 : 8 - shift;
}

// A field of the slot: its length up to the NUL, within the field.
int FieldLen(const char* f, int size) { return static_cast<int>(strnlen(f, static_cast<std::size_t>(size - 1))); }

int TextLen(const SmsMsgSlot& s) { return FieldLen(s.text, SMS_TEXT_SIZE); }

// Cuts the source to the field, leaving room for the NUL, and treats a negative count as 0. A cut
// is not reported, so callers that care check the length first.
void CopyField(char* dst, int size, const void* src, int n) {
  n = std::clamp(n, 0, size - 1);
  std::memcpy(dst, src, static_cast<std::size_t>(n));
  dst[n] = 0;
}

// Dumps a record at trace level 1, sixteen bytes to a line.
void DumpRecord(const std::uint8_t* rec, int n) {
  if (!smsLogOn(1)) return;
  char line[8 + 16 * 3 + 16];
  for (int i = 0; i < n; i += 16) {
    int w = std::snprintf(line, sizeof line, "\n      %04d : ", i);
    for (int j = i; j < n && j < i + 16; ++j) w += std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w), "%02x ", rec[j]);
    UT_Trace(SMS_LOG_MOD, 1, "%s", line);
  }
  UT_Trace(SMS_LOG_MOD, 1, "\n\n");
}

// Covers types 0x10 to 0x23 and gives an empty name for others, so any received type can be
// traced.
const char* P2ParamName(std::uint8_t type) {
  static const char* const names[] = {"Media Identifier", "Firmware Version", "SMS Provider Identifier",
                                      "Display Information", "Date and Time", "Calling Line Identity",
                                      "Reason for Absence of CLI", "Calling Terminal Identity",
                                      "Called Line Identity", "Fax Recipient Name", "Mail Address",
                                      "Called Terminal Identity", "Notify", "Public Key", "SM-TE Resources",
                                      "Response Type", "Bearer Capability", "Replace Short Message Type",
                                      "Validity-Period", "Data Information"};
  return type >= 0x10 && type <= 0x23 ? names[type - 0x10] : "";
}

void TraceP2Param(std::uint8_t type, const std::uint8_t* v, int n) {
  if (!smsLogOn(1)) return;
  UT_Trace(SMS_LOG_MOD, 1, "[%s:%02x] %04x ", P2ParamName(type), type, n);
  char line[16 * 3 + 16];
  for (int i = 0; i < n; i += 16) {
    int w = i > 0 ? std::snprintf(line, sizeof line, "\n      ") : 0;
    for (int j = i; j < n && j < i + 16; ++j) w += std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w), "%02x ", v[j]);
    UT_Trace(SMS_LOG_MOD, 1, "%s", line);
  }
  UT_Trace(SMS_LOG_MOD, 1, "\n");
}

// The sizes a slot's frame is built from, measured once.
struct TlSizes {
  int peer = 0, second = 0, text = 0, gsm = 0;  // gsm: codes of the text (septets)
  int more = 0, moreLen[SMS_MAX_MORE_ADDR] = {};
};

TlSizes SizesOf(const SmsMsgSlot& s) {
  TlSizes z;
  z.peer = FieldLen(s.peer, SMS_NUM_SIZE);
  z.second = FieldLen(s.second, SMS_NUM_SIZE);
  z.text = TextLen(s);
  int pairs = 0;
  // An extension character costs two codes: "a{b" has 3 characters but 4 codes.
  for (int i = 0; i < z.text; ++i) pairs += ExtCodeOf(s.text[i]) >= 0;
  z.gsm = z.text + pairs;
  // The count is limited to the array, whatever the slot says.
  z.more = std::min<int>(s.moreAddrCount, SMS_MAX_MORE_ADDR);
  for (int i = 0; i < z.more; ++i) z.moreLen[i] = FieldLen(s.moreAddr[i], SMS_NUM_SIZE);
  return z;
}

// The unrounded length of each frame and, for KT, whether a blank joins
// the text.
int P1Length(const TlSizes& z) { return 17 + (z.peer + 1) / 2 + (7 * z.gsm + 7) / 8; }
// Nine parameters with a 3-byte head make 27, and the fixed values 1 + 6 + 3 + 1 + 1 + 3 make 15,
// together 42. The 12 bytes in front of the parameters are not included.
int P2ParamLength(const TlSizes& z) { return 42 + z.gsm + z.second + z.peer; }
// Nine bytes of head, then two per parameter besides its value. With 11 digits in peer and in
// second and 10 characters of text the sum is 9 + 13 + 13 + 12 = 47; being odd, it gets a blank
// and becomes 48. An 80-character text is not extended.
int KtLength(const TlSizes& z, bool* blank) {
  int n = 9 + 2 + z.peer + 2 + z.second + 2 + z.text;
  for (int i = 0; i < z.more; ++i) n += 2 + z.moreLen[i];
  *blank = (n & 1) && z.text != 80;
  return n + (*blank ? 1 : 0);
}

int Even(int n) { return n + (n & 1); }

constexpr std::uint8_t kHeadP1[7] = {0x00, 0x00, 0x02, 0x01, 0x88, 0x00, 0x00};  // SMS template 9
constexpr std::uint8_t kHeadP2[7] = {0x00, 0x00, 0x02, 0x01, 0x88, 0x00, 0x00};  // SMS template 17
constexpr std::uint8_t kHeadKT[7] = {0x00, 0x00, 0x02, 0x3B, 0x80, 0x00, 0x00};  // SMS template 24

}  // namespace

// ---- text and packing ----------------------------------------------------------

int smsAsciiToGsm(const char* text, std::uint8_t* out) {
  // Counts the characters that took two codes, so the number of codes written is the text length
  // plus the result. The output needs room for twice the text, and gets no terminator.
  int pairs = 0;
  for (; *text; ++text) {
    const int ext = ExtCodeOf(*text);
    if (ext >= 0) {
      *out++ = kEsc;
      *out++ = static_cast<std::uint8_t>(ext);
      ++pairs;
    } else {
      *out++ = AsciiToGsm(static_cast<std::uint8_t>(*text));
    }
  }
  return pairs;
}

// Returns the number of escapes, so the characters written are count less the result: 1B 28 41
// gives "{A", 3 - 1 = 2. This also holds for a lone escape at the end, which counts but writes
// nothing.
int smsGsmToAscii(const std::uint8_t* codes, char* out, int count) {
  int pairs = 0;
  for (int i = 0; i < count; ++i) {
    if (codes[i] != kEsc) {
      *out++ = GsmToAscii(codes[i]);
      continue;
    }
    ++pairs;
    if (i + 1 >= count) break;  // a lone escape at the end gives nothing
    const std::uint8_t next = codes[++i];
    // An unknown code after an escape is read as a plain one, so the pair still yields one
    // character and the count stays right.
    const int ext = ExtAsciiOf(next);
    *out++ = ext >= 0 ? static_cast<char>(ext) : GsmToAscii(next);
  }
  return pairs;
}

// Each code is placed above the bits still waiting in acc, and full octets leave from the bottom.
// Codes 68 65 give 0x32E8 in 14 bits, so E8 goes out first and the remaining 32 last, its unused
// high bits zero.
int smsPack7bit(const std::uint8_t* codes, int count, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0, n = 0;
  for (int i = 0; i < count; ++i) {
    acc |= static_cast<std::uint32_t>(codes[i] & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out[n++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out[n++] = static_cast<std::uint8_t>(acc);
  return n;
}

int smsSeptetsIn(std::size_t size, int shift) {
  const std::size_t bits = 8 * size;
  const std::size_t start = static_cast<std::size_t>(StartBit(shift));
  // Whole septets only: 10 octets hold 80 / 7 = 11 at shift 0, but 73 / 7 = 10 at shift 1. The cap
  // keeps the result within an int.
  return bits > start ? static_cast<int>(std::min<std::size_t>((bits - start) / 7, 0x7FFFFFFF)) : 0;
}

int smsUnpack7bit(const std::uint8_t* octets, int count, std::uint8_t* out, int shift, std::size_t size, int* septets) {
  const int start = StartBit(shift);
  // The smallest of the wanted count, the fixed limit and what the octets hold, so neither array
  // is overrun by a wrong count. A negative count gives none.
  const int n = std::max(0, std::min({count, SMS_MAX_SEPTETS, smsSeptetsIn(size, shift)}));
  for (int i = 0; i < n; ++i) {
    const int bit = start + 7 * i;
    const int at = bit / 8, off = bit % 8;
    unsigned v = octets[at] >> off;
    // At offset 0 or 1 the septet lies within one octet. Reading the next octet there could pass
    // the end of the data.
    if (off > 1) v |= static_cast<unsigned>(octets[at + 1]) << (8 - off);
    out[i] = static_cast<std::uint8_t>(v & 0x7F);
  }
  if (septets) *septets = n;
  // Octets used from the start, the partly used last one included: 8 septets at shift 0 take 7.
  return n > 0 ? (start + 7 * n + 7) / 8 : 0;
}

// Turns a slot's raw user data into text in place. The coding comes from the first slot, the bytes
// and lengths from the given part, or from the first slot itself when part is negative. It is
// meant to run once per slot, as textLen and text are overwritten with the decoded result.
int smsDecodeUdh(int slot, int part) {
  SmsMsgSlot* first = smsSlot(slot);
  if (!first) return 0;
  SmsMsgSlot* s = part >= 0 ? smsSlot(part) : first;
  if (!s) return 0;
  const auto text = reinterpret_cast<std::uint8_t*>(s->text);
  const int udhl = text[0];
  int tl = s->textLen;
  switch (CodingOf(first->dcs)) {
    case Coding::Gsm7: {
      int start = 0, shift = 0;
      if (s->udhi) {
        // The septets covered by the header and its length byte, rounded up. For udhl 5, 48 bits
        // need 7 septets, so the text begins at bit 49: start is 6, shift becomes 7, and StartBit
        // gives bit 1 of octet 6.
        const int h = (8 * udhl + 14) / 7;
        tl = std::max(0, tl - h);
        start = udhl + 1;
        shift = (8 - (7 * h) % 8) % 8;
      }
      if (s->rlen == 0) tl = 0;
      // Only the septets this slot's own bytes hold.
      const std::size_t avail = std::min<std::size_t>(s->rlen, static_cast<std::size_t>(SMS_TEXT_SIZE - 1 - start));
      // Unpacked into a separate buffer, because the characters are then written over the packed
      // bytes they come from.
      std::uint8_t codes[256];
      int n = 0;
      smsUnpack7bit(text + start, tl, codes, shift, avail, &n);
      const int pairs = smsGsmToAscii(codes, s->text, n);
      s->textLen = static_cast<std::uint8_t>(n - pairs);
      s->text[n - pairs] = 0;
      return 0;
    }
    case Coding::Octet:
      smsLog(SMS_LOG_MOD, 1, "udhi=%08x, rlen=%08x\n", s->udhi, s->rlen);
      [[fallthrough]];
    case Coding::Ucs2: {
      const bool ucs2 = CodingOf(first->dcs) == Coding::Ucs2;
      int skip = 0;
      if (s->udhi && (ucs2 || s->rlen)) {
        skip = udhl + 1;
        // For these codings the length counts bytes, so the header takes off exactly its own
        // bytes, length byte included.
        tl = std::max(0, tl - skip);
      }
      if (s->rlen == 0) tl = 0;
      tl = std::min({tl, static_cast<int>(s->rlen), SMS_TEXT_SIZE - 1 - skip});
      if (!ucs2) {
        // Source and destination overlap within the same field, which memcpy does not allow.
        std::memmove(s->text, s->text + skip, static_cast<std::size_t>(tl));
      } else {
        int kept = 0;
        // Zero bytes are dropped, so 00 41 00 42 becomes "AB" with length 2. A character with two
        // non-zero bytes keeps both. Writing in place works since kept never runs ahead of the
        // byte being read.
        for (int i = 0; i < tl; ++i)
          if (text[skip + i] != 0) s->text[kept++] = static_cast<char>(text[skip + i]);
        tl = kept;
      }
      s->textLen = static_cast<std::uint8_t>(tl);
      s->text[tl] = 0;
      return 0;
    }
    case Coding::Other: return 0;
  }
  return 0;
}

// ---- addresses and time ------------------------------------------------------------

int smsPackAddr(std::uint8_t* out, const char* digits, int count) {
  // Two digits share an octet, the earlier one in the low half, and an odd count leaves F as
  // filler: "123" gives 03 81 21 F3. The output takes 2 + (count + 1) / 2 bytes.
  out[0] = static_cast<std::uint8_t>(count);
  out[1] = 0x81;
  for (int i = 0; i < count; ++i) {
    const char c = digits[i];
    const std::uint8_t nib = c == '*' ? 0xA : c == '#' ? 0xB : static_cast<std::uint8_t>(c & 0x0F);
    std::uint8_t& b = out[2 + i / 2];
    b = (i & 1) ? static_cast<std::uint8_t>((b & 0x0F) | nib << 4) : static_cast<std::uint8_t>(0xF0 | nib);
  }
  return 0;
}

// Reads what smsPackAddr writes: 03 81 21 F3 gives "123". The result is the number of digit octets
// by the stated count, even if a filler ended the number earlier, or -1 with an emptied peer when
// the count is too high. The caller must have checked that those octets are there.
int smsDecodeAddr(SmsMsgSlot* slot, const std::uint8_t* address) {
  const int digits = address[0];
  const std::uint8_t type = address[1];
  smsLog(SMS_LOG_MOD, 1, "    AddrLen %d, type 0x%02x, plan 0x%02x\n", digits, (type >> 4) & 7, type & 0x0F);
  if (digits > SMS_MAX_ADDR_DIGITS) {
    slot->peer[0] = 0;
    slot->peerLen = 0;
    return -1;
  }
  static constexpr char kNibble[] = "0123456789*#abc";
  int n = 0;
  for (int i = 0; i < digits; ++i) {
    const std::uint8_t b = address[2 + i / 2];
    const int nib = (i & 1) ? b >> 4 : b & 0x0F;
    if (nib == 0xF) break;  // the filler: a count one too high
    slot->peer[n++] = kNibble[nib];
  }
  slot->peer[n] = 0;
  slot->peerLen = static_cast<std::uint8_t>(n);
  return (digits + 1) / 2;
}

int smsDecodeTime(SmsMsgSlot* slot, const std::uint8_t* stamp) {
  // Takes octets 1 to 4 and leaves out octet 0, the year in a GSM time stamp. The halves are
  // swapped, so 0x21 reads "12", and a half above 9 becomes '0' to keep the stamp eight digits.
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t b = stamp[1 + k];
    const int lo = b & 0x0F, hi = b >> 4;
    slot->stamp[2 * k] = static_cast<char>(lo < 10 ? '0' + lo : '0');
    slot->stamp[2 * k + 1] = static_cast<char>(hi < 10 ? '0' + hi : '0');
  }
  slot->stamp[8] = 0;
  return 0;
}

// For 7-bit text want counts septets, so 160 need 140 bytes; otherwise it counts bytes. While more
// parts are to come only the coding is checked, as the remaining bytes have not arrived. Extra
// bytes are accepted.
int smsCheckDcs(std::uint8_t dcs, int want, int got, int more) {
  const Coding c = CodingOf(dcs);
  if (c == Coding::Other) return SMS_CAUSE_CODING;
  if (more) return 0;
  const int need = c == Coding::Gsm7 ? (7 * want + 7) / 8 : want;
  return got < need ? SMS_CAUSE_FORMAT : 0;
}

// ---- frames --------------------------------------------------------------------------

int smsTlRecordLength(const SmsMsgSlot& slot, int protocol) {
  // The builders call this before they write, so a slot that does not fit gives -1 and leaves the
  // output buffer alone. Text over 255 characters is refused for all protocols.
  const TlSizes z = SizesOf(slot);
  if (z.text > 255) return -1;
  int n = 0;
  switch (protocol) {
    case 1:
      // Extension characters can push the code count over 255 even when the text itself is
      // shorter.
      if (z.gsm > 255) return -1;  // the user-data length byte
      n = Even(P1Length(z));
      break;
    case 2: n = Even(12 + P2ParamLength(z)); break;
    case 3: {
      bool blank = false;
      n = Even(KtLength(z, &blank));
      // The blank that smsBuildTl_KT may append counts too, since the text length there is a
      // single byte.
      if (z.text + (blank ? 1 : 0) > 255) return -1;
      break;
    }
    default: return -1;
  }
  return n > SMS_TL_MAX_RECORD ? -1 : n;
}

// The length goes out low byte first, and the result is the size of the whole parameter, by which
// callers advance. A length of 0 writes just the head.
int smsPutParam16(std::uint8_t type, std::uint8_t* out, const void* value, int length) {
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(length);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  if (length > 0) std::memcpy(out + 3, value, static_cast<std::size_t>(length));
  return 3 + length;
}

// Same as smsPutParam16 with one length byte, so length must not exceed 255.
int smsPutParam8(std::uint8_t type, std::uint8_t* out, const void* value, int length) {
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(out + 2, value, static_cast<std::size_t>(length));
  return 2 + length;
}

std::uint8_t* smsBuildTl_P1(std::uint8_t* out, int port) {
  SmsMsgSlot* s = smsPortSlot(port);
  if (!s || smsTlRecordLength(*s, 1) < 0) return nullptr;
  const TlSizes z = SizesOf(*s);
  const int len = P1Length(z);
  // Clears the whole buffer, which must have SMS_TL_BUF_SIZE bytes. The pad byte of an odd record
  // is zero because of this.
  std::memset(out, 0, SMS_TL_BUF_SIZE);
  out[0] = static_cast<std::uint8_t>(Even(len));
  std::memcpy(out + 1, kHeadP1, sizeof kHeadP1);
  // The top bit marks a pad byte. With 11 digits and 11 plain characters the length is 17 + 6 + 10
  // = 33, so out[0] is 34 and this byte 0x83; with 10 characters it is 32 and 0x03.
  out[8] = (len & 1) ? 0x83 : 0x03;
  out[9] = 0x91;  // SMS_DATA
  out[10] = 0x01;  // SMS-SUBMIT, no validity period
  out[11] = 0x18;  // message reference
  smsPackAddr(out + 12, s->peer, z.peer);
  int p = 14 + (z.peer + 1) / 2;
  out[p++] = 0x00;  // protocol identifier
  out[p++] = 0xF1;  // 7-bit default alphabet, class 1
  out[p++] = static_cast<std::uint8_t>(z.gsm);
  std::uint8_t codes[2 * 256];
  // smsAsciiToGsm runs up to a NUL. Setting it at the measured length keeps the codes written
  // equal to z.gsm, also when the field was full.
  s->text[z.text] = 0;
  smsAsciiToGsm(s->text, codes);
  smsPack7bit(codes, z.gsm, out + p);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] port %d, addr %s/%d length %d\n", port, s->peer, z.peer, len);
  DumpRecord(out, out[0]);
  return out;
}

std::uint8_t* smsBuildTl_P2(std::uint8_t* out, int port) {
  SmsMsgSlot* s = smsPortSlot(port);
  if (!s || smsTlRecordLength(*s, 2) < 0) return nullptr;
  const TlSizes z = SizesOf(*s);
  const int plen = P2ParamLength(z);
  std::memset(out, 0, SMS_TL_BUF_SIZE);
  out[0] = static_cast<std::uint8_t>(Even(12 + plen));
  std::memcpy(out + 1, kHeadP2, sizeof kHeadP2);
  // The 12 bytes in front are even, so the parity of plen is that of the whole record.
  out[8] = (plen & 1) ? 0x84 : 0x04;
  out[9] = 0x10;  // INFO_MO
  out[10] = static_cast<std::uint8_t>(plen);
  out[11] = static_cast<std::uint8_t>(plen >> 8);
  static constexpr std::uint8_t kZero[6] = {};
  static constexpr std::uint8_t kOne = 0x01;
  std::uint8_t codes[2 * 256];
  s->text[z.text] = 0;
  smsAsciiToGsm(s->text, codes);
  int p = 12;
  // The parameters and their sizes have to match P2ParamLength, which has already fixed both
  // length fields. The text goes out as one code per byte here, not packed.
  p += smsPutParam16(0x10, out + p, kZero, 1);
  p += smsPutParam16(0x11, out + p, kZero, 6);
  p += smsPutParam16(0x12, out + p, kZero, 3);
  p += smsPutParam16(0x13, out + p, codes, z.gsm);
  p += smsPutParam16(0x15, out + p, s->second, z.second);
  p += smsPutParam16(0x17, out + p, &kOne, 1);
  p += smsPutParam16(0x18, out + p, s->peer, z.peer);
  p += smsPutParam16(0x1B, out + p, &kOne, 1);
  p += smsPutParam16(0x1C, out + p, kZero, 3);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] port %d, addr %s/%d length %d\n", port, s->peer, z.peer, p);
  DumpRecord(out, out[0]);
  return out;
}

std::uint8_t* smsBuildTl_KT(std::uint8_t* out, int port) {
  SmsMsgSlot* s = smsPortSlot(port);
  if (!s || smsTlRecordLength(*s, 3) < 0) return nullptr;
  TlSizes z = SizesOf(*s);
  bool blank = false;
  const int len = KtLength(z, &blank);
  // The blank is stored in the slot, not only in the record. Building again from the same slot
  // finds an even length and adds no second one.
  if (blank) {
    // An even record without a pad byte.
    s->text[z.text++] = ' ';
    s->text[z.text] = 0;
    s->textLen = static_cast<std::uint8_t>(z.text);
  }
  std::memset(out, 0, SMS_TL_BUF_SIZE);
  out[0] = static_cast<std::uint8_t>(Even(len));
  std::memcpy(out + 1, kHeadKT, sizeof kHeadKT);
  out[8] = 0x13;
  int p = 9;
  p += smsPutParam8(0x0C, out + p, s->peer, z.peer);
  // Further recipients follow the first under the same type, one parameter each.
  for (int i = 0; i < z.more; ++i) p += smsPutParam8(0x0C, out + p, s->moreAddr[i], z.moreLen[i]);
  p += smsPutParam8(0x04, out + p, s->second, z.second);
  p += smsPutParam8(0x05, out + p, s->text, z.text);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] port %d, peer %s/%d length %d\n", port, s->peer, z.peer, out[0] + 3);
  DumpRecord(out, out[0]);
  return out;
}

// ---- readers ----------------------------------------------------------------------------

int smsCheckMsgSize(SmsMsgSlot* target, SmsMsgSlot* first, const std::uint8_t* value, int length) {
  // Comes before the conversion, because text has room for this many bytes and the conversion
  // never writes more characters than it reads codes.
  if (length > SMS_MAX_MSG_SIZE) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Message size over %d > %d\n", length, SMS_MAX_MSG_SIZE);
    return SMS_CAUSE_LENGTH;
  }
  char text[SMS_MAX_MSG_SIZE];
  const int chars = length - smsGsmToAscii(value, text, length);
  // The text length is one byte.
  if (chars > 255) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Message size over %d > %d\n", chars, 255);
    return SMS_CAUSE_LENGTH;
  }
  CopyField(target->text, SMS_TEXT_SIZE, text, chars);
  // The text is already plain characters, so both lengths are the same here. The first slot learns
  // the length as well, even when the text went to another part's slot.
  target->textLen = target->rlen = static_cast<std::uint8_t>(chars);
  first->textLen = static_cast<std::uint8_t>(chars);
  return 0;
}

int smsCheckDataSize(SmsMsgSlot* target, const std::uint8_t* value, int length) {
  if (length > SMS_MAX_DATA_SIZE) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] SMS Data size %d over than %d.\n", length, SMS_MAX_DATA_SIZE);
    return SMS_CAUSE_LENGTH;
  }
  CopyField(target->text, SMS_TEXT_SIZE, value, length);
  target->textLen = target->rlen = static_cast<std::uint8_t>(length);
  return 0;
}

int smsCheckTimeSize(SmsMsgSlot* first, const std::uint8_t* value, int length) {
  // The size must match exactly; a shorter or longer stamp is refused, not cut or filled.
  if (length != SMS_TIME_PARAM_SIZE) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Time size %d is not equal %d.\n", length, SMS_TIME_PARAM_SIZE);
    return SMS_CAUSE_TIME_SIZE;
  }
  CopyField(first->stamp, SMS_STAMP_SIZE, value, length);
  return 0;
}

int smsCheckCidSize(SmsMsgSlot* first, const std::uint8_t* value, int length) {
  if (length > SMS_MAX_CID_SIZE) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Caller ID size %d over than %d.\n", length, SMS_MAX_CID_SIZE);
    return SMS_CAUSE_LENGTH;
  }
  CopyField(first->peer, SMS_NUM_SIZE, value, length);
  first->peerLen = static_cast<std::uint8_t>(length);
  return 0;
}

// Reads a message whose byte 1 gives the length of what follows. The first part carries address,
// time stamp and lengths; continuations carry just user data and rely on what the first left in
// the port's slot. Results go to the target slot, which may be the first slot itself.
int smsParseTpdu(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int partIndex) {
  SmsMsgSlot* first = smsPortSlot(port);
  SmsMsgSlot* t = smsSlot(target);
  if (!first || !t || size < 2) return SMS_CAUSE_FORMAT;
  const int L = msg[1];
  if (static_cast<std::size_t>(L) > size - 2) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] TPDU length %d over the %d bytes received\n", L, static_cast<int>(size) - 2);
    return SMS_CAUSE_FORMAT;
  }
  const int end = 2 + L;

  if (partIndex > 0 && first->more) {
    // A continuation: the rest of the first part's user data.
    if (L < 1) return SMS_CAUSE_FORMAT;
    t->rlen = static_cast<std::uint8_t>(L - 1);
    t->textLen = first->textLen;
    t->dcs = first->dcs;
    t->udhi = 0;
    if (!more) {
      // The length check put off for earlier parts is made here over the bytes of all parts. With
      // 100 bytes in the first and 40 in this one the sum is 140, just enough for 160 septets.
      int sum = first->rlen;
      bool listed = t == first;
      const int n = std::min(first->partCount - 1, SMS_MAX_PARTS - 1);
      for (int i = 0; i < n; ++i) {
        if (SmsMsgSlot* p = smsSlot(first->parts[i]); p && p != first) {
          sum += p->rlen;
          listed |= p == t;
        }
      }
      // This part may not be in the list yet. Its bytes are added here only then, so they count
      // exactly once.
      if (!listed) sum += t->rlen;
      if (const int r = smsCheckDcs(first->dcs, first->textLen, sum, 0)) {
        smsLog(SMS_LOG_MOD, 1, "[SMS-Err-M] length mismatch(%02xh). tlen %d, idx %d, tpUDL %d, remain %d\n", r, L, 3,
               first->textLen, sum);
        return r;
      }
    }
    CopyField(t->text, SMS_TEXT_SIZE, msg + 3, L - 1);
    first->more = static_cast<std::uint8_t>(more);
    smsLog(SMS_LOG_MOD, 1, "    tpPID 0x%02x, tpDCS 0x%02x, tpUDL %d, remain %d\n", 0, t->dcs, t->textLen, t->rlen);
    return 0;
  }

  first->more = static_cast<std::uint8_t>(more);
  int p = 2;
  if (p + 1 > end) return SMS_CAUSE_FORMAT;
  const std::uint8_t fo = msg[p++];
  if (p + 2 > end) return SMS_CAUSE_FORMAT;
  if (msg[p] > SMS_MAX_ADDR_DIGITS) {
    // Called only to empty the number in the slot, as the count is known to be too high.
    smsDecodeAddr(t, msg + p);
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Address length is big( > %d)\n", SMS_MAX_ADDR_DIGITS);
    return SMS_CAUSE_FORMAT;
  }
  const int nb = (msg[p] + 1) / 2;
  if (p + 2 + nb > end) return SMS_CAUSE_FORMAT;
  smsDecodeAddr(t, msg + p);
  p += 2 + nb;
  // The ten bytes are protocol identifier, coding, seven of time stamp and the user-data length.
  if (p + 10 > end) return SMS_CAUSE_FORMAT;
  const std::uint8_t pid = msg[p], dcs = msg[p + 1];
  const std::uint8_t* scts = msg + p + 2;
  const int udl = msg[p + 9];
  p += 10;
  // Has to be caught here: CodingOf ignores bit 5 and would take 0x20 for plain 7-bit text.
  if (dcs >= 0x20 && dcs <= 0x3F) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] Compress DCS(0x%02x) is not supported.\n", dcs);
    return SMS_CAUSE_CODING;
  }
  smsDecodeTime(t, scts);
  t->textLen = static_cast<std::uint8_t>(udl);
  t->dcs = dcs;
  const int ud = p;
  int check = udl, data = ud;
  if (fo & 0x40) {
    if (ud >= end) return SMS_CAUSE_FORMAT;
    const int udhl = msg[ud];
    if (udhl > end - ud - 1) {
      smsLog(SMS_LOG_MOD, 1, "[SMS-Err] UDHL value is big %d > %d\n", udhl, end - ud - 1);
      return SMS_CAUSE_FORMAT;
    }
    const int h = (8 * udhl + 14) / 7;
    // A user-data length shorter than its own header.
    if (udl < (CodingOf(dcs) == Coding::Gsm7 ? h : udhl + 1)) {
      smsLog(SMS_LOG_MOD, 1, "[SMS-Err] tpUDL %d shorter than the header (UDHL %d)\n", udl, udhl);
      return SMS_CAUSE_FORMAT;
    }
    // For 7-bit text with udl 160 and a header of udhl 5, h is 7 and 153 septets remain. They need
    // 134 bytes, which is what 140 bytes leave after the 6 of the header.
    check = std::max(0, udl - h);
    t->udhi = 1;
    data = ud + udhl + 1;
  } else {
    t->udhi = 0;
  }
  const int rlen = end - data;
  t->rlen = static_cast<std::uint8_t>(rlen);
  if (const int r = smsCheckDcs(dcs, check, rlen, more)) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] DCS or length mismatch(%02xh). tlen %d, idx %d, tpUDL %d, remain %d\n", r, L,
           data, check, rlen);
    return r;
  }
  // Copied with the header still in front, while rlen counts only the bytes behind it and textLen
  // still includes it. smsDecodeUdh depends on exactly this arrangement.
  CopyField(t->text, SMS_TEXT_SIZE, msg + ud, end - ud);
  smsLog(SMS_LOG_MOD, 1, "    tpPID 0x%02x, tpDCS 0x%02x, tpUDL %d, remain %d\n", pid, dcs, udl, rlen);
  return 0;
}

int smsParseContents(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int cont) {
  SmsMsgSlot* first = smsPortSlot(port);
  SmsMsgSlot* t = smsSlot(target);
  if (!first || !t || size < 2) return SMS_CAUSE_LENGTH;
  int start = 2, len = msg[1];
  // Outside a continuation two more bytes stand before the parameters. They are skipped and taken
  // off the length.
  if (!(cont && first->more)) {
    if (len < 2) return SMS_CAUSE_LENGTH;
    start = 4;
    len -= 2;
  }
  if (static_cast<std::size_t>(start + len) > size) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] length is big %d. dll_len %d, skip size %d\n", len,
           static_cast<int>(size) - start, 0);
    return SMS_CAUSE_LENGTH;
  }
  smsLog(SMS_LOG_MOD, 1, "- Short Message Contents(dll_len 0x%x:%d), idx %d -\n", len, len, start);
  const std::uint8_t* v = msg + start;
  int pos = 0, cause = 0;
  while (pos < len && cause == 0) {
    const int left = len - pos;
    // The length is read only if a whole 3-byte head is left. The test that follows then keeps the
    // value within the message, so the readers below get a length that was checked.
    const int plen = left >= 3 ? v[pos + 1] | v[pos + 2] << 8 : left;
    if (left < 3 || plen > left - 3) {
      smsLog(SMS_LOG_MOD, 1, "[SMS-Err] length is big %d. dll_len %d, skip size %d\n", plen, len, pos);
      cause = SMS_CAUSE_LENGTH;
      break;
    }
    const std::uint8_t type = v[pos];
    const std::uint8_t* val = v + pos + 3;
    TraceP2Param(type, val, plen);
    switch (type) {
      case 0x13:
        // Coding 4 means octets: smsCheckMsgSize stores finished characters, and smsDecodeUdh must
        // not unpack them as septets later.
        first->dcs = 4;
        cause = smsCheckMsgSize(t, first, val, plen);
        break;
      case 0x14: cause = smsCheckTimeSize(first, val, plen); break;
      case 0x15: cause = smsCheckCidSize(first, val, plen); break;
      // Unknown types are stepped over by their length, so new parameters do not make a message
      // fail.
      default: break;
    }
    pos += 3 + plen;
  }
  // Kept also when a parameter failed, but not when the message was refused before the loop.
  first->more = static_cast<std::uint8_t>(more);
  smsLog(SMS_LOG_MOD, 1, "-----------------------------------------------\n");
  return cause;
}

// Walks parameters like smsParseContents, but with a one-byte length and no extra bytes in front.
// Number, stamp and coding go to the port's first slot, the text to the target slot. The first
// cause other than 0 ends the walk.
int smsParseMsgParam_KT(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int /*partCount*/,
                        int seq) {
  SmsMsgSlot* first = smsPortSlot(port);
  SmsMsgSlot* t = smsSlot(target);
  if (!first || !t || size < 2) return SMS_CAUSE_LENGTH;
  const int len = msg[1];
  if (static_cast<std::size_t>(2 + len) > size) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-Err] length is big %d. dll_len %d, skip size %d\n", len, static_cast<int>(size) - 2,
           0);
    return SMS_CAUSE_LENGTH;
  }
  const std::uint8_t* v = msg + 2;
  int pos = 0, cause = 0;
  while (pos < len && cause == 0) {
    const int left = len - pos;
    const int plen = left >= 2 ? v[pos + 1] : left;
    if (left < 2 || plen > left - 2) {
      smsLog(SMS_LOG_MOD, 1, "[SMS-Err] length is big %d. dll_len %d, skip size %d\n", plen, len, pos);
      cause = SMS_CAUSE_LENGTH;
      break;
    }
    const std::uint8_t* val = v + pos + 2;
    switch (v[pos]) {
      case 1:
        // Date and time: 12 bytes, the last 8 the time stamp.
        cause = plen == 12 ? smsCheckTimeSize(first, val + 4, plen - 4) : SMS_CAUSE_TIME_SIZE;
        break;
      case 4: cause = smsCheckCidSize(first, val, plen); break;
      case 5:
        // Marks the text as octets, since it is stored as received, without any conversion of
        // characters.
        first->dcs = 4;
        first->seqDigit = static_cast<std::uint8_t>(seq);
        cause = smsCheckDataSize(t, val, plen);
        if (cause == 0) smsLog(SMS_LOG_MOD, 1, "TL_SMS_MSG_PARAM >>> len=%d\n", t->textLen);
        break;
      default: break;
    }
    pos += 2 + plen;
  }
  first->more = static_cast<std::uint8_t>(more);
  return cause;
}
