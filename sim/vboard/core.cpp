#include "core.h"

#include "thumb_access.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace vboard {
namespace mm = memory_map;
namespace {

// No real code lives here, so uc_emu_start never stops on it by itself.
constexpr std::uint64_t kNoExit = 0xFFFFFF00U;
// Fills the painted stack; a word that still holds it was never written.
constexpr std::uint32_t kStackPaint = 0xC5ACCE55U;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

}  // namespace

namespace {
template <typename R>
constexpr std::size_t records_bytes() {
  return (std::size_t{1} << 31) * sizeof(R);  // one a halfword of the 32-bit space
}
}  // namespace

void Core::Unmap::operator()(Record* p) const {
  munmap(p, records_bytes<Record>());
}

Core::Core(Client& client, bool fast_loops)
    : client_(client), fast_loops_(fast_loops), cache_(kCacheLines) {
  // 32 GiB of address space, none of it committed until written.
  static_assert(sizeof(Record) == 16);
  void* records = mmap(nullptr, records_bytes<Record>(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (records == MAP_FAILED) throw std::bad_alloc();
  records_.reset(static_cast<Record*>(records));
  state_.last = explicit_record();
  set_fallthrough(kNoFallthrough);
  // The hook and exception behaviour the board relies on is that of 2.1.
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  if (major != 2 || minor < 1)
    throw std::runtime_error("this board is built for Unicorn 2.1 or newer, found " +
                             std::to_string(major) + "." + std::to_string(minor));
  uc_struct* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK)
    throw std::runtime_error("cannot open the Unicorn ARM core");
  uc_.reset(uc);  // closed again whatever fails from here on
  // Must be the first call after uc_open; UC_MODE_MCLASS would give a Cortex-M33.
  if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK)
    throw std::runtime_error("cannot select the Cortex-M4 model");

  flash_.assign(mm::kFlashSize, 0xFF);  // erased flash
  sram_.assign(mm::kSramSize, 0);
  ccm_.assign(mm::kCcmSize, 0);
  const auto map = [&](std::uint64_t at, std::size_t size, std::uint32_t perms, void* mem) {
    if (uc_mem_map_ptr(uc, at, size, perms, mem) != UC_ERR_OK)
      throw std::runtime_error("cannot map memory at " + hex(static_cast<std::uint32_t>(at)));
  };
  map(mm::kFlash, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  map(0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());  // boot alias
  map(mm::kSram, sram_.size(), UC_PROT_ALL, sram_.data());
  map(mm::kCcm, ccm_.size(), UC_PROT_READ | UC_PROT_WRITE, ccm_.data());

  // Never a UC_HOOK_CODE hook (nor uc_emu_start's count, which adds one):
  // once one has been added and deleted, stops from the block hook corrupt
  // execution in this Unicorn, and with one present a stop can leave the PC
  // past a block that did not run.
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), this, 1, 0);
  uc_hook_add(uc, &h,
              UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED | UC_HOOK_MEM_WRITE_PROT,
              reinterpret_cast<void*>(unmapped_hook), this, 1, 0);
}

Core::~Core() = default;

void Core::map_mmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t on_read,
                    uc_cb_mmio_write_t on_write, void* user) {
  if (uc_mmio_map(uc_.get(), base, size, on_read, user, on_write, user) != UC_ERR_OK)
    throw std::runtime_error("cannot map MMIO at " + hex(base));
}

void Core::load(const ElfImage& image) {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  std::fill(sram_.begin(), sram_.end(), std::uint8_t{0});
  std::fill(ccm_.begin(), ccm_.end(), std::uint8_t{0});
  for (const Segment& s : image.segments()) {
    std::vector<std::uint8_t>* mem = nullptr;
    std::uint32_t offset = 0;
    if (s.address >= mm::kFlash && s.address - mm::kFlash < mm::kFlashSize) {
      mem = &flash_, offset = s.address - mm::kFlash;
    } else if (s.address < mm::kFlashSize) {
      mem = &flash_, offset = s.address;
    } else if (s.address >= mm::kSram && s.address - mm::kSram < mm::kSramSize) {
      mem = &sram_, offset = s.address - mm::kSram;
    } else if (s.address >= mm::kCcm && s.address - mm::kCcm < mm::kCcmSize) {
      mem = &ccm_, offset = s.address - mm::kCcm;
    }
    const std::size_t room = mem == nullptr ? 0 : mem->size() - offset;
    if (mem == nullptr || s.memory_size > room)
      throw std::runtime_error(image.origin() + ": segment at " + hex(s.address) +
                               " lies outside flash, SRAM and CCM");
    // Never more than the segment's memory size, whatever its file size.
    const std::size_t copied = std::min<std::size_t>(s.bytes.size(), s.memory_size);
    std::copy_n(s.bytes.begin(), copied, mem->begin() + static_cast<std::ptrdiff_t>(offset));
    if (mem != &flash_)
      std::fill_n(mem->begin() + static_cast<std::ptrdiff_t>(offset + copied),
                  s.memory_size - copied, std::uint8_t{0});
  }
  flash_loaded_.clear();  // copied only when the debugger first writes to flash
  flash_written_ = false;
}

void Core::keep_loaded_flash() {
  if (!flash_written_ && flash_loaded_.empty()) flash_loaded_ = flash_;
}

std::size_t Core::Saved::bytes() const {
  return sizeof *this + sram.size() + ccm.size() + flash.size() + context_bytes;
}

namespace {
// The registers a second engine needs, in the order they are written back:
// CONTROL before the stack pointers it banks, the current SP last.
constexpr int kPortableRegs[] = {
    UC_ARM_REG_CONTROL,   UC_ARM_REG_MSP,  UC_ARM_REG_PSP,   UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_R0,   UC_ARM_REG_R1,    UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,        UC_ARM_REG_R5,   UC_ARM_REG_R6,    UC_ARM_REG_R7,      UC_ARM_REG_R8,
    UC_ARM_REG_R9,        UC_ARM_REG_R10,  UC_ARM_REG_R11,   UC_ARM_REG_R12,     UC_ARM_REG_LR,
    UC_ARM_REG_PC,        UC_ARM_REG_XPSR, UC_ARM_REG_FPSCR, UC_ARM_REG_SP};
constexpr int kDoubles = 16;  // D0-D15: S0-S31
}  // namespace

Core::Saved Core::save() const {
  Saved saved;
  for (const int id : kPortableRegs) saved.values.push_back(reg(id));
  for (int d = 0; d < kDoubles; ++d) {
    std::uint64_t v = 0;
    uc_reg_read(uc_.get(), UC_ARM_REG_D0 + d, &v);
    saved.values.push_back(v);
  }
  saved.state = state_;
  settle(saved.state, records_.get());
  uc_context* context = nullptr;
  if (uc_context_alloc(uc_.get(), &context) != UC_ERR_OK)
    throw std::runtime_error("cannot allocate a CPU context");
  saved.registers.reset(context);
  saved.context_bytes = uc_context_size(uc_.get());
  if (uc_context_save(uc_.get(), context) != UC_ERR_OK)
    throw std::runtime_error("cannot save the CPU context");
  saved.sram = sram_;
  saved.ccm = ccm_;
  if (flash_written_) saved.flash = flash_;
  saved.stops = stops_;
  saved.undo = undo_;
  return saved;
}

void Core::restore(const Saved& saved, bool other_engine) {
  if (other_engine) {
    std::size_t i = 0;
    for (const int id : kPortableRegs) set_reg(id, static_cast<std::uint32_t>(saved.values[i++]));
    for (int d = 0; d < kDoubles; ++d)
      uc_reg_write(uc_.get(), UC_ARM_REG_D0 + d, &saved.values[i++]);
  } else if (uc_context_restore(uc_.get(), saved.registers.get()) != UC_ERR_OK) {
    throw std::runtime_error("cannot restore the CPU context");
  }
  std::copy(saved.sram.begin(), saved.sram.end(), sram_.begin());
  std::copy(saved.ccm.begin(), saved.ccm.end(), ccm_.begin());
  if (!saved.flash.empty()) keep_loaded_flash();
  const std::vector<std::uint8_t>& flash = saved.flash.empty() ? flash_loaded_ : saved.flash;
  if (flash_written_ || !saved.flash.empty()) {
    // Code may have changed: what was derived from the old bytes is dropped
    // (translations and block records, at both addresses).
    std::copy(flash.begin(), flash.end(), flash_.begin());
    code_changed(mm::kFlash, mm::kFlash + mm::kFlashSize);
    flash_written_ = !saved.flash.empty();
  }
  state_ = saved.state;
  state_.last = explicit_record();  // saved explicit, maybe by another core
  set_fallthrough(state_.fallthrough);
  stops_ = saved.stops;
  undo_ = saved.undo;
  watch_hit_.reset();
  branch_pending_ = 0;
  attention();  // the client looks again at the next boundary
}

