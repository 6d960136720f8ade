#include "gdb/rsp_server.h"

#include "gdb/target_description.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

namespace vboard::gdb {

namespace {

constexpr char kInterrupt = 0x03;
// Wall time between two looks at the client while the target runs.
constexpr std::int64_t kPollIntervalNs = 2'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string to_hex(const std::uint8_t* data, std::size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) append_hex_byte(out, data[i]);
  return out;
}

std::string to_hex(const std::string& text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Hex text to bytes; nothing when a digit is bad or one is left over.
std::optional<std::vector<std::uint8_t>> from_hex(const char* text, std::size_t length) {
  if (length % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(length / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

// Reads a hex number at `pos` up to the next character of `ends` (or the end
// of the text); advances `pos` past that character.
std::optional<std::uint64_t> parse_hex(const std::string& text, std::size_t& pos,
                                       const char* ends) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && std::strchr(ends, text[pos]) == nullptr) {
    const int digit = hex_digit(text[pos]);
    if (digit < 0 || digits == 16) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
    ++digits;
    ++pos;
  }
  if (digits == 0) return std::nullopt;
  if (pos < text.size()) ++pos;  // the separator
  return value;
}

// `addr,length` with an optional tail starting at `:`; `pos` ends after the
// ':' when there is one.
struct Span {
  std::uint32_t address;
  std::size_t length;
};
std::optional<Span> parse_span(const std::string& text, std::size_t& pos) {
  const auto address = parse_hex(text, pos, ",");
  if (!address || *address > 0xFFFFFFFFU || pos == text.size() || text[pos - 1] != ',')
    return std::nullopt;
  const auto length = parse_hex(text, pos, ":");
  if (!length || *length > 0xFFFFFFFFU) return std::nullopt;
  return Span{static_cast<std::uint32_t>(*address), static_cast<std::size_t>(*length)};
}

std::string escape_binary(const std::string& data) {
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::uint8_t> unescape_binary(const std::string& data, std::size_t from) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] == '}' && i + 1 < data.size()) {
      out.push_back(static_cast<std::uint8_t>(data[++i] ^ 0x20));
    } else {
      out.push_back(static_cast<std::uint8_t>(data[i]));
    }
  }
  return out;
}

// One page of a qXfer object: `m` and more to come, `l` and the last.
std::string xfer_page(const std::string& object, std::uint64_t offset, std::uint64_t length) {
  if (offset >= object.size()) return "l";
  // Escaping can double a byte: keep the page within the packet size.
  const std::size_t room = (RspServer::kPacketSize - 1) / 2;
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>({length, room, object.size() - offset}));
  const bool last = offset + take >= object.size();
  return (last ? "l" : "m") + escape_binary(object.substr(static_cast<std::size_t>(offset), take));
}

bool ends_run(const Stop& stop) {
  return stop.kind == Stop::Kind::kExited || stop.kind == Stop::Kind::kTerminated;
}

const std::string kError = "E01";
const std::string kRange = "E02";
const std::string kFault = "E03";

}  // namespace

RspServer::RspServer(DebugTarget& target, std::ostream* log) : target_(target), log_(log) {
  last_stop_.kind = Stop::Kind::kStepped;
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

RspServer::~RspServer() {
  close_client();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (const int fd : wake_)
    if (fd >= 0) close(fd);
}

bool RspServer::listen(std::uint16_t port, std::string& error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 2) != 0) {
    const int code = errno;
    error = code == EADDRINUSE
                ? "port " + std::to_string(port) + " is in use"
                : "cannot listen on port " + std::to_string(port) + ": " + std::strerror(code);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  return true;
}

void RspServer::shutdown(int signal) {
  shutdown_signal_ = signal;
  shutdown_ = true;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
  }
}

