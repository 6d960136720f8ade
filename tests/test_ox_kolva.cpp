// The fixed-wiring transport against the module model.
#include <gtest/gtest.h>

#include <array>

#include "bench.h"
#include "ox_kolva.h"

namespace {

using bench::WireFrame;

class OxKolva : public ::testing::Test {
 protected:
  bench::Bench b;
};

TEST_F(OxKolva, InitWritesModeThenEnable) {
  ox_kolva_device_t config{0xFF, 0x00};
  MX_KOLVA_Init(&b.spi(), &config);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x09, {0x00}}, {0x08, {0xFF}}}));
  EXPECT_EQ(b.module.ch_enable(), 0xFF);
}

TEST_F(OxKolva, InitMakesTheSecondWriteAfterARefusedFirst) {
  ox_kolva_device_t config{0x0F, 0x03};
  host::refuse_spi_start(1, HAL_BUSY);
  MX_KOLVA_Init(&b.spi(), &config);
  EXPECT_EQ(b.module.ch_enable(), 0x0F);
  EXPECT_EQ(b.module.mode(), 0x00);
  EXPECT_EQ(b.chip_select_writes(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(OxKolva, ChannelAndRegisterReads) {
  b.module.set_identifier(0x11223344U);
  b.module.set_count(3, -2);
  ox_kolva_device_t config{0xFF, 0x00};
  MX_KOLVA_Init(&b.spi(), &config);
  b.clear();
  std::array<std::uint8_t, 3> raw{};
  EXPECT_EQ(KOLVA_Receive_DATA(&b.spi(), KOLVA_CH3, raw.data()), HAL_OK);
  EXPECT_EQ(raw, (std::array<std::uint8_t, 3>{0xFE, 0xFF, 0xFF}));
  const std::uint32_t count =
      raw[0] | (std::uint32_t{raw[1]} << 8U) | (std::uint32_t{raw[2]} << 16U);
  EXPECT_EQ(uint32_to_float(count), -2.0F / 131072.0F);
  std::array<std::uint8_t, 4> id{};
  EXPECT_EQ(MX_KOLVA_Receive(&b.spi(), KOLVA_ID, id.data(), 4), HAL_OK);
  std::uint8_t mode = 0x0A;
  EXPECT_EQ(MX_KOLVA_Transmit(&b.spi(), KOLVA_MODE, &mode, 1), HAL_OK);
  EXPECT_EQ(b.wire(),
            (std::vector<WireFrame>{
                {0x82, {0xFE, 0xFF, 0xFF}}, {0x8C, {0x44, 0x33, 0x22, 0x11}}, {0x09, {0x0A}}}));
}

TEST_F(OxKolva, RefusalsPassThePlatformStatusAndReleaseChipSelect) {
  const struct {
    const char* what;
    bool write;
    unsigned refused;
    HAL_StatusTypeDef status;
    unsigned starts;
  } cases[] = {
      {"read, address refused busy", false, 1, HAL_BUSY, 1},
      {"read, data refused", false, 2, HAL_ERROR, 2},
      {"write, data refused", true, 2, HAL_BUSY, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.clear();
    host::refuse_spi_start(c.refused, c.status);
    std::array<std::uint8_t, 4> buf{};
    const HAL_StatusTypeDef got = c.write ? MX_KOLVA_Transmit(&b.spi(), KOLVA_MODE, buf.data(), 1)
                                          : MX_KOLVA_Receive(&b.spi(), KOLVA_ID, buf.data(), 4);
    EXPECT_EQ(got, c.status);
    EXPECT_EQ(host::events_of<host::SpiStart>().size(), c.starts);
    EXPECT_EQ(b.chip_select_writes(), (std::vector<bool>{false, true}));
  }
}

}  // namespace

// The header's register names carry the driver's values.
static_assert(KOLVA_CH1 == 0x00 && KOLVA_CH8 == 0x07 && KOLVA_CH_EN == 0x08 && KOLVA_MODE == 0x09 &&
              KOLVA_STATUS == 0x0A && KOLVA_RESET == 0x0B && KOLVA_ID == 0x0C);
static_assert(KOLVA_CH1_EN == 0x01 && KOLVA_CH8_EN == 0x80 && KOLVA_ALL_VOLTAGE_MODE == 0 &&
              KOLVA_C1_C2_ELECTRIC_MODE == 0x01 && KOLVA_C7_C8_ELECTRIC_MODE == 0x08);
