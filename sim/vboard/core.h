// The core unit: the Cortex-M4 on Unicorn with the chip's memories, and
// time. It counts cycles and instructions block by block (thumb_timing.h),
// runs busy-wait loops in closed form, checks floating-point access against
// CPACR, and stops only at block boundaries, before the block runs, so that
// the PC, the registers and the counts read back after a stop agree.
//
// Speed. The block hook runs before every translation block, so it does only
// what every block must: add the block's cost, looked up in a record per
// code address, and compare the time with the next moment anything else can
// happen. Everything else (events, exceptions, probes, fast loops, the
// floating-point check, a block not seen yet) is the slow path, taken when
// that moment has come or when the block's record asks for it.
//
// What happens at a boundary (events due, exceptions to take) is the
// machine's business: the core asks its Client.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf_image.h"
#include "memory_map.h"
#include "thumb_timing.h"

#include <unicorn/unicorn.h>

namespace vboard {

class Core {
  struct Record;
  // A fault taken in a code hook does not keep Unicorn from executing the
  // instruction inside an IT block: what it writes (registers, memory) is
  // saved after the exception entry and put back at the next block, the
  // handler's first, before it runs.
  struct Undo {
    bool pending = false;
    std::uint16_t registers = 0;  // R0-R14 written by the instruction
    std::array<std::uint32_t, 15> values{};
    bool fp = false;  // D0-D15, for a VLDR or VLDM
    std::array<std::uint64_t, 16> doubles{};
    std::uint32_t address = 0;  // bytes a store would write (an LDM's PC word)
    std::vector<std::uint8_t> memory;
  };

 public:
  class Client {
   public:
    virtual ~Client() = default;
    // Events are due or attention was asked for. Returns true when the block
    // at `address` must not run now: an exception was entered (PC moved) or
    // the run stops (Core::stop was called).
    virtual bool boundary(std::uint32_t address) = 0;
    // Probe points, asked only while probes are set; true stops the run.
    virtual bool probes(std::uint32_t address) = 0;
    // A floating-point instruction is about to run in the block at
    // `address` while CPACR denies it or a lazy save of the floating-point
    // state is pending. Returns true when the block must not run now (the
    // UsageFault was entered).
    virtual bool fp_reached(std::uint32_t address) = 0;
    // The instruction at `address`, first in the block about to run, faults
    // (a UsageFault with these CFSR bits: DIVBYZERO, UNALIGNED). Returns
    // true when the fault was entered.
    virtual bool trap(std::uint32_t address, std::uint32_t cfsr) = 0;
    // The emulator raised an exception (EXC_RETURN, SVC, BKPT, undefined...).
    virtual void core_exception(std::uint32_t intno) = 0;
    virtual void report(std::string text) = 0;
    // A watched access happened: the run is to stop at the next boundary.
    virtual void watch_triggered() {}
  };

  // Why a call of run() returned.
  enum class Exit : std::uint8_t {
    Stopped,    // stop() was called at a block boundary, or a debugger stop
    Sleeping,   // WFI
    FpReached,  // ran up to a floating-point instruction, denied or to save for: fp_reached_at()
    Error,      // the emulator failed: error()
  };

  static constexpr std::uint32_t kNoFallthrough = 1;  // never a block's address

