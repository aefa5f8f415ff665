/*
 * Plays the DSP at the far end of a datagram socket and supplies the host's carrier to it. SimCsme
 * encodes the host's records; the Serve thread receives them and passes them to Handle, which
 * decodes, logs, checks and applies them, then builds the answers and follow-up indications. Queue
 * stamps these with a due time and Serve sends them. The tables, logs, counters and injected
 * failures are guarded by mu_, which Handle holds throughout; its helpers rely on that, while
 * Queue and the public setters lock for themselves. Control turns text commands into the same
 * operations.
 */
#include "board/sim/dsp_sim.h"

#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/hw/hw_csme.h"

namespace board::sim {
namespace {

// Low byte first, the order Get16 reads back.
void Put16(std::vector<std::uint8_t>* v, std::uint16_t x) {
  v->push_back(static_cast<std::uint8_t>(x));
  v->push_back(static_cast<std::uint8_t>(x >> 8));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The text is cut at 15 characters. The longest format used here, " protocol %04x", makes 14 with
// a four-digit value, so a longer one needs a bigger buffer.
std::string Hex(const char* fmt, unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// Splits on runs of blanks, so no word is empty and the original spacing is lost.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n') ++j;
    if (j > i) w.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

// A number of at most max, hex with base 16, else decimal.
bool Number(const std::string& s, int base, unsigned long max, unsigned long* out) {
  // Ten characters are enough for the largest 32-bit number in decimal, 4294967295. Longer input
  // is refused, even when the extra characters are leading zeros.
  if (s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, base);
  // strtoul accepts a minus sign and negates the value as unsigned, hence the separate test. On a
  // refusal *out is left alone, so a caller's default stays in place.
  if (errno != 0 || *end != '\0' || v > max || s[0] == '-') return false;
  *out = v;
  return true;
}

// CLOCK_MONOTONIC in microseconds (the log's times).
long long MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// An empty list still gives a valid reply, "ok count=0".
std::string Listing(const std::vector<std::string>& lines) {
  std::string t = "ok count=" + std::to_string(lines.size()) + "\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

// Rounds up to a multiple of 4, so 10 gives 12 and 12 stays 12. The sum is done in unsigned int,
// so a length of 255 gives 256 without wrapping.
std::size_t Padded(std::uint8_t length) { return (length + 3u) & ~3u; }

// Builds the answer record from the command's sequence, class and function code; extra holds the
// words after the status.
CsmeRecord AnswerTo(const CsmeRecord& c, std::uint16_t status, const std::vector<std::uint16_t>& extra = {}) {
  CsmeRecord a;
  a.seq = c.seq;
  a.cls = c.cls;
  a.fcode = c.fcode;
  // Classes 1 and 5 answer in the command's own type. Commands of classes 2 and 6 get kTypeAnswer,
  // and the remaining records kTypeOtherAnswer, such as the class 6 type 1 queries.
  if (c.cls == 1 || c.cls == 5) a.type = c.type;
  else if ((c.cls == 2 || c.cls == 6) && c.type == kTypeCommand) a.type = kTypeAnswer;
  else a.type = kTypeOtherAnswer;
  if (c.length == 0) {
    // Raw layout: the status is the only parameter word.
    a.length = 0;
    a.word_count = 1;
    a.words[0] = status;
  } else {
    // Reserved word, status, the answer's own words, padding.
    const std::size_t n = std::min<std::size_t>(extra.size(), 100);
    // At most 100 extra words keep the length within its byte (210). One extra word gives length
    // 12 and word_count 3; none gives length 10 and still 3, the last being padding.
    a.length = static_cast<std::uint8_t>(10 + 2 * n);
    a.word_count = static_cast<std::uint16_t>((Padded(a.length) - 6) / 2);
    a.words[1] = status;
    for (std::size_t i = 0; i < n; ++i) a.words[2 + i] = extra[i];
  }
  return a;
}

}  // namespace

std::vector<std::uint8_t> EncodeDspDatagram(const CsmeSockAddr& a, std::span<const CsmeRecord> records) {
  std::vector<std::uint8_t> out;
  EncodeDspDatagramInto(a, records, &out);
  return out;
}

// Clears the vector but keeps its capacity, so a caller that reuses one vector allocates only when
// a datagram outgrows the earlier ones.
void EncodeDspDatagramInto(const CsmeSockAddr& a, std::span<const CsmeRecord> records, std::vector<std::uint8_t>* to) {
  std::vector<std::uint8_t>& out = *to;
  out.clear();
  const hw::CsmeAddrBytes ab = hw::EncodeCsmeAddr(a);
  out.insert(out.end(), ab.begin(), ab.end());
  const auto n = static_cast<std::uint32_t>(records.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const CsmeRecord& r : records) {
    out.push_back(r.seq);
    out.push_back(r.length);
    out.push_back(r.cls);
    out.push_back(r.type);
    Put16(&out, r.fcode);
    // The clipped count is also the one written, so the record header agrees with the words that
    // follow it.
    const std::size_t wc = std::min<std::size_t>(r.word_count, kCsmeMaxWords);
    Put16(&out, static_cast<std::uint16_t>(wc));
    for (std::size_t i = 0; i < wc; ++i) Put16(&out, r.words[i]);
  }
}

// Succeeds only when the records fill the datagram exactly. On failure *records may already hold
// those before the bad one, so callers must go by the return value and discard it.
bool DecodeDspDatagram(std::span<const std::uint8_t> in, CsmeSockAddr* a, std::vector<CsmeRecord>* records,
                       std::string* why) {
  records->clear();
  if (in.size() < kDspDatagramHeader) {
    *why = "short datagram (" + std::to_string(in.size()) + " bytes)";
    return false;
  }
  *a = hw::DecodeCsmeAddr(in.first<kCsmeAddressSize>());
  const std::uint8_t* c = &in[kCsmeAddressSize];
  const std::uint32_t count =
      std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
  if (count > kCsmeMaxRecords) {
    *why = "record count " + std::to_string(count) + " above " + std::to_string(kCsmeMaxRecords);
    return false;
  }
  std::size_t off = kDspDatagramHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    // off stays within the datagram because each record is checked in full before it is added; the
    // subtraction therefore cannot wrap.
    if (in.size() - off < kDspRecordHeader) {
      *why = "record " + std::to_string(i) + " cut short";
      return false;
    }
    const std::uint8_t* p = &in[off];
    const std::uint16_t wc = Get16(p + 6);
    // The header check above must come first: it makes the second subtraction valid.
    if (wc > kCsmeMaxWords || in.size() - off - kDspRecordHeader < 2u * wc) {
      *why = "record " + std::to_string(i) + " word count " + std::to_string(wc) + " beyond the datagram";
      return false;
    }
    CsmeRecord r;
    r.seq = p[0];
    r.length = p[1];
    r.cls = p[2];
    r.type = p[3];
    r.fcode = Get16(p + 4);
    r.word_count = wc;
    for (std::size_t k = 0; k < wc; ++k) r.words[k] = Get16(p + kDspRecordHeader + 2 * k);
    records->push_back(r);
    off += kDspRecordHeader + 2u * wc;
  }
  if (off != in.size()) {
    *why = std::to_string(in.size() - off) + " bytes after the last record";
    return false;
  }
  return true;
}

// --- the host's end -----------------------------------------------------

namespace {

// The host's end of the socket, which it owns. A send or receive moves one datagram of records and
// does not block; waiting is left to WaitReadable.
class SimCsme final : public CsmeService {
 public:
  explicit SimCsme(UniqueFd fd) : fd_(std::move(fd)) {}
  int Register(const CsmeRegistration& /*reg*/) override { return 0; }
  int Send(const CsmeSockAddr& to, std::span<const CsmeRecord> records) override {
    // The decoder at the other end refuses a larger count, so the error is reported here, to the
    // sender.
    if (records.size() > kCsmeMaxRecords) {
      errno = EMSGSIZE;
      return -1;
    }
    // Scratch kept per thread: the host's side of the carrier costs the
    // library's request path no allocation.
    static thread_local std::vector<std::uint8_t> d;
    EncodeDspDatagramInto(to, records, &d);
    // With the socket buffer full this fails at once instead of blocking the caller; errno is the
    // one send set.
    return ::send(fd_.get(), d.data(), d.size(), MSG_DONTWAIT) < 0 ? -1 : 0;
  }
  // Returns 1, 0 on timeout or -1 on error. A hang-up or socket error also counts as readable, and
  // the following Receive then reports it.
  int WaitReadable(int timeout_ms) override {
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
  }
  // Returns what recv returned. A malformed datagram gives its positive byte count with *count 0,
  // so a caller must look at *count before using any record.
  long Receive(CsmeSockAddr* from, std::span<CsmeRecord> recs, std::uint32_t* count) override {
    *count = 0;
    static thread_local std::vector<std::uint8_t> buf(kDspMaxDatagram + 1);
    static thread_local std::vector<CsmeRecord> r;
    const long n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return n;
    std::string why;
    if (!DecodeDspDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), from, &r, &why)) {
      std::fprintf(stderr, "sim: csme: dropped a datagram from the DSP: %s\n", why.c_str());
      return n;
    }
    // Records beyond the caller's span are dropped with the datagram; the next call does not
    // deliver them.
    const std::size_t c = std::min(r.size(), recs.size());
    std::copy_n(r.begin(), c, recs.begin());
    *count = static_cast<std::uint32_t>(c);
    return n;
  }
  int Close() override {
    fd_.Reset();
    return 0;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

// The service takes over the descriptor and closes it with Close or its own end.
std::unique_ptr<CsmeService> MakeSimCsme(UniqueFd fd) { return std::make_unique<SimCsme>(std::move(fd)); }

// --- the DSP --------------------------------------------------------------

DspSim::~DspSim() { Stop(); }

// Needs mu_ held. The list drops its oldest entry beyond kLogSize while stats_.unknown goes on
// counting, so the counter can exceed the number of lines listed.
void DspSim::Violation(std::string what) {
  std::fprintf(stderr, "dspsim: violation: %s\n", what.c_str());
  ++stats_.unknown;
  violations_.push_back(std::move(what));
  if (violations_.size() > kLogSize) violations_.pop_front();
}

// Takes one datagram and returns what to send, with delays, but sends nothing itself. A violation
// is noted and the work goes on; only a datagram that cannot be decoded ends it early. The records
// are applied in order first, then their follow-ups are made, and the failures that alter the
// whole answer come last.
std::vector<DspSim::Answer> DspSim::Handle(std::span<const std::uint8_t> datagram) {
  std::lock_guard lk(mu_);
  CsmeSockAddr a;
  std::vector<CsmeRecord> recs;
  std::string why;
  if (!DecodeDspDatagram(datagram, &a, &recs, &why)) {
    Violation("malformed datagram: " + why);
    return {};
  }
  if (a.family != kCsmeFamily || a.protocol != kCsmeProtocol || a.kind != 1)
    Violation("address family " + std::to_string(a.family) + Hex(" protocol %04x", a.protocol) + " kind " +
              std::to_string(a.kind));
  if (recs.empty()) Violation("datagram without records");
  // The answer goes back along the same path. A broadcast address cannot serve as the sender, so
  // the DSP's own address takes its place.
  CsmeSockAddr to = a;
  to.dst = a.src;
  to.src = a.dst;
  if (a.dst == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) to.src = kSimDspMac;
  to.kind = 1;
  // Remembered for indications raised later on their own; until a first datagram has been decoded
  // the raise functions return -1.
  host_ = to;
  have_host_ = true;
  ++stats_.received;
  if (a.dst == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) ++stats_.broadcasts;

  // This failure is counted per datagram, not per record: the records answered from one datagram
  // share the word unless a more specific failure replaces it below.
  std::uint16_t status = 0;
  if (fail_.status > 0) {
    --fail_.status;
    status = fail_.status_word;
  }
  std::vector<CsmeRecord> answers;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const CsmeRecord& r = recs[i];
    char dst[24];
    std::snprintf(dst, sizeof dst, "%02x:%02x:%02x:%02x:%02x:%02x", a.dst[0], a.dst[1], a.dst[2], a.dst[3], a.dst[4],
                  a.dst[5]);
    std::string line = std::string("dst=") + dst + Hex(" ch=%04x", a.channel) + Hex(" seq=%02x", r.seq) + Hex(" len=%02x", r.length) +
                       Hex(" class=%02x", r.cls) + Hex(" type=%02x", r.type) + Hex(" fcode=%04x", r.fcode) +
                       " wc=" + std::to_string(r.word_count) + " words=";
    for (std::size_t k = 0; k < r.word_count; ++k) line += Hex(k ? ",%04x" : "%04x", r.words[k]);
    // The number survives "log all clear", so a number used with "log all from N" keeps meaning
    // the same record.
    ++log_count_;
    line += " n=" + std::to_string(log_count_) + " us=" + std::to_string(MonotonicUs());
    log_.push_back(line);
    if (log_.size() > kLogSize) log_.pop_front();
    // The same line goes to two lists with separate limits, since "log all clear" must not empty
    // the plain log.
    log_all_.push_back({log_count_, line});
    if (log_all_.size() > kLogAllSize) log_all_.pop_front();
    // A raw-layout command is the boot ROM's (dsp_bootrom.h).
    if (DspBootRom::Takes(recs)) {
      // The boot ROM answers the whole datagram. The checks and the drop, sequence, delay and
      // duplicate failures below do not apply to it, though a status failure has already been
      // counted off above.
      std::vector<Answer> out;
      for (auto& d : bootrom_.Handle(a, r, to)) out.push_back(Answer{std::move(d), 0});
      return out;
    }

    const std::string at = "record " + std::to_string(i) + ": ";
    // Length 0 marks the raw layout, which has no reserved word or padding to check. In the fifo
    // layout length 12 must come with (12 - 6) / 2 = 3 words.
    if (r.length != 0) {
      if (r.length < 8) Violation(at + "length byte " + std::to_string(r.length));
      else if (r.word_count != (Padded(r.length) - 6) / 2)
        Violation(at + "word count " + std::to_string(r.word_count) + " for length " + std::to_string(r.length));
      else if (r.words[0] != 0) Violation(at + "reserved word not 0");
      // Sequence 0 is valid: the gateway's own commands count 0 to 255.
      if (i > 0 && r.seq != 0) Violation(at + "sequence number in a later command");
    }
    // The redirect class has its own two types; otherwise classes 1, 2, 4, 5 and 6 are the known
    // ones.
    if (r.cls == kClassRedirect) {
      if (r.type != kTypeTrace && r.type != kTypeRedirect) Violation(at + "class c2 type " + Hex("%02x", r.type));
    } else if (r.cls < 1 || r.cls > 6 || r.cls == 3) {
      Violation(at + "class " + std::to_string(r.cls));
    }
    if (r.cls == 6 && a.channel != 0xFFFF) Violation(at + "device command on channel " + std::to_string(a.channel));
    // Such a record gets no answer and does not reach Apply. Follow still sees it below, as if it
    // had succeeded.
    if (r.type == kTypeUnchecked) continue;
    std::uint16_t st = status;
    // answers.size() is the index of the answer about to be made, so unchecked records do not
    // count towards it.
    if (fail_.entry > 0 && answers.size() == fail_.entry_index) st = fail_.entry_word;
    // Later choices override earlier ones: the datagram's status, then the entry word, then the
    // word set by FailFcode, then the one from "fail fcode".
    st = FcodeFailure(r, st);
    if (fail_.fcode_left > 0 && r.fcode == fail_.fcode_code) {
      --fail_.fcode_left;
      st = fail_.fcode_word;
    }
    std::vector<std::uint16_t> extra;
    // Apply leaves at once on a nonzero status, so an injected failure changes no table. For a
    // query it may put data where the status goes.
    Apply(r, a.channel, &st, &extra);
    answers.push_back(AnswerTo(r, st, extra));
  }
  // Counted once per answered datagram, even when it had too few records to reach entry_index.
  if (fail_.entry > 0 && !answers.empty()) --fail_.entry;
  // What the answered commands make the DSP send after their answers.
  std::vector<Answer> follow;
  // k runs over the answers and i over the records; they part when an unchecked record has no
  // answer.
  for (std::size_t i = 0, k = 0; i < recs.size(); ++i) {
    if (recs[i].type == kTypeUnchecked) {
      Follow(recs[i], a.channel, 0, to, &follow);
      continue;
    }
    // The raw layout keeps its status in words[0], the fifo layout in words[1] after the reserved
    // word.
    if (k < answers.size()) Follow(recs[i], a.channel, answers[k].words[recs[i].length == 0 ? 0 : 1], to, &follow);
    ++k;
  }
  // A datagram of unchecked records alone can still cause indications.
  if (answers.empty()) return follow;
  // A dropped answer takes its follow-up indications with it, but what the commands changed stays
  // changed.
  if (fail_.drop > 0) {
    --fail_.drop;
    return {};
  }
  if (fail_.seq > 0) {
    --fail_.seq;
    // Only the first record is altered: 7 becomes 8, and 255 becomes 1, passing over 0.
    answers[0].seq = static_cast<std::uint8_t>(answers[0].seq == 255 ? 1 : answers[0].seq + 1);
  }
  // Counts answer datagrams, not records; the duplicate made below is not added.
  ++stats_.emitted;
  Answer ans{EncodeDspDatagram(to, answers), 0};
  if (fail_.delay > 0) {
    --fail_.delay;
    ans.delay_ms = fail_.delay_ms;
  }
  std::vector<Answer> out{ans};
  // The copy has the same bytes and the same delay, and goes out ahead of the follow-ups.
  if (fail_.dup > 0) {
    --fail_.dup;
    out.push_back(ans);
  }
  // Indications leave no earlier than the answer they follow.
  for (auto& f : follow) {
    f.delay_ms = std::max(f.delay_ms, ans.delay_ms);
    out.push_back(std::move(f));
  }
  return out;
}

int DspSim::Raise(std::uint16_t channel, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
                  std::span<const std::uint16_t> params) {
  CsmeSockAddr to;
  {
    // Queue takes mu_ itself, so the lock must end with this block.
    std::lock_guard lk(mu_);
    if (!have_host_) return -1;
    to = host_;
  }
  if (params.size() + 2 > kCsmeMaxWords) return -1;
  CsmeRecord r;
  r.cls = cls;
  r.type = type;
  r.fcode = fcode;
  r.length = static_cast<std::uint8_t>(std::min<std::size_t>(8 + 2 * params.size(), 254));
  // Three parameters give length 14, padded to 16, so five words: reserved, three parameters,
  // padding. The loop below stays within this count.
  r.word_count = static_cast<std::uint16_t>((Padded(r.length) - 6) / 2);
  for (std::size_t i = 0; i < params.size() && i + 1 < r.word_count; ++i) r.words[i + 1] = params[i];
  to.channel = channel;
  Queue({Answer{EncodeDspDatagram(to, std::span(&r, 1)), 0}});
  return 0;
}

// The bytes go out as they stand, with no layout check and no need for a known host.
void DspSim::SendRaw(std::vector<std::uint8_t> bytes) { Queue({Answer{std::move(bytes), 0}}); }

// Must be called without mu_. Delays are capped at kMaxDelayMs. With no thread running the entries
// wait in pending_, and a later Start sends those that are due.
void DspSim::Queue(std::vector<Answer> out) {
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& a : out)
      pending_.push_back({now + std::chrono::milliseconds(std::min(a.delay_ms, kMaxDelayMs)), std::move(a.bytes)});
  }
  // The byte wakes Serve out of poll so that it works out its timeout again; otherwise a new entry
  // could wait up to a second. A write that fails because the pipe is full does no harm, since
  // wake bytes are then already waiting.
  if (thread_.joinable()) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(wake_wr_.get(), &c, 1);
  }
}

