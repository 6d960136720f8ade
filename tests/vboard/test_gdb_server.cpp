// The GDB server at the packet level, against a fake target whose
// "instructions" are two bytes each and may touch one memory word.
#include "gdb/history.h"
#include "gdb/rsp_server.h"
#include "gdb/target_description.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using vboard::gdb::Breakpoint;
using vboard::gdb::DebugTarget;
using vboard::gdb::History;
using vboard::gdb::Replayable;
using vboard::gdb::Resume;
using vboard::gdb::RspServer;
using vboard::gdb::Snapshot;
using vboard::gdb::Stop;
using vboard::gdb::Watch;
namespace reg = vboard::gdb;

constexpr std::uint32_t kRamBase = 0x20000000;
constexpr std::uint32_t kStart = 0x08000100;

// Two-byte "instructions" from kStart on; some touch one memory byte (a
// write adds 1 to it). Runs backwards through History, with a snapshot
// every four instructions.
class FakeTarget : public DebugTarget, public Replayable {
 public:
  explicit FakeTarget(std::size_t history_budget = 1 << 20) : history(history_budget, 4) {
    state.regs[reg::kPc] = kStart;
    history.restart(*this);
  }

  std::uint64_t read_register(unsigned r) override { return state.regs.at(r); }
  void write_register(unsigned r, std::uint64_t value) override {
    state.regs.at(r) = value;
    history.restart(*this);
  }

  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) override {
    std::size_t n = 0;
    for (; n < length && in_ram(address + n); ++n) out[n] = state.ram[address + n - kRamBase];
    return n;
  }
  std::size_t write_memory(std::uint32_t address, const std::uint8_t* data,
                           std::size_t length) override {
    std::size_t n = 0;
    for (; n < length && in_ram(address + n); ++n) state.ram[address + n - kRamBase] = data[n];
    history.restart(*this);
    return n;
  }

  bool add_breakpoint(Breakpoint kind, std::uint32_t address) override {
    breakpoints[address] = kind;
    return true;
  }
  bool remove_breakpoint(Breakpoint, std::uint32_t address) override {
    return breakpoints.erase(address) == 1;
  }
  bool add_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override {
    watchpoints.push_back({kind, address, length});
    return true;
  }
  bool remove_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override {
    for (auto it = watchpoints.begin(); it != watchpoints.end(); ++it) {
      if (it->kind == kind && it->address == address && it->length == length) {
        watchpoints.erase(it);
        return true;
      }
    }
    return false;
  }

  Stop resume(Resume how, const HaltCheck& halt) override {
    switch (how) {
      case Resume::kReverseStep:
        return history.reverse_step(*this, halt);
      case Resume::kReverseContinue:
        return history.reverse_continue(*this, halt);
      case Resume::kStep:
      case Resume::kContinue:
        break;
    }
    // The instruction at the start runs whatever breakpoint is there.
    Stop stop;
    if (watch_hit(stop)) return stop;
    if (state.position == exit_after) return exited();
    execute();
    if (how == Resume::kStep) return stop;
    return run_to(UINT64_MAX, true, halt);
  }
  bool can_reverse() const override { return true; }
  std::string monitor(const std::string& command) override {
    monitor_lines.push_back(command);
    return command == "long" ? std::string(20000, 'x') + "\n" : "fake: " + command + "\n";
  }

  // Replayable
  std::uint64_t position() const override { return state.position; }
  std::uint64_t clock() const override { return state.position; }
  std::unique_ptr<Snapshot> save() const override { return std::make_unique<Saved>(state); }
  void restore(const Snapshot& snapshot) override {
    state = static_cast<const Saved&>(snapshot).state;
  }
  Stop run_to(std::uint64_t target, bool stops, const HaltCheck& halt) override {
    for (;;) {
      Stop stop;
      if (state.position == target) return stop;
      if (stops && (breakpoint_hit(stop) || watch_hit(stop))) return stop;
      if (state.position == exit_after) return exited();
      execute();
      if (halt()) {
        stop.kind = Stop::Kind::kHalted;
        return stop;
      }
    }
  }

  std::uint32_t pc() const { return static_cast<std::uint32_t>(state.regs[reg::kPc]); }
  static bool in_ram(std::size_t address) {
    return address >= kRamBase && address < kRamBase + 0x1000;
  }

  struct Access {
    Watch kind;  // kRead or kWrite
    std::uint32_t address;
  };
  struct WatchSpan {
    Watch kind;
    std::uint32_t address;
    std::uint32_t length;
  };
  struct State {
    std::array<std::uint64_t, reg::kRegCount> regs{};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x1000, 0);
    std::uint64_t position = 0;
    bool operator==(const State& other) const {
      return regs == other.regs && ram == other.ram && position == other.position;
    }
  };
  struct Saved : Snapshot {
    explicit Saved(const State& s) : state(s) {}
    std::size_t bytes() const override { return sizeof state + state.ram.size(); }
    State state;
  };

  State state;
  History history;
  std::map<std::uint32_t, Breakpoint> breakpoints;
  std::vector<WatchSpan> watchpoints;
  std::map<std::uint32_t, Access> accesses;
  std::uint64_t exit_after = UINT64_MAX;
  std::vector<std::string> monitor_lines;

 private:
  void execute() {
    if (const auto access = accesses.find(pc()); access != accesses.end())
      if (access->second.kind == Watch::kWrite && in_ram(access->second.address))
        ++state.ram[access->second.address - kRamBase];
    state.regs[reg::kPc] = pc() + 2;
    ++state.position;
    history.note(*this);
  }
  bool breakpoint_hit(Stop& stop) const {
    const auto hit = breakpoints.find(pc());
    if (hit == breakpoints.end()) return false;
    stop.kind = Stop::Kind::kBreakpoint;
    stop.breakpoint = hit->second;
    stop.address = pc();
    return true;
  }
  // A watched access stops before its instruction, as the board does.
  bool watch_hit(Stop& stop) const {
    const auto access = accesses.find(pc());
    if (access == accesses.end()) return false;
    for (const auto& w : watchpoints) {
      const bool kind = w.kind == Watch::kAccess || w.kind == access->second.kind;
      if (kind && access->second.address >= w.address &&
          access->second.address < w.address + w.length) {
        stop.kind = Stop::Kind::kWatchpoint;
        stop.watch = w.kind;
        stop.address = access->second.address;
        return true;
      }
    }
    return false;
  }
  static Stop exited() {
    Stop stop;
    stop.kind = Stop::Kind::kExited;
    stop.code = 3;
    return stop;
  }
};

