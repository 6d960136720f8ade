#include "board.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <stdexcept>
#include <thread>

#include "vcd_writer.h"

namespace vboard {
namespace mm = memory_map;
namespace {

// No real code lives here, so uc_emu_start never stops on it by itself.
constexpr std::uint64_t kNoExit = 0xFFFFFF00U;
constexpr Cycles kEntryCycles = 12;   // exception entry, lower bound
constexpr Cycles kReturnCycles = 10;  // exception return
constexpr std::uint32_t kXpsrT = 1U << 24, kXpsrAlign = 1U << 9;
constexpr std::uint32_t kControlSpsel = 1U << 1, kControlFpca = 1U << 2;
constexpr Cycles kPaceStep = kCoreClockHz / 1000;  // 1 ms of simulated time

// EMU exception numbers the core raises (QEMU's EXCP_*).
enum Intno : std::uint32_t {
  kUndefined = 1,
  kSvc = 2,
  kPrefetchAbort = 3,
  kDataAbort = 4,
  kBkpt = 7,
  kExceptionExit = 8,
};

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string exception_name(int exc) {
  switch (exc) {
    case 0:
      return "thread mode";
    case Nvic::Reset:
      return "Reset";
    case Nvic::NMI:
      return "NMI";
    case Nvic::HardFault:
      return "HardFault";
    case Nvic::MemManage:
      return "MemManage";
    case Nvic::BusFault:
      return "BusFault";
    case Nvic::UsageFault:
      return "UsageFault";
    case Nvic::SVCall:
      return "SVCall";
    case Nvic::DebugMonitor:
      return "DebugMonitor";
    case Nvic::PendSV:
      return "PendSV";
    case Nvic::SysTick:
      return "SysTick";
    case Nvic::Irq0 + kUsart1Irq:
      return "USART1 (IRQ 37)";
    case Nvic::Irq0 + kSpi3Irq:
      return "SPI3 (IRQ 51)";
    default:
      if (exc >= Nvic::Irq0) return "IRQ " + std::to_string(exc - Nvic::Irq0);
      return "exception " + std::to_string(exc);
  }
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

const char* kolva_register(std::uint8_t address) {
  static const char* const names[] = {"CH1", "CH2",   "CH3",  "CH4",    "CH5",   "CH6", "CH7",
                                      "CH8", "CH_EN", "MODE", "STATUS", "RESET", "ID"};
  const unsigned reg = address & 0x7FU;
  return reg < 13 ? names[reg] : "?";
}

bool alternate(const Gpio& port, int pin, unsigned function) {
  return port.mode(pin) == Gpio::Mode::Alternate && port.alternate(pin) == function;
}

// What the board wires to a pin, for traces.
const char* pin_role(char port, int pin) {
  if (port == 'D' && pin == 13) return " (CS)";
  if (port != 'A') return "";
  switch (pin) {
    case 6:
      return " (V_A)";
    case 7:
      return " (CODE1)";
    case 8:
      return " (CODE0)";
    case 11:
      return " (CH1_4)";
    case 12:
      return " (CH5_8)";
    default:
      return "";
  }
}

}  // namespace

const char* to_string(EndKind kind) {
  switch (kind) {
    case EndKind::Running:
      return "still running";
    case EndKind::ErrorHandler:
      return "stopped in Error_Handler";
    case EndKind::FaultHandler:
      return "stopped in a fault handler";
    case EndKind::DefaultHandler:
      return "stopped in Default_Handler";
    case EndKind::MainReturned:
      return "main returned";
    case EndKind::Lockup:
      return "core locked up";
    case EndKind::ResetRequested:
      return "system reset requested";
    case EndKind::EmulatorError:
      return "emulator error";
  }
  return "?";
}

struct Board::Region {
  Board* board;
  std::uint32_t base;
};

// ---------------------------------------------------------------------------
// Construction and reset
// ---------------------------------------------------------------------------

Board::Board(ElfImage image, BoardOptions options)
    : image_(std::move(image)),
      options_(options),
      scs_(*this),
      rcc_(*this),
      pwr_(*this, [this] { return rcc_.pll_ready(); }),
      flash_if_(*this),
      syscfg_(*this),
      spi3_(*this, "SPI3", [this] { return rcc_.apb1_ratio(); }),
      usart1_(*this, "USART1", [this] { return rcc_.apb2_ratio(); }),
      cache_(4096) {
  for (int i = 0; i < 9; ++i)
    gpio_[static_cast<std::size_t>(i)] = std::make_unique<Gpio>(static_cast<BusContext&>(*this), i);

  // The hook and exception behaviour the board relies on is that of 2.1.
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  if (major != 2 || minor < 1)
    throw std::runtime_error("this board is built for Unicorn 2.1 or newer, found " +
                             std::to_string(major) + "." + std::to_string(minor));
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK)
    throw std::runtime_error("cannot open the Unicorn ARM core");
  // Must be the first call after uc_open; UC_MODE_MCLASS would give a Cortex-M33.
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK)
    throw std::runtime_error("cannot select the Cortex-M4 model");

  flash_.assign(mm::kFlashSize, 0xFF);  // erased flash
  sram_.assign(mm::kSramSize, 0);
  ccm_.assign(mm::kCcmSize, 0);
  const auto map = [&](std::uint64_t at, std::size_t size, std::uint32_t perms, void* mem) {
    if (uc_mem_map_ptr(uc_, at, size, perms, mem) != UC_ERR_OK)
      throw std::runtime_error("cannot map memory at " + hex(static_cast<std::uint32_t>(at)));
  };
  map(mm::kFlash, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  map(0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());  // boot alias
  map(mm::kSram, sram_.size(), UC_PROT_ALL, sram_.data());
  map(mm::kCcm, ccm_.size(), UC_PROT_READ | UC_PROT_WRITE, ccm_.data());

  const auto mmio = [&](std::uint32_t at, std::uint32_t size) {
    regions_.push_back(std::make_unique<Region>(Region{this, at}));
    if (uc_mmio_map(uc_, at, size, mmio_read, regions_.back().get(), mmio_write,
                    regions_.back().get()) != UC_ERR_OK)
      throw std::runtime_error("cannot map MMIO at " + hex(at));
  };
  mmio(mm::kPeripherals, mm::kPeripheralsSize);
  mmio(mm::kPeripheralBitBand, mm::kPeripheralsSize * 32);
  mmio(mm::kPpb, SystemControl::kBase - mm::kPpb);
  mmio(SystemControl::kBase, 0x1000);
  mmio(SystemControl::kBase + 0x1000, mm::kPpb + mm::kPpbSize - SystemControl::kBase - 0x1000);

  const auto place = [&](std::uint32_t address, Peripheral& unit) {
    slots_[(address - mm::kPeripherals) >> 10] = &unit;
  };
  place(mm::kRcc, rcc_);
  place(mm::kPwr, pwr_);
  place(mm::kFlashIf, flash_if_);
  place(mm::kSyscfg, syscfg_);
  place(mm::kSpi3, spi3_);
  place(mm::kUsart1, usart1_);
  for (std::uint32_t i = 0; i < 9; ++i) place(mm::kGpioA + 0x400 * i, *gpio_[i]);

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), this, 1, 0);
  uc_hook_add(uc_, &h,
              UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED | UC_HOOK_MEM_WRITE_PROT,
              reinterpret_cast<void*>(unmapped_hook), this, 1, 0);

  // CPACR resets to "denied": the floating-point check is on from the start,
  // before anything is translated.

  wire();
  if (image_.find("main") != nullptr) {
    on_return("main", [](Board& b) {
      b.main_returned_ = true;
      b.main_result_ = static_cast<std::int32_t>(b.reg(UC_ARM_REG_R0));
    });
  }
  reset();
}

