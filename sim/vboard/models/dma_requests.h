// The peripherals' DMA requests and where RM0090's request mapping tables
// (DMA1, DMA2) connect them: each request reaches one channel (CHSEL) of
// one or two streams; several requests on one stream and channel are or'ed.
//
// Two kinds of request (RM0090 10.3.2):
//   levels  a unit's state asserts them (SPI and USART: RXNE and TXE with
//           the DMA enables); the controller's access to the unit's data
//           register changes the state and so releases them;
//   events  a unit raises one at an event (a timer's update, the end of an
//           ADC conversion); it stays raised until the controller serves an
//           item on a stream that selects it and acknowledges it.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "models/peripheral.h"

namespace vboard {

class Dma;

// A unit with DMA requests, lines numbered by the unit.
class DmaRequester {
 public:
  virtual ~DmaRequester() = default;
  // Bit i: level request line i is asserted now.
  virtual std::uint32_t dma_levels() const { return 0; }
  // The controller acknowledged line's request; last: the stream's NDTR
  // reached 0 with it (the end of the transfer, as a peripheral sees it).
  virtual void dma_acknowledged(unsigned /*line*/, bool /*last*/) {}

  // The board's, for event requests: raise line's request at `when` (at or
  // before the bus's now), and bring the controllers up to `when` (a unit
  // that looks at what the DMA has taken, before an event of its own).
  std::function<void(unsigned line, Cycles when)> raise_dma;
  std::function<void(unsigned line)> withdraw_dma;
  std::function<void(Cycles when)> sync_dma;

 protected:
  void request_dma(unsigned line, Cycles when) const {
    if (raise_dma) raise_dma(line, when);
  }
  // An event request not yet served taken back (its enable cleared).
  void drop_dma(unsigned line) const {
    if (withdraw_dma) withdraw_dma(line);
  }
  void settle_dma(Cycles when) const {
    if (sync_dma) sync_dma(when);
  }
};

// One connection of the request tables: unit's request `line` to channel
// `channel` of stream `stream` of DMA`controller`.
struct DmaRoute {
  std::string_view unit;
  unsigned line, controller, stream, channel;
};

// A timer's lines: its DIER enable bit less 8 (UDE: 0, CC1DE..CC4DE: 1..4,
// TDE: 6). SPI and USART: 0 RX, 1 TX. ADC: 0.
namespace timer_dma {
inline constexpr unsigned kUpdate = 0, kTrigger = 6;
constexpr unsigned compare(unsigned channel) {
  return channel;
}
}  // namespace timer_dma

// RM0090's DMA1 and DMA2 request mapping, for the units the board has.
inline constexpr std::array<DmaRoute, 38> kDmaRoutes = {{
    // DMA1
    {"SPI3", 0, 1, 0, 0},
    {"SPI3", 0, 1, 2, 0},
    {"SPI3", 1, 1, 5, 0},
    {"SPI3", 1, 1, 7, 0},
    {"TIM7", 0, 1, 2, 1},
    {"TIM7", 0, 1, 4, 1},
    {"TIM4", 1, 1, 0, 2},
    {"TIM4", 2, 1, 3, 2},
    {"TIM4", 0, 1, 6, 2},
    {"TIM4", 3, 1, 7, 2},
    {"TIM2", 0, 1, 1, 3},
    {"TIM2", 3, 1, 1, 3},
    {"TIM2", 1, 1, 5, 3},
    {"TIM2", 2, 1, 6, 3},
    {"TIM2", 4, 1, 6, 3},
    {"TIM2", 0, 1, 7, 3},
    {"TIM2", 4, 1, 7, 3},
    {"TIM3", 4, 1, 2, 5},
    {"TIM3", 0, 1, 2, 5},
    {"TIM3", 1, 1, 4, 5},
    {"TIM3", 6, 1, 4, 5},
    {"TIM3", 2, 1, 5, 5},
    {"TIM3", 3, 1, 7, 5},
    {"TIM5", 3, 1, 0, 6},
    {"TIM5", 0, 1, 0, 6},
    {"TIM5", 4, 1, 1, 6},
    {"TIM5", 6, 1, 1, 6},
    {"TIM5", 1, 1, 2, 6},
    {"TIM5", 4, 1, 3, 6},
    {"TIM5", 6, 1, 3, 6},
    {"TIM5", 2, 1, 4, 6},
    {"TIM5", 0, 1, 6, 6},
    {"TIM6", 0, 1, 1, 7},
    // DMA2
    {"ADC", 0, 2, 0, 0},
    {"ADC", 0, 2, 4, 0},
    {"USART1", 0, 2, 2, 4},
    {"USART1", 0, 2, 5, 4},
    {"USART1", 1, 2, 7, 4},
}};

// The routes made live: the units' requests into the controllers'
// streams, the acknowledgements back.
class DmaRequestRouter {
 public:
  // unit(name): the unit of that name if it has DMA requests, else null.
  void connect(const std::array<Dma*, 2>& controllers,
               const std::function<DmaRequester*(std::string_view)>& unit);

 private:
  struct Link {
    DmaRequester* unit;
    unsigned line;
    Dma* dma;
    unsigned stream, channel;
  };
  void raise(const DmaRequester* unit, unsigned line, Cycles when) const;
  void withdraw(const DmaRequester* unit, unsigned line) const;
  void acknowledged(const std::vector<const Link*>& on_channel, bool last) const;

  std::vector<Link> links_;
  // Per controller, per stream x 8 + channel: the links there.
  std::array<std::array<std::vector<const Link*>, 64>, 2> on_;
  std::array<Dma*, 2> controllers_{};
};

}  // namespace vboard
