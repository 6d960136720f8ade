// Integer corners of the Thumb-2 instruction set, from the Armv7-M manual:
// the DSP extension's saturating, SIMD and multiply-accumulate instructions
// with the Q flag and the GE bits (and SEL reading them); IT blocks under
// every value of N, Z, C and V, also with a compare inside the block; ADCS
// and SBCS carry chains; shifts by a register amount (0, 1 to 31, 32 and
// beyond) with their carry out; the addressing forms of LDM/STM, LDRD/STRD
// and the single loads and stores (offset, pre- and post-indexed, register
// offsets); TBB and TBH.
//
// SysTick's handler leaves other values in R0-R3, R12 and APSR (N, Z, C,
// V, Q and GE[3:0]) behind: the exception return must restore them, IT
// state included, wherever it lands.
#include <cstdint>
#include <initializer_list>

#include "arch.h"

namespace arch {
volatile std::uint32_t ticks;
}

extern "C" {
void SysTick_Handler();
__attribute__((naked)) void SysTick_Handler() {
  __asm volatile(
      "ldr r0, =_ZN4arch5ticksE\n"
      "ldr r1, [r0]\n"
      "adds r1, r1, #1\n"
      "str r1, [r0]\n"
      "ldr r2, =0xF80F0000\n"  // N Z C V Q and GE[3:0] all set
      "msr APSR_nzcvqg, r2\n"
      "mvn r0, #0\n"
      "mov r1, r0\n"
      "mov r3, r0\n"
      "mov r12, r0\n"
      "bx lr\n"
      ".ltorg\n");
}
}

