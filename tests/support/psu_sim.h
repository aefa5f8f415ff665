// A cabinet power-supply controller on the far end of the board's serial
// line, for tests. It owns a pty: the board side (board_fd) is given to the
// simulated board as its serial line, the controller keeps the other end.
//
// It speaks the controller's side of the line: it sends frames (LF LF text
// LF LF CAN) and raw bytes, and sorts what the board sends into events
// (ACK, NAK, a command SUB text CR); every other byte is console text.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tkrb::test {

class PsuControllerSim {
 public:
  enum class Kind { Ack, Nak, Command };
  struct Event {
    Kind kind;
    std::string text;  // a command's text
  };
  // Answers a command: the text of the answer frame, or nothing (silence).
  using Responder = std::function<std::optional<std::string>(std::string_view command)>;

  PsuControllerSim();
  ~PsuControllerSim();
  PsuControllerSim(const PsuControllerSim&) = delete;
  PsuControllerSim& operator=(const PsuControllerSim&) = delete;

  // False when the pty could not be made.
  bool ok() const { return master_ >= 0; }
  // The board's end of the line.
  int board_fd() const { return slave_; }

  // One frame around text.
  void SendFrame(std::string_view text);
  void SendRaw(std::string_view bytes);
  // A frame, then whether the board acknowledged it within timeout_ms.
  bool SendReport(std::string_view text, int timeout_ms = 1000);

  // The next event within timeout_ms.
  std::optional<Event> Next(int timeout_ms);
  // The next event is an ACK (NAK) within timeout_ms.
  bool ExpectAck(int timeout_ms = 1000);
  bool ExpectNak(int timeout_ms = 1000);
  // The next event is a command: its text.
  std::optional<std::string> ExpectCommand(int timeout_ms = 1000);
  // No event arrives within ms.
  bool NoEventFor(int ms);

  // Console text seen so far (bytes outside the frames), and taking it.
  std::string ConsoleText();
  // Waits until the console text holds needle: true when it does.
  bool WaitConsoleText(std::string_view needle, int timeout_ms = 1000);
  void ClearConsoleText();

  // From now on every command is answered by responder on the reader's
  // thread (the command event is still queued). An empty one: no answers.
  void OnCommand(Responder responder);

  // Counts since the start.
  int acks() const;
  int naks() const;

 private:
  void Reader();
  void Feed(char c);

  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::string console_;
  bool in_command_ = false;
  std::string command_;
  Responder responder_;
  int acks_ = 0;
  int naks_ = 0;
  std::mutex write_mu_;
};

// The frame a controller sends for text.
std::string PsuFrameOf(std::string_view text);

}  // namespace tkrb::test
