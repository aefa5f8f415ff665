// Network management: periodic packet, voice and fax statistics (code
// 0x90), port blocking and forced release (0x91), DSP alerts (0x92), the
// service-byte report (0x07) and the announcement after the DSP's link came
// back (0x1D). Main-loop thread, except queueAlert (the DSP receive thread).
// The port block states live in gw_ports.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gateway/gw_services.h"

inline constexpr int NMS_SLOTS = 5;
inline constexpr int NMS_ALERTS = 10;
inline constexpr int NMS_VOICE_COUNTERS = 8;
inline constexpr int NMS_FAX_COUNTERS = 12;
inline constexpr std::size_t NMS_VOICE_REPLY = 200;
inline constexpr std::size_t NMS_FAX_REPLY = 92;
// The shortest replies that hold every word read.
inline constexpr std::size_t NMS_VOICE_REPLY_MIN = 180;
inline constexpr std::size_t NMS_FAX_REPLY_MIN = 82;

// Message codes.
inline constexpr std::uint8_t IPKTS_NMS_ALERT = 0x92;
inline constexpr std::uint8_t IPKTS_SERVICE_BYTE = 0x07;

// Statistics types and targets.
inline constexpr std::uint8_t NMS_TYPE_PACKET = 1;
inline constexpr std::uint8_t NMS_TYPE_VOICE = 2;
inline constexpr std::uint8_t NMS_TYPE_FAX = 3;
inline constexpr std::uint8_t NMS_TARGET_ALL = 1;
inline constexpr std::uint8_t NMS_TARGET_LIST = 2;

// IEs of code 0x90 (in) and 0x91 (in).
inline constexpr std::uint8_t NMS_IE_MSID = 1;
inline constexpr std::uint8_t NMS_IE_STAT_IND = 2;
inline constexpr std::uint8_t NMS_IE_STAT_ITEM = 3;
inline constexpr std::uint8_t NMS_IE_STAT_PERIOD = 4;
inline constexpr std::uint8_t NMS_IE_STAT_TIME = 5;
inline constexpr std::uint8_t NMS_IE_STAT_DATA = 6;
inline constexpr std::uint8_t NMS_IE_STAT_TARGET = 0x30;
inline constexpr std::uint8_t NMS_IE_STAT_PORTS = 0x31;
inline constexpr std::uint8_t NMS_IE_CTRL_ITEM = 1;
inline constexpr std::uint8_t NMS_IE_CTRL_PORTS = 2;

struct NmsStatSlot {
  std::uint8_t MSID[4];
  std::uint8_t used;
  std::uint8_t Type;
  std::uint8_t Target;
  std::uint8_t Period;  // 10 s units
  std::uint16_t Count;
  std::uint16_t Report;
  std::uint16_t Timer;  // seconds to the next report
  std::uint32_t Channel;  // bit 1 << port
};

// The eth0 line of /proc/net/dev, in its column order.
struct NmsPacketCounters {
  std::uint64_t rx_bytes, rx_packets;
  std::uint32_t rx_errs, rx_drop, rx_fifo, rx_frame, rx_compressed, rx_multicast;
  std::uint64_t tx_bytes, tx_packets;
  std::uint32_t tx_errs, tx_drop, tx_fifo, tx_colls, tx_carrier, tx_compressed;
};

struct NmsAlert {
  std::atomic<std::uint8_t> used;  // set last by the writer, cleared last by the flush
  std::uint16_t cls;
  std::uint8_t detail;
  std::uint16_t value;
};

extern NmsStatSlot NmsStatData[NMS_SLOTS];
extern NmsPacketCounters NmsPacketData;
extern std::uint32_t NmsVoiceData[NMS_SLOTS][NMS_VOICE_COUNTERS];
extern std::uint32_t tmpVoiceData[NMS_SLOTS][GW_MAX_PORTS][NMS_VOICE_COUNTERS];
extern std::uint32_t NmsFaxData[NMS_SLOTS][NMS_FAX_COUNTERS];
extern std::uint32_t tmpFaxData[NMS_SLOTS][GW_MAX_PORTS][NMS_FAX_COUNTERS];
extern NmsAlert NmsAlertQueue[NMS_ALERTS];
// The board status byte last reported (the status reply writes it too).
extern std::atomic<std::uint8_t> g_ucServiceByte;

// The periodic duties, every main tick before the per-port timers.
void accmulateVoicestat();

// Code 0x90 and its steps.
int checkStatStartIE(std::uint16_t length, const std::uint8_t* body);
void startPacketStatGathering(const std::uint8_t* body, std::uint16_t length);
void startVoiceStatGathering(const std::uint8_t* body, std::uint16_t length);
void startFaxStatGathering(const std::uint8_t* body, std::uint16_t length);
void stopStatGathering(const std::uint8_t* body, std::uint16_t length);
int allocStatSlot();
void clearStatSlot(int slot);

// A port's DSP counters added to a slot.
void gatherVoiceStat(std::uint8_t port, int slot);
void gatherFaxStat(std::uint8_t port, int slot);
// Before a port's connection goes: its counters folded into every voice
// (fax) slot whose Channel holds it, and its last readings cleared, so that
// its next connection starts from a first reading.
void gatherVoiceStat(std::uint8_t port);
void gatherFaxStat(std::uint8_t port);

// The DSP's statistics of a connection into reply (size bytes at most): the
// reply's length when above 4, else 0.
int queryVoiceStat(int conn_id, std::uint8_t* reply, std::size_t size);
int queryFaxStat(int conn_id, std::uint8_t* reply, std::size_t size);

void readNetDevStat();
void getNetDevStat();
void reportPacketStat(int slot);
void reportVoiceStat(int slot);
void reportFaxStat(int slot);

// 1 queued, 0 the queue is full (the alert is lost). DSP receive thread.
int queueAlert(std::uint16_t cls, std::uint8_t detail, std::uint16_t value);
void clearAlert(int entry);
void flushAlertQueue();
void reportAlert(std::uint8_t cls, std::uint8_t detail, std::uint16_t value);

void reportBlockStatus();
void blockUnblockPort(const std::uint8_t* body, std::uint16_t length);
void forcedCallRelease(std::uint8_t port);

// Byte-reverses a little-endian value of 2, 4 or 8 bytes into out.
void SwapToNet(std::uint8_t* out, const void* in, int size);
// The interface name of a /proc/net/dev line into name (128 bytes): the
// position just past the name's colon (or its end).
const char* NetDevName(char* name, const char* line);

void alertGenerationTest(std::uint16_t value);
void dumpNmsStat();

// Test seams: the file read for the eth0 counters (nullptr: /proc/net/dev,
// the process's own network namespace), and the DSP query (nullptr: the
// pass-through to the DSP).
void NmsSetNetDevPath(const char* path);
using NmsQueryFn = int (*)(int conn_id, std::uint16_t fcode_word, std::uint8_t* reply, std::size_t size);
void NmsSetQueryHook(NmsQueryFn fn);
// Every slot, counter and alert back to the start.
void NmsInit();
