// STM32F429 device definitions: interrupt numbers, peripheral register
// layouts, base addresses and the register bits this firmware uses.
// Written from the reference manual (RM0090) and the Cortex-M4 generic user
// guide. On the host build the peripheral instances are plain memory, so
// the same macros and register-level helpers work against it.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Exception and interrupt numbers
// ---------------------------------------------------------------------------
typedef enum {
  // Negative values are core exceptions, and adding 16 gives the vector number: NMI is -14 + 16 =
  // 2 and SysTick is -1 + 16 = 15. They have no enable bit or priority byte in the NVIC block, so
  // code that indexes NVIC arrays must first rule out negative values.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // From here on the value is the NVIC line itself. It picks the bit in the enable and pending
  // words and the byte in IP, and its vector sits at word 16 + n of the table.
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream1_IRQn = 12,
  DMA1_Stream2_IRQn = 13,
  DMA1_Stream3_IRQn = 14,
  DMA1_Stream4_IRQn = 15,
  DMA1_Stream5_IRQn = 16,
  DMA1_Stream6_IRQn = 17,
  ADC_IRQn = 18,
  CAN1_TX_IRQn = 19,
  CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  // One line shared by external interrupts 5 to 9, so its handler has to find out which of them is
  // pending.
  EXTI9_5_IRQn = 23,
  TIM1_BRK_TIM9_IRQn = 24,
  TIM1_UP_TIM10_IRQn = 25,
  TIM1_TRG_COM_TIM11_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  OTG_FS_WKUP_IRQn = 42,
  TIM8_BRK_TIM12_IRQn = 43,
  TIM8_UP_TIM13_IRQn = 44,
  TIM8_TRG_COM_TIM14_IRQn = 45,
  TIM8_CC_IRQn = 46,
  DMA1_Stream7_IRQn = 47,
  FMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_DAC_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Stream0_IRQn = 56,
  DMA2_Stream1_IRQn = 57,
  DMA2_Stream2_IRQn = 58,
  DMA2_Stream3_IRQn = 59,
  DMA2_Stream4_IRQn = 60,
  ETH_IRQn = 61,
  ETH_WKUP_IRQn = 62,
  CAN2_TX_IRQn = 63,
  CAN2_RX0_IRQn = 64,
  CAN2_RX1_IRQn = 65,
  CAN2_SCE_IRQn = 66,
  OTG_FS_IRQn = 67,
  DMA2_Stream5_IRQn = 68,
  DMA2_Stream6_IRQn = 69,
  DMA2_Stream7_IRQn = 70,
  USART6_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  OTG_HS_EP1_OUT_IRQn = 74,
  OTG_HS_EP1_IN_IRQn = 75,
  OTG_HS_WKUP_IRQn = 76,
  OTG_HS_IRQn = 77,
  DCMI_IRQn = 78,
  // 79 is not implemented on the F429 (the crypto processor's line).
  HASH_RNG_IRQn = 80,
  FPU_IRQn = 81,
  UART7_IRQn = 82,
  UART8_IRQn = 83,
  SPI4_IRQn = 84,
  SPI5_IRQn = 85,
  SPI6_IRQn = 86,
  SAI1_IRQn = 87,
  LTDC_IRQn = 88,
  LTDC_ER_IRQn = 89,
  DMA2D_IRQn = 90,
} IRQn_Type;

// One more than the highest line, 90, and it counts the gap at 79, because a vector table needs a
// slot there too. With the 16 core entries the table has 107 words, which VTOR requires to be
// aligned to the next power of two, 128 words or 512 bytes.
inline constexpr int kDeviceIrqCount = 91;
// The device implements only the upper four bits of each priority byte, so a level from 0 to 15 is
// shifted left by 8 - 4. Level 5 is stored as 0x50, and a lower number is more urgent.
inline constexpr int kNvicPriorityBits = 4;

