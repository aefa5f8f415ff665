/*
 * Serves the relay commands of the console by reading the driver's text files, and decodes
 * captured packets. The port, crypt, stat and srtp commands read one whole text and print it, a
 * slice of it or the numbers found in it. The dump command writes a capture request, polls until
 * the text holds a packet, and has it turned into a hex dump with the capture time. If asked, the
 * decoder then walks from Ethernet through IP and UDP to RTP or RTCP. Its steps append to one
 * string and stop quietly at the first header that the captured bytes do not hold.
 */
#include "console/diag_relay.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "console/console_services.h"
#include "console/diag_util.h"
#include "platform/console_channels.h"
#include "platform/runtime_params.h"

namespace {

// A null word matches nothing; otherwise the match is exact and case-sensitive.
bool Is(const char* word, const char* text) { return word && std::strcmp(word, text) == 0; }

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and the values start at 3.
void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char b[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would need, not what it stored. For 300 the clamp
  // copies the 255 characters that are in the buffer; a negative result, an error, appends
  // nothing.
  if (n > 0) out->append(b, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof b) - 1)));
}

// The captured frame: the hex digit pairs.
class Frame {
 public:
  // Only a view is kept, so the text behind it must outlive the Frame.
  explicit Frame(std::string_view hex) : hex_(hex) {}
  // Sizes and offsets in this class count bytes, while the view holds two digits for each byte.
  std::size_t size() const { return hex_.size() / 2; }
  // Written as a subtraction so that a large offset cannot wrap the sum. With 60 bytes, 12 bytes
  // at 50 do not fit because only 10 are left. The accessors below do no check of their own, so
  // callers ask here first.
  bool fits(std::size_t at, std::size_t n) const { return at <= size() && n <= size() - at; }
  const char* at(std::size_t i) const { return hex_.data() + mnt_HexAt(i); }
  std::uint32_t u8(std::size_t i) const { return mnt_Hex8(at(i)); }
  std::uint32_t u16(std::size_t i) const { return mnt_Hex16(at(i)); }
  std::uint32_t u24(std::size_t i) const { return mnt_Hex24(at(i)); }
  std::uint32_t u32(std::size_t i) const { return mnt_Hex32(at(i)); }
 private:
  std::string_view hex_;
};

// Here p is the offset of the RTP header, and remaining is the number of captured bytes from there
// on.
void DecodeRtp(const Frame& f, std::size_t p, long remaining, std::string* out) {
  if (!f.fits(p, 12)) return;
  // The first byte packs version, flags and the CSRC count: 0x92 gives version 2, ext yes, cc 2.
  // In the second the top bit is the marker, so 0xE0 is payload 96 with the marker set.
  const std::uint32_t b0 = f.u8(p), b1 = f.u8(p + 1);
  Append(out, "\n\r [rtp head]\n\r");
  Append(out, "   version: %u, ext=%s cc=%u\n\r", b0 >> 6, b0 & 0x10 ? "yes" : "no", b0 & 0x0F);
  Append(out, "    payload: %u, marker=%s\n\r", b1 & 0x7F, b1 & 0x80 ? "yes" : "no");
  Append(out, "   sequence: %u\n\r", f.u16(p + 2));
  Append(out, "  timestamp: %" PRIu32 "l\n\r", f.u32(p + 4));
  Append(out, "       ssrc: %08" PRIx32 "\n\r", f.u32(p + 8));
  const unsigned cc = b0 & 0x0F;
  for (unsigned i = 0; i < cc; ++i) {
    // A CSRC list cut off by the end of the capture ends the output here, without the p_len line.
    if (!f.fits(p + 12 + 4 * i, 4)) return;
    Append(out, "       csrc: %08" PRIx32 "\n\r", f.u32(p + 12 + 4 * i));
  }
  // The fixed header takes 12 bytes and each CSRC 4: with 172 bytes remaining and no CSRC, p_len
  // is 160.
  Append(out, "      p_len: %ld\n\r", remaining - 12 - 4 * static_cast<long>(cc));
}