  // Run-relevant state: plain data, what every block touches first.
  struct State {
    // The time and the instruction count, as the block hook adds a block's
    // record to them in one addition: cycles since cycles_base in the low
    // half, instructions since instructions_base in the high half. The low
    // half stays below kSpan (the hook takes the slow path there, which
    // moves the bases on), so no carry reaches the high half.
    std::uint64_t counts = 0;
    // check_at - cycles_base, 0 when check_at is not above it, at most kSpan:
    // the hook's compare.
    std::uint32_t check_rel = 0;
    // The block the fast path accounted last, by its record: its address,
    // size, start time and fallthrough follow from it and are made explicit
    // (below) by the first thing that needs them or changes the time
    // (settle()). The explicit record (Core::explicit_record()): the
    // explicit fields hold, and that record holds the fallthrough for the
    // hook, which reads it from whichever record this is.
    Record* last = nullptr;
    Cycles check_at = 0;  // the deadline, or 0 while attention is asked for
    Cycles cycles_base = 0;
    std::uint64_t instructions_base = 0;
    static constexpr std::uint32_t kSpan = 1U << 30;
    Cycles cycles() const { return cycles_base + static_cast<std::uint32_t>(counts); }
    std::uint64_t instructions() const { return instructions_base + (counts >> 32); }
    void add_instructions(std::uint64_t n) { instructions_base += n; }  // modulo 2^64
    void set_check(Cycles at) {
      check_at = at;
      check_rel = at <= cycles_base
                      ? 0U
                      : static_cast<std::uint32_t>(std::min<Cycles>(at - cycles_base, kSpan));
    }
    void set_cycles(Cycles t) {
      if (t >= cycles_base && t - cycles_base < kSpan)
        counts = (counts & ~std::uint64_t{0xFFFFFFFFU}) | (t - cycles_base);
      else
        rebase(t);
    }
    // The bases move to the time `t`, a few cycles under it so that a
    // branch refill taken off later stays above.
    void rebase(Cycles t) {
      static constexpr Cycles kMargin = 256;
      instructions_base += counts >> 32;
      cycles_base = t >= kMargin ? t - kMargin : 0;
      counts = t - cycles_base;
      set_check(check_at);
    }
    // After a block that ends in a conditional branch, the address that
    // follows it; odd (kNoFallthrough) after any other. Such a block is
    // charged as if the branch were taken; the refill comes off again when
    // the next block is the one that follows.
    std::uint32_t fallthrough = kNoFallthrough;
    Cycles access_time = 0;           // start of the running block
    Cycles deadline = 0;              // next moment the client must look
    std::uint32_t block_address = 0;  // the block accounted last
    std::uint32_t block_size = 0;
    bool attention = true;
    bool stopping = false;
    bool fp_enabled = false;  // CPACR grants CP10/CP11 (reset: denied)
    bool fp_lazy = false;     // a lazy save of S0-S15/FPSCR is pending (FPCCR.LSPACT)
    // The fast path takes a block whose record's size and flags, masked with
    // this, equal its size: the flags here are those that send it the slow way.
    std::uint32_t fast_mask = 0xFFFEU;
    std::uint32_t fp_until = 0;  // a denied floating-point instruction to run up to
    // The floating-point context as FPCCR and FPDSCR set it, where the
    // emulator's own differs: it creates a new context (CONTROL.FPCA clear)
    // with FPSCR 0 and sets FPCA whatever ASPEN says.
    bool fp_automatic = true;      // FPCCR.ASPEN
    std::uint32_t fp_default = 0;  // FPDSCR: AHP, DN, FZ, RMode of a new context
    // FPCA may have been cleared (exception entry or return, MSR CONTROL)
    // while FPDSCR is not 0: the next floating-point instruction looks.
    bool fp_new_context = false;
    // ASPEN = 0: FPCA set by the board for the floating-point block about to
    // run (1) or running (2), so that the emulator creates no context; it is
    // cleared again at the next block or emulator exception.
    std::uint8_t fp_fake_fpca = 0;
    // An MSR to BASEPRI ran: its unimplemented low bits are cleared at the
    // next block (the MSR ends its block, so nothing reads it before).
    bool basepri_written = false;
    std::uint8_t priority_mask = 0xFF;  // the implemented priority bits
    // A block ended in a write that may have set SP's bits 1:0 (MSP or
    // PSP): cleared at the next block, before anything can see them.
    bool sp_written = false;
    // Checks made before a block runs (CheckKind bits): those in force now.
    // The alignment rule always is, the traps with their CCR bits, the
    // exclusives while the local monitor was cleared by an exception entry
    // or return since the last LDREX.
    std::uint8_t checks_active = kCheckAlign;
    bool div0_trap = false, unalign_trap = false;  // CCR.DIV_0_TRP, CCR.UNALIGN_TRP
    bool exclusive_cleared = false;
    std::uint32_t check_until = 0;  // an instruction to be checked first in its block
    // The next piece of a block split for a check, when it is the next
    // block to run (odd: none), and the block it belongs to.
    std::uint32_t continuation = 1, continuation_of = 0;
  };

