/*
 * Translates between the program's structs and the byte records the board's drivers exchange.
 * Fields are stored one at a time at fixed offsets, so neither the host's padding nor its byte
 * order matters. Most numbers go least significant byte first, while some fields of the network
 * interface requests go the other way. Records start zeroed, which gives gaps and unused fields a
 * defined value, and variable-length data is cut to its area. Encoders and decoders come in pairs
 * that must change together. The code also builds termios settings and checks that a pointer fits
 * a 32-bit address.
 */
#include "board/hw/hw_records.h"

#include <algorithm>
#include <cstring>

namespace board::hw {
namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// High byte first: 0x0E10 becomes 00 00 0E 10. It serves the time offset and the private block of
// the interface requests.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before the shift. As a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t GetBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Returns the bytes as an array, so that a word can be passed directly as the argument span of
// EncodeIfreq.
std::array<std::uint8_t, 4> Le32(std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  PutLe32(b.data(), v);
  return b;
}

}  // namespace

LocalNetInfoRecord EncodeLocalNetInfo(const LocalNetInfo& info) {
  LocalNetInfoRecord r{};
  PutLe32(&r[0], info.ip);
  PutLe32(&r[4], info.gateway);
  PutLe32(&r[8], info.netmask);
  return r;
}

LocalNetInfo DecodeLocalNetInfo(const LocalNetInfoRecord& rec) {
  // Filled by position, so this relies on the struct declaring ip, gateway and netmask in that
  // order.
  return {GetLe32(&rec[0]), GetLe32(&rec[4]), GetLe32(&rec[8])};
}

MacRecord EncodeMacRecord(const MacAddress& mac) {
  MacRecord r{};
  std::copy(mac.begin(), mac.end(), r.begin());
  return r;
}

MacAddress DecodeMacRecord(const MacRecord& rec) {
  MacAddress m{};
  std::copy_n(rec.begin(), m.size(), m.begin());
  return m;
}

WordRecord EncodeWord(std::uint32_t word) { return Le32(word); }

std::uint32_t DecodeWord(const WordRecord& rec) { return GetLe32(rec.data()); }

BootEnvVarRecord EncodeBootEnvVar(const BootEnvVar& var) {
  BootEnvVarRecord r{};
  PutLe32(&r[0], static_cast<std::uint32_t>(var.index));
  // Both text fields are copied at full width, not just up to their terminator, so the value
  // starts at the same offset for any name.
  std::memcpy(&r[4], var.name, kBootEnvTextSize);
  std::memcpy(&r[4 + kBootEnvTextSize], var.value, kBootEnvTextSize);
  return r;
}

BootEnvVar DecodeBootEnvVar(const BootEnvVarRecord& rec) {
  BootEnvVar v;
  v.index = static_cast<std::int32_t>(GetLe32(&rec[0]));
  std::memcpy(v.name, &rec[4], kBootEnvTextSize);
  std::memcpy(v.value, &rec[4 + kBootEnvTextSize], kBootEnvTextSize);
  // A driver's text may fill its field completely. Forcing the last byte to zero lets callers
  // treat name and value as C strings, at the cost of that last character.
  v.name[kBootEnvTextSize - 1] = '\0';
  v.value[kBootEnvTextSize - 1] = '\0';
  return v;
}

FlashSectorQueryRecord EncodeFlashSectorQuery(std::uint32_t address) {
  FlashSectorQueryRecord r{};
  PutLe32(&r[0], address);
  return r;
}

std::uint32_t DecodeFlashSectorSize(const FlashSectorQueryRecord& rec) { return GetLe32(&rec[4]); }

FlashRequestRecord EncodeFlashRequest(std::uint32_t address, std::uint32_t length, std::uint32_t buffer_address) {
  FlashRequestRecord r{};
  PutLe32(&r[0], address);
  PutLe32(&r[4], length);
  PutLe32(&r[8], buffer_address);
  return r;
}

// Reads the same word in which EncodeFlashRequest sent the wanted length; the driver replaces it
// with its own count.
std::uint32_t DecodeFlashLength(const FlashRequestRecord& rec) { return GetLe32(&rec[4]); }

IfreqRecord EncodeIfreq(std::string_view ifname, std::span<const std::uint8_t> arg) {
  IfreqRecord r{};
  // Copies at most kIfNameSize - 1 characters, so a zero always remains after the name. A longer
  // name is cut silently, and so is an argument beyond kIfArgSize.
  std::copy_n(ifname.begin(), std::min(ifname.size(), kIfNameSize - 1), r.begin());
  std::copy_n(arg.begin(), std::min(arg.size(), kIfArgSize), r.begin() + kIfNameSize);
  return r;
}