RspServer::End RspServer::serve() {
  for (;;) {
    // Halted, waiting for a client.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!shutdown_) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return End::kShutdown;
      if (fds[0].revents & POLLIN) break;
    }
    if (shutdown_) return End::kShutdown;
    client_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd_ < 0) continue;
    const int on = 1;
    setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (log_) *log_ << "gdb: client attached\n" << std::flush;
    const Session end = session(client_fd_);
    switch (end) {
      case Session::kKilled:
        return End::kKilled;
      case Session::kShutdown:
        return End::kShutdown;
      case Session::kGone:
        if (log_) *log_ << "gdb: client gone; the board stays halted for the next one\n";
        target_.detached();
        if (exited_) return End::kExited;
        break;
      case Session::kDetached: {
        if (log_) *log_ << "gdb: client detached; the board runs on\n";
        target_.detached();
        if (exited_) return End::kExited;
        // Runs on until the run ends or a new client knocks.
        const auto knock = [this] {
          if (shutdown_) return true;
          const std::int64_t now = now_ns();
          if (now < next_poll_ns_) return false;
          next_poll_ns_ = now + kPollIntervalNs;
          pollfd fd{listen_fd_, POLLIN, 0};
          return poll(&fd, 1, 0) > 0;
        };
        for (;;) {
          const Stop stop = target_.resume(Resume::kContinue, knock);
          last_stop_ = stop;
          if (ends_run(stop)) {
            exited_ = true;
            return End::kExited;
          }
          if (stop.kind == Stop::Kind::kSignal) break;  // halted for the next client
          if (stop.kind == Stop::Kind::kHalted) {
            if (shutdown_) return End::kShutdown;
            break;
          }
        }
        break;
      }
    }
  }
}

RspServer::Session RspServer::session(int fd) {
  client_fd_ = fd;
  no_ack_ = false;
  client_gone_ = false;
  parse_ = Parse{};
  in_.clear();
  last_sent_.clear();
  const Session end = run_session();
  close_client();
  return end;
}

bool RspServer::serve_stream(int fd) {
  return session(fd) == Session::kKilled;
}

void RspServer::close_client() {
  if (client_fd_ >= 0) close(client_fd_);
  client_fd_ = -1;
}

void RspServer::refuse_extra_clients() {
  pollfd fd{listen_fd_, POLLIN, 0};
  while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
    const int extra = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (extra < 0) break;
    close(extra);
    if (log_) *log_ << "gdb: refused a second client while one is attached\n" << std::flush;
  }
}

void RspServer::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && !client_gone_) {
    const ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      client_gone_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

void RspServer::send_packet(const std::string& payload) {
  std::uint8_t sum = 0;
  for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string packet;
  packet.reserve(payload.size() + 4);
  packet += '$';
  packet += payload;
  packet += '#';
  append_hex_byte(packet, sum);
  last_sent_ = packet;
  send_raw(packet);
}

// Waits for one whole packet. Acks and stray bytes in between are taken
// here: `-` resends the last packet, a bad checksum is answered with `-`, an
// oversized packet is acknowledged and comes back as a payload of one 0
// byte. The parser's state lives in the server, so a packet may arrive in
// any number of pieces.
bool RspServer::read_packet(std::string& payload, bool& gone) {
  for (;;) {
    std::size_t at = 0;
    while (at < in_.size()) {
      const char c = in_[at++];
      switch (parse_.state) {
        case Parse::State::kIdle:
          if (c == '$') {
            parse_ = Parse{};
            parse_.state = Parse::State::kBody;
          } else if (c == '-' && !no_ack_ && !last_sent_.empty()) {
            send_raw(last_sent_);
          }
          // '+', Ctrl-C while halted and noise between packets: nothing to do.
          break;
        case Parse::State::kBody:
          if (c == '#') {
            parse_.state = Parse::State::kSum1;
          } else {
            parse_.sum = static_cast<std::uint8_t>(parse_.sum + static_cast<std::uint8_t>(c));
            if (parse_.body.size() < kPacketSize)
              parse_.body += c;
            else
              parse_.oversized = true;
          }
          break;
        case Parse::State::kSum1:
          parse_.given = hex_digit(c);
          parse_.state = Parse::State::kSum2;
          break;
        case Parse::State::kSum2: {
          const int low = hex_digit(c);
          parse_.state = Parse::State::kIdle;
          if (parse_.given < 0 || low < 0 || (parse_.given << 4 | low) != parse_.sum) {
            if (!no_ack_) send_raw("-");
            break;
          }
          if (!no_ack_) send_raw("+");
          in_.erase(0, at);
          payload = parse_.oversized ? std::string(1, '\0') : std::move(parse_.body);
          parse_.body.clear();
          return true;
        }
      }
    }
    in_.clear();
    pollfd fds[3] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      gone = true;
      return false;
    }
    if (shutdown_) return false;
    // The client first: when it has gone, a knock is the next client.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = recv(client_fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        gone = true;
        return false;
      }
      in_.append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[1].revents & POLLIN) refuse_extra_clients();
  }
}

