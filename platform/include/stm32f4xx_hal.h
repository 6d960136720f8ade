// Platform layer: the STM32F4 operations this firmware uses, with their
// customary names, records and constants. Two implementations exist: a
// register-level one for the STM32F429 (platform/stm32f4) and a host one that
// records what the firmware does (platform/host).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4_device.h"
#include "stm32f4xx_hal_conf.h"

// ---------------------------------------------------------------------------
// Common
// ---------------------------------------------------------------------------
typedef enum {
  // Success is zero, so a status used directly as a condition is true on failure.
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

// A plain marker value with no atomic operation behind it. Testing and then setting it can be
// interrupted in between.
typedef enum { HAL_UNLOCKED = 0x00U, HAL_LOCKED = 0x01U } HAL_LockTypeDef;

// The largest 32-bit count; read as milliseconds it is about 49.7 days.
inline constexpr std::uint32_t HAL_MAX_DELAY = 0xFFFFFFFFU;

// Tick frequency in ms per tick.
inline constexpr std::uint32_t HAL_TICK_FREQ_1KHZ = 1U;

// ---------------------------------------------------------------------------
// Cortex: NVIC and SysTick
// ---------------------------------------------------------------------------
// PRIGROUP field values: 4 = 3 pre-emption bits ... 3 = 4 pre-emption bits.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_0 = 0x7U;
// Of the four priority bits, 7 minus this value are pre-emption bits and the rest sub-priority.
// 0x5 gives 2 and 2; 0x3 gives 4 and 0. The values are unshifted, so AIRCR needs them moved to bit
// 8: 0x3 becomes 0x300.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_1 = 0x6U;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_2 = 0x5U;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_3 = 0x4U;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 0x3U;

// ---------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------
typedef enum { GPIO_PIN_RESET = 0U, GPIO_PIN_SET = 1U } GPIO_PinState;

// The members other than Pin hold plain field values for one pin, not shifted to a position. They
// have to be placed for each pin set in the mask, in two-bit, one-bit or four-bit fields depending
// on the register.
typedef struct {
  std::uint32_t Pin;        // GPIO_PIN_x mask, one or more pins
  std::uint32_t Mode;       // GPIO_MODE_x
  std::uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
  std::uint32_t Speed;      // GPIO_SPEED_FREQ_x
  std::uint32_t Alternate;  // GPIO_AFx_y, for the alternate-function modes
} GPIO_InitTypeDef;

// These are masks, not pin numbers, and can be combined with OR. Two-bit and four-bit register
// fields need the bit number instead: GPIO_PIN_5 is 0x20, but its MODER field starts at bit 10.
inline constexpr std::uint16_t GPIO_PIN_0 = 0x0001U;
inline constexpr std::uint16_t GPIO_PIN_1 = 0x0002U;
inline constexpr std::uint16_t GPIO_PIN_2 = 0x0004U;
inline constexpr std::uint16_t GPIO_PIN_3 = 0x0008U;
inline constexpr std::uint16_t GPIO_PIN_4 = 0x0010U;
inline constexpr std::uint16_t GPIO_PIN_5 = 0x0020U;
inline constexpr std::uint16_t GPIO_PIN_6 = 0x0040U;
inline constexpr std::uint16_t GPIO_PIN_7 = 0x0080U;
inline constexpr std::uint16_t GPIO_PIN_8 = 0x0100U;
inline constexpr std::uint16_t GPIO_PIN_9 = 0x0200U;
inline constexpr std::uint16_t GPIO_PIN_10 = 0x0400U;
inline constexpr std::uint16_t GPIO_PIN_11 = 0x0800U;
inline constexpr std::uint16_t GPIO_PIN_12 = 0x1000U;
inline constexpr std::uint16_t GPIO_PIN_13 = 0x2000U;
inline constexpr std::uint16_t GPIO_PIN_14 = 0x4000U;
// A uint16_t is promoted to int in arithmetic, and 0x8000 shifted left by 16 lands in the sign
// bit. Widen the mask to uint32_t before moving it to the upper half of BSRR.
inline constexpr std::uint16_t GPIO_PIN_15 = 0x8000U;
inline constexpr std::uint16_t GPIO_PIN_All = 0xFFFFU;

// Mode encoding: bits 0-1 the MODER field, bit 4 open drain. The external
// interrupt modes are not supported by this platform layer.
inline constexpr std::uint32_t GPIO_MODE_INPUT = 0x00U;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 0x01U;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = 0x11U;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = 0x02U;
// Decodes with the two masks below: 0x12 & 0x03 = 2 is the alternate-function mode, and 0x12 &
// 0x10 is non-zero, so the output is open drain.
inline constexpr std::uint32_t GPIO_MODE_AF_OD = 0x12U;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = 0x03U;
inline constexpr std::uint32_t GPIO_MODE_MODER_MASK = 0x03U;
inline constexpr std::uint32_t GPIO_MODE_OD_FLAG = 0x10U;

inline constexpr std::uint32_t GPIO_NOPULL = 0x00U;
inline constexpr std::uint32_t GPIO_PULLUP = 0x01U;
inline constexpr std::uint32_t GPIO_PULLDOWN = 0x02U;

inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0x00U;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x01U;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 0x02U;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 0x03U;

// Alternate-function number for a four-bit AFR field. On pin 10 it becomes 6 << 8 = 0x600 in
// AFR[1].
inline constexpr std::uint32_t GPIO_AF6_SPI3 = 0x06U;
inline constexpr std::uint32_t GPIO_AF7_USART1 = 0x07U;

// ---------------------------------------------------------------------------
// RCC
// ---------------------------------------------------------------------------
typedef struct {
  // NONE is zero, so a zero-initialised record carries no PLL request, which is a different value
  // from asking for the PLL to be off.
  std::uint32_t PLLState;  // RCC_PLL_NONE, RCC_PLL_OFF, RCC_PLL_ON
  std::uint32_t PLLSource;
  std::uint32_t PLLM;
  // The hardware derives the PLL output as source / M * N / P: 16 MHz with M = 16, N = 336 and a
  // division by 4 gives 84 MHz.
  std::uint32_t PLLN;
  std::uint32_t PLLP;
  std::uint32_t PLLQ;
} RCC_PLLInitTypeDef;

typedef struct {
  std::uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_x mask
  std::uint32_t HSEState;
  std::uint32_t LSEState;
  std::uint32_t HSIState;             // RCC_HSI_ON / RCC_HSI_OFF
  // Has to fit the five-bit HSITRIM field; the default, 0x10, is the middle of the range.
  std::uint32_t HSICalibrationValue;  // 0 .. 31
  std::uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  std::uint32_t ClockType;       // RCC_CLOCKTYPE_x mask
  std::uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_x
  std::uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIVx (HPRE field, shifted)
  std::uint32_t APB1CLKDivider;  // RCC_HCLK_DIVx (PPRE1 field, shifted)
  // The RCC_HCLK_DIVx constants are positioned for PPRE1 at bit 10, and PPRE2 starts at bit 13, so
  // the value needs a further shift by 3: DIV2 is 0x1000 for APB1 and 0x8000 for APB2.
  std::uint32_t APB2CLKDivider;  // RCC_HCLK_DIVx (same encoding; shifted to PPRE2)
} RCC_ClkInitTypeDef;

inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0x00U;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 0x01U;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 0x02U;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSE = 0x04U;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSI = 0x08U;

// On and off here are request codes, not register bits: RCC_HSE_ON is 1, while RCC_CR_HSEON is bit
// 16. Writing them to RCC->CR directly would hit HSION.
inline constexpr std::uint32_t RCC_HSE_OFF = 0x00U;
inline constexpr std::uint32_t RCC_HSE_ON = 0x01U;
inline constexpr std::uint32_t RCC_HSI_OFF = 0x00U;
inline constexpr std::uint32_t RCC_HSI_ON = 0x01U;
inline constexpr std::uint32_t RCC_HSICALIBRATION_DEFAULT = 0x10U;

inline constexpr std::uint32_t RCC_PLL_NONE = 0x00U;
inline constexpr std::uint32_t RCC_PLL_OFF = 0x01U;
inline constexpr std::uint32_t RCC_PLL_ON = 0x02U;

inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 0x01U;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 0x02U;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 0x04U;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 0x08U;

// Same codes as the SW field, and SWS reports them two bits higher: a running PLL source reads
// back as 2 << 2 = 0x8.
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = 0x00U;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = 0x01U;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x02U;

inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0x00U << RCC_CFGR_HPRE_Pos;
// HPRE divides only when its top bit is set, so division by 2 is code 8, not 1 or 2; shifted it is
// 0x80.
inline constexpr std::uint32_t RCC_SYSCLK_DIV2 = 0x08U << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0x00U << RCC_CFGR_PPRE1_Pos;
inline constexpr std::uint32_t RCC_HCLK_DIV2 = 0x04U << RCC_CFGR_PPRE1_Pos;

inline constexpr std::uint32_t FLASH_LATENCY_0 = 0x00U;
// Wait states for flash reads. When the clock goes up the higher latency must be in force first;
// when it goes down the latency may drop only afterwards. Otherwise the core fetches faster than
// the flash can deliver.
inline constexpr std::uint32_t FLASH_LATENCY_1 = 0x01U;

// Scale numbers run against the field values: scale 1, for the highest clock speeds, is field
// value 3, and scale 3 is field value 1.
inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 0x3U << PWR_CR_VOS_Pos;
inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 0x2U << PWR_CR_VOS_Pos;
inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE3 = 0x1U << PWR_CR_VOS_Pos;

namespace platform {
// Sets enable bits, then reads the register back so that the clock is
// running before the next access to the peripheral (two AHB/APB cycles).
inline void enable_clock(volatile std::uint32_t& enr, std::uint32_t bits) {
  // A read-modify-write that is not atomic: if an interrupt enables another clock in the same
  // register between the read and the write, its bit is lost.
  enr = enr | bits;
  // The register is volatile, so the compiler must perform this read even though the value is not
  // used.
  const std::uint32_t readback = enr;
  static_cast<void>(readback);
}
// Replaces a field, then reads the register back.
inline void write_field(volatile std::uint32_t& reg, std::uint32_t mask, std::uint32_t value) {
  // Clears and inserts in one store, so the register never holds a half-changed field. Bits
  // outside the mask survive and excess value bits are dropped: 0xC001 with mask 0xC000 and value
  // 0x8000 becomes 0x8001.
  reg = (reg & ~mask) | (value & mask);
  const std::uint32_t readback = reg;
  static_cast<void>(readback);
}
}  // namespace platform

// Clock-enable operations keep their customary macro form: callers invoke
// them with an empty argument list.
#define __HAL_RCC_GPIOA_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIODEN)
#define __HAL_RCC_GPIOH_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOHEN)
#define __HAL_RCC_GPIOI_CLK_ENABLE() platform::enable_clock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOIEN)
// Each macro must pair the enable register of the peripheral's own bus with its bit; SPI3 sits on
// APB1, USART1 on APB2. Bit 15 in another enable register would mean something else.
#define __HAL_RCC_SPI3_CLK_ENABLE() platform::enable_clock(RCC->APB1ENR, RCC_APB1ENR_SPI3EN)
#define __HAL_RCC_PWR_CLK_ENABLE() platform::enable_clock(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_USART1_CLK_ENABLE() platform::enable_clock(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() platform::enable_clock(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
// Takes a value already shifted to the VOS field, such as PWR_REGULATOR_VOLTAGE_SCALE2. A bare 2
// would be masked to 0. The PWR clock has to be enabled first, or the write is ignored.
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale) platform::write_field(PWR->CR, PWR_CR_VOS, (scale))

