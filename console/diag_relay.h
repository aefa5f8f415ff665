// The relay driver's views on the console: rp, rc, rs, srtp and the
// one-packet snapshot rd with its decode. Console thread only.
#pragma once

#include <string>
#include <string_view>

#include "console/cmd.h"

int mnt_ProcRelayPorts(CmdLine* line);
int mnt_ProcRelayCrypt(CmdLine* line);
int mnt_ProcRelayStat(CmdLine* line);
int mnt_ProcRelaySrtp(CmdLine* line);
int mnt_ProcRelayDump(CmdLine* line);

// A driver text by name ("relay_ports" ...): its length (0 empty) or a
// negative error number.
int mnt_ProcReadFile(std::string* text, const char* name);
// One capture command to relay_dump: a positive count or -(error number);
// -1 without a text.
int mnt_ProcRelayDumpWrite(const char* text);

// The packet kinds of the decode.
enum class MntPacketKind { Plain, Esp, UdpEncap };
// What rd shows of a capture text read back: the hex rows, the capture
// time and, with decode, the headers. Every field is read within the
// captured bytes; the decode stops at the first header that does not fit.
std::string mnt_RelayCaptureText(std::string_view text, bool decode, MntPacketKind kind, bool rtcp);