// ---------------------------------------------------------------------------
// Peripheral register blocks
// ---------------------------------------------------------------------------
typedef struct {
  // Two bits per pin, so pin 5 uses bits 10 and 11. The members of these blocks are mapped
  // straight onto hardware, so their order and width are the register offsets and must not change.
  volatile std::uint32_t MODER;    // 0x00
  volatile std::uint32_t OTYPER;   // 0x04
  volatile std::uint32_t OSPEEDR;  // 0x08
  volatile std::uint32_t PUPDR;    // 0x0C
  volatile std::uint32_t IDR;      // 0x10
  volatile std::uint32_t ODR;      // 0x14
  // The low half sets pins and the high half clears them; zero bits do nothing. Pin 5 goes high
  // with 1 << 5 and low with 1 << 21. One write is enough, so an interrupt that drives another pin
  // of the port cannot be undone, as it could be by a read-modify-write of ODR.
  volatile std::uint32_t BSRR;     // 0x18
  volatile std::uint32_t LCKR;     // 0x1C
  // Four bits per pin, eight pins per word: pin p is in AFR[p / 8] at bit 4 * (p % 8). Pin 10 is
  // therefore AFR[1], bits 8 to 11.
  volatile std::uint32_t AFR[2];   // 0x20, 0x24
} GPIO_TypeDef;

typedef struct {
  volatile std::uint32_t CR1;      // 0x00
  volatile std::uint32_t CR2;      // 0x04
  volatile std::uint32_t SR;       // 0x08
  // One address for two buffers: a write feeds the transmitter, a read takes the received frame
  // and clears RXNE. Even a read from a debugger window consumes data.
  volatile std::uint32_t DR;       // 0x0C
  volatile std::uint32_t CRCPR;    // 0x10
  volatile std::uint32_t RXCRCR;   // 0x14
  volatile std::uint32_t TXCRCR;   // 0x18
  volatile std::uint32_t I2SCFGR;  // 0x1C
  volatile std::uint32_t I2SPR;    // 0x20
} SPI_TypeDef;

typedef struct {
  volatile std::uint32_t SR;    // 0x00
  volatile std::uint32_t DR;    // 0x04
  // With 16-fold oversampling the whole register value is the peripheral clock divided by the baud
  // rate, rounded. 16 MHz and 115200 baud give 138.9, so 139 or 0x8B.
  volatile std::uint32_t BRR;   // 0x08
  volatile std::uint32_t CR1;   // 0x0C
  volatile std::uint32_t CR2;   // 0x10
  volatile std::uint32_t CR3;   // 0x14
  volatile std::uint32_t GTPR;  // 0x18
} USART_TypeDef;

typedef struct {
  volatile std::uint32_t CR;          // 0x00
  volatile std::uint32_t PLLCFGR;     // 0x04
  volatile std::uint32_t CFGR;        // 0x08
  volatile std::uint32_t CIR;         // 0x0C
  volatile std::uint32_t AHB1RSTR;    // 0x10
  volatile std::uint32_t AHB2RSTR;    // 0x14
  volatile std::uint32_t AHB3RSTR;    // 0x18
  // Reserved words fill the holes in the address map. Without this one APB1RSTR would land at 0x1C
  // instead of 0x20, and each register after it would be off as well.
  std::uint32_t RESERVED0;            // 0x1C
  volatile std::uint32_t APB1RSTR;    // 0x20
  volatile std::uint32_t APB2RSTR;    // 0x24
  std::uint32_t RESERVED1[2];         // 0x28
  // A peripheral whose enable bit is clear ignores writes and reads as zero, so the bit has to be
  // set before its first register access.
  volatile std::uint32_t AHB1ENR;     // 0x30
  volatile std::uint32_t AHB2ENR;     // 0x34
  volatile std::uint32_t AHB3ENR;     // 0x38
  std::uint32_t RESERVED2;            // 0x3C
  volatile std::uint32_t APB1ENR;     // 0x40
  volatile std::uint32_t APB2ENR;     // 0x44
  std::uint32_t RESERVED3[2];         // 0x48
  volatile std::uint32_t AHB1LPENR;   // 0x50
  volatile std::uint32_t AHB2LPENR;   // 0x54
  volatile std::uint32_t AHB3LPENR;   // 0x58
  std::uint32_t RESERVED4;            // 0x5C
  volatile std::uint32_t APB1LPENR;   // 0x60
  volatile std::uint32_t APB2LPENR;   // 0x64
  std::uint32_t RESERVED5[2];         // 0x68
  // Part of the backup domain, which is write-protected after reset until access is opened through
  // the PWR block.
  volatile std::uint32_t BDCR;        // 0x70
  volatile std::uint32_t CSR;         // 0x74
  std::uint32_t RESERVED6[2];         // 0x78
  volatile std::uint32_t SSCGR;       // 0x80
  volatile std::uint32_t PLLI2SCFGR;  // 0x84
  volatile std::uint32_t PLLSAICFGR;  // 0x88
  volatile std::uint32_t DCKCFGR;     // 0x8C
} RCC_TypeDef;

