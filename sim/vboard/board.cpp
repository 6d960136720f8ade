#include "board.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "coverage.h"
#include "models/dma.h"
#include "models/system_memory.h"
#include "models/timer.h"
#include "register_names.h"
#include "units.h"
#include "vcd_writer.h"

namespace vboard {
namespace mm = memory_map;
namespace {

constexpr std::uint32_t kXpsrT = 1U << 24;
constexpr std::uint32_t kErased = 0xFFFFFFFFU;

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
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
    case EndKind::Unmodelled:
      return "stopped at an unmodelled unit";
    case EndKind::EmulatorError:
      return "emulator error";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Construction and reset
// ---------------------------------------------------------------------------

std::vector<std::unique_ptr<Peripheral>> Board::make_units() {
  std::vector<std::unique_ptr<Peripheral>> units;
  for (const UnitRow& r : board_units())
    units.push_back(r.make({bus_, r, [this, bus = r.clock] { return rcc_.clock_ratio(bus); },
                            [this] { return rcc_.pll_ready(); }, timebase_,
                            [this](ResetCause cause) { request_reset(cause); }}));
  return units;
}

Peripheral& Board::unit(std::string_view name) const {
  for (std::size_t i = 0; i < units_.size(); ++i)
    if (name == board_units()[i].name) return *units_[i];
  throw std::logic_error("no unit " + std::string(name) + " on the board");
}

std::array<Gpio*, 9> Board::ports() const {
  std::array<Gpio*, 9> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = &unit<Gpio>(std::string("GPIO") + static_cast<char>('A' + i));
  return out;
}

Board::Board(ElfImage image, BoardOptions options)
    : image_(std::move(image)),
      options_(options),
      core_(*this, options.fast_loops),
      bus_(core_, options.fault_on_unmapped, [this](std::string text) { report(std::move(text)); }),
      scs_(bus_),
      units_(make_units()),
      rcc_(unit<Rcc>("RCC")),
      pwr_(unit<Pwr>("PWR")),
      flash_if_(unit<FlashInterface>("FLASH")),
      syscfg_(unit<Syscfg>("SYSCFG")),
      gpio_(ports()),
      timers_{&unit<Timer>("TIM2"), &unit<Timer>("TIM3"), &unit<Timer>("TIM4"),
              &unit<Timer>("TIM5")},
      spi3_(unit<Spi>("SPI3")),
      usart1_(unit<Usart>("USART1")),
      exceptions_(core_, scs_, image_, observers_,
                  [this](std::string text) { report(std::move(text)); }),
      off_chip_(gpio_, spi3_, usart1_, observers_, timebase_,
                [this] { return core_.access_time(); }),
      probes_(core_, image_) {
  const auto range = [this](const char* name) {
    const Symbol* s = image_.find(name);
    if (s == nullptr) return CodeRange{};
    return CodeRange{s->value, s->size != 0 ? s->size : 4};
  };
  end_places_ = {range("main_returned"),
                 range("Error_Handler"),
                 range("Default_Handler"),
                 {range("NMI_Handler"), range("HardFault_Handler"), range("MemManage_Handler"),
                  range("BusFault_Handler"), range("UsageFault_Handler")}};
  std::vector<PeripheralRow> table;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const UnitRow& r = board_units()[i];
    table.push_back({r.name, r.base, r.size, units_[i].get(), r.irq, r.clock, r.enable_bit, r.lines,
                     r.line_count});
    if (r.irq >= 0) exceptions_.name_irq(r.irq, r.name);
    for (std::size_t k = 0; k < r.line_count; ++k)
      exceptions_.name_irq(r.lines[k].irq, r.lines[k].name);
  }
  bus_.attach(scs_, rcc_, std::move(table));
  bus_.set_unmodelled(options_.unmodelled, [this](std::string text) {
    if (run_.ended) return;
    report(text);
    run_.unmodelled = run_.ended = true;
    run_.end_reason = std::move(text);
    request_stop();
  });

  // TIM2's and TIM3's TRGO are the ADC's external triggers TIM2_TRGO and
  // TIM3_TRGO (EXTSEL 6 and 8).
  Adc& adc = unit<Adc>("ADC");
  for (const auto& [timer, extsel] : {std::pair<const char*, unsigned>{"TIM2", 6U}, {"TIM3", 8U}})
    unit<Timer>(timer).on_trgo = [&adc, source = extsel](bool level, Cycles when) {
      adc.external_trigger(source, level, when);
    };
  wire_timer_channels();
  // A pin the MCU drives as an output puts its level on the ADC's input.
  unit<Adc>("ADC").driven = [this](unsigned input) -> std::optional<double> {
    const Adc::InputPin& p = Adc::kInputPins[input];
    const std::optional<bool> level = gpio(p.port).driven(p.pin);
    if (!level) return std::nullopt;
    return *level ? kVdd : 0.0;
  };

  // EXTI's lines 0..15 follow the pin SYSCFG_EXTICR selects for each.
  unit<Exti>("EXTI").line_level = [this](int line) -> std::optional<bool> {
    const unsigned port = syscfg_.exti_port(line);
    if (port >= gpio_.size()) return std::nullopt;
    return gpio_[port]->level_view(line);
  };

