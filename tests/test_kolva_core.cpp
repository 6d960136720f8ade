// The kolva driver against the module model: frames on the wire, results,
// and what each failure leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "bench.h"
#include "kolva_core.h"
#include "kolva_reset_key.h"

namespace {

using bench::WireFrame;
using Flag = sim::KolvaModule::Flag;

class KolvaCore : public ::testing::Test {
 protected:
  KolvaCore() {
    dev.hspi = &b.spi();
    dev.cs_pgiox = GPIOD;
    dev.cs_pin = GPIO_PIN_13;
    dev.ch_enable = KOLVA_ALL_CH_EN;
    dev.ch_mode = KOLVA_ALL_VOLTAGE_MODE;
  }
  // Puts the module into a known register state without going through the
  // driver, then forgets what crossed the wire.
  void preset(std::uint8_t enable, std::uint8_t mode) {
    dev.ch_enable = enable;
    dev.ch_mode = mode;
    ASSERT_EQ(kolva_init(&dev), KOLVA_FUN_OK);
    b.clear();
  }
  std::size_t spi_starts() const { return host::events_of<host::SpiStart>().size(); }

  bench::Bench b;
  ox_kolva_device_t dev{};
};

TEST_F(KolvaCore, InitWritesModeThenEnable) {
  EXPECT_EQ(kolva_init(&dev), KOLVA_FUN_OK);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x09, {0x00}}, {0x08, {0xFF}}}));
  EXPECT_EQ(b.module.mode(), 0x00);
  EXPECT_EQ(b.module.ch_enable(), 0xFF);
  EXPECT_EQ(b.chip_select_writes(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(KolvaCore, FrameSequenceOfARead) {
  std::uint32_t id = 0;
  ASSERT_EQ(kolva_get_id(&dev, &id), KOLVA_FUN_OK);
  const auto& log = host::events();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(std::get<host::PinWrite>(log[0]).level, GPIO_PIN_RESET);
  const auto& addr = std::get<host::SpiStart>(log[1]);
  EXPECT_EQ(addr.kind, host::SpiStart::Kind::Transmit);
  EXPECT_EQ(addr.out, (std::vector<std::uint8_t>{0x8C}));
  const auto& data = std::get<host::SpiStart>(log[2]);
  EXPECT_EQ(data.kind, host::SpiStart::Kind::Receive);
  EXPECT_EQ(data.out, (std::vector<std::uint8_t>{0, 0, 0, 0}));  // cleared buffer as filler
  EXPECT_EQ(std::get<host::PinWrite>(log[3]).level, GPIO_PIN_SET);
}

TEST_F(KolvaCore, IdentifierIsLittleEndian) {
  b.module.set_identifier(0x12345678U);
  std::uint32_t id = 0;
  ASSERT_EQ(kolva_get_id(&dev, &id), KOLVA_FUN_OK);
  EXPECT_EQ(id, 0x12345678U);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x8C, {0x78, 0x56, 0x34, 0x12}}}));
}

TEST_F(KolvaCore, StatusIsTheFirstByte) {
  b.module.raise_status(Flag::kSubAddrError);  // with the power-on data-update flag: 0x41
  std::uint8_t status = 0;
  ASSERT_EQ(kolva_get_status(&dev, &status), KOLVA_FUN_OK);
  EXPECT_EQ(status, 0x41);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x8A, {0x41, 0, 0, 0}}}));
}

TEST_F(KolvaCore, ResetSendsTheKeyAndTheModuleRestarts) {
  preset(0xFF, 0x0F);
  ASSERT_EQ(kolva_reset(&dev), KOLVA_FUN_OK);
  const std::vector<std::uint8_t> key{static_cast<std::uint8_t>(kolva_reset_key),
                                      static_cast<std::uint8_t>(kolva_reset_key >> 8),
                                      static_cast<std::uint8_t>(kolva_reset_key >> 16),
                                      static_cast<std::uint8_t>(kolva_reset_key >> 24)};
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x0B, key}}));
  EXPECT_EQ(b.module.resets(), 1U);
  EXPECT_EQ(b.module.mode(), 0x00);
  EXPECT_EQ(b.module.status() & Flag::kRegsFail, 0);
}