  Core(Client& client, bool fast_loops);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Memories erased (flash 0xFF, RAM 0) and loaded from the image's
  // segments; throws on a segment outside them.
  void load(const ElfImage& image);

  // The core at one point between instructions: registers (the CPU's whole
  // context: core, floating-point and system registers), SRAM and CCM,
  // the accounting, and where a run stopped inside a block. Flash is kept
  // only once the debugger has written to it. Breakpoints, watchpoints and
  // the instruction limit are the debugger's and stay as they are.
  // Where the last run stopped and what the debugger asked of the next:
  // plain data, saved and restored whole.
  struct Stops {
    uc_err error = UC_ERR_OK;
    std::uint32_t fp_reached_at = 0;
    bool step = false;
    bool at_debug_stop = false;
    bool first_block = false;        // the next hook is the run's first block
    bool resumed_from_stop = false;  // this run goes on from a debugger stop
    bool rerun = false;              // stopped to run again up to debug_until
    std::uint32_t debug_until = 0;   // run up to this address inside a block
    struct Split {                   // the block being run in pieces
      std::uint32_t start = 1, size = 0;
    } split;
    std::uint32_t piece_at = 1;  // where the next piece of split starts (odd: none)
    std::uint32_t fp_block = 1;  // run up to a denied instruction: retranslate whole
  };
  struct Saved {
    struct FreeContext {
      void operator()(uc_context* context) const { uc_context_free(context); }
    };
    State state;
    std::unique_ptr<uc_context, FreeContext> registers;
    std::size_t context_bytes = 0;
    // The architectural registers as values: a context belongs to the engine
    // that saved it (it holds pointers into that engine's CPU), so a second
    // engine takes these instead (restore(saved, true)).
    std::vector<std::uint64_t> values;
    std::vector<std::uint8_t> sram, ccm, flash;
    Stops stops;
    Undo undo;  // pending from a fault between the two blocks
    std::size_t bytes() const;
  };
  Saved save() const;
  // `other_engine`: the snapshot was taken on another core, of the same
  // image (a fork): its register values are written, not its context.
  void restore(const Saved& saved, bool other_engine = false);
  void reset_state(std::uint32_t block_address);

  Exit run();
  void stop();  // from a block boundary (or an emulator interrupt)
  uc_err error() const { return stops_.error; }
  std::uint32_t fp_reached_at() const { return stops_.fp_reached_at; }