// Takes over fd and replaces a running thread. Returns -1 when the wake pipe cannot be made.
int DspSim::Start(UniqueFd fd) {
  Stop();
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wake_rd_.Reset(p[0]);
  wake_wr_.Reset(p[1]);
  // The thread uses fd_, peer_ and the pipe without a lock, so they must be in place before it
  // starts.
  fd_ = std::move(fd);
  peer_.clear();
  stop_.store(false);
  thread_ = std::thread([this] { Serve(); });
  return 0;
}

// Does nothing without a running thread, which makes it fit for both the destructor and Start.
// Answers not yet sent are discarded. It must not run on the Serve thread, which it joins.
void DspSim::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    pending_.clear();
  }
  // The flag must be set before the wake byte is written, or Serve could read the byte, find the
  // flag clear and go back to waiting.
  stop_.store(true);
  const char c = 0;
  [[maybe_unused]] const auto n = ::write(wake_wr_.get(), &c, 1);
  // The descriptors are closed after the join because the thread may still be polling them.
  thread_.join();
  wake_rd_.Reset();
  wake_wr_.Reset();
  fd_.Reset();
}

// The thread's loop: send what is due, then wait for the socket, the wake pipe or the next due
// time. It ends on the stop flag, on a poll error other than EINTR or on a hang-up; the thread
// still has to be joined by Stop.
void DspSim::Serve() {
  std::vector<std::uint8_t> buf(kDspMaxDatagram + 1);
  while (!stop_.load()) {
    int timeout = 1000;
    std::vector<std::vector<std::uint8_t>> due;
    {
      std::lock_guard lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          // Due entries are moved out under the lock and sent after it is released, so sending
          // does not hold up commands.
          due.push_back(std::move(it->bytes));
          it = pending_.erase(it);
        } else {
          // The cast cuts off the fraction, so one is added: 2.4 ms left gives a wait of 3 ms.
          // Without it the last part of a millisecond would be spent polling with timeout 0.
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count() + 1;
          timeout = std::min<int>(timeout, static_cast<int>(ms));
          ++it;
        }
      }
    }
    for (const auto& d : due) {
      // With no stored peer the socket is taken as connected; otherwise the reply goes to the
      // address of the last sender.
      if (peer_.empty()) ::send(fd_.get(), d.data(), d.size(), MSG_DONTWAIT);
      else
        ::sendto(fd_.get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(peer_.data()),
                 static_cast<socklen_t>(peer_.size()));
    }
    // Other entries may have come due while these went out, so pending_ and the stop flag are
    // looked at again before waiting.
    if (!due.empty()) continue;
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_rd_.get(), POLLIN, 0}};
    // After EINTR both revents are still 0, and the tests below lead back to the top of the loop.
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) {
      char b[64];
      // Takes up to 64 wake bytes at a time; any left over cause one more pass.
      [[maybe_unused]] const auto n = ::read(wake_rd_.get(), b, sizeof b);
      continue;
    }
    // A hang-up ends the loop only when nothing is left to read, so commands sent before the other
    // side closed are still handled.
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0 && (p[0].revents & POLLIN) == 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const long n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    // A Unix-domain sender is not stored, which keeps peer_ empty and the replies on the plain
    // send path.
    if (flen > sizeof(sa_family_t) && from.ss_family != AF_UNIX)
      peer_.assign(reinterpret_cast<std::uint8_t*>(&from), reinterpret_cast<std::uint8_t*>(&from) + flen);
    // Handle has released mu_ by the time Queue takes it.
    Queue(Handle(std::span(buf.data(), static_cast<std::size_t>(n))));
  }
}

