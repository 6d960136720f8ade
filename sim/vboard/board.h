// The virtual STM32F429 board: a Cortex-M4 core (Unicorn), its memories, the
// system control space, the peripheral models of this board, and the kolva
// module and carrier board wired to them.
//
// Time. Simulated time is counted in core cycles of the 16 MHz clock. The
// cost of each translation block is worked out once (thumb_timing.h) and
// added when the block starts, so time advances block by block; peripheral
// events and interrupts are taken at block boundaries. Blocks are a handful
// of instructions (a few cycles, rarely more than a few dozen), far below
// the microsecond scale of anything the firmware waits for. MMIO accesses
// see the time at the start of their block.
//
// Exceptions. This Unicorn version has no NVIC and no exception entry; the
// board takes exceptions itself: it picks the pending exception the core
// would take, pushes the basic or the floating-point frame (eagerly, no lazy
// stacking) on the main stack with the 8-byte alignment rule, sets LR to
// EXC_RETURN and IPSR, and starts the handler. Returns through EXC_RETURN
// arrive as interrupts of the emulator and are unstacked here.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "carrier_board.h"
#include "elf_image.h"
#include "kolva_module.h"
#include "models/flash_interface.h"
#include "models/gpio.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/spi.h"
#include "models/syscfg.h"
#include "models/usart.h"
#include "system_control.h"
#include "thumb_timing.h"

#include <unicorn/unicorn.h>

