/*
 * Runs both ends of a NAT probe: it sends test requests and follows their answers, and it serves
 * the requests of others. ptStunOnPacket takes received packets in and hands them to OnRequest,
 * OnResponse or OnError, while ptStunTimeout and ptStunOnGiveUp end a test that got no answer. All
 * of them work on one record, g_p, under g_mu; they fill a Note while holding the lock and post it
 * after release, because ptStunNotify and ptStunSendRequest take g_mu themselves. The payload
 * builders and parsers at the end touch no shared state. ptCodecInit has to run before probes,
 * since it resets the record and opens the queue that notices go to.
 */
#include "transport/pt_stun.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "transport/pt_auth_keys.h"
#include "transport/pt_disc.h"
#include "transport/pt_msg.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_timer.h"

namespace {

using Byte = std::uint8_t;

std::mutex g_auth_lock;
// Set once the keys are loaded; until then ptCodecAuthLock refuses to take the lock.
std::atomic<bool> g_codec_ready{false};
// Atomic because Post reads it without holding g_mu; a negative value means no handle is open.
std::atomic<PtMsgQHandle> g_app_handle{-1};

// Probe server port of a partner: answers from "the other port".
constexpr std::uint16_t kPartnerPort = PT_MCAST_PORT;
// Bounds each payload buffer here. The largest payload built is a response with all five
// addresses, 2 + 5 * 10 = 52 bytes.
constexpr int kMaxPayload = 64;

struct Addr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
};

// The probe state. g_mu guards all of it; it is never held while sending
// (the send path takes the send lock and may call back into the give-up).
// Lock order: send lock, then g_mu, then the timer lock.
struct Probe {
  // Slots 0 to 4 belong to the tests; the extra one holds the overall state, so index 5 reads or
  // writes that state.
  std::uint32_t slots[PT_STUN_TESTS + 1] = {};  // [5] is STUNProcState
  std::uint8_t mode = 0;
  std::uint8_t test = PT_STUN_NO_TEST;
  Addr mapped, partner;
  // The stated address is what the sender wrote in its payload, the src address is where the
  // packet came from. A difference between the two IPs shows translation on the way.
  Addr req_stated, req_src;   // last request seen as server
  Addr ans_stated, ans_src;   // last answer seen as client
  Addr last_resp;
  std::uint16_t last_error = 0;
  std::uint8_t notify = 0;
  std::int32_t timer = PT_TIMER_NONE;
  // The server of the current or last probe: answers count only from it.
  std::uint32_t server_ip = 0;
  // Stays false from a reset until the first start, so that no answer can match a server_ip that
  // is merely still 0.
  bool probed = false;
};

std::mutex g_mu;
Probe g_p;
std::atomic<std::uint8_t> g_check{0};

// The caller must hold g_mu for as long as it uses the returned reference.
std::uint32_t& State() { return g_p.slots[PT_STUN_TESTS]; }
// With no test running, test is 5 and this is the same slot as State(). Code that sets both must
// therefore write CurSlot() first and State() last, or the slot value would stay behind as the
// overall state.
std::uint32_t& CurSlot() { return g_p.slots[g_p.test <= PT_STUN_TESTS ? g_p.test : PT_STUN_TESTS]; }