void Core::reset_state(std::uint32_t block_address) {
  state_ = State{};  // CPACR denies floating point, no lazy save pending
  state_.last = explicit_record();
  set_fallthrough(kNoFallthrough);
  refresh_fp_trap();
  state_.block_address = block_address;
  // No stop of the run before, nor a fault's writes to put back, carries
  // over (a re-execution starts here).
  stops_ = {};
  undo_ = {};
  watch_hit_.reset();
  branch_pending_ = 0;
}

void Core::set_fp_enabled(bool on) {
  state_.fp_enabled = on;
  refresh_fp_trap();
}

void Core::set_fp_lazy(bool on) {
  state_.fp_lazy = on;
  refresh_fp_trap();
}

void Core::set_fp_context(bool automatic, std::uint32_t default_fpscr) {
  state_.fp_automatic = automatic;
  state_.fp_default = default_fpscr;
  // FPCA may be clear now: the next floating-point instruction looks.
  state_.fp_new_context = default_fpscr != 0;
  refresh_fp_trap();
}

// Floating-point blocks take the slow path while CPACR denies them, a lazy
// save is pending, a new context may need FPDSCR's modes or ASPEN is 0
// (then every one: the emulator would set FPCA); blocks that write CONTROL
// while FPDSCR is not 0 (they may clear FPCA).
void Core::refresh_fp_trap() {
  refresh_checks();
}

void Core::set_traps(bool div0, bool unalign) {
  state_.div0_trap = div0;
  state_.unalign_trap = unalign;
  refresh_checks();
}

// A block whose record holds a flag or a check in force takes the slow path.
void Core::refresh_checks() {
  State& s = state_;
  s.checks_active = static_cast<std::uint8_t>(kCheckAlign | (s.div0_trap ? kCheckDivide : 0) |
                                              (s.unalign_trap ? kCheckAlignTrap : 0) |
                                              (s.exclusive_cleared ? kCheckExclusive : 0));
  const bool trap = !s.fp_enabled || s.fp_lazy || s.fp_new_context || !s.fp_automatic;
  s.fast_mask = 0xFFFEU | (trap ? std::uint32_t{kFloatingPoint} << 16 : 0U) |
                (s.fp_default != 0 ? std::uint32_t{kControlWrite} << 16 : 0U) |
                std::uint32_t{s.checks_active} << kCheckShift;
}

void Core::mark_probe(std::uint32_t address) {
  Record& r = record(address & ~1U);
  r.set(0, r.flags() | kProbe, r.checks());
}

// From now on the block takes the fast path, unless it must be looked at
// each time: a probe point, a loop run in closed form, floating point while
// CPACR denies it.
void Core::allow_fast(std::uint32_t address, const Block& b) {
  Record& r = record(address);
  const Cycles cycles = b.cycles + (b.ends_in_conditional_branch ? kBranchRefill : 0);
  const auto flags = static_cast<std::uint8_t>(
      (r.flags() & (kProbe | kCounted | kAwaited | kOpenBranch)) |
      (b.ends_in_conditional_branch ? kConditional : 0) |
      (b.has_floating_point ? kFloatingPoint : 0) | (b.writes_control ? kControlWrite : 0));
  // A conversion from fixed-point looks at FPSCR.RMode each time; an MSR
  // to BASEPRI has the next block clear its unimplemented bits.
  const bool slow = (flags & kProbe) != 0 || (b.loop != LoopKind::None && fast_loops_) ||
                    b.has_fixed_to_float || b.writes_basepri || b.sp_fix_after ||
                    cycles > 0xFFFFU || b.instructions > 0xFFFFU || b.size > 0xFFFFU ||
                    (flags & (kAwaited | kOpenBranch)) != 0;
  r.cost = cycles | std::uint64_t{b.instructions} << 32;
  r.fallthrough = b.ends_in_conditional_branch ? address + b.size : kNoFallthrough;
  r.set(slow ? 0 : b.size, flags, b.check_kinds);
}

const Block* Core::current_block() const {
  State s = state_;
  settle(s, records_.get());
  const auto it = blocks_.find(std::uint64_t{s.block_address} << 32 | s.block_size);
  return it == blocks_.end() ? nullptr : &it->second;
}

void Core::paint_stack(std::uint32_t bottom, std::uint32_t top) {
  bottom = (bottom + 3U) & ~3U;
  top &= ~3U;
  stack_bottom_ = stack_top_ = 0;
  if (bottom < mm::kSram || top > mm::kSram + mm::kSramSize || bottom >= top) return;
  stack_bottom_ = bottom, stack_top_ = top;
  for (std::uint32_t a = bottom; a < top; a += 4)
    std::memcpy(&sram_[a - mm::kSram], &kStackPaint, 4);
}

std::uint32_t Core::stack_high_water() const {
  std::uint32_t a = stack_bottom_;
  for (std::uint32_t word = 0; a < stack_top_; a += 4) {
    std::memcpy(&word, &sram_[a - mm::kSram], 4);
    if (word != kStackPaint) break;
  }
  return a;
}

std::uint32_t Core::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_.get(), id, &v);
  return v;
}

void Core::redirected() {
  settle();
  // The conditional branch that ended the last block, if one did, led to
  // the exception entry or return: no refill (it was charged as taken).
  if ((state_.fallthrough & 1U) == 0) state_.set_cycles(state_.cycles() - kBranchRefill);
  set_fallthrough(kNoFallthrough);
  // An entry clears CONTROL.FPCA, a return may: with FPDSCR not 0 the next
  // floating-point instruction looks whether it begins a new context.
  if (state_.fp_default != 0) {
    state_.fp_new_context = true;
    refresh_fp_trap();
  }
}

void Core::unaccount(std::uint32_t address) {
  settle();
  const Block* b = current_block();
  if (b == nullptr || state_.block_address != address) return;
  state_.set_cycles(state_.cycles() - b->cycles -
                    (b->ends_in_conditional_branch ? kBranchRefill : 0));
  state_.add_instructions(0 - std::uint64_t{b->instructions});
  set_fallthrough(kNoFallthrough);
}

void Core::set_reg(int id, std::uint32_t value) {
  if (id == UC_ARM_REG_PC) hook_block_ = stop_pc_ = 1;  // the run goes on from there
  uc_reg_write(uc_.get(), id, &value);
}

// S0-S15 as D0-D7 (each D register holds two S registers, the lower one in
// its low half): half the register accesses, at every exception entry and
// return with the floating-point frame.
namespace {
constexpr std::array<int, 9> kFpFrameRegs = {UC_ARM_REG_D0, UC_ARM_REG_D1, UC_ARM_REG_D2,
                                             UC_ARM_REG_D3, UC_ARM_REG_D4, UC_ARM_REG_D5,
                                             UC_ARM_REG_D6, UC_ARM_REG_D7, UC_ARM_REG_FPSCR};
}  // namespace

std::array<std::uint32_t, 17> Core::fp_frame_regs() const {
  std::array<std::uint64_t, 8> d{};
  std::uint32_t fpscr = 0;
  std::array<void*, 9> out{};
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = &d[i];
  out[8] = &fpscr;
  uc_reg_read_batch(uc_.get(), const_cast<int*>(kFpFrameRegs.data()), out.data(),
                    static_cast<int>(out.size()));
  std::array<std::uint32_t, 17> v{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    v[2 * i] = static_cast<std::uint32_t>(d[i]);
    v[2 * i + 1] = static_cast<std::uint32_t>(d[i] >> 32);
  }
  v[16] = fpscr;
  return v;
}

