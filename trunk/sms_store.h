// The SMS message store: 32 message slots shared by the SMS calls of all
// ports, and each port's current slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "trunk/pstn_services.h"

inline constexpr int SMS_MAX_SLOTS = 32;
inline constexpr int SMS_NUM_SIZE = 32;    // 31 digits and a NUL
inline constexpr int SMS_TEXT_SIZE = 267;  // user data before decoding, NUL-terminated
inline constexpr int SMS_MAX_PARTS = 10;
inline constexpr int SMS_MAX_MORE_ADDR = 5;
inline constexpr int SMS_STAMP_SIZE = 9;   // MMDDhhmm and a NUL

// Message directions.
inline constexpr std::uint8_t SMS_DIR_RECEIVED = 1;
inline constexpr std::uint8_t SMS_DIR_SEND = 2;

struct SmsMsgSlot {
  std::uint8_t occupied;   // 1 = in use
  std::uint8_t direction;  // SMS_DIR_RECEIVED or SMS_DIR_SEND
  std::uint8_t port;
  std::uint8_t cause;      // 0 = success so far
  std::uint8_t centreLen;
  char centre[SMS_NUM_SIZE];  // received: the calling centre; sent: the number dialled
  std::uint8_t secondLen;
  char second[SMS_NUM_SIZE];
  std::uint8_t partCount;  // parts received so far, 1 = the first
  std::uint8_t dcs;
  std::uint8_t more;       // a further part is announced
  std::uint8_t rlen;       // user-data bytes received (after any header)
  std::uint8_t udhi;       // the user data starts with a header
  std::uint8_t seqDigit;   // KT: the sequence number received
  std::uint8_t parts[SMS_MAX_PARTS - 1];  // slots of the second to tenth parts
  std::int32_t time;       // seconds since 1970 when filled
  char stamp[SMS_STAMP_SIZE];
  std::uint8_t moreAddrCount;
  std::uint8_t moreAddrLen[SMS_MAX_MORE_ADDR];
  char moreAddr[SMS_MAX_MORE_ADDR][SMS_NUM_SIZE];
  std::uint8_t peerLen;
  char peer[SMS_NUM_SIZE];  // received: the originating address; sent: the first destination
  std::uint8_t textLen;
  char text[SMS_TEXT_SIZE];
};

// The slots. Taking, freeing and filling a slot, the cursor and the
// counters are guarded by the store lock; a slot's fields are otherwise
// written by the steps of the one SMS call that owns it.
extern SmsMsgSlot g_smsMsgStore[SMS_MAX_SLOTS];

// The store lock (slots, cursor, counters). Not recursive: nothing that
// takes it is called with it held.
std::unique_lock<std::mutex> smsLockStore();
// The slot after the last one taken (0..31).
int smsStoreCursor();

// A port's current slot, -1 without one.
extern std::atomic<int> smsCurMsgId[PSTN_MAX_PORTS];

// The slot of a number, nullptr for a number outside 0..31.
SmsMsgSlot* smsSlot(int id);
// The current slot of a port, nullptr when the port or its slot number is
// out of range.
SmsMsgSlot* smsPortSlot(int port);
