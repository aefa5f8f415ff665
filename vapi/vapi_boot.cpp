/*
 * Builds the commands that drive a DSP's boot ROM and runs the sequences made of them: MAC
 * assignment, image boot and memory dump. The VAPI_ functions check the device state and queue a
 * request on the supervisor channel; without a callback they return its final status. The
 * request's handler is entered once to start and again for each answer: it checks the answer,
 * picks the next command by usState and sends its frame. The request owns the frame in flight, and
 * its parameter block keeps the progress. MAC assignment, boot and dump preparation end by storing
 * the device state that later operations test.
 */
#include "vapi/vapi_boot.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "platform/ut_trace.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_hdl.h"
#include "vapi/vcore_req.h"

namespace {

constexpr std::uint16_t kBootChannel = 0;
// CheckBoot passes this as the type on interface type 0 and as the class on the others, where the
// two header bytes come the other way round.
constexpr std::uint8_t kAnswerType = 0x14;     // of a boot-ROM answer (class 4) on CSME
constexpr std::uint8_t kReadyClass = 3;
constexpr std::uint8_t kReadyType = 0xD4;
constexpr std::uint16_t kReadyWord = 0xFFFF;
constexpr std::uint32_t kDumpChunkCsme = 1400;
constexpr std::uint32_t kDumpChunkOther = 256;
// Also fixes the layout of auiDevWords as VAPI_GetCoreDump reads it: the count at 0, the bases at
// 1 to 4 and the sizes at 5 to 8.
constexpr std::uint32_t kMaxMemories = 4;

// Whether n bytes fit behind a header of the given size in one allocation
// (only a 32-bit size_t can overflow here; taken as size_t so that the test
// compiles everywhere).
constexpr bool FitsBehind(std::size_t header, std::size_t n) { return n <= SIZE_MAX - header; }

// Copies the bytes because fields in an image may lie at any alignment. The value is taken in the
// host's byte order.
std::uint32_t Rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The state is a plain field shared between API callers and the handlers, so each access here goes
// through atomic_ref. The const_cast is there because atomic_ref wants a non-const object; nothing
// is written.
std::uint32_t DevState(const VapiDevice* d) { return std::atomic_ref(const_cast<VapiDevice*>(d)->uiState).load(); }
void SetDevState(VapiDevice* d, std::uint32_t s) { std::atomic_ref(d->uiState).store(s); }

// ---- frames

// Writes words in the byte order of the interface type.
struct Writer {
  // Bytes are appended at `at` with no bounds check: the caller must have sized the frame for
  // everything it writes.
  std::uint8_t* p;
  std::size_t at;
  bool msb;
  // 0x1234 becomes 12 34 with msb set and 34 12 without.
  void W(std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(msb ? v >> 8 : v);
    p[at + 1] = static_cast<std::uint8_t>(msb ? v : v >> 8);
    at += 2;
  }
  // Low byte first whatever msb says; used for the 32-bit fields of POS commands.
  void L32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Copied as they are, with no swapping. The zero test keeps a null data pointer away from
  // memcpy.
  void Bytes(const std::uint8_t* d, std::size_t n) {
    if (n != 0) std::memcpy(p + at, d, n);
    at += n;
  }
};

// A zeroed heap frame for a command of `length` bytes. The body is kept to
// an even size: the adapter carries raw commands as 16-bit words, and an
// odd last byte would not reach the DSP.
std::int32_t NewFrame(std::size_t length, GtlMessage** out, std::uint8_t** body) {
  *out = nullptr;
  // A 7-byte command gets 8 bytes, the last one 0. The limit is on the rounded size because
  // buffer_size has 16 bits: 0xFFFF rounds to 0x10000 and is refused, so 0xFFFE is the largest
  // frame.
  const std::size_t even = (length + 1) & ~std::size_t{1};
  if (even > 0xFFFF) return VAPI_ERR_UNDEFINED;
  auto* m = static_cast<GtlMessage*>(UT_Calloc(1, sizeof(GtlMessage)));
  auto* b = static_cast<std::uint8_t*>(UT_Calloc(even, 1));
  // free accepts null, so one path cleans up whichever of the two allocations worked. *out is
  // still null then, and callers can free it blindly.
  if (m == nullptr || b == nullptr) {
    std::free(m);
    std::free(b);
    UT_ErrorLog(UT_MOD_VCORE, "No memory avilable\n");
    return VAPI_ERR_NOMEM;
  }
  m->flags = GTL_FLAG_DSP;
  m->channel = kBootChannel;
  m->buffer_size = static_cast<std::uint16_t>(even);
  m->body_length = static_cast<std::uint32_t>(even);
  m->body = b;
  *out = m;
  *body = b;
  return 0;
}

// A boot-ROM command of interface types 0 and 1 (the POS type takes the
// least significant byte first order too).
std::int32_t Brm(const VapiDevice* dev, std::uint8_t code, std::initializer_list<std::uint16_t> words,
                 const std::uint8_t* data, std::size_t n, GtlMessage** out, bool force_msb = false) {
  std::uint8_t* b = nullptr;
  // Three header words, the parameter words, then the data: a mass assign has no parameters and 14
  // data bytes, so 20 in all. This sum must match what the Writer puts down below.
  if (const std::int32_t st = NewFrame(6 + 2 * words.size() + n, out, &b); st != 0) return st;
  // Type 0 writes the high byte first. That puts the command class at body byte 2 and the code at
  // byte 3, where the CSME adapter's raw path looks for them.
  Writer w{b, 0, force_msb || dev->uiItfType == 0};
  w.W(0);
  w.W(static_cast<std::uint16_t>(VCORE_BRM_CMD | code));
  w.W(0);
  for (std::uint16_t v : words) w.W(v);
  w.Bytes(data, n);
  return 0;
}

std::uint16_t Hi(std::uint32_t a) { return static_cast<std::uint16_t>(a >> 16); }
std::uint16_t Lo(std::uint32_t a) { return static_cast<std::uint16_t>(a); }

// Returns 0 when the device is of interface type 2 and an error for the others, so callers go on
// after 0.
std::int32_t NotPos(const VapiDevice* dev, const char* name) {
  if (dev->uiItfType == 2) return 0;
  UT_ErrorLog(UT_MOD_VCORE, "%s: Invalid Interface type\n", name);
  return VAPI_ERR_UNDEFINED;
}

std::int32_t Pos(const VapiDevice* dev, const char* name, std::uint32_t sub, std::initializer_list<std::uint32_t> params,
                 const std::uint8_t* data, std::size_t n, GtlMessage** out) {
  *out = nullptr;
  if (const std::int32_t st = NotPos(dev, name); st != 0) return st;
  std::uint8_t* b = nullptr;
  // Four header words, the 32-bit sub-command, the parameters, then the data. With one parameter,
  // as for the PLL, that is 8 + 4 + 4 = 16 bytes.
  if (const std::int32_t st = NewFrame(8 + 4 + 4 * params.size() + n, out, &b); st != 0) return st;
  Writer w{b, 0, false};
  w.W(0);
  w.W(VCORE_POS_CMD);
  w.W(0);
  w.W(0);
  w.L32(sub);
  for (std::uint32_t v : params) w.L32(v);
  w.Bytes(data, n);
  return 0;
}

}  // namespace

// Releases a frame from NewFrame, whose message and body are separate blocks. Null is accepted, so
// error paths may pass a frame that was never built.
void VCORE_FreeBootFrame(GtlMessage* msg) {
  if (msg == nullptr) return;
  std::free(msg->body);
  std::free(msg);
}