IfreqRecord EncodeVlanGet(std::string_view ifname) {
  // These bytes occupy the place where the answer is later read, so DecodeVlanTci sees them if the
  // driver writes nothing.
  const std::uint8_t preset[2] = {2, 0};
  return EncodeIfreq(ifname, preset);
}

std::uint16_t DecodeVlanTci(const IfreqRecord& rec) {
  // The tag arrives high byte first: 20 64 gives 0x2064. EncodeVlanSet sends its word low byte
  // first, so the two are not mirror images.
  return static_cast<std::uint16_t>(rec[kIfNameSize] << 8 | rec[kIfNameSize + 1]);
}

IfreqRecord EncodeVlanSet(std::string_view ifname, std::uint32_t word) { return EncodeIfreq(ifname, Le32(word)); }

IfreqRecord EncodeVlanClear(std::string_view ifname) { return EncodeIfreq(ifname, Le32(0)); }

IfreqRecord EncodeTimeOffset(std::int32_t seconds) {
  std::uint8_t b[4];
  // A negative offset travels as its two's complement, so -1 is sent as FF FF FF FF.
  PutBe32(b, static_cast<std::uint32_t>(seconds));
  return EncodeIfreq("eth0", b);
}

IfreqRecord EncodeDevPrivate(std::uint8_t sub, std::uint32_t block_address, std::uint32_t block_length) {
  std::uint8_t b[kDevPrivateBlockSize];
  b[0] = sub;
  // The address follows the one-byte command without padding, at offset 1, and the length sits at
  // 5. Neither is aligned, which is why they are stored byte by byte.
  PutBe32(&b[1], block_address);
  PutBe32(&b[5], block_length);
  return EncodeIfreq("eth0", b);
}

// Skips the name, the command byte and the 4-byte address to reach the length that
// EncodeDevPrivate placed there.
std::uint32_t DecodeDevPrivateLength(const IfreqRecord& rec) { return GetBe32(&rec[kIfNameSize + 5]); }

std::vector<std::uint8_t> EncodeRegistryEntry(std::uint32_t pid, std::uint32_t thread, std::span<const char> text) {
  // The extra byte stays zero and terminates the text. An empty text still yields both words and
  // that terminator.
  std::vector<std::uint8_t> b(kRegistryWordsSize + text.size() + 1, 0);
  PutLe32(&b[0], pid);
  PutLe32(&b[4], thread);
  std::copy(text.begin(), text.end(), b.begin() + kRegistryWordsSize);
  return b;
}

// The span's fixed extent guarantees both words are present, so there is no length check. Both
// output pointers must be valid.
void DecodeMemoryArea(std::span<const std::uint8_t, kMemoryAreaAnswerSize> rec, std::uint32_t* address,
                      std::uint32_t* length) {
  *address = GetLe32(&rec[0]);
  *length = GetLe32(&rec[4]);
}