// ---------------------------------------------------------------------------
// SPI
// ---------------------------------------------------------------------------
typedef struct {
  // The constants for these settings are already at their register positions, so they combine with
  // OR: master (0x104), software NSS (0x200) and prescaler 16 (0x18) give 0x31C for CR1.
  std::uint32_t Mode;               // SPI_MODE_x (CR1 MSTR and SSI)
  std::uint32_t Direction;          // SPI_DIRECTION_x
  std::uint32_t DataSize;           // SPI_DATASIZE_x
  std::uint32_t CLKPolarity;        // SPI_POLARITY_x
  std::uint32_t CLKPhase;           // SPI_PHASE_x
  std::uint32_t NSS;                // SPI_NSS_x
  std::uint32_t BaudRatePrescaler;  // SPI_BAUDRATEPRESCALER_x (CR1 BR field)
  std::uint32_t FirstBit;           // SPI_FIRSTBIT_x
  std::uint32_t TIMode;             // SPI_TIMODE_x
  std::uint32_t CRCCalculation;     // SPI_CRCCALCULATION_x
  std::uint32_t CRCPolynomial;
} SPI_InitTypeDef;

// The states are plain numbers, not flags. BUSY_TX, 3, shares bit 0 with READY, 1, so compare for
// equality rather than testing bits.
typedef enum {
  HAL_SPI_STATE_RESET = 0x00U,
  HAL_SPI_STATE_READY = 0x01U,
  HAL_SPI_STATE_BUSY = 0x02U,
  HAL_SPI_STATE_BUSY_TX = 0x03U,
  HAL_SPI_STATE_BUSY_RX = 0x04U,
  HAL_SPI_STATE_BUSY_TX_RX = 0x05U,
  HAL_SPI_STATE_ERROR = 0x06U,
} HAL_SPI_StateTypeDef;