// Both MACs are 6 bytes and go out back to back, the device's first, followed by two fixed bytes.
// The caller's buffers are copied and may go away afterwards.
std::int32_t VCORE_MassAssign(const VapiDevice* dev, const std::uint8_t* device_mac, const std::uint8_t* host_mac,
                              GtlMessage** out) {
  std::uint8_t macs[14];
  std::memcpy(macs, device_mac, 6);
  std::memcpy(macs + 6, host_mac, 6);
  macs[12] = 0x88;
  macs[13] = 0x9B;
  // Always in the CSME order: the addresses appear on the wire as they are.
  return Brm(dev, BRM_MAAS, {}, macs, sizeof macs, out, true);
}
// Steps 2 and 3 address the same location and differ in the command code and the last word, 16
// here and 0 there. VCORE_AssignBootMAC sends them in that order.
std::int32_t VCORE_AssignMacStep2(const VapiDevice* dev, GtlMessage** out) {
  return Brm(dev, BRM_MAAS_STEP2, {Hi(VCORE_MAAS_ADDR), Lo(VCORE_MAAS_ADDR), 16}, nullptr, 0, out);
}
std::int32_t VCORE_AssignMacStep3(const VapiDevice* dev, GtlMessage** out) {
  return Brm(dev, BRM_MAAS_STEP3, {Hi(VCORE_MAAS_ADDR), Lo(VCORE_MAAS_ADDR), 0}, nullptr, 0, out);
}
std::int32_t VCORE_BRMSetClock(const VapiDevice* dev, GtlMessage** out) {
  *out = nullptr;
  // Brm itself accepts every interface type, so a builder that doesn't apply to one has to refuse
  // it here.
  if (dev->uiItfType == 2) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_BRMSetClock: Invalid Interface type\n");
    return VAPI_ERR_UNDEFINED;
  }
  // The wire carries 0x14 0x00 in either byte order.
  return Brm(dev, BRM_SET_CLOCK, {static_cast<std::uint16_t>(dev->uiItfType == 0 ? 0x1400 : 20)}, nullptr, 0, out);
}
std::int32_t VCORE_BRMSetup15(const VapiDevice* dev, GtlMessage** out) {
  return Brm(dev, BRM_SETUP_15, {3}, nullptr, 0, out);
}
// Type 0 carries two more words than the others: 6 + 10 = 16 bytes against 12.
std::int32_t VCORE_BRMSetSDRAM(const VapiDevice* dev, GtlMessage** out) {
  if (dev->uiItfType == 0) return Brm(dev, BRM_SET_SDRAM, {0xD2DB, 0x00EA, 0x079E, 10, 0}, nullptr, 0, out);
  return Brm(dev, BRM_SET_SDRAM, {0xD2DB, 0x00EA, 0x079E}, nullptr, 0, out);
}
// Needed for interface type 1 alone; the boot sequence skips its state for the others.
std::int32_t VCORE_BRMSetup0E(const VapiDevice* dev, GtlMessage** out) {
  *out = nullptr;
  if (dev->uiItfType != 1) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_BRMSetup0E: Invalid Interface type\n");
    return VAPI_ERR_UNDEFINED;
  }
  return Brm(dev, BRM_SETUP_0E, {10, 0, 0}, nullptr, 0, out);
}
std::int32_t VCORE_BRMSetup0F(const VapiDevice* dev, GtlMessage** out) {
  return Brm(dev, BRM_SETUP_0F, {0, 0, 12}, nullptr, 0, out);
}
// The low half of the address goes first here, unlike in the other BRM builders. The size is in
// 16-bit words, not bytes.
std::int32_t VCORE_BRMSectionStart(const VapiDevice* dev, std::uint32_t addr, std::uint16_t words, GtlMessage** out) {
  return Brm(dev, BRM_SECTION_START, {Lo(addr), Hi(addr), words}, nullptr, 0, out);
}
// count is in bytes and is sent both as a parameter and as the amount of data. The frame is 12
// bytes longer than the data, which ChunkCap leaves room for.
std::int32_t VCORE_BRMDownload(const VapiDevice* dev, std::uint32_t addr, const std::uint8_t* data,
                               std::uint16_t count, GtlMessage** out) {
  return Brm(dev, BRM_DOWNLOAD, {Hi(addr), Lo(addr), count}, data, count, out);
}
std::int32_t VCORE_BRMChksum(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Brm(dev, BRM_CHECKSUM, {Hi(addr), Lo(addr)}, nullptr, 0, out);
}
std::int32_t VCORE_BRMProgStart(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Brm(dev, BRM_PROG_START, {Hi(addr), Lo(addr)}, nullptr, 0, out);
}
std::int32_t VCORE_BRMMemRead(const VapiDevice* dev, std::uint32_t addr, std::uint16_t count, GtlMessage** out) {
  return Brm(dev, BRM_MEM_READ, {Hi(addr), Lo(addr), count}, nullptr, 0, out);
}
// Shares its command code with VCORE_BRMAddr17; the frames differ in length, five parameter words
// here against three.
std::int32_t VCORE_BRMAddrPair17(const VapiDevice* dev, std::uint32_t addr, std::uint32_t addr2, GtlMessage** out) {
  return Brm(dev, BRM_ADDR_17, {Hi(addr), Lo(addr), Hi(addr2), Lo(addr2), 0}, nullptr, 0, out);
}
std::int32_t VCORE_BRMAddr17(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Brm(dev, BRM_ADDR_17, {Hi(addr), Lo(addr), 0}, nullptr, 0, out);
}
std::int32_t VCORE_BRMAddr18(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Brm(dev, BRM_ADDR_18, {Hi(addr), Lo(addr), 0}, nullptr, 0, out);
}

std::int32_t VCORE_POSPhyIdAssign(const VapiDevice* dev, GtlMessage** out) {
  *out = nullptr;
  // The type is tested before the record is read, because the record's content depends on the
  // interface: for type 0 it holds two MACs.
  if (const std::int32_t st = NotPos(dev, "VCORE_POSPhyIdAssign"); st != 0) return st;
  // The id is the record's first byte; without a record it is 0.
  const std::uint32_t phy = dev->pvItfRecord == nullptr ? 0 : *static_cast<const std::uint8_t*>(dev->pvItfRecord);
  if (phy > 30) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_POSPhyIdAssign: Invalid Phy Id(%lu). Valid range is 0 to 30\n",
                static_cast<unsigned long>(phy));
    return VAPI_ERR_UNDEFINED;
  }
  return Pos(dev, "VCORE_POSPhyIdAssign", POS_PHY_ID, {phy}, nullptr, 0, out);
}
std::int32_t VCORE_POSSetPLL(const VapiDevice* dev, GtlMessage** out) {
  return Pos(dev, "VCORE_POSSetPLL", POS_PLL, {25}, nullptr, 0, out);
}
std::int32_t VCORE_POSSetSDRAM(const VapiDevice* dev, GtlMessage** out) {
  return Pos(dev, "VCORE_POSSetSDRAM", POS_SDRAM, {0xD2DB, 42, 1950, 0, 0, 12}, nullptr, 0, out);
}
std::int32_t VCORE_POSProgStart(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Pos(dev, "VCORE_POSProgStart", POS_PROG_START, {addr}, nullptr, 0, out);
}
std::int32_t VCORE_POSChksum(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out) {
  return Pos(dev, "VCORE_POSChksum", POS_CHECKSUM, {addr}, nullptr, 0, out);
}
std::int32_t VCORE_POSMemFill(const VapiDevice* dev, std::uint32_t addr, std::uint32_t count, std::uint32_t value,
                              GtlMessage** out) {
  return Pos(dev, "VCORE_POSMemFill", POS_MEM_FILL, {addr, count, value}, nullptr, 0, out);
}
// address and count precede the data, so the frame is 20 bytes longer than the chunk. An odd count
// is sent as it is while the frame itself is padded to an even size.
std::int32_t VCORE_POSDownload(const VapiDevice* dev, std::uint32_t addr, const std::uint8_t* data,
                               std::uint32_t count, GtlMessage** out) {
  return Pos(dev, "VCORE_POSDownload", POS_DOWNLOAD, {addr, count}, data, count, out);
}
std::int32_t VCORE_POSMemRead(const VapiDevice* dev, std::uint32_t addr, std::uint32_t count, GtlMessage** out) {
  return Pos(dev, "VCORE_POSMemRead", POS_MEM_READ, {addr, count}, nullptr, 0, out);
}

