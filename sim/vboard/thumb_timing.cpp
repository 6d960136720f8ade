#include "thumb_timing.h"

#include <array>
#include <bitset>

#include "thumb_access.h"

namespace vboard {
namespace {

constexpr std::uint8_t kP = kBranchRefill;

std::uint8_t popcount(std::uint32_t v) {
  return static_cast<std::uint8_t>(std::bitset<32>(v).count());
}

// ThumbExpandImm for the unrotated patterns and rotated constants.
std::uint32_t expand_imm(std::uint16_t hw1, std::uint16_t hw2) {
  const std::uint32_t imm12 = ((hw1 >> 10) & 1U) << 11 | ((hw2 >> 12) & 7U) << 8 | (hw2 & 0xFFU);
  const std::uint32_t imm8 = imm12 & 0xFFU;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3U) {
      case 0:
        return imm8;
      case 1:
        return imm8 << 16 | imm8;
      case 2:
        return imm8 << 24 | imm8 << 8;
      default:
        return imm8 << 24 | imm8 << 16 | imm8 << 8 | imm8;
    }
  }
  const std::uint32_t value = 0x80U | (imm12 & 0x7FU);
  const std::uint32_t rot = imm12 >> 7;
  return (value >> rot) | (value << (32 - rot));
}

Instruction decode16(std::uint16_t hw) {
  Instruction in;
  in.size = 2;
  in.cycles = 1;
  if ((hw >> 13) == 0) return in;     // shift, add, sub, mov, cmp immediate
  if ((hw >> 10) == 0x10) return in;  // data processing register
  if ((hw >> 10) == 0x11) {           // special data, branch and exchange
    const unsigned opc = (hw >> 8) & 3U;
    const unsigned rd = (hw & 7U) | ((hw >> 4) & 8U);
    if (opc == 3 || (opc != 1 && rd == 15)) {
      in.cycles = 1 + kP;  // BX, BLX, ADD/MOV to PC
      in.branch = true;
    } else if (opc != 1 && rd == 13) {
      in.sp_unknown = in.sp_unaligned = true;  // ADD SP, Rm; MOV SP, Rm
    }
    return in;
  }
  if ((hw >> 11) == 0x09 || (hw >> 12) == 0x5 || (hw >> 13) == 0x3 || (hw >> 13) == 0x4) {
    in.cycles = 2;  // loads and stores, single
    in.load_store_single = true;
    return in;
  }
  if ((hw >> 12) == 0xA) return in;  // ADR, ADD Rd, SP, #imm
  if ((hw >> 12) == 0xB) {           // miscellaneous
    if ((hw & 0xFF00) == 0xB000) {
      const std::int32_t imm = static_cast<std::int32_t>(hw & 0x7FU) * 4;
      in.sp_delta = (hw & 0x80U) ? -imm : imm;  // SUB/ADD SP, SP, #imm
    } else if ((hw & 0xF500) == 0xB100) {
      in.conditional_branch = true;        // CBZ, CBNZ
    } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
      const std::uint8_t n = popcount(hw & 0x1FFU);
      in.cycles = static_cast<std::uint8_t>(1 + n);
      in.sp_delta = -4 * n;
    } else if ((hw & 0xFE00) == 0xBC00) {  // POP
      const std::uint8_t n = popcount(hw & 0x1FFU);
      in.cycles = static_cast<std::uint8_t>(1 + n + ((hw & 0x100U) ? kP : 0));
      in.sp_delta = 4 * n;
      in.branch = (hw & 0x100U) != 0;
    } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xFU) != 0) {
      in.it = true;
    }
    return in;
  }
  if ((hw >> 12) == 0xC) {  // STM, LDM
    in.cycles = static_cast<std::uint8_t>(1 + popcount(hw & 0xFFU));
    return in;
  }
  if ((hw >> 12) == 0xD) {
    const unsigned cond = (hw >> 8) & 0xFU;
    if (cond < 0xE) in.conditional_branch = true;  // 0xE UDF, 0xF SVC
    return in;
  }
  if ((hw >> 11) == 0x1C) {  // B
    in.cycles = 1 + kP;
    in.branch = true;
  }
  return in;
}

