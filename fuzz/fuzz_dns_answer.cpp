// A datagram from the name server as the lookup takes it: the answer to
// the query id for the name asked. Input: query id (2 bytes), name length
// (1 byte), the name, the datagram.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/dns.h"

namespace {

fuzz::Bytes Seed(std::uint16_t id, const std::string& name, const fuzz::Bytes& answer) {
  fuzz::Bytes b{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), answer.begin(), answer.end());
  return b;
}

// The query for name with an answer section appended.
fuzz::Bytes Answer(std::uint16_t id, const char* name, std::uint16_t rcode, const fuzz::Bytes& records,
                   std::uint16_t count) {
  std::uint8_t q[512];
  const int n = dns_build_query(id, q, sizeof q, name);
  fuzz::Bytes b(q, q + n);
  b[2] = static_cast<std::uint8_t>(0x80 | b[2]);
  b[3] = static_cast<std::uint8_t>((b[3] & 0xF0) | rcode);
  b[7] = static_cast<std::uint8_t>(count);
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A record: name as a pointer to the question (0xC00C), type, class, TTL, length, data.
  const fuzz::Bytes a{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 10, 10, 10, 5};
  fuzz::Bytes cname{0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'w', 'w', 0xC0, 0x10};
  fuzz::Bytes chain = cname;
  const fuzz::Bytes a2{0xC0, 0x2A, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 10, 10, 6};
  chain.insert(chain.end(), a2.begin(), a2.end());
  fuzz::WriteSeedsIfAsked({
      Seed(7, "kts.example", Answer(7, "kts.example", 0, a, 1)),
      Seed(9, "kts.example", Answer(9, "kts.example", 0, chain, 2)),
      Seed(3, "missing.example", Answer(3, "missing.example", 3, {}, 0)),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint16_t id = in.U16();
  const auto name = in.Take(in.U8());
  char asked[256] = {};
  std::memcpy(asked, name.data(), name.size());
  const auto msg = in.Rest();
  fuzz::Bytes m(msg.begin(), msg.end());  // exactly its size, so reads past it show
  DnsAnswer answers[4];
  const int r = dns_parse_answer(m.data(), static_cast<std::uint32_t>(m.size()), id, asked, answers, 4);
  if (r > 4 || r < -7) fuzz::Fail("result out of range");
  return 0;
}
