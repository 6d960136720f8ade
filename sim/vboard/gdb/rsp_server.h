// A GDB remote serial protocol server on a loopback TCP port, for one
// client at a time, in front of a DebugTarget.
//
// Sessions: the target is halted whenever no client is attached, except
// after `D`, when it runs on until it ends or a new client connects (which
// halts it). A client that disconnects without `D`, mid-run or not, leaves
// the target halted, waiting for the next client. A connection that arrives
// while a client is attached is accepted and closed at once. `k` ends the
// run. While the target runs, the server looks at the client for Ctrl-C
// (0x03) at most every couple of wall milliseconds, so an attached server
// with no breakpoint costs the run next to nothing.
//
// Error replies: E01 a malformed or oversized packet, E02 an argument out of
// range (register number, length), E03 memory that cannot be read or
// written or a breakpoint the target refuses.
#pragma once

#include "gdb/debug_target.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace vboard::gdb {

class RspServer {
 public:
  // Largest packet payload taken or sent (advertised as PacketSize).
  static constexpr std::size_t kPacketSize = 0x4000;

  // `log` (may be null) gets one line per connection event.
  explicit RspServer(DebugTarget& target, std::ostream* log = nullptr);
  ~RspServer();
  RspServer(const RspServer&) = delete;
  RspServer& operator=(const RspServer&) = delete;

  // Listens on 127.0.0.1:`port`; port 0 picks a free one (see port()).
  // False with a message in `error` when the port is taken or sockets fail.
  bool listen(std::uint16_t port, std::string& error);
  std::uint16_t port() const { return port_; }

  enum class End : std::uint8_t {
    kKilled,    // the client sent `k`
    kExited,    // the target's run ended and the client has gone
    kShutdown,  // shutdown() was called
  };
  // Serves clients until the run ends. Blocks; call after listen().
  End serve();

  // Makes serve() return soon; callable from any thread and from a signal
  // handler. A client whose target was running is told that the run was
  // ended by `signal` (an X stop reply).
  void shutdown(int signal = 15);

  // One session on a stream that is already connected (a socketpair: for
  // fuzzing), without listening; closes `fd`. True when it ended with `k`.
  bool serve_stream(int fd);

 private:
  enum class Session : std::uint8_t { kGone, kDetached, kKilled, kShutdown };
  Session session(int fd);
  Session run_session();
  bool read_packet(std::string& payload, bool& gone);
  void send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  // Returns false when the session ends with this packet.
  bool dispatch(const std::string& packet, Session& end);
  std::string handle_query(const std::string& packet);
  std::string handle_resume(Resume how);
  std::string handle_vcont(const std::string& packet);
  std::string handle_range_step(std::uint64_t start, std::uint64_t end);
  std::string handle_breakpoint(const std::string& packet);
  std::string handle_monitor(const std::string& hex);
  std::string stop_reply(const Stop& stop) const;
  bool client_wants_halt();
  void refuse_extra_clients();
  void close_client();

  DebugTarget& target_;
  std::ostream* log_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> shutdown_{false};
  std::atomic<int> shutdown_signal_{15};
  bool no_ack_ = false;
  bool client_gone_ = false;
  bool exited_ = false;
  std::string last_sent_;
  std::string in_;  // bytes received but not yet parsed
  struct Parse {
    enum class State : std::uint8_t { kIdle, kBody, kSum1, kSum2 } state = State::kIdle;
    std::string body;
    bool oversized = false;
    std::uint8_t sum = 0;
    int given = 0;
  } parse_;
  Stop last_stop_{};
  std::map<std::uint32_t, Breakpoint> breakpoints_;  // as the target took them
  std::int64_t next_poll_ns_ = 0;
};

}  // namespace vboard::gdb
