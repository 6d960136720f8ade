// Start-up of the STM32F429: vector table, reset entry, default handler.
//
// Reset_Handler -> SystemInit (FPU access) -> runtime entry: stack pointer
// back to the top, .data copied from flash, .bss zeroed, picolibc's thread
// pointer set (init_memory) -> main. Should main return, the core parks in
// main_returned.
#include <array>
#include <cstdint>
#include <cstring>

extern "C" {

// Linker script symbols (stm32f429.ld).
extern std::uint32_t __stack_top[];
extern std::uint32_t __data_start[];
extern std::uint32_t __data_end[];
extern const std::uint32_t __data_load[];
extern std::uint32_t __bss_start[];
extern std::uint32_t __bss_end[];
extern std::uint8_t __tls_base[];

void _set_tls(void* tls);  // picolibc: thread pointer for errno and friends

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);  // an endless loop
[[noreturn]] void main_returned(void);

// The system's handlers replace these defaults by name at link time.
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

}  // extern "C"

namespace {

using Handler = void (*)();

constexpr std::size_t kDeviceVectors = 91U;  // WWDG (0) .. DMA2D (90)
constexpr std::size_t kUsart1Vector = 37U;
constexpr std::size_t kSpi3Vector = 51U;
constexpr std::size_t kReservedDeviceVector = 79U;  // no interrupt line on the F429

struct VectorTable {
  const void* initial_sp;
  std::array<Handler, 15> core;  // exceptions 1 .. 15
  std::array<Handler, kDeviceVectors> device;
};
static_assert(sizeof(VectorTable) == (16U + kDeviceVectors) * 4U, "vector table layout");

constexpr std::array<Handler, kDeviceVectors> device_vectors() {
  std::array<Handler, kDeviceVectors> table{};
  for (auto& entry : table) {
    entry = Default_Handler;
  }
  table[kUsart1Vector] = USART1_IRQHandler;
  table[kSpi3Vector] = SPI3_IRQHandler;
  table[kReservedDeviceVector] = nullptr;
  return table;
}

// Static data as the program expects it: .data from its image in flash,
// .bss zeroed. The TLS block is the static one (.tdata closes .data, .tbss
// opens .bss), so picolibc's thread pointer can go straight to it.
extern "C" [[gnu::used]] void init_memory(void) {
  const auto bytes = [](const void* begin, const void* end) {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) -
                                    static_cast<const std::uint8_t*>(begin));
  };
  std::memcpy(__data_start, __data_load, bytes(__data_start, __data_end));
  std::memset(__bss_start, 0, bytes(__bss_start, __bss_end));
  _set_tls(__tls_base);
}

// The runtime entry: the stack from its top again, memory, then main. main
// may not be called from C++, so this is assembly; behind main is the
// defined end, main_returned.
extern "C" [[gnu::naked, gnu::used, noreturn]] void runtime_entry(void) {
  __asm volatile(
      "movw r0, #:lower16:__stack_top\n"
      "movt r0, #:upper16:__stack_top\n"
      "mov sp, r0\n"
      "bl init_memory\n"
      "bl main\n"
      "b main_returned\n");
}

// The table is the first thing in flash (0x08000000, aliased at 0 on boot).
[[gnu::section(".isr_vector"), gnu::used]] const VectorTable vector_table = {
    __stack_top,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
    device_vectors(),
};

}  // namespace

extern "C" {

// SystemInit runs before memory is initialised: it must use no static data.
// The runtime entry does not return.
[[gnu::naked, noreturn]] void Reset_Handler(void) {
  __asm volatile(
      "bl SystemInit\n"
      "b runtime_entry\n");
}

// Every unexpected interrupt ends here, one routine for all of them.
void Default_Handler(void) {
  for (;;) {
  }
}

// The defined end behind main. The virtual board recognises this symbol
// to tell a returned main from a hang elsewhere: keep the name.
void main_returned(void) {
  for (;;) {
  }
}

}  // extern "C"
