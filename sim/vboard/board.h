// The virtual STM32F429 board, on top of its units:
//
//   core.h         the Cortex-M4 on Unicorn: memories, blocks, cycle costs,
//                  closed-form loops, the run and its stops
//   exceptions.h   entry, return, priorities, faults, lockup
//   bus.h          memory map, bit-band, clock gating, unmodelled accesses,
//                  from one table of peripherals
//   off_chip.h     the board off the chip: its nets, the kolva module on
//                  SPI3's bus (models/spi_bus.h), the carrier board
//   events.h       what the units publish; observers.h: record, trace, VCD
//   probes.h       code run at function entries and returns
//
// Time. Simulated time is counted in core cycles of the 16 MHz clock. The
// cost of each translation block is worked out once (thumb_timing.h) and
// added when the block starts, so time advances block by block; peripheral
// events and interrupts are taken at block boundaries. Blocks are a handful
// of instructions, far below the microsecond scale of anything the firmware
// waits for. MMIO accesses see the time at the start of their block.
//
// A run cut into slices of any length ends in the same state as one
// straight run: the board stops only at block boundaries, before the block
// runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "core.h"
#include "elf_image.h"
#include "events.h"
#include "exceptions.h"
#include "memory_map.h"
#include "models/adc.h"
#include "models/clock_tree.h"
#include "models/dma_requests.h"
#include "models/exti.h"
#include "models/flash_interface.h"
#include "models/gpio.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/spi.h"
#include "models/syscfg.h"
#include "models/usart.h"
#include "observers.h"
#include "off_chip.h"
#include "probes.h"
#include "system_control.h"
#include "timebase.h"