inline constexpr std::uint32_t HAL_SPI_ERROR_NONE = 0x00U;
// Error codes are separate bits and can be collected in one word: an overrun together with a flag
// error is 0x24.
inline constexpr std::uint32_t HAL_SPI_ERROR_OVR = 0x04U;
inline constexpr std::uint32_t HAL_SPI_ERROR_FLAG = 0x20U;

// State of one SPI port and its current transfer, meant to be shared by the code that starts a
// transfer and the interrupt handler that advances it. It must therefore stay alive and in place
// until the transfer has ended.
typedef struct {
  SPI_TypeDef* Instance;
  SPI_InitTypeDef Init;
  // Only an address is kept here, so the caller's bytes must remain valid and unchanged while it
  // is in use.
  const std::uint8_t* pTxBuffPtr;
  std::uint16_t TxXferSize;
  // Volatile because it can change in interrupt context while other code reads it. Its 16 bits
  // limit one transfer to 65535 items.
  volatile std::uint16_t TxXferCount;
  std::uint8_t* pRxBuffPtr;  // null for a transmit-only transfer
  std::uint16_t RxXferSize;
  volatile std::uint16_t RxXferCount;
  HAL_LockTypeDef Lock;
  volatile HAL_SPI_StateTypeDef State;
  volatile std::uint32_t ErrorCode;
} SPI_HandleTypeDef;

