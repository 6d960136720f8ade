#include "bus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "register_names.h"

namespace vboard {
namespace mm = memory_map;
namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

constexpr std::uint32_t kSlot = 0x400;
// Units beyond the APB/AHB1 space: USB OTG FS, DCMI, CRYP, HASH and RNG on
// AHB2, the FMC's control registers on AHB3. No model; mapped so that an
// access to them is named.
constexpr std::uint32_t kAhb2 = 0x50000000U, kAhb2Size = 0x00060C00U;
constexpr std::uint32_t kFmcRegisters = 0xA0000000U, kFmcRegistersSize = 0x1000U;
constexpr bool beyond_apb_ahb1(std::uint32_t address) {
  return (address >= kAhb2 && address - kAhb2 < kAhb2Size) ||
         (address >= kFmcRegisters && address - kFmcRegisters < kFmcRegistersSize);
}

}  // namespace

Bus::Bus(Core& core, bool fault_on_unmapped, std::function<void(std::string)> report)
    : core_(core),
      fault_on_unmapped_(fault_on_unmapped),
      report_(std::move(report)),
      slots_(mm::kPeripheralsSize / kSlot, -1) {}

void Bus::reset() {
  pending_fault_ = false;
  unmodelled_counts_.clear();
  for (const PeripheralRow& r : table_) r.unit->reset();
  drive_irq_lines();
}

void Bus::drive_irq_lines() {
  for (const PeripheralRow& r : table_) r.unit->drive_irq_lines();
}

void Bus::line_changed(const IrqLine& line) {
  if (line.level())
    asserted_.push_back(&line);
  else
    asserted_.erase(std::find(asserted_.begin(), asserted_.end(), &line));
}

void Bus::attach(SystemControl& scs, const Rcc& rcc, std::vector<PeripheralRow> table) {
  scs_ = &scs;
  rcc_ = &rcc;
  table_ = std::move(table);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const PeripheralRow& r = table_[i];
    if (r.base >= mm::kPeripherals && r.base - mm::kPeripherals < mm::kPeripheralsSize) {
      if (r.base - mm::kPeripherals + r.size > mm::kPeripheralsSize || r.base % kSlot != 0 ||
          r.size % kSlot != 0)
        throw std::logic_error(std::string(r.name) + ": not on 1 KiB slots of peripheral space");
      for (std::uint32_t a = r.base; a < r.base + r.size; a += kSlot)
        slots_[(a - mm::kPeripherals) / kSlot] = static_cast<std::int16_t>(i);
    } else {
      // Few units sit elsewhere (system memory, the PPB): looked up in turn.
      elsewhere_.push_back(i);
    }
    if (r.unit->timed() && std::none_of(timed_.begin(), timed_.end(),
                                        [&](const Gated& g) { return g.unit == r.unit; }))
      timed_.push_back(gated(i));
    gates_.push_back(gated(i));
    if (r.line_count > 0) {
      for (std::size_t line = 0; line < r.line_count; ++line)
        r.unit->wire_irq_line(*this, static_cast<unsigned>(line), Nvic::Irq0 + r.lines[line].irq,
                              i);
    } else if (r.irq >= 0) {
      r.unit->wire_irq_line(*this, 0, Nvic::Irq0 + r.irq, i);
    }
  }
  drive_irq_lines();
  const auto region = [&](std::uint32_t at, std::uint32_t size) {
    regions_.push_back(std::make_unique<Region>(Region{this, at}));
    core_.map_mmio(at, size, mmio_read, mmio_write, regions_.back().get());
  };
  region(mm::kPeripherals, mm::kPeripheralsSize);
  region(mm::kPeripheralBitBand, mm::kPeripheralsSize * 32);
  region(mm::kSramBitBand, mm::kSramBitBandSize);
  region(mm::kPpb, SystemControl::kBase - mm::kPpb);
  region(SystemControl::kBase, 0x1000);
  region(SystemControl::kBase + 0x1000, mm::kPpb + mm::kPpbSize - SystemControl::kBase - 0x1000);
  region(kAhb2, kAhb2Size);
  region(kFmcRegisters, kFmcRegistersSize);
  // Units outside the spaces above get 1 KiB pages of their own (units
  // that share a page, one mapping).
  std::vector<std::uint32_t> pages;
  for (const std::size_t i : elsewhere_) {
    const PeripheralRow& r = table_[i];
    if (r.base >= mm::kPpb) continue;
    for (std::uint32_t page = r.base & ~(kSlot - 1); page < r.base + r.size; page += kSlot) {
      if (std::find(pages.begin(), pages.end(), page) != pages.end()) continue;
      pages.push_back(page);
      region(page, kSlot);
    }
  }
}

std::uint64_t Bus::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* user) {
  const auto* region = static_cast<const Region*>(user);
  return region->bus->read(region->base + static_cast<std::uint32_t>(offset), size);
}

void Bus::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value,
                     void* user) {
  const auto* region = static_cast<const Region*>(user);
  region->bus->write(region->base + static_cast<std::uint32_t>(offset),
                     static_cast<std::uint32_t>(value), size);
}