  // The DMA controllers' master ports: flash (read only) and SRAM through
  // the bus matrix, the peripherals through the bus with the effects of the
  // core's accesses. The core-coupled memory and the private peripheral bus
  // are the core's alone.
  const auto in = [](std::uint32_t address, unsigned size, std::uint32_t base, std::uint32_t span) {
    return address >= base && address - base <= span - size;
  };
  const auto peripheral = [](std::uint32_t address) {
    return address >= mm::kPeripherals && address < 0x60000000U;
  };
  // A unit sees the access at the item's own time, as if the bus were there
  // then (a pin a BSRR write changes, a DR write's shifting).
  for (const char* name : {"DMA1", "DMA2"}) {
    Dma& dma = unit<Dma>(name);
    const auto at_item = [this, &dma](const auto& access) { at_time(dma.item_time(), access); };
    dma.port = {
        [this, in, peripheral, at_item](std::uint32_t address, unsigned size,
                                        std::uint32_t& value) {
          value = 0;
          if (in(address, size, mm::kFlash, mm::kFlashSize) ||
              in(address, size, 0, mm::kFlashSize) || in(address, size, mm::kSram, mm::kSramSize))
            return core_.debug_read(address, &value, size) == size;
          if (!peripheral(address) || !bus_.peek(address & ~3U)) return false;
          at_item([&] { value = bus_.read(address, size); });
          return true;
        },
        [this, in, peripheral, at_item](std::uint32_t address, std::uint32_t value, unsigned size) {
          if (in(address, size, mm::kSram, mm::kSramSize))
            return core_.debug_write(address, &value, size) == size;
          if (!peripheral(address) || !bus_.peek(address & ~3U)) return false;
          at_item([&] { bus_.write(address, value, size); });
          return true;
        }};
  }

  // The peripherals' DMA requests, by RM0090's request mapping tables.
  dma_requests_.connect({&unit<Dma>("DMA1"), &unit<Dma>("DMA2")}, [this](std::string_view name) {
    return dynamic_cast<DmaRequester*>(&unit(name));
  });

  observers_.add(&recorder_);
  scs_.current_exception = [this] { return exceptions_.current(); };
  scs_.on_fp_access_change = [this] { sync_fp(); };
  exceptions_.lines_asserted = [this] { return bus_.irq_asserted(); };
  scs_.on_trap_change = [this] { sync_traps(); };
  scs_.on_reset_request = [this] { request_reset(ResetCause::Software); };
  if (image_.find("main") != nullptr) {
    on_return("main", [](Board& b) {
      b.run_.main_returned = true;
      b.run_.main_result = static_cast<std::int32_t>(b.reg(UC_ARM_REG_R0));
    });
  }
  reset();
  if (const char* dir = std::getenv(kCoverageDirVariable); dir != nullptr && *dir != '\0') {
    coverage_dir_ = dir;
    core_.set_coverage(true);
  }
}

// The channels of TIM2..TIM5 on their pins (kTimerPins): an output drives
// a pin in the channel's alternate function, told at the compare's time; a
// pin so routed is the channel's input TIx (low when none is). OCxREF of
// the channels the ADC's EXTSEL names (TIMx_CCy) is its external trigger.
void Board::wire_timer_channels() {
  const auto routed = [this](const TimerPin& p) {
    const Gpio& port = gpio(p.port);
    return port.mode(p.pin) == Gpio::Mode::Alternate && port.alternate(p.pin) == p.alternate;
  };
  struct AdcTrigger {
    int timer, channel;
    unsigned extsel;
  };
  static constexpr AdcTrigger kAdcTriggers[] = {{2, 2, 3}, {2, 3, 4},  {2, 4, 5},  {3, 1, 7},
                                                {4, 4, 9}, {5, 1, 10}, {5, 2, 11}, {5, 3, 12}};
  Adc& adc = unit<Adc>("ADC");
  for (int n = 2; n <= 5; ++n) {
    Timer& t = *timers_[static_cast<std::size_t>(n - 2)];
    t.input_level = [this, n, routed](int input) {
      for (const TimerPin& p : kTimerPins)
        if (p.timer == n && p.channel == input && routed(p)) return gpio(p.port).level_view(p.pin);
      return false;
    };
    // The pin's change, its net's and their records at the compare's time,
    // as if the bus were there.
    t.on_channel = [this, n, &t, &adc](int channel, Cycles when) {
      at_time(when, [&] { timer_output(n, channel).drive(t.output(channel)); });
      for (const AdcTrigger& a : kAdcTriggers)
        if (a.timer == n && a.channel == channel)
          adc.external_trigger(a.extsel, t.oc_ref(channel), when);
    };
  }
  for (const TimerPin& p : kTimerPins) {
    sim::Net& output = timer_output(p.timer, p.channel);
    gpio(p.port).connect_alternate(p.pin, p.alternate, output);
    output.listen([this, p, routed](const sim::Net&) {
      if (routed(p)) gpio(p.port).alternate_changed(p.pin);
    });
  }
  for (Gpio* port : gpio_) port->on_routing = [this] { sample_timer_inputs(core_.access_time()); };
}

void Board::timer_outputs_follow() {
  for (int n = 2; n <= 5; ++n)
    for (int channel = 1; channel <= 4; ++channel)
      timer_output(n, channel).restore(timers_[static_cast<std::size_t>(n - 2)]->output(channel));
}

void Board::sample_timer_inputs(Cycles when) {
  for (Timer* t : timers_) t->sample_inputs(when);
}

void Board::set_pin_level(char port, int pin, std::optional<bool> level) {
  gpio(port).set_outside(pin, level);
  sample_timer_inputs(cycles());
  core_.attention();  // an edge detector on the pin looks by the next block
}

Board::~Board() {
  if (vcd_ != nullptr) vcd_->on_error = nullptr;  // the writer may outlive the board
  if (!coverage_dir_.empty()) write_coverage_to_dir();
}

// Every board of a test run leaves a tracefile of its own in the directory
// (`lcov --add-tracefile` or genhtml merge them): named after the image, the
// process and a count. Images without line tables leave none.
void Board::write_coverage_to_dir() const {
  static std::atomic<unsigned> count{0};
  try {
    const CoverageReport r = coverage_report(image_.origin(), image_, core_.executed());
    if (!r.debug_info || core_.executed().blocks.empty()) return;
    const std::string stem = std::filesystem::path(image_.origin()).stem().string();
    const std::string path = coverage_dir_ + "/" + stem + "-" + std::to_string(getpid()) + "-" +
                             std::to_string(count++) + ".info";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      std::fwrite(r.text.data(), 1, r.text.size(), f);
      std::fclose(f);
    }
  } catch (const std::exception&) {
    // A destructor reports nothing: the tracefile is missing, which the
    // merge shows.
  }
}

