// IWDG, the independent watchdog (RM0090 section 21), at 0x40003000.
// A 12-bit down-counter on the LSI (32 kHz) through a prescaler of /4 to
// /256: started by 0xCCCC in KR, reloaded from RLR by 0xAAAA, it resets the
// chip when it reaches 0, (RLR + 1) x prescaler LSI periods after the last
// reload. PR and RLR take writes only after 0x5555 (any other key, and a
// reload, protects them again); SR's PVU and RVU are set while a new value
// crosses into the LSI domain, 5 LSI periods. The LSI runs in seconds, not
// in HCLK cycles: the expiry is kept as a time and found in cycles through
// the board's time base. Once started, only a reset stops it.
#pragma once

#include <functional>

#include "models/registers.h"
#include "timebase.h"

namespace vboard {

struct IwdgState {
  std::uint32_t pr, rlr;
  bool unlocked = false;
  bool running = false;
  std::uint64_t expires_ps = kNever;  // when the counter reaches 0
  std::uint64_t pvu_until_ps = 0, rvu_until_ps = 0;
};

class Iwdg final : public RegisterFile<Iwdg, IwdgState> {
 public:
  using State = IwdgState;
  enum Offset : std::uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C };
  static constexpr std::uint32_t KR_START = 0xCCCC, KR_RELOAD = 0xAAAA, KR_UNLOCK = 0x5555;
  static constexpr std::uint32_t SR_PVU = 1U << 0, SR_RVU = 1U << 1;
  static constexpr std::uint64_t kLsiPs = 1'000'000'000'000ULL / 32'000;  // 31.25 us

  // `expired`: the counter reached 0 (the board resets the chip).
  Iwdg(BusContext& bus, const Timebase& time, std::function<void()> expired);

  std::string_view name() const override { return "IWDG"; }
  bool timed() const override { return true; }
  Cycles next_event() const override;
  void advance(Cycles now) override;
  void hold(Cycles span) override;

  bool running() const { return s_.running; }
  // Picoseconds from a reload to the reset with the present PR and RLR.
  std::uint64_t timeout_ps() const;

 private:
  static const std::array<Row, 4> kRows;
  std::uint64_t now_ps() const { return time_.ps(bus_.now()); }
  void key_written(const RegisterWrite& w);
  void protected_written(const RegisterWrite& w);
  std::uint32_t sr() const;

  const Timebase& time_;
  std::function<void()> expired_;
};

}  // namespace vboard
