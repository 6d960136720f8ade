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

#include "thumb_access.h"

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
  // Writes SP with a value whose bits 1:0 may be set (MOV, ADD, SUB, a load,
  // MSR MSP/PSP), which the architecture forces to zero and Unicorn keeps.
  bool sp_unaligned = false;
  std::int32_t sp_delta = 0;  // change of SP when it is followed
};

// hw2 is ignored for 16-bit instructions.
bool is_wide(std::uint16_t hw1);
Instruction decode(std::uint16_t hw1, std::uint16_t hw2);

// What a block holds that the board checks before it runs, as bits.
enum CheckKind : std::uint8_t {
  kCheckDivide = 1,     // SDIV, UDIV: DIVBYZERO with CCR.DIV_0_TRP
  kCheckAlignTrap = 2,  // LDR/STR of halfwords and words: UNALIGNED with CCR.UNALIGN_TRP
  // LDRD/STRD, LDM/STM, VLDR/VSTR, VLDM/VSTM: UNALIGNED always. Not off SP,
  // whose bits 1:0 are zero on the architecture, with word offsets.
  kCheckAlign = 4,
  kCheckExclusive = 8,  // LDREX, STREX: the local monitor, cleared by exceptions
};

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
  // Instructions that a trap or the alignment rule can fault (CheckKind
  // bits), in order, and whether the registers at the block's start decide
  // each (its base, index or divisor not written before it in the block,
  // or written only by multiples of 4 for an alignment check; not inside an
  // IT block).
  // Where a register's value at an instruction comes from: R[reg] at the
  // block's start plus offset, the word at that address in memory at the
  // block's start (no store before it in the block), a value with the word
  // alignment of R[reg] + offset, a constant (offset), the literal word at
  // address offset, or nothing the start tells.
  struct Origin {
    enum Kind : std::uint8_t { Start, Load, Aligned, Constant, Literal, Unknown };
    Kind kind = Start;
    std::uint8_t reg = 0;
    std::uint32_t offset = 0;  // modulo 2^32
  };
  struct Check {
    std::uint16_t offset;
    std::uint8_t kind;
    bool known;
    Origin base, index;   // of the access's base and index, or the divisor (base)
    MemoryAccess access;  // decoded once (not for divides)
    std::uint8_t divisor = 0xFF;
  };
  std::vector<Check> checks;
  std::uint8_t check_kinds = 0;
  // Instructions looked at as they execute (a code hook each): an alignment
  // check that the block's start does not decide, and SP's bits 1:0
  // cleared before an instruction that follows a write that may set them.
  enum HookKind : std::uint8_t { kHookAlign = 1, kHookSp = 2 };
  struct Hook {
    std::uint16_t offset;
    std::uint8_t kinds;
    MemoryAccess access;  // of kHookAlign
  };
  std::vector<Hook> hooks;
  // Its last instruction may leave SP's bits 1:0 set: cleared at the next
  // block's start.
  bool sp_fix_after = false;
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