void Board::reset() {
  core_.load(image_);
  scs_.reset();
  bus_.reset();  // every unit of the peripheral table
  timer_outputs_follow();
  spi3_.bus().reset();
  off_chip_.reset();
  exceptions_.reset();
  probes_.reset();
  recorder_.clear();
  errors_.clear();
  timebase_.reset();
  clock_inputs_ = clock_inputs();
  clocks_ = clock_tree::clocks(clock_inputs_);

  const auto [msp, entry] = reset_registers();
  core_.reset_state(entry & ~1U);
  core_.set_priority_mask(Nvic::kPriorityMask);
  paint_stack(msp);
  sync_fp();
  sync_traps();

  const Cycles limit = run_.stop_at;  // the limit of a run in progress stays
  run_ = {};
  run_.stop_at = limit;

  // The core reads SP and the reset vector from the first two words; erased
  // flash there means no image was put where the core boots.
  if (msp == kErased || entry == kErased || (entry & ~1U) == 0)
    exceptions_.lockup("no vector table at 0x00000000 (initial SP " + hex(msp) + ", reset vector " +
                       hex(entry) + ")");
}

std::pair<std::uint32_t, std::uint32_t> Board::reset_registers() {
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) core_.set_reg(r, 0);
  const std::uint32_t msp = core_.memory_word(0).value_or(kErased);
  const std::uint32_t entry = core_.memory_word(4).value_or(kErased);
  for (const int r :
       {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
    core_.set_reg(r, 0);
  core_.set_reg(UC_ARM_REG_XPSR, kXpsrT);
  core_.set_reg(UC_ARM_REG_SP, msp);
  core_.set_reg(UC_ARM_REG_LR, 0xFFFFFFFFU);
  core_.set_reg(UC_ARM_REG_PC, entry | 1U);
  return {msp, entry};
}

void Board::request_reset(ResetCause cause) {
  if (!run_.reset_pending) run_.reset_pending = cause;
  core_.attention();
}

// At a block boundary, before the block runs: what it would have run is
// replaced by the reset vector, as the chip's reset stops the core between
// instructions.
void Board::system_reset(ResetCause cause) {
  run_.reset_pending.reset();
  // Pins the firmware drove are released as GPIO resets to its inputs: the
  // module sees chip-select rise, the carrier its lines fall.
  std::array<Gpio::Drive, 9> driven;
  for (std::size_t p = 0; p < gpio_.size(); ++p) driven[p] = gpio_[p]->drive_snapshot();
  const Bus::UnmodelledCounts unmodelled = bus_.unmodelled_counts();
  const std::uint32_t kept_flags = rcc_.peek(Rcc::CSR) & Rcc::kResetFlags;
  std::array<std::pair<std::uint16_t, std::uint16_t>, 9> outside;  // the world's, not the chip's
  for (std::size_t p = 0; p < gpio_.size(); ++p) outside[p] = gpio_[p]->outside();
  scs_.reset();
  bus_.reset();
  timer_outputs_follow();
  for (std::size_t p = 0; p < gpio_.size(); ++p) gpio_[p]->restore_outside(outside[p]);
  bus_.set_unmodelled_counts(unmodelled);
  std::uint32_t flags = Rcc::CSR_PINRSTF;
  if (cause == ResetCause::Software) flags |= Rcc::CSR_SFTRSTF;
  if (cause == ResetCause::IndependentWatchdog) flags |= Rcc::CSR_IWDGRSTF;
  if (cause == ResetCause::WindowWatchdog) flags |= Rcc::CSR_WWDGRSTF;
  rcc_.set_reset_flags(kept_flags | flags);
  for (std::size_t p = 0; p < gpio_.size(); ++p) gpio_[p]->report_drive(driven[p]);
  // The exceptions' counts are the run's; what is active or pending is not.
  Exceptions::State counts;
  counts.taken = exceptions_.state().taken;
  counts.lockups = exceptions_.state().lockups;
  exceptions_.restore(counts);
  probes_.reset();
  const auto [msp, entry] = reset_registers();
  (void)msp;
  (void)entry;
  core_.redirected();
  sync_fp();
  run_.sleeping = false;
  ++run_.resets[static_cast<std::size_t>(cause)];
  apply_clocks();  // back on the HSI
  if (!observers_.empty()) {
    const ResetEvent event{cycles(), cause};
    observers_.publish([&](Observer& o) { o.system_reset(event); });
  }
}

std::size_t Board::Saved::bytes() const {
  std::size_t open_frames = 0;
  for (const BusFrame& frame : spi_bus.state.frames)
    open_frames += sizeof frame + frame.bytes.size() * sizeof frame.bytes[0];
  return sizeof *this + core.bytes() + unit_bytes + open_frames + run.end_reason.size() +
         exceptions.lockup_reason.size();
}

Board::Saved Board::save() const {
  Saved saved{core_.save(),
              scs_.save(),
              {},
              0,
              exceptions_.state(),
              off_chip_.save(),
              spi3_.bus().save(),
              probes_.save(),
              bus_.pending_fault(),
              bus_.unmodelled_counts(),
              timebase_,
              recorder_.console_count(),
              recorder_.console_count(),
              recorder_.pin_count(),
              errors_.size(),
              run_};
  saved.units.reserve(units_.size());
  for (const auto& u : units_) {
    saved.units.push_back(u->save_state());
    saved.unit_bytes += u->state_bytes();
  }
  return saved;
}

void Board::restore(const Saved& saved, bool other_board) {
  if (recorder_.console_count() < saved.console ||
      recorder_.console_count() < saved.console_bytes || recorder_.pin_count() < saved.pin_events ||
      errors_.size() < saved.errors)
    throw std::logic_error("a snapshot restored onto the records of another run");
  core_.restore(saved.core, other_board);
  scs_.restore(saved.scs);
  for (std::size_t i = 0; i < units_.size(); ++i) units_[i]->restore_state(saved.units[i]);
  timer_outputs_follow();
  bus_.drive_irq_lines();
  exceptions_.restore(saved.exceptions);
  off_chip_.restore(saved.off_chip);
  spi3_.bus().restore(saved.spi_bus);
  probes_.restore(saved.probes);
  bus_.set_pending_fault(saved.bus_fault);
  bus_.set_unmodelled_counts(saved.unmodelled);
  timebase_ = saved.timebase;
  clock_inputs_ = clock_inputs();
  clocks_ = clock_tree::clocks(clock_inputs_);
  recorder_.cut_back(saved.console_bytes, saved.pin_events);
  errors_.erase(errors_.begin() + static_cast<std::ptrdiff_t>(saved.errors), errors_.end());
  run_ = saved.run;
}

void Board::trim_records(std::size_t keep) {
  const auto since = [keep](std::uint64_t count, std::uint64_t floor) {
    return count > floor ? std::max<std::size_t>(keep, static_cast<std::size_t>(count - floor))
                         : keep;
  };
  recorder_.trim(since(recorder_.console_count(), records_floor_.console),
                 since(recorder_.pin_count(), records_floor_.pins));
  spi3_.bus().trim_frames(since(spi3_.bus().frame_count(), records_floor_.frames));
}

void Board::copy_records(const Board& other) {
  recorder_.console = other.recorder_.console;
  recorder_.console_bytes = other.recorder_.console_bytes;
  recorder_.pin_events = other.recorder_.pin_events;
  recorder_.console_dropped = other.recorder_.console_dropped;
  recorder_.pins_dropped = other.recorder_.pins_dropped;
  errors_ = other.errors_;
  spi3_.bus().copy_frames(other.spi3_.bus());
}

void Board::paint_stack(std::uint32_t msp) {
  const auto bottom = image_.address_of("__stack_bottom"), top = image_.address_of("__stack_top");
  if (bottom && top) {
    core_.paint_stack(*bottom, *top);
    return;
  }
  std::uint32_t end_of_data = mm::kSram;
  for (const Segment& s : image_.segments())
    if (s.address >= mm::kSram && s.address < msp && s.memory_size <= msp - s.address)
      end_of_data = std::max(end_of_data, s.address + s.memory_size);
  core_.paint_stack(end_of_data, msp);
}

void Board::set_realtime(bool on) {
  realtime_ = on;
  wall_start_ns_ = wall_ns();
  sim_start_ = cycles();
  pace_next_ = on ? cycles() + timebase_.hz() / 1000 : kNever;  // 1 ms of simulated time
}

AnalogSupply& Board::analog() {
  return unit<Adc>("ADC").supply();
}

void Board::set_hse(std::uint32_t hz) {
  rcc_.set_hse(hz);
  core_.attention();  // the clocks are looked at again at the next boundary
}

clock_tree::Inputs Board::clock_inputs() const {
  clock_tree::Inputs in;
  const Rcc::State& rcc = rcc_.state();
  in.cr = rcc.cr;
  in.pllcfgr = rcc.pllcfgr;
  in.cfgr = rcc.cfgr;
  in.hse_hz = rcc.hse_hz;
  in.pwr_cr = pwr_.state().cr;
  in.flash_acr = flash_if_.state().acr;
  in.pll_on = rcc_.pll_ready();
  return in;
}

// At every boundary: the registers' plain state, compared as it stands.
bool Board::clocks_changed() const {
  const clock_tree::Inputs& was = clock_inputs_;
  const Rcc::State& rcc = rcc_.state();
  return rcc.cfgr != was.cfgr || rcc.cr != was.cr || rcc.pllcfgr != was.pllcfgr ||
         flash_if_.state().acr != was.flash_acr || pwr_.state().cr != was.pwr_cr ||
         rcc.hse_hz != was.hse_hz;
}

// From this boundary on the core runs at the new HCLK. What is due at a
// moment in time (the run's limit, the pacing) is moved to the cycle of
// that moment at the new rate; the units clocked from HCLK count cycles
// and follow by themselves.
void Board::apply_clocks() {
  clock_inputs_ = clock_inputs();
  clocks_ = clock_tree::clocks(clock_inputs_);
  if (clocks_.hclk != timebase_.hz() && clocks_.hclk != 0) {
    const std::uint64_t stop_ps = timebase_.ps(run_.stop_at);
    timebase_.change(cycles(), clocks_.hclk);
    run_.stop_at = timebase_.cycles_at_ps(stop_ps);
    if (realtime_) set_realtime(true);
  }
  std::string error = rcc_.pll_error();
  if (!error.empty()) error = "RCC PLLCFGR: " + error + "; the PLL does not lock";
  if (error.empty()) error = clock_tree::limit_error(clock_inputs_, clocks_);
  if (!error.empty() && error != run_.clock_error) report(error);
  run_.clock_error = std::move(error);
}

void Board::send_console(std::string_view bytes, double baud) {
  const auto bit = static_cast<Cycles>(std::llround(static_cast<double>(timebase().hz()) / baud));
  usart1_.send_to_rx(bytes, std::max<Cycles>(bit, 1), cycles());
  core_.attention();
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

Board::Stop Board::run_until(Cycles limit) {
  run_.stop_at = limit;
  run_.stop_requested = false;
  const auto finish = [&](Stop stop) {
    if (!observers_.empty()) observers_.publish([&](Observer& o) { o.run_end(cycles()); });
    return stop;
  };
  while (true) {
    if (ended()) return finish(Stop::Ended);
    if (run_.stop_requested || interrupted()) {
      run_.stop_requested = false;
      return finish(Stop::Requested);
    }
    if (cycles() >= run_.stop_at) return finish(Stop::TimeReached);
    if (run_.sleeping) {
      sleep();
      continue;
    }
    core_.set_deadline(deadline());
    switch (core_.run()) {
      case Core::Exit::Stopped:
        if (core_.at_debug_stop()) return finish(Stop::Requested);
        break;
      case Core::Exit::Sleeping:
        run_.sleeping = true;
        break;
      case Core::Exit::FpReached:
        fp_reached(core_.fp_reached_at());
        break;
      case Core::Exit::Error:
        handle_error(core_.error());
        break;
    }
  }
}

void Board::handle_error(uc_err err) {
  const std::uint32_t at = pc();
  if (err == UC_ERR_INSN_INVALID) {
    // EPSR.T clear (a BX or BLX to an even address): the instruction there
    // takes a UsageFault (INVSTATE) instead of running; the emulator had
    // begun its block in the ARM state.
    if ((core_.reg(UC_ARM_REG_XPSR) & kXpsrT) == 0) {
      core_.unaccount(at);
      exceptions_.raise_fault(Nvic::UsageFault, SystemControl::CFSR_INVSTATE, at);
      return;
    }
    std::uint16_t hw = 0;
    core_.read(at, &hw, 2);
    // WFE, YIELD and SEV are hints; without an event source they do nothing.
    if (hw == 0xBF10 || hw == 0xBF20 || hw == 0xBF40) {
      core_.set_reg(UC_ARM_REG_PC, (at + 2) | 1U);
      core_.charge(1);
      core_.count_instruction();
      return;
    }
    exceptions_.undefined_instruction(at);
    return;
  }
  if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_FETCH_UNMAPPED ||
      err == UC_ERR_WRITE_PROT || err == UC_ERR_READ_PROT || err == UC_ERR_FETCH_PROT) {
    std::string what = core_.take_unmapped_text();
    // A load or store to unmapped space: a precise BusFault at the
    // instruction that made it (the emulator leaves the registers as they
    // were before it and the PC at its block's start).
    const bool data = err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED;
    if (options_.fault_on_unmapped && data) {
      const std::uint32_t address = core_.unmapped_address();
      if (const auto instruction = core_.faulting_access(address)) {
        scs_.record_bus_fault_address(address);
        exceptions_.raise_fault(Nvic::BusFault, SystemControl::CFSR_PRECISERR, *instruction);
        return;
      }
    }
    if (!what.empty()) report(std::move(what));
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT)
      report("instruction fetch from " + hex(at) + ", where no memory is");
    if (options_.fault_on_unmapped) {
      exceptions_.raise_fault(Nvic::BusFault, SystemControl::CFSR_IMPRECISERR, at);
    } else {
      run_.ended = run_.emulator_error = true;
      run_.end_reason = uc_strerror(err);
    }
    return;
  }
  run_.ended = run_.emulator_error = true;
  run_.end_reason = std::string("emulator stopped: ") + uc_strerror(err) + " at " + where(at);
  report(run_.end_reason);
}

