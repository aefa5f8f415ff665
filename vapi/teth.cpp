/*
 * Carries frames between the transport layer and the DSP over one shared CSME socket. TETH_Init
 * opens the socket, starts the receive thread and fills the ops table; TETH_Open then builds an
 * address for a device and enters its MAC in a hash table. TETH_Write cuts a frame into command
 * records and sends them as one datagram. The receive thread goes the opposite way: it finds the
 * device id by the sender's MAC, rebuilds a frame and passes it to the callback. Socket, table and
 * callback are globals that both paths use, so TETH_Shutdown joins the thread before it takes them
 * down.
 */
#include "vapi/teth.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/board.h"
#include "platform/ut_os.h"
#include "platform/ut_trace.h"

namespace {

// A node of one bucket's singly linked list. add_eth_deviceId allocates it and EmptyTable frees it
// at shutdown; closing a handle leaves it in place.
struct DevIdEntry {
  DevIdEntry* next;
  std::uint8_t mac[6];
  std::int32_t id;
};

// Must stay in step with the mask 0x3FF (1024 - 1) in Bucket.
constexpr std::size_t kBuckets = 1024;
DevIdEntry* g_table[kBuckets];

std::unique_ptr<board::CsmeService> g_sock;
// Set once the socket and the thread both exist and cleared at shutdown. Open and write test it
// first, which is why they use g_sock without a null check.
bool g_started = false;
GtlReceiveCallback g_callback = nullptr;
// 1 while the receive thread is to run. Atomic because init and shutdown write it while the thread
// polls it.
std::atomic<int> g_run{0};
UtThread* g_thread = nullptr;

// Short slices keep shutdown quick; the whole wait stays within 3 s.
constexpr int kWaitSliceMs = 100;

// The largest body a received datagram makes: every record padded from a
// length byte, and the closing word.
constexpr std::size_t kRcvBodyRoom = std::max<std::size_t>(board::kCsmeMaxRecords * FIFO_Padded(255) + 4,
                                                           board::kCsmeMaxWords * 2 + 6);

// XORs the last two byte pairs of the MAC and keeps 10 bits. For 00:1A:1B:1C:1D:1E that is 0x1B1C
// ^ 0x1D1E = 0x0602, masked to bucket 0x202. The first two bytes don't take part, so MACs
// differing only there share a bucket and are told apart by the full compare.
std::size_t Bucket(const std::uint8_t* m) {
  return (static_cast<unsigned>(m[2] * 256 + m[3]) ^ static_cast<unsigned>(m[4] * 256 + m[5])) & 0x3FF;
}

// Reads next before the node is freed, and leaves each head null so that a later TETH_Init starts
// with an empty table.
void EmptyTable() {
  for (auto& head : g_table) {
    while (head != nullptr) {
      DevIdEntry* n = head->next;
      std::free(head);
      head = n;
    }
  }
}

// The level test comes first, so the arguments are not evaluated for a message below the
// threshold. The do/while makes the macro a single statement that can stand in an unbraced if or
// loop.
#define GTL_TRACE(level, ...) \
  do {                                                               \
    if (UT_TraceLevels[UT_MOD_GTL] <= (level)) UT_Trace(UT_MOD_GTL, (level), __VA_ARGS__); \
  } while (0)

// Prints FIFO frames only, and only at trace level 1 or lower. At most 30 body bytes are shown; a
// null body gives the header fields alone.
void DumpFrame(const GtlMessage* m) {
  if ((m->flags & GTL_FLAG_FIFO) == 0 || UT_TraceLevels[UT_MOD_GTL] > 1) return;
  UT_Trace(UT_MOD_GTL, 1, "msg_id:%04x, param1:%04x, param2:%04x, param3:%04x\n", m->flags, m->buffer_size, m->channel,
           m->reserved);
  const std::uint32_t n = m->body == nullptr ? 0 : std::min<std::uint32_t>(m->body_length, 30);
  for (std::uint32_t i = 0; i < n; ++i) UT_Trace(UT_MOD_GTL, 1, "%02x ", m->body[i]);
  UT_Trace(UT_MOD_GTL, 1, "\n\n");
}

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Adds at the head of the bucket's list. A MAC that is already there counts as success and keeps
// its first id, so opening the same device again doesn't grow the table.
int add_eth_deviceId(const std::uint8_t* mac, std::int32_t device_id) {
  const std::size_t b = Bucket(mac);
  for (DevIdEntry* e = g_table[b]; e != nullptr; e = e->next)
    if (std::memcmp(e->mac, mac, 6) == 0) return 0;
  auto* e = static_cast<DevIdEntry*>(UT_Calloc(1, sizeof(DevIdEntry)));
  if (e == nullptr) return TETH_ERR_NOMEM;
  std::memcpy(e->mac, mac, 6);
  e->id = device_id;
  e->next = g_table[b];
  g_table[b] = e;
  return 0;
}

// Leaves *device_id untouched when the MAC is unknown, so callers must test the result before
// using it.
int eth_deviceId_lookup(const std::uint8_t* mac, std::int32_t* device_id) {
  for (DevIdEntry* e = g_table[Bucket(mac)]; e != nullptr; e = e->next) {
    if (std::memcmp(e->mac, mac, 6) == 0) {
      *device_id = e->id;
      return 0;
    }
  }
  return TETH_ERR_NOT_FOUND;
}

int TETH_Init(GtlReceiveCallback cb, GtlAdapterOps* ops, GtlDevice* /*devices*/, std::uint32_t /*count*/) {
  if (g_started) {
    UT_ErrorLog(UT_MOD_GTL, " TETH_Init : CSME Already Started.....\n");
    return TETH_ERR_STARTED;
  }
  if (cb == nullptr || ops == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " TETH_Init : GTL Call back is NULL.\n");
    return TETH_ERR_NULL;
  }
  g_sock = board::Get().OpenCsme();
  if (g_sock == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Init : CSME Start failed\n");
    return TETH_ERR_START;
  }
  // Callback and run flag are set before the thread is created, since the thread reads both as
  // soon as it runs.
  g_callback = cb;
  g_run.store(1);
  g_thread = UT_CreateThread(TETH_RcvThread, nullptr);
  if (g_thread == nullptr) {
    // Nothing stays behind that would block a later init.
    UT_ErrorLog(UT_MOD_GTL, "TETH_Init : Thread creation FAILED\n");
    g_run.store(0);
    g_sock->Close();
    g_sock.reset();
    g_callback = nullptr;
    return TETH_ERR_START;
  }
  g_started = true;
  ops->open = TETH_Open;
  ops->close = TETH_Close;
  ops->reset = TETH_Reset;
  ops->write = TETH_Write;
  ops->shutdown = TETH_Shutdown;
  return 0;
}

