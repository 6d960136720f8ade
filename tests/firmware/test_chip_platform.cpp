// The register-level platform layer (platform/stm32f4) built for the host,
// where every peripheral is plain memory (PLATFORM_HOST): what it writes
// into the registers, and how the SPI interrupt handler moves a transfer
// when the test plays the controller's status flags and data register.
// Waits on the millisecond tick are not exercised here (the tick never
// advances on the host); the virtual board runs them in simulated time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stm32f4xx_hal.h"

extern "C" {
HostPeripherals host_peripherals;
}

namespace {

int msp_calls = 0;
int spi_msp_calls = 0;
int uart_msp_calls = 0;

}  // namespace

extern "C" {
// The system's hooks, counted (the platform's weak defaults give way).
void HAL_MspInit(void) {
  ++msp_calls;
}
void HAL_SPI_MspInit(SPI_HandleTypeDef*) {
  ++spi_msp_calls;
}
void HAL_UART_MspInit(UART_HandleTypeDef*) {
  ++uart_msp_calls;
}
}

namespace {

constexpr std::uint32_t kRccCrReset = 0x00000083U;  // HSION, HSIRDY, HSITRIM 16

class ChipPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&host_peripherals, 0, sizeof host_peripherals);
    RCC->CR = kRccCrReset;
    SystemCoreClock = HSI_VALUE;
    uwTickPrio = 16U;
    msp_calls = spi_msp_calls = uart_msp_calls = 0;
  }
};

TEST_F(ChipPlatform, InitTurnsOnFlashAccelerationPriorityGroupingAndTheTick) {
  EXPECT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(FLASH->ACR, FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN);
  EXPECT_EQ(SCB->AIRCR, SCB_AIRCR_VECTKEY | (NVIC_PRIORITYGROUP_4 << SCB_AIRCR_PRIGROUP_Pos));
  EXPECT_EQ(SysTick->LOAD, 15999U);
  EXPECT_EQ(SysTick->CTRL, SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
  EXPECT_EQ(SCB->SHP[11], 0U);  // SysTick at TICK_INT_PRIORITY 0
  EXPECT_EQ(uwTickPrio, 0U);
  EXPECT_EQ(msp_calls, 1);
}

TEST_F(ChipPlatform, ClockSetUpTrimsTheHsiAndRecomputesTheCoreClockAndTick) {
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = 0x11U;
  osc.PLL.PLLState = RCC_PLL_NONE;
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  EXPECT_EQ(RCC->CR, (kRccCrReset & ~RCC_CR_HSITRIM) | (0x11U << RCC_CR_HSITRIM_Pos));

  ASSERT_EQ(HAL_Init(), HAL_OK);
  RCC_ClkInitTypeDef clk{};
  clk.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV2;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  FLASH->ACR = FLASH->ACR | FLASH_LATENCY_1;
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_OK);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, FLASH_LATENCY_0);
  EXPECT_EQ(SystemCoreClock, 8000000U);
  EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 8000000U);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 4000000U);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 8000000U);
  EXPECT_EQ(SysTick->LOAD, 7999U);  // re-armed for 1 ms at the new clock

  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_OK);
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 16000000U);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 16000000U);
  EXPECT_EQ(SysTick->LOAD, 15999U);
}

TEST_F(ChipPlatform, ClockSetUpRefusesWhatThisLayerCannotRun) {
  EXPECT_EQ(HAL_RCC_OscConfig(nullptr), HAL_ERROR);
  EXPECT_EQ(HAL_RCC_ClockConfig(nullptr, FLASH_LATENCY_0), HAL_ERROR);
  RCC_OscInitTypeDef hse{};
  hse.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  EXPECT_EQ(HAL_RCC_OscConfig(&hse), HAL_ERROR);
  RCC_OscInitTypeDef pll{};
  pll.PLL.PLLState = RCC_PLL_ON;
  EXPECT_EQ(HAL_RCC_OscConfig(&pll), HAL_ERROR);
  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_ERROR);
  EXPECT_EQ(RCC->CR, kRccCrReset);
  EXPECT_EQ(RCC->CFGR, 0U);
}

TEST_F(ChipPlatform, NvicPrioritiesUseTheTopFourBits) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_NVIC_SetPriority(USART1_IRQn, 5U, 0U);
  HAL_NVIC_SetPriority(SysTick_IRQn, 15U, 0U);
  HAL_NVIC_EnableIRQ(SPI3_IRQn);
  HAL_NVIC_SetPriority(HardFault_IRQn, 3U, 0U);  // fixed priority: nothing to write
  HAL_NVIC_SetPriority(NonMaskableInt_IRQn, 3U, 0U);
  EXPECT_EQ(SCB->CCR, 0U);
  EXPECT_EQ(SCB->SHP[0], 0U);
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0x50U);
  EXPECT_EQ(SCB->SHP[11], 0xF0U);
  EXPECT_EQ(NVIC->ISER[1], 1U << (SPI3_IRQn - 32));

  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_2);  // 2 pre-emption, 2 sub bits
  HAL_NVIC_SetPriority(USART1_IRQn, 2U, 1U);
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0x90U);
}