std::uint16_t Be16(const Byte* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened to unsigned before the shift: a plain byte promotes to int, and 0x80 or
// more shifted by 24 would run into the sign bit.
std::uint32_t Be32(const Byte* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(Byte* p, std::uint16_t v) {
  p[0] = static_cast<Byte>(v >> 8);
  p[1] = static_cast<Byte>(v);
}
void PutBe32(Byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (24 - 8 * i));
}

// ptOptFindTlv ends its walk at a tag not listed here, so a new element type must be added before
// anything placed behind it can be found.
bool KnownTag(Byte t) {
  switch (t) {
    case PT_OPT_TLV_SOURCE:
    case PT_OPT_TLV_DEST:
    case PT_OPT_TLV_ORIGIN:
    case PT_OPT_TLV_CHANGE:
    case PT_OPT_TLV_MAPPED:
    case PT_OPT_TLV_PARTNER:
    case PT_OPT_TLV_RESP_ORIGIN:
    case PT_OPT_TLV_ERROR:
      return true;
    default:
      return false;
  }
}

// A notice to post once g_mu is released.
struct Note {
  bool post = false;
  std::uint8_t src_obj = 0;
  std::uint32_t code = 0;
  Addr addr;
};

// Call with g_mu released: ptStunNotify locks it again and the mutex is not recursive. A default
// Note posts nothing, so callers may pass one on unconditionally.
void Post(const Note& n) {
  if (n.post) ptStunNotify(g_app_handle.load(), n.src_obj, n.code, n.addr.ip, n.addr.port);
}

// Under g_mu.
void StopTimerLocked() {
  if (g_p.timer != PT_TIMER_NONE) ptTimerStop(g_p.timer);
  g_p.timer = PT_TIMER_NONE;
}

// Under g_mu: the probe ends failed; the mapped address is forgotten.
Note FailLocked(std::uint32_t slot_value, std::uint32_t note_code, std::uint8_t src_obj) {
  // The order matters. When no test is running this write lands in the overall state, and the
  // State() write below then replaces it with the failed value.
  CurSlot() = slot_value;
  g_p.test = PT_STUN_NO_TEST;
  State() = PT_STUN_FAILED;
  g_p.mapped = {};
  return {g_p.notify != 0, src_obj, note_code, {}};
}

// Under g_mu: test 4 of mode 1 ended without an answer; test 0's mapped
// address stands and the probe is done.
Note EndTest4Locked(std::uint32_t slot_value) {
  // Only the slot tells how test 4 ended: it holds 32 for no answer or 64 for a failed send, while
  // the overall state is 16, done, in both cases.
  g_p.slots[4] = slot_value;
  g_p.test = PT_STUN_NO_TEST;
  State() = PT_STUN_DONE;
  return {g_p.notify != 0, 4, PT_STUN_NOTE_TIMEOUT, g_p.mapped};
}

// Both values must say running, so a late event that finds the probe ended, reset or disabled is
// recognised and ignored by the callers that test this.
bool RunningLocked() { return State() == PT_STUN_RUNNING && CurSlot() == PT_STUN_SLOT_RUNNING; }

// Builds the queue message of a probe send and hands it to the send path.
int SendPayload(std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code, std::uint32_t dest_ip,
                std::uint16_t dest_port, const Byte* payload, int plen, bool from_group_port) {
  // Ten bytes hold the address block in full; the message buffer below is sized from it plus the
  // largest payload, so plen must not exceed kMaxPayload.
  Byte addr[10];
  ptAddrTlvBuild(addr, dest_ip, dest_port);
  alignas(4) Byte msg[PT_MSG_HDR_SIZE + PT_MSG_ADDR_DATA_FIXED + sizeof addr + kMaxPayload];
  const int n = ptMsgBuildAddrData(msg, code, addr, sizeof addr, payload, static_cast<std::uint16_t>(plen));
  if (n < 0 || ptMsgSetHeader(msg, src_obj, kind, static_cast<unsigned>(n)) != 0) return -1;
  return ptPktSend(msg, PT_PKT_F_OPTION | PT_PKT_F_REQ_ACK, from_group_port ? PT_SEND_OPT_MCAST_SOCK : 0);
}

// Arms the time-out of the test that was just sent, unless its outcome is
// already known (the answer may beat this thread).
void ArmTimeout(std::uint8_t mode, std::uint8_t test, std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(g_mu);
  StopTimerLocked();
  if (g_p.mode != mode || g_p.test != test || !RunningLocked()) return;
  int result = 0;
  // The value carries mode and test for the callback to compare, so mode 1 with test 4 becomes
  // 0x10004. Since g_mu is held, a callback on another thread waits until the new id is stored.
  g_p.timer = ptTimerStart(ms, static_cast<std::uint32_t>(mode) << 16 | test, nullptr, -1, ptStunTimeout,
                           PT_TIMER_KIND_PLAIN, &result);
}

// Payload view of a received packet: the option payload, bounded by both
// the header's length and the bytes received.
bool PayloadOf(const Byte* pkt, std::size_t len, const Byte** pay, int* plen) {
  // Asking for two bytes behind the header lets the family byte be read here and the type byte in
  // ptStunOnPacket.
  if (!pkt || len < static_cast<std::size_t>(PT_PKT_HDR_SIZE) + 2) return false;
  std::size_t n = Be16(pkt + 4);
  // The smaller length wins: if the header says 40 but only 30 payload bytes arrived, n is 30; if
  // it says 22 and 30 arrived, the last 8 are ignored.
  if (n > len - PT_PKT_HDR_SIZE) n = len - PT_PKT_HDR_SIZE;
  if (n < 2 || pkt[PT_PKT_HDR_SIZE] != PT_STUN_FAMILY) return false;
  *pay = pkt + PT_PKT_HDR_SIZE;
  *plen = static_cast<int>(n);
  return true;
}

// Serves a request. Error bits are gathered first and sent back in one error answer; otherwise the
// request is either passed to the partner or answered from here.
int OnRequest(const Byte* pay, int plen, Addr src) {
  std::uint16_t err = 0;
  Addr stated, dest, origin;
  std::uint16_t flags = 0;
  const bool has_src = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_SOURCE, &stated.ip, &stated.port);
  const bool has_dest = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_DEST, &dest.ip, &dest.port);
  const bool has_origin = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_ORIGIN, &origin.ip, &origin.port);
  const bool has_flags = ptOptChangeTlvParse(pay, plen, &flags);
  const std::uint32_t own = g_dwPtOwnIp.load();
  Addr partner;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (has_src) {
      g_p.req_stated = stated;
      g_p.req_src = src;
    } else {
      // Both addresses are cleared together, so ptStunIsRequesterNatted compares equal values and
      // reports 0 for a request without a source element.
      g_p.req_stated = {};
      g_p.req_src = {};
      err |= PT_STUN_ERR_NO_SOURCE;
    }
    g_p.last_resp = has_dest ? dest : Addr{};
    // Copied out because the sends below must run without g_mu; a concurrent ptStunSetPartner then
    // affects only later requests.
    partner = g_p.partner;
  }
  if (!has_origin) origin = {};
  // A relayed request must not name this host as requester, nor come from this host itself.
  if (origin.ip != 0 && (origin.ip == own || src.ip == own)) err |= PT_STUN_ERR_BAD_REQUEST;
  if (!has_flags) flags = 0;
  if (flags > 3)
    err |= PT_STUN_ERR_BAD_REQUEST;
  else if ((flags & PT_STUN_CHANGE_ADDR) && partner.ip == 0)
    err |= PT_STUN_ERR_NO_PARTNER;
  // The bits add up: a request with no source element that also wants another address while no
  // partner is set gets 2 | 8 = 10.
  if (err) return ptStunSendError(src.ip, src.port, err, false);

  // True only for flags equal to 2. The answer then leaves through the multicast socket instead of
  // the usual one.
  const bool other_port = flags == PT_STUN_CHANGE_PORT;
  if (origin.ip == 0) {
    // The address bit is removed before relaying, so the partner answers by itself: flags 3 become
    // 2 and flags 1 become 0. The requester's address travels along as origin.
    if (flags & PT_STUN_CHANGE_ADDR)
      return ptStunSendRequest(partner.ip, partner.port, src.ip, src.port,
                               static_cast<std::uint16_t>(flags & ~PT_STUN_CHANGE_ADDR), false);
    // The mapped address is the source seen on the packet, which is how the requester learns what
    // its address looks like from outside.
    return ptStunSendResponse(src.ip, src.port, src.ip, src.port, partner.ip, kPartnerPort, 0, 0, other_port);
  }
  // A request that already has an origin has been relayed once; this keeps it from being relayed
  // again.
  if (flags & PT_STUN_CHANGE_ADDR) return ptStunSendError(src.ip, src.port, PT_STUN_ERR_BAD_REQUEST, false);
  return ptStunSendResponse(origin.ip, origin.port, src.ip, src.port, partner.ip, kPartnerPort, origin.ip,
                            origin.port, other_port);
}

