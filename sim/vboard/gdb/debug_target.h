// What a GDB remote-protocol server needs from the machine it debugs. The
// server (rsp_server.h) speaks the protocol; a target implements this
// interface: the virtual board, or a fake one in the protocol's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vboard::gdb {

// Register numbers as the target description gives them to GDB (the `p`/`P`
// number and the order of the `g` packet). The FPU is described as d0-d15:
// GDB's Arm support requires the double registers of the vfp feature and
// derives s0-s31 from them as pseudo registers.
enum Reg : unsigned {
  kR0 = 0,
  kSp = 13,
  kLr = 14,
  kPc = 15,
  kXpsr = 16,
  kD0 = 17,  // d0..d15 are 17..32, 64 bits each
  kFpscr = 33,
  kMsp = 34,
  kPsp = 35,
  kPrimask = 36,
  kBasepri = 37,
  kFaultmask = 38,
  kControl = 39,
  kRegCount = 40,
};

// Bytes a register takes in the `g` packet.
constexpr std::size_t reg_size(unsigned reg) {
  return reg >= kD0 && reg < kD0 + 16 ? 8 : 4;
}

enum class Watch : std::uint8_t { kWrite, kRead, kAccess };

enum class Breakpoint : std::uint8_t {
  kSoftware,  // Z0: GDB's choice in RAM; the board never writes into the image
  kHardware,  // Z1: in flash, from the memory map
};

// How the target stopped after a resume.
struct Stop {
  enum class Kind : std::uint8_t {
    kStepped,     // the single step (forward or back) is done
    kBreakpoint,  // `address` is the breakpoint, `breakpoint` its kind
    // `address` is about to be accessed, `watch` says how: the target
    // stops at the accessing instruction, before it runs. GDB takes Arm
    // watchpoints as reported before the access and steps over the
    // instruction itself, so the user sees the state right after it.
    kWatchpoint,
    kHalted,        // a halt request (Ctrl-C) was honoured
    kHistoryBegin,  // a reverse run reached the oldest state kept
    kReset,         // the chip reset while the core was halted: at the reset vector (SIGPWR)
    kSignal,        // a fault the core cannot go on from: `signal` says which
    kExited,        // the run ended: `code` is its exit status
    kTerminated,    // the run was ended by `signal` (the tool's own SIGINT or SIGTERM)
  };
  Kind kind = Kind::kStepped;
  std::uint32_t address = 0;
  Watch watch = Watch::kWrite;
  Breakpoint breakpoint = Breakpoint::kSoftware;
  int signal = 5;
  int code = 0;
};

enum class Resume : std::uint8_t { kContinue, kStep, kReverseContinue, kReverseStep };

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // Called by the target while it runs, often enough that a Ctrl-C feels
  // immediate (a few times per wall millisecond is plenty). True: stop now
  // and report Stop::Kind::kHalted.
  using HaltCheck = std::function<bool()>;

  virtual std::uint64_t read_register(unsigned reg) = 0;
  virtual void write_register(unsigned reg, std::uint64_t value) = 0;

  // Debugger access: a read has no side effect on any model (a peripheral's
  // data register pops nothing), a write goes through the model as the
  // core's store would. Both return how many bytes from the start were
  // done; fewer than asked means the address after them is not mapped.
  virtual std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) = 0;
  virtual std::size_t write_memory(std::uint32_t address, const std::uint8_t* data,
                                   std::size_t length) = 0;

  // Flash programming, as GDB's `load` does it. erase_flash erases every
  // sector that [address, address + length) touches; write_flash writes
  // into flash. False, with nothing done, unless the whole range lies in
  // the target's flash (or its alias).
  virtual bool erase_flash(std::uint32_t /*address*/, std::uint64_t /*length*/) { return false; }
  virtual bool write_flash(std::uint32_t /*address*/, const std::uint8_t* /*data*/,
                           std::size_t /*length*/) {
    return false;
  }

  // False: the target cannot take it (no free slot, bad length).
  virtual bool add_breakpoint(Breakpoint kind, std::uint32_t address) = 0;
  virtual bool remove_breakpoint(Breakpoint kind, std::uint32_t address) = 0;
  virtual bool add_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) = 0;

  virtual Stop resume(Resume how, const HaltCheck& halt) = 0;
  virtual bool can_reverse() const = 0;

  // A `monitor` command line; the reply is the text GDB prints.
  virtual std::string monitor(const std::string& command) = 0;

  // The client left with `D`, or vanished: the server resumes or keeps the
  // target halted itself, this is only news.
  virtual void detached() {}
};

}  // namespace vboard::gdb