Cycles Board::deadline() const {
  return std::min({bus_.next_event(), run_.stop_at, pace_next_});
}

void Board::pass_halted(Cycles span) {
  const Cycles end = cycles() + span;
  const auto catch_up = [this] {
    catch_up_units(cycles());
    if (run_.reset_pending) system_reset(*run_.reset_pending);
  };
  catch_up();
  scs_.systick().hold(span);
  const auto& dbgmcu = unit<Dbgmcu>("DBGMCU");
  for (const auto& u : units_)
    if (dbgmcu.freezes(u->name())) u->hold(span);
  while (cycles() < end) {
    core_.idle_until(std::min(bus_.next_event(), end));
    catch_up();
  }
  core_.attention();
}

// WFI: nothing runs until an exception could be taken (PRIMASK aside).
void Board::sleep() {
  while (cycles() < run_.stop_at && !run_.stop_requested && !interrupted()) {
    catch_up_units(cycles());
    if (exceptions_.wakes() || run_.reset_pending) {
      run_.sleeping = false;
      return;
    }
    const Cycles next = deadline();
    if (next == kNever) {
      run_.ended = true;
      run_.end_reason = "asleep in WFI with nothing left to wake the core";
      return;
    }
    if (realtime_) pace();
    core_.idle_until(next);
  }
}