// The answer's own and destination elements, recorded as the last answer.
// Under g_mu. False without element 1.
bool RecordAnswerLocked(const Byte* pay, int plen, Addr src) {
  Addr stated, dest;
  const bool has_src = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_SOURCE, &stated.ip, &stated.port);
  // Without a source element both addresses become zero, so an answer from an earlier probe cannot
  // be mistaken for this one.
  g_p.ans_stated = has_src ? stated : Addr{};
  g_p.ans_src = has_src ? src : Addr{};
  g_p.last_resp = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_DEST, &dest.ip, &dest.port) ? dest : Addr{};
  return has_src;
}

// Moves the probe on after an answer. Mode 1 goes from test 0 to test 4; modes 0 and 2 end with
// test 0. An answer lacking its source, mapped or partner element fails the probe.
int OnResponse(const Byte* pay, int plen, Addr src) {
  Note note;
  bool send_test4 = false;
  std::uint8_t mode = 0;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!RecordAnswerLocked(pay, plen, src)) {
      CurSlot() = PT_STUN_SLOT_FAILED;
      State() = PT_STUN_FAILED;
    }
    Addr mapped, partner;
    const bool has_mapped = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_MAPPED, &mapped.ip, &mapped.port);
    const bool has_partner = ptOptAddrTlvParse(pay, plen, PT_OPT_TLV_PARTNER, &partner.ip, &partner.port);
    if (!has_mapped || !has_partner) {
      CurSlot() = PT_STUN_SLOT_FAILED;
      State() = PT_STUN_FAILED;
    }
    mode = g_p.mode;
    // False if an element was missing above, because the state is already failed by then. It is
    // also false for an answer after the probe is done, which then changes no state and posts
    // nothing.
    if (RunningLocked()) {
      if (g_p.test == 0) {
        // Mode 2 defines no further tests: its test 0 ends it as in mode 0.
        g_p.mapped = mapped;
        g_p.slots[0] = PT_STUN_SLOT_ANSWERED;
        if (mode == 1) {
          // The new test is set up under the lock, before its request goes out, so an answer or
          // give-up arriving during the send finds test 4 running.
          g_p.test = 4;
          g_p.slots[4] = PT_STUN_SLOT_RUNNING;
          g_p.server_ip = src.ip;
          send_test4 = true;
        } else {
          if (mode == 2)
            for (int i = 1; i < PT_STUN_TESTS; ++i) g_p.slots[i] = PT_STUN_SLOT_UNUSED;
          g_p.test = PT_STUN_NO_TEST;
          State() = PT_STUN_DONE;
          note = {g_p.notify != 0, 5, PT_STUN_NOTE_ANSWER, g_p.mapped};
        }
      } else if (mode == 1 && g_p.test == 4) {
        // Only the arrival of this answer counts; the address reported stays the one learnt from
        // test 0.
        g_p.slots[4] = PT_STUN_SLOT_ANSWERED;
        g_p.test = PT_STUN_NO_TEST;
        State() = PT_STUN_DONE;
        note = {g_p.notify != 0, 5, PT_STUN_NOTE_ANSWER, g_p.mapped};
      } else {
        CurSlot() = PT_STUN_SLOT_FAILED;
        State() = PT_STUN_FAILED;
      }
    }
    // Collects all failures of this call in one place, so a single notice is posted and a planned
    // test 4 is dropped.
    if (CurSlot() == PT_STUN_SLOT_FAILED || State() == PT_STUN_FAILED) {
      note = FailLocked(PT_STUN_SLOT_FAILED, PT_STUN_NOTE_ANSWER, 5);
      send_test4 = false;
      rc = -1;
    }
  }
  Post(note);
  // Asks the same server to answer from its other port. The answer keeps the server's IP and so
  // passes the source check in ptStunOnPacket.
  if (send_test4 && ptStunSendRequest(src.ip, src.port, 0, 0, PT_STUN_CHANGE_PORT, false) != 0) {
    Note n;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Checked again because the lock was released for the send and a give-up may have ended test
      // 4 meanwhile. A failed send still leaves the probe done with test 0's address.
      if (g_p.mode == mode && g_p.test == 4 && RunningLocked()) n = EndTest4Locked(PT_STUN_SLOT_FAILED);
    }
    Post(n);
  }
  return rc;
}

