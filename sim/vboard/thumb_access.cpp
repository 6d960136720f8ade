#include "thumb_access.h"

#include <bitset>

#include "thumb_timing.h"

namespace vboard {
namespace {

std::uint16_t count(std::uint32_t v) {
  return static_cast<std::uint16_t>(std::bitset<32>(v).count());
}
constexpr std::uint16_t bit(unsigned r) {
  return static_cast<std::uint16_t>(1U << (r & 15U));
}
constexpr std::uint16_t kAll = 0xFFFF;
constexpr std::uint8_t kSp = 13, kPc = 15;

MemoryAccess single(bool store, std::uint8_t base, std::int32_t offset, std::uint8_t size) {
  MemoryAccess a;
  a.kind = AccessKind::Single;
  a.store = store;
  a.base = base;
  a.offset = offset;
  a.bytes = size;
  a.element = size;
  return a;
}

MemoryAccess multiple(AccessKind kind, bool store, std::uint8_t base, unsigned bytes,
                      bool decrement) {
  MemoryAccess a;
  a.kind = kind;
  a.store = store;
  a.base = base;
  a.bytes = static_cast<std::uint16_t>(bytes);
  a.element = 4;
  a.decrement = decrement;
  return a;
}

std::optional<MemoryAccess> decode16(std::uint16_t hw) {
  const auto lo3 = [&](unsigned shift) {
    return static_cast<std::uint8_t>((unsigned{hw} >> shift) & 7U);
  };
  if ((hw >> 11) == 0x09)  // LDR literal
    return single(false, kPc, static_cast<std::int32_t>(hw & 0xFFU) * 4, 4);
  if ((hw >> 12) == 0x5) {  // register offset
    static constexpr std::array<std::uint8_t, 8> kSize = {4, 2, 1, 1, 4, 2, 1, 2};
    const unsigned op = (hw >> 9) & 7U;
    MemoryAccess a = single(op < 3, lo3(3), 0, kSize[op]);
    a.index = lo3(6);
    return a;
  }
  if ((hw >> 13) == 0x3) {  // STR/LDR (B) immediate
    const std::uint8_t size = (hw & 0x1000U) ? 1 : 4;
    return single((hw & 0x0800U) == 0, lo3(3), static_cast<std::int32_t>((hw >> 6) & 31U) * size,
                  size);
  }
  if ((hw >> 12) == 0x8)  // STRH/LDRH immediate
    return single((hw & 0x0800U) == 0, lo3(3), static_cast<std::int32_t>((hw >> 6) & 31U) * 2, 2);
  if ((hw >> 12) == 0x9)  // SP-relative
    return single((hw & 0x0800U) == 0, kSp, static_cast<std::int32_t>(hw & 0xFFU) * 4, 4);
  if ((hw & 0xFE00) == 0xB400)  // PUSH
    return multiple(AccessKind::Multiple, true, kSp, 4U * count(hw & 0x1FFU), true);
  if ((hw & 0xFE00) == 0xBC00)  // POP
    return multiple(AccessKind::Multiple, false, kSp, 4U * count(hw & 0x1FFU), false);
  if ((hw >> 12) == 0xC)  // STM, LDM
    return multiple(AccessKind::Multiple, (hw & 0x0800U) == 0, lo3(8), 4U * count(hw & 0xFFU),
                    false);
  return std::nullopt;
}

std::optional<MemoryAccess> decode32(std::uint16_t hw1, std::uint16_t hw2) {
  const auto rn = static_cast<std::uint8_t>(hw1 & 0xFU);
  const bool load = (hw1 & 0x10U) != 0;
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM (IA, DB)
    const bool decrement = ((hw1 >> 7) & 3U) == 2;
    return multiple(AccessKind::Multiple, !load, rn, 4U * count(hw2), decrement);
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
    const unsigned op3 = (hw2 >> 4) & 0xFU;
    const auto imm8x4 = static_cast<std::int32_t>(hw2 & 0xFFU) * 4;
    MemoryAccess a;
    switch (hw1 & 0xFFF0) {
      case 0xE840:  // STREX
        a = single(true, rn, imm8x4, 4);
        a.kind = AccessKind::Exclusive;
        a.status = static_cast<std::uint8_t>((hw2 >> 8) & 0xFU);
        return a;
      case 0xE850:  // LDREX
        a = single(false, rn, imm8x4, 4);
        a.kind = AccessKind::Exclusive;
        return a;
      case 0xE8C0:  // STREXB, STREXH
        if (op3 != 4 && op3 != 5) return std::nullopt;
        a = single(true, rn, 0, op3 == 4 ? 1 : 2);
        a.kind = AccessKind::Exclusive;
        a.status = static_cast<std::uint8_t>(hw2 & 0xFU);
        return a;
      case 0xE8D0:  // TBB, TBH, LDREXB, LDREXH
        if (op3 == 0 || op3 == 1) {
          a = single(false, rn, 0, op3 == 0 ? 1 : 2);
          a.index = static_cast<std::uint8_t>(hw2 & 0xFU);
          a.shift = static_cast<std::uint8_t>(op3);
          return a;
        }
        if (op3 != 4 && op3 != 5) return std::nullopt;
        a = single(false, rn, 0, op3 == 4 ? 1 : 2);
        a.kind = AccessKind::Exclusive;
        return a;
      default:
        break;
    }
    // LDRD, STRD: P (bit 8) offset or pre-indexed, U (bit 7) add.
    a = multiple(AccessKind::Dual, !load, rn, 8, false);
    if (hw1 & 0x0100U) a.offset = (hw1 & 0x0080U) ? imm8x4 : -imm8x4;
    return a;
  }
  if ((hw1 & 0xEE00) == 0xEC00 && ((hw2 >> 9) & 7U) == 5) {  // extension registers, CP10/CP11
    if ((hw1 & 0xFFA0) == 0xEC00 || (hw1 & 0xFFE0) == 0xEC40) return std::nullopt;  // 64-bit VMOV
    const bool is_double = (hw2 & 0x0100U) != 0;
    const auto imm8x4 = static_cast<std::int32_t>(hw2 & 0xFFU) * 4;
    if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
      MemoryAccess a = single(!load, rn, (hw1 & 0x0080U) ? imm8x4 : -imm8x4, is_double ? 8 : 4);
      a.kind = AccessKind::Extension;
      a.element = 4;
      return a;
    }
    const bool decrement = (hw1 & 0x0100U) != 0;  // VSTMDB, VPUSH
    return multiple(AccessKind::Extension, !load, rn, static_cast<unsigned>(imm8x4), decrement);
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
    const unsigned size_code = (hw1 >> 5) & 3U;
    if (size_code == 3) return std::nullopt;
    const auto size = static_cast<std::uint8_t>(1U << size_code);
    const unsigned rt = hw2 >> 12;
    if (load && rt == 15 && size != 4) return std::nullopt;  // PLD, PLI
    if (load && rn == 15) {
      const auto imm12 = static_cast<std::int32_t>(hw2 & 0xFFFU);
      return single(false, kPc, (hw1 & 0x0080U) ? imm12 : -imm12, size);
    }
    if (hw1 & 0x0080U) return single(!load, rn, static_cast<std::int32_t>(hw2 & 0xFFFU), size);
    if (hw2 & 0x0800U) {  // imm8: P (bit 10) offset or pre-indexed, U (bit 9) add
      const auto imm8 = static_cast<std::int32_t>(hw2 & 0xFFU);
      return single(!load, rn, (hw2 & 0x0400U) ? ((hw2 & 0x0200U) ? imm8 : -imm8) : 0, size);
    }
    if ((hw2 & 0x0FC0U) == 0) {
      MemoryAccess a = single(!load, rn, 0, size);
      a.index = static_cast<std::uint8_t>(hw2 & 0xFU);
      a.shift = static_cast<std::uint8_t>((hw2 >> 4) & 3U);
      return a;
    }
  }
  return std::nullopt;
}

