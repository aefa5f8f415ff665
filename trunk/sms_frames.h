// SMS transfer-layer frames and GSM 7-bit text: the conversion between
// text and the GSM default alphabet, septet packing (3GPP TS 23.038), TP
// addresses and time stamps (3GPP TS 23.040), the DSP records that carry a
// message slot to the centre in the three protocols, and the readers of
// what the centre sends. Plain computations on slots and byte buffers; they
// run on the thread of the protocol step and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/sms_store.h"

// Causes of the readers.
inline constexpr std::uint8_t SMS_CAUSE_FORMAT = 0xFF;      // protocol 1: malformed
inline constexpr std::uint8_t SMS_CAUSE_CODING = 0x9F;      // coding not supported
inline constexpr std::uint8_t SMS_CAUSE_LENGTH = 0x84;      // protocol 2 and KT: malformed or too long
inline constexpr std::uint8_t SMS_CAUSE_TIME_SIZE = 0x85;   // time stamp of the wrong size

// A record built here is at most this long (the DSP's pass-through limit).
inline constexpr int SMS_TL_MAX_RECORD = 252;
// A build buffer (one template row).
inline constexpr int SMS_TL_BUF_SIZE = 256;
// Unpacking stops after this many septets.
inline constexpr int SMS_MAX_SEPTETS = 160;
inline constexpr int SMS_MAX_ADDR_DIGITS = 20;
inline constexpr int SMS_MAX_MSG_SIZE = 264;     // protocol 2 Display Information
inline constexpr int SMS_MAX_DATA_SIZE = 255;    // KT text
inline constexpr int SMS_TIME_PARAM_SIZE = 8;
inline constexpr int SMS_MAX_CID_SIZE = 20;

// ---- text and packing ------------------------------------------------------
// Converts a NUL-terminated text into GSM codes: the number of escape pairs
// written; the codes written are the text length plus the result.
int smsAsciiToGsm(const char* text, std::uint8_t* out);
// Converts count GSM codes into text (not terminated): the number of escape
// pairs found; the characters written are count minus the result. An escape
// before a code outside the extension table is dropped and the code
// converts as a plain one; a final lone escape is dropped.
int smsGsmToAscii(const std::uint8_t* codes, char* out, int count);
// Packs count 7-bit codes, the first in the low bits of the first octet:
// ceil(7 * count / 8) octets written.
int smsPack7bit(const std::uint8_t* codes, int count, std::uint8_t* out);
// Unpacks up to count septets (at most 160) from size octets. shift 0 starts
// at bit 0 of the first octet, a shift s of 1..7 at bit 8 - s (the fill bits
// after a user-data header). Stops at the last whole septet the octets
// hold. The octets consumed; *septets (when given) the septets written.
int smsUnpack7bit(const std::uint8_t* octets, int count, std::uint8_t* out, int shift, std::size_t size,
                  int* septets = nullptr);
// The septets that size octets hold after the start bit of shift.
int smsSeptetsIn(std::size_t size, int shift);

// Decodes the user data of a received slot in place (the given part, or
// the first slot with part < 0); the DCS is that of the first slot. 0.
int smsDecodeUdh(int slot, int part);

// ---- addresses and time -----------------------------------------------------
// A TP address: [digits][0x81][BCD, first digit in the low nibble, an odd
// count ending with the filler 0xF]. 0.
int smsPackAddr(std::uint8_t* out, const char* digits, int count);
// The slot's peer number from a TP address (2 + (digits + 1) / 2 bytes that
// the caller has checked are there): the number of BCD bytes, or -1 for more
// than 20 digits (the peer number then empty).
int smsDecodeAddr(SmsMsgSlot* slot, const std::uint8_t* address);
// Month, day, hour and minute of a 7-byte TP time stamp into the slot. 0.
int smsDecodeTime(SmsMsgSlot* slot, const std::uint8_t* stamp);
// 0, 0xFF (user data too short) or 0x9F (coding not supported); with more
// set only the coding is tested.
int smsCheckDcs(std::uint8_t dcs, int want, int got, int more);

// ---- frames -----------------------------------------------------------------
// The record length a protocol's frame of this slot would have, or -1 when
// it would pass 252 bytes or overflow a length byte (the order is then to
// be refused). protocol 1, 2 or 3 (KT).
int smsTlRecordLength(const SmsMsgSlot& slot, int protocol);
// Each builds the frame of the port's current slot into out (256 bytes):
// out, or nullptr (nothing written) when the port has no slot or the frame
// does not fit (smsTlRecordLength).
std::uint8_t* smsBuildTl_P1(std::uint8_t* out, int port);
std::uint8_t* smsBuildTl_P2(std::uint8_t* out, int port);
std::uint8_t* smsBuildTl_KT(std::uint8_t* out, int port);
// [type][16-bit little-endian length][value] and [type][length][value]; the
// bytes written.
int smsPutParam16(std::uint8_t type, std::uint8_t* out, const void* value, int length);
int smsPutParam8(std::uint8_t type, std::uint8_t* out, const void* value, int length);

// ---- readers ----------------------------------------------------------------
// Each reads a received data-link message of size bytes (byte 0 its type,
// byte 1 the length of what follows) into the target slot and the port's
// current slot; 0 or the cause the protocol reports. A message whose
// length or fields pass the bytes received is refused (0xFF in protocol 1,
// else 0x84).
int smsParseTpdu(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int partIndex);
int smsParseContents(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int cont);
int smsParseMsgParam_KT(int port, int target, const std::uint8_t* msg, std::size_t size, int more, int partCount,
                        int seq);

// The parameter checks of the readers: 0 or the cause, the slot filled on 0.
int smsCheckMsgSize(SmsMsgSlot* target, SmsMsgSlot* first, const std::uint8_t* value, int length);
int smsCheckDataSize(SmsMsgSlot* target, const std::uint8_t* value, int length);
int smsCheckTimeSize(SmsMsgSlot* first, const std::uint8_t* value, int length);
int smsCheckCidSize(SmsMsgSlot* first, const std::uint8_t* value, int length);
