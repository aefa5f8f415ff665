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

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t GetBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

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
  std::memcpy(&r[4], var.name, kBootEnvTextSize);
  std::memcpy(&r[4 + kBootEnvTextSize], var.value, kBootEnvTextSize);
  return r;
}

BootEnvVar DecodeBootEnvVar(const BootEnvVarRecord& rec) {
  BootEnvVar v;
  v.index = static_cast<std::int32_t>(GetLe32(&rec[0]));
  std::memcpy(v.name, &rec[4], kBootEnvTextSize);
  std::memcpy(v.value, &rec[4 + kBootEnvTextSize], kBootEnvTextSize);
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

std::uint32_t DecodeFlashLength(const FlashRequestRecord& rec) { return GetLe32(&rec[4]); }

IfreqRecord EncodeIfreq(std::string_view ifname, std::span<const std::uint8_t> arg) {
  IfreqRecord r{};
  std::copy_n(ifname.begin(), std::min(ifname.size(), kIfNameSize - 1), r.begin());
  std::copy_n(arg.begin(), std::min(arg.size(), kIfArgSize), r.begin() + kIfNameSize);
  return r;
}

IfreqRecord EncodeVlanGet(std::string_view ifname) {
  const std::uint8_t preset[2] = {2, 0};
  return EncodeIfreq(ifname, preset);
}

std::uint16_t DecodeVlanTci(const IfreqRecord& rec) {
  return static_cast<std::uint16_t>(rec[kIfNameSize] << 8 | rec[kIfNameSize + 1]);
}

IfreqRecord EncodeVlanSet(std::string_view ifname, std::uint32_t word) { return EncodeIfreq(ifname, Le32(word)); }

IfreqRecord EncodeVlanClear(std::string_view ifname) { return EncodeIfreq(ifname, Le32(0)); }

IfreqRecord EncodeTimeOffset(std::int32_t seconds) {
  std::uint8_t b[4];
  PutBe32(b, static_cast<std::uint32_t>(seconds));
  return EncodeIfreq("eth0", b);
}

IfreqRecord EncodeDevPrivate(std::uint8_t sub, std::uint32_t block_address, std::uint32_t block_length) {
  std::uint8_t b[kDevPrivateBlockSize];
  b[0] = sub;
  PutBe32(&b[1], block_address);
  PutBe32(&b[5], block_length);
  return EncodeIfreq("eth0", b);
}

std::uint32_t DecodeDevPrivateLength(const IfreqRecord& rec) { return GetBe32(&rec[kIfNameSize + 5]); }

std::vector<std::uint8_t> EncodeRegistryEntry(std::uint32_t pid, std::uint32_t thread, std::span<const char> text) {
  std::vector<std::uint8_t> b(kRegistryWordsSize + text.size() + 1, 0);
  PutLe32(&b[0], pid);
  PutLe32(&b[4], thread);
  std::copy(text.begin(), text.end(), b.begin() + kRegistryWordsSize);
  return b;
}

void DecodeMemoryArea(std::span<const std::uint8_t, kMemoryAreaAnswerSize> rec, std::uint32_t* address,
                      std::uint32_t* length) {
  *address = GetLe32(&rec[0]);
  *length = GetLe32(&rec[4]);
}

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
  if (s.parity != 'N') t->c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
  t->c_iflag = (s.ixoff ? IXOFF : 0) | (s.icrnl ? ICRNL : 0);
  t->c_oflag = s.opost_onlcr ? (OPOST | ONLCR) : 0;
  t->c_lflag = s.raw ? 0 : (ICANON | ECHO | ISIG);
  t->c_cc[VMIN] = s.vmin;
  t->c_cc[VTIME] = s.vtime;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  return true;
}

std::vector<std::uint8_t> EncodeRelayThreadText(std::int32_t n, std::uint32_t room) {
  std::vector<std::uint8_t> b(kRelayThreadTextHead + room, 0);
  PutLe32(&b[0], static_cast<std::uint32_t>(n));
  PutLe32(&b[4], room);
  return b;
}

std::uint32_t DecodeRelayThreadTextLength(std::span<const std::uint8_t> rec) {
  return rec.size() < kRelayThreadTextHead ? 0 : GetLe32(&rec[4]);
}

bool BoardAddress(const void* p, std::uint32_t* out) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  if constexpr (sizeof v > sizeof *out) {
    if (v >> 31 >> 1) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace board::hw