RspServer::Session RspServer::run_session() {
  for (;;) {
    std::string packet;
    bool gone = false;
    if (!read_packet(packet, gone)) return shutdown_ ? Session::kShutdown : Session::kGone;
    Session end = Session::kGone;
    if (!dispatch(packet, end)) return end;
    if (client_gone_) return Session::kGone;
  }
}

// While the target runs: Ctrl-C from the client, a client that vanished, a
// second client knocking, a shutdown.
bool RspServer::client_wants_halt() {
  if (shutdown_) return true;
  const std::int64_t now = now_ns();
  if (now < next_poll_ns_) return false;
  next_poll_ns_ = now + kPollIntervalNs;
  pollfd fds[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  if (poll(fds, 2, 0) <= 0) return false;
  bool interrupt = false;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[256];
    const ssize_t n = recv(client_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      client_gone_ = true;  // a knock at the same time is the next client
      return true;
    }
    // Acks aside, nothing else has any business arriving while running.
    for (ssize_t i = 0; i < n; ++i) interrupt = interrupt || buffer[i] == kInterrupt;
  }
  if (fds[1].revents & POLLIN) refuse_extra_clients();
  return interrupt;
}

std::string RspServer::stop_reply(const Stop& stop) const {
  char text[64];
  const char* thread = "thread:1;";
  switch (stop.kind) {
    case Stop::Kind::kStepped:
      return std::string("T05") + thread;
    case Stop::Kind::kBreakpoint:
      return std::string("T05") +
             (stop.breakpoint == Breakpoint::kHardware ? "hwbreak:;" : "swbreak:;") + thread;
    case Stop::Kind::kWatchpoint: {
      const char* name = stop.watch == Watch::kWrite  ? "watch"
                         : stop.watch == Watch::kRead ? "rwatch"
                                                      : "awatch";
      std::snprintf(text, sizeof text, "T05%s:%08x;%s", name, stop.address, thread);
      return text;
    }
    case Stop::Kind::kHalted:
      return std::string("T02") + thread;
    case Stop::Kind::kHistoryBegin:
      return std::string("T05replaylog:begin;") + thread;
    case Stop::Kind::kReset:
      // GDB's SIGPWR, "power fail/restart": not a trap, so that a step GDB
      // makes on its own (off a breakpoint, to continue) shows it too.
      return std::string("T20") + thread;
    case Stop::Kind::kSignal:
      std::snprintf(text, sizeof text, "T%02x%s", static_cast<unsigned>(stop.signal) & 0xFF,
                    thread);
      return text;
    case Stop::Kind::kExited:
      std::snprintf(text, sizeof text, "W%02x", static_cast<unsigned>(stop.code) & 0xFF);
      return text;
    case Stop::Kind::kTerminated:
      std::snprintf(text, sizeof text, "X%02x", static_cast<unsigned>(stop.signal) & 0xFF);
      return text;
  }
  return "T05";
}

std::string RspServer::handle_resume(Resume how) {
  if (exited_) return stop_reply(last_stop_);
  if ((how == Resume::kReverseContinue || how == Resume::kReverseStep) && !target_.can_reverse())
    return kError;
  next_poll_ns_ = 0;
  last_stop_ = target_.resume(how, [this] { return client_wants_halt(); });
  if (shutdown_ && last_stop_.kind == Stop::Kind::kHalted) {
    last_stop_.kind = Stop::Kind::kTerminated;  // the tool is ending: so is the run
    last_stop_.signal = shutdown_signal_;
  }
  if (ends_run(last_stop_)) exited_ = true;
  return stop_reply(last_stop_);
}