// Prints 24-byte report blocks for as long as a whole one fits in both the packet and the capture.
// Here off counts from the packet start q: a sender report of 52 bytes with blocks from 28 on
// holds exactly one.
void ReportBlocks(const Frame& f, std::size_t q, std::size_t off, std::size_t len, std::string* out) {
  // The test len > off comes first because both are unsigned, and the difference would wrap to a
  // huge number otherwise.
  while (len > off && len - off > 23 && f.fits(q + off, 24)) {
    const std::size_t b = q + off;
    Append(out, "   [report block]\n\r");
    Append(out, "             ssrc: %08" PRIx32 "\n\r", f.u32(b));
    Append(out, "    fraction lost: %u\n\r", f.u8(b + 4));
    Append(out, "      cum. number: %u\n\r", f.u24(b + 5));
    Append(out, "      seq. cycles: %u\n\r", f.u16(b + 8));
    Append(out, "   highest cycles: %u\n\r", f.u16(b + 10));
    Append(out, "       int-jitter: %" PRIu32 "l\n\r", f.u32(b + 12));
    Append(out, "     last SR time: %" PRIu32 "l\n\r", f.u32(b + 16));
    Append(out, "         SR delay: %" PRIu32 "l\n\r", f.u32(b + 20));
    off += 24;
  }
}

// One datagram can carry several RTCP packets back to back, so this goes from header to header by
// the length that each one states.
void DecodeRtcp(const Frame& f, std::size_t p, long remaining, std::string* out) {
  long consumed = 0;
  while (consumed < remaining) {
    const std::size_t q = p + static_cast<std::size_t>(consumed);
    if (!f.fits(q, 4)) return;
    // The length field counts 32-bit words less one: 6 means 28 bytes, a sender report without
    // blocks. The result is at least 4, so the loop moves on even when the field is 0.
    const std::size_t len = (static_cast<std::size_t>(f.u16(q + 2)) + 1) * 4;
    Append(out, "\n\r [rtcp head]\n\r");
    // Fields are read within the packet and within the captured bytes.
    const auto in = [&](std::size_t off, std::size_t n) { return off + n <= len && f.fits(q + off, n); };
    switch (f.u8(q + 1)) {
      case 200:
        Append(out, "  [sender report packet]\n\r");
        // A packet too short for its fixed fields ends the decoding of the whole datagram, not
        // just of this packet.
        if (!in(4, 24)) return;
        Append(out, "       ssrc: %08" PRIx32 "\n\r", f.u32(q + 4));
        Append(out, "   NTP time: %08" PRIx32 "%08" PRIx32 "\n\r", f.u32(q + 8), f.u32(q + 12));
        Append(out, "  timestamp: %" PRIu32 "l\n\r", f.u32(q + 16));
        Append(out, "    packets: %" PRIu32 "l\n\r", f.u32(q + 20));
        Append(out, "     octets: %" PRIu32 "l\n\r", f.u32(q + 24));
        ReportBlocks(f, q, 28, len, out);
        break;
      case 201:
        Append(out, "  receiver report packet\n\r");
        if (!in(4, 4)) return;
        Append(out, "       ssrc: %08" PRIx32 "\n\r", f.u32(q + 4));
        // The blocks follow the reporter's SSRC directly at offset 8; in a sender report the
        // sender information pushes them to 28.
        ReportBlocks(f, q, 8, len, out);
        break;
      case 202: {
        Append(out, "  source description packet\n\r");
        std::size_t off = 4;
        // The six bytes are the SSRC, one byte of item type and one byte of text length. The
        // subtraction cannot wrap: len is at least 4 at the start, and the loop is left below once
        // off reaches len.
        while (len - off > 5 && in(off, 6)) {
          const std::size_t ilen = f.u8(q + off + 5);
          Append(out, "             ssrc: %08" PRIx32 "\n\r", f.u32(q + off));
          Append(out, "            cname: %u\n\r", f.u8(q + off + 4));
          Append(out, "              len: %zu\n\r", ilen);
          if (ilen == 0 || !in(off + 6, ilen)) break;
          std::string name;
          for (std::size_t i = 0; i < ilen; ++i) {
            // Bytes from the network that are not printable become dots, so control characters do
            // not reach the terminal.
            const auto c = static_cast<unsigned char>(f.u8(q + off + 6 + i));
            name += std::isprint(c) ? static_cast<char>(c) : '.';
          }
          Append(out, "             name: %s\n\r", name.c_str());
          off += 6 + ilen;
          if (off >= len) break;
        }
        break;
      }
      case 203: Append(out, "  goodbye packet\n\r"); break;
      case 204: Append(out, "  application defined packet\n\r"); break;
      default: Append(out, "  unknown packet\n\r"); break;
    }
    Append(out, "   rtcp_len: %zu\n\r", len);
    // A stated length may reach past the capture. The loop condition or the check at its top then
    // ends the walk.
    consumed += static_cast<long>(len);
  }
}

