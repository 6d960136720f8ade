#include "serial_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard {

namespace {

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<SerialPort> SerialPort::open(const std::string& spec, std::string& error) {
  if (spec == "stdout") return std::unique_ptr<SerialPort>(new SerialPort(Kind::Stdout));
  if (spec == "stdio") {
    std::unique_ptr<SerialPort> port(new SerialPort(Kind::Stdio));
    port->in_ = STDIN_FILENO;
    if (isatty(STDIN_FILENO)) {
      if (tcgetattr(STDIN_FILENO, &port->saved_mode_) == 0) {
        termios raw = port->saved_mode_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        port->restore_terminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
      }
    }
    return port;
  }
  if (spec == "pty") {
    std::unique_ptr<SerialPort> port(new SerialPort(Kind::Pty));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
      error = errno_text("--serial pty: posix_openpt");
      return nullptr;
    }
    port->in_ = port->out_ = master;
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
      error = errno_text("--serial pty");
      return nullptr;
    }
    port->pty_path_ = name;
    // The slave end raw, as a serial line is (no echo of what the board
    // sends back into its own RX, no line editing), and held open so that
    // the master neither reads a hang-up before a client opens it nor after
    // one closes it.
    port->pty_slave_ = ::open(name, O_RDWR | O_NOCTTY);
    termios raw{};
    if (port->pty_slave_ < 0 || tcgetattr(port->pty_slave_, &raw) != 0) {
      error = errno_text("--serial pty: the slave end");
      return nullptr;
    }
    cfmakeraw(&raw);
    if (tcsetattr(port->pty_slave_, TCSANOW, &raw) != 0 || !set_nonblocking(master)) {
      error = errno_text("--serial pty: raw mode");
      return nullptr;
    }
    return port;
  }
  if (spec.rfind("tcp:", 0) == 0) {
    const std::string text = spec.substr(4);
    char* rest = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &rest, 10);
    if (text.empty() || *rest != '\0' || number > 65535) {
      error = "--serial tcp:PORT: a port number, 0 for any free one";
      return nullptr;
    }
    std::unique_ptr<SerialPort> port(new SerialPort(Kind::Tcp));
    port->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (port->listener_ < 0) {
      error = errno_text("--serial tcp: socket");
      return nullptr;
    }
    const int one = 1;
    setsockopt(port->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    address.sin_port = htons(static_cast<std::uint16_t>(number));
    if (bind(port->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = errno == EADDRINUSE ? "--serial tcp: port " + text + " is in use"
                                  : errno_text("--serial tcp: bind");
      return nullptr;
    }
    socklen_t length = sizeof address;
    if (listen(port->listener_, 1) != 0 ||
        getsockname(port->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !set_nonblocking(port->listener_)) {
      error = errno_text("--serial tcp: listen");
      return nullptr;
    }
    port->port_ = ntohs(address.sin_port);
    return port;
  }
  error = "--serial: stdout, stdio, pty or tcp:PORT, not '" + spec + "'";
  return nullptr;
}

SerialPort::~SerialPort() {
  if (restore_terminal_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode_);
  if (kind_ == Kind::Pty || kind_ == Kind::Tcp) {
    if (out_ >= 0) close(out_);
    if (pty_slave_ >= 0) close(pty_slave_);
    if (listener_ >= 0) close(listener_);
  }
}

std::string SerialPort::describe() const {
  switch (kind_) {
    case Kind::Stdout:
    case Kind::Stdio:
      return {};
    case Kind::Pty:
      return "console (USART1) on " + pty_path_;
    case Kind::Tcp:
      return "console (USART1) on 127.0.0.1:" + std::to_string(port_);
  }
  return {};
}

void SerialPort::accept_client() {
  if (listener_ < 0 || out_ >= 0) return;
  const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  in_ = out_ = client;
}

bool SerialPort::wait_for_client(bool (*stop)()) {
  if (kind_ != Kind::Tcp) return true;
  while (out_ < 0) {
    if (stop != nullptr && stop()) return false;
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) accept_client();
  }
  return true;
}

bool SerialPort::write(std::uint8_t byte, bool flush) {
  if (kind_ == Kind::Stdout || kind_ == Kind::Stdio) {
    if (std::fputc(byte, stdout) == EOF) return false;
    return !flush || std::fflush(stdout) == 0;
  }
  if (kind_ == Kind::Tcp) accept_client();
  if (out_ < 0) return true;
  if (kind_ == Kind::Pty) {
    // A full pseudo-terminal (nobody reading) drops the byte.
    [[maybe_unused]] const ssize_t n = ::write(out_, &byte, 1);
    return true;
  }
  if (::send(out_, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    close(out_);  // the client went away; the next one may come
    in_ = out_ = -1;
  }
  return true;
}

std::string SerialPort::poll_input() {
  if (kind_ == Kind::Stdout) return {};
  if (kind_ == Kind::Tcp) accept_client();
  if (in_ < 0 || (kind_ == Kind::Stdio && !stdin_open_)) return {};
  std::string typed;
  char buffer[256];
  for (;;) {
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) break;
    const ssize_t n = read(in_, buffer, sizeof buffer);
    if (n > 0) {
      typed.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (kind_ == Kind::Stdio) stdin_open_ = false;
      if (kind_ == Kind::Tcp) {
        close(in_);
        in_ = out_ = -1;
      }
    }
    break;
  }
  return typed;
}

}  // namespace vboard