inline constexpr std::uint32_t SPI_MODE_SLAVE = 0x00U;
// Includes SSI so that a master with software NSS sees itself as not selected; with MSTR alone the
// mode fault would throw it back to slave.
inline constexpr std::uint32_t SPI_MODE_MASTER = SPI_CR1_MSTR | SPI_CR1_SSI;
inline constexpr std::uint32_t SPI_DIRECTION_2LINES = 0x00U;
inline constexpr std::uint32_t SPI_DATASIZE_8BIT = 0x00U;
inline constexpr std::uint32_t SPI_DATASIZE_16BIT = SPI_CR1_DFF;
inline constexpr std::uint32_t SPI_POLARITY_LOW = 0x00U;
inline constexpr std::uint32_t SPI_POLARITY_HIGH = SPI_CR1_CPOL;
inline constexpr std::uint32_t SPI_PHASE_1EDGE = 0x00U;
inline constexpr std::uint32_t SPI_PHASE_2EDGE = SPI_CR1_CPHA;
inline constexpr std::uint32_t SPI_NSS_SOFT = SPI_CR1_SSM;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_2 = 0x0U << SPI_CR1_BR_Pos;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_4 = 0x1U << SPI_CR1_BR_Pos;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_8 = 0x2U << SPI_CR1_BR_Pos;
// With a 16 MHz peripheral clock this gives a 1 MHz serial clock.
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_16 = 0x3U << SPI_CR1_BR_Pos;
inline constexpr std::uint32_t SPI_FIRSTBIT_MSB = 0x00U;
inline constexpr std::uint32_t SPI_FIRSTBIT_LSB = SPI_CR1_LSBFIRST;
inline constexpr std::uint32_t SPI_TIMODE_DISABLE = 0x00U;
inline constexpr std::uint32_t SPI_CRCCALCULATION_DISABLE = 0x00U;

// ---------------------------------------------------------------------------
// UART
// ---------------------------------------------------------------------------
typedef struct {
  // A rate in baud, unlike the members below, which hold bits ready for CR1, CR2 or CR3. It has to
  // be converted to a divider using the peripheral clock.
  std::uint32_t BaudRate;
  std::uint32_t WordLength;    // UART_WORDLENGTH_x (CR1 M)
  std::uint32_t StopBits;      // UART_STOPBITS_x (CR2 STOP)
  std::uint32_t Parity;        // UART_PARITY_x (CR1 PCE, PS)
  std::uint32_t Mode;          // UART_MODE_x (CR1 TE, RE)
  std::uint32_t HwFlowCtl;     // UART_HWCONTROL_x (CR3 RTSE, CTSE)
  std::uint32_t OverSampling;  // UART_OVERSAMPLING_x (CR1 OVER8)
} UART_InitTypeDef;