namespace vboard {

class Timer;
class VcdWriter;

enum class EndKind : std::uint8_t {
  Running,         // still running the firmware's own code
  ErrorHandler,    // spinning in Error_Handler
  FaultHandler,    // spinning in a fault handler (HardFault_Handler, ...)
  DefaultHandler,  // spinning in Default_Handler (unexpected interrupt)
  MainReturned,    // main returned and the start-up's end loop runs
  Lockup,          // a fault the core could not take
  Unmodelled,      // an access to a unit of the chip the board has no model for
  EmulatorError,   // the emulator itself stopped
};
const char* to_string(EndKind kind);

struct EndState {
  EndKind kind = EndKind::Running;
  std::string where;  // PC with its symbol, and the exception running
  bool terminal() const { return kind != EndKind::Running; }
};

struct BoardOptions {
  // Run NOP/SUBS/BNE countdowns and "b ." in closed form: same cycles, same
  // instruction count, same register values at every point where an event
  // can interrupt them.
  bool fast_loops = true;
  // An access no model covers also raises a BusFault (imprecise: taken at
  // the next block boundary), as the bus matrix would.
  bool fault_on_unmapped = true;
  // An access to a unit of the chip without a model ends the run (Stop) or
  // reads zero, is ignored and counted (Warn).
  Unmodelled unmodelled = Unmodelled::Stop;
};

class Board final : private Core::Client {
 public:
  explicit Board(ElfImage image, BoardOptions options = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset: memories loaded from the image, every model reset, the
  // core at the reset vector. An image without a vector table locks up.
  void reset();
  // A system reset (SYSRESETREQ, a watchdog expiring, NRST): the core and
  // every unit back to their reset state, SRAM and CCM as they are, RCC_CSR's
  // reset flags kept and the cause's added (PINRSTF too: the reset pulses
  // NRST), and the run goes on from the reset vector. Taken at the next
  // block boundary; time and counts go on.
  void request_reset(ResetCause cause);
  // System resets since power-on, by cause.
  const std::array<std::uint64_t, kResetCauses>& resets() const { return run_.resets; }

  enum class Stop : std::uint8_t { TimeReached, Requested, Ended };
  // Runs until the simulated time reaches `limit` cycles, a probe or an
  // observer asks to stop, or the core can no longer run (lockup, reset
  // request, error). Observers see run_end on every return.
  Stop run_until(Cycles limit);
  Stop run_for(double seconds) { return run_until(timebase_.after(cycles(), seconds)); }
  // From anywhere (a probe, an observer, between runs): the run stops at the
  // next block boundary.
  void request_stop() {
    run_.stop_requested = true;
    core_.attention();
  }
  // From a signal handler (SIGINT, SIGTERM) on the thread that runs the
  // board: the run stops at the next block boundary, within microseconds of
  // wall time whatever its length, and every later run stops at once until
  // clear_interrupt(). It stores only a lock-free flag and the core's
  // attention, which the block hook reads at every block.
  void interrupt() noexcept {
    interrupt_.store(true, std::memory_order_relaxed);
    core_.attention();
  }
  void clear_interrupt() noexcept { interrupt_.store(false, std::memory_order_relaxed); }
  bool interrupted() const noexcept { return interrupt_.load(std::memory_order_relaxed); }

  // Paced to the wall clock: simulated time never runs ahead of real time.
  void set_realtime(bool on);

  // Time and progress.
  Cycles cycles() const { return core_.cycles(); }
  double seconds() const { return timebase_.seconds(cycles()); }
  // Seconds of every cycle: HCLK's rate as the clock tree changed it.
  const Timebase& timebase() const { return timebase_; }
  // The clocks the core and the buses run on now.
  const clock_tree::Clocks& clocks() const { return clocks_; }
  // The HSE's frequency on this board (0: none fitted; HSERDY never sets).
  void set_hse(std::uint32_t hz);
  std::uint32_t hse() const { return rcc_.hse(); }
  std::uint64_t instructions() const { return core_.instructions(); }

  // Core state (valid between runs and inside probes).
  std::uint32_t reg(int uc_register) const { return core_.reg(uc_register); }
  std::uint32_t pc() const { return core_.pc(); }
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;
  // For tests: set up memory or registers before a run.
  bool write_word(std::uint32_t address, std::uint32_t value);
  void set_reg(int uc_register, std::uint32_t value) { core_.set_reg(uc_register, value); }
  // The stack's high-water mark: the lowest address written in the stack
  // painted at reset (from __stack_bottom to __stack_top; without those
  // symbols, from the end of the image's SRAM data up to the initial SP).
  // Exception frames count: they land in the painted area too.
  std::uint32_t stack_high_water() const { return core_.stack_high_water(); }
  int current_exception() const { return exceptions_.current(); }
  std::string exception_name(int exc) const { return exceptions_.name(exc); }
  const std::array<std::uint64_t, Nvic::kExceptions>& exceptions_taken() const {
    return exceptions_.taken();
  }
  std::uint64_t total_exceptions() const;
  std::uint64_t lockups() const { return exceptions_.state().lockups; }

  // Probes (probes.h).
  using Probe = Probes::Probe;
  void on_enter(const std::string& symbol, Probe probe);
  void on_return(const std::string& symbol, Probe probe);
  void on_enter_address(std::uint32_t address, Probe probe);

  // Debugger stops (core.h), exact at any instruction: run_until returns
  // Stop::Requested at one and at_debug_stop() says so.
  void set_breakpoints(std::vector<std::uint32_t> addresses) {
    core_.set_breakpoints(std::move(addresses));
  }
  void step_next_run() { core_.step_next_run(); }
  // The core halted by a debugger for `span` cycles of simulated time (a
  // run paced to the wall clock that sat at a stop): no instruction runs
  // and the core takes no exception (what comes pends in the NVIC). The
  // units run on, but SysTick, which stops with the core, and those whose
  // DBGMCU freeze bit is set (Dbgmcu::freezes). A reset that comes (a
  // watchdog expiring) is taken then, and the core stands at the reset
  // vector, still halted, for the rest of the span.
  void pass_halted(Cycles span);
  bool at_debug_stop() const { return core_.at_debug_stop(); }
  void add_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes) {
    core_.add_watch(address, length, reads, writes);
  }
  bool remove_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes) {
    return core_.remove_watch(address, length, reads, writes);
  }
  void arm_watches(bool on) { core_.arm_watches(on); }
  std::size_t memory_hooks() const { return core_.memory_hooks(); }
  const std::optional<Core::WatchHit>& watch_hit() const { return core_.watch_hit(); }
  void clear_watch_hit() { core_.clear_watch_hit(); }

  // Re-execution (gdb/board_replay.h). A run stops as at a debugger stop
  // where retired() reaches `count` (Core::kNoLimit: nowhere). Muted, the
  // board rebuilds its own records (console, frames, pin events, errors)
  // but nothing leaves it: no console or pin sink, error sink, trace or
  // waveform; unmuted, they go on where they were.
  void stop_at_instruction(std::uint64_t count) { core_.stop_at_instruction(count); }
  // Code coverage (core.h, coverage.h): counted from now on, at any time.
  // With the environment variable VBOARD_COVERAGE_DIR set, every board
  // counts from power-on and writes its tracefile into that directory when
  // it is destroyed (scripts/coverage.sh runs the board's tests so).
  static constexpr const char* kCoverageDirVariable = "VBOARD_COVERAGE_DIR";
  void set_coverage(bool on) { core_.set_coverage(on); }
  bool coverage_on() const { return core_.coverage_on(); }
  const Core::Executed& executed() const { return core_.executed(); }
  std::uint64_t retired() const { return core_.retired(); }
  void mute_outputs(bool muted);

