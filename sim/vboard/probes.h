// Probes: code called when execution enters a function (reaches its first
// instruction from outside it: a call, a tail call, an exception entry; not
// a loop back to its start), or when such an entry returns to the caller
// (LR at entry, with the stack back at its entry depth). Tools and tests use
// them to look at the machine at a point of the firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "elf_image.h"

namespace vboard {

class Board;

class Probes {
 public:
  using Probe = std::function<void(Board&)>;
  // Probe points are marked in the core, which asks at_block only there.
  Probes(Core& core, const ElfImage& image) : core_(core), image_(image) {}

  void on_enter(std::uint32_t address, Probe probe);
  void on_return(std::uint32_t address, Probe probe);
  bool any() const { return !probes_.empty(); }
  void reset();
  // At the start of the block at `address`, before it runs.
  void at_block(std::uint32_t address, Board& board);

  // The return watches armed and the last block seen, for snapshots.
  auto save() const { return std::make_tuple(watches_, last_address_, last_cycles_); }
  template <class State>
  void restore(const State& state) {
    std::tie(watches_, last_address_, last_cycles_) = state;
  }

 private:
  struct ReturnWatch {
    std::uint32_t address;
    std::uint32_t sp;
    std::size_t probe;
  };
  void note_extent(std::uint32_t address);

  Core& core_;
  const ElfImage& image_;
  std::vector<Probe> probes_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> enter_;
  std::unordered_map<std::uint32_t, std::uint32_t> extent_;             // entry -> end of function
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> return_;  // by entry
  std::vector<ReturnWatch> watches_;
  std::uint32_t last_address_ = 1;
  Cycles last_cycles_ = kNever;
};

}  // namespace vboard