const PeripheralRow* Bus::row(std::uint32_t address) const {
  if (address >= mm::kPeripherals && address - mm::kPeripherals < mm::kPeripheralsSize) {
    const std::int16_t i = slots_[(address - mm::kPeripherals) / kSlot];
    return i < 0 ? nullptr : &table_[static_cast<std::size_t>(i)];
  }
  for (const std::size_t i : elsewhere_)
    if (address >= table_[i].base && address - table_[i].base < table_[i].size) return &table_[i];
  return nullptr;
}

bool Bus::clocked(const PeripheralRow& r) const {
  return r.enable_bit == 0 || rcc_->clock_enabled(r.clock, r.enable_bit);
}

namespace {
// The SRAM byte and bit a word of its bit-band alias stands for.
struct BandBit {
  std::uint32_t byte;
  unsigned bit;
};
BandBit sram_band_bit(std::uint32_t address) {
  const std::uint32_t offset = address - mm::kSramBitBand;
  return {mm::kSram + (offset >> 5), (offset >> 2) & 7U};
}
bool in_sram_band(std::uint32_t address) {
  return address >= mm::kSramBitBand && address - mm::kSramBitBand < mm::kSramBitBandSize;
}
}  // namespace

std::uint32_t Bus::read(std::uint32_t address, unsigned size) {
  if (in_sram_band(address)) {
    const BandBit b = sram_band_bit(address);
    std::uint8_t byte = 0;
    if (b.byte - mm::kSram >= mm::kSramSize || !core_.read(b.byte, &byte, 1)) {
      no_model(b.byte, Access::Read, 1, true);
      return 0;
    }
    return (std::uint32_t{byte} >> b.bit) & 1U;
  }
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000)
    return scs_->read(address - SystemControl::kBase, size);
  if (address >= mm::kPpb) {
    if (const PeripheralRow* r = row(address)) return read_unit(*r, address, size);
    no_model(address, Access::Read, size, false);  // ITM, DWT, FPB, TPIU
    return 0;
  }
  if (beyond_apb_ahb1(address)) {
    no_model(address, Access::Read, size, true);
    return 0;
  }
  if (address >= mm::kPeripheralBitBand) {
    const std::uint32_t offset = address - mm::kPeripheralBitBand;
    const std::uint32_t byte = mm::kPeripherals + (offset >> 5), bit = (offset >> 2) & 7U;
    const std::uint32_t word = byte & ~3U, shift = 8U * (byte & 3U) + bit;
    return (read(word, 4) >> shift) & 1U;
  }
  if (const PeripheralRow* r = row(address)) return read_unit(*r, address, size);
  no_model(address, Access::Read, size, true);
  return 0;
}

std::uint32_t Bus::read_unit(const PeripheralRow& r, std::uint32_t address, unsigned size) {
  if (!clocked(r)) {
    report_("read of " + std::string(r.unit->name()) + " at " + hex(address) +
            " while its clock is off (reads as 0)");
    return 0;
  }
  const std::uint32_t value = r.unit->read(address - r.base, size);
  r.unit->drive_irq_lines();
  return value;
}

void Bus::write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (in_sram_band(address)) {
    // One byte read, changed in one bit and written back, as the bus
    // matrix does it.
    const BandBit b = sram_band_bit(address);
    std::uint8_t byte = 0;
    if (b.byte - mm::kSram >= mm::kSramSize || !core_.read(b.byte, &byte, 1)) {
      no_model(b.byte, Access::Write, 1, true);
      return;
    }
    const auto mask = static_cast<std::uint8_t>(1U << b.bit);
    byte = static_cast<std::uint8_t>((value & 1U) ? (byte | mask) : (byte & ~mask));
    core_.write(b.byte, &byte, 1);
    return;
  }
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000) {
    scs_->write(address - SystemControl::kBase, value, size);
    return;
  }
  if (address >= mm::kPpb) {
    if (const PeripheralRow* r = row(address)) return write_unit(*r, address, value, size);
    no_model(address, Access::Write, size, false);
    return;
  }
  if (beyond_apb_ahb1(address)) {
    no_model(address, Access::Write, size, true);
    return;
  }
  if (address >= mm::kPeripheralBitBand) {
    // The bus matrix turns a bit-band write into a read-modify-write.
    const std::uint32_t offset = address - mm::kPeripheralBitBand;
    const std::uint32_t byte = mm::kPeripherals + (offset >> 5), bit = (offset >> 2) & 7U;
    const std::uint32_t word = byte & ~3U, shift = 8U * (byte & 3U) + bit;
    const auto current = peek(word);
    if (!current) {
      no_model(word, Access::Write, 4, true);
      return;
    }
    write(word, (value & 1U) ? (*current | 1U << shift) : (*current & ~(1U << shift)), 4);
    return;
  }
  if (const PeripheralRow* r = row(address)) return write_unit(*r, address, value, size);
  no_model(address, Access::Write, size, true);
}

