// The host platform's SPI: what the firmware may rely on, and the sound
// answer to a start over a running transfer.
#include <gtest/gtest.h>

#include <array>

#include "host_platform.h"

namespace {

class HostSpi : public ::testing::Test {
 protected:
  HostSpi() {
    host::reset();
    spi.Instance = SPI3;
    EXPECT_EQ(HAL_SPI_Init(&spi), HAL_OK);
    host::attach_spi_slave([this](std::uint8_t mosi) {
      seen.push_back(mosi);
      return static_cast<std::uint8_t>(0xA0U + seen.size());
    });
  }
  ~HostSpi() override { host::reset(); }
  SPI_HandleTypeDef spi{};
  std::vector<std::uint8_t> seen;
};

TEST_F(HostSpi, BytesMoveAtTheNextPlatformCall) {
  std::array<std::uint8_t, 2> buf{0x11, 0x22};
  ASSERT_EQ(HAL_SPI_Receive_IT(&spi, buf.data(), 2), HAL_OK);
  EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_BUSY_TX_RX);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 2>{0x11, 0x22}));  // untouched so far
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_13, GPIO_PIN_SET);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x11, 0x22}));   // its own bytes went out
  EXPECT_EQ(buf, (std::array<std::uint8_t, 2>{0xA1, 0xA2}));  // and were replaced
  EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_READY);
  const auto start = host::events_of<host::SpiStart>().at(0);
  EXPECT_EQ(start.in, (std::vector<std::uint8_t>{0xA1, 0xA2}));
}

TEST_F(HostSpi, StartStatuses) {
  std::uint8_t byte = 0x5A;
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, nullptr, 1), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 0), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Receive_IT(&spi, nullptr, 1), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Receive_IT(&spi, &byte, 0), HAL_ERROR);
  host::stall_spi(true);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 1), HAL_OK);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 1), HAL_BUSY);
  // Receive too refuses to start over a running transfer.
  EXPECT_EQ(HAL_SPI_Receive_IT(&spi, &byte, 1), HAL_BUSY);
  EXPECT_EQ(byte, 0x5A);
  host::stall_spi(false);
  host::run_interrupts();
  EXPECT_EQ(HAL_SPI_Receive_IT(&spi, &byte, 1), HAL_OK);
}

TEST_F(HostSpi, InjectedRefusalHitsTheNthStart) {
  std::uint8_t byte = 1;
  host::refuse_spi_start(2, HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 1), HAL_OK);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 1), HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Transmit_IT(&spi, &byte, 1), HAL_OK);
  EXPECT_EQ(seen.size(), 1U);  // the refused start moved nothing
}

}  // namespace