void Core::set_fp_frame_regs(const std::array<std::uint32_t, 17>& v) {
  std::array<std::uint64_t, 8> d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = std::uint64_t{v[2 * i]} | std::uint64_t{v[2 * i + 1]} << 32;
  std::uint32_t fpscr = v[16];
  std::array<void*, 9> in{};
  for (std::size_t i = 0; i < d.size(); ++i) in[i] = &d[i];
  in[8] = &fpscr;
  uc_reg_write_batch(uc_.get(), const_cast<int*>(kFpFrameRegs.data()), in.data(),
                     static_cast<int>(in.size()));
}

// SRAM directly (exception frames, mostly), the rest through Unicorn.
bool Core::read(std::uint32_t address, void* out, std::size_t size) const {
  if (address >= mm::kSram && size <= mm::kSramSize &&
      address - mm::kSram <= mm::kSramSize - size) {
    std::memcpy(out, &sram_[address - mm::kSram], size);
    return true;
  }
  return uc_mem_read(uc_.get(), address, out, size) == UC_ERR_OK;
}

bool Core::write(std::uint32_t address, const void* in, std::size_t size) {
  if (address >= mm::kSram && size <= mm::kSramSize &&
      address - mm::kSram <= mm::kSramSize - size) {
    std::memcpy(&sram_[address - mm::kSram], in, size);
    return true;
  }
  if (address < mm::kFlashSize ||
      (address >= mm::kFlash && address - mm::kFlash < mm::kFlashSize)) {
    keep_loaded_flash();
    flash_written_ = true;
  }
  return uc_mem_write(uc_.get(), address, in, size) == UC_ERR_OK;
}

std::optional<std::uint32_t> Core::memory_word(std::uint32_t address) const {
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
  return std::nullopt;
}

const std::vector<std::uint8_t>* Core::memory_at(std::uint32_t address,
                                                 std::uint32_t& offset) const {
  const auto in = [&](std::uint32_t base, const std::vector<std::uint8_t>& mem) {
    if (address < base || address - base >= mem.size()) return false;
    offset = address - base;
    return true;
  };
  if (in(mm::kFlash, flash_) || in(0, flash_)) return &flash_;
  if (in(mm::kSram, sram_)) return &sram_;
  if (in(mm::kCcm, ccm_)) return &ccm_;
  return nullptr;
}

std::size_t Core::debug_read(std::uint32_t address, void* out, std::size_t size) const {
  std::uint32_t offset = 0;
  const std::vector<std::uint8_t>* mem = memory_at(address, offset);
  if (mem == nullptr || size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(size, mem->size() - offset);
  std::memcpy(out, mem->data() + offset, n);
  return n;
}

std::size_t Core::debug_write(std::uint32_t address, const void* in, std::size_t size) {
  std::uint32_t offset = 0;
  const std::vector<std::uint8_t>* found = memory_at(address, offset);
  if (found == nullptr || size == 0) return 0;
  auto& mem = const_cast<std::vector<std::uint8_t>&>(*found);
  const std::size_t n = std::min<std::size_t>(size, mem.size() - offset);
  if (&mem == &flash_) {
    keep_loaded_flash();
    flash_written_ = true;
  }
  std::memcpy(mem.data() + offset, in, n);
  code_changed(address, address + static_cast<std::uint32_t>(n));
  return n;
}

void Core::code_changed(std::uint32_t from, std::uint32_t to) {
  // Flash runs at its boot alias too: both views of the bytes change.
  std::uint32_t offset = 0;
  const bool flash = memory_at(from, offset) == &flash_;
  for (const std::uint32_t base : {mm::kFlash, 0U}) {
    const std::uint32_t at = flash ? base + offset : from;
    const std::uint32_t end = at + (to - from);
    uc_ctl_remove_cache(uc_.get(), at, end);
    forget_blocks(at, end);
    if (!flash) break;
  }
}

void Core::forget_blocks(std::uint32_t from, std::uint32_t to) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    const auto start = static_cast<std::uint32_t>(it->first >> 32);
    const auto size = static_cast<std::uint32_t>(it->first);
    if (start < to && start + size > from) {
      Record& r = record(start);
      r.set(0, r.flags() & kProbe);                  // the slow path analyses it anew
      for (const Block::Hook& h : it->second.hooks)  // until then the hooks there do nothing
        if (const auto hook = code_hooks_.find(start + h.offset); hook != code_hooks_.end())
          hook->second.kinds = 0;
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
  for (CacheLine& line : cache_) line = CacheLine{};
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

Core::Exit Core::run() {
  stops_.resumed_from_stop = stops_.at_debug_stop;
  stops_.at_debug_stop = false;
  stops_.first_block = true;
  for (;;) {
    // Outside debugger stops every block may take the fast path.
    fast_ok_ = !debugging() && stops_.piece_at == 1;
    attention();
    state_.stopping = false;
    const bool fp = state_.fp_until != 0;
    const bool check = !fp && state_.check_until != 0;
    const std::uint32_t until =
        fp ? state_.fp_until : (check ? state_.check_until : stops_.debug_until);
    state_.fp_until = 0;
    state_.check_until = 0;
    // Unicorn ends the translation at `until`, so the instructions before a
    // denied floating-point one (or a breakpoint) run and it does not. A
    // block translated before is run whole whatever `until` says: drop it.
    if (until != 0) uc_ctl_remove_cache(uc_.get(), pc(), pc() + 2);
    // A block run up to a floating-point instruction left a translation
    // that ends there: the block runs whole again from now on.
    if (until == 0 && (stops_.fp_block & 1U) == 0) {
      uc_ctl_remove_cache(uc_.get(), stops_.fp_block, stops_.fp_block + 2);
      stops_.fp_block = 1;
    }
    for (const std::uint32_t at : hooks_to_translate_) uc_ctl_remove_cache(uc_.get(), at, at + 2);
    hooks_to_translate_.clear();
    stop_pc_ = 1;
    const uc_err err = uc_emu_start(uc_.get(), pc() | 1U, until != 0 ? until : kNoExit, 0, 0);
    if ((stop_pc_ & 1U) == 0) set_reg(UC_ARM_REG_PC, stop_pc_ | 1U);
    if (err != UC_ERR_OK) {
      stops_.error = err;
      return Exit::Error;
    }
    if (state_.stopping) {
      state_.stopping = false;
      if (stops_.rerun) {  // on to the stop inside the block
        stops_.rerun = false;
        continue;
      }
      return Exit::Stopped;
    }
    if (until != 0 && pc() == until) {
      if (check) continue;  // the instruction starts the block's next piece: checked there
      if (fp) {
        // A denied instruction faults; any other block run in two pieces
        // goes on with the second.
        if (state_.fp_enabled) continue;
        stops_.fp_reached_at = until;
        return Exit::FpReached;
      }
      stops_.debug_until = 0;
      stops_.at_debug_stop = true;
      stops_.piece_at = until;  // the next run goes on with the block's rest
      return Exit::Stopped;
    }
    return Exit::Sleeping;  // WFI: the core stopped by itself
  }
}

void Core::add_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, 1ULL << 32);
  watches_.push_back({address, end, reads, writes});
  update_memory_hooks();
}

bool Core::remove_watch(std::uint32_t address, std::uint64_t length, bool reads, bool writes) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, 1ULL << 32);
  const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.end == end && w.reads == reads && w.writes == writes;
  });
  if (it == watches_.end()) return false;
  watches_.erase(it);
  update_memory_hooks();
  return true;
}

void Core::update_memory_hooks() {
  bool reads = false, writes = false;
  for (const Watchpoint& w : watches_) reads = reads || w.reads, writes = writes || w.writes;
  bool added = false, deleted = false;
  const auto keep = [&](uc_hook& hook, bool wanted, int type) {
    if (wanted == (hook != 0)) return;
    if (wanted) {
      // begin > end: the whole address space.
      uc_hook_add(uc_.get(), &hook, type, reinterpret_cast<void*>(memory_hook), this, 1, 0);
      added = true;
    } else {
      uc_hook_del(uc_.get(), hook);
      hook = 0;
      deleted = true;
    }
  };
  keep(read_hook_, reads, UC_HOOK_MEM_READ);
  keep(write_hook_, writes, UC_HOOK_MEM_WRITE);
  if (deleted) {
    // Unicorn only marks a deleted hook and takes it out of its lists at
    // the end of the next emulation: one that runs nothing (it stops where
    // it starts), so that code translated from now on has no hook to call.
    // The block hook does nothing meanwhile (attention sends it to the slow
    // path, which sees `quiet_`), and nothing executes: Unicorn stops at
    // `until` before the block's first instruction.
    // (A translation made before ignores `until`: it goes first.)
    quiet_ = true;
    attention();
    uc_ctl_remove_cache(uc_.get(), pc(), pc() + 2);
    uc_emu_start(uc_.get(), pc() | 1U, pc(), 0, 0);
    quiet_ = false;
  }
  // Translated code calls the memory hooks that existed when it was
  // translated, and takes the slow path for every access while any does.
  if (added || deleted) drop_translations();
}