// Carries out one command, with mu_ held. The branches are tried in order and the first match ends
// the search. A command that matches none keeps status 0 and is answered as done. A parameter
// beyond the record's words reads as 0.
void DspSim::Apply(const CsmeRecord& c, std::uint16_t channel, std::uint16_t* status,
                   std::vector<std::uint16_t>* extra) {
  // Parameter word k of a fifo record is words[k + 1] (words[0] is reserved).
  auto param = [&](std::size_t k) -> std::uint16_t { return k + 1 < c.word_count ? c.words[k + 1] : 0; };
  // Raw-layout records and commands already marked as failed change nothing.
  if (c.length == 0 || *status != 0) return;
  if (ApplyNms(c, channel, status, extra)) return;
  if (DspConf::Handles(c)) {
    // The callbacks use channels_ directly because mu_ is already held; a public accessor would
    // lock it again.
    conf_.Apply(c, status, extra,
                {[&](std::uint16_t n) { return channels_.count(n) != 0; },
                 [&](std::uint16_t n, std::uint16_t ts) { channels_[n] = Channel{2, ts, {}}; },
                 [&](std::uint16_t n) { channels_.erase(n); }});
    return;
  }
  if (c.cls == 6 && c.type == kTypeCommand && c.fcode == 0x0010) {
    // The lowest free number is taken, so a number given back is used again first.
    std::uint16_t n = kFirstChannel;
    while (n < kChannelCount && channels_.count(n) != 0) ++n;
    if (n == kChannelCount) {
      *status = 0x0001;
      return;
    }
    channels_[n] = Channel{param(0), param(1), {}};
    extra->push_back(n);
    return;
  }
  if (c.cls == 6 && c.type == kTypeCommand && c.fcode == 0x0011) {
    // erase returns how many entries went: 0 means there was no such channel.
    if (channels_.erase(param(0)) == 0) *status = 0x0002;
    return;
  }
  if (c.cls == 6 && c.type == 1 && (c.fcode == 0x0022 || c.fcode == 0x0025)) {
    // The text as parameter words, two characters each, low byte first,
    // then a zero byte: the first word stands where the status would.
    std::string t = c.fcode == 0x0022 ? version_ : VersionLines();
    // The end mark is added first and the text then padded to an even size. "AB" becomes four
    // bytes and the words 0x4241 and 0: the first goes to the status, the second to extra.
    t.push_back('\0');
    if (t.size() % 2 != 0) t.push_back('\0');
    std::vector<std::uint16_t> w;
    for (std::size_t i = 0; i < t.size(); i += 2)
      w.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(t[i]) | static_cast<std::uint8_t>(t[i + 1]) << 8));
    *status = w[0];
    extra->assign(w.begin() + 1, w.end());
    return;
  }
  // Five bits of address and register count, so address 33 reaches PHY 1, while the answer repeats
  // the full words. An address without a PHY is no error: its value is 0xFFFF.
  if (c.cls == 6 && c.type == kTypeCommand && c.fcode == 0x9331) {
    // MII read {0, address, register, 0}: the value is answered as P4.
    const std::uint16_t v = phy_.Read(param(1) & 0x1F, param(2) & 0x1F);
    *extra = {param(1), param(2), 0, v};
    return;
  }
  // Answered with status 0 even when no PHY is at the address or the register takes no write.
  if (c.cls == 6 && c.type == kTypeCommand && c.fcode == 0x9330) {
    // MII write {0, address, register, value, 0}.
    phy_.Write(param(1) & 0x1F, param(2) & 0x1F, param(3));
    return;
  }
  if (c.cls == 5 && c.type == kTypeCommand && c.fcode == 0x0000) {
    // Statistics: 32-bit counters, low word first, from P0 on.
    const std::uint32_t v[kStatWords] = {stats_.set, stats_.emitted, stats_.received, stats_.unknown, stats_.broadcasts};
    std::vector<std::uint16_t> w;
    for (std::uint32_t x : v) {
      w.push_back(static_cast<std::uint16_t>(x));
      w.push_back(static_cast<std::uint16_t>(x >> 16));
    }
    *status = w[0];
    extra->assign(w.begin() + 1, w.end());
    return;
  }
  if (c.cls == 6 && c.type == 1 && c.fcode == 0x0031) {
    // A query answers data where the status would be.
    *status = device_type_;
    return;
  }
  // Keeps the latest parameters for each function code on the channel; DetectorOn reads them back.
  // An unknown channel is skipped and the status stays 0.
  if (c.cls == 2 && c.type == kTypeCommand) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    std::vector<std::uint16_t> w;
    // Padding is kept too: a command with one parameter has word_count 3 and stores two words, the
    // second being the padding.
    for (std::size_t k = 1; k < c.word_count; ++k) w.push_back(c.words[k]);
    it->second.options[c.fcode] = std::move(w);
  }
}

