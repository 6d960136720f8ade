// Cycle costs of Thumb-2 code on the Cortex-M4, by instruction class, from
// the processor's technical reference manual (instruction timings, and the
// FPU's for floating point). Where the manual gives a range the lower bound
// is taken, so that a wait that lasts long enough here lasts long enough on
// the chip: P, the pipeline refill after a taken branch, counts 1 cycle;
// divides count 2; neighbouring single loads and stores pipeline to 1 cycle.
// Instructions inside an IT block count 1 cycle each (a skipped one costs
// that, an executed one at least that).
//
// The board works these figures out once per translation block.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard {

inline constexpr std::uint32_t kBranchRefill = 1;  // P, lower bound

struct Instruction {
  std::uint8_t size = 2;            // bytes
  std::uint8_t cycles = 1;          // not counting the refill of a taken conditional branch
  bool floating_point = false;      // a coprocessor 10/11 instruction, gated by CPACR
  bool conditional_branch = false;  // B<c>, CBZ, CBNZ: costs kBranchRefill more when taken
  bool branch = false;              // writes the PC
  bool load_store_single = false;   // pipelines with a neighbouring one
  bool it = false;                  // an IT instruction
  bool sp_unknown = false;          // writes SP in a way not followed statically
  std::int32_t sp_delta = 0;        // change of SP when it is followed
};

// hw2 is ignored for 16-bit instructions.
bool is_wide(std::uint16_t hw1);
Instruction decode(std::uint16_t hw1, std::uint16_t hw2);

// Tight loops the board can run in closed form.
enum class LoopKind : std::uint8_t {
  None,
  Countdown,  // NOPs and one "subs rN, #1", closed by "bne" to the block start
  Halt,       // "b ." : a branch to itself
};

struct Block {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t cycles = 0;  // all instructions, branch refill of a taken conditional excluded
  std::uint32_t instructions = 0;
  bool ends_in_conditional_branch = false;
  bool has_floating_point = false;
  std::uint32_t fp_offset = 0;  // of the first floating-point instruction, if any
  // Where the board does floating-point work of its own (a lazy save, a new
  // context from FPDSCR, a conversion the emulator rounds otherwise):
  // before the first floating-point instruction, a load (not from a
  // literal) or an MRS, which could see FPCCR, FPCAR, the frame or CONTROL
  // change;
  // the first MRS after it; an MSR to CONTROL anywhere; VCVT from
  // fixed-point to floating-point, and the offset of the first.
  bool observes_before_fp = false;
  std::uint32_t mrs_after_fp = 0;  // offset, 0: none
  bool writes_control = false;
  bool writes_basepri = false;  // MSR BASEPRI or BASEPRI_MAX
  bool has_fixed_to_float = false;
  std::uint32_t fixed_to_float_offset = 0;
  std::int32_t sp_lowest = 0;  // lowest SP offset from entry reached inside the block
  bool sp_unknown = false;
  LoopKind loop = LoopKind::None;
  int countdown_register = -1;
  // Per instruction: offset from the block start and cycles before it.
  struct Step {
    std::uint16_t offset;
    std::uint32_t cycles_before;
  };
  std::vector<Step> steps;
};

// VCVT.F32.<S|U><16|32> Sd, Sd, #fbits (between floating-point and
// fixed-point, from fixed-point).
bool is_fixed_to_float(std::uint16_t hw1, std::uint16_t hw2);

Block analyse_block(std::uint32_t address, const std::uint8_t* code, std::uint32_t size);

}  // namespace vboard