void decode_coprocessor(std::uint16_t hw1, std::uint16_t hw2, Instruction& in) {
  const unsigned coproc = (hw2 >> 8) & 0xFU;
  if (coproc != 10 && coproc != 11) return;
  in.floating_point = true;
  const unsigned imm8 = hw2 & 0xFFU;
  const unsigned regs = coproc == 11 ? imm8 / 2 : imm8;
  if ((hw1 & 0xFE00) == 0xEC00) {  // extension register load/store, 64-bit moves
    if ((hw1 & 0xFFE0) == 0xEC40) {
      in.cycles = 2;                        // VMOV of two core registers
    } else if ((hw1 & 0xFFBF) == 0xED2D) {  // VPUSH
      in.cycles = static_cast<std::uint8_t>(1 + regs);
      in.sp_delta = -4 * static_cast<std::int32_t>(imm8);
    } else if ((hw1 & 0xFFBF) == 0xECBD) {  // VPOP
      in.cycles = static_cast<std::uint8_t>(1 + regs);
      in.sp_delta = 4 * static_cast<std::int32_t>(imm8);
    } else if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
      in.cycles = 2;
    } else {  // VLDM, VSTM
      in.cycles = static_cast<std::uint8_t>(1 + regs);
      if ((hw1 & 0xFU) == 13 && (hw1 & 0x20U)) in.sp_unknown = true;
    }
    return;
  }
  if ((hw1 & 0xFF00) == 0xEE00 && (hw2 & 0x10U) == 0) {  // data processing
    const unsigned opc1 = ((hw1 >> 4) & 0x8U) | ((hw1 >> 4) & 0x3U);
    switch (opc1) {
      case 0x0:
      case 0x1:
      case 0x9:
      case 0xA:
        in.cycles = 3;
        break;  // VMLA/VMLS/VNMLA/VFMA..
      case 0x8:
        in.cycles = 14;
        break;  // VDIV
      case 0xB:
        in.cycles = ((hw1 & 0xFU) == 1 && (hw2 & 0xC0U) == 0xC0U) ? 14 : 1;  // VSQRT
        break;
      default:
        in.cycles = 1;
        break;
    }
  }
}