// ---------------------------------------------------------------------------
// The image header.

namespace {

// The name starts at byte 12 of the entry's head. The compare stops after VAPI_FAT_NAME_SIZE
// characters, so a name that fills its field needs no closing zero.
bool IsChecksumEntry(const std::uint8_t* head) {
  static constexpr char kName[] = "CHECKSUM";
  const auto* name = reinterpret_cast<const char*>(head + 12);
  return std::strncmp(name, kName, VAPI_FAT_NAME_SIZE) == 0;
}

// Takes the FAT entry at `offset` into the progress record: false when its
// head or its data would lie past the image's end.
bool TakeFatEntry(const std::uint8_t* image, std::uint32_t size, std::uint32_t offset, VapiBootProgress* p) {
  // Added in 64 bits: an offset close to 4 GiB would wrap in 32 and pass the size test.
  const std::uint64_t head_end = std::uint64_t{offset} + VAPI_FAT_HEAD_SIZE;
  if (head_end > size) return false;
  const std::uint8_t* e = image + offset;
  // The head holds the next entry's offset at byte 0, the load address at 4, the byte count at 8
  // and the name at 12; the data follows the head directly. Nothing is stored in p until both
  // tests have passed, so a refused entry leaves it as it was.
  const std::uint32_t count = Rd32(e + 8);
  if (head_end + count > size || count > 0x7FFFFFFFu) return false;
  p->uiFatOffset = offset;
  p->uiFatLoadAddr = Rd32(e + 4);
  p->iFatBytesToLoad = static_cast<std::int32_t>(count);
  p->uiFatImageOffset = e + VAPI_FAT_HEAD_SIZE;
  // The first four data bytes of this entry are the address that the checksum command is later
  // sent with. With fewer than 4 there is no such address and the field keeps its value.
  if (IsChecksumEntry(e) && count >= 4) {
    p->uiChecksumAddr = Rd32(e + VAPI_FAT_HEAD_SIZE);
    VCORE_HTRACE(1, "Check Sum Address = %X , Actual = %X size = %d\n", p->uiChecksumAddr, p->uiFatLoadAddr,
                 static_cast<int>(count));
  }
  return true;
}

}  // namespace

// Fills the progress record with what the download states consume: a byte count, a load address
// and a source pointer for each of code, data and the first FAT entry. A failure may leave it
// partly filled, so it must not be used then. The pointers lead into image, which has to outlive
// the record.
std::int32_t VCORE_ReadImageHeader(const std::uint8_t* image, std::uint32_t size, VapiBootProgress* p) {
  *p = VapiBootProgress{};
  // Every field is checked against the image before anything is read from
  // where it points; the counts are signed in the progress record.
  if (image == nullptr || size < VAPI_IMAGE_HEADER_SIZE) return VAPI_ERR_INVALID_IMAGE;
  const std::uint32_t code = Rd32(image + VAPI_IMAGE_CODE_BYTES);
  const std::uint32_t data = Rd32(image + VAPI_IMAGE_DATA_BYTES);
  const std::uint32_t load = Rd32(image + VAPI_IMAGE_LOAD_ADDR);
  p->uiImageEnd = image + size;
  VCORE_HTRACE(1, "VCORE_Boot: Initializing Exec data Code area\n");
  VCORE_HTRACE(1, "uiImageEnd = %d\n", static_cast<int>(size));
  // Compared with the signed limit first, since the count is kept as an int32. The sum is 64-bit
  // so that it can't wrap.
  if (code > 0x7FFFFFFFu || std::uint64_t{VAPI_IMAGE_HEADER_SIZE} + code > size) return VAPI_ERR_INVALID_IMAGE;
  p->iCodeBytesToLoad = static_cast<std::int32_t>(code);
  p->uiCodeLoadAddr = load;
  p->uiCodeImageOffset = image + VAPI_IMAGE_HEADER_SIZE;
  VCORE_HTRACE(1, "iCodeBytesToLoad = %d\n", p->iCodeBytesToLoad);
  VCORE_HTRACE(1, "uiCodeLoadAddr = %d\n", static_cast<int>(p->uiCodeLoadAddr));
  VCORE_HTRACE(1, "uiCodeImageOffset = %d\n", static_cast<int>(VAPI_IMAGE_HEADER_SIZE));
  VCORE_HTRACE(1, "VCORE_Boot: Initializing Exec data Data area\n");
  if (data > 0x7FFFFFFFu || std::uint64_t{VAPI_IMAGE_HEADER_SIZE} + code + data > size) return VAPI_ERR_INVALID_IMAGE;
  p->iDataBytesToLoad = static_cast<std::int32_t>(data);
  // Data follows code both in the image and in the DSP's memory. With load 0x1000 and 0x200 code
  // bytes, data goes to 0x1200 and is read 0x200 bytes past the header.
  p->uiDataLoadAddr = load + code;
  p->uiDataImageOffset = image + VAPI_IMAGE_HEADER_SIZE + code;
  VCORE_HTRACE(1, "iDataBytesToLoad = %d\n", p->iDataBytesToLoad);
  VCORE_HTRACE(1, "uiDataLoadAddr = %d\n", static_cast<int>(p->uiDataLoadAddr));
  VCORE_HTRACE(1, "uiDataImageOffset = %d\n", static_cast<int>(VAPI_IMAGE_HEADER_SIZE + code));
  VCORE_HTRACE(1, "VCORE_Boot: Initializing Exec data FAT area\n");
  // Offset 0 would be the header itself: an image without FAT entries.
  const std::uint32_t fat = Rd32(image + VAPI_IMAGE_FAT_OFFSET);
  if (fat != 0 && !TakeFatEntry(image, size, fat, p)) return VAPI_ERR_INVALID_IMAGE;
  VCORE_HTRACE(1, "iFatBytesToLoad = %d\n", p->iFatBytesToLoad);
  VCORE_HTRACE(1, "uiFatLoadAddr = %d\n", static_cast<int>(p->uiFatLoadAddr));
  VCORE_HTRACE(1, "uiFatImageOffset = %d\n", static_cast<int>(fat + VAPI_FAT_HEAD_SIZE));
  VCORE_HTRACE(1, "uiFatOffset = %d\n", static_cast<int>(p->uiFatOffset));
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers.

namespace {

// The request's frame becomes f, and goes out.
std::int32_t SendFrame(VapiChannel* ch, VapiRequest* r, std::int32_t built, GtlMessage* f) {
  if (built != 0) return built;
  // Replaces the frame of the previous command, which has been answered by now. From here on the
  // request owns f, even when the send fails. Callers therefore free f only if r->pstMsg is not f,
  // which is the case of a frame that never got this far.
  VCORE_FreeBootFrame(r->pstMsg);
  r->pstMsg = f;
  return VCORE_SendMsg(ch, f);
}

// An answer must come on the boot channel. The class and type arguments trade places for types 1
// and 2, to match the byte order of their headers.
std::int32_t CheckBoot(GtlMessage* m, const VapiDevice* dev) {
  if (dev->uiItfType == 0) return VCORE_CheckResponse(m, kBootChannel, VCORE_CLASS_BOOT, kAnswerType, 0);
  return VCORE_CheckResponse(m, kBootChannel, kAnswerType, VCORE_CLASS_BOOT, 0);
}

// Parameter word i of a raw answer (0 from the body's start), or -1 when
// the answer is shorter.
std::int32_t AnswerWord(const GtlMessage* m, std::size_t i) {
  // Word i needs 2 * i + 2 bytes: word 3 needs 8, word 4 needs 10. The -1 can't be mistaken for
  // data, as a real word is 0 to 65535, and it fails a `> 0` test just as 0 does.
  if (m == nullptr || m->body == nullptr || m->body_length < 2 * i + 2) return -1;
  return Le16(m->body + 2 * i);
}

// The response timer armed again in full: the DSP's first indication after
// the program start gets the whole response time.
void RestartResponseTimer(VapiChannel* ch) {
  const std::uint32_t secs = std::atomic_ref(DMGR_GetDefaults()->uiResponseTime).load();
  // Sequence number, waiting flag and timer change under one hold of the semaphore, so another
  // holder never sees just some of them updated.
  UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
  ch->ucArmedSeq = ch->ucSeqNum;
  ch->ucAwaiting = 1;
  UT_StartTimer(ch->pstRespTimer, secs, VCORE_ResponseTimeout, ch);
  UT_SemPost(ch->pstSeqSem);
}

// ---- MAC assignment

std::int32_t MacDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  // The state is stored before Finish, so that whoever continues on completion already reads the
  // new one. r is not used after Finish.
  SetDevState(ch->pstDev, st == 0 ? VAPI_DEV_MAC_ASSIGNED : VAPI_DEV_NOT_UP);
  VCORE_HTRACE(2, "VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\n", r->usState, st, ch->uiConnId);
  return vcore_hdl::Finish(ch, r, st);
}

}  // namespace