void Core::drop_translations() {
  uc_ctl_remove_cache(uc_.get(), 0, mm::kFlashSize);
  uc_ctl_remove_cache(uc_.get(), mm::kFlash, mm::kFlash + mm::kFlashSize);
  uc_ctl_remove_cache(uc_.get(), mm::kSram, mm::kSram + mm::kSramSize);
  uc_ctl_remove_cache(uc_.get(), mm::kCcm, mm::kCcm + mm::kCcmSize);
}

// Inside a memory callback the run must not be stopped (the block would
// run again from its start): the hit is noted and the client asked to stop
// at the next boundary.
void Core::memory_hook(uc_struct*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* user) {
  Core& core = *static_cast<Core*>(user);
  if (!core.watches_armed_ || core.watch_hit_) return;
  const bool write = type == UC_MEM_WRITE;
  const std::uint64_t end = address + static_cast<std::uint64_t>(size);
  for (const Watchpoint& w : core.watches_) {
    if (!(write ? w.writes : w.reads) || end <= w.address || address >= w.end) continue;
    core.watch_hit_ =
        WatchHit{static_cast<std::uint32_t>(std::max<std::uint64_t>(address, w.address)), write,
                 w.reads, w.writes};
    core.attention();
    core.client_.watch_triggered();
    return;
  }
}

void Core::set_breakpoints(std::vector<std::uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  breakpoints_ = std::move(addresses);
}

bool Core::breakpoint_in(std::uint32_t from, std::uint32_t to, std::uint32_t& at) const {
  const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), from);
  if (it == breakpoints_.end() || *it >= to) return false;
  at = *it;
  return true;
}

// Thumb: a halfword whose top five bits are 0b11101, 0b11110 or 0b11111
// begins a 32-bit instruction.
std::uint32_t Core::next_instruction(std::uint32_t address) const {
  std::uint16_t half = 0;
  read(address, &half, 2);
  return address + ((half >> 11) >= 0x1D ? 4U : 2U);
}

// At a block start, after the boundary: true when the block must not run
// now (the run stops, or goes on up to an address inside the block).
bool Core::debug_stops(std::uint32_t address, std::uint32_t size) {
  const bool first = stops_.first_block;
  stops_.first_block = false;
  const bool continuation = stops_.split.size != 0 && address != stops_.split.start;
  const std::uint32_t block_start = continuation ? stops_.split.start : address;
  const std::uint32_t block_end =
      continuation ? stops_.split.start + stops_.split.size : address + size;
  if (stops_.debug_until != 0) return false;  // running up to a stop inside this block
  // Instructions retired when this piece starts: a continuation was counted
  // with its block.
  std::uint64_t retired_here = state_.instructions();
  if (limit_ != kNoLimit && continuation)
    for (std::uint32_t a = address; a < block_end; a = next_instruction(a)) --retired_here;
  // A run that goes on from a breakpoint does not stop there again.
  const bool breakpoint = (!(first && stops_.resumed_from_stop) && !breakpoints_.empty() &&
                           std::binary_search(breakpoints_.begin(), breakpoints_.end(), address)) ||
                          (limit_ != kNoLimit && retired_here >= limit_);
  // A step stops at the first block after the one it starts in.
  if (stops_.step ? !first : breakpoint) {
    stops_.step = false;
    stops_.at_debug_stop = true;
    stop();
    return true;
  }
  // A step from inside a block, or from a block start: up to the next
  // instruction when it is in the same block.
  std::uint32_t at = 0;
  if (stops_.step) {
    const std::uint32_t next = next_instruction(address);
    if (next >= block_end) return false;  // the last one: stop at the next block
    at = next;
    stops_.step = false;
  } else {
    const bool inside = breakpoint_in(address + 1, block_end, at);
    std::uint32_t limit_at = 0;
    if (limit_in(address, block_end, retired_here, limit_at) && (!inside || limit_at < at))
      at = limit_at;
    else if (!inside)
      return false;
  }
  if (!continuation) stops_.split = {block_start, block_end - block_start};
  stops_.debug_until = at;
  stops_.piece_at = address;  // the run goes again from here
  stops_.rerun = true;
  stop();
  return true;
}

bool Core::limit_in(std::uint32_t from, std::uint32_t to, std::uint64_t retired_at_from,
                    std::uint32_t& at) const {
  if (limit_ == kNoLimit || limit_ <= retired_at_from) return false;
  // At most one instruction per halfword: most blocks are far from it.
  if (limit_ - retired_at_from >= (to - from) / 2) return false;
  std::uint32_t a = from;
  for (std::uint64_t n = retired_at_from; n < limit_ && a < to; ++n) a = next_instruction(a);
  if (a >= to) return false;
  at = a;
  return true;
}

std::uint64_t Core::retired() const {
  if ((stops_.piece_at & 1U) != 0 || stops_.split.size == 0) return state_.instructions();
  std::uint64_t rest = 0;
  for (std::uint32_t a = stops_.piece_at; a < stops_.split.start + stops_.split.size;
       a = next_instruction(a))
    ++rest;
  return state_.instructions() - rest;
}

void Core::stop() {
  stop_pc_ = hook_block_;
  state_.stopping = true;
  uc_emu_stop(uc_.get());
}

void Core::block_hook(uc_struct*, std::uint64_t address64, std::uint32_t size, void* user) {
  Core& core = *static_cast<Core*>(user);
  State& s = core.state_;
  const auto address = static_cast<std::uint32_t>(address64);
  // A block's address is even: its record lies at 8 times it (one index).
  Record& r = *reinterpret_cast<Record*>(reinterpret_cast<std::uintptr_t>(core.records_.get()) +
                                         address64 * (sizeof(Record) / 2));
  // The last block ended in a conditional branch and was charged its
  // refill: none if this block is the one after it.
  std::uint64_t counts = s.counts;
  if (__builtin_expect(address == s.last->fallthrough, 0)) counts -= kBranchRefill;
  if (static_cast<std::uint32_t>(counts) < s.check_rel && (r.size_flags & s.fast_mask) == size) {
    s.counts = counts + r.cost;
    s.last = &r;
    return;
  }
  off_fast_path(nullptr, address64, size, user);  // its first argument unused
}

// Called as the hook is, so that the hook passes its arguments on as they
// came: the block needs its checks only (made out of line, counted as on
// the fast path), or the slow path.
void Core::off_fast_path(uc_struct*, std::uint64_t address64, std::uint32_t size, void* user) {
  Core& core = *static_cast<Core*>(user);
  State& s = core.state_;
  const auto address = static_cast<std::uint32_t>(address64);
  const Record& r = core.records_[address >> 1];
  // The hook has come near the end of its span: the bases move on.
  if (static_cast<std::uint32_t>(s.counts) >= State::kSpan / 2) s.rebase(s.cycles());
  const Cycles now = s.cycles() - (address == s.last->fallthrough);
  if (now < s.check_at && (r.size_flags & s.fast_mask & ~(0xFFU << kCheckShift)) == size) {
    core.checked_block(address, size, now, r);
    return;
  }
  core.slow_block(address, size);
}

// The checks of a block that needs nothing else of the slow path; counted
// as on the fast path when none faults.
void Core::checked_block(std::uint32_t address, std::uint32_t size, Cycles now, const Record& r) {
  hook_block_ = address;
  State& s = state_;
  settle();  // before the time changes
  s.set_cycles(now);
  set_fallthrough(kNoFallthrough);
  if (run_checks(address, block_at(address, size), false)) return;
  s.access_time = now;
  s.set_cycles(now + r.cycles());
  s.add_instructions(r.instructions());
  set_fallthrough(r.fallthrough);
  s.block_address = address;
  s.block_size = size;
}

