// Records the DSP command builders are built from: the connection parameter
// copies (VoIP and FoIP) with their library defaults, the tone row, the
// caller-ID generation and detection blocks, and the caller records of the
// TDM, IP address and connection IP operations.
//
// These are in-memory records. Nothing here is ever cast onto a wire buffer:
// the builders (vapi/vcore_cmd.h) encode every field explicitly. Where a
// record has a fixed byte layout (the tone row, the TDM record, the caller-ID
// detection block) the layout is pinned by static_asserts below, because the
// gateway and the console address some of those bytes by offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// ---------------------------------------------------------------------------
// VoIP option groups, one per option command.

// VOPENA (0x8000).
struct VapiVopena {
  std::uint32_t uVoiceOperation;
  std::uint32_t uRtpHeaderV;
  std::uint32_t uRtpHeaderP;
  std::uint32_t uRtpHeaderX;
  std::uint32_t uRtpHeaderCC;
  std::uint32_t uRtpHeaderPT;
  std::uint32_t uSSRC;
  std::uint32_t uCSRC1;
  std::uint32_t uCSRC2;
};

// JBOPT (0x8090).
struct VapiJbopt {
  std::array<std::uint16_t, 6> ausWord;
};

// DTMFOPT (0x8002).
struct VapiDtmfOpt {
  std::array<std::uint8_t, 6> aucByte;
};

// DGAIN (0x8005), in dB; each from -140 to 60.
struct VapiDgain {
  std::int32_t iGain0;
  std::int32_t iGain1;
};

// ECHOCAN (0x8006).
struct VapiEchoCan {
  std::array<std::uint8_t, 11> aucByte;
};

// VCEOPT (0x8001): bytes 0 to 19 (byte 0 the packet interval, byte 4 the
// disabled bit, byte 7 `ucAU_Law`), word 20, bytes 22 and 23.
struct VapiVceopt {
  std::array<std::uint8_t, 20> aucByte;
  std::uint16_t usWord20;
  std::uint8_t ucByte22;
  std::uint8_t ucByte23;
};
inline constexpr std::size_t VCEOPT_AU_LAW = 7;
inline constexpr std::size_t VCEOPT_DISABLED = 4;

// 0x8092 flags.
struct VapiMiscFlags {
  std::uint32_t uFlagA;
  std::uint8_t ucFlagB;
  std::uint32_t uFlagC;
};

// 0x805B flags (eight, each 0 or 1).
struct VapiFeatureFlags {
  std::array<std::uint32_t, 8> auFlag;
};

// RPPH (0x8007): four bytes, then five words (word 0 below 64).
struct VapiRpph {
  std::array<std::uint8_t, 4> aucByte;
  std::array<std::uint16_t, 5> ausWord;
};

// The IP header group that the IP/UDP header command (0x9000) is built from.
// The 16-bit fields hold the values as the command word carries them, so the
// default flags word 0x0040 reaches the wire as 40 00 (don't fragment).
struct VapiIpHdrGroup {
  std::uint8_t ucHeaderFlag;
  std::uint8_t ucHeaderByte;
  std::uint8_t ucIpVersion;
  std::uint8_t ucHeaderLength;
  std::uint8_t ucTos;
  std::uint16_t usTotalLength;
  std::uint16_t usIdentification;
  std::uint16_t usFlagsFragment;
  std::uint8_t ucProtocol;
  std::uint8_t ucTtl;
  std::uint16_t usChecksum;
  std::uint16_t usUdpWord0;
  std::uint16_t usUdpWord1;
};

// Fax options (0x8003): byte 0, word 1, bytes 2 to 8. With natural alignment
// it fills exactly the 16 bytes of fax option values the T.38 records carry.
struct VapiFaxOptions {
  std::uint8_t ucByte0;
  std::uint32_t uWord1;
  std::array<std::uint8_t, 7> aucByte;  // bytes 2 to 8: aucByte[k - 2]
};
static_assert(sizeof(VapiFaxOptions) == 16);

