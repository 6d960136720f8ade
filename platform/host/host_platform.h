// Test side of the host platform layer: what the firmware did, and what the
// outside world does to it.
//
// Interrupt-driven SPI on the host: a start call records the transfer and
// returns HAL_OK with the handle busy. The bytes move, as the SPI interrupt
// would move them, at the entry of the next platform operation the firmware
// calls (the chip finishes a transfer long before the driver's next call),
// or when a test calls run_interrupts(). Until then the caller's buffer is
// neither read nor written, so a caller that lets it go before its next
// platform call is caught by the sanitizers. stall_spi(true) keeps every
// transfer pending, as a bus that never finishes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stm32f4xx_hal.h"

namespace host {

enum class Port : std::uint8_t { A, B, C, D, E, F, G, H, I };
Port port_of(const GPIO_TypeDef* gpio);
GPIO_TypeDef* gpio_of(Port port);
char port_letter(Port port);

struct PinWrite {
  Port port;
  std::uint16_t pin;
  GPIO_PinState level;
};
struct PinRead {
  Port port;
  std::uint16_t pin;
  GPIO_PinState level;
};
struct GpioInit {
  Port port;
  GPIO_InitTypeDef init;
};
struct SpiStart {
  enum class Kind : std::uint8_t { Transmit, Receive } kind;
  HAL_StatusTypeDef status;
  std::vector<std::uint8_t> out;  // bytes clocked out
  std::vector<std::uint8_t> in;   // bytes clocked in (filled when the transfer moves)
};
struct UartTransmit {
  HAL_StatusTypeDef status;
  std::string bytes;  // bytes that left the transmitter
  std::uint32_t timeout;
};
struct NvicSetup {
  IRQn_Type irq;
  std::uint32_t preempt;
  std::uint32_t sub;
  bool enable;  // false: SetPriority, true: EnableIRQ
};
struct Call {  // any other platform operation, by name
  std::string name;
};

using Event = std::variant<PinWrite, PinRead, GpioInit, SpiStart, UartTransmit, NvicSetup, Call>;

// Everything back to power-on: log, faults, attachments, registers, tick.
void reset();

const std::vector<Event>& events();
void clear_events();

template <typename T>
std::vector<T> events_of() {
  std::vector<T> out;
  for (const auto& e : events()) {
    if (const auto* p = std::get_if<T>(&e)) {
      out.push_back(*p);
    }
  }
  return out;
}

// Level a pin shows now: the last level written, or for an input the
// attached source (default: high, as a released key with its pull-up).
GPIO_PinState pin_level(Port port, std::uint16_t pin);

// --- Fault injection -------------------------------------------------------
// Refuse the nth SPI start from now on (1 = the next one) with `status`.
void refuse_spi_start(unsigned nth, HAL_StatusTypeDef status);
// Keep transfers pending for ever (a stalled bus).
void stall_spi(bool stalled);
// Refuse the nth UART transmit from now (1 = next) with `status`; with
// HAL_TIMEOUT the first `sent` bytes still go out.
void refuse_uart(unsigned nth, HAL_StatusTypeDef status, std::size_t sent = 0);
// Refuse HAL_RCC_OscConfig / HAL_RCC_ClockConfig / HAL_SPI_Init / HAL_UART_Init.
void refuse_call(const std::string& name, HAL_StatusTypeDef status);

// --- The world outside the chip -------------------------------------------
// Called for every pin write, after the level has changed.
void on_pin_write(std::function<void(Port, std::uint16_t, GPIO_PinState)> listener);
// Level source of an input pin.
void drive_input(Port port, std::uint16_t pin, std::function<GPIO_PinState()> source);
// The SPI slave: one full-duplex byte exchange.
void attach_spi_slave(std::function<std::uint8_t(std::uint8_t)> exchange);

// Moves pending SPI transfers now.
void run_interrupts();

// Everything the console received, and a listener for each byte as it leaves.
const std::string& console();
void on_console(std::function<void(char)> listener);

// The millisecond tick; advance it as the SysTick would.
void advance_tick(std::uint32_t ms);

}  // namespace host