void Core::slow_block(std::uint32_t address, std::uint32_t size) {
  settle();
  hook_block_ = address;
  if (quiet_) return;
  if (undo_.pending) apply_undo();
  State& s = state_;
  if (s.basepri_written) {
    s.basepri_written = false;
    set_reg(UC_ARM_REG_BASEPRI, reg(UC_ARM_REG_BASEPRI) & s.priority_mask);
  }
  if (s.sp_written) {
    s.sp_written = false;
    clear_sp_bits();
  }
  // FPCA set for a block under ASPEN = 0: this is that block, looked up
  // again (no boundary in between: nothing may see the FPCA set), or the
  // block after it.
  const bool fake_block = s.fp_fake_fpca == 1;
  if (fake_block) {
    s.fp_fake_fpca = 2;
    attention();  // the next block clears it
  } else if (s.fp_fake_fpca == 2) {
    clear_fake_fpca();
  }
  // The next piece of a block split for a check: accounted with the block,
  // no boundary; its first instruction is checked now.
  if ((s.continuation & 1U) == 0) {
    const bool next_piece = address == s.continuation && s.block_address == s.continuation_of;
    s.continuation = 1;
    if (next_piece) {
      const Block& rest = block_at(address, size);
      if ((rest.check_kinds & s.checks_active) != 0 && run_checks(address, rest, true)) return;
      // This piece split again: the one after it follows.
      if (const auto it = splits_.find(address); it != splits_.end() && it->second.piece == size) {
        s.continuation = address + size;
        s.continuation_of = s.block_address;
        attention();
      }
      return;
    }
  }
  // A block run in pieces: only the hook that starts the next piece, right
  // where the last one stopped, is one of them (a branch back into the
  // block's range later is a block of its own).
  const bool piece = address == stops_.piece_at && address >= stops_.split.start &&
                     address < stops_.split.start + stops_.split.size;
  stops_.piece_at = 1;
  if (!piece) {
    stops_.split = {};
  } else if (address != stops_.split.start) {
    // The rest: accounted, with its boundary, when the block started.
    if (s.fp_lazy && s.fp_enabled && block_at(address, size).has_floating_point)
      client_.fp_reached(address);
    if (debugging()) debug_stops(address, size);
    return;
  } else {
    size = stops_.split.size;  // the first piece is accounted as the whole block
  }
  if (coverage_on_ && (s.fallthrough & 1U) == 0 &&
      (branch_pending_ != 0 || (record(address).flags() & kAwaited) != 0))
    resolve_branch(address);
  if (address == s.fallthrough) s.set_cycles(s.cycles() - kBranchRefill);  // not taken
  set_fallthrough(kNoFallthrough);
  if (!fake_block && (s.cycles() >= s.deadline || s.attention) && client_.boundary(address)) {
    stops_.first_block = false;
    return;
  }
  if ((record(address).flags() & kProbe) != 0 && client_.probes(address)) {
    stop();
    return;
  }
  if (debugging() && debug_stops(address, size)) return;
  // The first piece of a block split for a check is accounted as the block.
  const auto split = splits_.find(address);
  const bool first_piece = split != splits_.end() && split->second.piece == size;
  const Block& b = block_at(address, first_piece ? split->second.whole : size);
  const Block& checked = first_piece ? block_at(address, size) : b;
  // Hooks just added for this block's instructions: its translation, made
  // without them, is dropped and the block runs from a new one.
  if (!hooks_to_translate_.empty()) {
    stop();
    return;
  }
  // CPACR denies CP10/CP11 (its reset state): a floating-point instruction
  // is a UsageFault (NOCP) taken before it executes. First in the block, the
  // fault is taken here as an interrupt is; further in, the run stops and
  // goes again up to that instruction only.
  if (b.has_floating_point && (s.fast_mask & (std::uint32_t{kFloatingPoint} << 16)) != 0) {
    if (!s.fp_enabled) {
      if (b.fp_offset != 0) {
        run_up_to(address, b.fp_offset);
        return;
      }
      if (client_.fp_reached(address)) return;
    } else if (fp_context(address, b)) {
      return;
    }
  }
  if (b.has_fixed_to_float && convert_fixed(address, b)) return;
  if (b.writes_basepri && s.priority_mask != 0xFF) {
    s.basepri_written = true;
    attention();
  }
  if (b.sp_fix_after) {
    s.sp_written = true;
    attention();
  }
  if (b.writes_control && s.fp_default != 0) {  // it may clear FPCA
    s.fp_new_context = true;
    refresh_fp_trap();
  }
  if ((checked.check_kinds & s.checks_active) != 0 && !piece && run_checks(address, checked, false))
    return;
  std::uint32_t inside = 0;
  if (b.loop != LoopKind::None && fast_loops_ && stops_.split.size == 0 &&
      !(debugging() && (stops_.step || breakpoint_in(address, address + size, inside)))) {
    // A stop at an instruction count: only passes that end before it.
    std::uint64_t max_passes = ~std::uint64_t{0};
    if (limit_ != kNoLimit && b.instructions != 0)
      max_passes = limit_ > s.instructions() ? (limit_ - s.instructions()) / b.instructions : 0;
    if (max_passes != 0) fast_forward(b, max_passes - 1);
  }
  account(address, b.size, b);
  if (first_piece) {
    // Never the fast path (the whole translation may come back), and the
    // next block is the next piece: looked at in the slow path.
    record(address).set(0, record(address).flags(), b.check_kinds);
    s.continuation = address + size;
    s.continuation_of = address;
    attention();
  }
}

// The run stops before the block and goes again up to `offset` into it; the
// instructions before run as a block of their own, and the rest, from the
// instruction at `offset`, as another (the costs add up to the block's).
// Unicorn translates the first piece anew, and the block whole again after.
void Core::run_up_to(std::uint32_t address, std::uint32_t offset) {
  stops_.fp_block = address;
  state_.fp_until = address + offset;
  stop();
}

// At the first floating-point instruction, before it runs (ExecuteFPCheck):
// the lazy save of the interrupted context's S0-S15 and FPSCR, pending
// since the exception entry (FPCCR.LSPACT); then, with FPCCR.ASPEN set and
// CONTROL.FPCA clear, a new context: FPSCR takes FPDSCR (its other bits read
// as zero, so flags and NZCV start clear) and FPCA is set. The emulator
// makes that new context itself with FPSCR 0, and sets FPCA whatever ASPEN
// says; the board acts only where that differs. The instructions before
// the first floating-point one in the block run first, as a block of their
// own, when they could see the difference (a load other than from a literal:
// FPCCR, FPCAR, the frame; an MRS: CONTROL).
bool Core::fp_context(std::uint32_t address, const Block& b) {
  State& s = state_;
  const bool context = s.fp_new_context || !s.fp_automatic;
  if (b.fp_offset != 0 && b.observes_before_fp && (s.fp_lazy || context)) {
    run_up_to(address, b.fp_offset);
    return true;
  }
  if (s.fp_lazy) client_.fp_reached(address);
  if (!context) return false;
  constexpr std::uint32_t kFpca = 1U << 2;
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  if (s.fp_automatic) {
    s.fp_new_context = false;
    refresh_fp_trap();
  }
  if ((control & kFpca) != 0 || s.fp_fake_fpca != 0) return false;
  if (s.fp_automatic)
    set_reg(UC_ARM_REG_FPSCR, s.fp_default);
  else
    s.fp_fake_fpca = 1;  // ASPEN = 0: FPCA only so that the emulator makes no context
  set_reg(UC_ARM_REG_CONTROL, control | kFpca);
  // The block was translated for FPCA clear: it is looked up again. An MRS
  // after the floating-point instructions must see FPCA as it is, clear
  // under ASPEN = 0: the block then runs up to it first.
  if (!s.fp_automatic && b.mrs_after_fp != 0) {
    run_up_to(address, b.mrs_after_fp);
    return true;
  }
  set_reg(UC_ARM_REG_PC, address | 1U);
  return true;
}

void Core::clear_fake_fpca() {
  constexpr std::uint32_t kFpca = 1U << 2;
  state_.fp_fake_fpca = 0;
  set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~kFpca);
}