int OnError(const Byte* pay, int plen, Addr src) {
  Note note;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    RecordAnswerLocked(pay, plen, src);
    std::uint16_t code = 0;
    // Without an error element the previous code stays; ptStunStart sets it to 0 for each new
    // probe.
    if (ptOptErrorTlvParse(pay, plen, &code)) g_p.last_error = code;
    note = FailLocked(PT_STUN_SLOT_FAILED, PT_STUN_NOTE_ANSWER, 5);
  }
  Post(note);
  return 0;
}

}  // namespace

// --- getters and setters ------------------------------------------------

std::uint8_t ptStunIsEnabled() { return g_check.load(); }

// Changes only the switch, not the probe state. ptStunReset has to follow to bring the two in
// line, whereas ptStunEnable sets both.
void ptStunSetCheck(std::uint8_t on) { g_check.store(on ? 1 : 0); }

int ptStunGetMappedAddr(std::uint32_t* ip, std::uint16_t* port) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (ip) *ip = g_p.mapped.ip;
  if (port) *port = g_p.mapped.port;
  // A failed probe also returns 0, so callers must look at the address or the state as well;
  // FailLocked sets the address to zero.
  return g_check.load() && (State() == PT_STUN_DONE || State() == PT_STUN_FAILED) ? 0 : -1;
}

int ptStunIsPeerNatted() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Compares IPs only, so a translation that changes just the port is not seen. It is 0 before any
  // answer, as both are zero.
  return g_p.ans_stated.ip != g_p.ans_src.ip ? 1 : 0;
}

