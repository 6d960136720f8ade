// SYSCFG as its registers show it, where QEMU's netduinoplus2 follows the
// reference manual too: the reset values and the 16 bits EXTICR1..4 keep.
// QEMU ignores writes to MEMRMP and PMC and keeps every bit of CMPCR, with
// no READY: what the board keeps of those is the table tests'.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kSyscfg = 0x40013800U;
constexpr std::uint32_t kApb2enr = 0x44U, kSyscfgen = 1U << 14;
constexpr std::uint32_t MEMRMP = 0x00U, PMC = 0x04U, CMPCR = 0x20U;
constexpr std::uint32_t kExticr[] = {0x08U, 0x0CU, 0x10U, 0x14U};

unsigned long r(std::uint32_t offset) {
  return static_cast<unsigned long>(reg(kSyscfg, offset));
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kApb2enr) = reg(kRcc, kApb2enr) | kSyscfgen;
  console_printf("reset: MEMRMP %lx PMC %lx EXTICR %lx %lx %lx %lx CMPCR %lx\n", r(MEMRMP), r(PMC),
                 r(kExticr[0]), r(kExticr[1]), r(kExticr[2]), r(kExticr[3]), r(CMPCR));
  for (const std::uint32_t offset : kExticr) {
    reg(kSyscfg, offset) = 0xFFFFFFFFU;
    const unsigned long all = r(offset);
    reg(kSyscfg, offset) = 0x12345678U;
    console_printf("EXTICR at %lx kept: %lx %lx\n", static_cast<unsigned long>(offset), all,
                   r(offset));
    reg(kSyscfg, offset) = 0;
  }
  return 0;
}
