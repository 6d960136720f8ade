#include "probes.h"

#include <optional>

namespace vboard {

void Probes::on_enter(std::uint32_t address, Probe probe) {
  probes_.push_back(std::move(probe));
  enter_[address & ~1U].push_back(probes_.size() - 1);
  note_extent(address & ~1U);
  core_.mark_probe(address);
}

void Probes::on_return(std::uint32_t address, Probe probe) {
  probes_.push_back(std::move(probe));
  return_[address & ~1U].push_back(probes_.size() - 1);
  note_extent(address & ~1U);
  core_.mark_probe(address);
}

void Probes::note_extent(std::uint32_t address) {
  const Symbol* s = image_.symbol_at(address);
  extent_[address] =
      s != nullptr && s->value == address && s->size != 0 ? address + s->size : address + 2;
}

void Probes::reset() {
  watches_.clear();
  last_address_ = 1;
  last_cycles_ = kNever;
}

void Probes::at_block(std::uint32_t address, Board& board) {
  // A block restarted after a stop must not fire its probes twice.
  if (address == last_address_ && core_.cycles() == last_cycles_) return;
  last_address_ = address;
  last_cycles_ = core_.cycles();
  if (!watches_.empty()) {
    std::optional<std::uint32_t> sp;  // read only where a watch waits
    for (std::size_t i = 0; i < watches_.size();) {
      if (watches_[i].address == address && !sp) sp = core_.reg(UC_ARM_REG_SP);
      if (watches_[i].address == address && *sp >= watches_[i].sp) {
        const std::size_t p = watches_[i].probe;
        watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
        probes_[p](board);
      } else {
        ++i;
      }
    }
  }
  const auto extent = extent_.find(address);
  if (extent == extent_.end()) return;
  // Coming from inside the function: a loop back to its first instruction.
  const std::uint32_t from = core_.block_address();
  if (from >= address && from < extent->second) return;
  if (const auto it = enter_.find(address); it != enter_.end())
    for (const std::size_t p : it->second) probes_[p](board);
  if (const auto it = return_.find(address); it != return_.end()) {
    const std::uint32_t lr = core_.reg(UC_ARM_REG_LR) & ~1U, sp = core_.reg(UC_ARM_REG_SP);
    for (const std::size_t p : it->second) watches_.push_back({lr, sp, p});
    core_.mark_probe(lr);
  }
}

}  // namespace vboard