// Prints the headers from the outside in. The kind and rtcp values come from the caller, as the
// frame itself is not examined to tell RTP, RTCP and encapsulated ESP apart.
void Decode(const Frame& f, long ip_off, MntPacketKind kind, bool rtcp, std::string* out) {
  if (!f.fits(0, 14)) return;
  Append(out, "\n\r [ethernet head]\n\r");
  // The precision of 12 digits, six bytes, is needed because the digits are part of a longer text
  // with no terminator after them.
  Append(out, "   dest-mac: %.12s\n\r", f.at(0));
  Append(out, "    src-mac: %.12s\n\r", f.at(6));
  Append(out, "       type: %04x\n\r", f.u16(12));
  Append(out, "       len : %zu\n\r", f.size());
  // A negative offset means that there is no IP header to decode, so the output ends after the
  // Ethernet part.
  if (ip_off < 0) return;
  const auto ip = static_cast<std::size_t>(ip_off);
  long remaining = static_cast<long>(f.size()) - ip_off;
  if (!f.fits(ip, 20)) return;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and larger values make room
  // for IP options before the UDP header.
  const std::size_t hl = (f.u8(ip) & 0x0F) * 4u;
  Append(out, "\n\r [ip head]\n\r");
  Append(out, "    version: %u\n\r", f.u8(ip) >> 4);
  Append(out, "     hd_len: %zu\n\r", hl);
  Append(out, "        tos: %02x\n\r", f.u8(ip + 1));
  Append(out, "      t_len: %u\n\r", f.u16(ip + 2));
  Append(out, "         id: %04x\n\r", f.u16(ip + 4));
  Append(out, "        ttl: %02x\n\r", f.u8(ip + 8));
  Append(out, "   protocol: %u\n\r", f.u8(ip + 9));
  Append(out, "   checksum: %04x\n\r", f.u16(ip + 10));
  Append(out, "     src-ip: %s\n\r", mnt_IpText(f.u32(ip + 12)));
  Append(out, "    dest-ip: %s\n\r", mnt_IpText(f.u32(ip + 16)));
  // A header length below 20 places no UDP header anywhere sound.
  if (hl < 20) return;
  remaining -= static_cast<long>(hl);
  const std::size_t u = ip + hl;
  if (!f.fits(u, 8)) return;
  Append(out, "\n\r [udp head]\n\r");
  Append(out, "   src-port: %u\n\r", f.u16(u));
  Append(out, "  dest-port: %u\n\r", f.u16(u + 2));
  Append(out, "      t_len: %u\n\r", f.u16(u + 4));
  Append(out, "   checksum: %04x\n\r", f.u16(u + 6));
  remaining -= 8;
  // Only protocol 17, UDP, is decoded any further.
  if (f.u8(ip + 9) != 17) return;
  const std::size_t p = u + 8;
  if (kind == MntPacketKind::Esp) return;
  // Of UDP-encapsulated ESP only the SPI and the sequence number are shown, four bytes each; the
  // rest is left undecoded.
  if (kind == MntPacketKind::UdpEncap) {
    if (!f.fits(p, 8)) return;
    Append(out, "\n\r [udp-encapsulated]\n\r");
    Append(out, "        spi: %08" PRIx32 "\n\r", f.u32(p));
    Append(out, "   sequence: %08" PRIx32 "\n\r", f.u32(p + 4));
    return;
  }
  if (rtcp) DecodeRtcp(f, p, remaining, out);
  else DecodeRtp(f, p, remaining, out);
}