TEST_F(ChipPlatform, GpioInitWritesEachFieldOfEachPinAndWritePinUsesBsrr) {
  GPIO_InitTypeDef af{GPIO_PIN_3 | GPIO_PIN_5 | GPIO_PIN_10, GPIO_MODE_AF_PP, GPIO_NOPULL,
                      GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF6_SPI3};
  GPIOB->PUPDR = 0xFFFFFFFFU;
  HAL_GPIO_Init(GPIOB, &af);
  EXPECT_EQ(GPIOB->MODER, (2U << 6) | (2U << 10) | (2U << 20));
  EXPECT_EQ(GPIOB->OSPEEDR, (3U << 6) | (3U << 10) | (3U << 20));
  EXPECT_EQ(GPIOB->PUPDR, ~((3U << 6) | (3U << 10) | (3U << 20)));
  EXPECT_EQ(GPIOB->AFR[0], (6U << 12) | (6U << 20));
  EXPECT_EQ(GPIOB->AFR[1], 6U << 8);

  GPIO_InitTypeDef out{GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0U};
  GPIOD->OSPEEDR = 3U << 26;
  HAL_GPIO_Init(GPIOD, &out);
  EXPECT_EQ(GPIOD->MODER, 1U << 26);
  EXPECT_EQ(GPIOD->OSPEEDR, 0U);
  EXPECT_EQ(GPIOD->OTYPER, 0U);

  GPIO_InitTypeDef in{GPIO_PIN_8, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0U};
  GPIOI->OSPEEDR = 1U << 16;
  GPIOI->MODER = 1U << 16;
  HAL_GPIO_Init(GPIOI, &in);
  EXPECT_EQ(GPIOI->MODER, 0U);
  EXPECT_EQ(GPIOI->OSPEEDR, 1U << 16);  // left alone for an input

  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_13, GPIO_PIN_SET);
  EXPECT_EQ(GPIOD->BSRR, GPIO_PIN_13);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_13, GPIO_PIN_RESET);
  EXPECT_EQ(GPIOD->BSRR, static_cast<std::uint32_t>(GPIO_PIN_13) << 16);
  EXPECT_EQ(GPIOD->ODR, 0U);  // never read-modify-written

  GPIOI->IDR = GPIO_PIN_8;
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOI, GPIO_PIN_8), GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOI, GPIO_PIN_9), GPIO_PIN_RESET);
}

SPI_HandleTypeDef spi3_handle() {
  SPI_HandleTypeDef h{};
  h.Instance = SPI3;
  h.Init = {SPI_MODE_MASTER,
            SPI_DIRECTION_2LINES,
            SPI_DATASIZE_8BIT,
            SPI_POLARITY_LOW,
            SPI_PHASE_2EDGE,
            SPI_NSS_SOFT,
            SPI_BAUDRATEPRESCALER_4,
            SPI_FIRSTBIT_MSB,
            SPI_TIMODE_DISABLE,
            SPI_CRCCALCULATION_DISABLE,
            10U};
  return h;
}

// Plays the controller for one transfer: TXE lets the handler load a byte
// (taken from DR as sent); then RXNE with the slave's byte in DR.
std::vector<std::uint8_t> run_transfer(SPI_HandleTypeDef& h,
                                       const std::vector<std::uint8_t>& slave) {
  std::vector<std::uint8_t> sent;
  for (std::size_t i = 0; i < slave.size() && h.State != HAL_SPI_STATE_READY; ++i) {
    SPI3->SR = SPI_SR_TXE;
    HAL_SPI_IRQHandler(&h);
    sent.push_back(static_cast<std::uint8_t>(SPI3->DR));
    SPI3->SR = SPI_SR_RXNE;
    SPI3->DR = slave[i];
    HAL_SPI_IRQHandler(&h);
  }
  return sent;
}

TEST_F(ChipPlatform, SpiInitWritesTheControlRegistersWithTheControllerOff) {
  SPI_HandleTypeDef h = spi3_handle();
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
  EXPECT_EQ(SPI3->CR1, 0x030DU);
  EXPECT_EQ(SPI3->CR2, 0U);
  EXPECT_EQ(h.State, HAL_SPI_STATE_READY);
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);  // no longer in reset state
  EXPECT_EQ(spi_msp_calls, 1);
  EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
}

