// Prints what debugging costs on the virtual board: single steps per
// second (directly and over the protocol), a run with a client attached
// and no breakpoint against the same run without the server, and reverse
// steps and continues at points further and further into the run (each a
// re-execution from the snapshot before).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "gdb/board_target.h"
#include "gdb/rsp_server.h"
#include "session.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string framed(const std::string& p) {
  unsigned sum = 0;
  for (const char c : p) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + p + tail;
}

// Sends a packet and reads up to the end of the reply (acks included).
void exchange(int fd, const std::string& packet) {
  const std::string out = framed(packet);
  if (send(fd, out.data(), out.size(), 0) < 0) return;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1 && c != '#') {
  }
  char sum[2];
  if (recv(fd, sum, 2, MSG_WAITALL) != 2) return;
  if (send(fd, "+", 1, 0) < 0) return;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Resident memory of this process, MiB.
double rss_mib() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What watchpoints cost: adding the first (a memory hook, translations
// dropped), adding and removing one more while one of its kind stays (a
// table update) or of another kind (that kind's hook added and deleted),
// the only one added and removed, memory before and after, and a run after
// 1000 pairs with none left against a board that never had any.
template <class Make>
void watch_figures(const Make& make) {
  auto s = make();
  vboard::Board& board = s->board();
  board.run_for(1.5);
  const std::uint32_t tick = *board.image().address_of("uwTick");
  const double rss_before = rss_mib();
  auto t = Clock::now();
  board.add_watch(tick, 4, false, true);
  const double first = since(t);
  const double rss_first = rss_mib();
  board.run_for(0.01);
  board.clear_watch_hit();
  const int pairs = 1000;
  t = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    board.add_watch(tick + 4, 4, false, true);
    board.remove_watch(tick + 4, 4, false, true);
  }
  const double pair = since(t) / pairs;
  t = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    board.add_watch(tick + 4, 4, true, true);  // and the read hook with it
    board.remove_watch(tick + 4, 4, true, true);
  }
  const double other_kind = since(t) / pairs;
  board.remove_watch(tick, 4, false, true);
  t = Clock::now();
  const int alone = 20;
  for (int i = 0; i < alone; ++i) {
    board.add_watch(tick, 4, false, true);
    board.remove_watch(tick, 4, false, true);
  }
  const double lone_pair = since(t) / alone;
  std::printf(
      "watchpoints: first add %.3f ms (RSS %.0f -> %.0f MiB); add+remove with one of its kind in "
      "place %.2f us, of a kind not in place %.2f us; add+remove of the only one %.3f ms; memory "
      "hooks left %zu; RSS %.0f MiB\n",
      first * 1e3, rss_before, rss_first, pair * 1e6, other_kind * 1e6, lone_pair * 1e3,
      board.memory_hooks(), rss_mib());
  for (int i = 0; i < pairs; ++i) {
    board.add_watch(tick + static_cast<std::uint32_t>(i % 4), 1, true, true);
    board.remove_watch(tick + static_cast<std::uint32_t>(i % 4), 1, true, true);
  }
  auto fresh = make();
  fresh->board().run_for(1.5);
  const double run_seconds = 20.0;
  t = Clock::now();
  fresh->board().run_for(run_seconds);
  const double never = since(t);
  t = Clock::now();
  board.run_for(run_seconds);
  const double after = since(t);
  std::printf(
      "%.0f simulated seconds: %.3f s on a board that never had a watchpoint, %.3f s "
      "after %d add/remove pairs (%.2fx)\n",
      run_seconds, never, after, pairs, after / never);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vboard_gdb_bench FIRMWARE.elf\n");
    return 2;
  }
  const double seconds = 350.0;  // long enough for the wall times to settle
  const vboard::Cycles end = vboard::cycles_from_seconds(seconds);
  const auto make = [&] {
    return std::make_unique<vboard::Session>(vboard::ElfImage::load(argv[1]), vboard::Scenario{});
  };

  watch_figures(make);

  double plain = 0, attached = 0;
  for (int round = 0; round < 3; ++round) {  // best of three each
    {
      auto s = make();
      const auto t = Clock::now();
      s->board().run_until(end);
      const double w = since(t);
      plain = round == 0 ? w : std::min(plain, w);
    }
    {
      auto s = make();
      vboard::gdb::BoardTarget target(s->board(), s->world(), end, stderr, false);
      vboard::gdb::RspServer server(target);
      std::string error;
      if (!server.listen(0, error)) return 1;
      std::thread client([&] {
        const int fd = connect_to(server.port());
        exchange(fd, "qSupported");
        const auto t = Clock::now();
        exchange(fd, "c");  // to the end of the run: W00
        const double w = since(t);
        attached = round == 0 ? w : std::min(attached, w);
        exchange(fd, "D");
        close(fd);
      });
      server.serve();
      client.join();
    }
  }
  std::printf(
      "%.0f simulated seconds: %.3f s without the server, %.3f s with a client "
      "attached and no breakpoint (%+.1f %%)\n",
      seconds, plain, attached, 100.0 * (attached - plain) / plain);

  // Steps: from the first call of kolva_get_id on.
  auto s = make();
  vboard::gdb::BoardTarget target(s->board(), s->world(), vboard::kNever, stderr, false);
  const auto at = s->board().image().address_of("kolva_get_id");
  target.add_breakpoint(vboard::gdb::Breakpoint::kHardware, *at & ~1U);
  const auto never = [] { return false; };
  target.resume(vboard::gdb::Resume::kContinue, never);
  target.remove_breakpoint(vboard::gdb::Breakpoint::kHardware, *at & ~1U);
  const int steps = 20000;
  auto t = Clock::now();
  for (int i = 0; i < steps; ++i) target.resume(vboard::gdb::Resume::kStep, never);
  std::printf("single steps: %.0f per second on the target\n", steps / since(t));

  // Backwards: a breakpoint hit every channel reading; at each point, one
  // reverse step and one reverse continue to the hit before.
  for (const double point : {10.0, 100.0, 300.0}) {
    auto r = make();
    vboard::gdb::BoardTarget back(r->board(), r->world(), vboard::kNever, stderr, false);
    const auto read = r->board().image().address_of("kolva_ch_data_get");
    back.add_breakpoint(vboard::gdb::Breakpoint::kHardware, *read & ~1U);
    while (r->board().seconds() < point) back.resume(vboard::gdb::Resume::kContinue, never);
    const double when = r->board().seconds();
    auto t0 = Clock::now();
    back.resume(vboard::gdb::Resume::kReverseStep, never);
    const double step = since(t0);
    t0 = Clock::now();
    back.resume(vboard::gdb::Resume::kReverseContinue, never);
    const double cont = since(t0);
    std::printf(
        "at %.1f simulated s: reverse step %.1f ms, reverse continue to the hit before "
        "(%.1f s) %.1f ms\n",
        when, step * 1e3, r->board().seconds(), cont * 1e3);
  }

  vboard::gdb::RspServer server(target);
  std::string error;
  if (!server.listen(0, error)) return 1;
  double rate = 0;
  std::thread client([&] {
    const int fd = connect_to(server.port());
    const int n = 5000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) exchange(fd, "s");
    rate = n / since(t0);
    exchange(fd, "D");
    close(fd);
  });
  // The client detaches: the board then runs on forever; stop it.
  std::thread stopper([&] {
    client.join();
    server.shutdown();
  });
  server.serve();
  stopper.join();
  std::printf("single steps: %.0f per second over the protocol (loopback TCP)\n", rate);
  return 0;
}