// Takes four steps: reset and mass assign, two follow-up commands, then the check of the last
// answer. Each step before the last sends one command and returns 0, leaving the request open for
// the next answer. A failure at any step ends in MacDone, which marks the device as not up.
std::int32_t VCORE_AssignBootMAC(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_AssignBootMAC", &r); st != 0) return st;
  VapiDevice* dev = ch->pstDev;
  GtlMessage* f = nullptr;
  std::int32_t st = 0;
  switch (r->usState) {
    case 1: {
      // The interface record holds the device's MAC in bytes 0 to 5 and the host's in 6 to 11. The
      // device is reset first, so that its boot ROM is there to take the command.
      const auto* rec = static_cast<const std::uint8_t*>(dev->pvItfRecord);
      if (rec == nullptr || GTL_Reset(static_cast<std::int32_t>(dev->uiDevId)) != 0) return MacDone(ch, r, VAPI_ERR_UNDEFINED);
      VCORE_HTRACE(2, "VCORE_Boot: Sending MASS assign\n");
      st = VCORE_MassAssign(dev, rec, rec + 6, &f);
      break;
    }
    case 2:
    case 3:
      st = CheckBoot(msg, dev);
      // A timeout keeps its own status, so that callers can tell a silent device from one that
      // answered wrongly.
      if (st != 0) return MacDone(ch, r, st == VAPI_ERR_TIMEOUT ? st : VAPI_ERR_MACASSIGN_RESPONSE);
      st = r->usState == 2 ? VCORE_AssignMacStep2(dev, &f) : VCORE_AssignMacStep3(dev, &f);
      break;
    default:
      // Reached after the third command was answered. The check's status goes out unchanged; 0
      // makes the device MAC_ASSIGNED, which VAPI_BootDevice asks for on type 0.
      return MacDone(ch, r, CheckBoot(msg, dev));
  }
  st = SendFrame(ch, r, st, f);
  if (st != 0) {
    if (r->pstMsg != f) VCORE_FreeBootFrame(f);
    return MacDone(ch, r, st);
  }
  return 0;
}

namespace {

// ---- boot

std::int32_t BootDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  SetDevState(ch->pstDev, st == 0 ? VAPI_DEV_UP : VAPI_DEV_NOT_UP);
  VCORE_HTRACE(2, "VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\n", r->usState, st, ch->uiConnId);
  // The image copy lies in the parameter block: whoever frees the block
  // (the engine for an asynchronous request, the caller otherwise) frees it.
  return vcore_hdl::Finish(ch, r, st);
}

// 0xFF00 keeps a chunk plus its command header (12 bytes for BRM, 20 for POS) under NewFrame's
// limit, and makes the cast to 16 bits in DownloadChunk lossless.
std::uint32_t ChunkCap(const VapiDevice* dev) { return std::min<std::uint32_t>(dev->uiMaxFrameSize, 0xFF00); }

// One download of a section's next chunk; *more: bytes are left after it.
std::int32_t DownloadChunk(const VapiDevice* dev, std::int32_t* left, std::uint32_t* addr, const std::uint8_t** src,
                           GtlMessage** f, bool* more) {
  // With 5000 bytes left and a cap of 2000, three calls take 2000, 2000 and 1000, and *more is
  // false after the third. The caller makes sure that *left is above 0 and the cap isn't 0, or the
  // section would never finish.
  const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(*left), ChunkCap(dev));
  const std::int32_t st = dev->uiItfType == 2 ? VCORE_POSDownload(dev, *addr, *src, n, f)
                                              : VCORE_BRMDownload(dev, *addr, *src, static_cast<std::uint16_t>(n), f);
  // Count, address and source move only when the frame was built, so a failure leaves the progress
  // as it was.
  if (st != 0) return st;
  *addr += n;
  *src += n;
  *left -= static_cast<std::int32_t>(n);
  *more = *left > 0;
  return 0;
}

// Moves along the FAT chain past exhausted entries; false when it ends.
bool NextFatEntry(const VapiBootParams* bp, VapiBootProgress* p) {
  while (p->iFatBytesToLoad <= 0) {
    // Offset 0 means that the image had no FAT entry to start from.
    if (p->uiFatOffset == 0) return false;
    const std::uint32_t next = Rd32(bp->pucImage + p->uiFatOffset);
    // A chain that doesn't move forward would never end.
    if (next <= p->uiFatOffset) return false;
    // Works on a copy, so that p keeps its last good entry if the next one is refused.
    VapiBootProgress probe = *p;
    // The checksum address is cleared in the copy to see whether this entry sets one. If it
    // doesn't, the one found earlier is put back: the entry may sit anywhere in the chain, and
    // state 13 needs its address after all of them are loaded.
    const std::uint32_t sum = probe.uiChecksumAddr;
    probe.uiChecksumAddr = 0;
    if (!TakeFatEntry(bp->pucImage, bp->uiImageSize, next, &probe)) return false;
    if (probe.uiChecksumAddr != 0) VCORE_HTRACE(1, "Check Sum Address = %X\n", probe.uiChecksumAddr);
    else probe.uiChecksumAddr = sum;
    *p = probe;
    VCORE_HTRACE(1, "iFatBytesToLoad = %d\n", p->iFatBytesToLoad);
    VCORE_HTRACE(1, "uiFatLoadAddr = %d\n", static_cast<int>(p->uiFatLoadAddr));
    VCORE_HTRACE(1, "uiFatImageOffset = %d\n", static_cast<int>(p->uiFatOffset + VAPI_FAT_HEAD_SIZE));
    VCORE_HTRACE(1, "uiFatOffset = %d\n", static_cast<int>(p->uiFatOffset));
  }
  return true;
}