TEST_F(KolvaCore, ReadsOneChannel) {
  preset(0xFF, 0x00);
  b.module.set_voltage(3, 1.0);
  float value = -1.0F;
  ASSERT_EQ(kolva_ch_data_get(&dev, KOLVA_OP_CHAN3, &value), KOLVA_FUN_OK);
  EXPECT_EQ(value, 1.0F);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x82, {0x00, 0x00, 0x02}}}));
}

TEST_F(KolvaCore, ReadsAllChannelsInOrder) {
  preset(0xFF, 0x0F);  // current mode: the model answers the currents
  for (int ch = 1; ch <= 8; ++ch) {
    b.module.set_current(ch, ch * 0.5 - 2.0);
  }
  std::array<float, 8> values{};
  ASSERT_EQ(kolva_ch_data_get(&dev, KOLVA_OP_ALL_CHAN, values.data()), KOLVA_FUN_OK);
  ASSERT_EQ(b.frames.size(), 8U);
  for (int ch = 1; ch <= 8; ++ch) {
    EXPECT_EQ(b.frames[static_cast<std::size_t>(ch - 1)].address, 0x80 + ch - 1);
    EXPECT_EQ(values[static_cast<std::size_t>(ch - 1)], static_cast<float>(ch * 0.5 - 2.0));
  }
}

TEST_F(KolvaCore, FailedReadInTheMiddleKeepsLowerChannels) {
  preset(0xFF, 0x00);
  for (int ch = 1; ch <= 8; ++ch) {
    b.module.set_voltage(ch, ch);
  }
  std::array<float, 8> values{};
  values.fill(-7.0F);
  host::refuse_spi_start(9, HAL_ERROR);  // two starts a frame: the 5th frame's address
  EXPECT_EQ(kolva_ch_data_get(&dev, KOLVA_OP_ALL_CHAN, values.data()), KOLVA_FUN_ERROR);
  EXPECT_EQ(values, (std::array<float, 8>{1, 2, 3, 4, -7, -7, -7, -7}));
}

TEST(Uint32ToFloat, ExactForEvery24BitCount) {
  for (std::uint32_t n = 0; n < 0x1000000U; ++n) {
    const std::int32_t count =
        n < 0x800000U ? static_cast<std::int32_t>(n) : static_cast<std::int32_t>(n) - 0x1000000;
    const double exact = count / 131072.0;  // representable in float: 24 bits, power-of-2 scale
    if (static_cast<double>(uint32_to_float(n)) != exact) {
      FAIL() << "count 0x" << std::hex << n;
    }
  }
  EXPECT_EQ(uint32_to_float(0x7FFFFFU), 63.99999237060546875F);
  EXPECT_EQ(uint32_to_float(0x800000U), -64.0F);
  EXPECT_EQ(uint32_to_float(0xFFFFFFU), -7.62939453125e-06F);
}

// --- Argument checks: rejected before any bus activity --------------------

struct ArgCase {
  const char* what;
  int (*call)(ox_kolva_device_t*);
  int expected;
};

std::uint8_t g_byte;
float g_float[8];
std::uint32_t g_word;