namespace {

constexpr std::uint32_t kApsrFlags = 0xF80F0000U;  // N Z C V Q, GE[3:0]

struct AluResult {
  std::uint32_t value, psr;
};

// One instruction on a, b, c from the APSR flags `in`: its result and APSR
// after it. The assembly around the instruction is the same for all of
// them; the instruction must be a string literal.
#define ALU_OP(insn)                                               \
  __asm volatile("msr APSR_nzcvqg, %[f]\n" insn                    \
                 "\n"                                              \
                 "mrs %[p], apsr\n"                                \
                 : [r] "=&r"(r.value), [p] "=&r"(r.psr)            \
                 : [a] "r"(a), [b] "r"(b), [c] "r"(c), [f] "r"(in) \
                 : "r12", "cc")

enum class Dsp : std::uint8_t {
  Qadd,
  Qsub,
  Qdadd,
  Qdsub,
  Ssat,
  Usat,
  Ssat16,
  Usat16,
  Qadd16,
  Qsub16,
  Qadd8,
  Qsub8,
  Qasx,
  Qsax,
  Uqadd8,
  Uqsub16,
  Sadd16,
  Ssub16,
  Sadd8,
  Ssub8,
  Uadd8,
  Usub8,
  Sasx,
  Ssax,
  Uasx,
  Usax,
  Sel,
  Shadd8,
  Uhsub16,
  Usad8,
  Usada8,
  Smlabb,
  Smlatt,
  Smlad,
  Smlsdx,
  Smuad,
  Smusd,
  Smlawb,
  Smulwt,
  Smmul,
  Smmlar,
  Smlal,
  Smlalbb,
  Smlald,
  Umaal,
  Umull,
  Smull,
  Mls,
  Sdiv,
  Udiv,
  Sxtab16,
  Uxtb16,
  Pkhbt,
  Pkhtb,
  Clz,
  Rbit,
  Rev,
  Rev16,
  Revsh,
  Bfi,
  Sbfx,
  Ubfx,
};
constexpr const char* kDspNames[] = {
    "qadd",   "qsub",    "qdadd",  "qdsub",  "ssat",   "usat",    "ssat16",  "usat16", "qadd16",
    "qsub16", "qadd8",   "qsub8",  "qasx",   "qsax",   "uqadd8",  "uqsub16", "sadd16", "ssub16",
    "sadd8",  "ssub8",   "uadd8",  "usub8",  "sasx",   "ssax",    "uasx",    "usax",   "sel",
    "shadd8", "uhsub16", "usad8",  "usada8", "smlabb", "smlatt",  "smlad",   "smlsdx", "smuad",
    "smusd",  "smlawb",  "smulwt", "smmul",  "smmlar", "smlal",   "smlalbb", "smlald", "umaal",
    "umull",  "smull",   "mls",    "sdiv",   "udiv",   "sxtab16", "uxtb16",  "pkhbt",  "pkhtb",
    "clz",    "rbit",    "rev",    "rev16",  "revsh",  "bfi",     "sbfx",    "ubfx",
};
constexpr unsigned kDspCount = sizeof kDspNames / sizeof kDspNames[0];

AluResult dsp(Dsp op, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t in) {
  AluResult r{};
  switch (op) {
    case Dsp::Qadd:
      ALU_OP("qadd %[r], %[a], %[b]");
      break;
    case Dsp::Qsub:
      ALU_OP("qsub %[r], %[a], %[b]");
      break;
    case Dsp::Qdadd:
      ALU_OP("qdadd %[r], %[a], %[b]");
      break;
    case Dsp::Qdsub:
      ALU_OP("qdsub %[r], %[a], %[b]");
      break;
    case Dsp::Ssat:
      ALU_OP("ssat %[r], #9, %[a], lsl #3");
      break;
    case Dsp::Usat:
      ALU_OP("usat %[r], #13, %[a], asr #5");
      break;
    case Dsp::Ssat16:
      ALU_OP("ssat16 %[r], #7, %[a]");
      break;
    case Dsp::Usat16:
      ALU_OP("usat16 %[r], #5, %[a]");
      break;
    case Dsp::Qadd16:
      ALU_OP("qadd16 %[r], %[a], %[b]");
      break;
    case Dsp::Qsub16:
      ALU_OP("qsub16 %[r], %[a], %[b]");
      break;
    case Dsp::Qadd8:
      ALU_OP("qadd8 %[r], %[a], %[b]");
      break;
    case Dsp::Qsub8:
      ALU_OP("qsub8 %[r], %[a], %[b]");
      break;
    case Dsp::Qasx:
      ALU_OP("qasx %[r], %[a], %[b]");
      break;
    case Dsp::Qsax:
      ALU_OP("qsax %[r], %[a], %[b]");
      break;
    case Dsp::Uqadd8:
      ALU_OP("uqadd8 %[r], %[a], %[b]");
      break;
    case Dsp::Uqsub16:
      ALU_OP("uqsub16 %[r], %[a], %[b]");
      break;
    case Dsp::Sadd16:
      ALU_OP("sadd16 %[r], %[a], %[b]");
      break;
    case Dsp::Ssub16:
      ALU_OP("ssub16 %[r], %[a], %[b]");
      break;
    case Dsp::Sadd8:
      ALU_OP("sadd8 %[r], %[a], %[b]");
      break;
    case Dsp::Ssub8:
      ALU_OP("ssub8 %[r], %[a], %[b]");
      break;
    case Dsp::Uadd8:
      ALU_OP("uadd8 %[r], %[a], %[b]");
      break;
    case Dsp::Usub8:
      ALU_OP("usub8 %[r], %[a], %[b]");
      break;
    case Dsp::Sasx:
      ALU_OP("sasx %[r], %[a], %[b]");
      break;
    case Dsp::Ssax:
      ALU_OP("ssax %[r], %[a], %[b]");
      break;
    case Dsp::Uasx:
      ALU_OP("uasx %[r], %[a], %[b]");
      break;
    case Dsp::Usax:
      ALU_OP("usax %[r], %[a], %[b]");
      break;
    case Dsp::Sel:
      ALU_OP("sel %[r], %[a], %[b]");
      break;
    case Dsp::Shadd8:
      ALU_OP("shadd8 %[r], %[a], %[b]");
      break;
    case Dsp::Uhsub16:
      ALU_OP("uhsub16 %[r], %[a], %[b]");
      break;
    case Dsp::Usad8:
      ALU_OP("usad8 %[r], %[a], %[b]");
      break;
    case Dsp::Usada8:
      ALU_OP("usada8 %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smlabb:
      ALU_OP("smlabb %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smlatt:
      ALU_OP("smlatt %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smlad:
      ALU_OP("smlad %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smlsdx:
      ALU_OP("smlsdx %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smuad:
      ALU_OP("smuad %[r], %[a], %[b]");
      break;
    case Dsp::Smusd:
      ALU_OP("smusd %[r], %[a], %[b]");
      break;
    case Dsp::Smlawb:
      ALU_OP("smlawb %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Smulwt:
      ALU_OP("smulwt %[r], %[a], %[b]");
      break;
    case Dsp::Smmul:
      ALU_OP("smmul %[r], %[a], %[b]");
      break;
    case Dsp::Smmlar:
      ALU_OP("smmlar %[r], %[a], %[b], %[c]");
      break;
    // The long forms: the low word in the result, the high one folded in.
    case Dsp::Smlal:
      ALU_OP(
          "mov %[r], %[c]\nmov r12, %[b]\nsmlal %[r], r12, %[a], %[b]\n"
          "eor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Smlalbb:
      ALU_OP(
          "mov %[r], %[c]\nmov r12, %[a]\nsmlalbb %[r], r12, %[a], %[b]\n"
          "eor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Smlald:
      ALU_OP(
          "mov %[r], %[c]\nmov r12, %[a]\nsmlald %[r], r12, %[a], %[b]\n"
          "eor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Umaal:
      ALU_OP(
          "mov %[r], %[c]\nmov r12, %[a]\numaal %[r], r12, %[a], %[b]\n"
          "eor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Umull:
      ALU_OP("umull %[r], r12, %[a], %[b]\neor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Smull:
      ALU_OP("smull %[r], r12, %[a], %[b]\neor %[r], %[r], r12, ror #7");
      break;
    case Dsp::Mls:
      ALU_OP("mls %[r], %[a], %[b], %[c]");
      break;
    case Dsp::Sdiv:
      ALU_OP("orr r12, %[b], #1\nsdiv %[r], %[a], r12");
      break;
    case Dsp::Udiv:
      ALU_OP("orr r12, %[b], #1\nudiv %[r], %[a], r12");
      break;
    case Dsp::Sxtab16:
      ALU_OP("sxtab16 %[r], %[a], %[b], ror #8");
      break;
    case Dsp::Uxtb16:
      ALU_OP("uxtb16 %[r], %[a], ror #16");
      break;
    case Dsp::Pkhbt:
      ALU_OP("pkhbt %[r], %[a], %[b], lsl #5");
      break;
    case Dsp::Pkhtb:
      ALU_OP("pkhtb %[r], %[a], %[b], asr #11");
      break;
    case Dsp::Clz:
      ALU_OP("clz %[r], %[a]");
      break;
    case Dsp::Rbit:
      ALU_OP("rbit %[r], %[a]");
      break;
    case Dsp::Rev:
      ALU_OP("rev %[r], %[a]");
      break;
    case Dsp::Rev16:
      ALU_OP("rev16 %[r], %[a]");
      break;
    case Dsp::Revsh:
      ALU_OP("revsh %[r], %[a]");
      break;
    case Dsp::Bfi:
      ALU_OP("mov %[r], %[b]\nbfi %[r], %[a], #7, #13");
      break;
    case Dsp::Sbfx:
      ALU_OP("sbfx %[r], %[a], #5, #17");
      break;
    case Dsp::Ubfx:
      ALU_OP("ubfx %[r], %[a], #3, #29");
      break;
  }
  return r;
}
#undef ALU_OP

// Operands: the edges of the signed and unsigned ranges, per word,
// halfword and byte, then pseudo-random ones.
constexpr std::uint32_t kEdges[] = {0x00000000U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU,
                                    0x7FFF8000U, 0x80007FFFU, 0x7F807F80U, 0x80FF017FU,
                                    0x00010001U, 0x40004000U, 0xC000C001U, 0x12345678U};
constexpr std::uint32_t kFlagsIn[] = {0x00000000U, 0xF80F0000U, 0x20000000U, 0x00050000U};

void dsp_checks(arch::Results& out) {
  for (unsigned op = 0; op < kDspCount; ++op) {
    std::uint32_t row[4];
    for (unsigned f = 0; f < 4; ++f) {
      Fnv1a h;
      Prng prng(0x5DEECE66DULL + op);
      for (const std::uint32_t a : kEdges) {
        for (const std::uint32_t b : kEdges) {
          const AluResult r = dsp(static_cast<Dsp>(op), a, b, prng.next32(), kFlagsIn[f]);
          h.add32(r.value);
          h.add32(r.psr & kApsrFlags);
        }
      }
      for (unsigned k = 0; k < 24; ++k) {
        const std::uint32_t a = prng.next32(), b = prng.next32(), c = prng.next32();
        const AluResult r = dsp(static_cast<Dsp>(op), a, b, c, kFlagsIn[f]);
        h.add32(r.value);
        h.add32(r.psr & kApsrFlags);
      }
      row[f] = h.value();
    }
    out.row(kDspNames[op], row, 4);
  }
}

// Every condition code under every N, Z, C, V: a bit per condition for the
// "then" and the "else" way of an ITE block.
void it_checks(arch::Results& out) {
  std::uint32_t taken[16];
  for (std::uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    std::uint32_t t = 0, e = 0;
    const std::uint32_t flags = nzcv << 28;
    __asm volatile(
        "msr APSR_nzcvq, %[f]\n"
        "ite eq\n"
        "orreq %[t], %[t], #1\n"
        "orrne %[e], %[e], #1\n"
        "ite ne\n"
        "orrne %[t], %[t], #2\n"
        "orreq %[e], %[e], #2\n"
        "ite cs\n"
        "orrcs %[t], %[t], #4\n"
        "orrcc %[e], %[e], #4\n"
        "ite cc\n"
        "orrcc %[t], %[t], #8\n"
        "orrcs %[e], %[e], #8\n"
        "ite mi\n"
        "orrmi %[t], %[t], #16\n"
        "orrpl %[e], %[e], #16\n"
        "ite pl\n"
        "orrpl %[t], %[t], #32\n"
        "orrmi %[e], %[e], #32\n"
        "ite vs\n"
        "orrvs %[t], %[t], #64\n"
        "orrvc %[e], %[e], #64\n"
        "ite vc\n"
        "orrvc %[t], %[t], #128\n"
        "orrvs %[e], %[e], #128\n"
        "ite hi\n"
        "orrhi %[t], %[t], #256\n"
        "orrls %[e], %[e], #256\n"
        "ite ls\n"
        "orrls %[t], %[t], #512\n"
        "orrhi %[e], %[e], #512\n"
        "ite ge\n"
        "orrge %[t], %[t], #1024\n"
        "orrlt %[e], %[e], #1024\n"
        "ite lt\n"
        "orrlt %[t], %[t], #2048\n"
        "orrge %[e], %[e], #2048\n"
        "ite gt\n"
        "orrgt %[t], %[t], #4096\n"
        "orrle %[e], %[e], #4096\n"
        "ite le\n"
        "orrle %[t], %[t], #8192\n"
        "orrgt %[e], %[e], #8192\n"
        : [t] "+r"(t), [e] "+r"(e)
        : [f] "r"(flags)
        : "cc");
    taken[nzcv] = t | e << 16;
  }
  out.row("IT, then and else per condition", taken, 16);
  // Four instructions under one IT with a compare inside that changes the
  // flags the rest of the block looks at.
  std::uint32_t v[16];
  for (std::uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    std::uint32_t a = 0x10U + nzcv, x = 0;
    const std::uint32_t b = 0x18U;
    __asm volatile(
        "msr APSR_nzcvq, %[f]\n"
        "ittet ge\n"
        "addge %[x], %[x], #1\n"
        "cmpge %[a], %[b]\n"
        "addlt %[x], %[x], #16\n"
        "addge %[x], %[x], #256\n"
        "itete mi\n"
        "lslmi %[x], %[x], #1\n"
        "cmppl %[a], %[a]\n"
        "addmi %[x], %[x], #0x1000\n"
        "addpl %[x], %[x], #0x2000\n"
        "mrs %[a], apsr\n"
        : [x] "+r"(x), [a] "+r"(a)
        : [b] "r"(b), [f] "r"(nzcv << 28)
        : "cc");
    v[nzcv] = x ^ (a & 0xF0000000U);
  }
  out.row("IT with compares inside", v, 16);
}

std::uint32_t shift_by(unsigned kind, std::uint32_t v, std::uint32_t by, std::uint32_t carry_in,
                       std::uint32_t& psr) {
  switch (kind) {
    case 0:
      __asm volatile("msr APSR_nzcvq, %[c]\nlsls %[v], %[v], %[n]\nmrs %[p], apsr"
                     : [v] "+r"(v), [p] "=r"(psr)
                     : [n] "r"(by), [c] "r"(carry_in)
                     : "cc");
      break;
    case 1:
      __asm volatile("msr APSR_nzcvq, %[c]\nlsrs %[v], %[v], %[n]\nmrs %[p], apsr"
                     : [v] "+r"(v), [p] "=r"(psr)
                     : [n] "r"(by), [c] "r"(carry_in)
                     : "cc");
      break;
    case 2:
      __asm volatile("msr APSR_nzcvq, %[c]\nasrs %[v], %[v], %[n]\nmrs %[p], apsr"
                     : [v] "+r"(v), [p] "=r"(psr)
                     : [n] "r"(by), [c] "r"(carry_in)
                     : "cc");
      break;
    default:
      __asm volatile("msr APSR_nzcvq, %[c]\nrors %[v], %[v], %[n]\nmrs %[p], apsr"
                     : [v] "+r"(v), [p] "=r"(psr)
                     : [n] "r"(by), [c] "r"(carry_in)
                     : "cc");
      break;
  }
  return v;
}

// 128-bit sums and differences through ADCS and SBCS, each with the carry
// and overflow it ends with; shifts by a register amount with their carry.
void carry_checks(arch::Results& out) {
  Prng prng(0x0123456789ABCDEFULL);
  Fnv1a add, sub;
  for (unsigned k = 0; k < 64; ++k) {
    std::uint32_t x[4], y[4];
    for (unsigned i = 0; i < 4; ++i) {
      x[i] = (k & 1U) ? ~0U - (prng.next32() & 0xFFU) : prng.next32();
      y[i] = (k & 2U) ? (prng.next32() & 0xFFU) : prng.next32();
    }
    std::uint32_t r0 = x[0], r1 = x[1], r2 = x[2], r3 = x[3], psr = 0;
    __asm volatile(
        "adds %[r0], %[r0], %[y0]\n"
        "adcs %[r1], %[r1], %[y1]\n"
        "adcs %[r2], %[r2], %[y2]\n"
        "adcs %[r3], %[r3], %[y3]\n"
        "mrs %[p], apsr\n"
        : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3), [p] "=r"(psr)
        : [y0] "r"(y[0]), [y1] "r"(y[1]), [y2] "r"(y[2]), [y3] "r"(y[3])
        : "cc");
    add.add32(r0 ^ r1 ^ r2 ^ r3);
    add.add32(psr & 0xF0000000U);
    r0 = x[0], r1 = x[1], r2 = x[2], r3 = x[3];
    __asm volatile(
        "subs %[r0], %[r0], %[y0]\n"
        "sbcs %[r1], %[r1], %[y1]\n"
        "sbcs %[r2], %[r2], %[y2]\n"
        "sbcs %[r3], %[r3], %[y3]\n"
        "mrs %[p], apsr\n"
        : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3), [p] "=r"(psr)
        : [y0] "r"(y[0]), [y1] "r"(y[1]), [y2] "r"(y[2]), [y3] "r"(y[3])
        : "cc");
    sub.add32(r0 ^ (r1 << 1) ^ (r2 << 2) ^ (r3 << 3));
    sub.add32(psr & 0xF0000000U);
  }
  // ADC and SBC from a carry set beforehand, without setting flags.
  std::uint32_t keep = 0;
  __asm volatile(
      "movs %[k], #0\n"
      "cmp %[k], #0\n"  // C set
      "adc %[k], %[k], #5\n"
      "sbc %[k], %[k], #2\n"
      "mrs r12, apsr\n"
      "eor %[k], %[k], r12\n"
      : [k] "+r"(keep)
      :
      : "r12", "cc");
  const std::uint32_t chains[] = {add.value(), sub.value(), keep};
  out.row("ADCS/SBCS chains", chains, 3);

  std::uint32_t shifts[5];
  for (unsigned kind = 0; kind < 4; ++kind) {
    Fnv1a h;
    for (std::uint32_t amount = 0; amount < 70; ++amount) {
      // Only the amount register's low byte counts.
      const std::uint32_t by = amount | ((amount & 1U) ? 0xABCD0000U : 0U);
      for (const std::uint32_t carry_in : {0U, 0x20000000U}) {
        std::uint32_t psr = 0;
        h.add32(shift_by(kind, 0x8000C0A5U, by, carry_in, psr));
        h.add32(psr & 0xF0000000U);
      }
    }
    shifts[kind] = h.value();
  }
  std::uint32_t rrx = 0x80000001U, rrx_psr = 0;
  __asm volatile(
      "msr APSR_nzcvq, %[c]\n"
      "rrxs %[v], %[v]\n"
      "mrs %[p], apsr\n"
      : [v] "+r"(rrx), [p] "=r"(rrx_psr)
      : [c] "r"(0x20000000U)
      : "cc");
  shifts[4] = rrx ^ rrx_psr;
  out.row("shifts by register (lsl lsr asr ror), rrx", shifts, 5);
}

// Loads and stores in every addressing form, on a buffer; what is loaded
// and where the base registers end.
alignas(8) std::uint32_t buffer[32];

void addressing_checks(arch::Results& out) {
  for (std::uint32_t i = 0; i < 32; ++i) buffer[i] = 0x01010101U * i ^ 0xA5000000U;
  std::uint32_t* const base = &buffer[8];
  std::uint32_t v[14] = {};
  std::uint32_t* b1 = base;
  std::uint32_t* b2 = base + 16;
  __asm volatile(
      "ldmia %[b1]!, {r0, r1, r2}\n"  // increment after, written back
      "add r0, r0, r1\n"
      "add r0, r0, r2\n"
      "str r0, [%[v], #0]\n"
      "ldmdb %[b2]!, {r1, r2, r3}\n"  // decrement before, written back
      "eor r1, r1, r2, ror #3\n"
      "eor r1, r1, r3, ror #9\n"
      "str r1, [%[v], #4]\n"
      "ldrd r2, r3, [%[b1], #-8]\n"  // offset, negative
      "eor r2, r2, r3\n"
      "str r2, [%[v], #8]\n"
      "ldrd r2, r3, [%[b1], #8]!\n"  // pre-indexed
      "sub r2, r2, r3\n"
      "str r2, [%[v], #12]\n"
      "ldrd r2, r3, [%[b2]], #-16\n"  // post-indexed
      "add r2, r2, r3, lsl #1\n"
      "str r2, [%[v], #16]\n"
      "mov r0, #0x11\n"
      "mov r1, #0x22\n"
      "strd r0, r1, [%[b2], #8]!\n"  // a store, pre-indexed
      "stmia %[b1]!, {r0, r1}\n"
      "stmdb %[b2], {r0, r1}\n"  // no write-back
      "mov r3, #2\n"
      "ldr r0, [%[b1], r3, lsl #2]\n"  // register offset, shifted
      "str r0, [%[v], #20]\n"
      "ldrb r0, [%[b1], #3]!\n"
      "ldrsb r1, [%[b1]], #-1\n"
      "add r0, r0, r1, lsl #8\n"
      "str r0, [%[v], #24]\n"
      "ldrh r0, [%[b1], #-2]!\n"  // a halfword at an even address
      "ldrsh r1, [%[b1], #6]\n"
      "eor r0, r0, r1\n"
      "str r0, [%[v], #28]\n"
      "strb r3, [%[b1], #5]\n"
      "strh r3, [%[b1], #-6]\n"
      "ldr r0, [%[b1], #5]\n"  // an unaligned word (CCR.UNALIGN_TRP clear)
      "str r0, [%[v], #32]\n"
      : [b1] "+r"(b1), [b2] "+r"(b2)
      : [v] "r"(v)
      : "r0", "r1", "r2", "r3", "memory");
  v[9] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(b1) -
                                    reinterpret_cast<std::uintptr_t>(base));
  v[10] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(b2) -
                                     reinterpret_cast<std::uintptr_t>(base));
  Fnv1a h;
  for (const std::uint32_t w : buffer) h.add32(w);
  v[11] = h.value();
  // LDREX/STREX with nothing in between: the store succeeds (0).
  std::uint32_t status = 9, loaded = 0;
  __asm volatile(
      "ldrex %[l], [%[a]]\n"
      "add %[l], %[l], #1\n"
      "strex %[s], %[l], [%[a]]\n"
      : [l] "=&r"(loaded), [s] "=&r"(status)
      : [a] "r"(&buffer[3])
      : "memory");
  v[12] = status;
  v[13] = buffer[3];
  out.row("load/store addressing", v, 14);
}

// TBB and TBH over every entry of their tables; TBH to a target beyond
// TBB's reach.
std::uint32_t table_byte(std::uint32_t i) {
  std::uint32_t r;
  __asm volatile(
      "tbb [pc, %[i]]\n"
      "1:\n"
      ".byte (2f - 1b) / 2, (3f - 1b) / 2, (4f - 1b) / 2, (5f - 1b) / 2\n"
      "2: movs %[r], #11\n"
      "b 6f\n"
      "3: movs %[r], #22\n"
      "b 6f\n"
      "4: movs %[r], #33\n"
      "b 6f\n"
      "5: movs %[r], #44\n"
      "6:\n"
      : [r] "=l"(r)
      : [i] "r"(i & 3U)
      : "cc");
  return r;
}

std::uint32_t table_half(std::uint32_t i) {
  std::uint32_t r;
  __asm volatile(
      "tbh [pc, %[i], lsl #1]\n"
      "1:\n"
      ".hword (2f - 1b) / 2, (3f - 1b) / 2, (4f - 1b) / 2\n"
      ".p2align 1\n"
      "2: mov %[r], #0x100\n"
      "b 6f\n"
      "3: mov %[r], #0x200\n"
      "b 6f\n"
      ".space 600\n"
      "4: mov %[r], #0x300\n"
      "6:\n"
      : [r] "=r"(r)
      : [i] "r"(i % 3U)
      : "cc");
  return r;
}

void table_checks(arch::Results& out) {
  std::uint32_t v[7];
  for (std::uint32_t i = 0; i < 4; ++i) v[i] = table_byte(i);
  for (std::uint32_t i = 0; i < 3; ++i) v[4 + i] = table_half(i);
  out.row("TBB, TBH", v, 7);
}

}  // namespace

int main() {
  return arch::run_rounds("alu", [](arch::Results& out) {
    dsp_checks(out);
    it_checks(out);
    carry_checks(out);
    addressing_checks(out);
    table_checks(out);
  });
}