namespace {

// The IT state in XPSR: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
std::uint32_t it_state(std::uint32_t xpsr) {
  return ((xpsr >> 25) & 3U) | ((xpsr >> 8) & 0xFCU);
}

std::uint32_t with_it_state(std::uint32_t xpsr, std::uint32_t it) {
  return (xpsr & ~((3U << 25) | (0x3FU << 10))) | (it & 3U) << 25 | (it >> 2) << 10;
}

bool condition_passed(std::uint32_t cond, std::uint32_t xpsr) {
  const bool n = (xpsr >> 31) & 1U, z = (xpsr >> 30) & 1U, c = (xpsr >> 29) & 1U,
             v = (xpsr >> 28) & 1U;
  bool result = true;
  switch (cond >> 1) {
    case 0:
      result = z;
      break;
    case 1:
      result = c;
      break;
    case 2:
      result = n;
      break;
    case 3:
      result = v;
      break;
    case 4:
      result = c && !z;
      break;
    case 5:
      result = n == v;
      break;
    case 6:
      result = !z && n == v;
      break;
    default:
      return true;  // AL
  }
  return (cond & 1U) != 0 ? !result : result;
}

}  // namespace

// VCVT from fixed-point to floating-point rounds to nearest whatever
// FPSCR.RMode says; this Unicorn rounds it in RMode. Under another mode the
// board executes the instruction itself, first in its block (the block runs
// up to it first), and goes on after it. The integer is exact in a double;
// its conversion to float rounds to nearest, the scaling by a power of two
// is exact (no fixed-point value reaches the denormals).
bool Core::convert_fixed(std::uint32_t address, const Block& b) {
  constexpr std::uint32_t kRMode = 3U << 22, kIxc = 1U << 4;
  std::uint32_t fpscr = reg(UC_ARM_REG_FPSCR);
  if ((fpscr & kRMode) == 0) return false;
  if (b.fixed_to_float_offset != 0) {
    run_up_to(address, b.fixed_to_float_offset);
    return true;
  }
  std::array<std::uint16_t, 2> hw{};
  read(address, hw.data(), 4);
  std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  bool execute = true;
  if (const std::uint32_t it = it_state(xpsr); (it & 0xFU) != 0) {
    execute = condition_passed(it >> 4, xpsr);
    const std::uint32_t next = (it & 7U) == 0 ? 0U : (it & 0xE0U) | ((it << 1) & 0x1FU);
    set_reg(UC_ARM_REG_XPSR, with_it_state(xpsr, next));
  }
  if (execute) {
    const unsigned d = ((hw[1] >> 12) & 0xFU) << 1 | ((hw[0] >> 6) & 1U);
    const bool is_unsigned = (hw[0] & 1U) != 0, wide = ((hw[1] >> 7) & 1U) != 0;
    const int fraction =
        (wide ? 32 : 16) - static_cast<int>((hw[1] & 0xFU) << 1 | ((hw[1] >> 5) & 1U));
    const std::uint32_t raw = reg(UC_ARM_REG_S0 + static_cast<int>(d));
    std::int64_t value = 0;
    if (wide)
      value = is_unsigned ? std::int64_t{raw} : std::int64_t{static_cast<std::int32_t>(raw)};
    else
      value = is_unsigned ? std::int64_t{raw & 0xFFFFU}
                          : std::int64_t{static_cast<std::int16_t>(raw & 0xFFFFU)};
    const auto exact = static_cast<double>(value);
    const auto rounded = static_cast<float>(exact);
    if (static_cast<double>(rounded) != exact) fpscr |= kIxc;
    const float result = std::ldexp(rounded, -fraction);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &result, sizeof bits);
    set_reg(UC_ARM_REG_S0 + static_cast<int>(d), bits);
    set_reg(UC_ARM_REG_FPSCR, fpscr);
  }
  State& s = state_;
  s.access_time = s.cycles();
  s.set_cycles(s.cycles() + decode(hw[0], hw[1]).cycles);
  s.add_instructions(1);
  set_fallthrough(kNoFallthrough);
  s.block_address = address;
  s.block_size = 4;
  if (coverage_on_) executed_.blocks.emplace_back(address, 4U);  // the instruction, run here
  set_reg(UC_ARM_REG_PC, (address + 4U) | 1U);
  return true;
}

void Core::account(std::uint32_t address, std::uint32_t size, const Block& b) {
  State& s = state_;
  s.access_time = s.cycles();
  s.set_cycles(s.cycles() + b.cycles + (b.ends_in_conditional_branch ? kBranchRefill : 0));
  s.add_instructions(b.instructions);
  set_fallthrough(b.ends_in_conditional_branch ? address + size : kNoFallthrough);
  s.block_address = address;
  s.block_size = size;
  if (coverage_on_) {
    count(address, size, b);
    if ((record(address).flags() & kOpenBranch) != 0) {
      branch_pending_ = address + size;  // the next block tells
      refresh_check();
    }
  }
  allow_fast(address, b);
}

void Core::set_coverage(bool on) {
  if (on == coverage_on_) return;
  // Switched on: blocks that take the fast path already are sent the slow
  // way once more, to be counted there. Switched off: no block waits.
  for (const auto& entry : blocks_) {
    Record& r = record(entry.second.address);
    constexpr std::uint8_t kCoverageFlags = kCounted | kAwaited | kOpenBranch;
    r.set(0, on ? r.flags() : static_cast<std::uint8_t>(r.flags() & ~kCoverageFlags));
  }
  if (!on) {
    open_branches_.clear();
    awaited_.clear();
    branch_pending_ = 0;
  }
  coverage_on_ = on;
  refresh_check();
}

void Core::set_flag(std::uint32_t address, std::uint8_t flag, bool on) {
  Record& r = record(address);
  // Set, the block takes the slow path from its next start on.
  r.set(on ? 0 : r.size(), static_cast<std::uint8_t>(on ? r.flags() | flag : r.flags() & ~flag));
}

void Core::await(std::uint32_t address, bool on) {
  if (on) {
    if (awaited_[address]++ == 0) set_flag(address, kAwaited, true);
    return;
  }
  const auto it = awaited_.find(address);
  if (it == awaited_.end() || --it->second != 0) return;
  awaited_.erase(it);
  set_flag(address, kAwaited, false);
}

void Core::count(std::uint32_t address, std::uint32_t size, const Block& b) {
  Record& r = record(address);
  if ((r.flags() & kCounted) != 0) return;
  executed_.blocks.emplace_back(address, size);
  r.set(r.size(), r.flags() | kCounted);
  if (b.ends_in_conditional_branch && !b.steps.empty()) add_branch(address, size, b);
}

// The branch that ends a block just counted; its unseen ways wait for the
// blocks they lead to.
void Core::add_branch(std::uint32_t address, std::uint32_t size, const Block& b) {
  Branch branch;
  branch.address = address + b.steps.back().offset;
  const std::uint32_t after = address + size, at = branch.address;
  std::uint16_t hw1 = 0, hw2 = 0;
  read(at, &hw1, 2);
  read(at + 2, &hw2, 2);
  const auto signed_bits = [](std::uint32_t v, unsigned bits) {
    const std::uint32_t sign = 1U << (bits - 1);
    return (v ^ sign) - sign;
  };
  if ((hw1 & 0xF000U) == 0xD000U && ((hw1 >> 8) & 0xFU) < 0xEU) {  // B<c> T1
    branch.target = at + 4 + signed_bits((hw1 & 0xFFU) << 1, 9);
  } else if ((hw1 & 0xF500U) == 0xB100U) {  // CBZ, CBNZ
    branch.target = at + 4 + ((hw1 >> 9 & 1U) << 6 | (hw1 >> 3 & 0x1FU) << 1);
  } else if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0xD000U) == 0x8000U &&
             ((hw1 >> 6) & 0xFU) < 0xEU) {  // B<c> T3
    const std::uint32_t imm = (hw1 >> 10 & 1U) << 20 | (hw2 >> 11 & 1U) << 19 |
                              (hw2 >> 13 & 1U) << 18 | (hw1 & 0x3FU) << 12 | (hw2 & 0x7FFU) << 1;
    branch.target = at + 4 + signed_bits(imm, 21);
  }
  // Blocks that start at different places may end in the same branch.
  const std::uint8_t ways = executed_.branches.try_emplace(branch.address, 0).first->second;
  if (ways == (kTaken | kNotTaken) || open_branches_.count(after) != 0) return;
  open_branches_[after] = branch;
  if ((ways & kNotTaken) == 0) await(after, true);
  if ((ways & kTaken) == 0) {
    if ((branch.target & 1U) == 0)
      await(branch.target, true);
    else
      set_flag(address, kOpenBranch, true);
  }
}