const ArgCase kArgCases[] = {
    {"init null dev", [](ox_kolva_device_t*) { return kolva_init(nullptr); }, KOLVA_VALUE_ERROR},
    {"reset null dev", [](ox_kolva_device_t*) { return kolva_reset(nullptr); }, KOLVA_VALUE_ERROR},
    {"id null dev", [](ox_kolva_device_t*) { return kolva_get_id(nullptr, &g_word); },
     KOLVA_VALUE_ERROR},
    {"id null out", [](ox_kolva_device_t* d) { return kolva_get_id(d, nullptr); },
     KOLVA_VALUE_ERROR},
    {"status null dev", [](ox_kolva_device_t*) { return kolva_get_status(nullptr, &g_byte); },
     KOLVA_VALUE_ERROR},
    {"status null out", [](ox_kolva_device_t* d) { return kolva_get_status(d, nullptr); },
     KOLVA_VALUE_ERROR},
    {"data null dev", [](ox_kolva_device_t*) { return kolva_ch_data_get(nullptr, 1, g_float); },
     KOLVA_VALUE_ERROR},
    {"mode get null dev", [](ox_kolva_device_t*) { return kolva_ch_mode_get(nullptr, 1, &g_byte); },
     KOLVA_VALUE_ERROR},
    {"enable get null dev",
     [](ox_kolva_device_t*) { return kolva_ch_enable_get(nullptr, 1, &g_byte); },
     KOLVA_VALUE_ERROR},
    {"enable get null out", [](ox_kolva_device_t* d) { return kolva_ch_enable_get(d, 1, nullptr); },
     KOLVA_VALUE_ERROR},
    {"data null out", [](ox_kolva_device_t* d) { return kolva_ch_data_get(d, 1, nullptr); },
     KOLVA_VALUE_ERROR},
    {"data chan 9", [](ox_kolva_device_t* d) { return kolva_ch_data_get(d, 9, g_float); },
     KOLVA_VALUE_ERROR},
    {"mode get chan 9", [](ox_kolva_device_t* d) { return kolva_ch_mode_get(d, 9, &g_byte); },
     KOLVA_FUN_ERROR},
    {"mode get null out", [](ox_kolva_device_t* d) { return kolva_ch_mode_get(d, 1, nullptr); },
     KOLVA_VALUE_ERROR},
    {"enable get chan 9", [](ox_kolva_device_t* d) { return kolva_ch_enable_get(d, 9, &g_byte); },
     KOLVA_FUN_ERROR},
    {"mode set chan 9", [](ox_kolva_device_t* d) { return kolva_ch_mode_set(d, 9, 0); },
     KOLVA_VALUE_ERROR},
    {"enable set chan 9", [](ox_kolva_device_t* d) { return kolva_ch_enable_set(d, 9, 1); },
     KOLVA_VALUE_ERROR},
    {"mode set null dev", [](ox_kolva_device_t*) { return kolva_ch_mode_set(nullptr, 1, 0); },
     KOLVA_VALUE_ERROR},
    {"enable set null dev", [](ox_kolva_device_t*) { return kolva_ch_enable_set(nullptr, 0, 1); },
     KOLVA_VALUE_ERROR},
};

TEST_F(KolvaCore, BadArgumentsNeverTouchTheBus) {
  for (const auto& c : kArgCases) {
    EXPECT_EQ(c.call(&dev), c.expected) << c.what;
    EXPECT_TRUE(host::events().empty()) << c.what;
    host::clear_events();
  }
}

// --- Read-modify-write of the mode and enable registers -------------------

struct RmwCase {
  const char* what;
  bool mode;  // mode register, else enable register
  std::uint8_t chan;
  std::uint8_t value;
  std::uint8_t before;
  std::uint8_t written;
};

const RmwCase kRmwCases[] = {
    {"channel 4 to current", true, 4, 1, 0x00, 0x02},
    {"channel 5 to voltage", true, 5, 0, 0x0F, 0x0B},
    {"channel 2 shares channel 1's bit", true, 2, 1, 0x00, 0x01},
    {"mode 2 is current, for its own pair only", true, 1, 2, 0x00, 0x01},
    {"all channels, any non-zero mode", true, 0, 7, 0x00, 0x0F},
    {"all channels to voltage", true, 0, 0, 0x0F, 0x00},
    {"channel 8 off", false, 8, 0, 0xFF, 0x7F},
    {"channel 3 on with 5", false, 3, 5, 0x00, 0x04},
    {"all channels on", false, 0, 1, 0x00, 0xFF},
};

TEST_F(KolvaCore, SetOperationsReadModifyWrite) {
  for (const auto& c : kRmwCases) {
    SCOPED_TRACE(c.what);
    preset(c.mode ? 0xFF : c.before, c.mode ? c.before : 0x00);
    const int ret = c.mode ? kolva_ch_mode_set(&dev, c.chan, c.value)
                           : kolva_ch_enable_set(&dev, c.chan, c.value);
    EXPECT_EQ(ret, KOLVA_FUN_OK);
    const std::uint8_t reg = c.mode ? KOLVA_MODE : KOLVA_CH_EN;
    std::vector<WireFrame> expected;
    if (c.chan != 0) {
      expected.push_back({static_cast<std::uint8_t>(reg | 0x80), {c.before}});
    }
    expected.push_back({reg, {c.written}});
    EXPECT_EQ(b.wire(), expected);
    EXPECT_EQ(c.mode ? b.module.mode() : b.module.ch_enable(), c.written);
  }
}