  // The whole board at one point between instructions: the core with its
  // memories, every model, the exceptions, the bus with the module and the
  // carrier board, the probes' return watches, the run's state, and the
  // lengths of the records (console, pin events, errors; frames as far as
  // they are closed), counted from the start of the run. The records only
  // grow, so a snapshot restores onto those of the same run, or of one that
  // went further, by cutting them back. Of a trimmed run (trim_records) a
  // snapshot from before the first record kept restores the board exactly,
  // its records empty, counted on from the snapshot's point. Observers,
  // sinks, probes and debugger stops are not part of it.
  template <class Unit>
  using SavedOf = decltype(std::declval<const Unit&>().save());
  // How the run stands: plain data, saved and restored whole.
  struct RunState {
    Cycles stop_at = 0;
    bool stop_requested = false, sleeping = false, ended = false, emulator_error = false,
         main_returned = false, unmodelled = false;
    std::optional<ResetCause> reset_pending;
    std::array<std::uint64_t, kResetCauses> resets{};
    std::string end_reason;
    std::optional<std::int32_t> main_result;
    std::string clock_error;  // the last one reported, so that it is said once
  };
  struct Saved {
    Core::Saved core;
    SavedOf<SystemControl> scs;
    std::vector<std::any> units;  // each unit's State, in the order of the list
    std::size_t unit_bytes = 0;
    Exceptions::State exceptions;
    OffChip::Saved off_chip;
    SpiBus::Saved spi_bus;
    SavedOf<Probes> probes;
    bool bus_fault = false;
    Bus::UnmodelledCounts unmodelled;
    Timebase timebase;
    // Records by their count from the start of the run (a window may have
    // dropped the first ones).
    std::uint64_t console = 0, console_bytes = 0, pin_events = 0;
    std::size_t errors = 0;
    RunState run;
    std::size_t bytes() const;
  };
  Saved save() const;
  // `other_board`: a snapshot of another board of the same image, onto this
  // one after copy_records(other).
  void restore(const Saved& saved, bool other_board = false);
  // For a second board of the same image: the records of `other` (console,
  // pin events, errors, frames) as this board's, so that a snapshot of
  // `other` restores here.
  void copy_records(const Board& other);
  // Debugger access, the one path for GDB, monitor commands and Python.
  // A read is side-effect free: the memories as they are, every peripheral
  // and system register as its model's peek shows it (a data register pops
  // nothing, an input register shows its inputs). A write goes to memory
  // directly, dropping what was derived from code there, and to a register
  // through its model as a probe's write would, with its effects. Both
  // return how many bytes from `address` on were done; they stop at the
  // first address nothing covers (nothing happens there, to the firmware
  // neither), or, for a write, at a unit whose clock is off.
  std::size_t debug_read(std::uint32_t address, void* out, std::size_t size) const;
  std::size_t debug_write(std::uint32_t address, const void* in, std::size_t size);

  // Observers (events.h): not owned; remove before destroying one.
  void add_observer(Observer& observer) { observers_.add(&observer); }
  void remove_observer(Observer& observer) { observers_.remove(&observer); }

  // The units.
  const ElfImage& image() const { return image_; }
  SystemControl& scs() { return scs_; }
  // Any unit of the list (units.h) by its name, as the model it is.
  template <class Model>
  Model& unit(std::string_view name) const {
    return static_cast<Model&>(unit(name));
  }
  Rcc& rcc() { return rcc_; }
  Pwr& pwr() { return pwr_; }
  FlashInterface& flash_interface() { return flash_if_; }
  Syscfg& syscfg() { return syscfg_; }
  Gpio& gpio(char port) { return *gpio_[static_cast<std::size_t>(port - 'A')]; }
  const Gpio& gpio(char port) const { return *gpio_[static_cast<std::size_t>(port - 'A')]; }
  // SPI3 and its bus (the module's, with the bus's faults: stalls, MISO
  // corruption).
  Spi& spi3() { return spi3_; }
  const Spi& spi3() const { return spi3_; }
  Usart& usart1() { return usart1_; }
  // The module (absent, its channels' signals) and the carrier board.
  sim::KolvaModule& module() { return off_chip_.module(); }
  const sim::KolvaModule& module() const { return off_chip_.module(); }
  sim::CarrierBoard& carrier() { return off_chip_.carrier(); }
  const sim::CarrierBoard& carrier() const { return off_chip_.carrier(); }
  const Bus& bus() const { return bus_; }