std::string checksum(const std::string& payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char text[3];
  std::snprintf(text, sizeof text, "%02x", sum & 0xFF);
  return text;
}

std::string framed(const std::string& payload) {
  return "$" + payload + "#" + checksum(payload);
}

// A raw protocol client. Every read gives up after ten seconds so that a
// fault hangs no test run.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One byte, or -1 at end of stream or timeout.
  int read_byte() {
    char c;
    return recv(fd_, &c, 1, 0) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  // The next packet's payload; acknowledges it unless no-ack mode is on.
  std::string read_packet() {
    int c;
    while ((c = read_byte()) != '$') {
      if (c < 0) return "<closed>";
    }
    std::string payload;
    while ((c = read_byte()) != '#') {
      if (c < 0) return "<closed>";
      payload += static_cast<char>(c);
    }
    std::string sum;
    sum += static_cast<char>(read_byte());
    sum += static_cast<char>(read_byte());
    EXPECT_EQ(sum, checksum(payload)) << payload;
    if (ack_) send_raw("+");
    return payload;
  }
  std::string request(const std::string& payload) {
    send_raw(framed(payload));
    if (ack_) {
      EXPECT_EQ(read_byte(), '+') << payload;
    }
    return read_packet();
  }
  void no_ack() { ack_ = false; }
  // The monitor's output packets joined, up to its final reply.
  std::string monitor(const std::string& command, std::string& final_reply) {
    std::string hex;
    for (const char c : command) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
      hex += byte;
    }
    std::string text;
    std::string reply = request("qRcmd," + hex);
    while (reply.size() > 1 && reply[0] == 'O' && reply != "OK") {
      for (std::size_t i = 1; i + 1 < reply.size(); i += 2)
        text += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
      reply = read_packet();
    }
    final_reply = reply;
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ack_ = true;
};

class GdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.listen(0, error)) << error;
    thread = std::thread([this] { end = server.serve(); });
  }
  void TearDown() override {
    server.shutdown();
    thread.join();
  }
  FakeTarget target;
  RspServer server{target};
  std::thread thread;
  RspServer::End end = RspServer::End::kShutdown;
};

TEST_F(GdbServer, AnswersTheQueriesOfASessionStart) {
  Client gdb(server.port());
  ASSERT_TRUE(gdb.connected());
  const std::string features = gdb.request("qSupported:multiprocess+;swbreak+;xmlRegisters=arm");
  for (const char* feature :
       {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "swbreak+", "hwbreak+",
        "ReverseStep+", "ReverseContinue+", "vContSupported+"})
    EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << features;

  const std::pair<const char*, const char*> cases[] = {
      {"!", "OK"},
      {"?", "T05thread:1;"},
      {"vMustReplyEmpty", ""},
      {"qAttached", "1"},
      {"qAttached:1", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"T1", "OK"},
      {"T2", "E01"},
      {"vCont?", "vCont;c;C;s;S;t;r"},
      {"qTStatus", ""},
      {"jThreadsInfo", ""},
      {"vRun;", ""},
      {"bx", ""},
  };
  for (const auto& [packet, reply] : cases) EXPECT_EQ(gdb.request(packet), reply) << packet;
}

TEST_F(GdbServer, BadChecksumIsNackedAndTheResendServed) {
  Client gdb(server.port());
  gdb.send_raw("$qC#00");
  EXPECT_EQ(gdb.read_byte(), '-');
  gdb.send_raw("$qC#zz");  // not even hex
  EXPECT_EQ(gdb.read_byte(), '-');
  EXPECT_EQ(gdb.request("qC"), "QC1");

  // The client's `-` for a reply gets the same reply again.
  gdb.send_raw(framed("qC"));
  EXPECT_EQ(gdb.read_byte(), '+');
  std::string first;
  int c;
  while (first.size() < 7 && (c = gdb.read_byte()) != -1) first += static_cast<char>(c);
  EXPECT_EQ(first, framed("QC1"));
  gdb.send_raw("-");
  EXPECT_EQ(gdb.read_packet(), "QC1");

  // A packet in pieces, noise and a stray Ctrl-C around it.
  const std::string packet = framed("qfThreadInfo");
  gdb.send_raw("xx\x03" + packet.substr(0, 5));
  gdb.send_raw(packet.substr(5));
  EXPECT_EQ(gdb.read_byte(), '+');
  EXPECT_EQ(gdb.read_packet(), "m1");
}

TEST_F(GdbServer, MalformedAndOversizedPacketsGetErrorReplies) {
  Client gdb(server.port());
  const std::pair<std::string, const char*> cases[] = {
      {"mzz,4", "E01"},
      {"m20000000", "E01"},
      {"m20000000,", "E01"},
      {"m120000000,4", "E01"},  // beyond 32 bits
      {"m20000000,4:", "E01"},
      {"m20000000,10000", "E02"},  // longer than the packet size allows
      {"m30000000,4", "E03"},      // not mapped
      {"M20000000,4:zz", "E01"},
      {"M20000000,4:0102", "E01"},  // length and data disagree
      {"M20000000,2", "E01"},
      {"X20000000,4:ab", "E01"},
      {"M20000ffe,4:01020304", "E03"},  // runs off the end
      {"p", "E01"},
      {"pzz", "E01"},
      {"p99", "E02"},
      {"P0", "E01"},
      {"P0=01", "E01"},
      {"p0=01020304", "E01"},
      {"G00", "E01"},
      {"Z0", "E01"},
      {"Z0,zz,2", "E01"},
      {"Z2,20000000,0", "E02"},
      {"Z9,20000000,4", ""},  // a kind nobody has: not supported
      {"cxyz", "E01"},
      {"Cxx", "E01"},
      {"vCont;", "E01"},
      {"vCont;q", "E01"},
      {"vCont;r8000100", "E01"},
      {"vCont;rzz,8000200", "E01"},
      {"qXfer:features:read:target.xml:zz", "E01"},
      {"qXfer:features:read:target.xml:0", "E01"},
      {"qXfer:features:read:other.xml:0,10", "E03"},
      {"qRcmd,7", "E01"},
      {"qRcmd,zz", "E01"},
  };
  for (const auto& [packet, reply] : cases) EXPECT_EQ(gdb.request(packet), reply) << packet;

  EXPECT_EQ(gdb.request(std::string(RspServer::kPacketSize + 100, 'm')), "E01");
  EXPECT_EQ(gdb.request(std::string(RspServer::kPacketSize, 'm')), "E01");
  EXPECT_EQ(gdb.request("qC"), "QC1");  // and the server goes on
}