void DspSim::SetDeviceType(std::uint16_t type) {
  std::lock_guard lk(mu_);
  device_type_ = type;
}

std::uint16_t DspSim::DeviceType() const {
  std::lock_guard lk(mu_);
  return device_type_;
}

std::vector<std::uint16_t> DspSim::Channels() const {
  std::lock_guard lk(mu_);
  std::vector<std::uint16_t> v;
  for (const auto& [n, c] : channels_) v.push_back(n);
  return v;
}

// Copies the entry under the lock, so the result stays valid while the Serve thread changes the
// table.
bool DspSim::GetChannel(std::uint16_t number, Channel* out) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find(number);
  if (it == channels_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<std::string> DspSim::Log() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}

std::vector<std::string> DspSim::Violations() const {
  std::lock_guard lk(mu_);
  return {violations_.begin(), violations_.end()};
}

// Runs one text command and returns its reply, starting with "ok" or "error". A branch either
// locks mu_ and uses the members directly or calls a method that locks for itself; doing both
// would lock the mutex twice.
std::string DspSim::Control(std::string_view args) {
  const auto w = Words(args);
  if (w.empty()) return "error dsp: log, violations, channels, type, raise or fail (try help)\n";
  if (w[0] == "log" && w.size() == 1) return Listing(Log());
  if (w[0] == "log" && w.size() >= 2 && w[1] == "all") {
    // log all [clear | from N]: every record kept, each with its time
    std::lock_guard lk(mu_);
    if (w.size() == 3 && w[2] == "clear") {
      log_all_.clear();
      return "ok\n";
    }
    unsigned long from = 0;
    // Without "from" the limit stays 0 and the whole list is shown. Records that have dropped off
    // the front are left out without an error.
    const bool ranged = w.size() == 4 && w[2] == "from";
    if ((w.size() != 2 && !ranged) || (ranged && !Number(w[3], 10, 0xFFFFFFFFul, &from)))
      return "error usage: dsp log all [clear | from N]\n";
    std::vector<std::string> lines;
    for (const Numbered& e : log_all_)
      if (e.n >= from) lines.push_back(e.line);
    return Listing(lines);
  }
  if (w[0] == "violations" && w.size() == 1) return Listing(Violations());
  if (w[0] == "channels" && w.size() == 1) {
    std::vector<std::string> lines;
    std::lock_guard lk(mu_);
    for (const auto& [n, c] : channels_)
      lines.push_back(Hex("ch=%04x", n) + Hex(" type=%x", c.conn_type) + " timeslot=" + std::to_string(c.timeslot) +
                      " options=" + std::to_string(c.options.size()));
    return Listing(lines);
  }
  if (w[0] == "type") {
    unsigned long t = 0;
    if (w.size() == 1) return Hex("ok type=%04x\n", DeviceType());
    if (w.size() != 2 || !Number(w[1], 16, 0xFFFF, &t)) return "error usage: dsp type [WORD] (hex)\n";
    SetDeviceType(static_cast<std::uint16_t>(t));
    return "ok\n";
  }
  if (w[0] == "raise") {
    // raise CHANNEL CLASS TYPE FCODE [PARAM...], all hex
    unsigned long ch, cls, type, fc;
    // The || chain stops at the first bad number and returns, so the four values are set once this
    // is passed. With 100 parameters the length is 208, which fits its byte.
    if (w.size() < 5 || !Number(w[1], 16, 0xFFFF, &ch) || !Number(w[2], 16, 0xFF, &cls) ||
        !Number(w[3], 16, 0xFF, &type) || !Number(w[4], 16, 0xFFFF, &fc) || w.size() - 5 > 100)
      return "error usage: dsp raise CHANNEL CLASS TYPE FCODE [PARAM...] (hex)\n";
    std::vector<std::uint16_t> params;
    for (std::size_t i = 5; i < w.size(); ++i) {
      unsigned long v;
      if (!Number(w[i], 16, 0xFFFF, &v)) return "error bad parameter word: " + w[i] + "\n";
      params.push_back(static_cast<std::uint16_t>(v));
    }
    // Raise locks mu_ itself, so this branch must not hold it.
    if (Raise(static_cast<std::uint16_t>(ch), static_cast<std::uint8_t>(cls), static_cast<std::uint8_t>(type),
              static_cast<std::uint16_t>(fc), params) != 0)
      return "error no host has sent a command yet\n";
    return "ok\n";
  }
  if (w[0] == "fail") {
    std::lock_guard lk(mu_);
    // Shows what is left: the counters go down as the failures are used up.
    if (w.size() == 1) {
      return Listing({"drop=" + std::to_string(fail_.drop), "dup=" + std::to_string(fail_.dup),
                      "seq=" + std::to_string(fail_.seq),
                      "delay=" + std::to_string(fail_.delay) + " ms=" + std::to_string(fail_.delay_ms),
                      "status=" + std::to_string(fail_.status) + Hex(" word=%04x", fail_.status_word),
                      "entry=" + std::to_string(fail_.entry) + " index=" + std::to_string(fail_.entry_index) +
                          Hex(" word=%04x", fail_.entry_word),
                      "fcode=" + std::to_string(fail_.fcode_left) + Hex(" code=%04x", fail_.fcode_code) +
                          Hex(" word=%04x", fail_.fcode_word)});
    }
    const std::string& k = w[1];
    if (k == "clear" && w.size() == 2) {
      // This resets fail_ alone; a failure set with FailFcode is kept in media_ and stays armed.
      fail_ = {};
      return "ok\n";
    }
    if (k == "entry") {
      // fail entry K WORD [N]: record K of the next N answers carries WORD.
      unsigned long idx = 0, word = 0, n = 1;
      // N is 1 when left out, and an N of 0 disarms the failure. WORD is hex while K and N are
      // decimal.
      if (w.size() < 4 || w.size() > 5 || !Number(w[2], 10, kCsmeMaxRecords - 1, &idx) ||
          !Number(w[3], 16, 0xFFFF, &word) || (w.size() == 5 && !Number(w[4], 10, 1000000, &n)))
        return "error usage: dsp fail entry K WORD [N]\n";
      fail_.entry = static_cast<unsigned>(n);
      fail_.entry_index = static_cast<unsigned>(idx);
      fail_.entry_word = static_cast<std::uint16_t>(word);
      return "ok\n";
    }
    if (k == "fcode") {
      // fail fcode FCODE WORD [N]: the next N records of FCODE carry WORD.
      unsigned long code = 0, word = 0, n = 1;
      if (w.size() < 4 || w.size() > 5 || !Number(w[2], 16, 0xFFFF, &code) || !Number(w[3], 16, 0xFFFF, &word) ||
          (w.size() == 5 && !Number(w[4], 10, 1000000, &n)))
        return "error usage: dsp fail fcode FCODE WORD [N]\n";
      // There is one slot, so a new code replaces the one before it together with its remaining
      // count.
      fail_.fcode_left = static_cast<unsigned>(n);
      fail_.fcode_code = static_cast<std::uint16_t>(code);
      fail_.fcode_word = static_cast<std::uint16_t>(word);
      return "ok\n";
    }
    // fail drop|dup|seq [N]; fail delay MS [N]; fail status WORD [N]
    const bool valued = k == "delay" || k == "status";
    // The place of N depends on the form: "fail drop 2" has it at index 2, "fail delay 50 3" at
    // index 3 after the value.
    const std::size_t ni = valued ? 3 : 2;
    unsigned long value = 0, n = 1;
    // The delay is read as decimal and limited to kMaxDelayMs, the status word as hex. An unknown
    // name gets through here and is refused at the end of the chain below.
    if ((valued && (w.size() < 3 || !Number(w[2], k == "delay" ? 10 : 16, k == "delay" ? kMaxDelayMs : 0xFFFF, &value))) ||
        w.size() > ni + 1 || (w.size() == ni + 1 && !Number(w[ni], 10, 1000000, &n)))
      return "error usage: dsp fail drop|dup|seq [N], dsp fail delay MS [N], dsp fail status WORD [N], dsp fail entry K "
             "WORD [N], dsp fail clear\n";
    const auto c = static_cast<unsigned>(n);
    if (k == "drop") fail_.drop = c;
    else if (k == "dup") fail_.dup = c;
    else if (k == "seq") fail_.seq = c;
    else if (k == "delay") {
      fail_.delay = c;
      fail_.delay_ms = static_cast<unsigned>(value);
    } else if (k == "status") {
      fail_.status = c;
      fail_.status_word = static_cast<std::uint16_t>(value);
    } else
      return "error unknown failure: " + k + "\n";
    return "ok\n";
  }
  if (w[0] == "cid" || w[0] == "tone" || w[0] == "sms") {
    // cid|tone|sms on|off [DELAY_MS]: the indication that follows
    unsigned long ms = w[0] == "cid" ? kCidCompleteMs : w[0] == "sms" ? kSmsCompleteMs : 0;
    if (w.size() < 2 || w.size() > 3 || (w[1] != "on" && w[1] != "off") ||
        (w.size() == 3 && !Number(w[2], 10, kMaxDelayMs, &ms)))
      return "error usage: dsp " + w[0] + " on|off [DELAY_MS]\n";
    if (w[0] == "cid") SetCidComplete(w[1] == "on", static_cast<unsigned>(ms));
    else if (w[0] == "sms") SetSmsComplete(w[1] == "on", static_cast<unsigned>(ms));
    else SetToneComplete(w[1] == "on", static_cast<unsigned>(ms));
    return "ok\n";
  }
  if (w[0] == "record") {
    // record LEN COUNT [DECLARED]: what a recording streams
    unsigned long len = 0, count = 0, declared = 0;
    // LEN 0 is let through as well: each frame is then empty and streams as a single end packet.
    // Otherwise a frame needs the 8 bytes of its header.
    if (w.size() < 3 || w.size() > 4 || !Number(w[1], 10, 4096, &len) || !Number(w[2], 10, 1000, &count) ||
        (w.size() == 4 && !Number(w[3], 10, 4096, &declared)) || (len != 0 && (len < 8 || len % 4 != 0)))
      return "error usage: dsp record LEN COUNT [DECLARED] (LEN a multiple of 4, at least 8)\n";
    SetRecordFrames(static_cast<unsigned>(len), static_cast<unsigned>(count), static_cast<unsigned>(declared));
    return "ok\n";
  }
  if (w[0] == "fax") {
    // fax CHANNEL KIND (hex channel)
    unsigned long ch = 0;
    if (w.size() != 3 || !Number(w[1], 16, 0xFFFF, &ch)) return "error usage: dsp fax CHANNEL cng|v21|ans|rcng|rans|udptl\n";
    // RaiseFax returns -1 both for an unknown kind and for a missing host, so the message names
    // both.
    if (RaiseFax(static_cast<std::uint16_t>(ch), w[2]) != 0) return "error unknown kind or no host yet\n";
    return "ok\n";
  }
  if (w[0] == "version" || w[0] == "phy" || w[0] == "link" || w[0] == "detect" || w[0] == "ind" ||
      w[0] == "cidrx")
    return PortControl(w);
  if (w[0] == "stats") return NmsControl(w);
  if (w[0] == "ipstat") return IpStatControl(w);
  if (w[0] == "conferences" && w.size() == 1) {
    std::lock_guard lk(mu_);
    return Listing(conf_.Lines());
  }
  if (w[0] == "ip" && w.size() == 1) {
    // Works on a copy taken under the lock, so the reply shows one consistent state.
    const IpState ip = Ip();
    std::string t = std::string("ok eth_hdr=") + (ip.eth_hdr ? "1" : "0") + " ip_service=" + (ip.ip_service ? "1" : "0") +
                    " mode=" + std::to_string(ip.addr_mode) + " addrs=";
    for (std::size_t i = 0; i < ip.addrs.size(); ++i) t += Hex(i ? ",%08x" : "%08x", ip.addrs[i]);
    return t + " arp=" + (ip.arp ? "1" : "0") + " icmp=" + (ip.icmp ? "1" : "0") + "\n";
  }
  return "error unknown dsp command: " + w[0] + "\n";
}