std::string RspServer::handle_vcont(const std::string& packet) {
  if (packet == "vCont?") return "vCont;c;C;s;S;t;r";
  // vCont;ACTION[:THREAD][;ACTION[:THREAD]]...: the first action that
  // applies to thread 1 (or to every thread) is ours.
  std::size_t pos = 5;
  while (pos < packet.size() && packet[pos] == ';') {
    const std::size_t end = packet.find(';', pos + 1);
    const std::string action =
        packet.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end == std::string::npos ? packet.size() : end;
    if (action.empty()) return kError;
    const std::size_t colon = action.find(':');
    if (colon != std::string::npos) {
      const std::string thread = action.substr(colon + 1);
      if (thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
    }
    switch (action[0]) {
      case 'c':
      case 'C':
        return handle_resume(Resume::kContinue);
      case 's':
      case 'S':
        return handle_resume(Resume::kStep);
      case 't': {
        Stop stop;
        stop.kind = Stop::Kind::kSignal;
        stop.signal = 0;
        return stop_reply(stop);
      }
      case 'r': {
        std::size_t at = 1;
        const std::string range = action.substr(0, colon);
        const auto start = parse_hex(range, at, ",");
        if (!start || range[at - 1] != ',') return kError;
        const auto end_address = parse_hex(range, at, "");
        if (!end_address) return kError;
        return handle_range_step(*start, *end_address);
      }
      default:
        return kError;
    }
  }
  return kError;
}

// Steps for as long as the PC stays in [start, end): one packet for a
// source line where GDB would otherwise send one step per instruction. A
// breakpoint inside the range stops it there, as a step onto it would.
std::string RspServer::handle_range_step(std::uint64_t start, std::uint64_t end) {
  if (exited_) return stop_reply(last_stop_);
  next_poll_ns_ = 0;
  const auto halt = [this] { return client_wants_halt(); };
  for (;;) {
    last_stop_ = target_.resume(Resume::kStep, halt);
    if (last_stop_.kind != Stop::Kind::kStepped) break;
    const std::uint64_t pc = target_.read_register(kPc);
    if (pc < start || pc >= end) break;
    if (const auto hit = breakpoints_.find(static_cast<std::uint32_t>(pc));
        hit != breakpoints_.end()) {
      last_stop_.kind = Stop::Kind::kBreakpoint;
      last_stop_.breakpoint = hit->second;
      last_stop_.address = hit->first;
      break;
    }
    if (halt()) {
      last_stop_.kind = Stop::Kind::kHalted;
      break;
    }
  }
  if (ends_run(last_stop_)) exited_ = true;
  return stop_reply(last_stop_);
}

std::string RspServer::handle_breakpoint(const std::string& packet) {
  // Z/z TYPE,ADDR,KIND
  const bool insert = packet[0] == 'Z';
  std::size_t pos = 1;
  const auto type = parse_hex(packet, pos, ",");
  if (!type) return kError;
  if (*type > 4) return "";
  const auto address = parse_hex(packet, pos, ",;");
  if (!address || *address > 0xFFFFFFFFU) return kError;
  const auto kind = parse_hex(packet, pos, ";");
  if (!kind || *kind > 0xFFFFFFFFU) return kError;
  const auto at = static_cast<std::uint32_t>(*address);
  const auto length = static_cast<std::uint32_t>(*kind);
  bool done = false;
  if (*type <= 1) {
    const Breakpoint breakpoint = *type == 0 ? Breakpoint::kSoftware : Breakpoint::kHardware;
    done =
        insert ? target_.add_breakpoint(breakpoint, at) : target_.remove_breakpoint(breakpoint, at);
    if (done && insert) breakpoints_[at] = breakpoint;
    if (done && !insert) breakpoints_.erase(at);
  } else {
    if (length == 0) return kRange;
    const Watch watch = *type == 2 ? Watch::kWrite : *type == 3 ? Watch::kRead : Watch::kAccess;
    done = insert ? target_.add_watchpoint(watch, at, length)
                  : target_.remove_watchpoint(watch, at, length);
  }
  return done ? "OK" : kFault;
}

std::string RspServer::handle_monitor(const std::string& hex) {
  const auto bytes = from_hex(hex.data(), hex.size());
  if (!bytes) return kError;
  const std::string command(bytes->begin(), bytes->end());
  const std::string text = target_.monitor(command);
  // Console output packets, each within the packet size, then OK.
  const std::size_t chunk = (kPacketSize - 1) / 2;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    send_packet("O" + to_hex(text.substr(at, chunk)));
    if (client_gone_) break;
  }
  return "OK";
}