// Events are due, something changed, or an exception waits: catch the models
// up, then stop, fault or take the exception before this block runs.
bool Board::boundary(std::uint32_t address) {
  // The clocks change only by a register write, and a write asks for
  // attention: a boundary that is only due looks no further.
  const bool asked = core_.state().attention;
  core_.clear_attention();
  if (asked && clocks_changed()) apply_clocks();
  const Cycles now = cycles();
  catch_up_units(now);
  if (realtime_ && now >= pace_next_) pace();
  if (run_.stop_requested || interrupted() || now >= run_.stop_at || ended()) {
    core_.stop();
    return true;
  }
  if (run_.reset_pending) {
    system_reset(*run_.reset_pending);
    core_.attention();
    return true;
  }
  if (bus_.take_fault()) {
    exceptions_.raise_fault(Nvic::BusFault, SystemControl::CFSR_IMPRECISERR, address);
    return true;
  }
  if (scs_.nvic().any_pending() && scs_.nvic().highest_pending() != Nvic::kNoException) {
    if (exceptions_.try_take(address)) {
      core_.set_deadline(deadline());  // the handler runs up to the next moment, as any block
      return true;
    }
    core_.attention();  // masked for now: look again at the next block
  }
  core_.set_deadline(deadline());
  return false;
}

