// libFuzzer harness: any bytes as what a GDB client sends, through a
// socketpair, to the remote-protocol server in front of a small target
// with memory and registers. The stream ends where the input does; a
// resume then meets a client that has gone and stops.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gdb/rsp_server.h"

namespace {

using namespace vboard::gdb;

class SmallTarget : public DebugTarget {
 public:
  std::uint64_t read_register(unsigned reg) override { return regs.at(reg); }
  void write_register(unsigned reg, std::uint64_t value) override { regs.at(reg) = value; }
  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) override {
    std::size_t n = 0;
    for (; n < length && address + n >= kBase && address + n < kBase + ram.size(); ++n)
      out[n] = ram[address + n - kBase];
    return n;
  }
  std::size_t write_memory(std::uint32_t address, const std::uint8_t* data,
                           std::size_t length) override {
    std::size_t n = 0;
    for (; n < length && address + n >= kBase && address + n < kBase + ram.size(); ++n)
      ram[address + n - kBase] = data[n];
    return n;
  }
  bool add_breakpoint(Breakpoint, std::uint32_t address) override { return address % 2 == 0; }
  bool remove_breakpoint(Breakpoint, std::uint32_t) override { return true; }
  bool add_watchpoint(Watch, std::uint32_t, std::uint32_t length) override { return length <= 8; }
  bool remove_watchpoint(Watch, std::uint32_t, std::uint32_t) override { return true; }
  Stop resume(Resume how, const HaltCheck& halt) override {
    Stop stop;
    for (int i = 0; i < 100000; ++i) {
      regs[kPc] += 2;
      if (how != Resume::kContinue) return stop;
      if (halt()) break;
    }
    stop.kind = Stop::Kind::kHalted;
    return stop;
  }
  bool can_reverse() const override { return true; }
  std::string monitor(const std::string& command) override { return command + "\n"; }

  static constexpr std::uint32_t kBase = 0x20000000;
  std::array<std::uint64_t, kRegCount> regs{};
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(256);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // The replies go nowhere; a large enough buffer keeps the server from
  // blocking on them.
  const int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(pair[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  SmallTarget target;
  RspServer server(target);
  server.serve_stream(pair[1]);
  close(pair[0]);
  return 0;
}