typedef struct {
  volatile std::uint32_t CR;   // 0x00
  volatile std::uint32_t CSR;  // 0x04
} PWR_TypeDef;

typedef struct {
  volatile std::uint32_t ACR;      // 0x00
  volatile std::uint32_t KEYR;     // 0x04
  volatile std::uint32_t OPTKEYR;  // 0x08
  volatile std::uint32_t SR;       // 0x0C
  volatile std::uint32_t CR;       // 0x10
  volatile std::uint32_t OPTCR;    // 0x14
  volatile std::uint32_t OPTCR1;   // 0x18
} FLASH_TypeDef;

typedef struct {
  // Reading this register clears COUNTFLAG, so two places that poll the flag would steal it from
  // each other.
  volatile std::uint32_t CTRL;   // 0x00 CSR
  // The counter runs from LOAD down to 0, so a period is LOAD + 1 clocks: 1 ms at 16 MHz needs
  // 15999.
  volatile std::uint32_t LOAD;   // 0x04 RVR
  // Writing any value sets the counter to zero and clears COUNTFLAG; the value written is not
  // loaded.
  volatile std::uint32_t VAL;    // 0x08 CVR
  volatile std::uint32_t CALIB;  // 0x0C
} SysTick_Type;

typedef struct {
  // Writing a one enables a line and writing a zero has no effect, so a plain store of a single
  // bit is enough and leaves the other lines alone.
  volatile std::uint32_t ISER[8];  // 0x000
  // 24 words are 0x60 bytes, which carries the offset from 0x20 to the next bank at 0x80.
  std::uint32_t RESERVED0[24];
  // Reads return the enabled lines and ones written disable them. A read-modify-write with OR
  // would therefore switch off every enabled line in the word; store just the wanted bit.
  volatile std::uint32_t ICER[8];  // 0x080
  std::uint32_t RESERVED1[24];
  volatile std::uint32_t ISPR[8];  // 0x100
  std::uint32_t RESERVED2[24];
  volatile std::uint32_t ICPR[8];  // 0x180
  std::uint32_t RESERVED3[24];
  volatile std::uint32_t IABR[8];  // 0x200
  std::uint32_t RESERVED4[56];
  // Byte-wide, so one line's priority can be changed without touching its neighbours, and the line
  // number is the index.
  volatile std::uint8_t IP[240];  // 0x300
  // IP ends at 0x3F0, and 644 words are 0xA10 bytes, which puts STIR at 0xE00.
  std::uint32_t RESERVED5[644];
  volatile std::uint32_t STIR;  // 0xE00
} NVIC_Type;