// Fax options kept on a VoIP connection for a later switch to T.38.
struct VapiStoredT38 {
  VapiFaxOptions stFaxOptions;
  std::uint8_t ucFaxLevel;
  std::uint32_t uAutoSwitch;     // non-zero: switch on a fax indication
  std::uint16_t usDetectMask;    // 0x01 local CNG ... 0x20 remote UDPTL
};

// The caller's T.38 options record (eight 32-bit words).
struct VapiT38Options {
  std::uint32_t uKeep;  // non-zero: leave the fax options and level as they are
  VapiFaxOptions stFaxOptions;
  std::uint32_t uFaxLevel;  // 8-bit value
  std::uint32_t uAutoSwitch;
  std::uint32_t uDetectMask;
};
static_assert(sizeof(VapiT38Options) == 32);

// One entry of the payload-type table: the payload type, three zero bytes.
struct VapiPtEntry {
  std::uint8_t ucPayloadType;
  std::array<std::uint8_t, 3> aucZero;
};

// ---------------------------------------------------------------------------
// The connection parameter copies. Field order and widths are the library's;
// every connection owns one copy, filled from the defaults below.

struct VapiVoipParams {
  VapiVopena stVopena;
  VapiJbopt stJbopt;
  VapiDtmfOpt stDtmfOpt;
  VapiDgain stDgain;
  VapiEchoCan stEchoCan;
  VapiVceopt stVceopt;
  std::array<VapiPtEntry, 32> astPtTable;  // indexed by codec index
  std::uint32_t uCodecIndex;               // the connection's current codec
  std::array<std::uint32_t, 2> auSpare0;   // read by no command
  std::array<std::uint8_t, 20> aucSpare;
  std::uint32_t uSpare1;
  VapiMiscFlags stMiscFlags;  // 0x8092
  VapiIpHdrGroup stIpHdr;     // 0x9000
  VapiStoredT38 stT38;
};

struct VapiFoipParams {
  VapiVopena stVopena;
  VapiVceopt stVceopt;
  VapiFaxOptions stFaxOptions;
  VapiIpHdrGroup stIpHdr;
  std::uint8_t ucFaxLevel;
};

// The library defaults: every VoIP or FoIP connection starts from a copy.
VapiVoipParams VCORE_DefaultVoipParams();
VapiFoipParams VCORE_DefaultFoipParams();

// ---------------------------------------------------------------------------
// Tone row: 64 bytes, one row of a country's tone table, read by the tone
// start command. Layout (the gateway writes bytes 14 to 63 by offset):
//   0 direction, 1 H1, 2-3 H2, 4 H3, 5 reserved, 6-7 H4, 8 H5, 9 H6,
//   10-13 reserved, 14 H7 (repeat, 0xFF endless), 15 segment count,
//   16 + 12k segment k: first frequency, first level, second frequency,
//   second level, on time, off time (16-bit each).
struct VapiToneSegment {
  std::uint16_t usFreq1;
  std::uint16_t usLevel1;
  std::uint16_t usFreq2;
  std::uint16_t usLevel2;
  std::uint16_t usOnTime;
  std::uint16_t usOffTime;
};

struct VapiToneRow {
  std::uint8_t ucDirection;  // 0 toward the TDM side, 1 toward IP
  std::uint8_t ucH1;
  std::uint16_t usH2;
  std::uint8_t ucH3;
  std::uint8_t ucReserved5;
  std::uint16_t usH4;
  std::uint8_t ucH5;  // at most 3
  std::uint8_t ucH6;  // at most 1
  std::array<std::uint8_t, 4> aucReserved10;
  std::uint8_t ucH7;        // repeat
  std::uint8_t ucSegCount;  // at most 4
  std::array<VapiToneSegment, 4> astSeg;
};
static_assert(sizeof(VapiToneRow) == 64);
static_assert(offsetof(VapiToneRow, usH2) == 2);
static_assert(offsetof(VapiToneRow, ucH3) == 4);
static_assert(offsetof(VapiToneRow, usH4) == 6);
static_assert(offsetof(VapiToneRow, ucH5) == 8);
static_assert(offsetof(VapiToneRow, ucH6) == 9);
static_assert(offsetof(VapiToneRow, ucH7) == 14);
static_assert(offsetof(VapiToneRow, ucSegCount) == 15);
static_assert(offsetof(VapiToneRow, astSeg) == 16);
static_assert(sizeof(VapiToneSegment) == 12);