// Noise rich in the protocol's own characters, then a packet: the server
// is still there and in step.
TEST_F(GdbServer, ArbitraryBytesNeverBreakTheServer) {
  Client gdb(server.port());
  std::mt19937 random(12345);
  const char alphabet[] = "$#}*+-\x03mMXgGpPZzqQvk0123456789abcdef,:;=";
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += alphabet[random() % (sizeof alphabet - 1)];
  gdb.send_raw(noise);
  gdb.send_raw("#00");  // end whatever packet the noise left open
  // Replies to whatever the noise held are read and dropped up to ours.
  gdb.send_raw(framed("qfThreadInfo"));
  std::string reply;
  for (int i = 0; i < 1000 && reply != "m1"; ++i) reply = gdb.read_packet();
  EXPECT_EQ(reply, "m1");
  EXPECT_EQ(gdb.request("qC"), "QC1");
}

TEST_F(GdbServer, RegistersAndMemoryRoundTrip) {
  Client gdb(server.port());
  target.state.regs[1] = 0x11223344;
  target.state.regs[reg::kD0 + 2] = 0x0102030405060708;
  const std::string all = gdb.request("g");
  ASSERT_EQ(all.size(), (17 * 4 + 16 * 8 + 7 * 4) * 2U);
  EXPECT_EQ(all.substr(8, 8), "44332211");                              // r1, little-endian
  EXPECT_EQ(all.substr((17 * 4 + 2 * 8) * 2, 16), "0807060504030201");  // d2
  EXPECT_EQ(gdb.request("p1"), "44332211");
  EXPECT_EQ(gdb.request("p13"), "0807060504030201");  // register 0x13 = 19 = d2
  EXPECT_EQ(gdb.request("p24"), "00000000");          // primask

  EXPECT_EQ(gdb.request("P5=efbeadde"), "OK");
  EXPECT_EQ(target.state.regs[5], 0xDEADBEEFU);
  EXPECT_EQ(gdb.request("P11=0000000000f03f40"), "OK");  // d0
  EXPECT_EQ(target.state.regs[reg::kD0], 0x403FF00000000000U);
  std::string changed = all;
  changed.replace(0, 8, "78563412");
  EXPECT_EQ(gdb.request("G" + changed), "OK");
  EXPECT_EQ(target.state.regs[0], 0x12345678U);
  EXPECT_EQ(target.state.regs[1], 0x11223344U);

  EXPECT_EQ(gdb.request("M20000010,4:deadbeef"), "OK");
  EXPECT_EQ(gdb.request("m20000010,4"), "deadbeef");
  EXPECT_EQ(gdb.request("m20000ffe,4"), "0000");  // what can be read, up to the end
  // X takes binary, with '$', '#', '}' and '*' escaped.
  EXPECT_EQ(gdb.request("X20000000,0:"), "OK");
  EXPECT_EQ(gdb.request(std::string("X20000020,5:}\x04}\x03}]}\x0a\x01")), "OK");
  EXPECT_EQ(gdb.request("m20000020,5"), "24237d2a01");
}

