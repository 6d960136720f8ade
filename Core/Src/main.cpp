// Start-up order, console, board-level wait and peripheral set-up.
#include "main.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "board_pins.h"
#include "busy_wait.h"
#include "kolva_demo.h"

extern "C" {
SPI_HandleTypeDef hspi3;
UART_HandleTypeDef huart1;
}

namespace {

constexpr std::uint32_t kPassesPerMs = 5000U;
constexpr std::uint32_t kPowerUpPauseMs = 1000U;
constexpr std::uint32_t kConsoleTimeoutMs = 3000U;
constexpr std::uint16_t kMaxTransmit = 0xFFFFU;  // the transmit count is 16-bit
constexpr char kBanner[] = "\r\nApp Start...\r\n";

struct PinSetup {
  GPIO_TypeDef* port;
  std::uint16_t pin;
  std::uint32_t mode;
  std::optional<GPIO_PinState> level;  // written before the pin becomes an output
};

// The general-purpose pins of the board's table, as constants.
template <std::size_t I>
constexpr board_pins::Pin kGeneralPin = board_pins::kGeneral[I];
template <std::size_t I>
constexpr std::optional<GPIO_PinState> kStartLevel =
    kGeneralPin<I>.start == board_pins::Start::AsIs ? std::nullopt
    : kGeneralPin<I>.start == board_pins::Start::High
        ? std::optional<GPIO_PinState>(GPIO_PIN_SET)
        : std::optional<GPIO_PinState>(GPIO_PIN_RESET);
constexpr auto kChipSelect = board_pins::of(board_pins::Use::ChipSelect);

// One pin per call, in the table's order; each output's level is written
// before its mode, so it starts without a pulse of the opposite level.
template <std::size_t... I>
[[gnu::always_inline]] inline void bring_up(GPIO_InitTypeDef& GPIO_InitStruct,
                                            std::index_sequence<I...>) {
  const PinSetup pins[] = {PinSetup{board_pins::gpio(kGeneralPin<I>.port), kGeneralPin<I>.mask(),
                                    kGeneralPin<I>.mode, kStartLevel<I>}...};
  for (const auto& p : pins) {
    if (p.level) {
      HAL_GPIO_WritePin(p.port, p.pin, *p.level);
    }
    GPIO_InitStruct.Pin = p.pin;
    GPIO_InitStruct.Mode = p.mode;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    if (p.mode != GPIO_MODE_INPUT) {
      GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    }
    HAL_GPIO_Init(p.port, &GPIO_InitStruct);
  }
}

}  // namespace

extern "C" {

// The set-up routines are private to this module. They keep their own
// (unmangled, local) symbols so that a debugger or the virtual board can
// stop behind each of them.
[[gnu::noinline]] static void MX_GPIO_Init() {
  GPIO_InitTypeDef GPIO_InitStruct{};

  __HAL_RCC_GPIOI_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();

  // Chip-select goes high before anything else, so that the module never
  // sees a select while the pins come up.
  HAL_GPIO_WritePin(board_pins::gpio(kChipSelect.port), kChipSelect.mask(), GPIO_PIN_SET);

  bring_up(GPIO_InitStruct, std::make_index_sequence<std::size(board_pins::kGeneral)>{});
}

[[gnu::noinline]] static void MX_SPI3_Init() {
  hspi3.Instance = SPI3;
  hspi3.Init.Mode = SPI_MODE_MASTER;
  hspi3.Init.Direction = SPI_DIRECTION_2LINES;
  hspi3.Init.DataSize = SPI_DATASIZE_8BIT;
  hspi3.Init.CLKPolarity = SPI_POLARITY_LOW;
  hspi3.Init.CLKPhase = SPI_PHASE_2EDGE;  // with the low polarity: mode 1
  hspi3.Init.NSS = SPI_NSS_SOFT;
  hspi3.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;  // 16 MHz / 4 = 4 MHz
  hspi3.Init.FirstBit = SPI_FIRSTBIT_MSB;
  hspi3.Init.TIMode = SPI_TIMODE_DISABLE;
  hspi3.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  hspi3.Init.CRCPolynomial = 10U;
  if (HAL_SPI_Init(&hspi3) != HAL_OK) {
    Error_Handler();
  }
}

[[gnu::noinline]] static void MX_USART1_UART_Init() {
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 115200U;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

void ptintf_info(const char* p_data) {
  // Longer strings go out whole, in pieces the 16-bit count can carry.
  std::size_t left = std::strlen(p_data);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p_data);
  do {
    const auto count = static_cast<std::uint16_t>(left < kMaxTransmit ? left : kMaxTransmit);
    static_cast<void>(HAL_UART_Transmit(&huart1, bytes, count, kConsoleTimeoutMs));
    bytes += count;
    left -= count;
  } while (left != 0U);
}

void delay_ms(std::uint32_t time) {
  busy_wait_units(time, kPassesPerMs);
}

void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct{};
  RCC_ClkInitTypeDef RCC_ClkInitStruct{};

  __HAL_RCC_PWR_CLK_ENABLE();
  // No PLL: the regulator can run in its lowest-power scale.
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE3);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  // 16 MHz needs no flash wait state at 3.3 V.
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
    Error_Handler();
  }
}

[[gnu::noinline]] void Error_Handler(void) {
  __disable_irq();
  for (;;) {
#if defined(PLATFORM_HOST)
    // The host build has no silent stop: a test that gets here has failed.
    __builtin_trap();
#endif
  }
}

}  // extern "C"

int main(void) {
  delay_ms(kPowerUpPauseMs);
  static_cast<void>(HAL_Init());
  SystemClock_Config();
  MX_GPIO_Init();
  MX_SPI3_Init();
  MX_USART1_UART_Init();
  ptintf_info(kBanner);
  return kolva_demo_entry(&hspi3) < 0 ? -1 : 0;
}