TEST_F(KolvaCore, GetOperationsPickTheChannelsBit) {
  preset(0xA5, 0x06);
  std::uint8_t v = 0xEE;
  ASSERT_EQ(kolva_ch_mode_get(&dev, 0, &v), KOLVA_FUN_OK);
  EXPECT_EQ(v, 0x06);
  const std::array<std::uint8_t, 8> mode_bits{0, 0, 1, 1, 1, 1, 0, 0};
  const std::array<std::uint8_t, 8> enable_bits{1, 0, 1, 0, 0, 1, 0, 1};
  for (std::uint8_t ch = 1; ch <= 8; ++ch) {
    ASSERT_EQ(kolva_ch_mode_get(&dev, ch, &v), KOLVA_FUN_OK);
    EXPECT_EQ(v, mode_bits[ch - 1U]) << "mode, channel " << int{ch};
    ASSERT_EQ(kolva_ch_enable_get(&dev, ch, &v), KOLVA_FUN_OK);
    EXPECT_EQ(v, enable_bits[ch - 1U]) << "enable, channel " << int{ch};
  }
}

// --- Refused transfers -----------------------------------------------------

struct RefusalCase {
  const char* what;
  unsigned refused_start;  // 1-based, counted from the operation's first start
  unsigned starts_made;    // starts attempted, the refused one included
  std::vector<bool> cs;    // chip-select writes
  std::vector<WireFrame> wire;
};

TEST_F(KolvaCore, RefusedStartEndsTheFrameAndReleasesChipSelect) {
  const RefusalCase cases[] = {
      // Chip-select pulsed, no byte clocked: the model sees an empty frame.
      {"read, address refused", 1, 1, {false, true}, {{0x00, {}}}},
      {"read, data refused", 2, 2, {false, true}, {{0x8C, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.clear();
    host::refuse_spi_start(c.refused_start, HAL_BUSY);
    std::uint32_t id = 0xDEADBEEFU;
    EXPECT_EQ(kolva_get_id(&dev, &id), KOLVA_FUN_ERROR);
    EXPECT_EQ(id, 0xDEADBEEFU);
    EXPECT_EQ(spi_starts(), c.starts_made);
    EXPECT_EQ(b.chip_select_writes(), c.cs);
    EXPECT_EQ(b.wire(), c.wire);
  }
}

TEST_F(KolvaCore, WriteWithRefusedDataPhaseSentOnlyTheAddress) {
  host::refuse_spi_start(2, HAL_ERROR);
  EXPECT_EQ(kolva_init(&dev), KOLVA_FUN_ERROR);
  EXPECT_EQ(b.wire(), (std::vector<WireFrame>{{0x09, {}}}));  // enable write skipped
  EXPECT_EQ(b.chip_select_writes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(b.module.mode(), 0x00);  // the short write is not applied
}

TEST_F(KolvaCore, FailedEnableWriteLeavesTheNewMode) {
  dev.ch_mode = 0x05;
  host::refuse_spi_start(3, HAL_ERROR);  // the enable frame's address
  EXPECT_EQ(kolva_init(&dev), KOLVA_FUN_ERROR);
  EXPECT_EQ(b.module.mode(), 0x05);
  EXPECT_EQ(b.module.ch_enable(), 0x00);
}

TEST_F(KolvaCore, FailedReadOfReadModifyWriteWritesNothing) {
  preset(0xFF, 0x00);
  host::refuse_spi_start(2, HAL_ERROR);
  EXPECT_EQ(kolva_ch_mode_set(&dev, 3, 1), KOLVA_FUN_ERROR);
  EXPECT_EQ(spi_starts(), 2U);
  EXPECT_EQ(b.module.mode(), 0x00);
}

TEST_F(KolvaCore, FrameAfterARefusedOneReadsCorrectly) {
  b.module.set_identifier(0xCAFEF00DU);
  host::refuse_spi_start(2, HAL_BUSY);
  std::uint32_t id = 0;
  ASSERT_EQ(kolva_get_id(&dev, &id), KOLVA_FUN_ERROR);
  ASSERT_EQ(kolva_get_id(&dev, &id), KOLVA_FUN_OK);
  EXPECT_EQ(id, 0xCAFEF00DU);
}

TEST_F(KolvaCore, StalledBusFailsTheNextStart) {
  host::stall_spi(true);
  std::uint8_t status = 0;
  EXPECT_EQ(kolva_get_status(&dev, &status), KOLVA_FUN_ERROR);
  const auto starts = host::events_of<host::SpiStart>();
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0].status, HAL_OK);
  EXPECT_EQ(starts[1].status, HAL_BUSY);
}

}  // namespace
