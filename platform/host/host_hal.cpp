// Host implementation of the platform operations: records what the firmware
// asks of the chip and plays the outside world from the test's attachments.
#include <algorithm>
#include <map>
#include <utility>

#include "host_platform.h"

extern "C" {
HostPeripherals host_peripherals{};
std::uint32_t SystemCoreClock = HSI_VALUE;
volatile std::uint32_t uwTick = 0U;
std::uint32_t uwTickPrio = 1U << kNvicPriorityBits;  // invalid until the tick starts
std::uint32_t uwTickFreq = HAL_TICK_FREQ_1KHZ;
}

namespace host {
namespace {

struct PendingTransfer {
  SPI_HandleTypeDef* hspi = nullptr;
  std::size_t event = 0;  // index of its SpiStart in the log
};

struct Injection {
  unsigned countdown = 0;  // 0 = none
  HAL_StatusTypeDef status = HAL_OK;
  std::size_t sent = 0;
};

struct State {
  std::vector<Event> log;
  std::string console;
  Injection spi_refusal;
  Injection uart_refusal;
  std::map<std::string, HAL_StatusTypeDef> refused_calls;
  bool spi_stalled = false;
  std::optional<PendingTransfer> pending;
  std::function<void(Port, std::uint16_t, GPIO_PinState)> pin_listener;
  std::map<std::pair<Port, std::uint16_t>, std::function<GPIO_PinState()>> inputs;
  std::function<std::uint8_t(std::uint8_t)> slave;
  std::function<void(char)> console_listener;
};

State& state() {
  static State s;
  return s;
}

bool injected(Injection& inj, HAL_StatusTypeDef& status, std::size_t* sent = nullptr) {
  if (inj.countdown == 0U || --inj.countdown != 0U) {
    return false;
  }
  status = inj.status;
  if (sent != nullptr) {
    *sent = inj.sent;
  }
  return true;
}

void move_pending_bytes() {
  State& s = state();
  if (!s.pending || s.spi_stalled) {
    return;
  }
  SPI_HandleTypeDef* hspi = s.pending->hspi;
  auto& ev = std::get<SpiStart>(s.log[s.pending->event]);
  for (std::uint16_t i = 0U; i < hspi->TxXferSize; ++i) {
    const std::uint8_t out = hspi->pTxBuffPtr[i];
    const std::uint8_t in = s.slave ? s.slave(out) : 0xFFU;  // idle data-in line
    ev.out.push_back(out);
    ev.in.push_back(in);
    if (hspi->pRxBuffPtr != nullptr) {
      hspi->pRxBuffPtr[i] = in;
    }
  }
  hspi->TxXferCount = 0U;
  hspi->RxXferCount = 0U;
  hspi->State = HAL_SPI_STATE_READY;
  s.pending.reset();
}

// Every platform operation begins here: a transfer started earlier has
// finished by the time the firmware makes its next call.
void enter() {
  move_pending_bytes();
}

void record_call(const char* name) {
  state().log.emplace_back(Call{name});
}

HAL_StatusTypeDef call_result(const char* name) {
  const auto& refused = state().refused_calls;
  const auto it = refused.find(name);
  return it == refused.end() ? HAL_OK : it->second;
}

std::uint16_t single_pin_index(std::uint16_t pin) {
  std::uint16_t index = 0U;
  while (index < 16U && (pin & (1U << index)) == 0U) {
    ++index;
  }
  return index;
}

HAL_StatusTypeDef spi_start(SPI_HandleTypeDef* hspi, const std::uint8_t* tx, std::uint8_t* rx,
                            std::uint16_t size, SpiStart::Kind kind) {
  enter();
  State& s = state();
  HAL_StatusTypeDef status = HAL_OK;
  if (tx == nullptr || size == 0U) {
    status = HAL_ERROR;
  } else if (hspi->State != HAL_SPI_STATE_READY) {
    status = HAL_BUSY;
  }
  const bool refused = injected(s.spi_refusal, status);
  s.log.emplace_back(SpiStart{kind, status, {}, {}});
  if (status != HAL_OK || refused) {
    return status;
  }
  hspi->pTxBuffPtr = tx;
  hspi->TxXferSize = size;
  hspi->TxXferCount = size;
  hspi->pRxBuffPtr = rx;
  hspi->RxXferSize = rx != nullptr ? size : 0U;
  hspi->RxXferCount = hspi->RxXferSize;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = rx != nullptr ? HAL_SPI_STATE_BUSY_TX_RX : HAL_SPI_STATE_BUSY_TX;
  s.pending = PendingTransfer{hspi, s.log.size() - 1U};
  return HAL_OK;
}

}  // namespace

Port port_of(const GPIO_TypeDef* gpio) {
  return static_cast<Port>(gpio - host_peripherals.gpio);
}
GPIO_TypeDef* gpio_of(Port port) {
  return &host_peripherals.gpio[static_cast<int>(port)];
}
char port_letter(Port port) {
  return static_cast<char>('A' + static_cast<int>(port));
}

void reset() {
  state() = State{};
  host_peripherals = HostPeripherals{};
  SystemCoreClock = HSI_VALUE;
  uwTick = 0U;
  uwTickPrio = 1U << kNvicPriorityBits;
}

const std::vector<Event>& events() {
  return state().log;
}
void clear_events() {
  state().log.clear();
}

GPIO_PinState pin_level(Port port, std::uint16_t pin) {
  const auto& inputs = state().inputs;
  const auto it = inputs.find({port, pin});
  if (it != inputs.end()) {
    return it->second();
  }
  const GPIO_TypeDef* gpio = gpio_of(port);
  const std::uint32_t moder = (gpio->MODER >> (2U * single_pin_index(pin))) & 3U;
  if (moder == 0U) {
    return GPIO_PIN_SET;  // an undriven input reads high
  }
  return (gpio->ODR & pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void refuse_spi_start(unsigned nth, HAL_StatusTypeDef status) {
  state().spi_refusal = Injection{nth, status, 0U};
}
void stall_spi(bool stalled) {
  state().spi_stalled = stalled;
}
void refuse_uart(unsigned nth, HAL_StatusTypeDef status, std::size_t sent) {
  state().uart_refusal = Injection{nth, status, sent};
}
void refuse_call(const std::string& name, HAL_StatusTypeDef status) {
  state().refused_calls[name] = status;
}

void on_pin_write(std::function<void(Port, std::uint16_t, GPIO_PinState)> listener) {
  state().pin_listener = std::move(listener);
}
void drive_input(Port port, std::uint16_t pin, std::function<GPIO_PinState()> source) {
  state().inputs[{port, pin}] = std::move(source);
}
void attach_spi_slave(std::function<std::uint8_t(std::uint8_t)> exchange) {
  state().slave = std::move(exchange);
}

void run_interrupts() {
  move_pending_bytes();
}
const std::string& console() {
  return state().console;
}
void on_console(std::function<void(char)> listener) {
  state().console_listener = std::move(listener);
}
void advance_tick(std::uint32_t ms) {
  uwTick = uwTick + ms;
}

}  // namespace host

using host::enter;
using host::record_call;

extern "C" {

void SystemInit(void) {}
void SystemCoreClockUpdate(void) {
  SystemCoreClock = HSI_VALUE;
}

HAL_StatusTypeDef HAL_Init(void) {
  enter();
  record_call("HAL_Init");
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  static_cast<void>(HAL_InitTick(TICK_INT_PRIORITY));
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  enter();
  record_call("HAL_InitTick");
  SysTick->LOAD = SystemCoreClock / 1000U - 1U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  uwTickPrio = TickPriority;
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

void HAL_IncTick(void) {
  uwTick = uwTick + uwTickFreq;
}
std::uint32_t HAL_GetTick(void) {
  return uwTick;
}

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (PriorityGroup << SCB_AIRCR_PRIGROUP_Pos);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority,
                          std::uint32_t SubPriority) {
  enter();
  host::state().log.emplace_back(host::NvicSetup{IRQn, PreemptPriority, SubPriority, false});
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  enter();
  host::state().log.emplace_back(host::NvicSetup{IRQn, 0U, 0U, true});
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  static_cast<void>(IRQn);
}
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  static_cast<void>(IRQn);
}
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb) {
  SysTick->LOAD = TicksNumb - 1U;
  return 0U;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  enter();
  record_call("HAL_RCC_OscConfig");
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  return host::call_result("HAL_RCC_OscConfig");
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency) {
  enter();
  record_call("HAL_RCC_ClockConfig");
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLatency;
  return host::call_result("HAL_RCC_ClockConfig");
}

std::uint32_t HAL_RCC_GetSysClockFreq(void) {
  return HSI_VALUE;
}
std::uint32_t HAL_RCC_GetHCLKFreq(void) {
  return SystemCoreClock;
}
std::uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return SystemCoreClock;
}
std::uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return SystemCoreClock;
}

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  enter();
  host::state().log.emplace_back(host::GpioInit{host::port_of(GPIOx), *GPIO_Init});
  for (std::uint32_t pin = 0U; pin < 16U; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) != 0U) {
      const std::uint32_t shift = 2U * pin;
      GPIOx->MODER =
          (GPIOx->MODER & ~(3U << shift)) | ((GPIO_Init->Mode & GPIO_MODE_MODER_MASK) << shift);
      GPIOx->PUPDR = (GPIOx->PUPDR & ~(3U << shift)) | (GPIO_Init->Pull << shift);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
  enter();
  const host::Port port = host::port_of(GPIOx);
  const GPIO_PinState level = host::pin_level(port, GPIO_Pin);
  host::state().log.emplace_back(host::PinRead{port, GPIO_Pin, level});
  return level;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  enter();
  if (PinState == GPIO_PIN_SET) {
    GPIOx->ODR = GPIOx->ODR | GPIO_Pin;
  } else {
    GPIOx->ODR = GPIOx->ODR & ~static_cast<std::uint32_t>(GPIO_Pin);
  }
  const host::Port port = host::port_of(GPIOx);
  host::state().log.emplace_back(host::PinWrite{port, GPIO_Pin, PinState});
  if (host::state().pin_listener) {
    host::state().pin_listener(port, GPIO_Pin, PinState);
  }
}

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  enter();
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  record_call("HAL_SPI_Init");
  if (hspi->State == HAL_SPI_STATE_RESET) {
    hspi->Lock = HAL_UNLOCKED;
    HAL_SPI_MspInit(hspi);
  }
  const HAL_StatusTypeDef status = host::call_result("HAL_SPI_Init");
  if (status != HAL_OK) {
    return status;
  }
  const SPI_InitTypeDef& init = hspi->Init;
  hspi->Instance->CR1 = init.Mode | init.Direction | init.DataSize | init.CLKPolarity |
                        init.CLKPhase | (init.NSS & SPI_CR1_SSM) | init.BaudRatePrescaler |
                        init.FirstBit | init.CRCCalculation;
  hspi->Instance->CR2 = init.TIMode;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  static_cast<void>(hspi);
}