typedef struct {
  volatile std::uint32_t CPUID;    // 0x00
  volatile std::uint32_t ICSR;     // 0x04
  volatile std::uint32_t VTOR;     // 0x08
  // A write takes effect only with 0x05FA in the upper half. That half reads back as another
  // value, so an update must clear it and insert the key, not just OR in new bits.
  volatile std::uint32_t AIRCR;    // 0x0C
  volatile std::uint32_t SCR;      // 0x10
  volatile std::uint32_t CCR;      // 0x14
  // The index is the vector number minus 4. For a negative interrupt number that is (IRQn & 0xF) -
  // 4: SysTick, -1, gives 15 - 4 = 11, and PendSV, -2, gives 10.
  volatile std::uint8_t SHP[12];   // 0x18 SHPR1..3, one byte per handler 4..15
  volatile std::uint32_t SHCSR;    // 0x24
  // Memory, bus and usage fault flags share this word. They are sticky and are cleared by writing
  // ones, so a handler that writes back what it read clears exactly what it saw.
  volatile std::uint32_t CFSR;     // 0x28
  volatile std::uint32_t HFSR;     // 0x2C
  volatile std::uint32_t DFSR;     // 0x30
  volatile std::uint32_t MMFAR;    // 0x34
  volatile std::uint32_t BFAR;     // 0x38
  volatile std::uint32_t AFSR;     // 0x3C
  volatile std::uint32_t PFR[2];   // 0x40
  volatile std::uint32_t DFR;      // 0x48
  volatile std::uint32_t ADR;      // 0x4C
  volatile std::uint32_t MMFR[4];  // 0x50
  volatile std::uint32_t ISAR[5];  // 0x60
  std::uint32_t RESERVED0[5];      // 0x74
  // Access to the FPU is off after reset and must be granted here before the first floating-point
  // instruction, which would otherwise raise a usage fault.
  volatile std::uint32_t CPACR;    // 0x88
} SCB_Type;

// ---------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t FLASH_BASE = 0x08000000U;
inline constexpr std::uint32_t SRAM1_BASE = 0x20000000U;
// This RAM hangs on the core's data bus only: DMA controllers cannot reach it and code cannot run
// from it.
inline constexpr std::uint32_t CCMDATARAM_BASE = 0x10000000U;
inline constexpr std::uint32_t PERIPH_BASE = 0x40000000U;
inline constexpr std::uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr std::uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000U;
inline constexpr std::uint32_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000U;

inline constexpr std::uint32_t SPI3_BASE = APB1PERIPH_BASE + 0x3C00U;
inline constexpr std::uint32_t PWR_BASE = APB1PERIPH_BASE + 0x7000U;
inline constexpr std::uint32_t USART1_BASE = APB2PERIPH_BASE + 0x1000U;
inline constexpr std::uint32_t SYSCFG_BASE = APB2PERIPH_BASE + 0x3800U;
inline constexpr std::uint32_t GPIOA_BASE = AHB1PERIPH_BASE + 0x0000U;
// Ports are evenly spaced, so port i is GPIOA_BASE + i * 0x400. GPIOI, with i = 8, is at
// 0x40022000.
inline constexpr std::uint32_t GPIO_PORT_STRIDE = 0x400U;
inline constexpr std::uint32_t RCC_BASE = AHB1PERIPH_BASE + 0x3800U;
// Address of the flash controller's registers, as opposed to FLASH_BASE, where the flash contents
// begin.
inline constexpr std::uint32_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x3C00U;

inline constexpr std::uint32_t SCS_BASE = 0xE000E000U;
inline constexpr std::uint32_t SysTick_BASE = SCS_BASE + 0x0010U;
inline constexpr std::uint32_t NVIC_BASE = SCS_BASE + 0x0100U;
inline constexpr std::uint32_t SCB_BASE = SCS_BASE + 0x0D00U;

// Sizes the host array below; the port macros use indices 0 to 8.
inline constexpr int kGpioPorts = 9;  // GPIOA .. GPIOI