TEST_F(GdbServer, StopRepliesSayWhyTheTargetStopped) {
  Client gdb(server.port());
  target.accesses[kStart + 4] = {Watch::kWrite, kRamBase + 0x12};
  target.accesses[kStart + 8] = {Watch::kRead, kRamBase + 0x40};

  EXPECT_EQ(gdb.request("s"), "T05thread:1;");
  EXPECT_EQ(target.pc(), kStart + 2);
  EXPECT_EQ(gdb.request("vCont;s:1"), "T05thread:1;");
  EXPECT_EQ(target.pc(), kStart + 4);

  struct Case {
    const char* insert;
    const char* resume;
    const char* reply;
    std::uint32_t pc_after;
  };
  const Case cases[] = {
      {"Z2,20000010,4", "c", "T05watch:20000012;thread:1;", kStart + 4},
      {"Z3,20000040,1", "vCont;c", "T05rwatch:20000040;thread:1;", kStart + 8},
      {"Z4,20000000,100", "c08000104", "T05awatch:20000012;thread:1;", kStart + 4},
      {"Z1,08000120,2", "vCont;c:-1", "T05hwbreak:;thread:1;", kStart + 0x20},
      {"Z0,08000130,2", "C05", "T05swbreak:;thread:1;", kStart + 0x30},
  };
  for (const auto& c : cases) {
    target.state.regs[reg::kPc] = kStart + 2;
    EXPECT_EQ(gdb.request(c.insert), "OK");
    EXPECT_EQ(gdb.request(c.resume), c.reply) << c.insert;
    EXPECT_EQ(target.pc(), c.pc_after) << c.insert;
    std::string remove = c.insert;
    remove[0] = 'z';
    EXPECT_EQ(gdb.request(remove), "OK");
  }
  EXPECT_EQ(gdb.request("z0,08000130,2"), "E03");  // not there any more
  EXPECT_EQ(gdb.request("?"), "T05swbreak:;thread:1;");

  // Running off the end of the run: W with the exit code, then again for `?`.
  target.exit_after = target.state.position + 3;
  EXPECT_EQ(gdb.request("c"), "W03");
  EXPECT_EQ(gdb.request("?"), "W03");
  EXPECT_EQ(gdb.request("s"), "W03");
}

// vCont;r steps while the PC stays in the range; a breakpoint inside it
// stops it there.
TEST_F(GdbServer, RangeStepStopsOnLeavingTheRangeOrAtABreakpoint) {
  Client gdb(server.port());
  EXPECT_EQ(gdb.request("vCont;r8000100,8000110:1"), "T05thread:1;");
  EXPECT_EQ(target.pc(), kStart + 0x10);
  EXPECT_EQ(target.state.position, 8U);
  EXPECT_EQ(gdb.request("Z0,08000118,2"), "OK");
  EXPECT_EQ(gdb.request("vCont;r8000110,8000130"), "T05swbreak:;thread:1;");
  EXPECT_EQ(target.pc(), kStart + 0x18);
  EXPECT_EQ(gdb.request("z0,08000118,2"), "OK");
  EXPECT_EQ(gdb.request("vCont;r8000110,8000130"), "T05thread:1;");
  EXPECT_EQ(target.pc(), kStart + 0x30);
}

TEST_F(GdbServer, ReverseStepAndContinue) {
  Client gdb(server.port());
  EXPECT_EQ(gdb.request("bs"), "T05replaylog:begin;thread:1;");  // nothing before the start
  EXPECT_EQ(gdb.request("Z1,08000104,2"), "OK");
  EXPECT_EQ(gdb.request("Z1,0800010a,2"), "OK");
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");
  EXPECT_EQ(target.pc(), kStart + 10);
  EXPECT_EQ(gdb.request("bs"), "T05thread:1;");
  EXPECT_EQ(target.pc(), kStart + 8);
  EXPECT_EQ(gdb.request("bc"), "T05hwbreak:;thread:1;");  // the previous hit
  EXPECT_EQ(target.pc(), kStart + 4);
  EXPECT_EQ(gdb.request("bc"), "T05replaylog:begin;thread:1;");
  EXPECT_EQ(target.pc(), kStart);
}