int TETH_Open(std::int32_t device_id, void* info, void** handle, std::uint32_t /*boot_state*/) {
  if (!g_started) return TETH_ERR_NOT_STARTED;
  if (info == nullptr || handle == nullptr) return TETH_ERR_NULL;
  const auto* dev = static_cast<const CsmeDeviceInfo*>(info);
  // This address becomes the caller's handle. Each failure below frees it and leaves *handle
  // unwritten; after success TETH_Close frees it.
  auto* a = static_cast<CsmeAddress*>(UT_Calloc(1, sizeof(CsmeAddress)));
  if (a == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " TETH_Open : Error Allocating Memory\n");
    return TETH_ERR_NOMEM;
  }
  *a = CsmeAddress{};
  const char* ifname = dev->interface_name != nullptr ? dev->interface_name : "";
  if (board::Get().InterfaceMac(ifname, &a->src) != 0 || board::Get().InterfaceIndex(ifname, &a->ifindex) != 0) {
    UT_ErrorLog(UT_MOD_GTL, " TETH_Open : Can not get Interface Mac\n");
    std::free(a);
    return TETH_ERR_MAC;
  }
  a->family = board::kCsmeFamily;
  a->protocol = board::kCsmeProtocol;
  std::copy_n(dev->device_mac, 6, a->dst.begin());
  a->kind = 1;
  if (add_eth_deviceId(dev->device_mac, device_id) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Open : Unable to add target \n");
    std::free(a);
    return TETH_ERR_ADD_TARGET;
  }
  board::CsmeRegistration reg;
  reg.dsp_mac = a->dst;
  reg.ifindex = a->ifindex;
  // The flag has the opposite sense of the device info: ack_required 0 turns no_ack on.
  reg.no_ack = dev->ack_required == 0;
  if (g_sock->Register(reg) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Open :cannot set  CSME socket option\n");
    std::free(a);
    return TETH_ERR_MAC;
  }
  *handle = a;
  return 0;
}