bool Board::probes(std::uint32_t address) {
  probes_.at_block(address, *this);
  return run_.stop_requested || ended();
}

// The core keeps CPACR's grant and FPCCR.LSPACT where its block hook looks.
void Board::sync_fp() {
  core_.set_fp_enabled(scs_.fp_enabled());
  core_.set_fp_lazy(scs_.lazy_fp_pending());
  core_.set_fp_context(scs_.automatic_fp_state(), scs_.fpdscr());
}

// CCR's traps reach the core, which checks divides and accesses for them.
void Board::sync_traps() {
  core_.set_traps((scs_.ccr() & SystemControl::CCR_DIV_0_TRP) != 0,
                  (scs_.ccr() & SystemControl::CCR_UNALIGN_TRP) != 0);
}

bool Board::trap(std::uint32_t address, std::uint32_t cfsr) {
  exceptions_.raise_fault(Nvic::UsageFault, cfsr, address);
  return true;
}

bool Board::fp_reached(std::uint32_t address) {
  if (!scs_.fp_enabled()) {
    exceptions_.raise_fault(Nvic::UsageFault, SystemControl::CFSR_NOCP, address);
    return true;
  }
  if (scs_.lazy_fp_pending()) exceptions_.lazy_fp_save();
  return false;
}

void Board::pace() {
  const auto sim_ns = static_cast<std::int64_t>(timebase_.ns(cycles()) - timebase_.ns(sim_start_));
  const std::int64_t ahead = sim_ns - (wall_ns() - wall_start_ns_);
  if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
  pace_next_ = cycles() + timebase_.hz() / 1000;
}

void Board::report(std::string text) {
  errors_.push_back({core_.access_time(), core_.block_address(),
                     "block " + where(core_.block_address()) + ": " + text});
  const BoardError& e = errors_.back();
  if (error_sink) error_sink(e);
  if (!observers_.empty()) observers_.publish([&](Observer& o) { o.board_error(e); });
}

// ---------------------------------------------------------------------------
// Probes and observers
// ---------------------------------------------------------------------------

void Board::on_enter(const std::string& symbol, Probe probe) {
  const auto address = image_.address_of(symbol);
  if (!address) throw std::invalid_argument("no symbol " + symbol + " in " + image_.origin());
  on_enter_address(*address, std::move(probe));
}

void Board::on_enter_address(std::uint32_t address, Probe probe) {
  probes_.on_enter(address, std::move(probe));
}

void Board::on_return(const std::string& symbol, Probe probe) {
  const auto address = image_.address_of(symbol);
  if (!address) throw std::invalid_argument("no symbol " + symbol + " in " + image_.origin());
  probes_.on_return(*address, std::move(probe));
}

void Board::set_trace(std::FILE* out) {
  if (trace_) observers_.remove(trace_.get());
  trace_.reset();
  if (out == nullptr) return;
  trace_ = std::make_unique<TraceWriter>(out, timebase_,
                                         [this](std::string text) { report(std::move(text)); });
  if (!muted_) observers_.add(trace_.get());
}

void Board::set_vcd(VcdWriter* vcd) {
  if (waveform_) observers_.remove(waveform_.get());
  waveform_.reset();
  if (vcd_ != nullptr) vcd_->on_error = nullptr;
  vcd_ = vcd;
  if (vcd == nullptr) return;
  vcd->on_error = [this](const std::string& text) { report(text); };
  waveform_ = std::make_unique<WaveformWriter>(*vcd, timebase_, off_chip_.nets());
  if (!muted_) observers_.add(waveform_.get());
}

