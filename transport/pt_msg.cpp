/*
 * Writes and reads messages made of a short header and a payload in one of several layouts. The
 * builders fill in the payload only and leave the header to ptMsgSetHeader, which must run before
 * any payload getter, because the parsers trust no length but the one in the header. Each layout
 * has one parser that checks every part against that length; the Get functions hand out its
 * pointers into the message, and the Copy functions copy the parts into the caller's buffers. The
 * header length is big-endian, the payload fields are in the processor's order. The address
 * helpers at the end work on separate blocks of tag, length and value.
 */
#include "transport/pt_msg.h"

#include <cstring>

namespace {

using Byte = std::uint8_t;

Byte* B(void* p) { return static_cast<Byte*>(p); }
const Byte* B(const void* p) { return static_cast<const Byte*>(p); }

// Payload fields in the processor's order.
void Put32(Byte* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
// Copied bytewise because fields can be unaligned: after an address of odd length the next field
// starts at an odd offset.
void Put16(Byte* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
std::uint32_t Get32(const Byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t Get16(const Byte* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The header's payload length (big-endian), capped at what a message holds.
int PayloadLen(const void* msg) {
  // An oversized length is refused with -1, not shortened, and -1 then fails the minimum check of
  // every caller.
  const int n = B(msg)[2] << 8 | B(msg)[3];
  return n <= PT_MSG_MAX_PAYLOAD ? n : -1;
}

const Byte* PayloadOf(const void* msg) { return B(msg) + PT_MSG_HDR_SIZE; }

// A layout's parts, found and checked against the payload length.
struct AddrData {
  // The pointers lead into the message itself and last only as long as it does. A part of length 0
  // has a null pointer.
  std::uint32_t code;
  const Byte* addr;
  std::uint16_t alen;
  const Byte* data;
  std::uint16_t dlen;
};

bool ParseAddrData(const void* msg, AddrData* out) {
  if (!msg) return false;
  const int n = PayloadLen(msg);
  if (n < PT_MSG_ADDR_DATA_FIXED) return false;
  const Byte* p = PayloadOf(msg);
  const int a = Get16(p + 6);
  // The address length is checked before it is used, since it decides where the data length is
  // read. With a payload of 27 and an address of 10, at most 15 is allowed; the data length is
  // then at offset 20, and up to 5 bytes of data may follow from offset 22.
  if (a > n - PT_MSG_ADDR_DATA_FIXED) return false;
  const int d = Get16(p + 10 + a);
  if (d > n - PT_MSG_ADDR_DATA_FIXED - a) return false;
  *out = {Get32(p), a ? p + 8 : nullptr, static_cast<std::uint16_t>(a), d ? p + 12 + a : nullptr,
          static_cast<std::uint16_t>(d)};
  return true;
}

// Shared by three layouts; a field that a layout lacks is set to 0.
struct ValueData {
  std::uint32_t code;
  std::uint32_t value;
  const Byte* data;
  std::uint16_t dlen;
};

bool ParseRaw(const void* msg, ValueData* out) {
  if (!msg) return false;
  const int n = PayloadLen(msg);
  // An empty payload is valid here and gives null data with length 0.
  if (n < 0) return false;
  *out = {0, 0, n ? PayloadOf(msg) : nullptr, static_cast<std::uint16_t>(n)};
  return true;
}

bool ParseValueData(const void* msg, ValueData* out) {
  if (!msg) return false;
  const int n = PayloadLen(msg);
  // The data has no length field of its own: whatever follows the 4-byte value belongs to it.
  if (n < 4) return false;
  const Byte* p = PayloadOf(msg);
  *out = {0, Get32(p), n > 4 ? p + 4 : nullptr, static_cast<std::uint16_t>(n - 4)};
  return true;
}

bool ParseCodeValueData(const void* msg, ValueData* out) {
  if (!msg) return false;
  const int n = PayloadLen(msg);
  if (n < 12) return false;
  const Byte* p = PayloadOf(msg);
  const int d = Get16(p + 10);
  // Here the data does carry its length, at offset 10. It may be shorter than the rest of the
  // payload, and the surplus bytes are ignored.
  if (d > n - 12) return false;
  *out = {Get32(p), Get32(p + 4), d ? p + 12 : nullptr, static_cast<std::uint16_t>(d)};
  return true;
}

template <typename T>
void Out(T* dst, T v) {
  // Lets a caller pass null for any result it does not need.
  if (dst) *dst = v;
}

// Copies len bytes out when the buffer holds them; null data with len 0 is
// fine.
bool CopyOut(void* dst, std::uint16_t size, const Byte* src, std::uint16_t len) {
  // Tested before the buffer, so a caller expecting no data may pass a null one.
  if (len == 0) return true;
  if (!dst || size < len) return false;
  std::memcpy(dst, src, len);
  return true;
}

}  // namespace

int ptMsgSetHeader(void* msg, unsigned src_obj, unsigned kind, unsigned payload_len) {
  // Everything is checked before the first byte is written, so a refused call leaves the header as
  // it was. The kind is not checked, and only its low 8 bits are kept.
  if (!msg || src_obj > PT_MSG_MAX_SRC_OBJ || payload_len > PT_MSG_MAX_PAYLOAD) return -1;
  Byte* p = B(msg);
  p[0] = static_cast<Byte>(src_obj);
  p[1] = static_cast<Byte>(kind);
  // High byte first: a length of 300 is stored as 1 and 44.
  p[2] = static_cast<Byte>(payload_len >> 8);
  p[3] = static_cast<Byte>(payload_len);
  return 0;
}

int ptMsgSetSrcObj(void* msg, unsigned src_obj) {
  if (!msg || src_obj > PT_MSG_MAX_SRC_OBJ) return -1;
  B(msg)[0] = static_cast<Byte>(src_obj);
  return 0;
}

int ptMsgSetKind(void* msg, unsigned kind) {
  if (!msg) return -1;
  B(msg)[1] = static_cast<Byte>(kind);
  return 0;
}

int ptMsgSetLength(void* msg, unsigned payload_len) {
  if (!msg || payload_len > PT_MSG_MAX_PAYLOAD) return -1;
  B(msg)[2] = static_cast<Byte>(payload_len >> 8);
  B(msg)[3] = static_cast<Byte>(payload_len);
  return 0;
}

int ptMsgHeaderSize() { return PT_MSG_HDR_SIZE; }

// Returns the bytes consumed, or 0 for null. The length is passed on as it stands, without the
// upper limit the payload getters apply.
int ptMsgParseHeader(const void* bytes, std::uint8_t* src_obj, std::uint8_t* kind, std::uint16_t* payload_len) {
  if (!bytes) return 0;
  const Byte* p = B(bytes);
  Out(src_obj, p[0]);
  Out(kind, p[1]);
  Out(payload_len, static_cast<std::uint16_t>(p[2] << 8 | p[3]));
  return PT_MSG_HDR_SIZE;
}

int ptMsgGetSrcObj(const void* msg, std::uint8_t* src_obj) {
  if (!msg || !src_obj) return -1;
  *src_obj = B(msg)[0];
  return 0;
}

int ptMsgGetKind(const void* msg, std::uint8_t* kind) {
  if (!msg || !kind) return -1;
  *kind = B(msg)[1];
  return 0;
}

int ptMsgGetLength(const void* msg, std::uint16_t* payload_len) {
  if (!msg || !payload_len) return -1;
  *payload_len = static_cast<std::uint16_t>(B(msg)[2] << 8 | B(msg)[3]);
  return 0;
}

// Reads the first payload word whatever the layout, so for a value layout this is the value and
// for three words the first one.
int ptMsgGetCode(const void* msg, std::uint32_t* code) {
  if (!msg || !code || PayloadLen(msg) < 4) return -1;
  *code = Get32(PayloadOf(msg));
  return 0;
}

// The offset counts from the start of the message, header included, and the result is the offset
// for the next append. A failure gives 0, which is itself refused as an offset, so a chain of
// appends needs only its last result checked. The length in the header is not updated.
int ptMsgAppend(void* msg, int offset, const void* data, int len) {
  if (!msg || !data || offset < PT_MSG_HDR_SIZE || len < 0 || len > PT_MSG_MAX_SIZE - offset) return 0;
  std::memcpy(B(msg) + offset, data, static_cast<std::size_t>(len));
  return offset + len;
}

int ptMsgBuildAddrData(void* msg, std::uint32_t code, const void* addr, std::uint16_t addr_len, const void* data,
                       std::uint16_t data_len) {
  // The sum is an int, so two 16-bit lengths cannot wrap round and slip under the limit.
  const int n = PT_MSG_ADDR_DATA_FIXED + addr_len + data_len;
  if (!msg || n > PT_MSG_MAX_PAYLOAD || (addr_len && !addr) || (data_len && !data)) return -1;
  Byte* p = B(msg) + PT_MSG_HDR_SIZE;
  Put32(p, code);
  // These two bytes, and the two before the data length, are written as 0 and skipped by the
  // parser.
  Put16(p + 4, 0);
  Put16(p + 6, addr_len);
  if (addr_len) std::memcpy(p + 8, addr, addr_len);
  Put16(p + 8 + addr_len, 0);
  Put16(p + 10 + addr_len, data_len);
  if (data_len) std::memcpy(p + 12 + addr_len, data, data_len);
  return n;
}

int ptMsgBuildWords(void* msg, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  if (!msg) return -1;
  Byte* p = B(msg) + PT_MSG_HDR_SIZE;
  Put32(p, w0);
  Put32(p + 4, w1);
  Put32(p + 8, w2);
  // Counts the header as well, unlike the other builders, which return the payload length alone.
  // Only those results can go straight into ptMsgSetHeader.
  return PT_MSG_HDR_SIZE + PT_MSG_WORDS_PAYLOAD;
}

int ptMsgBuildRaw(void* msg, const void* data, std::uint16_t len) {
  if (!msg || len > PT_MSG_MAX_PAYLOAD || (len && !data)) return -1;
  if (len) std::memcpy(B(msg) + PT_MSG_HDR_SIZE, data, len);
  return len;
}

int ptMsgBuildValueData(void* msg, std::uint32_t value, const void* data, std::uint16_t len) {
  const int n = 4 + len;
  if (!msg || n > PT_MSG_MAX_PAYLOAD || (len && !data)) return -1;
  Byte* p = B(msg) + PT_MSG_HDR_SIZE;
  Put32(p, value);
  if (len) std::memcpy(p + 4, data, len);
  return n;
}

int ptMsgBuildCodeValueData(void* msg, std::uint32_t code, std::uint32_t value, const void* data,
                            std::uint16_t len) {
  const int n = 12 + len;
  if (!msg || n > PT_MSG_MAX_PAYLOAD || (len && !data)) return -1;
  Byte* p = B(msg) + PT_MSG_HDR_SIZE;
  Put32(p, code);
  Put32(p + 4, value);
  // The same 12 fixed bytes that ParseCodeValueData expects: code at 0, value at 4, zero at 8,
  // data length at 10.
  Put16(p + 8, 0);
  Put16(p + 10, len);
  if (len) std::memcpy(p + 12, data, len);
  return n;
}

int ptMsgGetAddrData(const void* msg, std::uint32_t* code, const std::uint8_t** addr, std::uint16_t* addr_len,
                     const std::uint8_t** data, std::uint16_t* data_len) {
  AddrData f;
  // Parsing comes first, so on failure none of the caller's variables has been touched. The other
  // getters keep to this too.
  if (!ParseAddrData(msg, &f)) return -1;
  Out(code, f.code);
  Out(addr, f.addr);
  Out(addr_len, f.alen);
  Out(data, f.data);
  Out(data_len, f.dlen);
  return 0;
}

int ptMsgGetWords(const void* msg, std::uint32_t* w0, std::uint32_t* w1, std::uint32_t* w2) {
  // A minimum only; a longer payload is accepted and its tail ignored.
  if (!msg || PayloadLen(msg) < PT_MSG_WORDS_PAYLOAD) return -1;
  const Byte* p = PayloadOf(msg);
  Out(w0, Get32(p));
  Out(w1, Get32(p + 4));
  Out(w2, Get32(p + 8));
  return 0;
}

int ptMsgGetWordArray(const void* msg, std::uint32_t (&words)[3]) {
  return ptMsgGetWords(msg, &words[0], &words[1], &words[2]);
}

int ptMsgGetRaw(const void* msg, const std::uint8_t** data, std::uint16_t* len) {
  ValueData f;
  if (!ParseRaw(msg, &f)) return -1;
  Out(data, f.data);
  Out(len, f.dlen);
  return 0;
}

int ptMsgGetValueData(const void* msg, std::uint32_t* value, const std::uint8_t** data, std::uint16_t* len) {
  ValueData f;
  if (!ParseValueData(msg, &f)) return -1;
  Out(value, f.value);
  Out(data, f.data);
  Out(len, f.dlen);
  return 0;
}

int ptMsgGetCodeValueData(const void* msg, std::uint32_t* code, std::uint32_t* value, const std::uint8_t** data,
                          std::uint16_t* len) {
  ValueData f;
  if (!ParseCodeValueData(msg, &f)) return -1;
  Out(code, f.code);
  Out(value, f.value);
  Out(data, f.data);
  Out(len, f.dlen);
  return 0;
}

int ptMsgCopyAddrData(const void* msg, std::uint32_t* code, void* addr, std::uint16_t addr_size,
                      std::uint16_t* addr_len, void* data, std::uint16_t data_size, std::uint16_t* data_len) {
  AddrData f;
  if (!ParseAddrData(msg, &f)) return -1;
  // Both buffers are checked before either is written, so a data buffer that is too small does not
  // leave a copied address behind. After this the two copies cannot fail.
  if ((f.alen && (!addr || addr_size < f.alen)) || (f.dlen && (!data || data_size < f.dlen))) return -1;
  CopyOut(addr, addr_size, f.addr, f.alen);
  CopyOut(data, data_size, f.data, f.dlen);
  Out(code, f.code);
  Out(addr_len, f.alen);
  Out(data_len, f.dlen);
  return 0;
}

int ptMsgCopyRaw(const void* msg, void* data, std::uint16_t data_size, std::uint16_t* len) {
  ValueData f;
  // A buffer that is too small is an error, never a cut copy, and the needed length is not
  // reported.
  if (!ParseRaw(msg, &f) || !CopyOut(data, data_size, f.data, f.dlen)) return -1;
  Out(len, f.dlen);
  return 0;
}

int ptMsgCopyValueData(const void* msg, std::uint32_t* value, void* data, std::uint16_t data_size,
                       std::uint16_t* len) {
  ValueData f;
  if (!ParseValueData(msg, &f) || !CopyOut(data, data_size, f.data, f.dlen)) return -1;
  Out(value, f.value);
  Out(len, f.dlen);
  return 0;
}

int ptMsgCopyCodeValueData(const void* msg, std::uint32_t* code, std::uint32_t* value, void* data,
                           std::uint16_t data_size, std::uint16_t* len) {
  ValueData f;
  if (!ParseCodeValueData(msg, &f) || !CopyOut(data, data_size, f.data, f.dlen)) return -1;
  Out(code, f.code);
  Out(value, f.value);
  Out(len, f.dlen);
  return 0;
}

// Gives the offset of the entry's tag byte, not of its value, and the first entry wins when a tag
// occurs twice. In a block from ptAddrTlvIpPort the first entry takes 2 + 4 bytes, so the port
// entry is found at 6.
int ptAddrTlvFind(const void* block, int len, std::uint8_t tag) {
  if (!block || len < 0) return -1;
  const Byte* p = B(block);
  int off = 0;
  while (off + 2 <= len) {
    const int vlen = p[off + 1];
    // Checked before the tag is compared, so an entry that is found lies wholly inside the block.
    if (vlen > len - off - 2) return -1;  // the rest of the block is not whole
    if (p[off] == tag) return off;
    off += 2 + vlen;
  }
  return -1;
}

// The pointer is to the tag byte: the value's length is 1 byte further on and the value itself 2.
const std::uint8_t* ptAddrTlvGet(const void* block, int len, std::uint8_t tag) {
  const int off = ptAddrTlvFind(block, len, tag);
  return off < 0 ? nullptr : B(block) + off;
}

// Address and port are stored in the processor's order, not network order. The buffer must hold 10
// bytes: 2 + 4 for the address entry and 2 + 2 for the port entry.
int ptAddrTlvIpPort(void* buf, std::uint32_t ip_host, std::uint16_t port_host) {
  if (!buf) return 0;
  Byte* p = B(buf);
  p[0] = PT_ADDR_TAG_IPV4;
  p[1] = 4;
  Put32(p + 2, ip_host);
  p[6] = PT_ADDR_TAG_PORT;
  p[7] = 2;
  Put16(p + 8, port_host);
  return 10;
}

int ptMcastAddrTlv(void* buf) { return ptAddrTlvIpPort(buf, PT_MCAST_GROUP, PT_MCAST_PORT); }