// Frees the address only. The MAC's table entry stays until shutdown, so frames from that device
// still find their id.
int TETH_Close(void* handle) {
  std::free(handle);
  return 0;
}

int TETH_Reset(void* /*handle*/) { return 0; }

// Turns one frame into an array of records and sends them in a single call. A FIFO frame may hold
// several commands, each behind its own length byte; any other frame is one raw command.
// Everything is checked before Send, so a refused frame puts nothing on the wire.
int TETH_Write(void* handle, GtlMessage* msg) {
  if (msg == nullptr || msg->body == nullptr || handle == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Write : GTL Message is NULL \n");
    return TETH_ERR_NULL;
  }
  if (!g_started) return TETH_ERR_NOT_STARTED;
  // A copy, because the channel and, for a mass assign, the destination change per message while
  // the handle must keep the device's own address.
  CsmeAddress to = *static_cast<const CsmeAddress*>(handle);
  to.channel = msg->channel;
  std::array<CsmeCommand, board::kCsmeMaxRecords> recs;
  std::size_t n = 0;
  const std::uint8_t* body = msg->body;
  const std::uint32_t blen = msg->body_length;
  if ((msg->flags & GTL_FLAG_FIFO) != 0) {
    std::uint32_t off = 0;
    // Stops at the end of the body, at a zero length byte (the closing word of a multi-command
    // frame) or at a record longer than what is left. The test off < blen must come first: padding
    // can carry off past blen, and blen - off would then wrap.
    while (off < blen && body[off] != 0 && body[off] <= blen - off) {
      const std::uint8_t len = body[off];
      if (len < FIFO_HEADER_SIZE) {
        UT_ErrorLog(UT_MOD_GTL, "TETH_Write : command length %u below 8\n", len);
        return TETH_ERR_NULL;
      }
      if (n == board::kCsmeMaxRecords) {
        UT_ErrorLog(UT_MOD_GTL, "TETH_Write : more than %zu commands in one frame\n", board::kCsmeMaxRecords);
        return TETH_ERR_NULL;
      }
      CsmeCommand& r = recs[n++];
      const std::uint8_t* c = body + off;
      r.seq = c[1];
      r.length = len;
      r.cls = c[3];
      r.type = c[2];
      r.fcode = Le16(c + 4);
      // Words start at byte 6 and run to the padded end. A length of 10 pads to 12, giving (12 -
      // 6) / 2 = 3 words.
      const std::uint32_t padded = static_cast<std::uint32_t>(FIFO_Padded(len));
      r.word_count = static_cast<std::uint16_t>((padded - 6) / 2);
      for (std::uint16_t i = 0; i < r.word_count; ++i) {
        // Padding the sender left out of the body reads as 0.
        const std::uint32_t at = off + 6 + 2u * i;
        r.words[i] = at + 2 <= blen ? Le16(body + at) : 0;
      }
      GTL_TRACE(1, "Index:%02x Length:%02x\n", r.seq, r.length);
      GTL_TRACE(1, "cmdclass:%02x cmdtype:%02x\n", r.cls, r.type);
      GTL_TRACE(1, "fcode:%04x\n", r.fcode);
      off += padded;
    }
    if (n == 0) {
      UT_ErrorLog(UT_MOD_GTL, "TETH_Write : no command in the frame\n");
      return TETH_ERR_NULL;
    }
  } else {
    // The lower bound is tested first so that blen - 6 can't wrap. A mass assign of 6 + 14 = 20
    // bytes gives 7 words.
    if (blen < 6 || (blen - 6) / 2 > board::kCsmeMaxWords) {
      UT_ErrorLog(UT_MOD_GTL, "TETH_Write : raw command of %u bytes\n", blen);
      return TETH_ERR_NULL;
    }
    CsmeCommand& r = recs[n++];
    r.seq = body[0];
    r.length = 0;
    r.cls = body[2];
    r.type = body[3];
    r.fcode = Le16(body + 4);
    // Raw words are read high byte first, as the boot commands for this interface are written;
    // FIFO words above are low byte first.
    r.word_count = static_cast<std::uint16_t>((blen - 6) / 2);
    for (std::uint16_t i = 0; i < r.word_count; ++i)
      r.words[i] = static_cast<std::uint16_t>(body[6 + 2 * i] << 8 | body[7 + 2 * i]);
    // A mass assign carries the MAC the device is to take, so it is broadcast instead of being
    // sent to that MAC.
    if (r.type == 0x1B) {
      GTL_TRACE(1, "Mass Assign Command \n");
      to.dst.fill(0xFF);
    }
  }
  DumpFrame(msg);
  GTL_TRACE(1, "TETH_Write: Calling sendmsg\n");
  if (g_sock->Send(to, std::span<const CsmeCommand>(recs.data(), n)) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Write: sendmsg Failed\n");
    return TETH_ERR_SEND;
  }
  return 0;
}