Board::~Board() {
  if (uc_ != nullptr) uc_close(uc_);
}

void Board::wire() {
  scs_.current_exception = [this] { return current_exception_; };
  scs_.on_reset_request = [this] {
    reset_requested_ = true;
    ended_ = true;
    end_reason_ = "SYSRESETREQ written to AIRCR";
    stop_requested_ = true;
    attention_ = true;
  };
  for (std::size_t i = 0; i < gpio_.size(); ++i) {
    const char port = static_cast<char>('A' + i);
    gpio_[i]->on_drive_change = [this, port](int pin, std::optional<bool> driven) {
      on_pin(port, pin, driven);
    };
  }
  // Keys: pulled up on the carrier, low while pressed.
  gpio('I').set_input_source(8, [this] { return carrier_.read_key(0); });
  gpio('C').set_input_source(13, [this] { return carrier_.read_key(1); });
  // Chip-select of the module idles high through the module's pull-up.
  gpio('D').set_input_source(13, [] { return true; });

  spi3_.exchange = [this](std::uint8_t mosi) -> std::uint8_t {
    // SCK and MOSI reach the module only through their alternate function;
    // the MISO input is read whatever the pin's mode (but analog).
    if (!alternate(gpio('B'), 3, 6) || !alternate(gpio('B'), 5, 6) ||
        gpio('B').mode(4) == Gpio::Mode::Analog) {
      if (!spi_pins_reported_)
        report(
            "SPI3 clocks a byte while PB3 (SCK), PB5 (MOSI) are not in AF6 or PB4 (MISO) "
            "is analog: the module does not see it");
      spi_pins_reported_ = true;
      return 0xFF;
    }
    if (module_absent_) return 0xFF;  // MISO floats up to the pull-up
    return module_.exchange(mosi);
  };
  spi3_.on_byte = [this](const Spi::Byte& byte, bool done) { on_spi_byte(byte, done); };
  usart1_.on_transmit = [this](std::uint8_t byte, Cycles when) {
    if (!alternate(gpio('A'), 9, 7)) {  // USART1 TX reaches the line through AF7 only
      if (!console_pin_reported_)
        report("USART1 sends while PA9 (TX) is not in AF7: nothing reaches the console");
      console_pin_reported_ = true;
      return;
    }
    console_ += static_cast<char>(byte);
    console_bytes_.push_back({static_cast<char>(byte), when});
    if (console_sink) console_sink(byte);
  };
}

void Board::reset() {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  std::fill(sram_.begin(), sram_.end(), std::uint8_t{0});
  std::fill(ccm_.begin(), ccm_.end(), std::uint8_t{0});
  for (const Segment& s : image_.segments()) {
    std::uint8_t* base = nullptr;
    std::uint32_t offset = 0, limit = 0;
    if (s.address >= mm::kFlash && s.address - mm::kFlash < mm::kFlashSize) {
      base = flash_.data(), offset = s.address - mm::kFlash, limit = mm::kFlashSize;
    } else if (s.address < mm::kFlashSize) {
      base = flash_.data(), offset = s.address, limit = mm::kFlashSize;
    } else if (s.address >= mm::kSram && s.address - mm::kSram < mm::kSramSize) {
      base = sram_.data(), offset = s.address - mm::kSram, limit = mm::kSramSize;
    } else if (s.address >= mm::kCcm && s.address - mm::kCcm < mm::kCcmSize) {
      base = ccm_.data(), offset = s.address - mm::kCcm, limit = mm::kCcmSize;
    }
    if (base == nullptr || s.memory_size > limit - offset)
      throw std::runtime_error(image_.origin() + ": segment at " + hex(s.address) +
                               " lies outside flash, SRAM and CCM");
    std::copy(s.bytes.begin(), s.bytes.end(), base + offset);
    if (base != flash_.data())
      std::fill(base + offset + s.bytes.size(), base + offset + s.memory_size, std::uint8_t{0});
  }

  scs_.reset();
  rcc_.reset();
  pwr_.reset();
  flash_if_.reset();
  syscfg_.reset();
  for (auto& g : gpio_) g->reset();
  spi3_.reset();
  usart1_.reset();
  module_.power_on();

  // Core registers as the reset exception leaves them.
  const std::uint32_t zero = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &zero);
  const std::uint32_t msp = *read_word(0), entry = *read_word(4);
  const std::uint32_t lr = 0xFFFFFFFFU, xpsr = kXpsrT;
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  uc_reg_write(uc_, UC_ARM_REG_SP, &msp);
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  const std::uint32_t pc = entry | 1U;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);

  cycles_ = access_time_ = 0;
  instructions_ = 0;
  deadline_ = 0;
  attention_ = true;
  stop_requested_ = emu_stopping_ = sleeping_ = ended_ = false;
  lockup_ = reset_requested_ = emulator_error_ = false;
  end_reason_.clear();
  current_block_ = nullptr;
  current_block_address_ = entry & ~1U;
  fallthrough_ = 0;
  check_sp_ = false;
  current_exception_ = 0;
  exceptions_taken_.fill(0);
  pending_bus_fault_ = false;
  fp_until_ = 0;
  lowest_sp_ = msp;
  return_watches_.clear();
  main_returned_ = false;
  main_result_.reset();
  cs_level_ = true;
  spi_pins_reported_ = console_pin_reported_ = false;
  carrier_levels_.fill(false);
  shifting_recorded_ = false;
  console_.clear();
  console_bytes_.clear();
  frames_.clear();
  pin_events_.clear();
  errors_.clear();
  last_probe_cycles_ = kNever;
}