// Checks every setting before the first write to *t, so a false result leaves the struct
// unchanged. Only the listed speeds are accepted, with 5 to 8 data bits, 1 or 2 stop bits and
// parity N, E or O.
bool EncodeSerialSettings(const SerialSettings& s, termios* t) {
  speed_t speed = 0;
  switch (s.baud) {
    case 9600: speed = B9600; break;
    case 19200: speed = B19200; break;
    case 38400: speed = B38400; break;
    case 57600: speed = B57600; break;
    case 115200: speed = B115200; break;
    default: return false;
  }
  tcflag_t size = 0;
  switch (s.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  if (s.stop_bits != 1 && s.stop_bits != 2) return false;
  if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O') return false;
  // The whole words are set, as the line's owner wants nothing of what was
  // there before.
  t->c_cflag = speed | size | CREAD | CLOCAL;
  if (s.rtscts) t->c_cflag |= CRTSCTS;
  if (s.stop_bits == 2) t->c_cflag |= CSTOPB;
  // PARENB alone means even parity, and PARODD turns it into odd. 'N' sets neither.
  if (s.parity != 'N') t->c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
  t->c_iflag = (s.ixoff ? IXOFF : 0) | (s.icrnl ? ICRNL : 0);
  t->c_oflag = s.opost_onlcr ? (OPOST | ONLCR) : 0;
  // In raw mode bytes arrive as received, with no line assembly, echo or signal characters.
  t->c_lflag = s.raw ? 0 : (ICANON | ECHO | ISIG);
  // VMIN and VTIME take effect only without ICANON, so they matter in raw mode alone.
  t->c_cc[VMIN] = s.vmin;
  t->c_cc[VTIME] = s.vtime;
  // Must follow the assignment to c_cflag, which replaces the whole word, including speed bits
  // that these calls may store there.
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  return true;
}

std::vector<std::uint8_t> EncodeRelayThreadText(std::int32_t n, std::uint32_t room) {
  // The head is followed by room zero bytes for the driver's text. The second word announces that
  // room and is later read back as the text's length.
  std::vector<std::uint8_t> b(kRelayThreadTextHead + room, 0);
  PutLe32(&b[0], static_cast<std::uint32_t>(n));
  PutLe32(&b[4], room);
  return b;
}

std::uint32_t DecodeRelayThreadTextLength(std::span<const std::uint8_t> rec) {
  // A record too short to hold the head gives 0 instead of a read past its end.
  return rec.size() < kRelayThreadTextHead ? 0 : GetLe32(&rec[4]);
}

bool BoardAddress(const void* p, std::uint32_t* out) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  if constexpr (sizeof v > sizeof *out) {
    // Tests the bits above 32. Two shifts are used because a single shift by 32 is undefined where
    // the type is 32 bits wide, and this branch is compiled there too. 0xFFFFFFFF gives 0 and
    // passes; 0x100000000 gives 1 and is refused, with *out untouched.
    if (v >> 31 >> 1) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace board::hw

namespace board::hw {
namespace {

using RB = std::vector<std::uint8_t>;

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Stores into a record at an offset, unlike the one-argument Le32 above. There is no bounds check:
// at + 4 must not exceed the record's size.
void Le32(RB& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Unchecked as well, so callers compare the record's size before reading.
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
// An address block: IPv4 at 0, port at 4, two bytes not set, MAC length at
// 8, MAC at 9.
void PutAddr(RB& b, std::size_t at, const RelayAddr& a) {
  // The block uses 15 bytes, while neighbouring blocks start 16 apart (8 and 24), so one unset
  // byte follows the MAC.
  Le32(b, at, a.ip);
  PutLe16(&b[at + 4], a.port);
  b[at + 8] = a.mac_len;
  std::copy(a.mac.begin(), a.mac.end(), b.begin() + static_cast<long>(at + 9));
}

}  // namespace

std::vector<std::uint8_t> EncodeRelayInit(const RelayInitReq& r) {
  // Bytes 4 to 7 and 16 to 19 are not assigned below and go out as zeros.
  RB b(kRelayInitSize, 0);
  Le32(b, 0, r.ranges);
  Le32(b, 8, r.dsp_ip);
  PutLe16(&b[12], r.dsp_first);
  PutLe16(&b[14], r.dsp_last);
  Le32(b, 20, r.host_ip);
  PutLe16(&b[24], r.host_first);
  PutLe16(&b[26], r.host_last);
  return b;
}

std::vector<std::uint8_t> EncodeRelayBind(const RelayBindReq& r) {
  RB b(kRelayBindSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(r.sock));
  Le32(b, 4, r.kind);
  PutAddr(b, 8, r.addr);
  return b;
}

std::vector<std::uint8_t> EncodeRelayAddPortSock(const RelayPortSockReq& r) {
  RB b(kRelayPortSockSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(r.sock));
  Le32(b, 4, r.flags);
  PutAddr(b, 8, r.group);
  // The second address is sent only for kRelayPortSockTx. With other flags its place stays zero,
  // whatever r.own holds.
  if (r.flags == kRelayPortSockTx) PutAddr(b, 24, r.own);
  return b;
}

std::vector<std::uint8_t> EncodeRelayDelPortSock(const RelayPortSockReq& r) {
  RB b(kRelayPortSockShortSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(r.sock));
  Le32(b, 4, r.flags);
  // This shorter record has no group address, so the own address sits at 8 rather than at 24 as in
  // the add request.
  if (r.flags == kRelayPortSockTx) PutAddr(b, 8, r.own);
  return b;
}

std::vector<std::uint8_t> EncodeRelayLeg(const RelayLegReq& r) {
  RB b(kRelayLegSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(r.sock));
  Le32(b, 4, r.rtcp);
  PutAddr(b, 8, r.first);
  PutAddr(b, 24, r.second);
  b[40] = r.tos;
  b[41] = r.flag41;
  // Placed at 44 to stay 4-byte aligned; bytes 42 and 43 after the two single-byte fields remain
  // zero.
  Le32(b, 44, r.kind);
  return b;
}

std::vector<std::uint8_t> EncodeRelayLegDel(const RelayLegDelReq& r) {
  RB b(kRelayLegDelSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(r.sock));
  Le32(b, 4, r.ip);
  PutLe16(&b[8], r.port);
  return b;
}

std::vector<std::uint8_t> EncodeRelayModeRead(std::int32_t sock) {
  RB b(kRelayModeReadSize, 0);
  Le32(b, 0, static_cast<std::uint32_t>(sock));
  return b;
}

void DecodeRelayModeRead(std::span<const std::uint8_t> rec, std::uint32_t* mode, std::int32_t* sock) {
  // A short record leaves both outputs untouched. Either pointer may be null when the caller does
  // not want that value.
  if (rec.size() < kRelayModeReadSize) return;
  if (mode) *mode = Get32(rec, 20);
  if (sock) *sock = static_cast<std::int32_t>(Get32(rec, 0));
}

std::vector<std::uint8_t> EncodeRelayModeWrite(std::int32_t sock, std::uint32_t mode) {
  // Setting a mode uses the two-word record, with the mode at 4, whereas the read request has it
  // at 20.
  return EncodeRelayPair(static_cast<std::uint32_t>(sock), mode);
}

std::vector<std::uint8_t> EncodeRelayPair(std::uint32_t a, std::uint32_t b2) {
  RB b(kRelayPairSize, 0);
  Le32(b, 0, a);
  Le32(b, 4, b2);
  return b;
}

std::vector<std::uint8_t> EncodeRelayCrypt(const RelayCryptReq& r) {
  RB b(kRelayCryptSize, 0);
  Le32(b, 0, r.op);
  Le32(b, 4, r.selector);
  // Limits the copy to the input area, which starts at 8. The output area begins at 2056 and is
  // left zero for the driver to fill.
  const std::size_t n = std::min<std::size_t>(r.length, kRelayCryptData);
  std::copy_n(r.in.begin(), n, b.begin() + 8);
  Le32(b, 4104, r.length);
  // The key area runs from 4108 up to its length word at 4172, which is 64 bytes. The copy never
  // reads beyond the caller's key array.
  const std::size_t k = std::min<std::size_t>(r.key_len, r.key.size());
  std::copy_n(r.key.begin(), k, b.begin() + 4108);
  Le32(b, 4172, r.key_len);
  const std::size_t v = std::min<std::size_t>(r.iv_len, r.iv.size());
  std::copy_n(r.iv.begin(), v, b.begin() + 4176);
  Le32(b, 4208, r.iv_len);
  return b;
}

void DecodeRelayCryptOut(std::span<const std::uint8_t> rec, RelayCryptReq* r) {
  if (rec.size() < kRelayCryptSize || r == nullptr) return;
  // The amount copied follows the length the caller asked for, not the length word in the returned
  // record.
  const std::size_t n = std::min<std::size_t>(r->length, kRelayCryptData);
  std::copy_n(rec.begin() + 2056, n, r->out.begin());
}

std::vector<std::uint8_t> EncodeRelaySpi(const RelaySpiReq& r) {
  RB b(kRelaySpiSize, 0);
  Le32(b, 0, r.op);
  Le32(b, 4, r.ip);
  PutLe16(&b[8], r.port);
  Le32(b, 12, r.spi);
  // Without adding, the record identifies an entry by address, port and SPI only; selector, key
  // and key length are sent as zeros.
  Le32(b, 16, r.adding ? r.selector : 0);
  if (r.adding) {
    const std::size_t k = std::min<std::size_t>(r.key_len, r.key.size());
    std::copy_n(r.key.begin(), k, b.begin() + 20);
    Le32(b, 84, r.key_len);
    Le32(b, 88, 8);
  }
  return b;
}

std::vector<std::uint8_t> EncodeRelaySrtp(const RelaySrtpReq& r) {
  RB b(kRelaySrtpSize, 0);
  Le32(b, 0, r.op);
  Le32(b, 4, r.ip);
  PutLe16(&b[8], r.port);
  Le32(b, 12, r.policy_a);
  Le32(b, 16, r.policy_b);
  // Key (43..74) and salt (75..107), of the lengths word A gives.
  const std::size_t k = std::min<std::size_t>(RelaySrtpKeyLen(r.policy_a), 32);
  // The limit of 32 keeps the areas apart: a key from 43 ends before the salt at 75, and a salt
  // from there ends before the SSRC word at 108. Unused bytes stay zero.
  const std::size_t s = std::min<std::size_t>(RelaySrtpSaltLen(r.policy_a), 32);
  std::copy_n(r.key.begin(), k, b.begin() + 43);
  std::copy_n(r.salt.begin(), s, b.begin() + 75);
  Le32(b, 108, r.ssrc);
  PutLe16(&b[120], r.word120);
  return b;
}

std::vector<std::uint8_t> EncodeRelaySrtpRelease(std::uint32_t dir_word) {
  // The direction word is the only field set; the rest of the record goes out as zeros.
  RB b(kRelaySrtpReleaseSize, 0);
  Le32(b, 0, dir_word);
  return b;
}

}  // namespace board::hw