// Looks ahead on a copy, so p doesn't move. Trailing entries without data thus don't count, and
// the sequence doesn't wait in state 11 for a chunk that will not come.
bool HasMoreFat(const VapiBootParams* bp, const VapiBootProgress* p) {
  if (p->iFatBytesToLoad > 0) return true;
  VapiBootProgress probe = *p;
  return NextFatEntry(bp, &probe);
}

}  // namespace

// Runs the boot as a chain of states: 1 to 6 set the chip up, 7 to 11 download code, data and FAT
// entries, 12 to 14 fill, verify and start, 15 and 16 wait for the supervisor. A call sends at
// most one command, after passing over states that have nothing to do for the interface type.
// usState goes up by one between calls, so code that wants to land in state n on the next answer
// sets n - 1.
std::int32_t VCORE_BootDevice(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_BootDevice", &r); st != 0) return st;
  VapiDevice* dev = ch->pstDev;
  auto* bp = static_cast<VapiBootParams*>(r->pvParams);
  if (bp == nullptr) return BootDone(ch, r, VAPI_ERR_INVALID_PARAM);
  VapiBootProgress* p = &bp->stProgress;
  const std::uint32_t itf = dev->uiItfType;
  const std::uint8_t* hdr = bp->pucImage;
  bool answer = r->usState > 1;  // an answer to the previous command is to be checked

  // Tested ahead of the states, because 14 and 16 skip the common check below and would report a
  // timeout as a checksum or ready error.
  if (answer && VCORE_IsTimeoutMsg(msg)) return BootDone(ch, r, VAPI_ERR_TIMEOUT);
  GtlMessage* f = nullptr;
  for (;;) {
    const std::uint16_t state = r->usState;
    std::int32_t st = 0;
    // What the state refuses an answer with: the check's own status but in
    // the states that name one.
    if (answer && state != 14 && state != 16) {
      st = CheckBoot(msg, dev);
      if (st != 0) {
        if (state == 2 && itf == 2) st = VAPI_ERR_POS_BOOT_RESPONSE;
        if (state == 15) st = VAPI_ERR_PROGSTART_RESPONSE;
        return BootDone(ch, r, st);
      }
    }
    answer = false;
    bool hold = false;  // the next answer comes back to this state
    bool sent = true;
    switch (state) {
      case 1:
        SetDevState(dev, VAPI_DEV_BOOTING);
        // Also resets the progress record, which the later states advance across calls.
        if (const std::int32_t h = VCORE_ReadImageHeader(bp->pucImage, bp->uiImageSize, p); h != 0)
          return BootDone(ch, r, h);
        // A cap of 0 would make each chunk empty, and the download states would repeat without
        // end.
        if (ChunkCap(dev) == 0) return BootDone(ch, r, VAPI_ERR_UNDEFINED);
        // Type 0 is left out: its reset was part of the MAC assignment, and another one here would
        // come after the device got its address.
        if ((itf == 1 || itf == 2) && GTL_Reset(static_cast<std::int32_t>(dev->uiDevId)) != 0)
          return BootDone(ch, r, VAPI_ERR_UNDEFINED);
        if (itf == 2) {
          VCORE_HTRACE(2, "VCORE_Boot: Sending PHYID assign\n");
          st = VCORE_POSPhyIdAssign(dev, &f);
        } else {
          sent = false;
        }
        break;
      case 2:
        st = itf == 2 ? VCORE_POSSetPLL(dev, &f) : VCORE_BRMSetClock(dev, &f);
        break;
      case 3:
        st = itf == 2 ? VCORE_POSSetSDRAM(dev, &f) : VCORE_BRMSetup15(dev, &f);
        break;
      case 4:
        if (itf == 2) sent = false;
        else st = VCORE_BRMSetSDRAM(dev, &f);
        break;
      case 5:
        if (itf == 1) {
          st = VCORE_BRMSetup0E(dev, &f);
        } else if (itf == 0) {
          st = VCORE_BRMSetup0F(dev, &f);
          // Set one below the state that is to handle the answer, so the next call continues in 7.
          r->usState = 6;  // state 6 is type 1's
        } else {
          // The shared `!sent` step below adds one, which makes it 8. State 7 would have nothing
          // to send for type 2 anyway.
          r->usState = 7;  // straight to the code download
          sent = false;
        }
        break;
      case 6:
        st = VCORE_BRMSetup0F(dev, &f);
        break;
      case 7:
        if (itf == 1) {
          // Rounded up to whole words: 5 bytes are announced as 3.
          const auto words = static_cast<std::uint16_t>((static_cast<std::uint32_t>(p->iCodeBytesToLoad) + 1) / 2);
          st = VCORE_BRMSectionStart(dev, p->uiCodeLoadAddr, words, &f);
        } else {
          sent = false;
        }
        break;
      case 8:
        // Reads the size from the image as well as the remaining count. While bytes are left, hold
        // brings the next answer back to this state; the last chunk's answer moves on to 9.
        if (Rd32(hdr + VAPI_IMAGE_CODE_BYTES) != 0 && p->iCodeBytesToLoad > 0)
          st = DownloadChunk(dev, &p->iCodeBytesToLoad, &p->uiCodeLoadAddr, &p->uiCodeImageOffset, &f, &hold);
        else
          sent = false;
        break;
      case 9:
        if (itf == 1) {
          const auto words = static_cast<std::uint16_t>((static_cast<std::uint32_t>(p->iDataBytesToLoad) + 1) / 2);
          st = VCORE_BRMSectionStart(dev, p->uiDataLoadAddr, words, &f);
        } else {
          sent = false;
        }
        break;
      case 10:
        if (Rd32(hdr + VAPI_IMAGE_DATA_BYTES) != 0 && p->iDataBytesToLoad > 0)
          st = DownloadChunk(dev, &p->iDataBytesToLoad, &p->uiDataLoadAddr, &p->uiDataImageOffset, &f, &hold);
        else
          sent = false;
        break;
      case 11:
        // NextFatEntry stays on the current entry while it has bytes left, so one entry may take
        // several rounds. hold then looks across entries, not just at this one.
        if (NextFatEntry(bp, p)) {
          bool more = false;
          st = DownloadChunk(dev, &p->iFatBytesToLoad, &p->uiFatLoadAddr, &p->uiFatImageOffset, &f, &more);
          hold = st == 0 && HasMoreFat(bp, p);
        } else {
          sent = false;
        }
        break;
      case 12:
        if (itf == 2) {
          // The filled area starts right behind the data: load 0x1000 with 0x200 code and 0x100
          // data bytes gives 0x1300. It is set to 0, with its size taken from the header.
          const std::uint32_t code = Rd32(hdr + VAPI_IMAGE_CODE_BYTES);
          const std::uint32_t data = Rd32(hdr + VAPI_IMAGE_DATA_BYTES);
          st = VCORE_POSMemFill(dev, Rd32(hdr + VAPI_IMAGE_LOAD_ADDR) + code + data, Rd32(hdr + VAPI_IMAGE_FILL_BYTES),
                                0, &f);
        } else {
          sent = false;
        }
        break;
      case 13:
        // Type 0 is verified for device type 1 only. The others pass on to state 14 with msg set
        // to null, and that is how it knows that there is no verdict to read.
        if (itf == 2) st = VCORE_POSChksum(dev, p->uiChecksumAddr, &f);
        else if (itf == 1 || dev->ucDevType == 1) st = VCORE_BRMChksum(dev, p->uiChecksumAddr, &f);
        else sent = false;
        break;
      case 14: {
        if (msg != nullptr) {
          // The checksum's verdict (type 0: its device type 1 only).
          bool ok = CheckBoot(msg, dev) == 0;
          // The verdict is a word above 0, at index 3 for type 1 and index 4 for type 0. An answer
          // too short to hold it reads as -1 and fails like a 0. For type 2 the common check alone
          // decides.
          if (ok && itf == 1) ok = AnswerWord(msg, 3) > 0;
          if (ok && itf == 0) ok = AnswerWord(msg, 4) > 0;
          if (!ok) {
            UT_ErrorLog(UT_MOD_VCORE, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\n", CheckBoot(msg, dev));
            return BootDone(ch, r, VAPI_ERR_CHECKSUM_FAILED);
          }
        }
        // The header gives the entry point relative to the load address: load 0x1000 and offset
        // 0x40 start at 0x1040.
        const std::uint32_t start = Rd32(hdr + VAPI_IMAGE_LOAD_ADDR) + Rd32(hdr + VAPI_IMAGE_START_OFFSET);
        st = itf == 2 ? VCORE_POSProgStart(dev, start, &f) : VCORE_BRMProgStart(dev, start, &f);
        if (itf == 1) r->usState = 15;  // no answer: the ready indication follows
        break;
      }
      case 15:
        // Reached by types 0 and 2 once the start command was answered. Nothing is sent; the
        // request stays open until the ready indication, or a timeout, enters state 16.
        RestartResponseTimer(ch);
        return 0;
      case 16: {
        // The indication comes from the started program, so it is expected on the supervisor
        // channel and not on the boot channel.
        if (msg == nullptr || VCORE_CheckResponse(msg, GTL_SUPERVISOR_CHANNEL, kReadyClass, kReadyType, 0) != 0)
          return BootDone(ch, r, VAPI_ERR_SUPVSR_READY_ERROR);
        // The word sits behind an 8-byte header, so 10 bytes are needed. A shorter message gives
        // -1, which differs from 0xFFFF because the compare is made in 32 bits.
        const std::int32_t word = msg->body_length >= 10 ? Le16(msg->body + 8) : -1;
        if (word != kReadyWord) {
          UT_ErrorLog(UT_MOD_VCORE, "Supervisor Ready returned an error %d\n", static_cast<int>(word));
          return BootDone(ch, r, VAPI_ERR_SUPVSR_READY_ERROR);
        }
        return BootDone(ch, r, 0);
      }
      default:
        return BootDone(ch, r, VAPI_ERR_UNDEFINED);
    }
    if (!sent) {
      // Nothing for this state: on to the next within the call. A state
      // without a command of its own leaves msg for the next one only in
      // state 13 (the checksum check of state 14 needs an answer).
      ++r->usState;
      msg = nullptr;
      continue;
    }
    st = SendFrame(ch, r, st, f);
    if (st != 0) {
      if (r->pstMsg != f) VCORE_FreeBootFrame(f);
      return BootDone(ch, r, st);
    }
    // Undoes the step to the next state, so that the answer to this chunk returns here for the
    // next one.
    if (hold) --r->usState;
    return 0;
  }
}

// ---- dump preparation and memory read

namespace {

using Builder = std::int32_t (*)(const VapiDevice*, GtlMessage**);

// A wrapper that fits the Builder type: it takes the two MACs from the interface record, device
// first. Without a record it fails before a frame exists.
std::int32_t Maas(const VapiDevice* dev, GtlMessage** f) {
  const auto* rec = static_cast<const std::uint8_t*>(dev->pvItfRecord);
  if (rec == nullptr) return VAPI_ERR_UNDEFINED;
  VCORE_HTRACE(2, "VCORE_SetDeviceForDump: Sending MASS assign\n");
  return VCORE_MassAssign(dev, rec, rec + 6, f);
}
std::int32_t PhyId(const VapiDevice* dev, GtlMessage** f) {
  VCORE_HTRACE(2, "VCORE_SetDeviceForDump: Sending PHYID assign\n");
  return VCORE_POSPhyIdAssign(dev, f);
}

// One table per interface type, in sending order. The commands are the set-up part of the boot
// sequence, as far as needed for the boot ROM to read memory, with nothing downloaded or started.
constexpr Builder kPrepCsme[] = {Maas, VCORE_BRMSetClock, VCORE_BRMSetup15, VCORE_BRMSetSDRAM, VCORE_BRMSetup0F};
constexpr Builder kPrepType1[] = {VCORE_BRMSetClock, VCORE_BRMSetup15, VCORE_BRMSetSDRAM, VCORE_BRMSetup0E,
                                  VCORE_BRMSetup0F};
constexpr Builder kPrepPos[] = {PhyId, VCORE_POSSetPLL, VCORE_POSSetSDRAM};

// PREPARED_MEMREAD lets a later VAPI_GetCoreDump skip the preparation. The state is stored before
// Finish because that function reads it again once the request is done.
std::int32_t PrepDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  SetDevState(ch->pstDev, st == 0 ? VAPI_DEV_PREPARED_MEMREAD : VAPI_DEV_NOT_UP);
  VCORE_HTRACE(2, "VCORE_SetDeviceForDump Completing req (state=%d status=%d conn=%u)\n", r->usState, st,
               ch->uiConnId);
  VCORE_HTRACE(2, "\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\n", st, r->usState);
  return vcore_hdl::Finish(ch, r, st);
}

}  // namespace

