// The main module on the host: console output, start-up order, and what the
// set-up routines ask of the platform.
#include <gtest/gtest.h>

#include <string>

#include "bench.h"
#include "main.h"

namespace {

// The platform configuration every module is built with: no argument checks
// (assert_param expands to no tokens at all) and no run-time callback
// registration in the two peripherals that have callbacks here.
#define KOLVA_TOKENS(...) #__VA_ARGS__
#define KOLVA_EXPANDED(...) KOLVA_TOKENS(__VA_ARGS__)
static_assert(sizeof(KOLVA_EXPANDED(assert_param(false))) == 1, "assert_param is not empty");
static_assert(USE_HAL_SPI_REGISTER_CALLBACKS == 0U && USE_HAL_UART_REGISTER_CALLBACKS == 0U,
              "callbacks are bound by name, never registered");

class MainModule : public ::testing::Test {
 protected:
  MainModule() {
    hspi3 = SPI_HandleTypeDef{};
    huart1 = UART_HandleTypeDef{};
  }
  ~MainModule() override {
    hspi3 = SPI_HandleTypeDef{};
    huart1 = UART_HandleTypeDef{};
  }
  // Runs main() up to the demo's first bus transfer, which is refused.
  int run_setup() {
    host::refuse_spi_start(1, HAL_ERROR);
    return firmware_main();
  }
  bench::Bench b;
};

TEST_F(MainModule, ConsoleSendsExactlyTheBytes) {
  huart1.Instance = USART1;
  huart1.gState = HAL_UART_STATE_READY;
  const std::string long_line(127, 'x');
  ptintf_info("");
  ptintf_info("\r\n");
  ptintf_info(long_line.c_str());
  EXPECT_EQ(host::console(), "\r\n" + long_line);
  const auto sends = host::events_of<host::UartTransmit>();
  ASSERT_EQ(sends.size(), 3U);
  EXPECT_EQ(sends[0].status, HAL_ERROR);  // empty: refused, nothing sent
  EXPECT_EQ(sends[1].timeout, 3000U);
}

TEST_F(MainModule, ConsoleSendsLongStringsWhole) {
  huart1.gState = HAL_UART_STATE_READY;
  std::string text(70000, 'a');
  text.back() = 'z';
  ptintf_info(text.c_str());
  EXPECT_EQ(host::console(), text);
  const auto sends = host::events_of<host::UartTransmit>();
  ASSERT_EQ(sends.size(), 2U);
  EXPECT_EQ(sends[0].bytes.size(), 65535U);
}

TEST_F(MainModule, ConsoleAbsorbsRefusals) {
  huart1.gState = HAL_UART_STATE_READY;
  host::refuse_uart(1, HAL_TIMEOUT, 3);
  ptintf_info("lost line\n");
  ptintf_info("next\n");
  EXPECT_EQ(host::console(), "losnext\n");
}

TEST_F(MainModule, StartUpOrderAndBanner) {
  EXPECT_EQ(run_setup(), -1);
  std::vector<std::string> calls;
  for (const auto& c : host::events_of<host::Call>()) calls.push_back(c.name);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"HAL_Init", "HAL_InitTick", "HAL_RCC_OscConfig",
                                      "HAL_RCC_ClockConfig", "HAL_SPI_Init", "HAL_UART_Init"}));
  EXPECT_EQ(host::console(), "\r\nApp Start...\r\n");
}

TEST_F(MainModule, PinsComeUpInOrderAtTheirLevels) {
  run_setup();
  struct Step {
    host::Port port;
    std::uint16_t pin;
    int level;  // written just before the init, -1 none
    std::uint32_t mode;
  };
  using P = host::Port;
  const Step steps[] = {
      {P::I, GPIO_PIN_8, -1, GPIO_MODE_INPUT},      {P::C, GPIO_PIN_13, -1, GPIO_MODE_INPUT},
      {P::D, GPIO_PIN_13, -1, GPIO_MODE_OUTPUT_PP}, {P::H, GPIO_PIN_14, -1, GPIO_MODE_INPUT},
      {P::A, GPIO_PIN_1, 0, GPIO_MODE_OUTPUT_PP},   {P::A, GPIO_PIN_6, 0, GPIO_MODE_OUTPUT_PP},
      {P::A, GPIO_PIN_7, 0, GPIO_MODE_OUTPUT_PP},   {P::A, GPIO_PIN_8, 1, GPIO_MODE_OUTPUT_PP},
      {P::A, GPIO_PIN_11, 0, GPIO_MODE_OUTPUT_PP},  {P::A, GPIO_PIN_12, 0, GPIO_MODE_OUTPUT_PP},
      {P::B, GPIO_PIN_12, 1, GPIO_MODE_OUTPUT_PP},  {P::B, GPIO_PIN_13, 1, GPIO_MODE_OUTPUT_PP},
      {P::B, GPIO_PIN_14, 1, GPIO_MODE_OUTPUT_PP},
  };
  // From the start of MX_GPIO_Init: chip-select high first, then each step.
  const auto& log = host::events();
  std::size_t i = 0;
  while (!std::holds_alternative<host::PinWrite>(log.at(i))) ++i;
  const auto& cs = std::get<host::PinWrite>(log[i++]);
  EXPECT_TRUE(cs.port == P::D && cs.pin == GPIO_PIN_13 && cs.level == GPIO_PIN_SET);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(1, host::port_letter(s.port)) + std::to_string(s.pin));
    if (s.level >= 0) {
      const auto& w = std::get<host::PinWrite>(log.at(i++));
      EXPECT_TRUE(w.port == s.port && w.pin == s.pin);
      EXPECT_EQ(w.level, s.level ? GPIO_PIN_SET : GPIO_PIN_RESET);
    }
    const auto& init = std::get<host::GpioInit>(log.at(i++));
    EXPECT_TRUE(init.port == s.port && init.init.Pin == s.pin);
    EXPECT_EQ(init.init.Mode, s.mode);
    EXPECT_EQ(init.init.Pull, GPIO_NOPULL);
    EXPECT_EQ(init.init.Speed, GPIO_SPEED_FREQ_LOW);
  }
  // The chip-select line never went low before the demo's first frame.
  for (std::size_t j = 0; j < i; ++j) {
    if (const auto* w = std::get_if<host::PinWrite>(&log[j]); w && w->port == P::D) {
      EXPECT_EQ(w->level, GPIO_PIN_SET);
    }
  }
}