Instruction decode32(std::uint16_t hw1, std::uint16_t hw2) {
  Instruction in;
  in.size = 4;
  in.cycles = 1;
  const unsigned op1 = (hw1 >> 11) & 3U;
  const unsigned op2 = (hw1 >> 4) & 0x7FU;
  const unsigned rn = hw1 & 0xFU;
  const unsigned rd = (hw2 >> 8) & 0xFU;
  if (op1 == 1) {
    if ((op2 & 0x64) == 0x00) {  // load/store multiple
      const bool load = (hw1 >> 4) & 1U, wback = (hw1 >> 5) & 1U;
      const std::uint8_t n = popcount(hw2);
      in.branch = load && (hw2 & 0x8000U);
      in.cycles = static_cast<std::uint8_t>(1 + n + (in.branch ? kP : 0));
      if (rn == 13 && wback) {
        const bool increment = ((hw1 >> 7) & 3U) == 1;
        in.sp_delta = (increment ? 4 : -4) * n;
      }
    } else if ((op2 & 0x64) == 0x04) {  // dual, exclusive, table branch
      if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
        in.cycles = 2 + kP;  // TBB, TBH
        in.branch = true;
      } else if ((hw1 & 0xFFE0) == 0xE840 || (hw1 & 0xFFE0) == 0xE8C0) {
        in.cycles = 2;  // exclusives
      } else {
        in.cycles = 3;  // LDRD, STRD
        if (rn == 13 && ((hw1 >> 5) & 1U)) in.sp_unknown = true;
      }
    } else if ((op2 & 0x60) == 0x20) {  // data processing, shifted register
      if (rd == 13) in.sp_unknown = in.sp_unaligned = true;
    } else {
      decode_coprocessor(hw1, hw2, in);
    }
    return in;
  }
  if (op1 == 2) {
    if ((hw2 & 0x8000U) == 0) {  // data processing, immediate
      if (rd == 13) {
        if ((hw1 & 0x0200U) == 0) {  // modified immediate
          const unsigned op = (hw1 >> 5) & 0xFU;
          const auto imm = static_cast<std::int32_t>(expand_imm(hw1, hw2));
          if (rn == 13 && op == 0xD)
            in.sp_delta = -imm;
          else if (rn == 13 && op == 0x8)
            in.sp_delta = imm;
          else
            in.sp_unknown = true;
          in.sp_unaligned = in.sp_unknown || (in.sp_delta & 3) != 0;
        } else {  // plain binary immediate: ADDW, SUBW
          const auto imm12 = static_cast<std::int32_t>(((hw1 >> 10) & 1U) << 11 |
                                                       ((hw2 >> 12) & 7U) << 8 | (hw2 & 0xFFU));
          if (rn == 13 && (hw1 & 0xFBF0) == 0xF2A0)
            in.sp_delta = -imm12;
          else if (rn == 13 && (hw1 & 0xFBF0) == 0xF200)
            in.sp_delta = imm12;
          else
            in.sp_unknown = true;
          in.sp_unaligned = in.sp_unknown || (in.sp_delta & 3) != 0;
        }
      }
      return in;
    }
    const bool bit12 = (hw2 >> 12) & 1U, bit14 = (hw2 >> 14) & 1U;
    if (!bit12 && !bit14) {
      if ((hw1 & 0x0380U) != 0x0380U) {
        in.conditional_branch = true;  // B<c>.W
      } else if ((hw1 & 0xFFE0) == 0xF380 && ((hw2 & 0xFFU) == 8 || (hw2 & 0xFFU) == 9)) {
        in.sp_unknown = in.sp_unaligned = true;  // MSR MSP/PSP
      }
      return in;  // MSR, MRS, hints, barriers: 1
    }
    in.cycles = 1 + kP;  // B.W, BL
    in.branch = true;
    return in;
  }
  // op1 == 3
  if (op2 & 0x40U) {
    decode_coprocessor(hw1, hw2, in);
  } else if ((op2 & 0x71) == 0x00) {  // store single
    in.cycles = 2;
    in.load_store_single = true;
    if (rn == 13 && (hw2 & 0x0800U) && (hw2 & 0x0100U)) {
      const auto imm8 = static_cast<std::int32_t>(hw2 & 0xFFU);
      in.sp_delta = (hw2 & 0x0200U) ? imm8 : -imm8;
    }
  } else if ((op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05) {
    const unsigned rt = (hw2 >> 12) & 0xFU;
    in.load_store_single = true;
    in.cycles = rt == 15 ? 2 + kP : 2;
    in.branch = rt == 15;
    if (rt == 13) in.sp_unknown = in.sp_unaligned = true;
    if (rn == 13 && (op2 & 0x08U) == 0 && (hw2 & 0x0800U) && (hw2 & 0x0100U)) {
      const auto imm8 = static_cast<std::int32_t>(hw2 & 0xFFU);
      in.sp_delta = (hw2 & 0x0200U) ? imm8 : -imm8;
    }
  } else if ((op2 & 0x78) == 0x38) {  // long multiply, divide
    if ((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) in.cycles = 2;
  }
  // data processing register, multiply: 1
  return in;
}

// What the board's floating-point context work must know of an instruction.
struct ContextRole {
  bool observes = false;  // a load other than from a literal, or an MRS
  bool mrs = false;
  bool writes_control = false;
  bool writes_basepri = false;
};

ContextRole context_role(std::uint16_t hw1, std::uint16_t hw2) {
  ContextRole role;
  if (!is_wide(hw1)) {
    const unsigned top5 = hw1 >> 11;
    // LDR/LDRB/LDRH (immediate), LDR SP-relative (the frame is above SP),
    // LDM, POP; loads with a register offset (LDRSB and up). Literal loads
    // read flash.
    role.observes = top5 == 0x0D || top5 == 0x0F || top5 == 0x11 || top5 == 0x13 || top5 == 0x19 ||
                    (hw1 & 0xFE00) == 0xBC00 || ((hw1 >> 12) == 0x5 && ((hw1 >> 9) & 7U) >= 3);
    return role;
  }
  const bool through_register = (hw1 & 0xFU) != 15;
  if ((hw1 & 0xFE10) == 0xF810)  // single loads (and preloads)
    role.observes = through_register;
  else if ((hw1 & 0xFE50) == 0xE850 || (hw1 & 0xFE50) == 0xE810)  // LDRD, LDREX*, LDM
    role.observes = through_register;
  if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000) role.observes = role.mrs = true;
  if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xC000) == 0x8000) {  // MSR <spec_reg>, Rn
    role.writes_control = (hw2 & 0xFFU) == 20;
    role.writes_basepri = (hw2 & 0xFFU) == 17 || (hw2 & 0xFFU) == 18;
  }
  return role;
}

}  // namespace