// State s sends entry s - 1 of the table, after checking the answer to the entry before it. Type 0
// has 5 entries, so states 1 to 5 send and state 6 only checks the last answer and completes.
std::int32_t VCORE_SetDeviceForDump(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_SetDeviceForDump", &r); st != 0) return st;
  VapiDevice* dev = ch->pstDev;
  const Builder* seq = kPrepCsme;
  std::size_t n = std::size(kPrepCsme);
  if (dev->uiItfType == 1) {
    seq = kPrepType1;
    n = std::size(kPrepType1);
  } else if (dev->uiItfType == 2) {
    seq = kPrepPos;
    n = std::size(kPrepPos);
  }
  const std::size_t state = r->usState;
  if (state > 1) {
    if (const std::int32_t st = CheckBoot(msg, dev); st != 0) return PrepDone(ch, r, st);
  }
  if (state > n) return PrepDone(ch, r, 0);
  GtlMessage* f = nullptr;
  std::int32_t st = seq[state - 1](dev, &f);
  st = SendFrame(ch, r, st, f);
  if (st != 0) {
    if (r->pstMsg != f) VCORE_FreeBootFrame(f);
    return PrepDone(ch, r, st);
  }
  VCORE_HTRACE(2, "\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\n", 0, r->usState);
  return 0;
}