Writes writes16(std::uint16_t hw) {
  const auto r3 = [&](unsigned shift) { return bit((unsigned{hw} >> shift) & 7U); };
  if (hw < 0x2000) return {r3(0), 0};  // shifts, ADD/SUB register and imm3
  if (hw < 0x4000) return {((hw >> 11) & 3U) == 1 ? std::uint16_t{0} : r3(8), 0};  // CMP: none
  if (hw < 0x4400) {
    const unsigned op = (hw >> 6) & 0xFU;
    return {(op == 8 || op == 10 || op == 11) ? std::uint16_t{0} : r3(0), 0};  // TST, CMP, CMN
  }
  if (hw < 0x4800) {
    const unsigned opc = (hw >> 8) & 3U;
    const unsigned rd = (hw & 7U) | ((hw >> 4) & 8U);
    if (opc == 1) return {};
    if (opc == 3) return {(hw & 0x80U) ? bit(14) : std::uint16_t{0}, 0};  // BLX: LR
    return {bit(rd), 0};
  }
  if (hw < 0x5000) return {r3(8), 0};                                            // LDR literal
  if (hw < 0x6000) return {((hw >> 9) & 7U) < 3 ? std::uint16_t{0} : r3(0), 0};  // register offset
  if (hw < 0x9000) return {(hw & 0x0800U) ? r3(0) : std::uint16_t{0}, 0};
  if (hw < 0xA000) return {(hw & 0x0800U) ? r3(8) : std::uint16_t{0}, 0};
  if (hw < 0xB000) return {r3(8), 0};  // ADR, ADD Rd, SP
  if (hw < 0xC000) {
    if ((hw & 0xFF00) == 0xB000 || (hw & 0xFE00) == 0xB400) return {bit(kSp), bit(kSp)};
    if ((hw & 0xF500) == 0xB100 || (hw & 0xFF00) == 0xBE00 || (hw & 0xFF00) == 0xBF00 ||
        (hw & 0xFFE8) == 0xB660)
      return {};  // CBZ, CBNZ, BKPT, IT and hints, CPS
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) return {r3(0), 0};  // extend, REV
    if ((hw & 0xFE00) == 0xBC00)
      return {static_cast<std::uint16_t>((hw & 0xFFU) | bit(kSp) | ((hw & 0x100U) ? bit(kPc) : 0)),
              bit(kSp)};
    return {kAll, 0};
  }
  if (hw < 0xD000) {  // STM, LDM: the base written back unless loaded
    const std::uint16_t rn = r3(8);
    if ((hw & 0x0800U) == 0) return {rn, rn};
    const auto list = static_cast<std::uint16_t>(hw & 0xFFU);
    return {static_cast<std::uint16_t>(list | rn), (list & rn) ? std::uint16_t{0} : rn};
  }
  return {};  // B<c>, UDF, SVC, B
}