inline constexpr std::size_t TONE_ROW_SIZE = 64;
inline constexpr std::size_t TONE_ROW_REPEAT = 14;
inline constexpr std::size_t TONE_ROW_SEG_COUNT = 15;
inline constexpr std::size_t TONE_ROW_SEGMENTS = 16;
inline constexpr std::size_t TONE_SEGMENT_SIZE = 12;

// The row as 64 bytes in the layout above (16-bit values little-endian),
// and back; for code that holds rows as raw bytes.
void VCORE_ToneRowToBytes(const VapiToneRow& row, std::span<std::uint8_t, TONE_ROW_SIZE> out);
VapiToneRow VCORE_ToneRowFromBytes(std::span<const std::uint8_t, TONE_ROW_SIZE> in);

// ---------------------------------------------------------------------------
// Caller ID.

// Extension sub-block of caller-ID generation (64 bytes). The generation
// operation fills it from a tone row of the country table (row 25): it is
// the same 64 bytes read with this layout:
//   0 S0, 1 reserved, 2-9 S1..S4, 10 S5, 11 S6, 12 S7, 13 S8,
//   14-25 S9..S14, 26-63 reserved.
struct VapiCidExtBlock {
  std::uint8_t ucS0;  // at most 1
  std::uint8_t ucReserved1;
  std::array<std::uint16_t, 4> ausS1_4;
  std::uint8_t ucS5;  // at most 3
  std::uint8_t ucS6;  // at most 1
  std::uint8_t ucS7;
  std::uint8_t ucS8;  // at most 4
  std::array<std::uint16_t, 6> ausS9_14;
  std::array<std::uint8_t, 38> aucReserved26;
};
static_assert(sizeof(VapiCidExtBlock) == 64);
static_assert(offsetof(VapiCidExtBlock, ucS5) == 10);
static_assert(offsetof(VapiCidExtBlock, ausS9_14) == 14);

// The sub-block that a tone row's 64 bytes give.
VapiCidExtBlock VCORE_CidExtFromToneRow(const VapiToneRow& row);

inline constexpr std::size_t CID_TEXT_SIZE = 257;

struct VapiCidGenBlock {
  std::uint8_t ucMode;     // 0 or 1: selects the message command
  std::uint8_t ucCountry;  // at most 1
  std::uint8_t ucTextLen;  // not 0
  std::array<char, CID_TEXT_SIZE> acText;
  // item 1
  std::uint8_t ucA1, ucA2, ucA3;  // A2 <= 1, A3 <= 2
  std::uint16_t usA4;
  std::uint8_t ucA5;  // <= 1
  std::uint16_t usA6;
  // item 2
  std::uint8_t ucB1, ucB2, ucB3;  // B2 <= 1, B3 <= 3
  std::uint16_t usB4;
  // item 3
  std::uint16_t usC1, usC2;
  std::uint8_t ucC3;
  std::uint16_t usC4, usC5;
  // item 4
  std::uint8_t ucD1, ucD2, ucD3;  // D3 <= 40
  std::uint16_t usD4;             // <= 4000
  std::uint8_t ucD5, ucD6;        // D6 <= 1
  std::uint16_t usD7;             // <= 630
  // extension (item 5)
  std::uint32_t uExtFlag;
  std::uint8_t ucE0;
  VapiCidExtBlock* pstExt;  // NULL when uExtFlag is 0; lives with the block (the public call keeps both in one allocation)
};

