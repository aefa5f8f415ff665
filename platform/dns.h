// A DNS client for IPv4 addresses: one query to a given server.
#pragma once

#include <cstdint>

struct DnsAnswer {
  std::uint32_t ttl;   // seconds
  std::uint32_t addr;  // host byte order
};

// The number of A answers stored (1..max_answers); -1 no socket; -2 bind;
// -3 no query; -4 not sent whole; -5 bad question name; -6 the server's
// error for this name; -7 bad answer record; -100 nothing usable in time.
// With no_wait: sleeps 1 s after sending and returns 0.
int dns_lookup(std::uint32_t server, const char* name, int no_wait, std::uint32_t timeout_ms,
               DnsAnswer* answers, int max_answers);
// One datagram from the server, as an answer to query id for the name
// asked: the A answers stored (at most max_answers, following CNAMEs), -5
// a bad question, -6 the server's error for the name, -7 a bad answer
// record, or 0 when it is no answer to us (keep waiting).
int dns_parse_answer(const std::uint8_t* message, std::uint32_t length, std::uint16_t id, const char* asked,
                     DnsAnswer* answers, int max_answers);
// The query's length, or 0 when it cannot be built.
int dns_build_query(std::uint16_t id, std::uint8_t* buffer, int size, const char* name);
// Decodes the name at position (out holds at least 256 bytes): the bytes
// it occupies at position, or -1 when it is malformed or runs past length.
int dns_read_name(const std::uint8_t* message, std::uint32_t length, const std::uint8_t* position,
                  char* out, int* out_length);
std::uint16_t dns_next_id(std::uint16_t step);