// --- indications after answers, speech streaming, IP state -------------

namespace {

// An indication record of class 2 carrying these bytes as its parameters.
CsmeRecord Indication(std::uint16_t fcode, const std::uint8_t* bytes, std::size_t n) {
  // Packs two bytes to a word, low byte first. The bytes 1, 2, 3 give length 11, three words in
  // all, words[1] 0x0201 and words[2] 0x0003. n may be at most 247, or the length byte would wrap.
  CsmeRecord r;
  r.cls = 2;
  r.type = kTypeIndication;
  r.fcode = fcode;
  r.length = static_cast<std::uint8_t>(8 + n);
  r.word_count = static_cast<std::uint16_t>((Padded(r.length) - 6) / 2);
  for (std::size_t i = 0; i < n; ++i)
    r.words[1 + i / 2] = static_cast<std::uint16_t>(r.words[1 + i / 2] | bytes[i] << (8 * (i % 2)));
  return r;
}

// Goes through bytes so that the length and padding are worked out in one place.
CsmeRecord WordIndication(std::uint16_t fcode, std::initializer_list<std::uint16_t> params) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t p : params) Put16(&b, p);
  return Indication(fcode, b.data(), b.size());
}

// The bytes of a record's parameters, as many as its length byte counts.
std::vector<std::uint8_t> ParamBytes(const CsmeRecord& c) {
  // The reverse of Indication. The length byte sets the end, so padding is not taken for data; the
  // word count stops the loop if the length claims more than is there.
  std::vector<std::uint8_t> b;
  const std::size_t n = c.length > 8 ? c.length - 8u : 0;
  for (std::size_t i = 0; i < n && 1 + i / 2 < c.word_count; ++i)
    b.push_back(static_cast<std::uint8_t>(c.words[1 + i / 2] >> (8 * (i % 2))));
  return b;
}

// A frame as the DSP streams it: SYNCDAT packets while more follows, then
// SYNCEOF; the first packet carries 4 bytes that are not the frame's.
std::vector<CsmeRecord> Packets(const std::vector<std::uint8_t>& frame) {
  std::vector<CsmeRecord> out;
  std::size_t at = 0;
  bool first = true;
  // The body runs at least once, so an empty frame still yields an end packet.
  do {
    std::vector<std::uint8_t> b;
    if (first) b.assign(4, 0);
    // Both sizes fill a packet to 244 bytes, the first including its 4 extra ones. A frame of 500
    // bytes goes out as 240, 244 and 16, with the codes 0x9402, 0x9402 and 0x9403.
    const std::size_t room = first ? 240 : 244;
    const std::size_t n = std::min(room, frame.size() - at);
    b.insert(b.end(), frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    out.push_back(Indication(at < frame.size() ? 0x9402 : 0x9403, b.data(), b.size()));
    first = false;
  } while (at < frame.size());
  return out;
}

}  // namespace