std::uint32_t ptStunGetState() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_check.load() ? State() : PT_STUN_DISABLED;
}

void ptStunGetLastRespAddr(std::uint32_t* ip, std::uint16_t* port) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (ip) *ip = g_p.last_resp.ip;
  if (port) *port = g_p.last_resp.port;
}

void ptStunSetLastRespIp(std::uint32_t ip) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_p.last_resp.ip = ip;
}

// Replaces the whole record, including the partner and the notify switch, so ptStunSetPartner and
// ptStunSetNotify must be called after it to last. The timer is stopped first because its id is
// lost with the old record.
void ptStunReset() {
  std::lock_guard<std::mutex> lock(g_mu);
  StopTimerLocked();
  g_p = Probe{};
  for (int i = 0; i < PT_STUN_TESTS; ++i) g_p.slots[i] = PT_STUN_SLOT_RESET;
  State() = g_check.load() ? PT_STUN_IDLE : PT_STUN_DISABLED;
}

void ptStunEnable(std::uint8_t on) {
  std::lock_guard<std::mutex> lock(g_mu);
  const std::uint8_t v = on ? 1 : 0;
  // Enabling twice returns here, so it does not throw a running probe back to idle.
  if (v == g_check.load()) return;
  State() = v ? PT_STUN_IDLE : PT_STUN_DISABLED;
  g_check.store(v);
}

void ptStunSetNotify(std::uint8_t on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_p.notify = on ? 1 : 0;
}

void ptStunSetMappedAddr(std::uint32_t ip, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_p.mapped = {ip, port};
}

void ptStunSetPartner(std::uint32_t ip, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_p.partner = {ip, port};
}

namespace {
// The caller must hold g_mu, since the return value depends on State().
int GetPair(const Addr& stated, const Addr& src, std::uint32_t* stated_ip, std::uint16_t* stated_port,
            std::uint32_t* src_ip, std::uint16_t* src_port) {
  // Both port outputs receive the source port.
  if (stated_ip) *stated_ip = stated.ip;
  if (stated_port) *stated_port = src.port;
  if (src_ip) *src_ip = src.ip;
  if (src_port) *src_port = src.port;
  return g_check.load() && (State() == PT_STUN_DONE || State() == PT_STUN_FAILED) ? 0 : -1;
}
}  // namespace

int ptStunGetLastRequest(std::uint32_t* stated_ip, std::uint16_t* stated_port, std::uint32_t* src_ip,
                         std::uint16_t* src_port) {
  std::lock_guard<std::mutex> lock(g_mu);
  return GetPair(g_p.req_stated, g_p.req_src, stated_ip, stated_port, src_ip, src_port);
}

int ptStunGetLastAnswer(std::uint32_t* stated_ip, std::uint16_t* stated_port, std::uint32_t* src_ip,
                        std::uint16_t* src_port) {
  std::lock_guard<std::mutex> lock(g_mu);
  return GetPair(g_p.ans_stated, g_p.ans_src, stated_ip, stated_port, src_ip, src_port);
}

int ptStunIsRequesterNatted() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_p.req_stated.ip != g_p.req_src.ip ? 1 : 0;
}

std::uint8_t ptStunGetMode() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_p.mode;
}

std::uint32_t ptStunGetTestState(int index) {
  std::lock_guard<std::mutex> lock(g_mu);
  return index >= 0 && index <= PT_STUN_TESTS ? g_p.slots[index] : 1;
}

std::uint16_t ptStunGetLastError() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_p.last_error;
}

std::uint8_t ptStunGetCurrentTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_p.test;
}

std::int32_t ptStunGetTimer() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_p.timer;
}

// --- start, answers, time-out, give-up --------------------------------------

int ptStunStart(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    const std::uint32_t st = State();
    // The check on mode also keeps the table index below in range. A running probe is refused, so
    // at most one exists at a time.
    if (!g_check.load() || mode > 2 || (st != PT_STUN_IDLE && st != PT_STUN_DONE && st != PT_STUN_FAILED))
      return -1;
    // One row for each mode, with 2 for a test to run and 4 for an unused one. Mode 1 thus plans
    // tests 0 and 4; slot 0 is set to running right after the copy.
    static constexpr std::uint32_t kSlots[3][PT_STUN_TESTS] = {
        {2, 4, 4, 4, 4}, {2, 4, 4, 4, 2}, {2, 2, 2, 2, 2}};
    for (int i = 0; i < PT_STUN_TESTS; ++i) g_p.slots[i] = kSlots[mode][i];
    g_p.mode = mode;
    g_p.test = 0;
    g_p.slots[0] = PT_STUN_SLOT_RUNNING;
    State() = PT_STUN_RUNNING;
    g_p.last_error = 0;
    // Set before the request is sent, because the answer may arrive on another thread before the
    // send returns and would be refused without it.
    g_p.server_ip = server_ip;
    g_p.probed = true;
  }
  if (ptStunSendRequest(server_ip, server_port, 0, 0, 0, false) == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  // The send ran without the lock, so the probe is failed only if its test 0 is still the one
  // running. The caller learns of it from the return value; no notice is posted.
  if (g_p.mode == mode && g_p.test == 0 && RunningLocked()) {
    g_p.slots[0] = PT_STUN_SLOT_FAILED;
    State() = PT_STUN_FAILED;
    g_p.test = PT_STUN_NO_TEST;
  }
  return -1;
}