namespace {

// The largest read asked for in one command. VCORE_ReadDeviceMemory also uses it to decide whether
// the rest of the buffer is worth another read.
std::uint32_t DumpCap(const VapiDevice* dev) { return dev->uiItfType == 0 ? kDumpChunkCsme : kDumpChunkOther; }

std::int32_t SendRead(VapiChannel* ch, VapiRequest* r, VapiDumpParams* d) {
  const VapiDevice* dev = ch->pstDev;
  // The smallest of the memory left, the buffer room left and the cap. Neither subtraction may
  // wrap: the caller has checked the start offset against the size, and both counters grow by no
  // more than the chunk chosen here.
  std::uint32_t chunk = std::min(d->uiMemSize - d->uiOffset, d->uiBufferSize - *d->puiBytesRead);
  chunk = std::min(chunk, DumpCap(dev));
  // Reads go out in even sizes, except for a single last byte: 5 bytes left are read as 4 and then
  // 1.
  if (chunk != 1) chunk &= ~1u;
  if (chunk == 0) return VAPI_ERR_INVALID_PARAM;
  d->uiChunk = chunk;
  GtlMessage* f = nullptr;
  const std::uint32_t addr = d->uiMemBase + d->uiOffset;
  std::int32_t st = dev->uiItfType == 2 ? VCORE_POSMemRead(dev, addr, chunk, &f)
                                        : VCORE_BRMMemRead(dev, addr, static_cast<std::uint16_t>(chunk), &f);
  st = SendFrame(ch, r, st, f);
  if (st != 0 && r->pstMsg != f) VCORE_FreeBootFrame(f);
  // Moved on when the read is sent, not when it is answered, so uiOffset already points past the
  // chunk while *puiBytesRead still counts up to it.
  if (st == 0) d->uiOffset += chunk;
  return st;
}

}  // namespace

// The first call clears the results and sends a read. Each later one copies the answer to the
// buffer and either sends the next read or completes: at the end of the memory, when the buffer
// can't take much more, or on an error. Bytes copied before an error stay counted in
// *puiBytesRead.
std::int32_t VCORE_ReadDeviceMemory(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_ReadDeviceMemory", &r); st != 0) return st;
  auto* d = static_cast<VapiDumpParams*>(r->pvParams);
  if (d == nullptr || d->puiBytesRead == nullptr || d->puiEndOfMemory == nullptr)
    return vcore_hdl::Finish(ch, r, VAPI_ERR_INVALID_PARAM);
  const VapiDevice* dev = ch->pstDev;
  if (r->usState == 1) {
    *d->puiBytesRead = 0;
    *d->puiEndOfMemory = 0;
    if (const std::int32_t st = SendRead(ch, r, d); st != 0) return vcore_hdl::Finish(ch, r, st);
    return 0;
  }
  if (const std::int32_t st = CheckBoot(msg, dev); st != 0) return vcore_hdl::Finish(ch, r, st);
  // The chunk's bytes follow the answer's first three words; a short answer
  // gives what it carries and fails the read.
  const bool swap = dev->uiItfType == 0;
  const std::uint32_t carried = msg->body_length > 6 ? msg->body_length - 6 : 0;
  // Type 0 delivers bytes in swapped pairs, so a chunk of 1 needs 2 bytes in the answer.
  const std::uint32_t need = swap ? (d->uiChunk + 1) & ~1u : d->uiChunk;
  std::uint32_t take = d->uiChunk;
  // For swapped data an odd byte at the end lacks its partner and is left out: 5 carried bytes
  // give 4.
  if (carried < need) take = swap ? carried & ~1u : carried;
  std::uint8_t* out = d->pucBuffer + *d->puiBytesRead;
  const std::uint8_t* in = msg->body + 6;
  // i ^ 1 swaps within each pair, 0 with 1 and 2 with 3, because the CSME adapter stores received
  // words low byte first while the DSP's bytes come high byte first.
  for (std::uint32_t i = 0; i < take; ++i) out[i] = in[swap ? i ^ 1u : i];
  *d->puiBytesRead += take;
  if (take < d->uiChunk) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_ReadDeviceMemory: answer carries %u of %u bytes\n", carried, d->uiChunk);
    return vcore_hdl::Finish(ch, r, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  }
  if (d->uiOffset >= d->uiMemSize) {
    *d->puiEndOfMemory = 1;
    return vcore_hdl::Finish(ch, r, 0);
  }
  const std::uint32_t room = d->uiBufferSize - *d->puiBytesRead;
  // Ends early when less than a full chunk fits and the memory wouldn't be finished by it. On type
  // 0 a 2000-byte buffer over 10000 bytes stops after 1400 read, since 600 is under the cap and
  // under the 8600 left. This is success without the end flag, and callers continue from offset
  // plus bytes read. With 1800 bytes in all, the last 400 are still fetched.
  if (room <= DumpCap(dev) - 1 && room < d->uiMemSize - d->uiOffset) return vcore_hdl::Finish(ch, r, 0);
  if (const std::int32_t st = SendRead(ch, r, d); st != 0) return vcore_hdl::Finish(ch, r, st);
  return 0;
}

// ---------------------------------------------------------------------------
// Public operations.

namespace {

// The id is compared again with the one stored in the record, so a slot that doesn't carry this id
// counts as no device.
VapiDevice* FindDevice(std::uint32_t id) {
  VapiDevice* dev = DMGR_GetDevice(id);
  if (dev == nullptr || dev->uiDevId != id) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return nullptr;
  }
  return dev;
}

// The request starts zeroed; without info, or with a null callback in it, it is a blocking one. On
// failure null comes back and params stays with the caller, which has to free it.
VapiRequest* NewRequest(const VapiDevice* dev, VapiReqHandler handler, void* params, const VapiRequestInfo* info) {
  auto* r = static_cast<VapiRequest*>(UT_Calloc(1, sizeof(VapiRequest)));
  if (r == nullptr) {
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return nullptr;
  }
  r->uiId = dev->uiDevId;
  r->ucCmdLevel = VAPI_LEVEL_DEVICE;
  r->pfnReqHdlr = handler;
  r->pvParams = params;
  if (info != nullptr) {
    r->uiReqId = info->uiReqId;
    r->pfnCompCallback = info->pfnCallback;
  }
  return r;
}

// Queues r on the device's supervisor channel. A blocking request comes
// back with its status and stays the caller's (freed here with its
// parameters); an asynchronous one belongs to the engine once queued.
std::int32_t Run(VapiDevice* dev, VapiRequest* r) {
  // Read before queuing: once the engine has an asynchronous request, r may already be gone.
  const bool blocking = r->pfnCompCallback == nullptr;
  std::int32_t st = VCORE_ProcessRequest(&dev->stSupvChnl, r);
  if (!blocking) return st;
  // The queuing result has precedence; the request's own status counts only if it was accepted.
  if (st == 0) st = r->iStatus;
  std::free(r->pvParams);
  std::free(r->pvRespData);
  std::free(r);
  return st;
}

// The supervisor channel takes requests (checked before queuing, so that
// an asynchronous request is never refused after it was handed over).
bool Takes(const VapiDevice* dev) {
  return dev->stSupvChnl.pstListSem != nullptr && dev->stSupvChnl.uiState != VAPI_CHNL_DESTROYING;
}

}  // namespace