// Adds to *out the indications a command leads to, and updates the IP, caller-ID and speech state
// on the way. Handle calls it with mu_ held, after the datagram's records have been applied. A
// refused command leads to nothing.
void DspSim::Follow(const CsmeRecord& c, std::uint16_t channel, std::uint16_t status, const CsmeSockAddr& to,
                    std::vector<Answer>* out) {
  if (c.length == 0 || status != 0) return;
  auto param = [&](std::size_t k) -> std::uint16_t { return k + 1 < c.word_count ? c.words[k + 1] : 0; };
  CsmeSockAddr at = to;
  at.channel = channel;
  auto send = [&](const CsmeRecord& r, unsigned delay) {
    out->push_back(Answer{EncodeDspDatagram(at, std::span(&r, 1)), delay});
  };
  if (c.cls == 6 && c.type == kTypeCommand) {
    IpState& ip = media_.ip;
    switch (c.fcode) {
      case 0x0100: ip.eth_hdr = true; break;
      case 0x0302: ip.ip_service = true; break;
      case 0x0303:
        // The wrong order is recorded, but the address is still taken.
        if (!ip.ip_service) Violation("IP address before the IP service");
        ip.addr_mode = 1;
        // Low word first: the parameters 0x0001 and 0x0A00 make the address 0x0A000001.
        ip.addrs = {static_cast<std::uint32_t>(param(0) | param(1) << 16)};
        break;
      case 0x010F: {
        if (!ip.ip_service) Violation("IP address list before the IP service");
        ip.addr_mode = 2;
        // A new list replaces the earlier one instead of adding to it.
        ip.addrs.clear();
        // The addresses fill the parameters: four bytes each.
        const std::size_t n = c.length > 8 ? (c.length - 8u) / 4 : 0;
        // Length 16 leaves 8 bytes, so n is 2: parameters 0 and 1 make the first address, 2 and 3
        // the second.
        for (std::size_t i = 0; i < n; ++i)
          ip.addrs.push_back(static_cast<std::uint32_t>(param(2 * i) | param(2 * i + 1) << 16));
        break;
      }
      case 0x0105: ip.arp = true; break;
      case 0x0304: ip.icmp = true; break;
      case 0x0409: {
        // Alert generation: the alert indication with the command's value,
        // in the class the host's answer hook reads alerts in.
        CsmeRecord r;
        r.cls = 3;
        r.type = 0x75;
        r.fcode = 0x0409;
        r.length = 10;
        r.word_count = static_cast<std::uint16_t>((Padded(r.length) - 6) / 2);
        r.words[1] = param(0);
        send(r, 0);
        break;
      }
      default: break;
    }
    return;
  }
  if (c.cls != 2) return;
  // Bit 0 of the first parameter is the same one DetectorOn tests when QueueCid decides whether to
  // hold a block back.
  if (c.type == kTypeCommand && c.fcode == 0x80B1 && (param(0) & 1) != 0) {
    // The caller-ID detector went on: the blocks waiting for it.
    auto it = cid_waiting_.find(channel);
    if (it != cid_waiting_.end()) {
      // The blocks go out in the order they were queued and are then forgotten, so turning the
      // detector on again does not repeat them.
      for (const CsmeRecord& r : it->second) send(r, 0);
      cid_waiting_.erase(it);
    }
  }
  if (c.type == kTypeCommand && (c.fcode == 0x8039 || c.fcode == 0x803B)) {
    if (media_.cid_on) send(WordIndication(0x803D, {0}), media_.cid_delay_ms);
  } else if (c.type == kTypeCommand && c.fcode == 0x8009) {
    // A first parameter with 0xFF in its high byte gets no completion.
    if (media_.tone_on && (param(0) >> 8) != 0xFF) send(WordIndication(0x8010, {0}), media_.tone_delay_ms);
  } else if (c.type == kTypeCommand && c.fcode == 0x8801) {
    // A data-link message to send: its end follows once it is on the line.
    if (media_.sms_on) send(WordIndication(0x8802, {0}), media_.sms_delay_ms);
  } else if (c.type == kTypeCommand && c.fcode == 0x9400) {
    const unsigned mode = param(0) & 0xFF;
    // Written for any mode, so a new 0x9400 command also ends an earlier conversion on the
    // channel.
    media_.converting[channel] = mode == 2 && (param(1) & 0xF0) == 0;
    // Mode 1 streams the frames set with SetRecordFrames at once, in one go and without delay.
    if (mode == 1) {
      for (unsigned f = 0; f < media_.rec_count; ++f) {
        std::vector<std::uint8_t> frame(media_.rec_len);
        // Contents depend on position and frame number, so frames can be told apart: byte 8 is 8
        // in the first frame and 9 in the second.
        for (std::size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + f);
        // A declared length of 0 stands for the real one; another value makes the header disagree
        // with the bytes sent.
        const unsigned declared = media_.rec_declared != 0 ? media_.rec_declared : media_.rec_len;
        if (frame.size() >= 8) {
          // The header holds the length without its own 8 bytes, low byte first: a length of 160
          // is written as 152, the bytes 0x98 and 0x00.
          frame[6] = static_cast<std::uint8_t>(declared - 8);
          frame[7] = static_cast<std::uint8_t>((declared - 8) >> 8);
        }
        for (const CsmeRecord& p : Packets(frame)) send(p, 0);
      }
    }
  } else if (c.type == kTypeCommand && (c.fcode == 0x9402 || c.fcode == 0x9403)) {
    // Packets are gathered per channel until 0x9403 ends the frame. The reference is used until
    // the entry is erased at the end.
    std::vector<std::uint8_t>& part = media_.partial[channel];
    std::vector<std::uint8_t> b = ParamBytes(c);
    // The first packet of a frame starts with the 4 extra bytes that Packets also adds; an empty
    // buffer marks that packet.
    const std::size_t skip = part.empty() ? std::min<std::size_t>(4, b.size()) : 0;
    part.insert(part.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
    if (c.fcode == 0x9403) {
      if (media_.converting[channel])
        for (const CsmeRecord& p : Packets(part)) send(p, 0);
      // The frame is moved away here, so the echo above has to read it first.
      media_.played[channel].push_back(std::move(part));
      media_.partial.erase(channel);
    }
  }
}

// Returns the word this record should carry and counts the use. A match replaces even a status
// another failure has set; other records get their status back unchanged.
std::uint16_t DspSim::FcodeFailure(const CsmeRecord& c, std::uint16_t status) {
  if (media_.fail_count == 0 || c.fcode != media_.fail_fcode) return status;
  if (media_.fail_skip > 0) {
    --media_.fail_skip;
    return status;
  }
  --media_.fail_count;
  return media_.fail_word;
}

// With skip 2 the first two records of fcode pass, the third carries word and later ones pass
// again. One failure is held at a time, so a second call replaces the first.
void DspSim::FailFcode(std::uint16_t fcode, std::uint16_t word, unsigned skip) {
  std::lock_guard lk(mu_);
  media_.fail_fcode = fcode;
  media_.fail_word = word;
  media_.fail_skip = skip;
  media_.fail_count = 1;
}

void DspSim::SetCidComplete(bool on, unsigned delay_ms) {
  std::lock_guard lk(mu_);
  media_.cid_on = on;
  // Capped so that the stored value is the one Queue will use.
  media_.cid_delay_ms = std::min(delay_ms, kMaxDelayMs);
}

void DspSim::SetToneComplete(bool on, unsigned delay_ms) {
  std::lock_guard lk(mu_);
  media_.tone_on = on;
  media_.tone_delay_ms = std::min(delay_ms, kMaxDelayMs);
}

void DspSim::SetSmsComplete(bool on, unsigned delay_ms) {
  std::lock_guard lk(mu_);
  media_.sms_on = on;
  media_.sms_delay_ms = std::min(delay_ms, kMaxDelayMs);
}

// Takes effect with the next 0x9400 command in mode 1. The sizes are not checked here; the
// "record" control command does that before calling.
void DspSim::SetRecordFrames(unsigned frame_len, unsigned count, unsigned declared_len) {
  std::lock_guard lk(mu_);
  media_.rec_len = frame_len;
  media_.rec_count = count;
  media_.rec_declared = declared_len;
}

int DspSim::RaiseFax(std::uint16_t channel, std::string_view kind) {
  struct Kind {
    const char* name;
    std::uint16_t fcode, p0;
  };
  // The function code and first parameter for each kind; the other three parameters are 0.
  static constexpr Kind kKinds[] = {{"cng", 0x800D, 0x20},    {"v21", 0x800D, 0x22},    {"ans", 0x800D, 0x10},
                                    {"rcng", 0x805C, 0x2403}, {"rans", 0x805C, 0x2003}, {"udptl", 0x805C, 5}};
  for (const Kind& k : kKinds) {
    if (kind != k.name) continue;
    const std::uint16_t params[] = {k.p0, 0, 0, 0};
    return Raise(channel, 2, kTypeIndication, k.fcode, params);
  }
  return -1;
}

// Returns copies, oldest frame first, or an empty list for a channel that has played nothing.
std::vector<std::vector<std::uint8_t>> DspSim::Played(std::uint16_t channel) const {
  std::lock_guard lk(mu_);
  auto it = media_.played.find(channel);
  return it == media_.played.end() ? std::vector<std::vector<std::uint8_t>>{} : it->second;
}

DspSim::IpState DspSim::Ip() const {
  std::lock_guard lk(mu_);
  return media_.ip;
}

// --- the gateway's own queries, the PHYs, port indications -------------

void DspSim::SetVersionText(std::string text) {
  // An overlong text is cut without an error.
  if (text.size() > kMaxVersionText) text.resize(kMaxVersionText);
  std::lock_guard lk(mu_);
  version_ = std::move(text);
}

std::string DspSim::VersionText() const {
  std::lock_guard lk(mu_);
  return version_;
}

// Called with mu_ held (from Apply) or not (tests): reads version_ only.
std::string DspSim::VersionLines() const { return "DSP\r" + version_ + "\rSIMULATED MSP\rTKRB BOARD\r"; }

DspSim::Stats DspSim::Statistics() const {
  std::lock_guard lk(mu_);
  return stats_;
}

// Sent as a device indication, on channel 0xFFFF rather than on a voice channel.
int DspSim::RaiseLink(bool up) {
  const std::uint16_t p[] = {static_cast<std::uint16_t>(up ? 1 : 0)};
  return Raise(0xFFFF, 6, kTypeIndication, 0x9333, p);
}

// Finds the channel whose timeslot is the port; the first match wins. *channel is left alone when
// there is none.
bool DspSim::ChannelOfPort(unsigned port, std::uint16_t* channel) const {
  std::lock_guard lk(mu_);
  for (const auto& [n, c] : channels_) {
    if (c.timeslot != port) continue;
    *channel = n;
    return true;
  }
  return false;
}

// Milliseconds since epoch_, cut to 32 bits, so the value wraps after about 49 days.
std::uint32_t DspSim::Millis() const {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_).count());
}