// Caller-ID detection block: the country's 36 bytes (nine 32-bit words),
// the detection type in its last byte.
//   0 T1, 1 T2, 2 T3, 4 T4, 6 T5, 8 T6, 10 T7, 12 T8, 14 T9, 15 T10,
//   16 T11, 18 T12, 20 T13, 21-34 reserved, 35 ucEnableType.
struct VapiCidDetBlock {
  std::uint8_t ucT1, ucT2, ucT3;
  std::uint8_t ucReserved3;
  std::uint16_t usT4, usT5;
  std::uint16_t usT6, usT7, usT8;
  std::uint8_t ucT9, ucT10, ucT11;
  std::uint8_t ucReserved17;
  std::uint16_t usT12;
  std::uint8_t ucT13;
  std::array<std::uint8_t, 14> aucReserved21;
  std::uint8_t ucEnableType;  // 0, 1 or 2
};
static_assert(sizeof(VapiCidDetBlock) == 36);
static_assert(offsetof(VapiCidDetBlock, usT12) == 18);
static_assert(offsetof(VapiCidDetBlock, ucEnableType) == 35);

// The caller-ID defaults of both country records (text "a", mode 0).
VapiCidGenBlock VCORE_DefaultCidGenBlock();
VapiCidDetBlock VCORE_DefaultCidDetBlock();

// ---------------------------------------------------------------------------
// TDM record of the TDM set-up: a 4-byte head (bus mode, bus count in its
// third byte) and up to four 20-byte bus entries.
//   head: 0-1 bus mode, 2 bus count, 3 reserved
//   entry: 0 bus id, 1-8 F1..F8, 9 reserved, 10-11 W1, 12 F9, 13 F10,
//          14-15 W2, 16-17 W3, 18-19 reserved
// The gateway gives it as six little-endian 32-bit words (one bus); the
// same 24 bytes read with this layout.
struct VapiTdmBus {
  std::uint8_t ucBusId;                // below the bus mode
  std::array<std::uint8_t, 8> aucF1_8;  // each 0 or 1
  std::uint8_t ucReserved9;
  std::uint16_t usW1;  // 3 to 1023
  std::uint8_t ucF9;
  std::uint8_t ucF10;
  std::uint16_t usW2;  // below 4096
  std::uint16_t usW3;  // below 4096
  std::uint16_t usReserved18;
};
static_assert(sizeof(VapiTdmBus) == 20);
static_assert(offsetof(VapiTdmBus, usW1) == 10);
static_assert(offsetof(VapiTdmBus, ucF9) == 12);
static_assert(offsetof(VapiTdmBus, usW2) == 14);

inline constexpr std::size_t TDM_MAX_BUSES = 4;

struct VapiTdmParams {
  std::uint16_t usBusMode;  // 1, 2 or 4
  std::uint8_t ucBusCount;  // at most the bus mode
  std::uint8_t ucReserved3;
  std::array<VapiTdmBus, TDM_MAX_BUSES> astBus;
};
static_assert(offsetof(VapiTdmParams, ucBusCount) == 2);
static_assert(offsetof(VapiTdmParams, astBus) == 4);
static_assert(sizeof(VapiTdmParams) == 4 + 20 * TDM_MAX_BUSES);

// The record from its byte form (head plus as many 20-byte entries as the
// bytes hold, at most four; missing entries are zero). Little-endian.
VapiTdmParams VCORE_TdmParamsFromBytes(std::span<const std::uint8_t> in);

// ---------------------------------------------------------------------------
// IP records.

inline constexpr std::size_t VAPI_MAX_IP_ADDRS = 10;

// The device's IP address record.
struct VapiIpAddrInfo {
  std::uint8_t ucNumOfSrcIpAddrs;
  std::uint32_t uMode;  // 0 one address, 1 an address list
  std::array<std::uint32_t, VAPI_MAX_IP_ADDRS> auSrcIpAddrs;  // network order
  std::uint8_t ucServiceFlag;  // one bit
  std::uint8_t ucServiceMode;  // two bits
};

// A connection's IP/UDP end points. Addresses and ports are in network byte
// order (the bytes in memory are the bytes on the wire). Source is the DSP
// side, destination the far side. Callers fill the fields by name: the
// order in memory (destination first) is this library's own; the header
// command always carries source address, destination address, source
// port, destination port, whatever order a caller thinks of them in.
struct VapiConnIpParams {
  std::uint32_t uDestIpAddr;
  std::uint16_t usDestUdpPort;
  std::uint32_t uSrcIpAddr;
  std::uint16_t usSrcUdpPort;
};