void TETH_RcvHandler() {
  // Static to keep the large array off the stack, and one per thread so that callers don't share
  // it. Entries past count may be left from an earlier datagram and are not passed on.
  static thread_local std::array<CsmeCommand, board::kCsmeMaxRecords> recs;
  CsmeAddress from;
  std::uint32_t count = 0;
  const long got = g_sock->Receive(&from, recs, &count);
  if (got < 1) return;
  TETH_RcvRecords(from, std::span(recs.data(), std::min<std::size_t>(count, recs.size())));
}

// Works in two passes: the first adds up the body size, the second writes the records into a
// zeroed body. Records from an unknown MAC or with an unknown kind are dropped before a buffer is
// claimed.
void TETH_RcvRecords(const CsmeAddress& from, std::span<CsmeCommand> recs) {
  // The service's count is bounded again: nothing past the 11 records.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(recs.size(), board::kCsmeMaxRecords));
  if (count < 1) return;
  for (std::uint32_t i = 0; i < count; ++i)
    recs[i].word_count = std::min<std::uint16_t>(recs[i].word_count, board::kCsmeMaxWords);
  std::int32_t id = 0;
  if (eth_deviceId_lookup(from.src.data(), &id) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_RcvHandler : Unable to lookup device MAC \n");
    return;
  }
  std::uint16_t flags;
  switch (from.kind) {
    // Class 4 marks a raw answer, which must not be laid out as FIFO records even though it comes
    // with kind 1.
    case 1: flags = recs[0].cls == 4 ? GTL_FLAG_DSP : (GTL_FLAG_DSP | GTL_FLAG_FIFO); break;
    case 2: flags = GTL_FLAG_FIFO; break;
    case 3: flags = 0; break;
    default:
      UT_ErrorLog(UT_MOD_GTL, "Invalid Message from MSP\n");
      return;
  }
  std::uint32_t size = 0;
  // A raw answer is sized by its word count, the others by their padded lengths. Two records of
  // length 14 and 10 take 16 + 12, plus 4 for the closing word: 32 bytes.
  if (recs[0].cls == 4) {
    size = recs[0].word_count * 2u + 6;
  } else {
    for (std::uint32_t i = 0; i < count; ++i) size += static_cast<std::uint32_t>(FIFO_Padded(recs[i].length));
    if (count > 1) size += 4;
  }
  // The callback never keeps the frame, so one buffer serves every frame
  // that fits; a frame rebuilt while that buffer is in use (on another
  // thread, or fed in by a callback) gets heap blocks.
  static GtlMessage s_msg;
  static std::array<std::uint8_t, kRcvBodyRoom> s_body;
  static std::atomic<bool> s_busy{false};
  // The size test comes first, so a frame too large for the buffer never marks it busy. The
  // acquire pairs with the release after the callback.
  const bool own = size <= s_body.size() && !s_busy.exchange(true, std::memory_order_acquire);
  GtlMessage* msg = &s_msg;
  std::uint8_t* body = s_body.data();
  if (own) {
    s_msg = GtlMessage{};
    std::memset(body, 0, size);
  } else {
    msg = static_cast<GtlMessage*>(UT_Calloc(1, sizeof(GtlMessage)));
    // At least one byte is asked for, so that null means a failed allocation even for an empty
    // frame.
    body = static_cast<std::uint8_t*>(UT_Calloc(size == 0 ? 1 : size, 1));
    if (msg == nullptr || body == nullptr) {
      std::free(msg);
      std::free(body);
      return;
    }
  }
  msg->flags = flags;
  msg->channel = from.channel;
  msg->body_length = size;
  msg->body = body;
  std::uint32_t off = 0;
  for (std::uint32_t i = 0; i < count && off < size; ++i) {
    const CsmeCommand& r = recs[i];
    // Every byte written stays inside the body.
    auto put = [&](std::uint32_t at, std::uint8_t v) {
      if (at < size) body[at] = v;
    };
    // The two layouts order the same four header bytes differently: length, seq, type, class for
    // FIFO and seq, length, class, type for raw.
    if ((flags & GTL_FLAG_FIFO) != 0) {
      put(off, r.length);
      put(off + 1, r.seq);
      put(off + 2, r.type);
      put(off + 3, r.cls);
    } else {
      put(off, r.seq);
      put(off + 1, r.length);
      put(off + 2, r.cls);
      put(off + 3, r.type);
    }
    put(off + 4, static_cast<std::uint8_t>(r.fcode));
    put(off + 5, static_cast<std::uint8_t>(r.fcode >> 8));
    const std::uint32_t padded = static_cast<std::uint32_t>(FIFO_Padded(r.length));
    // A record may fill only its own padded room, or it would run into the next one. Length 12 has
    // room for (12 - 6) / 2 = 3 words; with a word count of 2, the last two bytes stay 0. A raw
    // answer has its word count as room.
    const std::uint32_t room = r.cls == 4 && i == 0 ? r.word_count : (padded >= 6 ? (padded - 6) / 2 : 0);
    const std::uint32_t words = std::min<std::uint32_t>(r.word_count, room);
    for (std::uint32_t k = 0; k < words; ++k) {
      put(off + 6 + 2 * k, static_cast<std::uint8_t>(r.words[k]));
      put(off + 7 + 2 * k, static_cast<std::uint8_t>(r.words[k] >> 8));
    }
    off += padded;
  }
  GTL_TRACE(1, "TETH_RcvHandler : Rcv Messge:\n");
  DumpFrame(msg);
  GtlReceiveCallback cb = g_callback;
  if (cb != nullptr) cb(id, msg);
  // Given back only once the callback has returned, so a callback must copy whatever it wants to
  // keep.
  if (own) {
    s_busy.store(false, std::memory_order_release);
    return;
  }
  std::free(body);
  std::free(msg);
}

