// Echo: every byte received on USART1 goes back out. The receive interrupt
// takes each byte from DR into a ring; main sends what the ring holds and
// sleeps in WFI while it is empty. Ctrl-D (0x04) ends the program (main
// returns 0). The counters are for tests that read them by symbol.
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kUsart1 = 0x40011000U;
constexpr std::uintptr_t kUsartSr = kUsart1 + 0x00U;
constexpr std::uintptr_t kUsartDr = kUsart1 + 0x04U;
constexpr std::uintptr_t kUsartCr1 = kUsart1 + 0x0CU;
constexpr std::uint32_t kSrOre = 1U << 3;
constexpr std::uint32_t kSrRxne = 1U << 5;
constexpr std::uint32_t kCr1Re = 1U << 2;
constexpr std::uint32_t kCr1Rxneie = 1U << 5;

// NVIC_ISER1 bit 5: IRQ 37, USART1.
constexpr std::uintptr_t kNvicIser1 = 0xE000E104U;
constexpr std::uint32_t kUsart1Line = 1U << (37U - 32U);

constexpr std::uint8_t kEndOfText = 0x04U;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

constexpr std::uint32_t kRingSize = 64U;
volatile std::uint8_t ring[kRingSize];
volatile std::uint32_t ring_head = 0;  // written by the interrupt only
std::uint32_t ring_tail = 0;           // main's

}  // namespace

extern "C" {
// What the board's tests look at.
volatile std::uint32_t rx_count = 0;
volatile std::uint32_t rx_overruns = 0;
volatile std::uint8_t rx_last = 0;

void USART1_IRQHandler();
void USART1_IRQHandler() {
  // SR, then DR: the DR read clears RXNE, and ORE after the SR read.
  const std::uint32_t sr = reg(kUsartSr);
  if ((sr & (kSrRxne | kSrOre)) == 0U) return;
  const auto byte = static_cast<std::uint8_t>(reg(kUsartDr));
  if ((sr & kSrOre) != 0U) rx_overruns = rx_overruns + 1U;
  rx_count = rx_count + 1U;
  rx_last = byte;
  ring[ring_head % kRingSize] = byte;
  ring_head = ring_head + 1U;
}
}

int main() {
  console_init();
  reg(kUsartCr1) = reg(kUsartCr1) | kCr1Re | kCr1Rxneie;
  reg(kNvicIser1) = kUsart1Line;
  console_print("echo ready\r\n");
  for (;;) {
    // Masked while looking, so that a byte arriving between the look and
    // the WFI still wakes the core (WFI wakes on a pending interrupt).
    __asm volatile("cpsid i" ::: "memory");
    if (ring_tail == ring_head) {
      __asm volatile("wfi");
      __asm volatile("cpsie i" ::: "memory");
      continue;
    }
    __asm volatile("cpsie i" ::: "memory");
    const std::uint8_t byte = ring[ring_tail % kRingSize];
    ++ring_tail;
    if (byte == kEndOfText) return 0;
    const char text[2] = {static_cast<char>(byte), '\0'};
    console_print(text);
  }
}