// Breakpoints on both sides of snapshot boundaries (a snapshot every four
// instructions): each reverse continue lands on the last hit before the
// present, then the run forward passes the same points to the same state.
TEST_F(GdbServer, ReverseContinueVisitsEveryEarlierHitNewestFirst) {
  Client gdb(server.port());
  const std::uint64_t hits[] = {3, 4, 8, 13};
  auto address = [](std::uint64_t position) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(kStart + 2 * position));
    return std::string(text);
  };
  target.accesses[kStart + 2 * 6] = {Watch::kWrite, kRamBase + 0x10};
  target.accesses[kStart + 2 * 15] = {Watch::kWrite, kRamBase + 0x10};
  for (const auto at : hits) EXPECT_EQ(gdb.request("Z1," + address(at) + ",2"), "OK");
  EXPECT_EQ(gdb.request("Z1," + address(20) + ",2"), "OK");
  for (const auto at : hits) {
    EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");
    EXPECT_EQ(target.state.position, at);
  }
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");
  const FakeTarget::State straight = target.state;
  EXPECT_EQ(straight.ram[0x10], 2);

  for (auto it = std::rbegin(hits); it != std::rend(hits); ++it) {
    EXPECT_EQ(gdb.request("bc"), "T05hwbreak:;thread:1;");
    EXPECT_EQ(target.state.position, *it);
  }
  EXPECT_EQ(gdb.request("bc"), "T05replaylog:begin;thread:1;");
  EXPECT_EQ(target.state.position, 0U);
  EXPECT_EQ(target.state.ram[0x10], 0);

  // A watchpoint as well: the newest access before the present.
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");  // 3
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");  // 4
  EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");  // 8
  EXPECT_EQ(gdb.request("Z2,20000010,1"), "OK");
  EXPECT_EQ(gdb.request("bc"), "T05watch:20000010;thread:1;");
  EXPECT_EQ(target.state.position, 6U);
  EXPECT_EQ(target.state.ram[0x10], 0);  // before the write
  EXPECT_EQ(gdb.request("z2,20000010,1"), "OK");

  for (const auto at : {8, 13, 20}) {
    EXPECT_EQ(gdb.request("c"), "T05hwbreak:;thread:1;");
    EXPECT_EQ(target.state.position, static_cast<std::uint64_t>(at));
  }
  EXPECT_TRUE(target.state == straight);
}

TEST_F(GdbServer, ReverseStepsCrossSnapshotsOneInstructionEach) {
  Client gdb(server.port());
  for (int i = 0; i < 9; ++i) EXPECT_EQ(gdb.request("s"), "T05thread:1;");
  const FakeTarget::State straight = target.state;
  for (std::uint64_t at = 9; at-- > 0;) {
    EXPECT_EQ(gdb.request("bs"), "T05thread:1;");
    EXPECT_EQ(target.state.position, at);
    EXPECT_EQ(target.pc(), kStart + 2 * at);
  }
  EXPECT_EQ(gdb.request("bs"), "T05replaylog:begin;thread:1;");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(gdb.request("vCont;s:1"), "T05thread:1;");
  EXPECT_TRUE(target.state == straight);
}

// The snapshots stay within their budget; the oldest give way, and the
// history then begins at the oldest kept.
TEST(GdbHistory, BoundedMemoryForgetsTheOldest) {
  FakeTarget target(3 * (sizeof(FakeTarget::State) + 0x1000));
  const auto never = [] { return false; };
  EXPECT_EQ(target.run_to(40, false, never).kind, Stop::Kind::kStepped);
  EXPECT_EQ(target.history.snapshots(), 3U);
  EXPECT_LE(target.history.bytes(), 3 * (sizeof(FakeTarget::State) + 0x1000));
  EXPECT_EQ(target.history.oldest_position(), 32U);

  EXPECT_EQ(target.resume(Resume::kReverseStep, never).kind, Stop::Kind::kStepped);
  EXPECT_EQ(target.state.position, 39U);
  target.breakpoints[kStart + 2 * 10] = Breakpoint::kHardware;  // before the history
  EXPECT_EQ(target.resume(Resume::kReverseContinue, never).kind, Stop::Kind::kHistoryBegin);
  EXPECT_EQ(target.state.position, 32U);
  EXPECT_EQ(target.resume(Resume::kReverseStep, never).kind, Stop::Kind::kHistoryBegin);
  EXPECT_EQ(target.state.position, 32U);
}