  // The outside world, at any time (between runs or from an observer):
  // module(), carrier(), spi3().bus(), and these.
  // A key's level is looked at (an edge detector on its pin) by the next block.
  void set_key(int key, bool pressed) {
    carrier().press(key, pressed);
    core_.attention();
  }
  // A pin held at a level from outside (none: let go), from now on: its
  // input buffer, EXTI and a timer channel capturing it see the level.
  void set_pin_level(char port, int pin, std::optional<bool> level);
  // What the ADC's inputs see: pin voltages, VREF+, VBAT, the die's
  // temperature (models/adc.h). The MCU's supply, VDD, is 3.3 V.
  AnalogSupply& analog();
  static constexpr double kVdd = 3.3;
  // Tells the observers of an outside change that took effect now.
  void publish_world_action(const Action& action) {
    if (!observers_.empty())
      observers_.publish([&](Observer& o) { o.world_action(action, cycles()); });
  }
  // The console's far end types: `bytes` go out on USART1's RX line (PA10),
  // 8N1 at `baud`, from now on, after what it sent before.
  void send_console(std::string_view bytes, double baud = kConsoleBaud);
  static constexpr double kConsoleBaud = 115200.0;

  // What happened.
  // The records, whole unless trimmed: then the last ones, after the
  // counted ones dropped before them. The bus frames are SPI3's bus's
  // (spi3().bus().frames(), frame(n), ...).
  const std::string& console() const { return recorder_.console; }
  const std::vector<ConsoleByte>& console_bytes() const { return recorder_.console_bytes; }
  const std::vector<PinEvent>& pin_events() const { return recorder_.pin_events; }
  std::uint64_t console_count() const { return recorder_.console_count(); }
  std::uint64_t pin_events_dropped() const { return recorder_.pins_dropped; }
  std::uint64_t pin_event_count() const { return recorder_.pin_count(); }
  // A long run keeps its memory flat: the last `keep` console bytes, pin
  // changes and frames stay (at least), those before are dropped in
  // batches and counted. With snapshots (gdb/), those from the oldest one
  // kept on stay too (keep_records_from), so that each of them restores its
  // records exactly.
  void trim_records(std::size_t keep);
  // The records from `oldest`'s point on are kept whatever the window.
  void keep_records_from(const Saved& oldest) {
    records_floor_ = {oldest.console_bytes, oldest.pin_events, oldest.spi_bus.frames_kept};
  }
  const std::vector<BoardError>& errors() const { return errors_; }
  EndState end_state() const;
  // The kind alone, without building the description of where.
  EndKind end_kind() const;
  bool main_has_returned() const { return run_.main_returned; }
  std::optional<std::int32_t> main_result() const { return run_.main_result; }
  // Multi-line summary of the run.
  std::string summary() const;

  // Outputs.
  std::function<void(const BoardError&)> error_sink;
  // console_sink and pin_sink: below, after the recorder they refer to.
  // Text trace (not owned); nullptr stops it.
  void set_trace(std::FILE* out);
  // Waveform (not owned); nullptr stops it.
  void set_vcd(VcdWriter* vcd);

 private:
  // Core::Client
  bool boundary(std::uint32_t address) override;
  bool probes(std::uint32_t address) override;
  bool fp_reached(std::uint32_t address) override;
  bool trap(std::uint32_t address, std::uint32_t cfsr) override;
  void core_exception(std::uint32_t intno) override { exceptions_.core_exception(intno); }
  void report(std::string text) override;
  void watch_triggered() override { request_stop(); }

  std::vector<std::unique_ptr<Peripheral>> make_units();
  Peripheral& unit(std::string_view name) const;
  std::array<Gpio*, 9> ports() const;
  void wire_timer_channels();
  void sample_timer_inputs(Cycles when);
  void sync_fp();
  void system_reset(ResetCause cause);
  // The core's registers as the reset exception leaves them; returns the
  // initial SP and the reset vector read from the vector table.
  std::pair<std::uint32_t, std::uint32_t> reset_registers();
  // The clock tree as RCC, PWR and the flash interface set it: HCLK's rate
  // for the time base, the limits the chip sets.
  bool clocks_changed() const;
  void apply_clocks();
  clock_tree::Inputs clock_inputs() const;
  void sync_traps();
  void handle_error(uc_err err);
  void sleep();
  // `act` as the bus would do it at `when`: what it changes is seen and
  // recorded at that time (a DMA item's access, a timer's compare).
  template <class Act>
  void at_time(Cycles when, const Act& act) {
    const Cycles now = core_.access_time();
    core_.set_access_time(when);
    act();
    core_.set_access_time(now);
  }
  // The units' time caught up to `now`, their interrupt lines into the NVIC.
  void catch_up_units(Cycles now) {
    core_.set_access_time(now);
    bus_.advance(now);
    bus_.update_irq_lines(scs_.nvic());
  }
  Cycles deadline() const;
  void pace();
  void paint_stack(std::uint32_t msp);
  std::string where(std::uint32_t pc) const;
  EndKind end_kind_at(std::uint32_t at) const;
  std::string fault_status() const;
  bool ended() const { return run_.ended || exceptions_.locked_up(); }