// Requests are served whatever the own probe is doing; answers must first pass the check on the
// probed server. Addresses are turned to host order once, here.
int ptStunOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t src_port) {
  const Byte* pay = nullptr;
  int plen = 0;
  if (!g_check.load() || !PayloadOf(pkt, len, &pay, &plen)) return -1;
  const Addr src{ntohl(src_ip), ntohs(src_port)};
  const Byte type = pay[1];
  if (type == PT_STUN_REQUEST) return OnRequest(pay, plen, src);
  if (type != PT_STUN_RESPONSE && type != PT_STUN_ERROR) return -1;
  {
    // Only the server probed may answer, before anything stops or changes.
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_p.probed || src.ip != g_p.server_ip) return -1;
    StopTimerLocked();
  }
  return type == PT_STUN_RESPONSE ? OnResponse(pay, plen, src) : OnError(pay, plen, src);
}

void ptStunStopTimeout() {
  std::lock_guard<std::mutex> lock(g_mu);
  StopTimerLocked();
}

int ptStunTimeout(std::int32_t id, std::uint32_t value, void* /*object*/) {
  Note note;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A later time-out may be pending in place of this one: keep its id.
    if (g_p.timer == id) g_p.timer = PT_TIMER_NONE;
    // A time-out for a test that has since ended or been followed by another does not match and is
    // dropped.
    if (((value >> 16) & 0xFF) != g_p.mode || (value & 0xFF) != g_p.test || !RunningLocked()) return 0;
    // Losing test 0 fails the probe, as there is no mapped address yet. Losing test 4 still ends
    // it as done.
    if (g_p.test == 0)
      note = FailLocked(PT_STUN_SLOT_NO_ANSWER, PT_STUN_NOTE_TIMEOUT, 4);
    else if (g_p.mode == 1 && g_p.test == 4)
      note = EndTest4Locked(PT_STUN_SLOT_NO_ANSWER);
  }
  Post(note);
  return 0;
}

void ptStunOnGiveUp() {
  // Checked without g_mu, so a give-up costs no lock while the probe is switched off.
  if (!g_check.load()) return;
  Note note;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    StopTimerLocked();
    if (!RunningLocked()) return;
    if (g_p.test == 0)
      note = FailLocked(PT_STUN_SLOT_NO_ANSWER, PT_STUN_NOTE_TIMEOUT, 4);
    else if (g_p.mode == 1 && g_p.test == 4)
      note = EndTest4Locked(PT_STUN_SLOT_FAILED);
  }
  Post(note);
}

// --- senders ------------------------------------------------------------------

PtStunSelf ptStunSelf() {
  const std::uint16_t p = ptSockGetLocalPort();
  // 0xFFFF marks an unreadable port and is passed on as it is; other values come in network order
  // and are converted.
  return {g_dwPtOwnIp.load(), p == 0xFFFF ? p : ntohs(p)};
}

int ptStunSendRequest(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint32_t origin_ip,
                      std::uint16_t origin_port, std::uint16_t change_flags, bool from_group_port) {
  if (change_flags & ~(PT_STUN_CHANGE_ADDR | PT_STUN_CHANGE_PORT)) return -1;
  // Only a first-hand request may ask for another address; OnRequest applies the same rule to
  // relayed requests it receives.
  if ((change_flags & PT_STUN_CHANGE_ADDR) && origin_ip != 0) return -1;
  Byte pay[kMaxPayload];
  const int n = ptStunBuildRequest(pay, sizeof pay, ptStunSelf(), dest_ip, dest_port, origin_ip, origin_port,
                                   change_flags);
  if (n == 0) return -1;
  // The test this request belongs to, taken before an answer can move it on.
  std::uint8_t mode, test;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    mode = g_p.mode;
    test = g_p.test;
  }
  if (SendPayload(0, 2, 24, dest_ip, dest_port, pay, n, from_group_port) != 0) return -1;
  // A relayed request belongs to somebody else's probe and is answered to its origin, so it must
  // not touch the timer of the own one.
  if (origin_ip == 0) {
    ArmTimeout(mode, test,
               (change_flags & PT_STUN_CHANGE_ADDR) ? PT_STUN_TIMEOUT_CHANGE_ADDR_MS : PT_STUN_TIMEOUT_MS);
  }
  return 0;
}