TEST_F(GdbServer, CtrlCStopsARunningTarget) {
  Client gdb(server.port());
  gdb.send_raw(framed("c"));
  EXPECT_EQ(gdb.read_byte(), '+');
  gdb.send_raw("\x03");
  EXPECT_EQ(gdb.read_packet(), "T02thread:1;");
  EXPECT_EQ(gdb.request("?"), "T02thread:1;");
  EXPECT_GT(target.state.position, 0U);
}

// A signal to the tool while the target runs: the client hears that the run
// was ended by it, and the server ends.
TEST_F(GdbServer, ShutdownWhileRunningEndsTheRunWithItsSignal) {
  Client gdb(server.port());
  gdb.send_raw(framed("c"));
  EXPECT_EQ(gdb.read_byte(), '+');
  server.shutdown(2);
  EXPECT_EQ(gdb.read_packet(), "X02");
  thread.join();
  EXPECT_EQ(end, RspServer::End::kShutdown);
  thread = std::thread([] {});
}

TEST_F(GdbServer, PagesTheXmlDocumentsByOffsetAndLength) {
  Client gdb(server.port());
  const std::pair<const char*, const std::string*> documents[] = {
      {"qXfer:features:read:target.xml:", &vboard::gdb::target_xml()},
      {"qXfer:memory-map:read::", &vboard::gdb::memory_map_xml()},
  };
  for (const auto& [prefix, whole] : documents) {
    for (const std::size_t page : {std::size_t{7}, std::size_t{0x3f}, std::size_t{0x400}}) {
      std::string joined;
      for (;;) {
        char range[32];
        std::snprintf(range, sizeof range, "%zx,%zx", joined.size(), page);
        const std::string reply = gdb.request(prefix + std::string(range));
        ASSERT_FALSE(reply.empty());
        ASSERT_LE(reply.size() - 1, page);  // nothing here needs escaping
        joined += reply.substr(1);
        if (reply[0] == 'l') break;
        ASSERT_EQ(reply[0], 'm');
      }
      EXPECT_EQ(joined, *whole) << prefix << " in pages of " << page;
    }
    char past[32];
    std::snprintf(past, sizeof past, "%zx,10", whole->size() + 5);
    EXPECT_EQ(gdb.request(prefix + std::string(past)), "l");
  }
}

TEST_F(GdbServer, MonitorCommandsReachTheTarget) {
  Client gdb(server.port());
  std::string reply;
  EXPECT_EQ(gdb.monitor("frames 3", reply), "fake: frames 3\n");
  EXPECT_EQ(reply, "OK");
  const std::string text = gdb.monitor("long", reply);  // longer than one packet
  EXPECT_EQ(text, std::string(20000, 'x') + "\n");
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(target.monitor_lines, (std::vector<std::string>{"frames 3", "long"}));
}

TEST_F(GdbServer, NoAckModeDropsTheAcks) {
  Client gdb(server.port());
  EXPECT_EQ(gdb.request("QStartNoAckMode"), "OK");
  gdb.no_ack();
  EXPECT_EQ(gdb.request("qC"), "QC1");
  gdb.send_raw("$qC#00");  // a bad checksum is dropped without a word
  EXPECT_EQ(gdb.request("qfThreadInfo"), "m1");
}

TEST_F(GdbServer, RefusesASecondClientWhileOneIsAttached) {
  Client first(server.port());
  EXPECT_EQ(first.request("qC"), "QC1");
  {
    Client second(server.port());
    EXPECT_EQ(second.read_byte(), -1);  // closed at once
  }
  // Also while the target runs.
  first.send_raw(framed("c"));
  EXPECT_EQ(first.read_byte(), '+');
  {
    Client second(server.port());
    EXPECT_EQ(second.read_byte(), -1);
  }
  first.send_raw("\x03");
  EXPECT_EQ(first.read_packet(), "T02thread:1;");
  EXPECT_EQ(first.request("qC"), "QC1");
}

TEST_F(GdbServer, AClientThatVanishesMidRunLeavesTheTargetHalted) {
  {
    Client gdb(server.port());
    gdb.send_raw(framed("c"));
    EXPECT_EQ(gdb.read_byte(), '+');
  }
  Client next(server.port());
  EXPECT_EQ(next.request("?"), "T02thread:1;");
  const std::string pc = next.request("pf");
  EXPECT_EQ(next.request("qC"), "QC1");
  EXPECT_EQ(next.request("pf"), pc);  // halted: nothing runs between packets
}

