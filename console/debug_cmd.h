// The console's debug commands: compact words with their arguments at fixed
// character places, for engineering work on a running gateway, and the
// statistics displays they offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/cmd.h"

// A line no row or built-in word took, its words joined: 1 when a debug
// word took it, 0 otherwise (the console then answers "Bad input!").
int mnt_DebugCmd(const char* text, int length, CmdLine* line);

// The statistics displays: a port's voice and T.38 statistics (flag 1 a
// live table once a second until the DSP stops answering), and the DSP
// device's IP statistics.
void mnt_DebugVstat(int port, int flag);
void mnt_DebugTstat(int port, int flag);
void mnt_DebugIpstat();
// The DSP device's IP statistics reply into buffer: its length when the DSP
// answered with more than 4 bytes, else 0.
int mnt_DspIpStatQuery(std::uint8_t* buffer, std::size_t size);

// "hwtest" and "dfec", given the text after the word.
void mnt_DebugHwtest(const char* text, int length);
void mnt_DebugDfec(const char* text, int length);

// The debug words in the order they are tried, and how many there are.
inline constexpr int MNT_DEBUG_WORDS = 122;
const char* mnt_DebugWord(int index);

// The console's own settings the debug words keep (no other code reads
// them): the wetting-pulse mask and start delay (5 ms units), and the
// power-supply monitor switch.
std::uint8_t mnt_WetPulseMask();
std::uint8_t mnt_WetPulseDelay();
std::uint8_t mnt_PsuMonitorFlag();
void mnt_DebugResetState();