// For interface type 0 only, and required there before VAPI_BootDevice. Devices that are closing,
// booted or already assigned are refused before a request exists, because the sequence begins with
// a reset.
std::int32_t VAPI_AssignBootMAC(std::uint32_t device_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_AssignBootMAC")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_AssignBootMAC \n");
  VapiDevice* dev = FindDevice(device_id);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  if (dev->uiItfType != 0) {
    UT_ErrorLog(UT_MOD_API, "VAPI_AssignMAC: Interface in not CSME\n");
    return VAPI_ERR_NOT_CSME;
  }
  const std::uint32_t state = DevState(dev);
  if (state == VAPI_DEV_CLOSING) {
    UT_ErrorLog(UT_MOD_API, "VAPI_AssignMAC: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  if (state == VAPI_DEV_MAC_ASSIGNED) {
    UT_ErrorLog(UT_MOD_API, "VAPI_AssignMAC: MAAS already done \n");
    return VAPI_ERR_MACASSIGN_STATE;
  }
  if (state == VAPI_DEV_UP) {
    UT_ErrorLog(UT_MOD_API, "VAPI_AssignMAC: Device already booted\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  if (!Takes(dev)) return VAPI_ERR_INVALID_PARAM;
  VapiRequest* r = NewRequest(dev, VCORE_AssignBootMAC, nullptr, info);
  if (r == nullptr) return VAPI_ERR_NOMEM;
  const std::int32_t st = Run(dev, r);
  VAPI_TRACE(1, "Exiting VAPI_AssignBootMAC Status = %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_BootDevice(std::uint32_t device_id, const void* image, std::uint32_t image_size,
                             VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_BootDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_BootDevice (Image Size = %u)\n", image_size);
  if (image == nullptr || image_size == 0) {
    UT_ErrorLog(UT_MOD_API, "MSP image buffer is NULL\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  VapiDevice* dev = FindDevice(device_id);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  const std::uint32_t state = DevState(dev);
  if (state == VAPI_DEV_CLOSING) {
    UT_ErrorLog(UT_MOD_API, "VAPI_BootDevice: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  // A device that is up says so, whatever its interface.
  if (state == VAPI_DEV_UP) {
    UT_ErrorLog(UT_MOD_API, "VAPI_BootDevice: Device already booted\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  if (dev->uiItfType == 0 && state != VAPI_DEV_MAC_ASSIGNED) {
    UT_ErrorLog(UT_MOD_API, "VAPI_BootDevice: MAAS assign not done\n");
    return VAPI_ERR_MACASSIGN_STATE;
  }
  if (!Takes(dev)) return VAPI_ERR_INVALID_PARAM;
  if (!FitsBehind(sizeof(VapiBootParams), image_size)) {
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return VAPI_ERR_NOMEM;
  }
  // One block holds the parameters and, right behind them, a copy of the image. The caller may
  // thus release its image as soon as this returns, even for an asynchronous boot, and a single
  // free of the parameters releases both.
  auto* bp = static_cast<VapiBootParams*>(UT_Calloc(1, sizeof(VapiBootParams) + image_size));
  if (bp == nullptr) {
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return VAPI_ERR_NOMEM;
  }
  bp->uiImageSize = image_size;
  bp->pucImage = reinterpret_cast<std::uint8_t*>(bp + 1);
  std::memcpy(bp->pucImage, image, image_size);
  VapiRequest* r = NewRequest(dev, VCORE_BootDevice, bp, info);
  if (r == nullptr) {
    // No request exists to own the block yet, so it is freed here; after this point Run or the
    // engine does it.
    std::free(bp);
    return VAPI_ERR_NOMEM;
  }
  const std::int32_t st = Run(dev, r);
  VAPI_TRACE(1, "Exiting VAPI_BootDevice Status = %d\n", static_cast<int>(st));
  return st;
}

// Reads from one of the device's memories into the caller's buffer and waits for the result. A
// device that isn't prepared goes through VCORE_SetDeviceForDump first; one that is prepared is
// read straight away, so repeated calls with a growing offset walk through a memory.
std::int32_t VAPI_GetCoreDump(std::uint32_t device_id, std::uint8_t mem_index, void* buffer,
                              std::uint32_t buffer_size, std::uint32_t* bytes_read, std::uint32_t offset,
                              std::uint32_t* end_of_memory) {
  if (!VAPI_CheckInit("VAPI_GetCoreDump")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_GetCoreDump\n");
  if (buffer == nullptr || bytes_read == nullptr || end_of_memory == nullptr) {
    UT_ErrorLog(UT_MOD_API, "NULL pointer passed\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  VapiDevice* dev = FindDevice(device_id);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  std::uint32_t state = DevState(dev);
  if (state == VAPI_DEV_BOOTING || state == VAPI_DEV_CLOSING) {
    UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Invalid device state\n");
    return VAPI_ERR_NO_COREDUMP_STATE;
  }
  // Limited to 4 so that the index below stays within the words set aside for bases and sizes,
  // whatever count the device record gives.
  const std::uint32_t count = std::min(dev->auiDevWords[0], kMaxMemories);
  if (mem_index >= count) {
    UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Memory index(%d) out of range(0-%d)\n", mem_index,
                static_cast<int>(count) - 1);
    return VAPI_ERR_INVALID_MEM_IDX;
  }
  const std::uint32_t base = dev->auiDevWords[1 + mem_index];
  const std::uint32_t size = dev->auiDevWords[1 + kMaxMemories + mem_index];
  // Also refuses a memory of size 0, and ensures that SendRead's subtraction of the offset from
  // the size can't wrap.
  if (offset >= size) {
    UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Invalid offset in memory\noffset = 0x%x, memory indx = %d\n", offset,
                mem_index);
    return VAPI_ERR_INVALID_OFFSET;
  }
  if (buffer_size == 0) {
    UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Buffer size is 0\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  *bytes_read = 0;
  *end_of_memory = 0;
  if (state == VAPI_DEV_UP) {
    // A running DSP is read through its boot ROM: the device starts over.
    VAPI_CloseDevice(device_id, 0);
    if (const std::int32_t st = VAPI_OpenDevice(device_id, nullptr); st != 0) {
      UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Unable to reopen device\n");
      return st;
    }
    if (GTL_Reset(static_cast<std::int32_t>(device_id)) != 0) {
      UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Unable to reset device\n");
      return VAPI_ERR_UNDEFINED;
    }
    // Looked up again, because closing and reopening may have replaced the record. The state is
    // read anew for the same reason.
    dev = FindDevice(device_id);
    if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
    state = DevState(dev);
  }
  // A device that needs no boot comes back up at once: its memory can't be
  // read, and nothing read is no success.
  if (state != VAPI_DEV_NOT_UP && state != VAPI_DEV_PREPARED_MEMREAD) {
    UT_ErrorLog(UT_MOD_API, "VAPI_GetCoreDump: Invalid device state\n");
    return VAPI_ERR_NO_COREDUMP_STATE;
  }
  if (!Takes(dev)) return VAPI_ERR_INVALID_PARAM;
  std::int32_t st = 0;
  if (state == VAPI_DEV_NOT_UP) {
    // No info is passed, so this request and the read below both block. The read depends on that:
    // its parameters point at the caller's buffer and counters.
    VapiRequest* r = NewRequest(dev, VCORE_SetDeviceForDump, nullptr, nullptr);
    if (r == nullptr) return VAPI_ERR_NOMEM;
    st = Run(dev, r);
    // Read again to pick up PREPARED_MEMREAD, which the read below requires.
    if (st == 0) state = DevState(dev);
  }
  if (st == 0 && state == VAPI_DEV_PREPARED_MEMREAD) {
    auto* d = static_cast<VapiDumpParams*>(UT_Calloc(1, sizeof(VapiDumpParams)));
    VapiRequest* r = d == nullptr ? nullptr : NewRequest(dev, VCORE_ReadDeviceMemory, d, nullptr);
    // Covers both allocations: d is null if the first failed, and is freed here if only the
    // request did. Otherwise Run frees it together with the request.
    if (r == nullptr) {
      std::free(d);
      UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
      return VAPI_ERR_NOMEM;
    }
    *d = VapiDumpParams{static_cast<std::uint8_t*>(buffer), buffer_size, bytes_read, base, size, offset,
                        end_of_memory, 0};
    st = Run(dev, r);
  }
  VAPI_TRACE(1, "Exiting VAPI_GetCoreDump Status = %d\n", static_cast<int>(st));
  return st;
}