void Board::set_realtime(bool on) {
  realtime_ = on;
  wall_start_ns_ = wall_ns();
  sim_start_ = cycles_;
  pace_next_ = on ? cycles_ + kPaceStep : kNever;
}

void Board::stall_bus_at(Cycles when) {
  stall_at_ = when;
  attention_ = true;
}

void Board::stall_bus_at_frame(unsigned frame_index) {
  stall_at_frame_ = frame_index;
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

Board::Stop Board::run_until(Cycles limit) {
  stop_at_ = limit;
  stop_requested_ = false;
  while (true) {
    if (ended_) return Stop::Ended;
    if (stop_requested_) {
      stop_requested_ = false;
      return Stop::Requested;
    }
    if (cycles_ >= stop_at_) return Stop::TimeReached;
    if (sleeping_) {
      sleep();
      continue;
    }
    recompute_deadline();
    attention_ = true;
    emu_stopping_ = false;
    const std::uint32_t fp_stop = fp_until_;
    fp_until_ = 0;
    const uc_err err = uc_emu_start(uc_, pc() | 1U, fp_stop != 0 ? fp_stop : kNoExit, 0, 0);
    if (fp_stop != 0 && err == UC_ERR_OK && pc() == fp_stop && !emu_stopping_) {
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_NOCP, fp_stop);
      continue;
    }
    handle_stop(err);
  }
}

void Board::handle_stop(int code) {
  const auto err = static_cast<uc_err>(code);
  const std::uint32_t at = pc();
  if (err == UC_ERR_OK) {
    if (emu_stopping_) {
      emu_stopping_ = false;
      return;
    }
    sleeping_ = true;  // WFI: the core stopped by itself
    return;
  }
  if (err == UC_ERR_INSN_INVALID) {
    std::uint16_t hw = 0;
    uc_mem_read(uc_, at, &hw, 2);
    // WFE, YIELD and SEV are hints; without an event source they do nothing.
    if (hw == 0xBF10 || hw == 0xBF20 || hw == 0xBF40) {
      const std::uint32_t next = (at + 2) | 1U;
      uc_reg_write(uc_, UC_ARM_REG_PC, &next);
      cycles_ += 1;
      ++instructions_;
      return;
    }
    report("undefined instruction at " + image_.describe(at));
    raise_fault(Nvic::UsageFault, SystemControl::CFSR_UNDEFINSTR, at);
    return;
  }
  if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_FETCH_UNMAPPED ||
      err == UC_ERR_WRITE_PROT || err == UC_ERR_READ_PROT || err == UC_ERR_FETCH_PROT) {
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT)
      report("instruction fetch from " + hex(at) + ", where no memory is");
    if (options_.fault_on_unmapped) {
      raise_fault(Nvic::BusFault, SystemControl::CFSR_IMPRECISERR, at);
    } else {
      ended_ = emulator_error_ = true;
      end_reason_ = uc_strerror(err);
    }
    return;
  }
  ended_ = emulator_error_ = true;
  end_reason_ = std::string("emulator stopped: ") + uc_strerror(err) + " at " + where(at);
  report(end_reason_);
}

// WFI: nothing runs until an exception could be taken (PRIMASK aside).
void Board::sleep() {
  while (cycles_ < stop_at_ && !stop_requested_) {
    advance_models(cycles_);
    update_irq_lines();
    const Nvic& nvic = scs_.nvic();
    const int exc = nvic.highest_pending();
    const std::uint32_t faultmask = reg(UC_ARM_REG_FAULTMASK), basepri = reg(UC_ARM_REG_BASEPRI);
    if (exc != Nvic::kNoException &&
        nvic.group_priority(exc) <
            nvic.execution_priority(false, faultmask != 0, static_cast<std::uint8_t>(basepri))) {
      sleeping_ = false;
      return;
    }
    recompute_deadline();
    if (deadline_ == kNever) {
      ended_ = true;
      end_reason_ = "asleep in WFI with nothing left to wake the core";
      return;
    }
    if (realtime_) pace();
    cycles_ = std::max(cycles_, deadline_);
  }
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

void Board::block_hook(uc_struct*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<Board*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void Board::on_block(std::uint32_t address, std::uint32_t size) {
  if (fallthrough_ != 0) {
    if (address != fallthrough_) cycles_ += kBranchRefill;  // the branch was taken
    fallthrough_ = 0;
  }
  if (check_sp_) {
    lowest_sp_ = std::min(lowest_sp_, reg(UC_ARM_REG_SP));
    check_sp_ = false;
  }
  if ((cycles_ >= deadline_ || attention_) && slow_path(address)) return;
  if (has_probes_) {
    run_probes(address);
    if (stop_requested_) {
      emu_stopping_ = true;
      uc_emu_stop(uc_);
      return;
    }
  }
  const Block& b = block_at(address, size);
  // CPACR denies CP10/CP11 (its reset state): a floating-point instruction
  // is a UsageFault (NOCP) taken before it executes. At the block's start
  // the fault is taken here, as an interrupt is; further in, the run stops
  // and goes again up to that instruction only. No code hook is ever added:
  // adding one and deleting it later makes stops from this hook corrupt
  // execution in this Unicorn, and its stops can leave the PC past a block
  // that did not run.
  if (b.has_floating_point && !scs_.fp_enabled()) {
    if (b.fp_offset == 0) {
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_NOCP, address);
      return;
    }
    fp_until_ = address + b.fp_offset;
    emu_stopping_ = true;
    uc_emu_stop(uc_);
    return;
  }
  if (b.loop != LoopKind::None && options_.fast_loops) fast_forward(b);
  access_time_ = cycles_;
  cycles_ += b.cycles;
  instructions_ += b.instructions;
  if (b.ends_in_conditional_branch) fallthrough_ = address + size;
  if (b.sp_lowest < 0) track_sp(b);
  check_sp_ = b.sp_unknown;
  current_block_ = &b;
  current_block_address_ = address;
}

// Events are due, something changed, or an exception waits: catch the models
// up, then stop, fault or take the exception before this block runs.
bool Board::slow_path(std::uint32_t address) {
  attention_ = false;
  access_time_ = cycles_;
  advance_models(cycles_);
  update_irq_lines();
  if (realtime_ && cycles_ >= pace_next_) pace();
  if (stop_requested_ || cycles_ >= stop_at_) {
    emu_stopping_ = true;
    uc_emu_stop(uc_);
    return true;
  }
  if (pending_bus_fault_) {
    pending_bus_fault_ = false;
    raise_fault(Nvic::BusFault, SystemControl::CFSR_IMPRECISERR, address);
    return true;
  }
  if (scs_.nvic().highest_pending() != Nvic::kNoException) {
    if (try_take_exception(address)) return true;
    attention_ = true;  // masked for now: look again at the next block
  }
  recompute_deadline();
  return false;
}

const Block& Board::block_at(std::uint32_t address, std::uint32_t size) {
  CacheLine& line = cache_[(address >> 1) & (cache_.size() - 1)];
  if (line.address == address && line.size == size) return *line.block;
  const std::uint64_t key = std::uint64_t{address} << 32 | size;
  auto it = blocks_.find(key);
  if (it == blocks_.end()) {
    std::vector<std::uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    it = blocks_.emplace(key, analyse_block(address, code.data(), size)).first;
  }
  line = {address, size, &it->second};
  return it->second;
}

// Skip whole passes of a countdown or halt loop up to the next moment
// something else can happen; the final passes run on the core as usual.
//
// Passes are skipped only while they start before the deadline, so the first
// pass starting at or after it is a block boundary exactly where the
// pass-by-pass run would take the event too.
void Board::fast_forward(const Block& b) {
  if (deadline_ <= cycles_) return;
  const Cycles budget = deadline_ - cycles_ - 1;
  if (b.loop == LoopKind::Countdown) {
    const int reg_id = UC_ARM_REG_R0 + b.countdown_register;
    std::uint32_t r = 0;
    uc_reg_read(uc_, reg_id, &r);
    const std::uint64_t remaining = r == 0 ? (std::uint64_t{1} << 32) : r;  // passes left
    const Cycles pass = b.cycles + kBranchRefill;
    const std::uint64_t k = std::min<std::uint64_t>(remaining - 1, budget / pass);
    if (k == 0) return;
    const auto left = static_cast<std::uint32_t>(remaining - k);
    uc_reg_write(uc_, reg_id, &left);
    cycles_ += k * pass;
    instructions_ += k * b.instructions;
  } else if (b.loop == LoopKind::Halt) {
    const std::uint64_t k = budget / b.cycles;
    cycles_ += k * b.cycles;
    instructions_ += k * b.instructions;
  }
}

void Board::track_sp(const Block& b) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  lowest_sp_ = std::min(lowest_sp_, sp - static_cast<std::uint32_t>(-b.sp_lowest));
}

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------