void Bus::write_unit(const PeripheralRow& r, std::uint32_t address, std::uint32_t value,
                     unsigned size) {
  if (!clocked(r)) {
    report_("write of " + hex(value) + " to " + std::string(r.unit->name()) + " at " +
            hex(address) + " while its clock is off (ignored)");
    return;
  }
  r.unit->write(address - r.base, value, size);
  r.unit->drive_irq_lines();
}

std::optional<std::uint32_t> Bus::peek(std::uint32_t address) const {
  if (in_sram_band(address)) {
    const BandBit b = sram_band_bit(address & ~3U);
    std::uint8_t byte = 0;
    if (core_.debug_read(b.byte, &byte, 1) != 1 || b.byte - mm::kSram >= mm::kSramSize)
      return std::nullopt;
    return (std::uint32_t{byte} >> b.bit) & 1U;
  }
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000)
    return scs_->peek((address - SystemControl::kBase) & ~3U);
  if (address >= mm::kPeripheralBitBand &&
      address - mm::kPeripheralBitBand < mm::kPeripheralsSize * 32) {
    const std::uint32_t offset = address - mm::kPeripheralBitBand;
    const std::uint32_t byte = mm::kPeripherals + (offset >> 5), bit = (offset >> 2) & 7U;
    const auto word = peek(byte & ~3U);
    if (!word) return std::nullopt;
    return (*word >> (8U * (byte & 3U) + bit)) & 1U;
  }
  if (const PeripheralRow* r = row(address)) return r->unit->peek((address - r->base) & ~3U);
  return std::nullopt;
}

bool Bus::debug_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (!peek(address & ~3U)) return false;
  std::uint32_t target = address;
  if (address >= mm::kPeripheralBitBand && address < mm::kPpb)
    target = mm::kPeripherals + ((address - mm::kPeripheralBitBand) >> 5);
  if (const PeripheralRow* r = row(target); r != nullptr && !clocked(*r)) return false;
  write(address, value, size);
  return true;
}

Bus::Gated Bus::gated(std::size_t row) const {
  const PeripheralRow& r = table_[row];
  const std::uint32_t* enable = r.enable_bit == 0 ? nullptr : rcc_->enable_register(r.clock);
  return {r.unit, enable, r.enable_bit, row};
}

void Bus::rebuild_clocked() const {
  const Rcc::State& s = rcc_->state();
  enables_ = {s.ahb1enr, s.ahb2enr, s.ahb3enr, s.apb1enr, s.apb2enr};
  enables_seen_ = true;
  clocked_timed_.clear();
  for (const Gated& g : timed_)
    if (g.clocked()) clocked_timed_.push_back(g.unit);
}

void Bus::advance(Cycles now) {
  scs_->systick().advance(now);
  refresh_clocked();
  // In the table's order: what a unit's time moves in a unit before it goes
  // through the bus (a DMA stream's access), which drives that one's lines.
  for (Peripheral* unit : clocked_timed_) {
    unit->advance(now);
    unit->drive_irq_lines();
  }
}

Cycles Bus::next_event() const {
  Cycles next = scs_->systick().next_event();
  refresh_clocked();
  for (const Peripheral* unit : clocked_timed_) next = std::min(next, unit->next_event());
  return next;
}

template <typename F>
void Bus::each_asserted_line(F f) const {
  for (const IrqLine* line : asserted_)
    if (gates_[line->row()].clocked() && f(line->input())) return;
}

void Bus::update_irq_lines(Nvic& nvic) const {
  each_asserted_line([&](int exc) {
    if (!nvic.active(exc)) nvic.set_pending(exc);
    return false;
  });
}

bool Bus::irq_asserted() const {
  bool any = false;
  each_asserted_line([&](int) { return any = true; });
  return any;
}

void Bus::no_model(std::uint32_t address, Access access, unsigned size, bool fault) {
  if (register_at(address)) {
    // A unit of the chip without a model here: the chip would answer.
    if (unmodelled_ == Unmodelled::Warn) {
      UnmodelledCount& count = unmodelled_counts_[address & ~3U];
      ++(access == Access::Read ? count.reads : count.writes);
      return;
    }
    const std::string text = describe_address(address) + ": not modelled (" +
                             (access == Access::Read ? "read" : "write") + ")";
    stop_ ? stop_(text) : report_(text);
    return;
  }
  report_(std::string(access == Access::Read ? "read" : "write") + " of " + std::to_string(size) +
          " bytes at " + hex(address) + ": no model covers this address");
  if (fault && fault_on_unmapped_) {
    pending_fault_ = true;
    core_.attention();
  }
}

// Counted at the register that asked for it (Warn), or the end of the run.
void Bus::unmodelled_feature(std::string_view feature, std::uint32_t address,
                             std::string_view detail) {
  if (unmodelled_ == Unmodelled::Warn) {
    ++unmodelled_counts_[address & ~3U].writes;
    return;
  }
  const std::string text = std::string(feature) + ": not modelled (" + std::string(detail) + ", " +
                           describe_address(address) + ")";
  stop_ ? stop_(text) : report_(text);
}

void Bus::unimplemented(std::string_view unit, std::uint32_t offset, Access access,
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
  report_(buf);
}

}  // namespace vboard
