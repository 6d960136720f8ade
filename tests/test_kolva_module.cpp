// The module model's own behaviour: its register protocol and when each
// status flag rises and falls.
#include <gtest/gtest.h>

#include "kolva_module.h"
#include "kolva_reset_key.h"

namespace {

using sim::KolvaModule;

// Runs one frame through the model; returns the bytes it shifted out after
// the first.
std::vector<std::uint8_t> frame(KolvaModule& m, std::vector<std::uint8_t> mosi) {
  m.chip_select(false);
  std::vector<std::uint8_t> miso;
  for (std::size_t i = 0; i < mosi.size(); ++i) {
    const std::uint8_t out = m.exchange(mosi[i]);
    if (i > 0) {
      miso.push_back(out);
    }
  }
  m.chip_select(true);
  return miso;
}

std::uint8_t read_status(KolvaModule& m) {
  return frame(m, {0x8A, 0, 0, 0, 0}).at(0);
}

TEST(KolvaModule, ChannelCountsFollowModeAndEnable) {
  KolvaModule m;
  m.set_voltage(2, -1.5);
  m.set_current(2, 20.0);
  frame(m, {0x08, 0x02});
  EXPECT_EQ(frame(m, {0x81, 0, 0, 0}), (std::vector<std::uint8_t>{0x00, 0x00, 0xFD}));
  frame(m, {0x09, 0x01});  // channels 1-2 to current
  EXPECT_EQ(frame(m, {0x81, 0, 0, 0}), (std::vector<std::uint8_t>{0x00, 0x00, 0x28}));
  EXPECT_EQ(frame(m, {0x82, 0, 0, 0}), (std::vector<std::uint8_t>{0, 0, 0}));  // disabled
}

// Unplugged, the module sees no frame and MISO floats high; plugged back,
// it answers from where it was, and a power-on leaves its presence alone.
TEST(KolvaModule, AbsentModuleSeesNothingAndMisoFloatsHigh) {
  KolvaModule m;
  int frames = 0;
  m.on_frame = [&](const KolvaModule::Frame&) { ++frames; };
  m.set_present(false);
  m.power_on();
  EXPECT_FALSE(m.present());
  EXPECT_EQ(frame(m, {0x8C, 0, 0, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(m.selected());
  EXPECT_EQ(frames, 0);
  m.set_present(true);
  EXPECT_EQ(frame(m, {0x8C, 0, 0, 0, 0}), (std::vector<std::uint8_t>{0x02, 0x01, 0x0A, 0x4B}));
  EXPECT_EQ(frames, 1);
}

TEST(KolvaModule, CountsRoundAndSaturate) {
  EXPECT_EQ(KolvaModule::to_count(1.0), 0x20000);
  EXPECT_EQ(KolvaModule::to_count(-7.62939453125e-06), -1);
  EXPECT_EQ(KolvaModule::to_count(64.0), 0x7FFFFF);
  EXPECT_EQ(KolvaModule::to_count(-100.0), -0x800000);
}

struct FlagCase {
  const char* what;
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint8_t raised;
};

TEST(KolvaModule, StatusFlags) {
  const FlagCase cases[] = {
      {"unknown sub-address", {{0x8D, 0}}, KolvaModule::kSubAddrError},
      {"write to a read-only register", {{0x0C, 1, 2, 3, 4}}, KolvaModule::kSubAddrError},
      {"reserved mode bits", {{0x09, 0x1F}}, KolvaModule::kRegsError},
      {"wrong reset key", {{0x0B, 1, 2, 3, 4}}, KolvaModule::kRegsFail},
      {"short write", {{0x0B, 1, 2}}, KolvaModule::kSpiError},
      {"long read", {{0x88, 0, 0}}, KolvaModule::kSpiError},
      {"frame without address", {{}}, KolvaModule::kSpiError},
      {"disabled channel read", {{0x80, 0, 0, 0}}, KolvaModule::kAdcReadError},
  };
  for (const auto& c : cases) {
    KolvaModule m;
    read_status(m);  // clear the error bits
    for (const auto& f : c.frames) {
      frame(m, f);
    }
    EXPECT_EQ(m.status() & 0x3F, c.raised) << c.what;
    EXPECT_EQ(read_status(m) & 0x3F, c.raised) << c.what;
    EXPECT_EQ(m.status() & 0x3F, 0) << c.what << ": a status read clears the errors";
  }
}

TEST(KolvaModule, SaturatedReadRaisesParameterError) {
  KolvaModule m;
  frame(m, {0x08, 0xFF});
  m.set_voltage(1, 99.0);
  frame(m, {0x80, 0, 0, 0});
  EXPECT_TRUE(m.status() & KolvaModule::kParameterError);
}

TEST(KolvaModule, DataUpdateFlagClearsOnChannelRead) {
  KolvaModule m;
  EXPECT_EQ(m.status(), KolvaModule::kChDataUpdate);
  frame(m, {0x08, 0xFF});
  frame(m, {0x80, 0, 0, 0});
  EXPECT_EQ(m.status() & KolvaModule::kChDataUpdate, 0);
  m.set_voltage(4, 2.0);
  EXPECT_TRUE(m.status() & KolvaModule::kChDataUpdate);
}

TEST(KolvaModule, ResetKeyRestoresRegisters) {
  KolvaModule m;
  m.set_identifier(0x1234);
  frame(m, {0x08, 0xFF});
  frame(m, {0x09, 0x0F});
  frame(m, {0x0B, static_cast<std::uint8_t>(kolva_reset_key),
            static_cast<std::uint8_t>(kolva_reset_key >> 8),
            static_cast<std::uint8_t>(kolva_reset_key >> 16),
            static_cast<std::uint8_t>(kolva_reset_key >> 24)});
  EXPECT_EQ(m.resets(), 1U);
  EXPECT_EQ(m.ch_enable(), 0);
  EXPECT_EQ(m.mode(), 0);
  EXPECT_EQ(m.identifier(), 0x1234U);
}

}  // namespace