void Board::on_enter(const std::string& symbol, Probe probe) {
  const auto address = image_.address_of(symbol);
  if (!address) throw std::invalid_argument("no symbol " + symbol + " in " + image_.origin());
  on_enter_address(*address, std::move(probe));
}

void Board::on_enter_address(std::uint32_t address, Probe probe) {
  probes_.push_back(std::move(probe));
  enter_probes_[address & ~1U].push_back(probes_.size() - 1);
  note_extent(address & ~1U);
  has_probes_ = true;
}

void Board::note_extent(std::uint32_t address) {
  const Symbol* s = image_.symbol_at(address);
  probe_extent_[address] =
      s != nullptr && s->value == address && s->size != 0 ? address + s->size : address + 2;
}

void Board::on_return(const std::string& symbol, Probe probe) {
  const auto address = image_.address_of(symbol);
  if (!address) throw std::invalid_argument("no symbol " + symbol + " in " + image_.origin());
  probes_.push_back(std::move(probe));
  return_probes_[*address & ~1U].push_back(probes_.size() - 1);
  note_extent(*address & ~1U);
  has_probes_ = true;
}

void Board::run_probes(std::uint32_t address) {
  // A block restarted after a stop must not fire its probes twice.
  if (address == last_probe_address_ && cycles_ == last_probe_cycles_) return;
  last_probe_address_ = address;
  last_probe_cycles_ = cycles_;
  if (!return_watches_.empty()) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    for (std::size_t i = 0; i < return_watches_.size();) {
      if (return_watches_[i].address == address && sp >= return_watches_[i].sp) {
        const std::size_t p = return_watches_[i].probe;
        return_watches_.erase(return_watches_.begin() + static_cast<std::ptrdiff_t>(i));
        probes_[p](*this);
      } else {
        ++i;
      }
    }
  }
  const auto extent = probe_extent_.find(address);
  if (extent == probe_extent_.end()) return;
  // Coming from inside the function: a loop back to its first instruction.
  if (current_block_address_ >= address && current_block_address_ < extent->second) return;
  if (const auto it = enter_probes_.find(address); it != enter_probes_.end())
    for (const std::size_t p : it->second) probes_[p](*this);
  if (const auto it = return_probes_.find(address); it != return_probes_.end()) {
    const std::uint32_t lr = reg(UC_ARM_REG_LR) & ~1U, sp = reg(UC_ARM_REG_SP);
    for (const std::size_t p : it->second) return_watches_.push_back({lr, sp, p});
  }
}

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

int Board::execution_priority() const {
  return scs_.nvic().execution_priority(reg(UC_ARM_REG_PRIMASK) & 1U,
                                        reg(UC_ARM_REG_FAULTMASK) & 1U,
                                        static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI)));
}

bool Board::try_take_exception(std::uint32_t return_address) {
  const Nvic& nvic = scs_.nvic();
  const int exc = nvic.highest_pending();
  if (exc == Nvic::kNoException || nvic.group_priority(exc) >= execution_priority()) return false;
  enter_exception(exc, return_address);
  return true;
}