  void write_coverage_to_dir() const;

  ElfImage image_;
  std::string coverage_dir_;  // VBOARD_COVERAGE_DIR, empty when not set
  // Where the firmware's end loops are: looked up once, checked often.
  struct CodeRange {
    std::uint32_t start = 1, size = 0;  // empty: the image has no such symbol
    bool holds(std::uint32_t at) const { return at >= start && at - start < size; }
  };
  struct EndPlaces {
    CodeRange main_returned, error_handler, default_handler;
    std::array<CodeRange, 5> fault_handlers;
  };
  EndPlaces end_places_;
  BoardOptions options_;
  Observers observers_;
  Recorder recorder_;
  std::vector<BoardError> errors_;

  Core core_;
  Bus bus_;
  SystemControl scs_;
  // The units of the list, and those the board wires up itself.
  std::vector<std::unique_ptr<Peripheral>> units_;
  Rcc& rcc_;
  Pwr& pwr_;
  FlashInterface& flash_if_;
  Syscfg& syscfg_;
  std::array<Gpio*, 9> gpio_;
  std::array<Timer*, 4> timers_;  // TIM2..TIM5
  // Their channels' outputs, TIM2_CH1 .. TIM5_CH4: each drives the pins in
  // its alternate function (none while the output is off).
  std::array<sim::Net, 16> timer_outputs_{
      sim::Net{"TIM2_CH1"}, sim::Net{"TIM2_CH2"}, sim::Net{"TIM2_CH3"}, sim::Net{"TIM2_CH4"},
      sim::Net{"TIM3_CH1"}, sim::Net{"TIM3_CH2"}, sim::Net{"TIM3_CH3"}, sim::Net{"TIM3_CH4"},
      sim::Net{"TIM4_CH1"}, sim::Net{"TIM4_CH2"}, sim::Net{"TIM4_CH3"}, sim::Net{"TIM4_CH4"},
      sim::Net{"TIM5_CH1"}, sim::Net{"TIM5_CH2"}, sim::Net{"TIM5_CH3"}, sim::Net{"TIM5_CH4"}};
  sim::Net& timer_output(int timer, int channel) {
    return timer_outputs_[static_cast<std::size_t>((timer - 2) * 4 + channel - 1)];
  }
  // The outputs' nets as the timers stand, after a reset or a snapshot
  // (without telling the pins: theirs is restored or reported with them).
  void timer_outputs_follow();
  Spi& spi3_;
  Usart& usart1_;
  DmaRequestRouter dma_requests_;
  Exceptions exceptions_;
  OffChip off_chip_;
  Probes probes_;
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<WaveformWriter> waveform_;
  VcdWriter* vcd_ = nullptr;
  // Outputs put aside while muted (mute_outputs).
  bool muted_ = false;
  std::atomic<bool> interrupt_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "a flag a signal handler may set");
  std::function<void(std::uint8_t)> muted_console_;
  std::function<void(const PinEvent&)> muted_pins_;
  std::function<void(const BoardError&)> muted_errors_;

  // The run.
  RunState run_;
  Timebase timebase_;
  clock_tree::Inputs clock_inputs_;  // as last applied
  clock_tree::Clocks clocks_;

  // Counts (console bytes, pin changes, frames) from which on the records
  // stay: the oldest snapshot's; none without one.
  struct RecordCounts {
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t console = kNone, pins = kNone, frames = kNone;
  };
  RecordCounts records_floor_;

  bool realtime_ = false;
  std::int64_t wall_start_ns_ = 0;
  Cycles sim_start_ = 0;
  Cycles pace_next_ = kNever;

 public:
  // Each character as it leaves USART1; every change of a driven pin. Bound
  // to the recorder, so declared after it: members are initialised in order.
  std::function<void(std::uint8_t)>& console_sink = recorder_.console_sink;
  std::function<void(const PinEvent&)>& pin_sink = recorder_.pin_sink;
};

}  // namespace vboard
