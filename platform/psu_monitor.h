// The power-supply monitor. The board's serial line is shared between the
// maintenance console and the cabinet's power-supply controller: on a start
// message the monitor takes the line from the console, optionally tells the
// controller its unit number ("setcn NNN"), and forwards every new status
// report of the controller to the call server; a stop message gives the
// line back to the console.
//
// Frames on the line:
//   board to controller   SUB text CR (a command); ACK; NAK
//   controller to board   LF LF text LF LF CAN (a report or an answer);
//                         the text is 1 to 100 characters, neither LF nor CAN
#pragma once

#include <cstdint>

// Control message codes (byte 0 of a control message).
inline constexpr std::uint8_t PSU_CTRL_STOP = 0;
inline constexpr std::uint8_t PSU_CTRL_START = 1;
// A control message holds 1 to this many bytes: code, 0, unit (big-endian).
inline constexpr int PSU_CTRL_MAX = 24;
// Data queue messages: posted with 1 to PSU_DATA_MAX bytes, taken into a
// buffer of PSU_DATA_RECV_MAX.
inline constexpr int PSU_DATA_MAX = 100;
inline constexpr int PSU_DATA_RECV_MAX = 108;

// Line bytes.
inline constexpr char PSU_LF = 0x0A;
inline constexpr char PSU_CR = 0x0D;
inline constexpr char PSU_ACK = 0x06;
inline constexpr char PSU_NAK = 0x15;
inline constexpr char PSU_CAN = 0x18;
inline constexpr char PSU_SUB = 0x1A;

// The longest frame text; longer frames keep their first PSU_TEXT_MAX.
inline constexpr int PSU_TEXT_MAX = 100;
// The frame reader's state once a frame is complete.
inline constexpr int PSU_FRAME_COMPLETE = 6;

// The frame reader: state 0..6, and the text gathered so far.
struct PsuFrame {
  int state = 0;
  int len = 0;
  char text[PSU_TEXT_MAX + 1] = {};
};

// The last accepted report.
struct PsuReport {
  int len = 0;
  char text[PSU_TEXT_MAX + 1] = {};
};

// Command states of the monitor task.
inline constexpr int PSU_CMD_IDLE = 0;
inline constexpr int PSU_CMD_SEND = 1;   // send the unit setting
inline constexpr int PSU_CMD_AWAIT = 2;  // await its answer
inline constexpr int PSU_CMD_MONITOR = 3;
// The monitoring flag's values.
inline constexpr int PSU_MONITOR_OFF = 0;
inline constexpr int PSU_MONITOR_ON = 3;
// Polls without a frame before an unanswered setting is sent again.
inline constexpr int PSU_ANSWER_POLLS = 1000;

// Everything the task keeps between passes. Belongs to the task alone.
struct PsuTask {
  int cmd_state = PSU_CMD_IDLE;
  int monitoring = PSU_MONITOR_OFF;
  std::uint16_t unit = 0;
  char command[16] = {};
  std::uint16_t wait_count = 0;
  PsuFrame frame;
  PsuReport last;
};

// Creates the control and data queues, starts the monitor thread and the
// maintenance console thread: 0. Called once at start-up.
int PsuMon_Start();

// Posts a control message (1 to PSU_CTRL_MAX bytes) without waiting: len
// when posted; -1 when refused (bad arguments, no queue, queue full).
int PsuMon_SendCtrl(const void* message, int len);
// Takes one control message without waiting into out (PSU_CTRL_MAX
// bytes): its length, or 0 when none is waiting.
int PsuMon_RecvCtrl(void* out);
// The data queue, which nothing uses: post 1 to PSU_DATA_MAX bytes (len,
// or -1 when refused); take one message into out (PSU_DATA_RECV_MAX bytes):
// its length, or 0 when none.
int PsuMon_SendData(const void* text, int len);
int PsuMon_RecvData(void* out);

// SUB, the text with a pause of pause_us after each character, CR: 0, or
// -1 without a text.
int PsuMon_SendCommand(const char* text, int pause_us);
void PsuMon_SendAck();
void PsuMon_SendNak();
// One byte from the serial line: 1 and the byte, or -1 when none waits.
int PsuMon_SerialGetc(char* out);
// on != 0 gives serial line 0 to the console; 0 takes it away (the console
// then gets no keys from it and its text to it is swallowed).
void PsuMon_SetConsoleLine(int on);

// Feeds at most one received byte to the frame reader: the new state
// (PSU_FRAME_COMPLETE when a frame is complete), or 0 when no byte waited.
int PsuMon_ReadFrame(PsuFrame* frame);
// One received byte into the frame reader: the new state.
int PsuMon_FrameByte(PsuFrame* frame, char c);
void PsuMon_ResetFrame(PsuFrame* frame);
void PsuMon_ResetReport(PsuReport* last);

// Checks a report: len for a new valid report (then remembered in *last),
// 0 for a repeat of the last accepted one, or a negative check code:
//   -1 len is not the text's length (or beyond PSU_TEXT_MAX)
//   -2 a first blank without a second one
//   -3 the first two blanks more than 20 characters apart
//   -4 no "MC" (one between the first two blanks does not count)
//   -5 the unit after "MC" beyond 999
//   -6 a text of 7 characters or fewer
int PsuMon_AcceptReport(PsuReport* last, const char* text, int len);
// The unit number (0..999) a text names, or the check codes -1 to -5.
int PsuMon_GetUnit(const char* text, int len);

// The monitor thread's entry; arg, when not null, is a sem_t posted once
// the thread has registered.
void* PsuMon_Task(void* arg);
// One pass of the task over *task: takes at most one control message and
// one serial byte; the milliseconds to sleep before the next pass.
int PsuMon_TaskPass(PsuTask* task);

// For a clean stop and tests: makes the two queues (0, or -1 when one cannot
// be made; queues there already are kept); makes the queues and starts only
// the monitor thread (0, or -1 when the thread cannot be made; without its
// queues it runs idle); stops and joins the monitor thread and removes its
// queues (safe when nothing runs).
int PsuMon_OpenQueues();
int PsuMon_StartMonitor();
void PsuMon_Stop();