void Board::enter_exception(int exc, std::uint32_t return_address) {
  Nvic& nvic = scs_.nvic();
  std::array<int, 9> ids = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,
                            UC_ARM_REG_R3,   UC_ARM_REG_R12, UC_ARM_REG_LR,
                            UC_ARM_REG_XPSR, UC_ARM_REG_SP,  UC_ARM_REG_CONTROL};
  std::array<std::uint32_t, 9> v{};
  std::array<void*, 9> ptrs{};
  for (std::size_t i = 0; i < v.size(); ++i) ptrs[i] = &v[i];
  uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(ids.size()));
  const std::uint32_t xpsr = v[6], sp = v[7], control = v[8];
  if (current_exception_ == 0 && (control & kControlSpsel))
    report("exception taken while thread mode runs on the process stack: not modelled");

  const bool fp_frame = (control & kControlFpca) != 0;
  const std::uint32_t frame_size = fp_frame ? 0x68U : 0x20U;
  const bool realign = (scs_.ccr() & SystemControl::CCR_STKALIGN) && (sp & 4U);
  const std::uint32_t frame = (sp - frame_size) & ~(realign ? 4U : 0U);
  std::array<std::uint32_t, 26> words{};
  words[0] = v[0], words[1] = v[1], words[2] = v[2], words[3] = v[3];
  words[4] = v[4], words[5] = v[5];
  words[6] = return_address & ~1U;
  words[7] = (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U);
  if (fp_frame) {
    for (int i = 0; i < 16; ++i)
      uc_reg_read(uc_, UC_ARM_REG_S0 + i, &words[8 + static_cast<std::size_t>(i)]);
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &words[24]);
  }
  if (uc_mem_write(uc_, frame, words.data(), frame_size) != UC_ERR_OK) {
    lockup("cannot push the exception frame at " + hex(frame));
    return;
  }
  const auto vector = read_word(scs_.vtor() + 4U * static_cast<std::uint32_t>(exc));
  if (!vector || (*vector & ~1U) == 0) {
    lockup("no handler in the vector table for " + exception_name(exc));
    return;
  }
  lowest_sp_ = std::min(lowest_sp_, frame);

  std::uint32_t exc_return = current_exception_ != 0 ? 0xFFFFFFF1U : 0xFFFFFFF9U;
  if (fp_frame) exc_return &= ~0x10U;
  const std::uint32_t new_xpsr = (xpsr & 0xF80F0000U) | kXpsrT | static_cast<std::uint32_t>(exc);
  const std::uint32_t new_control = control & ~(kControlFpca | kControlSpsel);
  const std::uint32_t pc = *vector | 1U;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &new_control);
  uc_reg_write(uc_, UC_ARM_REG_SP, &frame);
  uc_reg_write(uc_, UC_ARM_REG_LR, &exc_return);
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);

  nvic.clear_pending(exc);
  nvic.set_active(exc, true);
  current_exception_ = exc;
  ++exceptions_taken_[static_cast<std::size_t>(exc)];
  cycles_ += kEntryCycles;
  fallthrough_ = 0;
  check_sp_ = false;
  attention_ = true;
}

void Board::exception_return(std::uint32_t exc_return) {
  Nvic& nvic = scs_.nvic();
  const bool valid = exc_return == 0xFFFFFFF1U || exc_return == 0xFFFFFFF9U ||
                     exc_return == 0xFFFFFFFDU || exc_return == 0xFFFFFFE1U ||
                     exc_return == 0xFFFFFFE9U || exc_return == 0xFFFFFFEDU;
  if (current_exception_ == 0 || !valid) {
    report("exception return with " + hex(exc_return) + " from " +
           exception_name(current_exception_));
    raise_fault(Nvic::UsageFault, SystemControl::CFSR_INVPC, current_block_address_);
    return;
  }
  if (exc_return & 4U) report("exception return to the process stack: not modelled");
  const bool fp_frame = (exc_return & 0x10U) == 0;
  const std::uint32_t frame_size = fp_frame ? 0x68U : 0x20U;
  const std::uint32_t frame = reg(UC_ARM_REG_SP);
  std::array<std::uint32_t, 26> words{};
  if (uc_mem_read(uc_, frame, words.data(), frame_size) != UC_ERR_OK) {
    lockup("cannot pop the exception frame at " + hex(frame));
    return;
  }
  const std::uint32_t xpsr = words[7];
  const int returning_to = static_cast<int>(xpsr & 0x1FFU);
  if (((exc_return & 8U) != 0) != (returning_to == 0))
    report("EXC_RETURN " + hex(exc_return) + " does not match the stacked IPSR " +
           std::to_string(returning_to));
  const std::uint32_t sp =
      frame + frame_size +
      (((xpsr & kXpsrAlign) && (scs_.ccr() & SystemControl::CCR_STKALIGN)) ? 4U : 0U);
  static constexpr std::array<int, 6> core = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                              UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (std::size_t i = 0; i < core.size(); ++i) uc_reg_write(uc_, core[i], &words[i]);
  if (fp_frame) {
    for (int i = 0; i < 16; ++i)
      uc_reg_write(uc_, UC_ARM_REG_S0 + i, &words[8 + static_cast<std::size_t>(i)]);
    uc_reg_write(uc_, UC_ARM_REG_FPSCR, &words[24]);
  }
  std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  control = fp_frame ? (control | kControlFpca) : (control & ~kControlFpca);
  const std::uint32_t new_xpsr = xpsr & ~kXpsrAlign;
  const std::uint32_t pc = words[6] | 1U;

  nvic.set_active(current_exception_, false);
  current_exception_ = returning_to;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  cycles_ += kReturnCycles;
  fallthrough_ = 0;
  check_sp_ = false;
  attention_ = true;  // level interrupts still asserted pend again; tail-chaining
}

// A synchronous fault: taken at once, escalated to HardFault when its
// handler is disabled or cannot pre-empt what runs now.
void Board::raise_fault(int exc, std::uint32_t cfsr, std::uint32_t return_address) {
  Nvic& nvic = scs_.nvic();
  scs_.record_fault(cfsr, 0);
  const int priority = execution_priority();
  if (exc != Nvic::HardFault &&
      (!nvic.fault_enabled(exc) || nvic.group_priority(exc) >= priority)) {
    exc = Nvic::HardFault;
    scs_.record_fault(0, SystemControl::HFSR_FORCED);
  }
  if (exc == Nvic::HardFault &&
      (nvic.active(Nvic::HardFault) || nvic.active(Nvic::NMI) || priority <= -1)) {
    lockup("fault while " + exception_name(current_exception_) + " runs, at " +
           image_.describe(return_address));
    return;
  }
  nvic.set_pending(exc);
  enter_exception(exc, return_address);
}

void Board::lockup(const std::string& why) {
  lockup_ = true;
  ended_ = true;
  end_reason_ = why;
  report("lockup: " + why);
  if (uc_ != nullptr) uc_emu_stop(uc_);
}

void Board::interrupt_hook(uc_struct*, std::uint32_t intno, void* user) {
  static_cast<Board*>(user)->on_interrupt(intno);
}

