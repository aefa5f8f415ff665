/*
 * Handles the SMS console words and prints received SMS events. The words either write the two
 * timer tables to the console or send commands to the DSP, by template row through smsPassThruCmd
 * or as a ready record through the function smsPassThruSeam returns, which a test can replace. The
 * receive dump goes to the trace instead and does nothing unless log level 1 is on.
 */
#include "trunk/sms_console.h"

#include <cstdio>

#include "platform/console_channels.h"
#include "trunk/sms_dsp.h"
#include "vapi/gtl_msg.h"
#include "vapi/vapi_types.h"

namespace {

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

void DumpTable(SmsTimer (*entry)(int)) {
  for (int i = 0; i < PSTN_MAX_PORTS; ++i) {
    // One copy per port, so the star and the values of a line come from the same read.
    const SmsTimer t = entry(i);
    con_printf("%s%d. Flag %d port %d time %d reason %d\n", t.flag ? "*" : " ", i, t.flag, t.port, t.ticks,
               t.reason);
  }
}

}  // namespace

int smsDumpRx(int port, const std::uint8_t* data, int status, int length) {
  if (!smsLogOn(1)) return 0;
  const int st = PortOk(port) ? smsStatus[port].load() : 0;
  smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] Port %d, EvtStat %d, len %d, SMSstat %02x \n", port, status, length, st);
  // A length of 16 dumps 18 bytes; a null pointer or a length below -2 leaves n at 0, so only the
  // head line and the closing blank lines appear.
  int n = length + 2;
  if (!data || n < 0) n = 0;
  if (n > SMS_EVT_DATA_MAX) n = SMS_EVT_DATA_MAX;
  char line[16 * 3 + 24];
  for (int at = 0; at < n; at += 16) {
    int w = std::snprintf(line, sizeof line, "      %04d : ", at);
    for (int i = at; i < n && i < at + 16; ++i)
      w += std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w), "%02x ", data[i]);
    UT_Trace(SMS_LOG_MOD, 1, "%s%s", at ? "\r\n" : "", line);
  }
  UT_Trace(SMS_LOG_MOD, 1, "\n\n");
  return 0;
}

int SMS_dumpTimers() {
  static const char kDashes[] = "------------------------------------------------------\n";
  con_printf("[Timer] ----------------------------------------------\n");
  DumpTable(smsTimerRunning);
  con_printf("%s", kDashes);
  DumpTable(smsTimerSaved);
  con_printf("%s", kDashes);
  return 0;
}

int SMS_enableAccept(int port) {
  for (int row : {45, 46, 47, 48, 49}) smsPassThruCmd(row, port);
  return 0;
}

int SMS_sdmfR1(int port) {
  smsPassThruCmd(50, port);
  return 0;
}

int SMS_featureSet(int port) {
  // Class 6, function code 0x0013, parameter words 0x4004 and 0, to the
  // device; the port is only printed.
  std::uint8_t rec[12] = {0x0A, 0x00, 0x00, 0x06, 0x13, 0x00, 0x00, 0x00, 0x04, 0x40, 0x00, 0x00};
  GtlMessage m{};
  m.flags = 11;
  m.channel = GTL_SUPERVISOR_CHANNEL;
  m.buffer_size = sizeof rec;
  m.body_length = sizeof rec;
  m.body = rec;
  const int st = smsPassThruSeam()(0, VAPI_LEVEL_DEVICE, &m);
  smsLog(SMS_LOG_MOD, 1, "[SMS Feature Set] port %d, size %d, rlen %d, result %d\n", port, static_cast<int>(sizeof rec),
         0, st);
  return st;
}

int smsSetFskTiming(int conn, int a, int b) {
  // 30 becomes 300 = 0x012C and goes low byte first, as 2C 01 at offsets 8 and 9. The cast keeps
  // 16 bits, so 6553 is the largest argument whose tenfold value survives.
  const auto wa = static_cast<std::uint16_t>(a * 10), wb = static_cast<std::uint16_t>(b * 10);
  const SmsTplPatch p[] = {{8, static_cast<std::uint8_t>(wa)}, {9, static_cast<std::uint8_t>(wa >> 8)},
                           {10, static_cast<std::uint8_t>(wb)}, {11, static_cast<std::uint8_t>(wb >> 8)}};
  return smsPassThruPatched(35, conn, p);
}