// Every state except RESET contains bit 0x20, the value of READY, so only a comparison for
// equality tells ready from busy or error.
typedef enum {
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

// Holds transmit bookkeeping only. There is no receive buffer or count here, although
// UART_MODE_TX_RX can switch the receiver on.
typedef struct {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  const std::uint8_t* pTxBuffPtr;
  std::uint16_t TxXferSize;
  volatile std::uint16_t TxXferCount;
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef gState;
  volatile std::uint32_t ErrorCode;
} UART_HandleTypeDef;

inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0x00U;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0x00U;
inline constexpr std::uint32_t UART_PARITY_NONE = 0x00U;
inline constexpr std::uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr std::uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0x00U;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0x00U;

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------
extern "C" {

// An ordinary variable that does not follow the clock registers by itself. After a clock change it
// must be refreshed before anything derives a tick or baud rate from it.
extern std::uint32_t SystemCoreClock;  // core clock in Hz
// Wraps to 0 after about 49.7 days. Compare times by unsigned subtraction, which survives the
// wrap: 5 - 0xFFFFFFFB = 10 ms elapsed.
extern volatile std::uint32_t uwTick;  // ms since the tick started
extern std::uint32_t uwTickPrio;       // priority the tick runs at
// Despite the name this is a period, so a larger value means a slower tick; 1 stands for 1 kHz.
extern std::uint32_t uwTickFreq;       // ms per tick

void SystemInit(void);
void SystemCoreClockUpdate(void);

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
// A strong definition replaces the weak one only if its symbol matches, so it needs C linkage as
// declared here. Otherwise the program still links and silently runs the empty default.
void HAL_MspInit(void);  // weak default does nothing
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
// How the two numbers share the four priority bits depends on the grouping, so set that first.
// With two bits each, pre-emption 1 and sub-priority 2 make 0b0110, stored as 0x60; in group 4 no
// bit is left for the sub-priority.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb);

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// Oscillators must be running before a clock is switched to them, so HAL_RCC_OscConfig comes
// first. FLatency has to suit the new core frequency, not the old one.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency);
std::uint32_t HAL_RCC_GetSysClockFreq(void);
std::uint32_t HAL_RCC_GetHCLKFreq(void);
std::uint32_t HAL_RCC_GetPCLK1Freq(void);
std::uint32_t HAL_RCC_GetPCLK2Freq(void);

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState);

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);  // weak default does nothing
// The transfer proceeds in interrupts, so the SPI line must be enabled in the NVIC and its vector
// must call HAL_SPI_IRQHandler with the same handle. This header declares no completion callback;
// the end is seen through HAL_SPI_GetState.
HAL_StatusTypeDef HAL_SPI_Transmit_IT(SPI_HandleTypeDef* hspi, const std::uint8_t* pData,
                                      std::uint16_t Size);
HAL_StatusTypeDef HAL_SPI_Receive_IT(SPI_HandleTypeDef* hspi, std::uint8_t* pData,
                                     std::uint16_t Size);
void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi);
HAL_SPI_StateTypeDef HAL_SPI_GetState(const SPI_HandleTypeDef* hspi);

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // weak default does nothing
// Timeout is in milliseconds and must cover the time on the wire: with 8N1 framing a byte takes 10
// bits, so 100 bytes at 115200 baud need about 8.7 ms.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

}  // extern "C"

// Interrupt masking.
#if defined(PLATFORM_HOST)
inline void __disable_irq() {}
// On the host both calls do nothing, so a critical section there gives no exclusion between
// threads.
inline void __enable_irq() {}
#else
// Masks all exceptions of configurable priority; NMI and hard fault still get through. The calls
// do not nest: the first __enable_irq unmasks, even inside an outer critical section.
inline void __disable_irq() {
  // The memory clobber stops the compiler from moving memory accesses across this point, which
  // would let them slip out of the protected region.
  __asm volatile("cpsid i" ::: "memory");
}
inline void __enable_irq() {
  // Here the clobber makes pending stores happen before interrupts return, so a handler that runs
  // at once sees the finished data.
  __asm volatile("cpsie i" ::: "memory");
}
#endif