void Board::on_interrupt(std::uint32_t intno) {
  const std::uint32_t at = pc();
  switch (intno) {
    case kPrefetchAbort:
    case kExceptionExit:
      if (at >= 0xFFFFFF00U) {
        exception_return(at | 1U);  // PC holds EXC_RETURN without its bit 0
        return;
      }
      report("instruction fetch from " + hex(at) + ", where no code is");
      raise_fault(Nvic::BusFault, 1U << 8 /* IBUSERR */, at);
      return;
    case kSvc: {
      const Nvic& nvic = scs_.nvic();
      // SVC at or above the SVCall priority cannot be taken: HardFault.
      if (nvic.group_priority(Nvic::SVCall) < execution_priority()) {
        enter_exception(Nvic::SVCall, at);
      } else {
        scs_.record_fault(0, SystemControl::HFSR_FORCED);
        raise_fault(Nvic::HardFault, 0, at);
      }
      return;
    }
    case kBkpt:
      report("BKPT at " + image_.describe(at) + " with no debugger attached");
      scs_.record_fault(0, SystemControl::HFSR_DEBUGEVT);
      raise_fault(Nvic::HardFault, 0, at);
      return;
    case kUndefined:
      report("undefined instruction at " + image_.describe(at));
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_UNDEFINSTR, at);
      return;
    default:
      report("core exception " + std::to_string(intno) + " at " + image_.describe(at));
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_INVSTATE, at);
      return;
  }
}

// ---------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------

std::uint64_t Board::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* user) {
  const auto* region = static_cast<const Region*>(user);
  return region->board->bus_read(region->base + static_cast<std::uint32_t>(offset), size);
}

void Board::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* user) {
  const auto* region = static_cast<const Region*>(user);
  region->board->bus_write(region->base + static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(value), size);
}

Peripheral* Board::slot(std::uint32_t address) const {
  if (address < mm::kPeripherals || address - mm::kPeripherals >= mm::kPeripheralsSize)
    return nullptr;
  return slots_[(address - mm::kPeripherals) >> 10];
}

bool Board::clocked(const Peripheral* unit) const {
  if (unit == &spi3_) return rcc_.apb1_enabled(Rcc::APB1ENR_SPI3EN);
  if (unit == &pwr_) return rcc_.apb1_enabled(Rcc::APB1ENR_PWREN);
  if (unit == &usart1_) return rcc_.apb2_enabled(Rcc::APB2ENR_USART1EN);
  if (unit == &syscfg_) return rcc_.apb2_enabled(Rcc::APB2ENR_SYSCFGEN);
  for (std::size_t i = 0; i < gpio_.size(); ++i)
    if (unit == gpio_[i].get()) return rcc_.gpio_enabled(static_cast<int>(i));
  return true;  // RCC and the flash interface are always clocked
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned size) {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000)
    return scs_.read(address - SystemControl::kBase, size);
  if (address >= mm::kPpb) {
    no_model(address, Access::Read, size, false);  // ITM, DWT, FPB, TPIU, DBGMCU
    return 0;
  }
  if (address >= mm::kPeripheralBitBand) {
    const std::uint32_t offset = address - mm::kPeripheralBitBand;
    const std::uint32_t byte = mm::kPeripherals + (offset >> 5), bit = (offset >> 2) & 7U;
    const std::uint32_t word = byte & ~3U, shift = 8U * (byte & 3U) + bit;
    return (bus_read(word, 4) >> shift) & 1U;
  }
  Peripheral* unit = slot(address);
  if (unit == nullptr) {
    no_model(address, Access::Read, size, true);
    return 0;
  }
  if (!clocked(unit)) {
    report("read of " + std::string(unit->name()) + " at " + hex(address) +
           " while its clock is off (reads as 0)");
    return 0;
  }
  return unit->read(address & 0x3FFU, size);
}

void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000) {
    scs_.write(address - SystemControl::kBase, value, size);
    return;
  }
  if (address >= mm::kPpb) {
    no_model(address, Access::Write, size, false);
    return;
  }
  if (address >= mm::kPeripheralBitBand) {
    // The bus matrix turns a bit-band write into a read-modify-write.
    const std::uint32_t offset = address - mm::kPeripheralBitBand;
    const std::uint32_t byte = mm::kPeripherals + (offset >> 5), bit = (offset >> 2) & 7U;
    const std::uint32_t word = byte & ~3U, shift = 8U * (byte & 3U) + bit;
    const auto current = peek_register(word);
    if (!current) {
      no_model(word, Access::Write, 4, true);
      return;
    }
    bus_write(word, (value & 1U) ? (*current | 1U << shift) : (*current & ~(1U << shift)), 4);
    return;
  }
  Peripheral* unit = slot(address);
  if (unit == nullptr) {
    no_model(address, Access::Write, size, true);
    return;
  }
  if (!clocked(unit)) {
    report("write of " + hex(value) + " to " + std::string(unit->name()) + " at " + hex(address) +
           " while its clock is off (ignored)");
    return;
  }
  unit->write(address & 0x3FFU, value, size);
}

std::optional<std::uint32_t> Board::peek_register(std::uint32_t address) const {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000)
    return scs_.peek(address - SystemControl::kBase);
  if (const Peripheral* unit = slot(address)) return unit->peek(address & 0x3FCU);
  return std::nullopt;
}

void Board::no_model(std::uint32_t address, Access access, unsigned size, bool fault) {
  report(std::string(access == Access::Read ? "read" : "write") + " of " + std::to_string(size) +
         " bytes at " + hex(address) + ": no model covers this address");
  if (fault && options_.fault_on_unmapped) {
    pending_bus_fault_ = true;
    attention_ = true;
  }
}

void Board::unimplemented(std::string_view unit, std::uint32_t offset, Access access,
                          std::uint32_t value, unsigned size) {
  char buf[160];
  if (access == Access::Read) {
    std::snprintf(buf, sizeof buf,
                  "%.*s: read of %u bytes at offset 0x%03" PRIx32 " is not implemented",
                  static_cast<int>(unit.size()), unit.data(), size, offset);
  } else {
    std::snprintf(buf, sizeof buf,
                  "%.*s: write of 0x%" PRIx32 " (%u bytes) at offset 0x%03" PRIx32
                  " is not implemented",
                  static_cast<int>(unit.size()), unit.data(), value, size, offset);
  }
  report(buf);
}

bool Board::unmapped_hook(uc_struct*, uc_mem_type type, std::uint64_t address, int size,
                          std::int64_t value, void* user) {
  auto* board = static_cast<Board*>(user);
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  std::string text = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                     " bytes at " + hex(static_cast<std::uint32_t>(address));
  if (write) text += " (value " + hex(static_cast<std::uint32_t>(value)) + ")";
  text += type == UC_MEM_WRITE_PROT ? ": flash is not writable by the bus"
                                    : ": nothing is mapped there";
  board->report(text);
  return false;
}