bool is_fixed_to_float(std::uint16_t hw1, std::uint16_t hw2) {
  // 1110 1110 1D11 1010 | Vd 101 0 sx 1 i 0 imm4, with U in hw1 bit 0
  return (hw1 & 0xFFBE) == 0xEEBA && (hw2 & 0x0F50) == 0x0A40;
}

bool is_wide(std::uint16_t hw1) {
  return (hw1 >> 11) >= 0x1D;
}

Instruction decode(std::uint16_t hw1, std::uint16_t hw2) {
  return is_wide(hw1) ? decode32(hw1, hw2) : decode16(hw1);
}

Block analyse_block(std::uint32_t address, const std::uint8_t* code, std::uint32_t size) {
  Block b;
  b.address = address;
  b.size = size;
  const auto half = [&](std::uint32_t at) {
    return at + 1 < size ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8)
                         : std::uint16_t{0};
  };
  std::int32_t sp = 0;
  bool previous_ls = false;
  unsigned it_left = 0;
  std::vector<std::uint16_t> halves;
  Instruction last;
  // Where each register's value comes from, instruction by instruction,
  // and whether a store came before (a word loaded after it may differ from
  // memory at the block's start).
  using Origin = Block::Origin;
  std::array<Origin, 16> origin{};
  for (std::uint8_t r = 0; r < 16; ++r) origin[r] = {Origin::Start, r, 0};
  bool stored = false;
  bool sp_written = false;  // the last instruction may have set SP's bits 1:0
  const auto plus = [](Origin o, std::uint32_t d) {
    if (o.kind == Origin::Start) return Origin{Origin::Start, o.reg, o.offset + d};
    if (o.kind == Origin::Constant) return Origin{Origin::Constant, 0, o.offset + d};
    if (o.kind == Origin::Aligned && d % 4 == 0)
      return Origin{Origin::Aligned, o.reg, o.offset + d};
    return Origin{Origin::Unknown, 0, 0};
  };
  const auto loaded = [&](Origin o, std::uint32_t d) {
    if (!stored && o.kind == Origin::Start) return Origin{Origin::Load, o.reg, o.offset + d};
    if (o.kind == Origin::Constant) return Origin{Origin::Literal, 0, o.offset + d};
    return Origin{Origin::Unknown, 0, 0};
  };
  for (std::uint32_t at = 0; at < size;) {
    const std::uint16_t hw1 = half(at);
    const std::uint16_t hw2 = is_wide(hw1) ? half(at + 2) : 0;
    Instruction in = decode(hw1, hw2);
    const bool in_it = it_left > 0;  // conditional: may not run
    std::uint32_t cost = in.cycles;
    if (in.load_store_single && previous_ls && cost == 2) cost = 1;
    if (it_left > 0) {
      cost = 1;
      if (in.branch) in.conditional_branch = true;  // taken only if its condition holds
      --it_left;
    }
    if (in.it) {
      const unsigned mask = hw1 & 0xFU;
      it_left = 4U - static_cast<unsigned>(__builtin_ctz(mask));
    }
    b.steps.push_back({static_cast<std::uint16_t>(at), b.cycles});
    const auto access = decode_access(hw1, hw2);
    const auto divisor = divisor_register(hw1, hw2);
    const auto check = [&](std::uint8_t kind, bool known, Origin base, Origin index) {
      b.checks.push_back({static_cast<std::uint16_t>(at), kind, known && !in_it, base, index,
                          access.value_or(MemoryAccess{}), divisor.value_or(0xFF)});
      b.check_kinds = static_cast<std::uint8_t>(b.check_kinds | kind);
    };
    const auto hook = [&](std::uint8_t kind) {
      if (b.hooks.empty() || b.hooks.back().offset != at)
        b.hooks.push_back({static_cast<std::uint16_t>(at), 0, access.value_or(MemoryAccess{})});
      b.hooks.back().kinds = static_cast<std::uint8_t>(b.hooks.back().kinds | kind);
    };
    if (sp_written) hook(Block::kHookSp);
    sp_written = false;
    const Origin none{Origin::Start, 15, 0};
    if (divisor) {
      const Origin o = origin[*divisor];
      check(kCheckDivide, o.kind != Origin::Aligned && o.kind != Origin::Unknown, o, none);
    }
    if (access) {
      const Origin base = access->base == 15 ? none : origin[access->base];
      const Origin index = access->index == 0xFF ? none : origin[access->index];
      const bool known =
          base.kind != Origin::Unknown &&
          (index.kind != Origin::Unknown && (index.kind != Origin::Aligned || access->shift >= 2));
      if (access->kind == AccessKind::Exclusive) {
        check(kCheckExclusive, true, base, index);
      } else if (access->kind == AccessKind::Single) {
        if (access->element > 1 && (hw1 & 0xFFF0) != 0xE8D0)  // TBH is not checked
          check(kCheckAlignTrap, known, base, index);
      } else if (access->base != 13 && access->base != 15) {  // SP: bits 1:0 zero; PC: word offsets
        // Further in, a base the start does not tell is checked as the
        // instruction runs.
        if ((known && !in_it) || at == 0)
          check(kCheckAlign, known, base, index);
        else
          hook(Block::kHookAlign);
      }
    }
    // What this instruction leaves in the registers it writes.
    {
      const Writes w = written_registers(hw1, hw2);
      std::array<Origin, 16> next = origin;
      for (unsigned r = 0; r < 16; ++r) {
        if ((w.registers & (1U << r)) == 0) continue;
        const bool keeps_alignment =
            (w.aligned & (1U << r)) != 0 && origin[r].kind == Origin::Start;
        next[r] = keeps_alignment ? Origin{Origin::Aligned, origin[r].reg, origin[r].offset}
                                  : Origin{Origin::Unknown, 0, 0};
      }
      if ((w.registers & (1U << 13)) != 0 && !in.sp_unknown)
        next[13] = plus(origin[13], static_cast<std::uint32_t>(in.sp_delta));
      const auto low = [&](unsigned shift) {
        return static_cast<unsigned>((unsigned{hw1} >> shift) & 7U);
      };
      if (!is_wide(hw1)) {
        if ((hw1 & 0xFF00) == 0x4600) {  // MOV Rd, Rm
          const unsigned rd = (hw1 & 7U) | ((hw1 >> 4) & 8U), rm = (hw1 >> 3) & 0xFU;
          if (rm != 15 && rd != 15) next[rd] = origin[rm];
        } else if ((hw1 & 0xFFC0) == 0x0000) {  // MOVS Rd, Rm
          next[low(0)] = origin[low(3)];
        } else if ((hw1 & 0xFC00) == 0x1C00) {  // ADDS/SUBS Rd, Rn, #imm3
          const auto imm = static_cast<std::int32_t>((hw1 >> 6) & 7U);
          next[low(0)] =
              plus(origin[low(3)], static_cast<std::uint32_t>((hw1 & 0x0200U) ? -imm : imm));
        } else if ((hw1 & 0xF000) == 0x3000) {  // ADDS/SUBS Rdn, #imm8
          const auto imm = static_cast<std::int32_t>(hw1 & 0xFFU);
          next[low(8)] =
              plus(origin[low(8)], static_cast<std::uint32_t>((hw1 & 0x0800U) ? -imm : imm));
        } else if ((hw1 & 0xF800) == 0xA800) {  // ADD Rd, SP, #imm8*4
          next[low(8)] = plus(origin[13], (hw1 & 0xFFU) * 4U);
        } else if ((hw1 & 0xF800) == 0x6800) {  // LDR Rt, [Rn, #imm5*4]
          next[low(0)] = loaded(origin[low(3)], ((hw1 >> 6) & 31U) * 4U);
        } else if ((hw1 & 0xF800) == 0x9800) {  // LDR Rt, [SP, #imm8*4]
          next[low(8)] = loaded(origin[13], (hw1 & 0xFFU) * 4U);
        } else if ((hw1 & 0xF800) == 0x4800) {  // LDR Rt, literal
          const std::uint32_t pool = ((address + at + 4U) & ~3U) + (hw1 & 0xFFU) * 4U;
          next[low(8)] = {Origin::Literal, 0, pool};
        } else if ((hw1 & 0xF800) == 0x2000) {  // MOVS Rd, #imm8
          next[low(8)] = {Origin::Constant, 0, hw1 & 0xFFU};
        }
      } else {
        const unsigned rn = hw1 & 0xFU, rd = (hw2 >> 8) & 0xFU, rt = hw2 >> 12;
        const bool imm_form = (hw2 & 0x8000U) == 0;
        if (imm_form && rd != 15 && rn != 15 &&
            ((hw1 & 0xFBE0) == 0xF100 || (hw1 & 0xFBE0) == 0xF1A0)) {
          const std::uint32_t imm = expand_imm(hw1, hw2);  // ADD.W, SUB.W
          next[rd] = plus(origin[rn], (hw1 & 0x00A0U) == 0x00A0U ? 0U - imm : imm);
        } else if (imm_form && rd != 15 && rn != 15 &&
                   ((hw1 & 0xFBF0) == 0xF200 || (hw1 & 0xFBF0) == 0xF2A0)) {  // ADDW, SUBW
          const std::uint32_t imm12 =
              ((hw1 >> 10) & 1U) << 11 | ((hw2 >> 12) & 7U) << 8 | (hw2 & 0xFFU);
          next[rd] = plus(origin[rn], (hw1 & 0x00A0U) ? 0U - imm12 : imm12);
        } else if ((hw1 & 0xFFF0) == 0xF8D0 && rn != 15 && rt != 15) {  // LDR.W Rt, [Rn, #imm12]
          next[rt] = loaded(origin[rn], hw2 & 0xFFFU);
        } else if ((hw1 & 0xFF7F) == 0xF85F && rt < 13) {  // LDR.W Rt, literal
          const std::uint32_t base = (address + at + 4U) & ~3U, imm12 = hw2 & 0xFFFU;
          const std::uint32_t pool = (hw1 & 0x0080U) ? base + imm12 : base - imm12;
          next[rt] = {Origin::Literal, 0, pool};
        } else if (imm_form && rd < 13 && ((hw1 & 0xFBF0) == 0xF240 || (hw1 & 0xFBF0) == 0xF2C0)) {
          const std::uint32_t imm16 = (hw1 & 0xFU) << 12 | ((hw1 >> 10) & 1U) << 11 |
                                      ((hw2 >> 12) & 7U) << 8 | (hw2 & 0xFFU);
          const bool top = (hw1 & 0xFBF0) == 0xF2C0;  // MOVT keeps the low half
          const Origin before = origin[rd];
          if (!top)
            next[rd] = {Origin::Constant, 0, imm16};
          else if (before.kind == Origin::Constant)
            next[rd] = {Origin::Constant, 0, (before.offset & 0xFFFFU) | imm16 << 16};
        } else if (imm_form && rd < 13 && (hw1 & 0xFBEF) == 0xF04F) {  // MOV.W Rd, #const
          next[rd] = {Origin::Constant, 0, expand_imm(hw1, hw2)};
        }
      }
      // SP from a constant that is word-aligned needs nothing.
      const Origin sp_now = next[13];
      sp_written = in.sp_unaligned && !(sp_now.kind == Origin::Constant && sp_now.offset % 4 == 0);
      origin = next;
      if (access && access->store) stored = true;
    }
    b.cycles += cost;
    ++b.instructions;
    if (in.floating_point && !b.has_floating_point) b.fp_offset = at;
    const ContextRole role = context_role(hw1, hw2);
    if (!b.has_floating_point && role.observes) b.observes_before_fp = true;
    if (b.has_floating_point && role.mrs && b.mrs_after_fp == 0) b.mrs_after_fp = at;
    b.writes_control |= role.writes_control;
    b.writes_basepri |= role.writes_basepri;
    if (in.size == 4 && is_fixed_to_float(hw1, hw2) && !b.has_fixed_to_float) {
      b.has_fixed_to_float = true;
      b.fixed_to_float_offset = at;
    }
    b.has_floating_point |= in.floating_point;
    b.sp_unknown |= in.sp_unknown;
    sp += in.sp_delta;
    if (sp < b.sp_lowest) b.sp_lowest = sp;
    previous_ls = in.load_store_single;
    halves.push_back(hw1);
    last = in;
    at += in.size;
  }
  b.ends_in_conditional_branch = last.conditional_branch;
  b.sp_fix_after = sp_written;

  // Closed-form loops.
  if (size == 2 && halves[0] == 0xE7FE) {
    b.loop = LoopKind::Halt;
  } else if (size == 4 && halves[0] == 0xF7FF && half(2) == 0xBFFE) {
    b.loop = LoopKind::Halt;
  } else if (halves.size() >= 2 && size == 2 * halves.size()) {
    const std::uint16_t br = halves.back();
    const auto offset = static_cast<std::int32_t>(static_cast<std::int8_t>(br & 0xFFU)) * 2;
    const bool closes =
        (br & 0xFF00) == 0xD100 && static_cast<std::int32_t>(size - 2) + 4 + offset == 0;
    int reg = -1;
    bool only_nops = true;
    for (std::size_t i = 0; i + 1 < halves.size(); ++i) {
      const std::uint16_t hw = halves[i];
      if (hw == 0xBF00) continue;
      const bool subs8 = (hw & 0xF8FF) == 0x3801;
      const bool subs3 = (hw & 0xFFC0) == 0x1E40 && (hw & 7U) == ((hw >> 3) & 7U);
      if ((subs8 || subs3) && reg < 0) {
        reg = subs8 ? (hw >> 8) & 7 : hw & 7;
      } else {
        only_nops = false;
      }
    }
    if (closes && only_nops && reg >= 0) {
      b.loop = LoopKind::Countdown;
      b.countdown_register = reg;
    }
  }
  return b;
}

}  // namespace vboard
