/*
 * Sends a DSP command and blocks the calling thread until its answer arrives or the wait runs out.
 * The sender builds the frame in a stack buffer, stores a wait node in a shared tree under
 * function code and sequence, writes the frame and sleeps on the node's semaphore. GTL_CB, on the
 * receive thread, finds the node by the same key, copies the answer over the command and posts.
 * The sender then removes the node and decodes the answer by function code. The tree has to exist
 * and GTL_CB has to be hooked in before the first command. The wrappers below fill in class, type
 * and parameters.
 */
#include "gateway/gw_dsp_cmd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "gateway/gw_dsp_records.h"
#include "gateway/gw_services.h"
#include "platform/gw_trace.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "vapi/gtl.h"
#include "vapi/vapi_conn.h"

// Filled by GTL_CB from an answer with function code 0x0025, each line cut to 31 characters and a
// zero; empty strings until then.
char g_acDspVersionLine[DSP_VERSION_LINES][DSP_VERSION_LINE_SIZE];

namespace {

constexpr std::uint32_t kDevice = 0;

// One command waiting for its answer. The sender owns the node and its semaphore and frees both;
// reply points into the sender's stack buffer, so the node must be off the tree before the sender
// returns.
struct WaitNode {
  UtSem* sem;
  std::uint8_t seq, type, cls;
  std::uint16_t fcode;
  std::uint8_t* reply;  // DSP_REPLY_SIZE bytes
};

// The tree and every compound step on it (look up and post; remove) under
// one lock, so that an answer at the moment of a time-out never touches a
// node being freed.
std::mutex g_tree_mu;
// Null until Dsp_CmdTreeCreate and again after Dsp_CmdReset, so users test it after taking the
// lock.
UtAvlTree* g_tree = nullptr;
std::atomic<std::uint8_t> g_seq{0};

// Function code in the low 16 bits, sequence above it: 0x9331 with sequence 5 gives 0x00059331.
// The sequence lets several commands with the same code wait at once.
std::int32_t Key(std::uint16_t fcode, std::uint8_t seq) {
  return static_cast<std::int32_t>(std::uint32_t{fcode} | std::uint32_t{seq} << 16);
}
// Low byte first whatever the host's byte order, and with no alignment needed: bytes 0x31 0x93
// give 0x9331.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

int Dsp_CmdTreeCreate() {
  std::lock_guard lk(g_tree_mu);
  // A repeated call keeps the tree already there, and with it the nodes waiting in it.
  if (g_tree == nullptr) g_tree = UT_CreateAVLTree();
  return g_tree != nullptr ? 0 : -1;
}

void Dsp_CmdReset() {
  std::lock_guard lk(g_tree_mu);
  if (g_tree != nullptr) UT_FreeAVLTree(g_tree);
  g_tree = nullptr;
  g_seq.store(0);
}

// Looks without reserving: another thread may take this number before the caller sends.
std::uint8_t Dsp_CmdNextSeq() { return g_seq.load(); }

// Allows for one wrap of a counter that restarts at modulus: start 900, now 100, modulus 1000
// gives 200.
int Get_MsecElapsed(int start, int now, int modulus) { return now >= start ? now - start : modulus + now - start; }

int Sem_WaitMs(UtSem* sem, int ms) {
  if (sem == nullptr) return -1;
  // -2 waits for ever; other negative values become 0.
  const std::uint32_t t = ms == -2 ? UT_WAIT_FOREVER : static_cast<std::uint32_t>(std::max(ms, 0));
  return UT_SemWait(sem, t) == 0 ? 0 : -1;
}

int Dsp_ReplyParam(const std::uint8_t* answer, int index, std::uint16_t* out) {
  if (answer == nullptr || index < 0 || answer[0] < 2 * index + 9) return -1;
  // Parameters start at byte 8, so index 1 reads bytes 10 and 11. A null out just tests for
  // presence.
  if (out != nullptr) *out = Le16(answer + 8 + 2 * index);
  return 0;
}

// Leaves out untouched for a function code not listed here or an answer shorter than its header.
// The single-value codes write -1 when their parameter is absent, and nothing when room is below 4
// bytes.
void Dsp_DecodeAnswer(std::uint16_t fcode, const std::uint8_t* a, std::size_t size, void* out, std::size_t room) {
  if (a == nullptr || out == nullptr || size < FIFO_HEADER_SIZE) return;
  // Only what the length byte counts and the buffer holds.
  const std::size_t len = std::min<std::size_t>(a[0], size);
  const std::size_t pbytes = len > FIFO_HEADER_SIZE ? len - FIFO_HEADER_SIZE : 0;
  const std::uint8_t* p = a + FIFO_HEADER_SIZE;
  auto param = [&](int i, std::int32_t* v) {
    // Both bytes must be present: parameter 1 needs 4 parameter bytes.
    if (pbytes < 2u * i + 2) return false;
    *v = Le16(p + 2 * i);
    return true;
  };
  auto put32 = [&](std::int32_t v) {
    if (room >= 4) std::memcpy(out, &v, 4);
  };
  std::int32_t v = 0;
  switch (fcode) {
    case 0x0000: {
      // For function code 0 the type byte tells the layout: 32-bit values, 16-bit words, or
      // neither, which leaves out as it was.
      const std::uint8_t type = a[2];
      if (type == 0 || (type >= 5 && type <= 15) || type == 37) {
        // Whole values, as many as both sides hold: 18 parameter bytes give 4 values and the last
        // 2 bytes are dropped.
        const std::size_t n = std::min(pbytes / 4, room / 4);
        for (std::size_t i = 0; i < n; ++i) {
          // The low word comes first: 0x5678 then 0x1234 make 0x12345678.
          const std::uint32_t w = std::uint32_t{Le16(p + 4 * i)} | std::uint32_t{Le16(p + 4 * i + 2)} << 16;
          std::memcpy(static_cast<std::uint8_t*>(out) + 4 * i, &w, 4);
        }
      } else if (type == 16) {
        const std::size_t n = std::min(pbytes / 2, room / 2);
        for (std::size_t i = 0; i < n; ++i) {
          std::uint16_t w = Le16(p + 2 * i);
          // Words 5 to 7 come in the opposite byte order to the rest: 0x1234 is stored as 0x3412.
          if (i >= 5 && i <= 7) w = static_cast<std::uint16_t>(w << 8 | w >> 8);
          std::memcpy(static_cast<std::uint8_t*>(out) + 2 * i, &w, 2);
        }
      }
      break;
    }
    case 0x0010:
    case 0x9310:
    case 0x9312:
      // Sign-extended from 16 bits, so 0xFFCE becomes -50; a real -1 therefore looks the same as a
      // missing parameter.
      put32(param(1, &v) ? static_cast<std::int16_t>(v) : -1);
      break;
    case 0x0021:
    case 0x0022: {
      if (room == 0) break;
      auto* t = static_cast<char*>(out);
      // One byte of room is kept for the closing zero, so a long text is cut.
      const std::size_t n = std::min(pbytes, room - 1);
      std::memcpy(t, p, n);
      t[n] = '\0';
      break;
    }
    // Not sign-extended here: 0xFFFF stays 65535, and -1 can mean nothing but a missing parameter.
    case 0x0410: put32(param(0, &v) ? v : -1); break;
    case 0x9331: put32(param(4, &v) ? v : -1); break;
    default: break;
  }
}

int Dsp_SendCmdWait(std::uint32_t device, std::uint8_t cls, std::uint8_t type, std::uint16_t channel,
                    std::uint16_t fcode, const std::uint16_t* params, std::uint16_t count, std::size_t out_size,
                    void* out) {
  // At the limit of 123 parameters the size is 8 + 246 = 254, which still fits the one-byte
  // length.
  if (count > DSP_MAX_PARAMS || (count > 0 && params == nullptr)) return -3;
  // Taken even if a later step fails. The 8-bit counter wraps from 255 to 0.
  const std::uint8_t s = g_seq.fetch_add(1);
  // One buffer holds the command and then its answer.
  alignas(4) std::uint8_t buf[DSP_REPLY_SIZE] = {};
  const std::uint16_t size = static_cast<std::uint16_t>(8 + 2 * count);
  buf[0] = static_cast<std::uint8_t>(size);
  buf[1] = s;
  buf[2] = type;
  buf[3] = cls;
  buf[4] = static_cast<std::uint8_t>(fcode);
  buf[5] = static_cast<std::uint8_t>(fcode >> 8);
  for (std::uint16_t i = 0; i < count; ++i) {
    buf[8 + 2 * i] = static_cast<std::uint8_t>(params[i]);
    buf[9 + 2 * i] = static_cast<std::uint8_t>(params[i] >> 8);
  }
  // The length byte holds the unpadded size, while the body sent is padded to a multiple of four:
  // 3 parameters give size 14 and body 16. The padding is zero because buf starts zeroed, and the
  // largest body, 256, just fills it.
  const std::uint16_t body = static_cast<std::uint16_t>(count % 2 != 0 ? size + 2 : size);
  GtlMessage msg{0x000B, body, channel, 0, body, buf};

  auto* node = new (std::nothrow) WaitNode{};
  if (node == nullptr) {
    GW_TRACE(GW_LOG_INFO, "\r\n#### WARNING : There is no available dynamic memory ####\r\n");
    return -2;
  }
  // Starts at 0, so the wait blocks until GTL_CB posts; a post that comes before the wait is kept.
  node->sem = UT_CreateSem(0);
  if (node->sem == nullptr) {
    delete node;
    GW_TRACE(GW_LOG_INFO, "\r\n#### WARNING : There is no available dynamic memory ####\r\n");
    return -2;
  }
  node->seq = s;
  node->type = type;
  node->cls = cls;
  node->fcode = fcode;
  node->reply = buf;
  const std::int32_t key = Key(fcode, s);
  {
    // Stored before the write, because the answer can arrive on the receive thread before
    // GTL_Write returns.
    std::lock_guard lk(g_tree_mu);
    if (g_tree == nullptr || UT_AVLInsert(g_tree, key, node) != 0) {
      UT_DeleteSem(node->sem);
      delete node;
      return -4;
    }
  }
  // GTL_CB looks up and posts while holding the lock, so once the node is off the tree no other
  // thread can still be using it, and freeing it outside the lock is sound.
  auto remove = [&] {
    {
      std::lock_guard lk(g_tree_mu);
      if (g_tree != nullptr) UT_AVLRemove(g_tree, key);
    }
    UT_DeleteSem(node->sem);
    delete node;
  };
  if (GTL_Write(static_cast<std::int32_t>(device), &msg) != 0) {
    remove();
    return -3;
  }
  const int t0 = Get_Msec();
  const int waited = Sem_WaitMs(node->sem, DSP_CMD_WAIT_MS);
  // Taken off the tree before anything is read: a late answer finds nothing.
  remove();
  // An answer that lands between the time-out and the removal still counts as no answer.
  if (waited != 0) {
    GW_TRACE(GW_LOG_INFO, "\r\n#### WARNING : DSP does not respond to command(0x%04x, idx=%02x) for %d ms !!! ####\r\n",
             fcode, s, DSP_CMD_WAIT_MS);
    return -1;
  }
  const int elapsed = Get_MsecElapsed(t0, Get_Msec(), 1000);
  if (elapsed > DSP_CMD_SLOW_MS)
    GW_TRACE(GW_LOG_INFO, "\r\n#### WARNING : DSP responded to command(0x%04x) with long term %ld ms !!! ####\r\n",
             fcode, static_cast<long>(elapsed));
  // buf now holds the answer, and with the node gone nothing writes to it during the decode.
  if (out != nullptr) Dsp_DecodeAnswer(fcode, buf, sizeof buf, out, out_size);
  return 0;
}

// Picks up version lines, queues an alert if the first command is one, then walks the commands in
// the frame and wakes the sender waiting for each. A command without a matching node is passed
// over silently.
int GTL_CB(std::uint32_t /*device*/, GtlMessage* msg) {
  if (msg == nullptr || msg->body == nullptr || msg->body_length < FIFO_HEADER_SIZE) return 0;
  const std::uint8_t* b = msg->body;
  const std::size_t total = msg->body_length;
  // The walk below still runs for this frame, so a sender waiting for 0x0025 is woken as well.
  if (Le16(b + 4) == 0x0025) {
    // Lines split at carriage returns, at most 31 characters, 4 taken; the
    // first holds the command header and is skipped.
    std::size_t at = 0;
    for (int line = 0; line < 4 && at < total; ++line) {
      std::size_t end = at;
      // The first line holds the command header, zeros and all.
      while (end < total && b[end] != '\r' && (line == 0 || b[end] != '\0')) ++end;
      if (line > 0) {
        char* d = g_acDspVersionLine[line - 1];
        const std::size_t n = std::min<std::size_t>(end - at, DSP_VERSION_LINE_SIZE - 1);
        std::memcpy(d, b + at, n);
        d[n] = '\0';
      }
      // A zero or the end of the body stops the split; slots not reached keep their earlier text.
      if (end >= total || b[end] != '\r') break;
      at = end + 1;
    }
  }
  // Bit 0 of the flags decides which header byte is compared with 0x75.
  const std::uint8_t first_type = b[(msg->flags & 0x0001) != 0 ? 2 : 3];
  if (first_type == 0x75) {
    const std::uint16_t p0 = total >= 10 ? Le16(b + 8) : 0;
    GW_TRACE(GW_LOG_INFO, "*** GTL_CB : ALERT Indication(type=0x%04x)\r\n", p0);
    queueAlert(3, 255, p0);
  }
  std::size_t at = 0;
  // A command's padded length can step past the body's end: at > total.
  while (at < total && total - at >= FIFO_HEADER_SIZE) {
    const std::uint8_t* c = b + at;
    const std::uint8_t len = c[0];
    if (len < FIFO_HEADER_SIZE) break;  // no length to step by
    const std::uint8_t type = c[2], cls = c[3];
    const std::uint16_t fcode = Le16(c + 4);
    // The last command may claim more bytes than arrived; the copy is held to what the frame has.
    const std::size_t avail = std::min<std::size_t>(len, total - at);
    {
      std::lock_guard lk(g_tree_mu);
      auto* node = g_tree != nullptr ? static_cast<WaitNode*>(UT_AVLSearch(g_tree, Key(fcode, c[1]))) : nullptr;
      auto take = [&](const char* what) {
        // The function code is part of the key, so in effect the class decides here. On a mismatch
        // the sender sleeps on until its time-out.
        if (node->cls == cls && node->fcode == fcode) {
          // Clears the sent command first, so bytes the answer lacks read as zero and not as old
          // parameters.
          std::memset(node->reply, 0, DSP_REPLY_SIZE);
          std::memcpy(node->reply, c, std::min(avail, DSP_REPLY_SIZE));
          UT_SemPost(node->sem);
        } else {
          UT_ErrorLog(UT_MOD_APP, "GTL_CB : response about unknown or async %s(%04x)\r\n", what, fcode);
        }
      };
      if (node != nullptr) {
        if (type == 2) {
          const std::uint16_t status = avail >= 10 ? Le16(c + 8) : 0;
          // A non-zero status is queued as an alert, yet the answer is still delivered:
          // Dsp_SendCmdWait returns 0 for it too.
          if (status != 0) queueAlert(5, static_cast<std::uint8_t>(msg->flags >> 8), status);
          take("config request");
        } else if (type == 4 || type == 0x79) {
          take("query");
        } else if (type == 3 || type == 0x75) {
        } else if (cls == 1 || cls == 5) {
          // Statistics are told by class, as their type byte varies and later picks the layout in
          // the decoder. Types 2, 3, 4, 0x75 and 0x79 are dealt with above and don't get here.
          if (node->cls == cls && node->fcode == fcode) take("query");
          else UT_ErrorLog(UT_MOD_APP, "GTL_CB : statistics about unknown or async (type=%04x)\r\n", type);
        } else {
          UT_ErrorLog(UT_MOD_APP, "GTL_CB : unknown msg\r\n");
        }
      }
    }
    at += FIFO_Padded(len);
  }
  return 0;
}

int Vapi_Query_SpuVersion(char* text) {
  return Dsp_SendCmdWait(kDevice, 6, 1, GTL_SUPERVISOR_CHANNEL, 0x0022, nullptr, 0, DSP_VERSION_TEXT_SIZE, text);
}

int Str_Field(const char* text, char sep, int n, char* out, std::size_t out_size) {
  if (text == nullptr) return 0;
  const char* p = text;
  // Steps past n + 1 separators, so the text before the first one is not a field: "A_12_3" with n
  // = 0 gives "12".
  for (int i = 0; i <= n; ++i) {
    p = std::strchr(p, sep);
    if (p == nullptr) return 0;
    ++p;
  }
  const char* e = std::strchr(p, sep);
  const std::size_t len = e != nullptr ? static_cast<std::size_t>(e - p) : std::strlen(p);
  if (out != nullptr && out_size > 0) {
    const std::size_t c = std::min(len, out_size - 1);
    std::memcpy(out, p, c);
    out[c] = '\0';
  }
  // The full field length even when out was cut: "1234" into 3 bytes stores "12" and returns 4. An
  // empty field returns 0, just as a missing one does.
  return static_cast<int>(len);
}

int Vapi_Check_SpuText(const char* text) {
  if (text == nullptr) return 0;
  for (int n = 0; n < 3; ++n) {
    char f[DSP_VERSION_TEXT_SIZE];
    // "X_1_2_3" passes with length 7; "X_1_0_3" fails on its second number. atoi stops at the
    // first non-digit, so "12a" counts as 12.
    if (Str_Field(text, '_', n, f, sizeof f) == 0 || std::atoi(f) == 0) return 0;
  }
  return static_cast<int>(strnlen(text, DSP_VERSION_TEXT_SIZE));
}

int Vapi_Check_SpuVersion(char* text) {
  char t[DSP_VERSION_TEXT_SIZE] = {};
  if (Vapi_Query_SpuVersion(t) != 0) return 0;
  const int n = Vapi_Check_SpuText(t);
  // text is written only when the check passes, and then all 128 bytes of it.
  if (n > 0 && text != nullptr) std::memcpy(text, t, sizeof t);
  return n;
}

std::uint16_t Vapi_Mii_Read(int phy, int reg) {
  // Both numbers are masked to 5 bits: address 33 reaches PHY 1.
  const std::uint16_t p[] = {0, static_cast<std::uint16_t>(phy & 0x1F), static_cast<std::uint16_t>(reg & 0x1F), 0};
  std::int32_t v = -1;
  if (Dsp_SendCmdWait(kDevice, 6, 0, GTL_SUPERVISOR_CHANNEL, 0x9331, p, 4, sizeof v, &v) != 0) return 0x00FF;
  return static_cast<std::uint16_t>(v);
}

int Vapi_Mii_Write(int phy, int reg, std::uint16_t value) {
  const std::uint16_t p[] = {0, static_cast<std::uint16_t>(phy & 0x1F), static_cast<std::uint16_t>(reg & 0x1F), value,
                             0};
  return Dsp_SendCmdWait(kDevice, 6, 0, GTL_SUPERVISOR_CHANNEL, 0x9330, p, 5, 0, nullptr);
}

int Vapi_Get_DevStat(int set, std::uint32_t* out, std::size_t out_words) {
  // The query itself carries no set number, so the set must be selected first.
  va_ipSvcSelectSet(set);
  return Dsp_SendCmdWait(kDevice, 5, 0, GTL_SUPERVISOR_CHANNEL, 0x0000, nullptr, 0, out_words * 4, out);
}

int Vapi_Show_EthStat(int set) {
  // Zeroed so that counters the answer doesn't bring print as 0. Word 0 is not shown; the names
  // start at word 1.
  std::uint32_t w[50] = {};
  if (Vapi_Get_DevStat(set, w, 50) != 0) {
    GW_TRACE(GW_LOG_DEBUG, "invalid statistics!\r\n");
    return 0;
  }
  static constexpr const char* kNames[8] = {"Emitted Frames", "Received Frames", "Unknown Packet Type",
                                            "Received Broadcast Packets", "Unknown Broadcast", "Emitted VLAN frames",
                                            "Received VLAN frames", "Received VLAN frames with E-RIF"};
  GW_TRACE(GW_LOG_DEBUG, "--- ethernet statistics ---\r\n");
  for (int i = 0; i < 8; ++i) GW_TRACE(GW_LOG_DEBUG, "%10u : %s\r\n", w[i + 1], kNames[i]);
  return 0;
}

int Vapi_Cid_Enable(std::uint16_t channel, int bit) {
  // Bit 0 is set whatever bit is given, and bit wraps at 16: 4 gives 0x0011, 17 gives 0x0003.
  const std::uint16_t p[] = {static_cast<std::uint16_t>((1u << (bit & 15)) | 1u)};
  return Dsp_SendCmdWait(kDevice, 2, 0, channel, 0x80B1, p, 1, 0, nullptr);
}

int Vapi_Cid_Config(std::uint16_t channel) {
  static constexpr std::uint16_t p[17] = {0x0201, 0x0000, 0x0602, 0x0002, 0x0000, 0x0000, 0x0403, 0x3000, 0x1800,
                                          0x0204, 0x1800, 0x0605, 0x140D, 0x003C, 0x0070, 0x0206, 0x0000};
  return Dsp_SendCmdWait(kDevice, 2, 0, channel, 0x80AE, p, 17, 0, nullptr);
}

int Vapi_Cid_Test(std::uint16_t channel, int bit) {
  // Each of the two commands can wait its full 2000 ms, so the call may block for about 4 s. The
  // result returned is the second one's.
  Vapi_Cid_Enable(channel, bit);
  return Vapi_Cid_Config(channel);
}

int Vapi_Get_DeviceType(std::uint16_t* out) {
  // A hand-built frame in the layout Dsp_SendCmdWait uses: length 8, sequence 0, type 1, class 6,
  // function code 0x0031 low byte first. It goes through VAPI_PassThru and so needs no wait node.
  std::uint8_t cmd[8] = {8, 0, 1, 6, 0x31, 0x00, 0, 0};
  GtlMessage m{0x000B, 8, GTL_SUPERVISOR_CHANNEL, 0, 8, cmd};
  std::uint8_t answer[20] = {};
  std::uint32_t len = sizeof answer;
  const std::int32_t st = VAPI_PassThru(kDevice, VAPI_LEVEL_DEVICE, &m, nullptr, answer, &len);
  if (out != nullptr) *out = Le16(answer + 8);
  return st;
}

// Points at the shared buffer itself, so a later 0x0025 answer changes the text under the caller.
const char* GW_DspVersionText() { return g_acDspVersionLine[0]; }