void Board::report(std::string text) {
  errors_.push_back({access_time_, current_block_address_,
                     "block " + where(current_block_address_) + ": " + text});
  if (error_sink) error_sink(errors_.back());
}

// ---------------------------------------------------------------------------
// Time and interrupt lines
// ---------------------------------------------------------------------------

void Board::advance_models(Cycles now) {
  if (now >= stall_at_) {
    spi3_.set_stalled(true);
    stall_at_ = kNever;
  }
  scs_.systick().advance(now);
  spi3_.advance(now);
  usart1_.advance(now);
}

// Level-sensitive lines: an asserted line pends its interrupt unless that is
// active; one still asserted at exception return pends it again.
void Board::update_irq_lines() {
  Nvic& nvic = scs_.nvic();
  const auto line = [&](int irq, bool level) {
    const int exc = Nvic::Irq0 + irq;
    if (level && !nvic.active(exc)) nvic.set_pending(exc);
  };
  line(kSpi3Irq, spi3_.irq_level());
  line(kUsart1Irq, usart1_.irq_level());
}

void Board::recompute_deadline() {
  deadline_ = std::min({scs_.systick().next_event(), spi3_.next_event(), usart1_.next_event(),
                        stop_at_, stall_at_, pace_next_});
}

void Board::pace() {
  const std::int64_t sim_ns = static_cast<std::int64_t>(ns_from_cycles(cycles_ - sim_start_));
  const std::int64_t ahead = sim_ns - (wall_ns() - wall_start_ns_);
  if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
  pace_next_ = cycles_ + kPaceStep;
}

// ---------------------------------------------------------------------------
// Wiring to the outside world
// ---------------------------------------------------------------------------

void Board::on_pin(char port, int pin, std::optional<bool> driven) {
  const Cycles now = access_time_;
  pin_events_.push_back({now, port, pin, driven});
  if (pin_sink) pin_sink(pin_events_.back());
  if (trace_ != nullptr)
    std::fprintf(trace_, "[%12.7f s] P%c%d%s %s\n", seconds_from_cycles(now), port, pin,
                 pin_role(port, pin), driven ? (*driven ? "-> 1" : "-> 0") : "released");
  if (port == 'D' && pin == 13) on_chip_select(driven.value_or(true));
  if (port != 'A') return;
  using Line = sim::CarrierBoard::Line;
  Line line;
  switch (pin) {
    case 6:
      line = Line::VA;
      break;
    case 7:
      line = Line::CODE1;
      break;
    case 8:
      line = Line::CODE0;
      break;
    case 11:
      line = Line::CH1_4;
      break;
    case 12:
      line = Line::CH5_8;
      break;
    default:
      return;
  }
  const bool level = driven.value_or(false);  // the carrier's inputs are pulled down
  const auto index = static_cast<std::size_t>(line);
  if (carrier_levels_[index] == level) return;
  carrier_levels_[index] = level;
  carrier_.drive(line, level, ns_from_cycles(now));
  if (vcd_ != nullptr) vcd_->change(ns_from_cycles(now), vcd_lines_[index], level);
}

void Board::on_chip_select(bool level) {
  if (level == cs_level_) return;
  cs_level_ = level;
  const Cycles now = access_time_;
  if (vcd_ != nullptr) vcd_->change(ns_from_cycles(now), vcd_cs_, level);
  if (!module_absent_) module_.chip_select(level);
  if (!level) {
    frames_.push_back(BusFrame{now, kNever, {}});
    if (stall_at_frame_ && frames_.size() - 1 == *stall_at_frame_) spi3_.set_stalled(true);
    return;
  }
  if (frames_.empty() || frames_.back().select == kNever) return;
  BusFrame& f = frames_.back();
  f.deselect = now;
  if (trace_ == nullptr) return;
  std::fprintf(trace_, "[%12.7f s] SPI3 frame", seconds_from_cycles(f.select));
  if (f.bytes.empty()) {
    std::fprintf(trace_, " without bytes, CS low for %.1f us\n",
                 us_from_cycles(f.deselect - f.select));
    return;
  }
  const std::uint8_t address = f.bytes[0].mosi;
  const bool read = (address & 0x80U) != 0;
  std::fprintf(trace_, " %s 0x%02X (%s)", read ? "read " : "write", address,
               kolva_register(address));
  for (std::size_t i = 1; i < f.bytes.size(); ++i) {
    const Spi::Byte& b = f.bytes[i];
    if (b.end == kNever)
      std::fprintf(trace_, " ??");
    else
      std::fprintf(trace_, " %02X", read ? b.miso : b.mosi);
  }
  std::fprintf(trace_, " | CS low -> address %.1f us", us_from_cycles(f.bytes[0].start - f.select));
  if (f.bytes.size() > 1) {
    std::fprintf(trace_, ", address -> data %.1f us, data -> CS high %.1f us",
                 us_from_cycles(f.bytes[1].start - f.bytes[0].start),
                 us_from_cycles(f.deselect - f.bytes[1].start));
  } else {
    std::fprintf(trace_, ", address -> CS high %.1f us",
                 us_from_cycles(f.deselect - f.bytes[0].start));
  }
  if (f.bytes.back().end == kNever) std::fprintf(trace_, " (bus stalled)");
  std::fprintf(trace_, "\n");
}

void Board::on_spi_byte(const Spi::Byte& byte, bool done) {
  if (!done) {
    if (cs_level_ && (frames_.empty() || frames_.back().select != kNever))
      frames_.push_back(BusFrame{kNever, kNever, {}});  // bytes clocked with CS high
    frames_.back().bytes.push_back(byte);
    shifting_frame_ = frames_.size() - 1;
    shifting_recorded_ = true;
    return;
  }
  if (shifting_recorded_) {
    frames_[shifting_frame_].bytes.back() = byte;
    shifting_recorded_ = false;
  }
  if (vcd_ == nullptr) return;
  // Mode CPHA=1: data changes on the first edge of each bit, sampled on the
  // second; CPHA=0: data set up half a bit before the first edge.
  const Cycles half = byte.bit_cycles / 2;
  for (int bit = 0; bit < 8; ++bit) {
    const Cycles t = byte.start + static_cast<Cycles>(bit) * byte.bit_cycles;
    const bool mosi = (byte.mosi >> (7 - bit)) & 1U, miso = (byte.miso >> (7 - bit)) & 1U;
    const Cycles data_at = t;
    const Cycles first_edge = byte.cpha ? t : t + half;
    vcd_->change(ns_from_cycles(data_at), vcd_mosi_, mosi);
    vcd_->change(ns_from_cycles(data_at), vcd_miso_, miso);
    vcd_->change(ns_from_cycles(first_edge), vcd_sck_, !byte.cpol);
    vcd_->change(ns_from_cycles(first_edge + half), vcd_sck_, byte.cpol);
  }
}