std::string RspServer::handle_query(const std::string& packet) {
  if (packet.rfind("qSupported", 0) == 0) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
                  "vContSupported+;QStartNoAckMode+%s",
                  kPacketSize, target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
    return text;
  }
  if (packet.rfind("qXfer:", 0) == 0) {
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    const std::string features = "qXfer:features:read:";
    const std::string memory_map = "qXfer:memory-map:read::";
    const std::string* object = nullptr;
    std::size_t pos = 0;
    if (packet.rfind(features, 0) == 0) {
      pos = packet.find(':', features.size());
      if (pos == std::string::npos) return kError;
      if (packet.compare(features.size(), pos - features.size(), "target.xml") != 0) return kFault;
      object = &target_xml();
      ++pos;
    } else if (packet.rfind(memory_map, 0) == 0) {
      object = &memory_map_xml();
      pos = memory_map.size();
    } else {
      return "";
    }
    const auto offset = parse_hex(packet, pos, ",");
    if (!offset || pos == packet.size()) return kError;
    const auto length = parse_hex(packet, pos, "");
    if (!length) return kError;
    return xfer_page(*object, *offset, *length);
  }
  if (packet.rfind("qRcmd,", 0) == 0) return handle_monitor(packet.substr(6));
  if (packet == "qAttached" || packet.rfind("qAttached:", 0) == 0) return "1";
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet.rfind("qSymbol", 0) == 0) return "OK";
  return "";
}

