// A `b .` wait under SysTick at 1 kHz (16000 core cycles at 16 MHz): main
// spins on a branch to itself; the handler counts the ticks and, at the
// last one, stops SysTick and returns to the code after the loop by
// rewriting the return address in its exception frame. Both emulators take
// exactly that many ticks, whatever their notion of time, so the count is
// printed.
#include <cstdint>

#include "console.h"
#include "systick.h"

#ifndef HALT_TICKS
#define HALT_TICKS 200
#endif

extern "C" {
volatile std::uint32_t halt_wait_ticks;
extern const std::uint32_t halt_wait_last;
const std::uint32_t halt_wait_last = HALT_TICKS;
void SysTick_Handler();
}

// Naked: the frame's return address is 24 bytes above SP on entry, for the
// basic and the floating-point frame alike.
__attribute__((naked)) void SysTick_Handler() {
  __asm volatile(
      "ldr r0, =halt_wait_ticks\n"
      "ldr r1, [r0]\n"
      "adds r1, r1, #1\n"
      "str r1, [r0]\n"
      "ldr r2, =halt_wait_last\n"
      "ldr r2, [r2]\n"
      "cmp r1, r2\n"
      "bne 1f\n"
      "ldr r3, =0xE000E010\n"  // SYST_CSR: no tick after the last
      "movs r2, #0\n"
      "str r2, [r3]\n"
      "ldr r3, =0xE000ED04\n"  // ICSR: PENDSTCLR, a tick already due is dropped
      "mov r2, #0x02000000\n"
      "str r2, [r3]\n"
      "ldr r2, =halt_wait_done\n"
      "str r2, [sp, #24]\n"
      "1: bx lr\n"
      ".ltorg\n");
}

int main() {
  console_init();
  systick::start(16000U);
  __asm volatile(
      "halt_wait_loop: b halt_wait_loop\n"
      ".global halt_wait_done\n"  // an even address: a stacked PC has bit 0 clear
      "halt_wait_done:\n" ::
          : "memory");
  console_printf("b . wait ended after %lu SysTicks\n",
                 static_cast<unsigned long>(halt_wait_ticks));
  return 0;
}