int ptStunSendResponse(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint32_t mapped_ip,
                       std::uint16_t mapped_port, std::uint32_t partner_ip, std::uint16_t partner_port,
                       std::uint32_t origin_ip, std::uint16_t origin_port, bool from_group_port) {
  // An answer without a mapped address would tell the requester nothing, so it is not sent.
  if (mapped_ip == 0) return -1;
  Byte pay[kMaxPayload];
  const int n = ptStunBuildResponse(pay, sizeof pay, ptStunSelf(), dest_ip, dest_port, mapped_ip, mapped_port,
                                    partner_ip, partner_port, origin_ip, origin_port);
  if (n == 0) return -1;
  return SendPayload(5, 3, 32, dest_ip, dest_port, pay, n, from_group_port);
}

int ptStunSendError(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint16_t code, bool from_group_port) {
  Byte pay[kMaxPayload];
  const int n = ptStunBuildError(pay, sizeof pay, ptStunSelf(), dest_ip, dest_port, code);
  if (n == 0) return -1;
  return SendPayload(5, 3, 32, dest_ip, dest_port, pay, n, from_group_port);
}

// --- payloads -----------------------------------------------------------------

int ptOptAddrTlvBuild(std::uint8_t* buf, std::uint8_t tag, std::uint32_t ip, std::uint16_t port) {
  if (!buf) return 0;
  buf[0] = tag;
  buf[1] = PT_OPT_ADDR_LEN;
  buf[2] = 0;
  buf[3] = 1;  // IPv4
  PutBe16(buf + 4, port);
  PutBe32(buf + 6, ip);
  return 2 + PT_OPT_ADDR_LEN;
}

int ptOptChangeTlvBuild(std::uint8_t* buf, std::uint16_t flags) {
  if (!buf) return 0;
  buf[0] = PT_OPT_TLV_CHANGE;
  buf[1] = 2;
  PutBe16(buf + 2, flags);
  return 4;
}

int ptOptErrorTlvBuild(std::uint8_t* buf, std::uint16_t code) {
  if (!buf) return 0;
  buf[0] = PT_OPT_TLV_ERROR;
  buf[1] = 2;
  PutBe16(buf + 2, code);
  return 4;
}

int ptOptFindTlv(const std::uint8_t* payload, int len, std::uint8_t tag) {
  if (!payload) return -1;
  // Three bytes are the least an element with a value can take. For a 22-byte request the walk
  // visits offsets 2 and 12 and stops at 22.
  for (int off = 2; len - off >= 3;) {
    const Byte t = payload[off];
    const int vlen = payload[off + 1];
    // The length is checked before the tag is compared, so a returned offset always has its whole
    // value inside the payload.
    if (!KnownTag(t) || vlen > len - off - 2) return -1;
    if (t == tag) return off;
    off += 2 + vlen;
  }
  return -1;
}

bool ptOptAddrTlvParse(const std::uint8_t* payload, int len, std::uint8_t tag, std::uint32_t* ip,
                       std::uint16_t* port) {
  const int at = ptOptFindTlv(payload, len, tag);
  // On failure the outputs are left untouched; the packet handlers rely on this by starting from
  // zeroed addresses.
  if (at < 0 || payload[at + 1] < PT_OPT_ADDR_LEN) return false;
  const Byte* v = payload + at + 2;
  if (ip) *ip = Be32(v + 4);
  if (port) *port = Be16(v + 2);
  return true;
}

namespace {
// Reads the first two value bytes and ignores further ones; the output is written only on success.
bool Parse16(const std::uint8_t* payload, int len, std::uint8_t tag, std::uint16_t* out) {
  const int at = ptOptFindTlv(payload, len, tag);
  if (at < 0 || payload[at + 1] < 2) return false;
  if (out) *out = Be16(payload + at + 2);
  return true;
}

// Checks the room once for the whole message and returns the offset of the first element. The
// element builders that follow do not check again, so need must cover the largest form.
int Begin(std::uint8_t* buf, int room, int need, std::uint8_t type) {
  if (!buf || room < need) return 0;
  buf[0] = PT_STUN_FAMILY;
  buf[1] = type;
  return 2;
}
}  // namespace

