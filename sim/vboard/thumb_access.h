// What a Thumb-2 instruction asks of memory and of the registers it reads,
// for the board's checks of the faults the emulator does not raise itself
// (Armv7-M A3.2, B3.2.8): the effective address and size of a load or
// store, the alignment it needs, the divisor of SDIV/UDIV, and which
// registers an instruction writes, so that a check can be made from the
// registers at a block's start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vboard {

enum class AccessKind : std::uint8_t {
  Single,     // LDR/STR (B, H, SB, SH), literal and register forms, TBB/TBH
  Dual,       // LDRD, STRD
  Multiple,   // LDM, STM, PUSH, POP
  Exclusive,  // LDREX, STREX (B, H)
  Extension,  // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP
};

struct MemoryAccess {
  AccessKind kind = AccessKind::Single;
  bool store = false;
  std::uint8_t base = 0;       // Rn; 15: the PC, word-aligned, as for literals
  std::uint8_t index = 0xFF;   // Rm of a register offset, 0xFF: none
  std::uint8_t shift = 0;      // of the index
  std::int32_t offset = 0;     // added to the base (0 for post-indexed forms)
  std::uint16_t bytes = 4;     // bytes accessed, in all
  std::uint8_t element = 4;    // bytes of one element: the alignment that matters
  bool decrement = false;      // the access ends at the base (STMDB, PUSH, VPUSH, VSTMDB)
  std::uint8_t status = 0xFF;  // STREX: Rd, which gets 0 on success and 1 on failure
  // The architecture faults an unaligned address whatever CCR says (all
  // but the single loads and stores, which fault only with UNALIGN_TRP).
  bool always_aligned() const { return kind != AccessKind::Single; }
  // The alignment checked: none for bytes, and single loads and stores
  // check theirs only with UNALIGN_TRP.
  std::uint32_t alignment() const {
    if (kind == AccessKind::Exclusive || kind == AccessKind::Single) return element;
    return 4;
  }
};

// The first address accessed, from the registers and the address of the
// instruction.
std::uint32_t access_address(const MemoryAccess& a, const std::array<std::uint32_t, 16>& regs,
                             std::uint32_t pc);

// hw2 is ignored for 16-bit instructions. Hints (PLD, PLI) access nothing.
std::optional<MemoryAccess> decode_access(std::uint16_t hw1, std::uint16_t hw2);

// SDIV and UDIV: the divisor register.
std::optional<std::uint8_t> divisor_register(std::uint16_t hw1, std::uint16_t hw2);

// Registers an instruction may write, as a bit mask (bit 13 SP, 15 PC), and
// those of them whose word alignment it keeps (base write-back by a
// multiple of 4: LDM, STM, PUSH, POP, LDRD/STRD, VLDM/VSTM). An instruction
// not known here writes every register.
struct Writes {
  std::uint16_t registers = 0;
  std::uint16_t aligned = 0;  // subset of registers: written by a multiple of 4
};
Writes written_registers(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace vboard