#if defined(PLATFORM_HOST)
// Host build: every peripheral is a block of ordinary memory.
struct HostPeripherals {
  // Members keep the target's layout but have no hardware behaviour. Storing to BSRR does not
  // change ODR, and a ready flag stays clear until some code sets it, so a polling loop on one
  // would not end by itself.
  GPIO_TypeDef gpio[kGpioPorts];
  SPI_TypeDef spi3;
  USART_TypeDef usart1;
  RCC_TypeDef rcc;
  PWR_TypeDef pwr;
  FLASH_TypeDef flash;
  SysTick_Type systick;
  NVIC_Type nvic;
  SCB_Type scb;
};
// Declaration only: the host build has to link exactly one definition, which all users of the
// macros then share.
extern "C" HostPeripherals host_peripherals;
// The macros expand to pointers, as on the target, so an expression such as GPIOA->MODER compiles
// unchanged in both builds. Being macros they ignore scopes: GPIOA, RCC or FLASH cannot serve as
// an identifier after this header is included.
#define GPIOA (&host_peripherals.gpio[0])
#define GPIOB (&host_peripherals.gpio[1])
#define GPIOC (&host_peripherals.gpio[2])
#define GPIOD (&host_peripherals.gpio[3])
#define GPIOE (&host_peripherals.gpio[4])
#define GPIOF (&host_peripherals.gpio[5])
#define GPIOG (&host_peripherals.gpio[6])
#define GPIOH (&host_peripherals.gpio[7])
#define GPIOI (&host_peripherals.gpio[8])
#define SPI3 (&host_peripherals.spi3)
#define USART1 (&host_peripherals.usart1)
#define RCC (&host_peripherals.rcc)
#define PWR (&host_peripherals.pwr)
#define FLASH (&host_peripherals.flash)
#define SysTick (&host_peripherals.systick)
#define NVIC (&host_peripherals.nvic)
#define SCB (&host_peripherals.scb)
#else
// Peripheral instances are fixed addresses; a macro is the one form that
// yields a usable pointer constant in every context.
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 0U * GPIO_PORT_STRIDE)))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 1U * GPIO_PORT_STRIDE)))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 2U * GPIO_PORT_STRIDE)))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 3U * GPIO_PORT_STRIDE)))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 4U * GPIO_PORT_STRIDE)))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 5U * GPIO_PORT_STRIDE)))
#define GPIOG (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 6U * GPIO_PORT_STRIDE)))
#define GPIOH (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 7U * GPIO_PORT_STRIDE)))
#define GPIOI (reinterpret_cast<GPIO_TypeDef*>((GPIOA_BASE + 8U * GPIO_PORT_STRIDE)))
#define SPI3 (reinterpret_cast<SPI_TypeDef*>(SPI3_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define PWR (reinterpret_cast<PWR_TypeDef*>(PWR_BASE))
// Uses FLASH_R_BASE on purpose; FLASH_BASE would overlay the registers on program memory.
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#endif

// ---------------------------------------------------------------------------
// Register bits
// ---------------------------------------------------------------------------
// RCC
inline constexpr std::uint32_t RCC_CR_HSION = 1U << 0;
// Set by hardware once the oscillator is stable. Code that turns on HSION has to wait for this bit
// before it selects the clock.
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1U << 1;
inline constexpr std::uint32_t RCC_CR_HSITRIM_Pos = 3U;
inline constexpr std::uint32_t RCC_CR_HSITRIM = 0x1FU << RCC_CR_HSITRIM_Pos;
inline constexpr std::uint32_t RCC_CR_HSEON = 1U << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1U << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1U << 18;
inline constexpr std::uint32_t RCC_CR_PLLON = 1U << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1U << 25;
inline constexpr std::uint32_t RCC_CFGR_SW = 0x3U << 0;
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 2U;
// Shows the clock actually in use, while SW only holds the request. After writing SW, wait until
// this field matches before stopping the old source.
inline constexpr std::uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4U;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Pos = 10U;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Pos = 13U;
// The same three-bit encoding as PPRE1, three positions higher, so a PPRE1 value shifted left by 3
// fits here.
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_Pos;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOAEN = 1U << 0;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOBEN = 1U << 1;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOCEN = 1U << 2;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIODEN = 1U << 3;
// The bit number is the port index, counted from GPIOA as 0, hence 7 for GPIOH.
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOHEN = 1U << 7;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOIEN = 1U << 8;
inline constexpr std::uint32_t RCC_APB1ENR_SPI3EN = 1U << 15;
inline constexpr std::uint32_t RCC_APB1ENR_PWREN = 1U << 28;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1U << 4;
inline constexpr std::uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 14;

// PWR
inline constexpr std::uint32_t PWR_CR_VOS_Pos = 14U;
inline constexpr std::uint32_t PWR_CR_VOS = 0x3U << PWR_CR_VOS_Pos;