// A block that a way waits for, or the one after a branch of unknown
// target, starts at `next`: the block before ended in a conditional branch
// (state_.fallthrough is the address after it), which was taken unless
// `next` is that address. An exception entered or returned in between (a
// fault inside the block) leaves fallthrough odd and is not looked at.
void Core::resolve_branch(std::uint32_t next) {
  const std::uint32_t after = state_.fallthrough;
  const bool pending = branch_pending_ != 0;
  branch_pending_ = 0;
  refresh_check();
  const auto it = open_branches_.find(after);
  if (it == open_branches_.end()) return;
  const Branch branch = it->second;
  std::uint8_t& ways = executed_.branches[branch.address];
  const std::uint8_t way = next == after ? kNotTaken : kTaken;
  if ((ways & way) != 0) return;
  ways |= way;
  if (way == kNotTaken) {
    await(after, false);
  } else if ((branch.target & 1U) == 0) {
    if (next == branch.target) await(branch.target, false);
  } else if (pending) {
    set_flag(state_.block_address, kOpenBranch, false);
  }
  if (ways == (kTaken | kNotTaken)) open_branches_.erase(it);
}

const Block& Core::analysis(std::uint32_t address, std::uint32_t size) {
  CacheLine& line = cache_[(address >> 1) & (kCacheLines - 1)];
  const std::uint64_t key = std::uint64_t{address} << 32 | size;
  auto it = blocks_.find(key);
  if (it == blocks_.end()) {
    std::vector<std::uint8_t> code(size);
    uc_mem_read(uc_.get(), address, code.data(), size);
    it = blocks_.emplace(key, analyse_block(address, code.data(), size)).first;
    add_hooks(it->second);
  }
  line = {address, size, &it->second};
  return it->second;
}

std::array<std::uint32_t, 17> Core::check_regs() const {
  static constexpr std::array<int, 17> ids = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
      UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
  return regs(ids);
}

namespace {

// Whether an instruction under the IT state in XPSR executes (Armv7-M
// A7.3: the condition is ITSTATE[7:4] while ITSTATE[3:0] is not zero).
bool condition_passes(std::uint32_t xpsr) {
  const std::uint32_t it = it_state(xpsr);
  return (it & 0xFU) == 0 || condition_passed(it >> 4, xpsr);
}

constexpr std::array<int, 16> kCoreRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
constexpr std::uint32_t kUnaligned = 1U << 24;  // CFSR.UNALIGNED

}  // namespace

// The checks in force for this block, in order. One decided by the
// registers at the block's start that faults there, or one they do not
// decide, makes the run go up to that instruction only; it is then first in
// its block and checked exactly (with its IT condition). STREX with the
// monitor cleared fails there: R[d] = 1, memory untouched.
bool Core::run_checks(std::uint32_t address, const Block& b, bool in_piece) {
  State& s = state_;
  // The block runs in pieces, as for a debugger stop inside it: accounted
  // whole when it starts, its rest no boundary.
  // The block is split at the instruction for good (Unicorn keeps the
  // shortened translation): the run goes again up to it, the first piece is
  // accounted as the whole block, and the instruction starts the next
  // piece, which is no boundary and is checked first there.
  const auto up_to = [&](std::uint32_t at) {
    splits_[address] = {at - address, b.size};
    if (in_piece) {  // this piece runs again, still one of the block's
      s.continuation = address;
      s.continuation_of = s.block_address;
    }
    s.check_until = at;
    stop();
    return true;
  };
  for (const Block::Check& c : b.checks) {
    if ((c.kind & s.checks_active) == 0) continue;
    const std::uint32_t at = address + c.offset;
    // The alignment rule, always in force, splits no block: an access off a
    // base the block's start does not tell goes unchecked (splitting costs
    // a new translation of the block at every pass in this Unicorn).
    if (c.offset != 0 && !c.known) {
      if (c.kind == kCheckAlign) continue;
      return up_to(at);
    }
    // The registers the instruction reads, as it sees them: now for the
    // first instruction of a block (under its IT condition), else from the
    // registers and memory at the block's start.
    using Origin = Block::Origin;
    bool readable = true;
    const auto now = [&](std::uint8_t r) -> std::uint32_t { return reg(kCoreRegs[r & 15U]); };
    const auto from_start = [&](const Origin& o) -> std::uint32_t {
      if (o.kind == Origin::Constant) return static_cast<std::uint32_t>(o.offset);
      const std::uint32_t v = o.kind == Origin::Literal
                                  ? static_cast<std::uint32_t>(o.offset)
                                  : now(o.reg) + static_cast<std::uint32_t>(o.offset);
      if (o.kind != Origin::Load && o.kind != Origin::Literal) return v;
      const auto word = memory_word(v);
      readable = readable && word.has_value();
      return word.value_or(0);
    };
    // The IT condition of the block's first instruction: for an exclusive
    // access before it acts, for the others only once they would fault
    // (XPSR is one register read more, and most accesses are aligned).
    const auto skipped = [&] { return c.offset == 0 && !condition_passes(reg(UC_ARM_REG_XPSR)); };
    if (c.kind == kCheckExclusive && skipped()) continue;
    std::uint32_t fault = 0;
    if (c.kind == kCheckDivide) {
      const std::uint32_t d = c.offset == 0 ? now(c.divisor) : from_start(c.base);
      if (readable && d == 0) fault = 1U << 25;  // DIVBYZERO
    } else {
      const MemoryAccess& a = c.access;
      if (c.kind == kCheckExclusive) {
        if (!a.store) {  // LDREX opens the monitor: later STREX are the emulator's
          s.exclusive_cleared = false;
          refresh_checks();
          return false;
        }
        if (c.offset != 0) return up_to(at);
        std::uint16_t code = 0;
        read(at, &code, sizeof code);
        const Instruction in = decode(code, 0);
        if (a.status <= 12) set_reg(UC_ARM_REG_R0 + a.status, 1U);  // consecutive ids
        set_reg(UC_ARM_REG_PC, (at + in.size) | 1U);
        if (in_piece) unaccount_from(at);  // the rest runs as a block of its own
        s.access_time = s.cycles();
        s.set_cycles(s.cycles() + in.cycles);
        s.add_instructions(1);
        return true;
      }
      std::array<std::uint32_t, 16> r{};
      if (a.base != 15) r[a.base] = c.offset == 0 ? now(a.base) : from_start(c.base);
      if (a.index != 0xFF) r[a.index] = c.offset == 0 ? now(a.index) : from_start(c.index);
      const std::uint32_t align = a.alignment();
      if (readable && align > 1 && (access_address(a, r, at) & (align - 1U)) != 0)
        fault = kUnaligned;
    }
    if (fault == 0 || skipped()) continue;
    if (c.offset != 0) return up_to(at);
    if (in_piece) unaccount_from(at);
    return client_.trap(at, fault);
  }
  return false;
}

void Core::add_hooks(const Block& b) {
  for (const Block::Hook& h : b.hooks) {
    const std::uint32_t at = b.address + h.offset;
    CodeHook& hook = code_hooks_[at];
    if ((hook.kinds | h.kinds) == hook.kinds) continue;
    if (hook.core == nullptr) {
      hook.core = this;
      uc_hook handle = 0;
      uc_hook_add(uc_.get(), &handle, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), &hook, at,
                  at);
    }
    hook.kinds = static_cast<std::uint8_t>(hook.kinds | h.kinds);
    if ((h.kinds & Block::kHookAlign) != 0) hook.access = h.access;
    hooks_to_translate_.push_back(at);
  }
}

// Called only where a condition lets the instruction execute.
void Core::code_hook(uc_struct*, std::uint64_t address, std::uint32_t, void* user) {
  const CodeHook& hook = *static_cast<const CodeHook*>(user);
  Core& core = *hook.core;
  core.hook_block_ = 1;  // not a block hook: a stop leaves the PC here
  if (core.quiet_) return;
  if ((hook.kinds & Block::kHookSp) != 0) core.clear_sp_bits();
  if ((hook.kinds & Block::kHookAlign) != 0)
    core.check_alignment_now(static_cast<std::uint32_t>(address), hook.access);
}

