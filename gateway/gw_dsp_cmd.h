// The gateway's own synchronous DSP commands, beside the library's request
// engine: one command written with the library's transport, its answer
// taken from the library's answer hook (GTL_CB) within 2000 ms. On it: the
// DSP code version, the MII registers of the PHYs behind the DSP, the
// device statistics and the caller-ID detector commands; beside it the
// device type query (through the library) and small helpers.
//
// Any thread may call Dsp_SendCmdWait (start-up, console, web); GTL_CB runs
// on the library's receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/gw_services.h"
#include "vapi/gtl_msg.h"

inline constexpr int DSP_CMD_WAIT_MS = 2000;
inline constexpr int DSP_CMD_SLOW_MS = 200;
// The longest command an answer can be: its length byte's reach.
inline constexpr std::size_t DSP_REPLY_SIZE = 256;
inline constexpr std::uint16_t DSP_MAX_PARAMS = 123;
inline constexpr std::size_t DSP_VERSION_LINES = 3;
inline constexpr std::size_t DSP_VERSION_LINE_SIZE = 32;
inline constexpr std::size_t DSP_VERSION_TEXT_SIZE = 128;

// The three DSP version lines from the answer to the line query (0x0025).
extern char g_acDspVersionLine[DSP_VERSION_LINES][DSP_VERSION_LINE_SIZE];

// Creates the device-command tree (bring-up): 0, -1 when it can't be had.
int Dsp_CmdTreeCreate();
// Test seam: the tree gone (commands then fail with -4) and the sequence 0.
void Dsp_CmdReset();

// One command (class, type, fcode, count parameter words) on a DSP channel
// (0xFFFF the device), answered within 2000 ms. The answer decoded into out
// by function code when out is given, never past out_size bytes (the
// argument the command path otherwise ignores). 0 answered; -1 no answer;
// -2 no memory; -3 the write failed; -4 the wait could not be stored (no
// tree, or the same function code and sequence already waiting).
int Dsp_SendCmdWait(std::uint32_t device, std::uint8_t cls, std::uint8_t type, std::uint16_t channel,
                    std::uint16_t fcode, const std::uint16_t* params, std::uint16_t count, std::size_t out_size,
                    void* out);

// The library's answer hook: every frame with a body on its answer path.
int GTL_CB(std::uint32_t device, GtlMessage* msg);

// The sequence the next command takes (0..255, wrapping).
std::uint8_t Dsp_CmdNextSeq();

// The version text into text (at least 128 bytes): Dsp_SendCmdWait's result.
int Vapi_Query_SpuVersion(char* text);
// The version text's length when it carries three non-zero numbers, each
// after an underscore (copied to text when given, 128 bytes); else 0.
int Vapi_Check_SpuVersion(char* text);
// The check on a text already had (also the fuzz entry of the text).
int Vapi_Check_SpuText(const char* text);

// MII registers of the PHY at a 5-bit address: the value; 0x00FF when no
// answer came, 0xFFFF when the answer lacks it. The write's result.
std::uint16_t Vapi_Mii_Read(int phy, int reg);
int Vapi_Mii_Write(int phy, int reg, std::uint16_t value);

// Statistics set 0..5 into out (words 32-bit, out_words of them).
int Vapi_Get_DevStat(int set, std::uint32_t* out, std::size_t out_words);

// The caller-ID detector commands on a DSP channel.
int Vapi_Cid_Enable(std::uint16_t channel, int bit);
int Vapi_Cid_Config(std::uint16_t channel);
int Vapi_Cid_Test(std::uint16_t channel, int bit);

// Milliseconds helpers and the semaphore wait (-2 waits for ever).
int Get_MsecElapsed(int start, int now, int modulus);
struct UtSem;
int Sem_WaitMs(UtSem* sem, int ms);
// The field after the (n+1)-th separator, up to the next or the end, into
// out (out_size bytes with its zero): its length; 0 with fewer separators.
int Str_Field(const char* text, char separator, int n, char* out, std::size_t out_size);
// Parameter word index of an answer command (its bytes, length byte first):
// 0, or -1 when the command's length byte is too short to hold it.
int Dsp_ReplyParam(const std::uint8_t* answer, int index, std::uint16_t* out);

// The decode of an answer command into out by function code (the step of
// Dsp_SendCmdWait, and the fuzz entry of the answers): bounded by the
// answer's size and by out_size.
void Dsp_DecodeAnswer(std::uint16_t fcode, const std::uint8_t* answer, std::size_t answer_size, void* out,
                      std::size_t out_size);