bool RspServer::dispatch(const std::string& packet, Session& end) {
  std::string reply;
  if (packet.empty()) {
    reply = "";
  } else if (packet[0] == '\0') {
    reply = kError;  // oversized
  } else {
    const char command = packet[0];
    switch (command) {
      case '?':
        reply = stop_reply(last_stop_);
        break;
      case '!':
        reply = "OK";
        break;
      case 'g': {
        for (unsigned r = 0; r < kRegCount; ++r) {
          const std::uint64_t value = target_.read_register(r);
          for (std::size_t b = 0; b < reg_size(r); ++b)
            append_hex_byte(reply, static_cast<std::uint8_t>(value >> (8 * b)));
        }
        break;
      }
      case 'G': {
        std::size_t total = 0;
        for (unsigned r = 0; r < kRegCount; ++r) total += reg_size(r);
        const auto bytes = from_hex(packet.data() + 1, packet.size() - 1);
        if (!bytes || bytes->size() != total) {
          reply = kError;
          break;
        }
        std::size_t at = 0;
        for (unsigned r = 0; r < kRegCount; ++r) {
          std::uint64_t value = 0;
          for (std::size_t b = 0; b < reg_size(r); ++b)
            value |= std::uint64_t{(*bytes)[at++]} << (8 * b);
          target_.write_register(r, value);
        }
        reply = "OK";
        break;
      }
      case 'p':
      case 'P': {
        std::size_t pos = 1;
        const auto number = parse_hex(packet, pos, "=");
        if (!number || (command == 'P') != (packet[pos - 1] == '=')) {
          reply = kError;
          break;
        }
        if (*number >= kRegCount) {
          reply = kRange;
          break;
        }
        const auto reg = static_cast<unsigned>(*number);
        if (command == 'p') {
          const std::uint64_t value = target_.read_register(reg);
          for (std::size_t b = 0; b < reg_size(reg); ++b)
            append_hex_byte(reply, static_cast<std::uint8_t>(value >> (8 * b)));
          break;
        }
        const auto bytes = from_hex(packet.data() + pos, packet.size() - pos);
        if (!bytes || bytes->size() != reg_size(reg)) {
          reply = kError;
          break;
        }
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < bytes->size(); ++b)
          value |= std::uint64_t{(*bytes)[b]} << (8 * b);
        target_.write_register(reg, value);
        reply = "OK";
        break;
      }
      case 'm': {
        std::size_t pos = 1;
        const auto span = parse_span(packet, pos);
        if (!span || pos != packet.size() || packet.back() == ':') {
          reply = kError;
          break;
        }
        if (span->length > kPacketSize / 2) {
          reply = kRange;
          break;
        }
        std::vector<std::uint8_t> data(span->length);
        const std::size_t got = target_.read_memory(span->address, data.data(), data.size());
        reply = got == 0 && span->length > 0 ? kFault : to_hex(data.data(), got);
        break;
      }
      case 'M':
      case 'X': {
        std::size_t pos = 1;
        const auto span = parse_span(packet, pos);
        if (!span || packet[pos - 1] != ':') {
          reply = kError;
          break;
        }
        std::vector<std::uint8_t> data;
        if (command == 'M') {
          const auto bytes = from_hex(packet.data() + pos, packet.size() - pos);
          if (!bytes) {
            reply = kError;
            break;
          }
          data = *bytes;
        } else {
          data = unescape_binary(packet, pos);
        }
        if (data.size() != span->length) {
          reply = kError;
          break;
        }
        // A zero-length X is GDB's probe for binary writes: nothing to write.
        reply = data.empty() ||
                        target_.write_memory(span->address, data.data(), data.size()) == data.size()
                    ? "OK"
                    : kFault;
        break;
      }
      case 'Z':
      case 'z':
        reply = handle_breakpoint(packet);
        break;
      case 's':
      case 'c':
      case 'S':
      case 'C': {
        // [SIG][;ADDR] or [ADDR]: a signal to deliver means nothing on this
        // core; an address resumes there.
        std::size_t pos = 1;
        if (command == 'S' || command == 'C') {
          if (!parse_hex(packet, pos, ";")) {
            reply = kError;
            break;
          }
        }
        if (pos < packet.size()) {
          const auto address = parse_hex(packet, pos, "");
          if (!address || *address > 0xFFFFFFFFU) {
            reply = kError;
            break;
          }
          target_.write_register(kPc, *address);
        }
        reply = handle_resume(command == 's' || command == 'S' ? Resume::kStep : Resume::kContinue);
        break;
      }
      case 'b':
        if (packet == "bs")
          reply = handle_resume(Resume::kReverseStep);
        else if (packet == "bc")
          reply = handle_resume(Resume::kReverseContinue);
        break;
      case 'v':
        if (packet.rfind("vCont", 0) == 0 &&
            (packet.size() == 5 || packet[5] == ';' || packet[5] == '?')) {
          reply = handle_vcont(packet);
        } else if (packet.rfind("vKill", 0) == 0) {
          send_packet("OK");
          end = Session::kKilled;
          return false;
        } else if (packet.rfind("vFlashErase:", 0) == 0) {
          std::size_t pos = 12;
          const auto span = parse_span(packet, pos);
          if (!span) {
            reply = kError;
            break;
          }
          reply = target_.erase_flash(span->address, span->length) ? "OK" : kFault;
        } else if (packet.rfind("vFlashWrite:", 0) == 0) {
          std::size_t pos = 12;
          const auto address = parse_hex(packet, pos, ":");
          if (!address || *address > 0xFFFFFFFFU || packet[pos - 1] != ':') {
            reply = kError;
            break;
          }
          const auto data = unescape_binary(packet, pos);
          reply = data.empty() || target_.write_flash(static_cast<std::uint32_t>(*address),
                                                      data.data(), data.size())
                      ? "OK"
                      : kFault;
        } else if (packet == "vFlashDone") {
          reply = "OK";
        }
        break;  // vMustReplyEmpty and the rest: the empty reply
      case 'q':
        reply = handle_query(packet);
        break;
      case 'Q':
        if (packet == "QStartNoAckMode") {
          send_packet("OK");
          no_ack_ = true;
          return true;
        }
        break;
      case 'H':
        reply = "OK";
        break;
      case 'T':
        reply = packet == "T1" || packet == "Tp1.1" ? "OK" : kError;
        break;
      case 'D':
        send_packet("OK");
        end = Session::kDetached;
        return false;
      case 'k':
        end = Session::kKilled;
        return false;
      default:
        break;
    }
  }
  send_packet(reply);
  return true;
}

}  // namespace vboard::gdb