void Board::set_vcd(VcdWriter* vcd) {
  vcd_ = vcd;
  if (vcd_ == nullptr) return;
  vcd_cs_ = vcd_->add_signal("PD13_CS", cs_level_);
  vcd_sck_ = vcd_->add_signal("PB3_SCK", false);
  vcd_mosi_ = vcd_->add_signal("PB5_MOSI", false);
  vcd_miso_ = vcd_->add_signal("PB4_MISO", false);
  static constexpr const char* names[] = {"PA6_V_A", "PA11_CH1_4", "PA12_CH5_8", "PA7_CODE1",
                                          "PA8_CODE0"};
  for (std::size_t i = 0; i < vcd_lines_.size(); ++i)
    vcd_lines_[i] = vcd_->add_signal(names[i], carrier_levels_[i]);
}

// ---------------------------------------------------------------------------
// Inspection
// ---------------------------------------------------------------------------

std::uint32_t Board::reg(int uc_register) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_register, &v);
  return v;
}

std::uint32_t Board::pc() const {
  return reg(UC_ARM_REG_PC);
}

std::optional<std::uint32_t> Board::read_word(std::uint32_t address) const {
  const auto from = [&](const std::vector<std::uint8_t>& mem,
                        std::uint32_t offset) -> std::optional<std::uint32_t> {
    if (offset > mem.size() - 4) return std::nullopt;
    return std::uint32_t{mem[offset]} | std::uint32_t{mem[offset + 1]} << 8 |
           std::uint32_t{mem[offset + 2]} << 16 | std::uint32_t{mem[offset + 3]} << 24;
  };
  if (address < mm::kFlashSize) return from(flash_, address);
  if (address >= mm::kFlash && address - mm::kFlash < mm::kFlashSize)
    return from(flash_, address - mm::kFlash);
  if (address >= mm::kSram && address - mm::kSram < mm::kSramSize)
    return from(sram_, address - mm::kSram);
  if (address >= mm::kCcm && address - mm::kCcm < mm::kCcmSize)
    return from(ccm_, address - mm::kCcm);
  return peek_register(address);
}

bool Board::write_word(std::uint32_t address, std::uint32_t value) {
  return uc_mem_write(uc_, address, &value, 4) == UC_ERR_OK;
}

void Board::set_reg(int uc_register, std::uint32_t value) {
  uc_reg_write(uc_, uc_register, &value);
}

std::uint64_t Board::total_exceptions() const {
  std::uint64_t n = 0;
  for (const auto c : exceptions_taken_) n += c;
  return n;
}

std::string Board::where(std::uint32_t pc) const {
  return image_.describe(pc) + ", " + exception_name(current_exception_);
}

EndState Board::end_state() const {
  if (lockup_) return {EndKind::Lockup, end_reason_};
  if (reset_requested_) return {EndKind::ResetRequested, end_reason_};
  if (emulator_error_) return {EndKind::EmulatorError, end_reason_};
  const std::uint32_t at = pc() & ~1U;
  const auto in = [&](const char* name) {
    const Symbol* s = image_.find(name);
    if (s == nullptr) return false;
    const std::uint32_t size = s->size != 0 ? s->size : 4;
    return at >= s->value && at - s->value < size;
  };
  const std::string w = where(at);
  if (in("main_returned")) return {EndKind::MainReturned, w};
  if (in("Error_Handler")) return {EndKind::ErrorHandler, w};
  static constexpr const char* faults[] = {"NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                                           "BusFault_Handler", "UsageFault_Handler"};
  const bool in_fault = std::any_of(std::begin(faults), std::end(faults), in);
  const bool fault_running =
      current_exception_ >= Nvic::NMI && current_exception_ <= Nvic::UsageFault;
  if (in("Default_Handler"))
    return {fault_running ? EndKind::FaultHandler : EndKind::DefaultHandler, w};
  if (in_fault) return {EndKind::FaultHandler, w};
  // Error_Handler may be inlined: an endless loop with interrupts masked.
  const bool halted = current_block_ != nullptr && current_block_->loop == LoopKind::Halt &&
                      current_block_address_ == at;
  if (halted && current_exception_ == 0 && (reg(UC_ARM_REG_PRIMASK) & 1U))
    return {EndKind::ErrorHandler, w + ", interrupts masked, endless loop"};
  return {EndKind::Running, w};
}

std::string Board::summary() const {
  char buf[256];
  std::string out;
  std::snprintf(buf, sizeof buf, "simulated time   %.6f s (%" PRIu64 " cycles at 16 MHz)\n",
                seconds(), cycles_);
  out += buf;
  std::snprintf(buf, sizeof buf, "instructions     %" PRIu64 "\n", instructions_);
  out += buf;
  const auto bottom = image_.address_of("__stack_bottom"), top = image_.address_of("__stack_top");
  if (bottom && top) {
    const long used = static_cast<long>(*top) - static_cast<long>(lowest_sp_);
    std::snprintf(buf, sizeof buf,
                  "lowest SP        0x%08" PRIx32
                  ": %ld of %ld stack bytes used (stack 0x%08" PRIx32 "..0x%08" PRIx32 ")%s\n",
                  lowest_sp_, used, static_cast<long>(*top - *bottom), *bottom, *top,
                  lowest_sp_ < *bottom ? "  ** OVERFLOW **" : "");
  } else {
    std::snprintf(buf, sizeof buf,
                  "lowest SP        0x%08" PRIx32 " (no __stack_bottom/__stack_top symbols)\n",
                  lowest_sp_);
  }
  out += buf;
  out += "exceptions       ";
  bool any = false;
  for (int exc = 1; exc < Nvic::kExceptions; ++exc) {
    const auto n = exceptions_taken_[static_cast<std::size_t>(exc)];
    if (n == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%s %" PRIu64, any ? ", " : "", exception_name(exc).c_str(),
                  n);
    out += buf;
    any = true;
  }
  out += any ? "\n" : "none\n";
  std::snprintf(buf, sizeof buf, "model errors     %zu\n", errors_.size());
  out += buf;
  const EndState end = end_state();
  out += "ended            " + std::string(to_string(end.kind));
  if (main_returned_ && main_result_)
    out += " (main returned " + std::to_string(*main_result_) + ")";
  out += ": " + end.where + "\n";
  return out;
}

}  // namespace vboard