// Decimal, unsigned; a non-number 0.
unsigned long Unsigned(const std::string& w) {
  // The first character must be a digit because strtoul would accept a minus sign and turn "-1"
  // into a huge value.
  if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0]))) return 0;
  return std::strtoul(w.c_str(), nullptr, 10);
}

// The sections of one direction, each printed as a slice of the text.
void Sections(const std::string& text, const char* start, const char* end, const char* filter) {
  // A section runs from one start mark to the next, and the last one up to the end mark. If the
  // end mark is missing, the last section is not printed, as its extent is unknown.
  std::size_t s = text.find(start);
  while (s != std::string::npos && s + 1 < text.size()) {
    const std::size_t next = text.find(start, s + 1);
    std::size_t stop = next;
    if (next == std::string::npos) {
      stop = text.find(end, s);
      if (stop == std::string::npos) return;
    }
    const std::string_view section(text.data() + s, stop - s);
    // The filter is a plain substring test over the whole section, so it selects entire sections
    // and not lines.
    if (!filter || section.find(filter) != std::string_view::npos) mnt_PrintWait(section);
    // The end mark and the line break are printed even if the filter dropped the sections before
    // them.
    if (next == std::string::npos) {
      mnt_PrintWait(end);
      con_printf("\n\r");
      return;
    }
    s = next;
  }
}

}  // namespace

// Passes the board's result through. Most callers here take 0 as failure too, but the polling in
// mnt_ProcRelayDump ends only on a negative one.
int mnt_ProcReadFile(std::string* text, const char* name) { return board::Get().ReadDriverText(name, text); }

// A null text gives -1 without reaching the driver.
int mnt_ProcRelayDumpWrite(const char* text) {
  if (!text) return -1;
  return board::Get().WriteDriverText("relay_dump", text);
}

int mnt_ProcRelayPorts(CmdLine* line) {
  con_printf("\r\n");
  if (line->count < 2) {
    con_printf("\n\r [usage] rp[ort] port-number|all");
    return 0;
  }
  const bool all = Is(line->words[1], "all");
  const int port = std::atoi(line->words[1]);
  std::string text;
  if (mnt_ProcReadFile(&text, "relay_ports") <= 0) {
    con_printf("driver is not support!\n\r");
    return 0;
  }
  if (all) {
    mnt_PrintWait(text);
    return 0;
  }
  char key[16];
  // Padding to five places keeps a short port from matching inside a longer one: 4000 is searched
  // as " 4000:", which does not occur in "14000:".
  std::snprintf(key, sizeof key, "%5u:", static_cast<unsigned>(port));
  const std::size_t at = text.find(key);
  if (at == std::string::npos) {
    con_printf("%d, not registered relay port!\n\r", port);
    return 0;
  }
  // The first line of the text is printed as a heading above the matching one, so a text without
  // any line end is reported as unrecognized.
  const std::size_t first = text.find("\n\r");
  if (first == std::string::npos) {
    con_printf("un-recognized format!\n\r");
    return 0;
  }
  // A last line without a line end gives npos, the largest size value, which min cuts to the end
  // of the text.
  const std::size_t end = std::min(text.find("\n\r", at), text.size());
  mnt_PrintWait(std::string_view(text).substr(0, first));
  con_printf("\n\r");
  mnt_PrintWait(std::string_view(text).substr(at, end - at));
  con_printf("\n\r");
  return 0;
}

int mnt_ProcRelayCrypt(CmdLine*) {
  con_printf("\r\n");
  std::string text;
  if (mnt_ProcReadFile(&text, "relay_crypt") > 0) mnt_PrintWait(text);
  else con_printf("driver is not support!\n\r");
  return 0;
}

