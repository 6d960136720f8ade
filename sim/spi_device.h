// A device on an SPI bus: full duplex, one byte in on MOSI and one out on
// MISO each time the controller clocks one. A device that is not selected
// lets go of MISO and answers 0xFF, the line's pull-up.
#pragma once

#include <cstdint>

namespace sim {

class SpiDevice {
 public:
  virtual std::uint8_t exchange(std::uint8_t mosi) = 0;

 protected:
  ~SpiDevice() = default;
};

}  // namespace sim
