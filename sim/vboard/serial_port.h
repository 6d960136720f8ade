// The host end of the board's console (USART1), for the tool:
//
//   stdout     the console on standard output, nothing typed in (the default)
//   stdio      the console on standard output, standard input typed in; a
//              terminal is put in character mode without echo (Ctrl-C still
//              stops the board) and restored at the end
//   pty        a pseudo-terminal: its path is printed at start, a terminal
//              program (picocom, minicom) or pyserial opens it
//   tcp:PORT   a TCP server on 127.0.0.1:PORT (0: any free port, printed);
//              the run waits for the first client, later ones are taken
//              one at a time as they come
//
// Output that nobody takes (no client, a full pseudo-terminal) is dropped, as
// on a line with nothing attached. Input is read without blocking.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vboard {

class SerialPort {
 public:
  enum class Kind : std::uint8_t { Stdout, Stdio, Pty, Tcp };
  // Parses and opens SPEC; nullptr with `error` set on failure.
  static std::unique_ptr<SerialPort> open(const std::string& spec, std::string& error);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  Kind kind() const { return kind_; }
  // What to tell the user at start ("" for standard output).
  std::string describe() const;
  // TCP: waits for the first client; false when `stop()` turned true first.
  bool wait_for_client(bool (*stop)());
  // One console byte; false only when standard output cannot be written.
  bool write(std::uint8_t byte, bool flush);
  // What was typed since the last call (empty: nothing).
  std::string poll_input();

 private:
  explicit SerialPort(Kind kind) : kind_(kind) {}
  void accept_client();

  Kind kind_;
  int in_ = -1, out_ = -1;         // stdio: 0 and 1; pty: the master; tcp: the client
  int pty_slave_ = -1;             // held open: output waits for a client, no hang-up
  int listener_ = -1;              // tcp
  std::uint16_t port_ = 0;         // tcp
  std::string pty_path_;           // pty
  bool stdin_open_ = true;         // stdio: until end of file
  bool restore_terminal_ = false;  // stdio on a terminal
  termios saved_mode_{};
};

}  // namespace vboard