// Re-execution: the outputs are taken off and put back as they were, so
// each sees every event once, in order, however often the board goes back.
void Board::mute_outputs(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  for (Observer* o :
       {static_cast<Observer*>(trace_.get()), static_cast<Observer*>(waveform_.get())})
    if (o != nullptr) muted ? observers_.remove(o) : observers_.add(o);
  std::swap(recorder_.console_sink, muted_console_);
  std::swap(recorder_.pin_sink, muted_pins_);
  std::swap(error_sink, muted_errors_);
}

// ---------------------------------------------------------------------------
// Inspection
// ---------------------------------------------------------------------------

std::optional<std::uint32_t> Board::read_word(std::uint32_t address) const {
  std::uint32_t word = 0;
  if (debug_read(address, &word, 4) != 4) return std::nullopt;
  return word;
}

std::size_t Board::debug_read(std::uint32_t address, void* out, std::size_t size) const {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < size) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    if (done != 0 && at == 0) break;  // the end of the address space
    if (const std::size_t n = core_.debug_read(at, bytes + done, size - done)) {
      done += n;
      continue;
    }
    const auto word = bus_.peek(at & ~3U);
    if (!word) break;
    for (std::uint32_t i = at & 3U; i < 4 && done < size; ++i)
      bytes[done++] = static_cast<std::uint8_t>(*word >> (8 * i));
  }
  return done;
}

std::size_t Board::debug_write(std::uint32_t address, const void* in, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  std::size_t done = 0;
  while (done < size) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    if (done != 0 && at == 0) break;
    if (const std::size_t n = core_.debug_write(at, bytes + done, size - done)) {
      done += n;
      continue;
    }
    // Registers: whole words where aligned, else byte by byte.
    const unsigned width = at % 4 == 0 && size - done >= 4 ? 4 : 1;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + done, width);
    if (!bus_.debug_write(at, value, width)) break;
    done += width;
  }
  return done;
}

bool Board::write_word(std::uint32_t address, std::uint32_t value) {
  return core_.write(address, &value, 4);
}

std::uint64_t Board::total_exceptions() const {
  std::uint64_t n = 0;
  for (const auto c : exceptions_.taken()) n += c;
  return n;
}

std::string Board::where(std::uint32_t pc) const {
  return image_.describe(pc) + ", " + exceptions_.name(exceptions_.current());
}

EndState Board::end_state() const {
  const EndKind kind = end_kind();
  if (kind == EndKind::Lockup) {
    std::string why = exceptions_.state().lockup_reason;
    if (const std::string faults = fault_status(); !faults.empty()) why += "; " + faults;
    return {kind, std::move(why)};
  }
  if (kind == EndKind::EmulatorError || kind == EndKind::Unmodelled) return {kind, run_.end_reason};
  const std::uint32_t at = pc() & ~1U;
  std::string w = where(at);
  if (kind == EndKind::ErrorHandler && !end_places_.error_handler.holds(at))
    w += ", interrupts masked, endless loop";
  if (kind == EndKind::FaultHandler || kind == EndKind::DefaultHandler) {
    const std::string faults = fault_status();
    if (!faults.empty()) w += "; " + faults;
  }
  return {kind, std::move(w)};
}

// CFSR and HFSR with their bits by name, and the fault address registers
// that hold one; empty when no fault was recorded.
std::string Board::fault_status() const {
  struct Bit {
    std::uint32_t mask;
    const char* name;
  };
  static constexpr std::array<Bit, 20> kCfsr = {{
      {1U << 0, "IACCVIOL"},     {1U << 1, "DACCVIOL"},
      {1U << 3, "MUNSTKERR"},    {1U << 4, "MSTKERR"},
      {1U << 5, "MLSPERR"},      {1U << 7, "MMARVALID"},
      {1U << 8, "IBUSERR"},      {1U << 9, "PRECISERR"},
      {1U << 10, "IMPRECISERR"}, {1U << 11, "UNSTKERR"},
      {1U << 12, "STKERR"},      {1U << 13, "LSPERR"},
      {1U << 15, "BFARVALID"},   {1U << 16, "UNDEFINSTR"},
      {1U << 17, "INVSTATE"},    {1U << 18, "INVPC"},
      {1U << 19, "NOCP"},        {1U << 24, "UNALIGNED"},
      {1U << 25, "DIVBYZERO"},   {0, nullptr},
  }};
  static constexpr std::array<Bit, 3> kHfsr = {
      {{1U << 1, "VECTTBL"}, {1U << 30, "FORCED"}, {1U << 31, "DEBUGEVT"}}};
  const std::uint32_t cfsr = scs_.cfsr(), hfsr = scs_.hfsr();
  if (cfsr == 0 && hfsr == 0) return {};
  const auto names = [](std::uint32_t value, const auto& bits) {
    std::string out;
    for (const Bit& b : bits)
      if (b.name != nullptr && (value & b.mask) != 0)
        out += (out.empty() ? "" : " ") + std::string(b.name);
    return out;
  };
  std::string out;
  if (hfsr != 0) out += "HFSR " + hex(hfsr) + " (" + names(hfsr, kHfsr) + ")";
  if (cfsr != 0)
    out += std::string(out.empty() ? "" : ", ") + "CFSR " + hex(cfsr) + " (" + names(cfsr, kCfsr) +
           ")";
  if ((cfsr & SystemControl::CFSR_BFARVALID) != 0) out += ", BFAR " + hex(scs_.bfar());
  if ((cfsr & (1U << 7)) != 0) out += ", MMFAR " + hex(scs_.mmfar());
  return out;
}