// The architecture keeps SP word-aligned: a write's bits 1:0 read as zero.
void Core::clear_sp_bits() {
  for (const int id : {UC_ARM_REG_MSP, UC_ARM_REG_PSP}) {
    const std::uint32_t sp = reg(id);
    if ((sp & 3U) != 0) set_reg(id, sp & ~3U);
  }
}

// LDRD/STRD, LDM/STM, VLDR/VSTR, VLDM/VSTM off an unaligned address, from
// the registers as the instruction sees them: UsageFault (UNALIGNED) at it,
// which does not run, nor the rest of its block.
void Core::check_alignment_now(std::uint32_t at, const MemoryAccess& a) {
  std::array<std::uint32_t, 16> r{};
  r[a.base & 15U] = reg(kCoreRegs[a.base & 15U]);
  if (a.index != 0xFF) r[a.index & 15U] = reg(kCoreRegs[a.index & 15U]);
  const std::uint32_t address = access_address(a, r, at);
  if ((address & (a.alignment() - 1U)) == 0) return;
  // The emulator keeps the IT state out of XPSR here: the block's own IT
  // instruction tells it (a block entered part-way through an IT block by
  // an exception return is not followed).
  const Block* b = current_block();
  std::uint32_t it = 0;
  for (std::size_t i = 0; b != nullptr && i < b->steps.size(); ++i) {
    const std::uint32_t pc = b->address + b->steps[i].offset;
    if (pc == at) break;
    std::uint16_t code = 0;
    read(pc, &code, sizeof code);
    if ((code & 0xFF00U) == 0xBF00U && (code & 0xFU) != 0)
      it = code & 0xFFU;
    else if (it != 0)
      it = (it & 7U) == 0 ? 0U : (it & 0xE0U) | ((it << 1) & 0x1FU);
  }
  if (it != 0) set_reg(UC_ARM_REG_XPSR, with_it_state(reg(UC_ARM_REG_XPSR), it));
  unaccount_from(at);
  client_.trap(at, kUnaligned);
  save_undo(at, a, address);
}

void Core::save_undo(std::uint32_t at, const MemoryAccess& a, std::uint32_t address) {
  std::array<std::uint16_t, 2> hw{};
  read(at, hw.data(), 4);
  Undo& u = undo_;
  const std::uint16_t written = written_registers(hw[0], hw[1]).registers;
  u.registers = static_cast<std::uint16_t>(written & 0x7FFFU);
  for (unsigned r = 0; r < 15; ++r)
    if ((unsigned{u.registers} >> r) & 1U) u.values[r] = reg(kCoreRegs[r]);
  u.fp = a.kind == AccessKind::Extension && !a.store;
  for (std::size_t d = 0; u.fp && d < u.doubles.size(); ++d)
    uc_reg_read(uc_.get(), UC_ARM_REG_D0 + static_cast<int>(d), &u.doubles[d]);
  u.memory.assign(a.store ? a.bytes : 0U, 0);
  u.address = address;
  // An LDM that loads the PC would branch past the handler: the word it
  // takes for the PC reads as the handler's address until then.
  const bool loads_pc = !a.store && (written & 0x8000U) != 0;
  if (loads_pc) {
    u.address = address + a.bytes - 4U;
    u.memory.assign(4, 0);
  }
  if (!u.memory.empty() && !read(u.address, u.memory.data(), u.memory.size())) u.memory.clear();
  if (loads_pc && !u.memory.empty()) {
    const std::uint32_t handler = reg(UC_ARM_REG_PC) | 1U;
    write(u.address, &handler, sizeof handler);
  }
  u.pending = true;
  attention();
}

void Core::apply_undo() {
  Undo& u = undo_;
  u.pending = false;
  for (unsigned r = 0; r < 15; ++r)
    if ((unsigned{u.registers} >> r) & 1U) set_reg(kCoreRegs[r], u.values[r]);
  for (std::size_t d = 0; u.fp && d < u.doubles.size(); ++d)
    uc_reg_write(uc_.get(), UC_ARM_REG_D0 + static_cast<int>(d), &u.doubles[d]);
  if (!u.memory.empty()) write(u.address, u.memory.data(), u.memory.size());
}

// The instruction at `at` and those after it in the block accounted last
// did not run: their counts come off.
void Core::unaccount_from(std::uint32_t at) {
  settle();
  const Block* b = current_block();
  if (b == nullptr) return;
  for (std::size_t i = 0; i < b->steps.size(); ++i) {
    if (b->address + b->steps[i].offset != at) continue;
    state_.add_instructions(0 - std::uint64_t{b->steps.size() - i});
    state_.set_cycles(state_.cycles() - b->cycles + b->steps[i].cycles_before -
                      (b->ends_in_conditional_branch ? kBranchRefill : 0));
    set_fallthrough(kNoFallthrough);
    return;
  }
}

std::optional<std::uint32_t> Core::faulting_access(std::uint32_t fault_address) {
  settle();
  const Block* b = current_block();
  if (b == nullptr) return std::nullopt;
  const auto now = check_regs();
  std::array<std::uint32_t, 16> r{};
  std::copy_n(now.begin(), 16, r.begin());
  for (std::size_t i = 0; i < b->steps.size(); ++i) {
    const std::uint32_t at = b->address + b->steps[i].offset;
    std::uint16_t code[2] = {0, 0};
    read(at, code, sizeof code);
    const auto a = decode_access(code[0], code[1]);
    if (!a) continue;
    const std::uint32_t first = access_address(*a, r, at);
    if (fault_address - first >= a->bytes) continue;
    unaccount_from(at);  // it and what follows it did not run
    return at;
  }
  return std::nullopt;
}

// Skip whole passes of a countdown or halt loop up to the next moment
// something else can happen; the final passes run on the core as usual.
//
// Passes are skipped only while they start before the deadline, so the first
// pass starting at or after it is a block boundary exactly where the
// pass-by-pass run would take the event too.
void Core::fast_forward(const Block& b, std::uint64_t max_passes) {
  State& s = state_;
  if (s.deadline <= s.cycles()) return;
  const Cycles budget = s.deadline - s.cycles() - 1;
  if (b.loop == LoopKind::Countdown) {
    const int reg_id = UC_ARM_REG_R0 + b.countdown_register;
    const std::uint32_t r = reg(reg_id);
    const std::uint64_t remaining = r == 0 ? (std::uint64_t{1} << 32) : r;  // passes left
    const Cycles pass = b.cycles + kBranchRefill;
    const std::uint64_t k = std::min<std::uint64_t>({remaining - 1, budget / pass, max_passes});
    if (k == 0) return;
    set_reg(reg_id, static_cast<std::uint32_t>(remaining - k));
    s.set_cycles(s.cycles() + k * pass);
    s.add_instructions(k * b.instructions);
  } else if (b.loop == LoopKind::Halt) {
    const std::uint64_t k = std::min<std::uint64_t>(budget / b.cycles, max_passes);
    s.set_cycles(s.cycles() + k * b.cycles);
    s.add_instructions(k * b.instructions);
  }
}

void Core::interrupt_hook(uc_struct*, std::uint32_t intno, void* user) {
  Core& core = *static_cast<Core*>(user);
  core.hook_block_ = 1;  // not a block hook: the PC is the emulator's
  // An exception entry or return must see FPCA as it is.
  if (core.state_.fp_fake_fpca != 0) core.clear_fake_fpca();
  core.client_.core_exception(intno);
}

bool Core::unmapped_hook(uc_struct*, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* user) {
  auto* core = static_cast<Core*>(user);
  core->unmapped_address_ = static_cast<std::uint32_t>(address);
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  std::string text = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                     " bytes at " + hex(static_cast<std::uint32_t>(address));
  if (write) text += " (value " + hex(static_cast<std::uint32_t>(value)) + ")";
  text += type == UC_MEM_WRITE_PROT ? ": flash is not writable by the bus"
                                    : ": nothing is mapped there";
  // Reported by the client when the access does not become a precise
  // BusFault (the run stops with the error at once).
  core->unmapped_text_ = std::move(text);
  return false;
}

}  // namespace vboard