TEST_F(GdbServer, DetachLetsTheTargetRunOnUntilTheNextClient) {
  std::string pc;
  {
    Client gdb(server.port());
    pc = gdb.request("pf");
    EXPECT_EQ(gdb.request("D"), "OK");
    EXPECT_EQ(gdb.read_byte(), -1);  // the server closes the connection
  }
  Client next(server.port());
  EXPECT_EQ(next.request("?"), "T02thread:1;");  // halted when it came
  EXPECT_NE(next.request("pf"), pc);             // it ran in between
}

TEST_F(GdbServer, KillEndsTheRun) {
  Client gdb(server.port());
  gdb.send_raw(framed("k"));
  EXPECT_EQ(gdb.read_byte(), '+');
  thread.join();
  thread = std::thread([] {});
  EXPECT_EQ(end, RspServer::End::kKilled);
}

TEST(GdbServerPort, APortInUseIsAClearError) {
  FakeTarget target;
  RspServer first(target);
  RspServer second(target);
  std::string error;
  ASSERT_TRUE(first.listen(0, error)) << error;
  EXPECT_FALSE(second.listen(first.port(), error));
  EXPECT_EQ(error, "port " + std::to_string(first.port()) + " is in use");
}

}  // namespace

#ifdef VBOARD_GDB
// gdb-multiarch in batch mode against the server; all it printed.
static std::string run_gdb(std::uint16_t port, const std::vector<std::string>& commands) {
  std::string command = std::string(VBOARD_GDB) +
                        " -nx -batch -ex 'set architecture arm' -ex 'target extended-remote :" +
                        std::to_string(port) + "'";
  for (const auto& c : commands) command += " -ex '" + c + "'";
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no gdb>";
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// GDB itself reads the description: the Cortex-M registers under their
// names, s0-s31 derived from d0-d15, the system registers in `info
// registers`, and the memory map's flash.
TEST_F(GdbServer, GdbTakesTheTargetDescription) {
  target.state.regs[reg::kD0] = 0x3FF8000000000000;  // 1.5: s1 is its upper half
  target.state.regs[reg::kFpscr] = 0x03000000;
  target.state.regs[reg::kMsp] = 0x20001000;
  target.state.regs[reg::kPrimask] = 1;
  const std::string output =
      run_gdb(server.port(), {"info registers", "p $d0", "p/x $s1", "p $s1", "info mem", "detach"});
  for (const char* expected : {"pc             0x8000100", "xpsr ", "fpscr          0x3000000",
                               "msp            0x20001000", "psp ", "primask        0x1",
                               "basepri ", "faultmask ", "control ", "$1 = 1.5", "$2 = 0x3ff80000",
                               "$3 = 1.9375", "0x08000000 0x08010000 flash blocksize 0x4000",
                               "0x20000000 0x20030000 rw", "Remote target) detached"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << " in\n" << output;
}

// GDB drives a session: hardware breakpoints in flash, a write watchpoint
// with its old and new values, steps back and forth, a monitor command,
// kill.
TEST_F(GdbServer, GdbDrivesBreakpointsWatchpointsAndReverseSteps) {
  target.accesses[kStart + 0x30] = {Watch::kWrite, kRamBase + 0x10};
  const std::string output =
      run_gdb(server.port(),
              {"break *0x08000110", "continue", "p/x $pc", "watch *(char*)0x20000010", "continue",
               "p/x $pc", "delete", "stepi", "p/x $pc", "reverse-stepi", "reverse-stepi", "p/x $pc",
               "break *0x08000104", "reverse-continue", "p/x $pc", "monitor time", "kill"});
  for (const char* expected :
       {"automatically using hardware breakpoints for read-only addresses", "$1 = 0x8000110",
        "Old value = 0 '\\000'", "New value = 1 '\\001'", "$2 = 0x8000132", "$3 = 0x8000134",
        "$4 = 0x8000130", "$5 = 0x8000104", "fake: time", "Remote target) killed"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << " in\n" << output;
  EXPECT_EQ(target.monitor_lines, std::vector<std::string>{"time"});
}
#endif