namespace vboard {

class VcdWriter;

inline constexpr std::uint32_t kCoreClockHz = 16'000'000;
inline constexpr Cycles cycles_from_seconds(double s) {
  return static_cast<Cycles>(s * kCoreClockHz + 0.5);
}
inline constexpr double seconds_from_cycles(Cycles c) {
  return static_cast<double>(c) / kCoreClockHz;
}
inline constexpr std::uint64_t ns_from_cycles(Cycles c) {
  return c * 125U / 2U;
}
inline constexpr double us_from_cycles(Cycles c) {
  return static_cast<double>(c) / 16.0;
}

// Memory map of the STM32F429.
namespace memory_map {
inline constexpr std::uint32_t kFlash = 0x08000000U, kFlashSize = 2U << 20;
inline constexpr std::uint32_t kSram = 0x20000000U, kSramSize = 192U << 10;
inline constexpr std::uint32_t kCcm = 0x10000000U, kCcmSize = 64U << 10;
inline constexpr std::uint32_t kPeripherals = 0x40000000U, kPeripheralsSize = 0x00080000U;
inline constexpr std::uint32_t kPeripheralBitBand = 0x42000000U;
inline constexpr std::uint32_t kPpb = 0xE0000000U, kPpbSize = 0x00100000U;
inline constexpr std::uint32_t kRcc = 0x40023800U, kPwr = 0x40007000U, kFlashIf = 0x40023C00U,
                               kSyscfg = 0x40013800U, kGpioA = 0x40020000U, kSpi3 = 0x40003C00U,
                               kUsart1 = 0x40011000U;
}  // namespace memory_map

// Interrupt lines of the units modelled here.
inline constexpr int kUsart1Irq = 37;
inline constexpr int kSpi3Irq = 51;

struct PinEvent {
  Cycles when = 0;
  char port = 'A';
  int pin = 0;
  std::optional<bool> driven;  // none: the MCU let go of the pin
};

struct BusFrame {
  Cycles select = kNever;    // chip-select falling edge (kNever: bytes with CS high)
  Cycles deselect = kNever;  // rising edge, kNever while still selected
  std::vector<Spi::Byte> bytes;
};

struct ConsoleByte {
  char byte;
  Cycles when;
};

struct BoardError {
  Cycles when = 0;
  std::uint32_t pc = 0;  // start of the block that made the access
  std::string text;
};

enum class EndKind : std::uint8_t {
  Running,         // still running the firmware's own code
  ErrorHandler,    // spinning in Error_Handler
  FaultHandler,    // spinning in a fault handler (HardFault_Handler, ...)
  DefaultHandler,  // spinning in Default_Handler (unexpected interrupt)
  MainReturned,    // main returned and the start-up's end loop runs
  Lockup,          // a fault the core could not take
  ResetRequested,  // software asked for a system reset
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
};

class Board final : private BusContext {
 public:
  explicit Board(ElfImage image, BoardOptions options = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset: memories loaded from the image, every model reset, the
  // core at the reset vector.
  void reset();

  enum class Stop : std::uint8_t { TimeReached, Requested, Ended };
  // Runs until the simulated time reaches `limit` cycles, a probe asks to
  // stop, or the core can no longer run (lockup, reset request, error).
  Stop run_until(Cycles limit);
  Stop run_for(double seconds) { return run_until(cycles_ + cycles_from_seconds(seconds)); }
  // Also from inside a sink (console, pin) in the middle of a block: the
  // run stops at the next block boundary.
  void request_stop() {
    stop_requested_ = true;
    attention_ = true;
  }

  // Paced to the wall clock: simulated time never runs ahead of real time.
  void set_realtime(bool on);

  // Time and progress.
  Cycles cycles() const { return cycles_; }
  double seconds() const { return seconds_from_cycles(cycles_); }
  std::uint64_t instructions() const { return instructions_; }

  // Core state (valid between runs and inside probes).
  std::uint32_t reg(int uc_register) const;
  std::uint32_t pc() const;
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;
  // For tests: set up memory or registers before a run.
  bool write_word(std::uint32_t address, std::uint32_t value);
  void set_reg(int uc_register, std::uint32_t value);
  std::uint32_t lowest_sp() const { return lowest_sp_; }
  int current_exception() const { return current_exception_; }
  const std::array<std::uint64_t, Nvic::kExceptions>& exceptions_taken() const {
    return exceptions_taken_;
  }
  std::uint64_t total_exceptions() const;

  // Probes: called when execution enters a function (reaches its first
  // instruction from outside it: a call, a tail call, an exception entry;
  // not a loop back to its start), or when such an entry returns to the
  // caller (LR at entry, with the stack back at its entry depth).
  using Probe = std::function<void(Board&)>;
  void on_enter(const std::string& symbol, Probe probe);
  void on_return(const std::string& symbol, Probe probe);
  void on_enter_address(std::uint32_t address, Probe probe);

  // The units.
  const ElfImage& image() const { return image_; }
  SystemControl& scs() { return scs_; }
  Rcc& rcc() { return rcc_; }
  Pwr& pwr() { return pwr_; }
  FlashInterface& flash_interface() { return flash_if_; }
  Syscfg& syscfg() { return syscfg_; }
  Gpio& gpio(char port) { return *gpio_[static_cast<std::size_t>(port - 'A')]; }
  Spi& spi3() { return spi3_; }
  Usart& usart1() { return usart1_; }
  sim::KolvaModule& module() { return module_; }
  sim::CarrierBoard& carrier() { return carrier_; }
  // Side-effect-free view of any peripheral or system register.
  std::optional<std::uint32_t> peek_register(std::uint32_t address) const;

  // Faults of the outside world.
  void set_module_absent(bool absent) { module_absent_ = absent; }
  void stall_bus_at(Cycles when);
  void stall_bus_at_frame(unsigned frame_index);

  // What happened.
  const std::string& console() const { return console_; }
  const std::vector<ConsoleByte>& console_bytes() const { return console_bytes_; }
  const std::vector<BusFrame>& frames() const { return frames_; }
  const std::vector<PinEvent>& pin_events() const { return pin_events_; }
  const std::vector<BoardError>& errors() const { return errors_; }
  EndState end_state() const;
  bool main_has_returned() const { return main_returned_; }
  std::optional<std::int32_t> main_result() const { return main_result_; }
  // Multi-line summary of the run.
  std::string summary() const;

  // Outputs.
  std::function<void(std::uint8_t)> console_sink;  // each character as it leaves USART1
  std::function<void(const BoardError&)> error_sink;
  std::function<void(const PinEvent&)> pin_sink;  // every change of a driven pin
  void set_trace(std::FILE* out) { trace_ = out; }
  void set_vcd(VcdWriter* vcd);

 private:
  struct Region;
  struct ReturnWatch {
    std::uint32_t address;
    std::uint32_t sp;
    std::size_t probe;
  };

  // BusContext
  Cycles now() const override { return access_time_; }
  void unimplemented(std::string_view unit, std::uint32_t offset, Access access,
                     std::uint32_t value, unsigned size) override;
  void model_changed() override { attention_ = true; }

  // Emulator callbacks.
  static void block_hook(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void code_hook(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void interrupt_hook(uc_struct* uc, std::uint32_t intno, void* user);
  static bool unmapped_hook(uc_struct* uc, uc_mem_type type, std::uint64_t address, int size,
                            std::int64_t value, void* user);
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* user);

  void on_block(std::uint32_t address, std::uint32_t size);
  bool slow_path(std::uint32_t address);
  void on_code(std::uint32_t address);
  void on_interrupt(std::uint32_t intno);
  const Block& block_at(std::uint32_t address, std::uint32_t size);
  void fast_forward(const Block& block);
  void track_sp(const Block& block);
  void run_probes(std::uint32_t address);
  void note_extent(std::uint32_t address);

  std::uint32_t bus_read(std::uint32_t address, unsigned size);
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);
  Peripheral* slot(std::uint32_t address) const;
  bool clocked(const Peripheral* unit) const;
  void no_model(std::uint32_t address, Access access, unsigned size, bool fault);
  void report(std::string text);

  void advance_models(Cycles now);
  void update_irq_lines();
  void recompute_deadline();
  bool try_take_exception(std::uint32_t return_address);
  void enter_exception(int exc, std::uint32_t return_address);
  void raise_fault(int exc, std::uint32_t cfsr, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  void lockup(const std::string& why);
  int execution_priority() const;
  void update_fp_hook();
  void handle_stop(int err);
  void sleep();

  void wire();
  void on_pin(char port, int pin, std::optional<bool> driven);
  void on_chip_select(bool level);
  void on_spi_byte(const Spi::Byte& byte, bool done);
  void pace();
  std::string where(std::uint32_t pc) const;

  ElfImage image_;
  BoardOptions options_;
  uc_struct* uc_ = nullptr;
  std::vector<std::uint8_t> flash_, sram_, ccm_;
  std::vector<std::unique_ptr<Region>> regions_;

  SystemControl scs_;
  Rcc rcc_;
  Pwr pwr_;
  FlashInterface flash_if_;
  Syscfg syscfg_;
  std::array<std::unique_ptr<Gpio>, 9> gpio_;
  Spi spi3_;
  Usart usart1_;
  sim::KolvaModule module_;
  sim::CarrierBoard carrier_;
  std::array<Peripheral*, memory_map::kPeripheralsSize / 0x400> slots_{};

  // Time.
  Cycles cycles_ = 0;
  Cycles access_time_ = 0;  // start of the running block
  Cycles deadline_ = 0;     // next moment the slow path must look
  Cycles stop_at_ = 0;
  std::uint64_t instructions_ = 0;
  bool attention_ = true;
  bool stop_requested_ = false;
  bool emu_stopping_ = false;
  bool sleeping_ = false;
  bool ended_ = false;
  bool lockup_ = false, reset_requested_ = false, emulator_error_ = false;
  std::string end_reason_;

  // Block bookkeeping.
  std::unordered_map<std::uint64_t, Block> blocks_;
  struct CacheLine {
    std::uint32_t address = 1;  // odd: never a block address
    std::uint32_t size = 0;
    const Block* block = nullptr;
  };
  std::vector<CacheLine> cache_;
  const Block* current_block_ = nullptr;
  std::uint32_t current_block_address_ = 0;
  std::uint32_t fallthrough_ = 0;  // of a conditional branch that ended the last block
  bool check_sp_ = false;

  // Exceptions.
  int current_exception_ = 0;
  std::array<std::uint64_t, Nvic::kExceptions> exceptions_taken_{};
  bool pending_bus_fault_ = false;
  std::optional<std::uint32_t> pending_fp_fault_;  // address of the denied instruction
  bool fp_hook_installed_ = false;
  bool fp_hook_dirty_ = false;
  uc_hook fp_hook_ = 0;
  std::uint32_t lowest_sp_ = 0xFFFFFFFFU;

  // Probes.
  std::vector<Probe> probes_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> enter_probes_;
  std::unordered_map<std::uint32_t, std::uint32_t> probe_extent_;  // entry -> end of function
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> return_probes_;  // by entry
  std::vector<ReturnWatch> return_watches_;
  bool main_returned_ = false;
  std::optional<std::int32_t> main_result_;

  // Outside world.
  bool module_absent_ = false;
  Cycles stall_at_ = kNever;
  std::optional<unsigned> stall_at_frame_;
  bool cs_level_ = true;
  bool spi_pins_reported_ = false, console_pin_reported_ = false;
  std::array<bool, sim::CarrierBoard::kLines> carrier_levels_{};
  std::size_t shifting_frame_ = 0;
  bool shifting_recorded_ = false;

  // Records and outputs.
  std::string console_;
  std::vector<ConsoleByte> console_bytes_;
  std::vector<BusFrame> frames_;
  std::vector<PinEvent> pin_events_;
  std::vector<BoardError> errors_;
  std::FILE* trace_ = nullptr;
  VcdWriter* vcd_ = nullptr;
  int vcd_cs_ = -1, vcd_sck_ = -1, vcd_mosi_ = -1, vcd_miso_ = -1;
  std::array<int, sim::CarrierBoard::kLines> vcd_lines_{};
  bool realtime_ = false;
  std::int64_t wall_start_ns_ = 0;
  Cycles sim_start_ = 0;
  Cycles pace_next_ = kNever;
  std::uint32_t last_probe_address_ = 1;
  Cycles last_probe_cycles_ = kNever;
  bool has_probes_ = false;
};

}  // namespace vboard