EndKind Board::end_kind() const {
  if (exceptions_.locked_up()) return EndKind::Lockup;
  if (run_.emulator_error) return EndKind::EmulatorError;
  if (run_.unmodelled) return EndKind::Unmodelled;
  return end_kind_at(pc() & ~1U);
}

EndKind Board::end_kind_at(std::uint32_t at) const {
  const EndPlaces& p = end_places_;
  if (p.main_returned.holds(at)) return EndKind::MainReturned;
  if (p.error_handler.holds(at)) return EndKind::ErrorHandler;
  const int current = exceptions_.current();
  const bool fault_running = current >= Nvic::NMI && current <= Nvic::UsageFault;
  if (p.default_handler.holds(at))
    return fault_running ? EndKind::FaultHandler : EndKind::DefaultHandler;
  if (std::any_of(p.fault_handlers.begin(), p.fault_handlers.end(),
                  [at](const CodeRange& r) { return r.holds(at); }))
    return EndKind::FaultHandler;
  // Error_Handler may be inlined: an endless loop with interrupts masked.
  const Block* block = core_.current_block();
  const bool halted =
      block != nullptr && block->loop == LoopKind::Halt && core_.block_address() == at;
  if (halted && current == 0 && (reg(UC_ARM_REG_PRIMASK) & 1U)) return EndKind::ErrorHandler;
  // A branch to itself while a fault is being handled, whatever the
  // handler is called: the firmware will not go on.
  const Nvic& nvic = scs_.nvic();
  if (halted && (nvic.active(Nvic::HardFault) || nvic.active(Nvic::MemManage) ||
                 nvic.active(Nvic::BusFault) || nvic.active(Nvic::UsageFault)))
    return EndKind::FaultHandler;
  return EndKind::Running;
}

std::string Board::summary() const {
  char buf[256];
  std::string out;
  if (timebase_.changes() == 0) {
    std::snprintf(buf, sizeof buf, "simulated time   %.6f s (%" PRIu64 " cycles at 16 MHz)\n",
                  seconds(), cycles());
  } else {
    const Timebase::Epoch& last = timebase_.epochs().back();
    std::snprintf(buf, sizeof buf,
                  "simulated time   %.6f s (%" PRIu64 " cycles; HCLK %.6g MHz since %.6f s)\n",
                  seconds(), cycles(), last.hz / 1e6, static_cast<double>(last.ps) * 1e-12);
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "instructions     %" PRIu64 "\n", instructions());
  out += buf;
  // The deepest word written in the painted stack. A stack used down to
  // its last word may well have overflowed below it.
  const std::uint32_t mark = stack_high_water();
  const auto bottom = image_.address_of("__stack_bottom"), top = image_.address_of("__stack_top");
  if (bottom && top) {
    std::snprintf(buf, sizeof buf,
                  "stack high water 0x%08" PRIx32
                  ": %ld of %ld stack bytes used (stack 0x%08" PRIx32 "..0x%08" PRIx32 ")%s\n",
                  mark, static_cast<long>(*top) - static_cast<long>(mark),
                  static_cast<long>(*top) - static_cast<long>(*bottom), *bottom, *top,
                  mark <= *bottom && *top > *bottom ? "  ** FULL: may have overflowed **" : "");
  } else {
    std::snprintf(buf, sizeof buf,
                  "stack high water 0x%08" PRIx32
                  " (no __stack_bottom/__stack_top: painted from the end of the SRAM data to the "
                  "initial SP)\n",
                  mark);
  }
  out += buf;
  out += "exceptions       ";
  bool any = false;
  for (int exc = 1; exc < Nvic::kExceptions; ++exc) {
    const auto n = exceptions_.taken()[static_cast<std::size_t>(exc)];
    if (n == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%s %" PRIu64, any ? ", " : "", exceptions_.name(exc).c_str(),
                  n);
    out += buf;
    any = true;
  }
  if (lockups() != 0) {
    std::snprintf(buf, sizeof buf, "%slockup %" PRIu64, any ? ", " : "", lockups());
    out += buf;
    any = true;
  }
  out += any ? "\n" : "none\n";
  bool reset = false;
  for (std::size_t cause = 0; cause < kResetCauses; ++cause) {
    if (run_.resets[cause] == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%s %" PRIu64, reset ? ", " : "resets           ",
                  to_string(static_cast<ResetCause>(cause)), run_.resets[cause]);
    out += buf;
    reset = true;
  }
  if (reset) out += "\n";
  std::snprintf(buf, sizeof buf, "model errors     %zu\n", errors_.size());
  out += buf;
  // Accesses to unmodelled units, read as zero and ignored (Unmodelled::Warn).
  const char* label = "unmodelled       ";
  for (const auto& [address, count] : bus_.unmodelled_counts()) {
    std::snprintf(buf, sizeof buf, "%s%s: %" PRIu64 " reads, %" PRIu64 " writes\n", label,
                  describe_address(address).c_str(), count.reads, count.writes);
    out += buf;
    label = "                 ";
  }
  const EndState end = end_state();
  out += "ended            " + std::string(to_string(end.kind));
  if (run_.main_returned && run_.main_result)
    out += " (main returned " + std::to_string(*run_.main_result) + ")";
  out += ": " + end.where + "\n";
  return out;
}

}  // namespace vboard