  // Time.
  const State& state() const { return state_; }
  Cycles cycles() const { return state_.cycles(); }
  Cycles access_time() const {
    return state_.last != explicit_record() ? state_.cycles() - state_.last->cycles()
                                            : state_.access_time;
  }
  std::uint64_t instructions() const { return state_.instructions(); }
  void set_access_time(Cycles t) {
    settle();
    state_.access_time = t;
  }
  void set_deadline(Cycles t) {
    state_.deadline = t;
    refresh_check();
  }
  void attention() {
    state_.attention = true;
    state_.check_at = 0;
    state_.check_rel = 0;
  }
  // CPACR changed, or a lazy floating-point save became pending or was
  // done: the machine tells the core. Blocks with floating point then take
  // the slow path, which asks the client before they run.
  void set_fp_enabled(bool on);
  void set_fp_lazy(bool on);
  // The bits of a priority byte the chip implements: BASEPRI keeps only
  // those (the others are RAZ/WI; this Unicorn keeps all eight).
  void set_priority_mask(std::uint8_t mask) { state_.priority_mask = mask; }
  // FPCCR.ASPEN and FPDSCR changed (or reset).
  void set_fp_context(bool automatic, std::uint32_t default_fpscr);
  // CCR's traps (DIV_0_TRP, UNALIGN_TRP) changed.
  void set_traps(bool div0, bool unalign);
  // An exception entry or return clears the local exclusive monitor: a
  // STREX before the next LDREX fails.
  void clear_exclusive() {
    if (!state_.exclusive_cleared) {
      state_.exclusive_cleared = true;
      refresh_checks();
    }
  }
  // After the emulator stopped on an access to unmapped memory: the
  // instruction of the block accounted last that made it, found from the
  // registers (exact at that instruction), with the counts of it and the
  // instructions after it taken off; nullopt when none matches.
  std::optional<std::uint32_t> faulting_access(std::uint32_t address);
  std::uint32_t unmapped_address() const { return unmapped_address_; }
  // What the access was, for a report ("write of 4 bytes at ...").
  std::string take_unmapped_text() { return std::move(unmapped_text_); }
  void clear_attention() {
    state_.attention = false;
    refresh_check();
  }
  void charge(Cycles c) {
    settle();
    state_.set_cycles(state_.cycles() + c);
  }
  // Sleep: time passes with no instruction.
  void idle_until(Cycles t) {
    settle();
    state_.set_cycles(std::max(state_.cycles(), t));
  }
  void count_instruction() {
    settle();
    state_.add_instructions(1);
  }
  // An exception entry or return moved the PC: no branch refill.
  void redirected();
  // The block accounted last starts at `address` and did not run after all
  // (the emulator refused its first instruction): its counts come off.
  void unaccount(std::uint32_t address);
  std::uint32_t block_address() const {
    return state_.last != explicit_record() ? address_of(state_.last) : state_.block_address;
  }
  // The block accounted last, if analysed.
  const Block* current_block() const;

  // Registers and memory.
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t value);
  std::uint32_t pc() const { return reg(UC_ARM_REG_PC); }
  // Several registers in one call (exception entry and return).
  template <std::size_t N>
  std::array<std::uint32_t, N> regs(const std::array<int, N>& ids) const {
    std::array<std::uint32_t, N> values{};
    std::array<void*, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = &values[i];
    uc_reg_read_batch(uc_.get(), const_cast<int*>(ids.data()), out.data(), static_cast<int>(N));
    return values;
  }
  template <std::size_t N>
  void set_regs(const std::array<int, N>& ids, std::array<std::uint32_t, N> values) {
    std::array<void*, N> in{};
    for (std::size_t i = 0; i < N; ++i) in[i] = &values[i];
    uc_reg_write_batch(uc_.get(), const_cast<int*>(ids.data()), in.data(), static_cast<int>(N));
  }
  // S0-S15 and FPSCR, the floating-point part of an exception frame.
  std::array<std::uint32_t, 17> fp_frame_regs() const;
  void set_fp_frame_regs(const std::array<std::uint32_t, 17>& values);
  bool read(std::uint32_t address, void* out, std::size_t size) const;
  bool write(std::uint32_t address, const void* in, std::size_t size);
  // Flash, SRAM and CCM only (no bus access).
  std::optional<std::uint32_t> memory_word(std::uint32_t address) const;
  // Debugger access to the memories (flash and its boot alias, SRAM, CCM),
  // never through Unicorn's memory interface, which would call the MMIO
  // callbacks for anything else. Both return how many bytes from `address`
  // on lie in one memory and were copied; 0 when it is not in one. A write
  // drops whatever was derived from the code it covers (translations, block
  // records), so that patched code runs as written.
  std::size_t debug_read(std::uint32_t address, void* out, std::size_t size) const;
  std::size_t debug_write(std::uint32_t address, const void* in, std::size_t size);

  // The main stack, filled with a pattern at reset: its high-water mark is
  // the lowest word that no longer holds it (the top when none).
  void paint_stack(std::uint32_t bottom, std::uint32_t top);
  std::uint32_t stack_high_water() const;