// Like Raise, but with a delay, and parameters that do not fit the length byte are refused: 123
// words give length 254 and pass, 124 do not.
int DspSim::RaiseAfter(unsigned delay_ms, std::uint16_t channel, std::uint8_t cls, std::uint8_t type,
                       std::uint16_t fcode, std::span<const std::uint16_t> params) {
  CsmeSockAddr to;
  {
    std::lock_guard lk(mu_);
    if (!have_host_) return -1;
    to = host_;
  }
  if (params.size() + 2 > kCsmeMaxWords || 8 + 2 * params.size() > 254) return -1;
  CsmeRecord r;
  r.cls = cls;
  r.type = type;
  r.fcode = fcode;
  r.length = static_cast<std::uint8_t>(8 + 2 * params.size());
  r.word_count = static_cast<std::uint16_t>((Padded(r.length) - 6) / 2);
  for (std::size_t i = 0; i < params.size(); ++i) r.words[i + 1] = params[i];
  to.channel = channel;
  Queue({Answer{EncodeDspDatagram(to, std::span(&r, 1)), delay_ms}});
  return 0;
}

// Needs mu_ held. Judges by the last 0x80B1 command that Apply kept for the channel; an unknown
// channel or one without that option counts as off.
bool DspSim::DetectorOn(std::uint16_t channel) const {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return false;
  auto o = it->second.options.find(0x80B1);
  return o != it->second.options.end() && !o->second.empty() && (o->second[0] & 1) != 0;
}

// Sends a caller-ID block, or holds it until the channel's detector goes on; both return 0. It
// returns -1 for too many bytes or when no host is known yet.
int DspSim::QueueCid(std::uint16_t channel, std::span<const std::uint8_t> bytes, std::uint16_t status, bool now,
                     std::uint8_t type) {
  if (bytes.size() > kMaxCidBytes) return -1;
  // P0 the status, P1 the message type and the length in its high byte,
  // then the bytes.
  std::vector<std::uint8_t> b(4 + bytes.size());
  b[0] = static_cast<std::uint8_t>(status);
  b[1] = static_cast<std::uint8_t>(status >> 8);
  b[2] = type;
  b[3] = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
  const CsmeRecord r = Indication(0x80AD, b.data(), b.size());
  CsmeSockAddr to;
  {
    std::lock_guard lk(mu_);
    if (!have_host_) return -1;
    // The held record has no address yet. Follow supplies channel and host when the detector goes
    // on, so the host known at that time gets it.
    if (!now && !DetectorOn(channel)) {
      cid_waiting_[channel].push_back(r);
      return 0;
    }
    to = host_;
  }
  to.channel = channel;
  Queue({Answer{EncodeDspDatagram(to, std::span(&r, 1)), 0}});
  return 0;
}