int mnt_ProcRelayStat(CmdLine*) {
  std::string text;
  if (mnt_ProcReadFile(&text, "relay_stat") <= 0) {
    con_printf("\r\n");
    con_printf("driver is not support!\n\r");
    return 0;
  }
  static constexpr char kLabel[] = "TOTAL PACKETS:";
  const std::size_t at = text.find(kLabel);
  if (at == std::string::npos) return 0;
  // sizeof counts the terminator, so subtracting 1 gives the label's length, and the added 1 steps
  // over the character after the label.
  const std::size_t from = at + sizeof kLabel - 1 + 1;
  unsigned long long v[5] = {};
  // If the label ends the text, from lies one past its size and the scan is skipped. Numbers that
  // are absent stay 0.
  if (from <= text.size()) std::sscanf(text.c_str() + from, " %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]);
  con_printf("\r\n");
  con_printf(" STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r");
  con_printf("       %10llu %10llu %10llu %10llu %10llu\n\r", v[0], v[1], v[2], v[3], v[4]);
  return 0;
}

int mnt_ProcRelaySrtp(CmdLine* line) {
  if (line->count < 2) {
    con_printf("\n\r [usage] srtp [tx|rx|all] [rtp|rtcp]");
    return 0;
  }
  const char* a1 = line->words[1];
  if (Is(a1, "release")) {
    // Release acts only with the word "all" after it; without it the command returns with no
    // message.
    if (line->count > 2 && Is(line->words[2], "all")) {
      auto relay = board::Get().OpenRelay();
      if (relay) {
        relay->SrtpRelease(0);
        relay->SrtpRelease(board::kRelaySrtpTx);
      }
    }
    return 0;
  }
  std::string text;
  if (mnt_ProcReadFile(&text, "relay_srtp") <= 0) return 0;
  const char* filter = line->count > 2 ? line->words[2] : nullptr;
  // With "all", both directions are printed from the one text read above, receive first.
  if (Is(a1, "rx") || Is(a1, "all")) Sections(text, " [RX INFO(index=", " [RX INFO(end)]", filter);
  if (Is(a1, "tx") || Is(a1, "all")) Sections(text, " [TX INFO(index=", " [TX INFO(end)]", filter);
  return 0;
}

// Takes the digits after "packet:" up to the first character that is not hex, and reads the words
// before the mark as the capture's header. Without the mark the result is empty.
std::string mnt_RelayCaptureText(std::string_view text, bool decode, MntPacketKind kind, bool rtcp) {
  std::string out;
  const std::size_t at = text.find("packet:");
  if (at == std::string_view::npos) return out;
  std::size_t e = at + 7;
  while (e < text.size() && std::isxdigit(static_cast<unsigned char>(text[e]))) ++e;
  std::string_view hex = text.substr(at + 7, e - at - 7);
  // Drops a lone last digit, so 121 digits count as 60 whole bytes.
  hex = hex.substr(0, hex.size() / 2 * 2);
  const Frame f(hex);
  // Sixteen bytes to a row, led by the row's offset in hex; the last row may be shorter.
  for (std::size_t row = 0; row < f.size(); row += 16) {
    Append(&out, "%04zx:", row);
    for (std::size_t i = row; i < std::min(row + 16, f.size()); ++i) Append(&out, " %c%c", f.at(i)[0], f.at(i)[1]);
    out += "\n\r";
  }
  // The header: the 7th word the IP header's offset, the 9th and 10th the
  // capture time.
  std::vector<std::string> words;
  std::string w;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      if (!w.empty()) words.push_back(std::move(w)), w.clear();
    } else {
      w += c;
    }
  }
  // Keeps a word that runs right up to "packet:" with no space in between.
  if (!w.empty()) words.push_back(w);
  // The sign is kept, because Decode takes a negative offset as no IP header.
  const long ip_off = words.size() > 6 ? std::atol(words[6].c_str()) : 0;
  const unsigned long sec = words.size() > 8 ? Unsigned(words[8]) : 0;
  const unsigned long usec = words.size() > 9 ? Unsigned(words[9]) : 0;
  const time_t t = static_cast<time_t>(sec);
  tm lt{};
  // Gives the time in the system's local zone. tm counts years from 1900 and months from 0, hence
  // the additions below.
  localtime_r(&t, &lt);
  Append(&out, "capture time: %04d/%02d/%02d, %02d:%02d:%02d-%lu.%lu \n\r", lt.tm_year + 1900, lt.tm_mon + 1,
         lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, usec / 1000, usec % 1000);
  if (decode) Decode(f, ip_off, kind, rtcp, &out);
  return out;
}