// FLASH
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 0xFU << 0;
inline constexpr std::uint32_t FLASH_ACR_PRFTEN = 1U << 8;
inline constexpr std::uint32_t FLASH_ACR_ICEN = 1U << 9;
inline constexpr std::uint32_t FLASH_ACR_DCEN = 1U << 10;

// SPI
inline constexpr std::uint32_t SPI_CR1_CPHA = 1U << 0;
inline constexpr std::uint32_t SPI_CR1_CPOL = 1U << 1;
inline constexpr std::uint32_t SPI_CR1_MSTR = 1U << 2;
inline constexpr std::uint32_t SPI_CR1_BR_Pos = 3U;
// The clock is divided by 2 to the power of BR + 1, so a field value of 3 divides by 16.
inline constexpr std::uint32_t SPI_CR1_BR = 0x7U << SPI_CR1_BR_Pos;
inline constexpr std::uint32_t SPI_CR1_SPE = 1U << 6;
inline constexpr std::uint32_t SPI_CR1_LSBFIRST = 1U << 7;
// With SSM set this bit replaces the NSS pin. A master needs it at 1: a 0 looks like another
// master selecting this one, which raises MODF and clears MSTR.
inline constexpr std::uint32_t SPI_CR1_SSI = 1U << 8;
inline constexpr std::uint32_t SPI_CR1_SSM = 1U << 9;
inline constexpr std::uint32_t SPI_CR1_RXONLY = 1U << 10;
inline constexpr std::uint32_t SPI_CR1_DFF = 1U << 11;
inline constexpr std::uint32_t SPI_CR1_CRCEN = 1U << 13;
inline constexpr std::uint32_t SPI_CR1_BIDIMODE = 1U << 15;
inline constexpr std::uint32_t SPI_CR2_FRF = 1U << 4;
inline constexpr std::uint32_t SPI_CR2_ERRIE = 1U << 5;
inline constexpr std::uint32_t SPI_CR2_RXNEIE = 1U << 6;
// TXE stays set while the transmit buffer is empty, so this enable must be cleared when there is
// nothing more to send, or the interrupt fires again and again.
inline constexpr std::uint32_t SPI_CR2_TXEIE = 1U << 7;
inline constexpr std::uint32_t SPI_SR_RXNE = 1U << 0;
inline constexpr std::uint32_t SPI_SR_TXE = 1U << 1;
inline constexpr std::uint32_t SPI_SR_MODF = 1U << 5;
inline constexpr std::uint32_t SPI_SR_OVR = 1U << 6;
// Still set while the last frame is shifting out, although TXE is already set. Wait for it to
// clear before releasing a chip select or disabling the SPI.
inline constexpr std::uint32_t SPI_SR_BSY = 1U << 7;

// USART
inline constexpr std::uint32_t USART_SR_TC = 1U << 6;
// Means only that DR can take the next byte; TC is the flag that says the last stop bit has left
// the pin.
inline constexpr std::uint32_t USART_SR_TXE = 1U << 7;
inline constexpr std::uint32_t USART_CR1_RE = 1U << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1U << 3;
inline constexpr std::uint32_t USART_CR1_PCE = 1U << 10;
inline constexpr std::uint32_t USART_CR1_M = 1U << 12;
inline constexpr std::uint32_t USART_CR1_UE = 1U << 13;
inline constexpr std::uint32_t USART_CR1_OVER8 = 1U << 15;
inline constexpr std::uint32_t USART_CR2_STOP_Pos = 12U;
inline constexpr std::uint32_t USART_CR2_STOP = 0x3U << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t USART_CR3_RTSE = 1U << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1U << 9;

// SysTick
inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1U << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1U << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG = 1U << 16;
// The reload register has 24 bits. At 16 MHz the longest period is 16777216 clocks, about 1.05 s.
inline constexpr std::uint32_t SysTick_LOAD_RELOAD_Max = 0x00FFFFFFU;

// SCB
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8U;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = 0x7U << SCB_AIRCR_PRIGROUP_Pos;
// Two neighbouring two-bit fields, one each for coprocessors 10 and 11, both set to 3 for full
// access. The FPU needs both to be equal.
inline constexpr std::uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFU << 20;