bool ptOptChangeTlvParse(const std::uint8_t* payload, int len, std::uint16_t* flags) {
  return Parse16(payload, len, PT_OPT_TLV_CHANGE, flags);
}

bool ptOptErrorTlvParse(const std::uint8_t* payload, int len, std::uint16_t* code) {
  return Parse16(payload, len, PT_OPT_TLV_ERROR, code);
}

int ptStunBuildRequest(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                       std::uint16_t dest_port, std::uint32_t origin_ip, std::uint16_t origin_port,
                       std::uint16_t change_flags) {
  // 36 is 2 + 3 * 10 + 4, with origin and change flags present. It is required even when they are
  // left out and only 22 bytes are written.
  int n = Begin(buf, room, 36, PT_STUN_REQUEST);
  if (n == 0) return 0;
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_SOURCE, self.ip, self.port);
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_DEST, dest_ip, dest_port);
  if (origin_ip) n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_ORIGIN, origin_ip, origin_port);
  if (change_flags) n += ptOptChangeTlvBuild(buf + n, change_flags);
  return n;
}

int ptStunBuildResponse(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                        std::uint16_t dest_port, std::uint32_t mapped_ip, std::uint16_t mapped_port,
                        std::uint32_t partner_ip, std::uint16_t partner_port, std::uint32_t origin_ip,
                        std::uint16_t origin_port) {
  int n = Begin(buf, room, 52, PT_STUN_RESPONSE);
  if (n == 0) return 0;
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_SOURCE, self.ip, self.port);
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_DEST, dest_ip, dest_port);
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_MAPPED, mapped_ip, mapped_port);
  // Written even when no partner is set and its IP is 0, because OnResponse treats an answer
  // without this element as failed.
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_PARTNER, partner_ip, partner_port);
  if (origin_ip) n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_RESP_ORIGIN, origin_ip, origin_port);
  return n;
}

int ptStunBuildError(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                     std::uint16_t dest_port, std::uint16_t code) {
  // The size is fixed: 2 + 10 + 10 + 4 = 26.
  int n = Begin(buf, room, 26, PT_STUN_ERROR);
  if (n == 0) return 0;
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_SOURCE, self.ip, self.port);
  n += ptOptAddrTlvBuild(buf + n, PT_OPT_TLV_DEST, dest_ip, dest_port);
  n += ptOptErrorTlvBuild(buf + n, code);
  return n;
}

int ptAddrTlvBuild(void* buf, std::uint32_t ip, std::uint16_t port) { return ptAddrTlvIpPort(buf, ip, port); }

int ptStunNotify(PtMsgQHandle handle, std::uint8_t src_obj, std::uint32_t code, std::uint32_t ip,
                 std::uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Read again here because the switch may have been turned off after the Note was filled. The
    // lock ends with this block, before the queue is used.
    if (!g_p.notify) return -1;
  }
  Byte addr[10];
  ptAddrTlvBuild(addr, ip, port);
  if (!ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN)) return -1;
  return ptMsgPostAddrData(handle, src_obj, 3, code, nullptr, 0, addr, sizeof addr) == 0 ? 0 : -1;
}

// --- codec start ----------------------------------------------------------------

int ptCodecInit() {
  ptAuthLoadKeys();
  // Set after the keys are loaded, so whoever gets the authentication lock finds them in place.
  g_codec_ready.store(true);
  ptStunReset();
  ptDiscReset();
  // A second call keeps the handle already open. The result is 0 even if the open fails; the
  // handle then stays negative and a later call tries again.
  if (g_app_handle.load() < 0) g_app_handle.store(ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE, 0));
  return 0;
}

void ptCodecExit() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    StopTimerLocked();
  }
  // The exchange hands the handle to one caller only, so overlapping exits cannot close it twice.
  const PtMsgQHandle h = g_app_handle.exchange(-1);
  if (h >= 0) ptMsgQClose(h);
  g_codec_ready.store(false);
}

PtMsgQHandle ptCodecAppHandle() { return g_app_handle.load(); }

bool ptCodecAuthLock() {
  if (!g_codec_ready.load()) return false;
  g_auth_lock.lock();
  return true;
}

// Takes the result of ptCodecAuthLock instead of reading g_codec_ready again: ptCodecExit may
// clear that flag while the lock is held, and the lock would then never be released.
void ptCodecAuthUnlock(bool taken) {
  if (taken) g_auth_lock.unlock();
}