TEST_F(MainModule, PeripheralSettings) {
  run_setup();
  EXPECT_EQ(hspi3.Instance, SPI3);
  EXPECT_EQ(SPI3->CR1, 0x030DU);
  EXPECT_EQ(SPI3->CR2, 0U);
  EXPECT_EQ(hspi3.Init.CRCPolynomial, 10U);
  EXPECT_EQ(huart1.Instance, USART1);
  EXPECT_EQ(huart1.Init.BaudRate, 115200U);
  EXPECT_EQ(huart1.Init.Mode, UART_MODE_TX_RX);
  EXPECT_EQ(USART1->BRR, 0x8BU);
  // Alternate functions, and the interrupt lines at priority 0.
  const auto inits = host::events_of<host::GpioInit>();
  const auto& spi_pins = inits.at(inits.size() - 2);
  EXPECT_EQ(spi_pins.init.Pin, GPIO_PIN_3 | GPIO_PIN_4 | GPIO_PIN_5);
  EXPECT_EQ(spi_pins.init.Alternate, GPIO_AF6_SPI3);
  EXPECT_EQ(spi_pins.init.Speed, GPIO_SPEED_FREQ_VERY_HIGH);
  const auto& uart_pins = inits.back();
  EXPECT_EQ(uart_pins.init.Pin, GPIO_PIN_9 | GPIO_PIN_10);
  EXPECT_EQ(uart_pins.init.Alternate, GPIO_AF7_USART1);
  const auto nvic = host::events_of<host::NvicSetup>();
  ASSERT_EQ(nvic.size(), 4U);
  EXPECT_TRUE(nvic[0].irq == SPI3_IRQn && !nvic[0].enable && nvic[0].preempt == 0);
  EXPECT_TRUE(nvic[1].irq == SPI3_IRQn && nvic[1].enable);
  EXPECT_TRUE(nvic[2].irq == USART1_IRQn && !nvic[2].enable && nvic[2].preempt == 0);
  EXPECT_TRUE(nvic[3].irq == USART1_IRQn && nvic[3].enable);
  // Clocks of every port, the two peripherals, SYSCFG and PWR.
  EXPECT_EQ(RCC->AHB1ENR, 0x18FU);
  EXPECT_EQ(RCC->APB1ENR, RCC_APB1ENR_SPI3EN | RCC_APB1ENR_PWREN);
  EXPECT_EQ(RCC->APB2ENR, RCC_APB2ENR_USART1EN | RCC_APB2ENR_SYSCFGEN);
  EXPECT_EQ(PWR->CR & PWR_CR_VOS, PWR_REGULATOR_VOLTAGE_SCALE3);
}

TEST_F(MainModule, MspCallbacksIgnoreOtherInstances) {
  SPI_TypeDef other_spi{};
  USART_TypeDef other_uart{};
  SPI_HandleTypeDef spi{};
  spi.Instance = &other_spi;
  UART_HandleTypeDef uart{};
  uart.Instance = &other_uart;
  HAL_SPI_MspInit(&spi);
  HAL_UART_MspInit(&uart);
  EXPECT_TRUE(host::events().empty());
  EXPECT_EQ(RCC->APB1ENR, 0U);
  EXPECT_EQ(RCC->APB2ENR, 0U);
}

TEST(MainModuleDeathTest, RefusedSetUpStopsInErrorHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* call :
       {"HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_SPI_Init", "HAL_UART_Init"}) {
    EXPECT_DEATH(
        {
          bench::Bench b;
          host::refuse_call(call, HAL_ERROR);
          firmware_main();
        },
        "")
        << call;
  }
}

}  // namespace