TEST_F(ChipPlatform, SpiReceiveSendsTheBufferAndOverwritesItWithWhatCameIn) {
  SPI_HandleTypeDef h = spi3_handle();
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
  std::array<std::uint8_t, 3> buf{0x11U, 0x22U, 0x33U};
  ASSERT_EQ(HAL_SPI_Receive_IT(&h, buf.data(), 3U), HAL_OK);
  EXPECT_NE(SPI3->CR1 & SPI_CR1_SPE, 0U);
  EXPECT_EQ(SPI3->CR2, SPI_CR2_TXEIE | SPI_CR2_RXNEIE | SPI_CR2_ERRIE);

  EXPECT_EQ(run_transfer(h, {0xA1U, 0xB2U, 0xC3U}),
            (std::vector<std::uint8_t>{0x11U, 0x22U, 0x33U}));
  EXPECT_EQ(buf, (std::array<std::uint8_t, 3>{0xA1U, 0xB2U, 0xC3U}));
  EXPECT_EQ(h.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(SPI3->CR2, 0U);  // interrupt sources off again
}

TEST_F(ChipPlatform, SpiTransmitDropsWhatCameIn) {
  SPI_HandleTypeDef h = spi3_handle();
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
  const std::array<std::uint8_t, 2> out{0x89U, 0xFFU};
  ASSERT_EQ(HAL_SPI_Transmit_IT(&h, out.data(), 2U), HAL_OK);
  EXPECT_EQ(run_transfer(h, {0x00U, 0x00U}), (std::vector<std::uint8_t>{0x89U, 0xFFU}));
  EXPECT_EQ(h.State, HAL_SPI_STATE_READY);
}

TEST_F(ChipPlatform, SpiStartsAreRefusedForBadArgumentsAndWhileBusy) {
  SPI_HandleTypeDef h = spi3_handle();
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
  std::array<std::uint8_t, 1> b{};
  EXPECT_EQ(HAL_SPI_Transmit_IT(&h, nullptr, 1U), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Receive_IT(&h, b.data(), 0U), HAL_ERROR);
  EXPECT_EQ(SPI3->CR1 & SPI_CR1_SPE, 0U);
  ASSERT_EQ(HAL_SPI_Transmit_IT(&h, b.data(), 1U), HAL_OK);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&h, b.data(), 1U), HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Receive_IT(&h, b.data(), 1U), HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Receive_IT(&h, nullptr, 1U), HAL_ERROR);
}

TEST_F(ChipPlatform, SpiOverrunEndsTheTransfer) {
  SPI_HandleTypeDef h = spi3_handle();
  ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
  std::array<std::uint8_t, 3> buf{};
  ASSERT_EQ(HAL_SPI_Receive_IT(&h, buf.data(), 3U), HAL_OK);
  SPI3->SR = SPI_SR_OVR | SPI_SR_RXNE;
  HAL_SPI_IRQHandler(&h);
  EXPECT_EQ(h.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(h.ErrorCode, HAL_SPI_ERROR_OVR);
  EXPECT_EQ(SPI3->CR2, 0U);
}

UART_HandleTypeDef usart1_handle() {
  UART_HandleTypeDef h{};
  h.Instance = USART1;
  h.Init = {115200U,         UART_WORDLENGTH_8B,  UART_STOPBITS_1,     UART_PARITY_NONE,
            UART_MODE_TX_RX, UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
  return h;
}

TEST_F(ChipPlatform, UartInitProgramsTheBaudRateAndFrame) {
  UART_HandleTypeDef h = usart1_handle();
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  EXPECT_EQ(USART1->BRR, 0x8BU);
  EXPECT_EQ(USART1->CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(USART1->CR2, 0U);
  EXPECT_EQ(USART1->CR3, 0U);
  EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  EXPECT_EQ(uart_msp_calls, 1);
  EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
}

TEST_F(ChipPlatform, UartTransmitSendsEveryByteAndChecksItsArguments) {
  UART_HandleTypeDef h = usart1_handle();
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  USART1->SR = USART_SR_TXE | USART_SR_TC;
  const std::array<std::uint8_t, 3> text{'a', 'b', '\n'};
  EXPECT_EQ(HAL_UART_Transmit(&h, text.data(), 3U, 10U), HAL_OK);
  EXPECT_EQ(USART1->DR, static_cast<std::uint32_t>('\n'));
  EXPECT_EQ(h.TxXferCount, 0U);
  EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(HAL_UART_Transmit(&h, nullptr, 3U, 10U), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Transmit(&h, text.data(), 0U, 10U), HAL_ERROR);
  h.gState = HAL_UART_STATE_BUSY_TX;
  EXPECT_EQ(HAL_UART_Transmit(&h, text.data(), 3U, 10U), HAL_BUSY);
}

}  // namespace