Writes writes32(std::uint16_t hw1, std::uint16_t hw2) {
  const std::uint16_t rn = bit(hw1 & 0xFU), rt = bit(hw2 >> 12), rd = bit((hw2 >> 8) & 0xFU);
  const bool load = (hw1 & 0x10U) != 0, wback = (hw1 & 0x20U) != 0;
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM
    const std::uint16_t base = wback ? rn : std::uint16_t{0};
    return {static_cast<std::uint16_t>(base | (load ? hw2 : 0)),
            (load && (hw2 & rn)) ? std::uint16_t{0} : base};
  }
  if ((hw1 & 0xFE40) == 0xE840) {
    switch (hw1 & 0xFFF0) {
      case 0xE840:
        return {rd, 0};  // STREX
      case 0xE850:
        return {rt, 0};  // LDREX
      case 0xE8C0:
        return {bit(hw2 & 0xFU), 0};
      case 0xE8D0:
        return {((hw2 >> 4) & 0xFU) <= 1 ? bit(kPc) : rt, 0};  // TBB/TBH, LDREXB/H
      default:
        break;
    }
    const std::uint16_t base = wback ? rn : std::uint16_t{0};  // LDRD, STRD
    return {static_cast<std::uint16_t>(base | (load ? (rt | rd) : 0)), base};
  }
  if ((hw1 & 0xFE00) == 0xEA00) return {rd, 0};  // data processing, shifted register
  if ((hw1 & 0xEE00) == 0xEC00) {                // coprocessor load/store, 64-bit moves
    if ((hw1 & 0xFFE0) == 0xEC40) return {static_cast<std::uint16_t>(load ? (rt | rn) : 0), 0};
    const std::uint16_t base = wback ? rn : std::uint16_t{0};
    return {base, base};
  }
  if ((hw1 & 0xEF00) == 0xEE00) return {(load && (hw2 & 0x10U)) ? rt : std::uint16_t{0}, 0};
  if ((hw1 & 0xF800) == 0xF000) {
    if ((hw2 & 0x8000U) == 0) return {rd, 0};             // data processing, immediate
    if ((hw2 & 0x5000U) == 0x5000U) return {bit(14), 0};  // BL
    if ((hw2 & 0x5000U) != 0) return {};                  // B.W
    if ((hw1 & 0xFFE0) == 0xF3E0) return {rd, 0};         // MRS
    if ((hw1 & 0xFFE0) == 0xF380) return {bit(kSp), 0};   // MSR (MSP, PSP)
    return {};                                            // B<c>.W, hints, barriers
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
    const bool imm8_wback = (hw1 & 0x0080U) == 0 && (hw2 & 0x0800U) && (hw2 & 0x0100U);
    const bool aligned_step = (hw2 & 3U) == 0;
    const std::uint16_t base = imm8_wback ? rn : std::uint16_t{0};
    const auto regs = static_cast<std::uint16_t>(base | (load ? rt : 0));
    return {regs, (imm8_wback && aligned_step && !(load && (rt & rn))) ? base : std::uint16_t{0}};
  }
  if ((hw1 & 0xFF80) == 0xFB80) return {static_cast<std::uint16_t>(rt | rd), 0};  // long multiply
  if ((hw1 & 0xFE00) == 0xFA00 || (hw1 & 0xFF80) == 0xFB00) return {rd, 0};
  return {kAll, 0};
}

}  // namespace

std::uint32_t access_address(const MemoryAccess& a, const std::array<std::uint32_t, 16>& regs,
                             std::uint32_t pc) {
  std::uint32_t address = a.base == kPc ? ((pc + 4U) & ~3U) : regs[a.base];
  address += static_cast<std::uint32_t>(a.offset);
  if (a.index != 0xFF) address += regs[a.index] << a.shift;
  if (a.decrement) address -= a.bytes;
  return address;
}

std::optional<MemoryAccess> decode_access(std::uint16_t hw1, std::uint16_t hw2) {
  return is_wide(hw1) ? decode32(hw1, hw2) : decode16(hw1);
}

std::optional<std::uint8_t> divisor_register(std::uint16_t hw1, std::uint16_t hw2) {
  if (((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) && (hw2 & 0xF0F0) == 0xF0F0)
    return static_cast<std::uint8_t>(hw2 & 0xFU);
  return std::nullopt;
}

Writes written_registers(std::uint16_t hw1, std::uint16_t hw2) {
  return is_wide(hw1) ? writes32(hw1, hw2) : writes16(hw1);
}

}  // namespace vboard