int mnt_ProcRelayDump(CmdLine* line) {
  con_printf("\r\n");
  if (line->count < 2 || mnt_FindArg(line, "?") || mnt_FindArg(line, "h")) {
    static constexpr const char* kUsage[] = {
        "simple packet snapshot\n\r",
        " usage : rd[ump] port=port-num [ip=ip-address] [src|dest] [rx|tx]\n\r",
        "              [crypto] [stop] [decode] [esp|udpencap|rtp|rtcp] [wait=seconds]\n\r",
        "  arguments:\n\r",
        "   port-num: the udp port to capture\n\r",
        "   ip-address: ip address in dotted decimal, default=local\n\r",
        "   src|dest: target in ip/udp layer, source or destination, default=dest\n\r",
        "   rx|tx: machine in tcp/ip machines, rx or tx machine, default=rx\n\r",
        "   crypto: before the crypto engine or after, default=after crypto engine\n\r",
        "   decode: decode rtp/rtcp header information, default=not\n\r",
        "   esp|udpencap|rtp|rtcp: specifies the packet type\n\r",
        "   wait: waiting time in seconds, default=0.1 second\n\r",
        "   stop: deactivate capture\n\r",
    };
    for (const char* l : kUsage) con_printf("%s", l);
    return 0;
  }
  if (mnt_FindArg(line, "stop")) {
    mnt_ProcRelayDumpWrite("stop");
    con_printf("disable snapshot...\n\r");
    return 0;
  }
  // The default is the board's own address, turned to host order to match what mnt_ParseIp stores
  // for ip=.
  std::uint32_t ip = ntohl(g_dwOwnIp);
  if (const char* p = mnt_FindArg(line, "ip=")) {
    if (!mnt_ParseIp(p + 3, &ip)) {
      con_printf(" invalid ip-address!\n\r");
      return 0;
    }
  }
  const char* port_arg = mnt_FindArg(line, "port=");
  if (!port_arg) {
    con_printf("port number was not specified!\n\r");
    return 0;
  }
  const int port = std::atoi(port_arg + 5);
  const bool src = mnt_FindArg(line, "src") != nullptr;
  const bool tx = mnt_FindArg(line, "tx") != nullptr;
  const bool crypto = mnt_FindArg(line, "crypto") != nullptr;
  const bool decode = mnt_FindArg(line, "decode") != nullptr;
  const MntPacketKind kind = mnt_FindArg(line, "esp")        ? MntPacketKind::Esp
                             : mnt_FindArg(line, "udpencap") ? MntPacketKind::UdpEncap
                                                             : MntPacketKind::Plain;
  // An explicit rtcp wins, then an explicit rtp. With neither, the port decides by the usual
  // pairing: 5004 is decoded as RTP, the odd 5005 as RTCP.
  const bool rtcp = mnt_FindArg(line, "rtcp") || (!mnt_FindArg(line, "rtp") && (port & 1));
  long polls = 100;
  if (const char* p = mnt_FindArg(line, "wait=")) polls = std::atol(p + 5) * 100;
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "ip=%" PRIx32 " port=%d %s dir=%s %s", ip, port, src ? "src" : "dest",
                tx ? "tx" : "rx", crypto ? "crypto" : "no");
  const int w = mnt_ProcRelayDumpWrite(cmd);
  if (w <= 0) {
    con_printf("mnt_ProcRelayDump, write, status=%d\n\r", w);
    return 0;
  }
  for (long i = 0; i < polls; ++i) {
    sleep_ms(1);
    std::string text;
    const int r = mnt_ProcReadFile(&text, "relay_dump");
    if (r < 0) {
      con_printf("mnt_ProcRelayDump, read, status=%d\n\r", r);
      return 0;
    }
    // The same mark that mnt_RelayCaptureText looks for. Until it shows up, an empty or partial
    // text just leads to the next poll.
    if (text.find("packet:") != std::string::npos) {
      mnt_PrintWait(mnt_RelayCaptureText(text, decode, kind, rtcp));
      break;
    }
  }
  // Reached both after a printed packet and after the last poll without one, so the capture does
  // not stay armed. Running out of polls prints no message.
  mnt_ProcRelayDumpWrite("stop");
  return 0;
}