// Waits in slices of 100 ms, up to 30 of them per round, and tests g_run between slices. A
// shutdown is therefore noticed after about one slice instead of the full 3 s.
void* TETH_RcvThread(void* /*arg*/) {
  while (g_run.load() == 1) {
    int waited = 0;
    int ready = 0;
    while (g_run.load() == 1 && waited < TETH_RCV_WAIT_MS && ready == 0) {
      ready = g_sock->WaitReadable(kWaitSliceMs);
      waited += kWaitSliceMs;
    }
    if (ready == 1 && g_run.load() == 1) TETH_RcvHandler();
    // A broken socket is not spun on.
    if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
  }
  return nullptr;
}

// The join also waits for a callback in progress, so the table, the socket and g_callback are out
// of use when they are cleared. A failed close is reported but still leaves everything torn down,
// and TETH_Init can run again.
int TETH_Shutdown() {
  if (!g_started) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Shutdown : CSME Not Started.....\n");
    return TETH_ERR_NOT_STARTED;
  }
  // The receive thread ends before its socket goes.
  g_run.store(0);
  UT_JoinThread(g_thread);
  g_thread = nullptr;
  const int rc = g_sock->Close();
  g_sock.reset();
  g_started = false;
  EmptyTable();
  GTL_TRACE(2, "TETH_Shutdown : CSME  Shutdown Successful .....\n");
  g_callback = nullptr;
  if (rc != 0) {
    UT_ErrorLog(UT_MOD_GTL, "TETH_Shutdown : CSME Sock close Failed\n");
    return TETH_ERR_CLOSE;
  }
  return 0;
}

void TETH_PrintDeviceInfo(CsmeDeviceInfo* info) {
  if (info == nullptr) {
    GTL_TRACE(2, "Device Info is NULL\n");
    return;
  }
  GTL_TRACE(2, "Device Info: \n");
  GTL_TRACE(2, "Device MAC: ");
  // Each byte is a trace call of its own, so lines from other threads may fall in between.
  for (int i = 0; i < 6; ++i) GTL_TRACE(2, "%02x ", info->device_mac[i]);
  GTL_TRACE(2, "is Ack required: %x\n", info->ack_required);
}