  // The client's probes hook is asked at the blocks that start here; no
  // other block pays for probes.
  void mark_probe(std::uint32_t address);

  // Debugger stops, exact at any instruction: a run that stops at them and
  // goes on equals a straight run. A breakpoint at a block's start stops
  // the run before the block, as any stop does. One inside a block runs
  // the block up to it only (Unicorn's `until`); the block is accounted as
  // a whole when it starts, as in a straight run, and its rest, when the
  // run goes on, is accounted nothing and is no boundary. The first block
  // of a run never stops for a breakpoint at the PC it starts from.
  // Sorted addresses; empty: no breakpoint, one test per block.
  void set_breakpoints(std::vector<std::uint32_t> addresses);
  // The next run executes one instruction and stops (with an interrupt due,
  // it stops at the handler's first instruction instead, the instruction
  // not run). Countdowns run pass by pass while stepping or when a
  // breakpoint is inside them.
  void step_next_run() { stops_.step = true; }
  // The last run stopped for a breakpoint or a step.
  bool at_debug_stop() const { return stops_.at_debug_stop; }

  // Re-execution to an exact point (gdb/board_replay.h). A run stops as at
  // a breakpoint where `retired()` reaches `count`, also inside a block or
  // a countdown (whose closed-form passes are capped so as not to pass it);
  // kNoLimit: no such stop.
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  void stop_at_instruction(std::uint64_t count) { limit_ = count; }
  // Instructions retired up to the PC. A block is counted whole when it
  // starts, so in one stopped part-way its rest is not retired yet.
  std::uint64_t retired() const;