// The version, phy and link commands come first because they take no port. The others share the
// lookup that turns the port into a channel.
std::string DspSim::PortControl(const std::vector<std::string>& w) {
  if (w[0] == "version") {
    if (w.size() == 1) return "ok version=" + VersionText() + "\n";
    std::string t = w[1];
    // The text was split at blanks, so its words come back joined by single spaces.
    for (std::size_t i = 2; i < w.size(); ++i) t += " " + w[i];
    SetVersionText(t);
    return "ok\n";
  }
  if (w[0] == "phy") {
    // phy ADDR | phy ADDR REG WORD | phy ADDR link up|down (ADDR, REG decimal, WORD hex)
    unsigned long addr = 0, reg = 0, word = 0;
    if (w.size() < 2 || !Number(w[1], 10, 31, &addr)) return "error usage: dsp phy ADDR [REG WORD | link up|down]\n";
    // DspPhy has no lock of its own, so mu_ covers this whole branch.
    std::lock_guard lk(mu_);
    if (w.size() == 2) {
      const std::string t = phy_.Show(static_cast<unsigned>(addr));
      return t.empty() ? "error no PHY at address " + w[1] + "\n" : "ok " + t + "\n";
    }
    if (w.size() == 4 && w[2] == "link" && (w[3] == "up" || w[3] == "down")) {
      if (!phy_.SetLink(static_cast<unsigned>(addr), w[3] == "up")) return "error no PHY at address " + w[1] + "\n";
      return "ok\n";
    }
    if (w.size() != 4 || !Number(w[2], 10, 31, &reg) || !Number(w[3], 16, 0xFFFF, &word))
      return "error usage: dsp phy ADDR [REG WORD | link up|down]\n";
    if (!phy_.Set(static_cast<unsigned>(addr), static_cast<unsigned>(reg), static_cast<std::uint16_t>(word)))
      return "error no register " + w[2] + " at address " + w[1] + "\n";
    return "ok\n";
  }
  if (w[0] == "link") {
    if (w.size() != 2 || (w[1] != "up" && w[1] != "down")) return "error usage: dsp link up|down\n";
    return RaiseLink(w[1] == "up") == 0 ? "ok\n" : "error no host has sent a command yet\n";
  }
  // The port commands: PORT decimal, the rest hex.
  unsigned long port = 0;
  std::uint16_t ch = 0;
  if (w.size() < 2 || !Number(w[1], 10, 255, &port))
    return "error usage: dsp " + w[0] + " PORT ... (PORT decimal, the rest hex)\n";
  // From here on ch is the channel on that timeslot; a port without one is refused before the
  // command's own words are read.
  if (!ChannelOfPort(static_cast<unsigned>(port), &ch)) return "error no channel on timeslot " + w[1] + "\n";
  if (w[0] == "detect") {
    // detect PORT TONE [MS]: the tone report, and with MS its end (0xFF)
    unsigned long tone = 0, ms = 0;
    if (w.size() < 3 || w.size() > 4 || !Number(w[2], 16, 0xFFFF, &tone) ||
        (w.size() == 4 && !Number(w[3], 10, kMaxDelayMs, &ms)))
      return "error usage: dsp detect PORT TONE [MS]\n";
    // Both reports are timed from this one reading. With t0 5000 and MS 100 the start carries
    // 5000, and the end carries 5100 and leaves 100 ms later. Times go low word first.
    const std::uint32_t t0 = Millis();
    const std::uint16_t start[] = {static_cast<std::uint16_t>(tone), static_cast<std::uint16_t>(t0),
                                   static_cast<std::uint16_t>(t0 >> 16), 0};
    if (RaiseAfter(0, ch, 2, kTypeIndication, 0x800D, start) != 0) return "error no host has sent a command yet\n";
    if (w.size() == 4) {
      const std::uint32_t t1 = t0 + static_cast<std::uint32_t>(ms);
      const std::uint16_t end[] = {0xFF, static_cast<std::uint16_t>(t1), static_cast<std::uint16_t>(t1 >> 16), 0};
      // The result is not looked at, because the first report has already shown that a host is
      // known.
      RaiseAfter(static_cast<unsigned>(ms), ch, 2, kTypeIndication, 0x800D, end);
    }
    return "ok\n";
  }
  if (w[0] == "ind") {
    // ind PORT FCODE [PARAM...]
    unsigned long fc = 0;
    // 100 parameters stay well within what RaiseAfter accepts.
    if (w.size() < 3 || !Number(w[2], 16, 0xFFFF, &fc) || w.size() - 3 > 100)
      return "error usage: dsp ind PORT FCODE [PARAM...]\n";
    std::vector<std::uint16_t> params;
    for (std::size_t i = 3; i < w.size(); ++i) {
      unsigned long v;
      if (!Number(w[i], 16, 0xFFFF, &v)) return "error bad parameter word: " + w[i] + "\n";
      params.push_back(static_cast<std::uint16_t>(v));
    }
    if (RaiseAfter(0, ch, 2, kTypeIndication, static_cast<std::uint16_t>(fc), params) != 0)
      return "error no host has sent a command yet\n";
    return "ok\n";
  }
  // cidrx PORT BYTES... [status=WORD] [type=BYTE] [now]
  std::vector<std::uint8_t> bytes;
  unsigned long status = 0, type = 0;
  bool now = false;
  // Options and bytes may be mixed in any order; the bytes keep theirs. An option with nothing
  // after its "=" is refused, since Number takes no empty text.
  for (std::size_t i = 2; i < w.size(); ++i) {
    unsigned long v = 0;
    if (w[i] == "now") now = true;
    else if (w[i].rfind("type=", 0) == 0) {
      if (!Number(w[i].substr(5), 16, 0xFF, &type)) return "error bad type: " + w[i] + "\n";
    } else if (w[i].rfind("status=", 0) == 0) {
      if (!Number(w[i].substr(7), 16, 0xFFFF, &status)) return "error bad status: " + w[i] + "\n";
    } else if (Number(w[i], 16, 0xFF, &v)) bytes.push_back(static_cast<std::uint8_t>(v));
    else return "error bad byte: " + w[i] + "\n";
  }
  if (bytes.empty() || bytes.size() > kMaxCidBytes)
    return "error usage: dsp cidrx PORT BYTES... [status=WORD] [type=BYTE] [now] (1 to 242 bytes)\n";
  if (QueueCid(ch, bytes, static_cast<std::uint16_t>(status), now, static_cast<std::uint8_t>(type)) != 0) return "error no host has sent a command yet\n";
  return "ok\n";
}

// --- network management statistics ---------------------------------------

bool DspSim::ApplyNms(const CsmeRecord& c, std::uint16_t channel, std::uint16_t* status,
                      std::vector<std::uint16_t>* extra) {
  // Returns true when the record was a statistics query, which tells Apply to stop there. The
  // counters take the status place too, so a nonzero status is data here and not a refusal.
  if (c.cls == 5 && c.type == 0x20 && c.fcode == 0) {
    // IP statistics: the counters, low word first, from the status word on.
    std::vector<std::uint16_t> w;
    for (std::uint32_t x : ipstat_) {
      w.push_back(static_cast<std::uint16_t>(x));
      w.push_back(static_cast<std::uint16_t>(x >> 16));
    }
    *status = w[0];
    extra->assign(w.begin() + 1, w.end());
    return true;
  }
  if (c.cls != 1 || (c.type != 0x0E && c.type != 0x0F) || c.fcode != 0) return false;
  // Type 0x0F asks for the fax record and 0x0E for the voice one; they differ in size and are kept
  // in separate maps.
  const bool fax = c.type == 0x0F;
  const std::size_t size = fax ? kNmsFaxReply : kNmsVoiceReply;
  auto& m = fax ? nms_fax_ : nms_voice_;
  auto it = m.find(channel);
  // A channel with nothing set answers a full-size record of zeros, and the lookup adds no entry
  // for it.
  std::vector<std::uint8_t> bytes = it != m.end() ? it->second : std::vector<std::uint8_t>(size, 0);
  // The record: header, reserved word, the status word at 8, the rest.
  *status = static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
  extra->clear();
  // Byte 10 starts extra[0], byte 12 extra[1], and so on, up to the size of the reply.
  for (std::size_t at = 10; at + 1 < size; at += 2)
    extra->push_back(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
  return true;
}

// offset counts from the start of the answer record. Below 8 lie the header and the reserved word,
// which cannot be set; a range reaching past the reply is refused as a whole.
int DspSim::SetNmsStats(std::uint16_t channel, bool fax, std::size_t offset, std::span<const std::uint32_t> words) {
  const std::size_t size = fax ? kNmsFaxReply : kNmsVoiceReply;
  if (offset < 8 || offset + 4 * words.size() > size) return -1;
  std::lock_guard lk(mu_);
  auto& m = fax ? nms_fax_ : nms_voice_;
  auto& bytes = m[channel];
  // Zero-fills the record when it is new; later calls keep what earlier ones set at other offsets.
  bytes.resize(size, 0);
  // Low byte first, as ApplyNms reads it: 0x00010002 at offset 12 is answered as extra[1] 2 and
  // extra[2] 1.
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) bytes[offset + 4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  return 0;
}

std::string DspSim::NmsControl(const std::vector<std::string>& w) {
  // stats CHANNEL voice|fax OFFSET VALUE... (channel hex, the rest decimal)
  unsigned long ch = 0, off = 0;
  const char* usage = "error usage: dsp stats CHANNEL voice|fax OFFSET VALUE... (channel hex)\n";
  // At least one value is needed and at most 64 are taken. Whether they fit the reply is left to
  // SetNmsStats, which knows its size.
  if (w.size() < 5 || !Number(w[1], 16, 0xFFFF, &ch) || (w[2] != "voice" && w[2] != "fax") ||
      !Number(w[3], 10, 255, &off) || w.size() - 4 > 64)
    return usage;
  std::vector<std::uint32_t> words;
  for (std::size_t i = 4; i < w.size(); ++i) {
    unsigned long v = 0;
    if (!Number(w[i], 10, 0xFFFFFFFFul, &v)) return usage;
    words.push_back(static_cast<std::uint32_t>(v));
  }
  if (SetNmsStats(static_cast<std::uint16_t>(ch), w[2] == "fax", off, words) != 0)
    return "error offset outside the reply\n";
  return "ok\n";
}

int DspSim::SetIpStats(std::size_t index, std::span<const std::uint32_t> values) {
  // The test is written as a subtraction so that a large count cannot overflow a sum; the first
  // condition keeps the subtraction from wrapping.
  if (index > kIpStatCounters || values.size() > kIpStatCounters - index) return -1;
  std::lock_guard lk(mu_);
  // Counters outside the given range keep their values.
  std::copy(values.begin(), values.end(), ipstat_.begin() + static_cast<std::ptrdiff_t>(index));
  return 0;
}

// Unlike in "stats", both the index and the values are read as hex.
std::string DspSim::IpStatControl(const std::vector<std::string>& w) {
  // ipstat INDEX VALUE... (hex)
  const char* usage = "error usage: dsp ipstat INDEX VALUE... (hex, index 0 to 16)\n";
  unsigned long index = 0;
  if (w.size() < 3 || !Number(w[1], 16, kIpStatCounters - 1, &index)) return usage;
  std::vector<std::uint32_t> values;
  for (std::size_t i = 2; i < w.size(); ++i) {
    unsigned long v = 0;
    if (!Number(w[i], 16, 0xFFFFFFFFul, &v)) return usage;
    values.push_back(static_cast<std::uint32_t>(v));
  }
  // The index has been checked above, so a refusal here means there were too many values after it.
  if (SetIpStats(index, values) != 0) return "error past the last counter\n";
  return "ok\n";
}

}  // namespace board::sim