HAL_StatusTypeDef HAL_SPI_Transmit_IT(SPI_HandleTypeDef* hspi, const std::uint8_t* pData,
                                      std::uint16_t Size) {
  return host::spi_start(hspi, pData, nullptr, Size, host::SpiStart::Kind::Transmit);
}

HAL_StatusTypeDef HAL_SPI_Receive_IT(SPI_HandleTypeDef* hspi, std::uint8_t* pData,
                                     std::uint16_t Size) {
  // Full duplex: the buffer's own bytes go out while the received ones
  // replace them.
  return host::spi_start(hspi, pData, pData, Size, host::SpiStart::Kind::Receive);
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi) {
  static_cast<void>(hspi);
  host::move_pending_bytes();
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(const SPI_HandleTypeDef* hspi) {
  return hspi->State;
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  enter();
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  record_call("HAL_UART_Init");
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  const HAL_StatusTypeDef status = host::call_result("HAL_UART_Init");
  if (status != HAL_OK) {
    return status;
  }
  const UART_InitTypeDef& init = huart->Init;
  const std::uint32_t pclk = HAL_RCC_GetPCLK2Freq();
  huart->Instance->BRR = (pclk + init.BaudRate / 2U) / init.BaudRate;
  huart->Instance->CR1 = USART_CR1_UE | init.Mode | init.WordLength | init.Parity;
  huart->Instance->CR2 = init.StopBits;
  huart->Instance->CR3 = init.HwFlowCtl;
  huart->ErrorCode = 0U;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  static_cast<void>(huart);
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout) {
  enter();
  host::State& s = host::state();
  HAL_StatusTypeDef status = HAL_OK;
  std::size_t sent = Size;
  if (pData == nullptr || Size == 0U) {
    status = HAL_ERROR;
    sent = 0U;
  } else if (huart->gState != HAL_UART_STATE_READY) {
    status = HAL_BUSY;
    sent = 0U;
  } else if (host::injected(s.uart_refusal, status, &sent)) {
    sent = status == HAL_TIMEOUT ? std::min<std::size_t>(sent, Size) : 0U;
  }
  std::string bytes =
      sent > 0U ? std::string(reinterpret_cast<const char*>(pData), sent) : std::string();
  s.console += bytes;
  if (s.console_listener) {
    for (const char c : bytes) {
      s.console_listener(c);
    }
  }
  s.log.emplace_back(host::UartTransmit{status, std::move(bytes), Timeout});
  return status;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  static_cast<void>(huart);
}

}  // extern "C"