  // Watchpoints: [address, address + length) clipped to the 32-bit space,
  // watching reads, writes or both; several may be alike (each add wants
  // its remove). One Unicorn memory hook per kind of access serves them
  // all: it spans the whole address space and looks the access up in the
  // table, so adding or removing a watchpoint is a table update. The hook
  // of a kind is added with the first watchpoint that needs it and deleted
  // with the last, translations dropped both times (translated code calls
  // the hooks that existed when it was translated), so that a run with
  // none left runs as one that never had any. Disarmed (a re-execution
  // with the debugger's stops off), the table is kept and nothing hits.
  // A hit stops the run at the next block boundary, after the block that
  // made the access: watch_hit() tells which.
  struct WatchHit {
    std::uint32_t address = 0;
    bool write = false;                  // the access
    bool reads = false, writes = false;  // what the watchpoint hit watches
  };
  void add_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes);
  bool remove_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes);
  void arm_watches(bool on) { watches_armed_ = on; }
  // Memory hooks in place now: 0 without watchpoints.
  std::size_t memory_hooks() const {
    return std::size_t{read_hook_ != 0} + std::size_t{write_hook_ != 0};
  }
  const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }
  void clear_watch_hit() { watch_hit_.reset(); }

  void map_mmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t on_read,
                uc_cb_mmio_write_t on_write, void* user);

  // Code coverage: which blocks ran and which way each conditional branch
  // went. A block is counted the first time it runs after coverage is
  // switched on: it takes the slow path once (blocks seen before are sent
  // there again). A conditional branch is told apart by the block that
  // follows it: while a way has not been seen, the block it leads to (the
  // one after the branch, or the branch's target) takes the slow path, which
  // looks at the block before. A way never taken thus costs nothing; the
  // block it would lead to costs the slow path when reached from elsewhere.
  // A branch whose target is not in its encoding (a return or BX inside an
  // IT block) keeps its own block and the next on the slow path until it
  // has been taken. The record is not part of a snapshot: going back does
  // not uncount code.
  enum : std::uint8_t { kTaken = 1, kNotTaken = 2 };
  struct Executed {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // start and size
    std::unordered_map<std::uint32_t, std::uint8_t> branches;     // kTaken | kNotTaken
  };
  void set_coverage(bool on);
  bool coverage_on() const { return coverage_on_; }
  const Executed& executed() const { return executed_; }

 private:
  struct Close {
    void operator()(uc_struct* uc) const { uc_close(uc); }
  };
  static void block_hook(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* user);
  [[gnu::noinline]] static void off_fast_path(uc_struct* uc, std::uint64_t address,
                                              std::uint32_t size, void* user);
  // Instructions looked at as they execute (Block::hooks): one Unicorn code
  // hook each, whose range is that instruction. Unicorn decides ranged
  // hooks when it translates, so code elsewhere carries no call. Hooks are
  // added as blocks are first analysed and never deleted (a deleted code
  // hook corrupts later stops in this Unicorn); the translations that hold
  // the instruction are dropped before the run goes on.
  // Each hook's own entry is its user data: no look-up when it is called.
  static void code_hook(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* user);
  struct CodeHook {
    Core* core = nullptr;    // registered with Unicorn once this is set
    std::uint8_t kinds = 0;  // Block::HookKind bits; 0 while the code there changed
    MemoryAccess access;
  };
  void add_hooks(const Block& b);
  void check_alignment_now(std::uint32_t at, const MemoryAccess& a);
  void clear_sp_bits();
  std::unordered_map<std::uint32_t, CodeHook> code_hooks_;  // nodes stay where they are
  Undo undo_;
  void save_undo(std::uint32_t at, const MemoryAccess& a, std::uint32_t address);
  void apply_undo();
  std::vector<std::uint32_t> hooks_to_translate_;  // instructions just hooked
  // With a code hook in place, Unicorn leaves the PC as it last synced it
  // when a block hook stops the run: the board puts the block's address
  // back. hook_block_: the block whose hook ran last in the slow or checked
  // path (odd: another hook since, or a PC written); stop_pc_: where the
  // stop leaves the PC (odd: where Unicorn says).
  std::uint32_t hook_block_ = 1, stop_pc_ = 1;
  static void interrupt_hook(uc_struct* uc, std::uint32_t intno, void* user);
  static bool unmapped_hook(uc_struct* uc, uc_mem_type type, std::uint64_t address, int size,
                            std::int64_t value, void* user);
  void slow_block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void checked_block(std::uint32_t address, std::uint32_t size, Cycles now,
                                       const Record& r);
  // The floating-point block's own work before it runs; true when the
  // block does not run now (it runs in pieces, or again from a new PC).
  bool fp_context(std::uint32_t address, const Block& block);
  bool convert_fixed(std::uint32_t address, const Block& block);
  void run_up_to(std::uint32_t address, std::uint32_t offset);
  void clear_fake_fpca();
  // The analysis of the block, from a direct-mapped cache on the way of
  // every block that is checked or takes the slow path.
  const Block& block_at(std::uint32_t address, std::uint32_t size) {
    const CacheLine& line = cache_[(address >> 1) & (kCacheLines - 1)];
    return line.address == address && line.size == size ? *line.block : analysis(address, size);
  }
  [[gnu::noinline]] const Block& analysis(std::uint32_t address, std::uint32_t size);
  void fast_forward(const Block& block, std::uint64_t max_passes);

  // What the fast path needs of a block: one record per halfword of code.
  // `size` matches the block's only while the block may take the fast path.
  enum : std::uint8_t {
    kConditional = 1,    // ends in a conditional branch
    kProbe = 2,          // a probe point
    kFloatingPoint = 4,  // holds a floating-point instruction
    kCounted = 8,        // coverage: the block was counted
    kAwaited = 16,       // coverage: a branch's unseen way leads here
    kOpenBranch = 32,    // coverage: ends in a branch of unknown target, not yet taken
    kControlWrite = 64,  // an MSR to CONTROL
  };
  static constexpr unsigned kCheckShift = 24;  // CheckKind bits in size_flags
  struct Record {
    // Cycles (with the refill, when it ends in a conditional branch) in
    // the low half, instructions in the high half: added to State::counts.
    std::uint64_t cost = 0;
    // Bits 1-15: the size (even, as every Thumb instruction's); bit 0 set
    // unless it ends in a conditional branch, so that the address plus bits
    // 0-15 is the fallthrough address, or odd; bits 16-23: the flags.
    std::uint32_t size_flags = 1;
    // The address after the block when it ends in a conditional branch,
    // else odd; set with the size that lets the fast path take it.
    std::uint32_t fallthrough = 1;  // 16 bytes: a block's record lies at 8 times its address
    std::uint32_t cycles() const { return static_cast<std::uint32_t>(cost); }
    std::uint32_t instructions() const { return static_cast<std::uint32_t>(cost >> 32); }
    std::uint32_t size() const { return size_flags & 0xFFFEU; }
    std::uint8_t flags() const { return static_cast<std::uint8_t>(size_flags >> 16); }
    void set(std::uint32_t size, std::uint8_t flags, std::uint8_t checks = 0) {
      size_flags = size | ((flags & kConditional) != 0 ? 0U : 1U) | std::uint32_t{flags} << 16 |
                   std::uint32_t{checks} << kCheckShift;
    }
    std::uint8_t checks() const { return static_cast<std::uint8_t>(size_flags >> kCheckShift); }
  };
  void refresh_fp_trap();
  void refresh_checks();
  // Checks of the block before it runs; true when it must not run now.
  // in_piece: the block runs in pieces, `address` starts one (accounted).
  bool run_checks(std::uint32_t address, const Block& b, bool in_piece);
  void unaccount_from(std::uint32_t at);
  std::array<std::uint32_t, 17> check_regs() const;  // R0-R15, XPSR
  std::uint32_t unmapped_address_ = 0;
  std::string unmapped_text_;
  // One record per halfword of the 32-bit space, in zero-filled memory
  // reserved at once and provided by the system as it is touched (a zero
  // record takes the slow path): one index, no window to look up.
  struct Unmap {
    void operator()(Record* p) const;
  };
  Record& record(std::uint32_t address) {
    settle();  // the record may change: what the last block's told is kept
    return records_[address >> 1];
  }
  // The fast path's last block made explicit in the state (a no-op when
  // it is already): before anything changes the time or a record.
  static void settle(State& s, Record* records) {
    Record* const explicit_one = records + kExplicitRecord;
    if (const Record* r = s.last; r != explicit_one) {
      s.access_time = s.cycles() - r->cycles();
      s.block_address = static_cast<std::uint32_t>(r - records) * 2U;
      s.block_size = r->size();
      s.fallthrough = r->fallthrough;
      explicit_one->fallthrough = r->fallthrough;
      s.last = explicit_one;
    }
  }
  void settle() { settle(state_, records_.get()); }
  // The record of the halfword at 0xFFFFFFFE, where no code can run (the
  // exception return space): the fast path's `last` while the state is
  // explicit.
  static constexpr std::size_t kExplicitRecord = (std::size_t{1} << 31) - 1;
  Record* explicit_record() const { return records_.get() + kExplicitRecord; }
  // After settle(): the fallthrough as the slow path sets it.
  void set_fallthrough(std::uint32_t at) {
    state_.fallthrough = at;
    explicit_record()->fallthrough = at;
  }
  std::uint32_t address_of(const Record* r) const {
    return static_cast<std::uint32_t>(r - records_.get()) * 2U;
  }
  void allow_fast(std::uint32_t address, const Block& block);
  void account(std::uint32_t address, std::uint32_t size, const Block& block);
  void keep_loaded_flash();  // before the debugger's first write to flash
  // The memory that holds `address`, and the offset there; null if none.
  const std::vector<std::uint8_t>* memory_at(std::uint32_t address, std::uint32_t& offset) const;
  // Code in [from, to) changed: translations, block records and analyses
  // of blocks that overlap it are dropped (in flash at both addresses).
  void code_changed(std::uint32_t from, std::uint32_t to);
  void forget_blocks(std::uint32_t from, std::uint32_t to);
  // The fast path is open only outside debugger stops; the block hook sees
  // that, the deadline and attention as one value, check_at.
  void refresh_check() {
    state_.set_check(state_.attention || !fast_ok_ || branch_pending_ != 0 ? 0 : state_.deadline);
  }
  void count(std::uint32_t address, std::uint32_t size, const Block& block);
  void add_branch(std::uint32_t address, std::uint32_t size, const Block& block);
  void resolve_branch(std::uint32_t next);
  void await(std::uint32_t address, bool on);
  void set_flag(std::uint32_t address, std::uint8_t flag, bool on);

  State state_;
  std::unique_ptr<Record[], Unmap> records_;
  bool fast_ok_ = true;

  Client& client_;
  bool fast_loops_;
  std::unique_ptr<uc_struct, Close> uc_;
  std::vector<std::uint8_t> flash_, sram_, ccm_;
  std::vector<std::uint8_t> flash_loaded_;          // as the image left it, once flash is written
  bool flash_written_ = false;                      // by the debugger, since the load
  std::uint32_t stack_bottom_ = 0, stack_top_ = 0;  // painted, within SRAM
  Stops stops_;

  // Debugger stops (set_breakpoints, step_next_run).
  bool debugging() const {
    return stops_.step || !breakpoints_.empty() || stops_.debug_until != 0 || limit_ != kNoLimit;
  }
  // The instruction at which the limit falls in [from, to), counted from
  // `retired_at_from` at `from`.
  bool limit_in(std::uint32_t from, std::uint32_t to, std::uint64_t retired_at_from,
                std::uint32_t& at) const;
  std::uint64_t limit_ = kNoLimit;
  bool debug_stops(std::uint32_t address, std::uint32_t size);
  bool breakpoint_in(std::uint32_t from, std::uint32_t to, std::uint32_t& at) const;
  std::uint32_t next_instruction(std::uint32_t address) const;
  std::vector<std::uint32_t> breakpoints_;
  struct Watchpoint {
    std::uint32_t address;
    std::uint64_t end;  // one past the last byte, up to 2^32
    bool reads, writes;
  };
  static void memory_hook(uc_struct* uc, uc_mem_type type, std::uint64_t address, int size,
                          std::int64_t value, void* user);
  void update_memory_hooks();
  void drop_translations();  // of all code, wherever it lies
  std::vector<Watchpoint> watches_;
  bool watches_armed_ = true;
  uc_hook read_hook_ = 0, write_hook_ = 0;
  bool quiet_ = false;  // an emulation that runs nothing: the block hook keeps out
  std::optional<WatchHit> watch_hit_;

  // Blocks split at an instruction to check, by start: the size of the
  // first piece's translation and of the block. Like the translations they
  // follow, derived from the code, not run state.
  struct SplitBlock {
    std::uint32_t piece, whole;
  };
  std::unordered_map<std::uint32_t, SplitBlock> splits_;
  // Analysed blocks: derived from the code, not run state.
  std::unordered_map<std::uint64_t, Block> blocks_;
  struct CacheLine {
    std::uint32_t address = 1;  // odd: never a block address
    std::uint32_t size = 0;
    const Block* block = nullptr;
  };
  static constexpr std::size_t kCacheLines = 4096;
  std::vector<CacheLine> cache_;

  bool coverage_on_ = false;
  Executed executed_;
  struct Branch {
    std::uint32_t address = 0;
    std::uint32_t target = 1;  // odd: not in the encoding
  };
  // Conditional branches with a way not seen, by the address after them.
  std::unordered_map<std::uint32_t, Branch> open_branches_;
  // Blocks an unseen way leads to: how many ways.
  std::unordered_map<std::uint32_t, unsigned> awaited_;
  // A branch of unknown target just ran: the next block tells (0: none).
  std::uint32_t branch_pending_ = 0;
};

}  // namespace vboard
