// TIM2 to TIM5 (general-purpose, RM0090 section 18) and TIM6/TIM7 (basic,
// section 20). The counter runs on the timer clock (the APB clock, twice it
// when the APB prescaler divides) through PSC + 1, up to ARR and back to 0,
// or down to 0 and back to ARR (DIR). At each overflow or underflow the
// update event loads the preloaded PSC and, with ARPE, ARR, sets UIF and
// with OPM stops the counter; UDIS suppresses it. UG re-initialises the
// counter and makes an update (UIF unless URS). On TIM2 to TIM5 a channel in
// output compare sets CCxIF as the counter reaches CCRx; OCxREF follows the
// output compare mode (PWM 1 and 2, toggle, active or inactive on match,
// forced). TIM2 and TIM5 count on 32 bits.
//
// With DIER.UDE the update event raises the update DMA request (as UIF:
// URS keeps it to overflows and underflows), which the DMA request tables
// connect (models/dma_requests.h).
//
// TRGO, the trigger output to other units (CR2.MMS): the UG bit (reset),
// the update event (update) or a channel 1 match (compare pulse), each a
// pulse at the event's time; TIM2's and TIM3's reach the ADC's external
// trigger inputs.
//
// Not modelled (reported when set): center-aligned counting, the slave
// mode controller and triggers, input capture, the channels' outputs on
// pins (CCxE), the channels' and the trigger's DMA requests (CCxDE, TDE),
// TRGO from the counter enable or from OCxREF.
#pragma once

#include <functional>

#include "models/dma_requests.h"
#include "models/registers.h"

namespace vboard {

struct TimerState {
  std::uint32_t cr1, cr2, smcr, dier, sr, ccmr1, ccmr2, ccer, psc, arr, ccr1, ccr2, ccr3, ccr4, or_;
  // The counter held cnt at `origin` (counting since, while CEN).
  Cycles origin = 0;
  std::uint32_t cnt = 0;
  std::uint32_t psc_active = 0, arr_active = 0xFFFF;  // the shadow registers
  std::uint8_t oc_ref = 0;                            // OCxREF of channels 1..4, bit x-1
};

class Timer final : public RegisterFile<Timer, TimerState>, public DmaRequester {
 public:
  using State = TimerState;
  enum class Kind : std::uint8_t { Basic, General16, General32 };
  enum Offset : std::uint32_t {
    CR1 = 0x00,
    CR2 = 0x04,
    SMCR = 0x08,
    DIER = 0x0C,
    SR = 0x10,
    EGR = 0x14,
    CCMR1 = 0x18,
    CCMR2 = 0x1C,
    CCER = 0x20,
    CNT = 0x24,
    PSC = 0x28,
    ARR = 0x2C,
    CCR1 = 0x34,
    CCR2 = 0x38,
    CCR3 = 0x3C,
    CCR4 = 0x40,
    DCR = 0x48,
    DMAR = 0x4C,
    OR = 0x50,
  };
  static constexpr std::uint32_t CR1_CEN = 1U << 0, CR1_UDIS = 1U << 1, CR1_URS = 1U << 2,
                                 CR1_OPM = 1U << 3, CR1_DIR = 1U << 4, CR1_CMS_Msk = 3U << 5,
                                 CR1_ARPE = 1U << 7;
  static constexpr std::uint32_t CR2_CCDS = 1U << 3, CR2_MMS_Pos = 4, CR2_MMS_Msk = 7U << 4,
                                 CR2_TI1S = 1U << 7;
  enum class Master : std::uint32_t { Reset = 0, Enable = 1, Update = 2, ComparePulse = 3 };
  static constexpr std::uint32_t SR_UIF = 1U << 0, SR_CC1IF = 1U << 1, SR_TIF = 1U << 6;
  static constexpr std::uint32_t DIER_UIE = 1U << 0, DIER_CC1IE = 1U << 1, DIER_UDE = 1U << 8;
  static constexpr std::uint32_t EGR_UG = 1U << 0, EGR_CC1G = 1U << 1;

  // clock_ratio: HCLK cycles per cycle of the APB clock the timer sits on.
  Timer(BusContext& bus, std::string_view name, Kind kind,
        std::function<std::uint32_t()> clock_ratio);

  std::string_view name() const override { return name_; }
  // ARR resets to the counter's top: 0xFFFF, 0xFFFFFFFF on TIM2 and TIM5.
  void reset() override;
  bool timed() const override { return true; }
  Cycles next_event() const override;
  void advance(Cycles now) override;
  void hold(Cycles span) override {
    if (counting()) s_.origin += span;
  }
  bool irq_level() const override;

  // HCLK cycles per count: timer clock cycles times PSC + 1.
  Cycles tick() const;
  std::uint32_t counter(Cycles now) const;
  // OCxREF of channel 1..4 as it stands.
  bool oc_ref(int channel) const { return (s_.oc_ref >> (channel - 1)) & 1U; }

  // A pulse on TRGO at `when` (the event's time, at or before the bus's now).
  std::function<void(Cycles when)> on_trgo;

 private:
  static const std::array<Row, 19> kRows;
  std::uint32_t max() const { return kind_ == Kind::General32 ? 0xFFFFFFFFU : 0xFFFFU; }
  bool down() const { return kind_ != Kind::Basic && (s_.cr1 & CR1_DIR) != 0; }
  bool counting() const { return (s_.cr1 & CR1_CEN) != 0; }
  std::uint32_t ccr(int channel) const;
  std::uint32_t oc_mode(int channel) const;
  // Counts from the origin to the next update event, and to channel ch's match.
  std::uint64_t counts_to_update() const;
  std::uint64_t counts_to_match(int channel) const;
  void rebase(Cycles now);
  void update_event(bool counter_wrapped);
  void match(int channel);
  void refresh_levels();
  void levels_written(const RegisterWrite& w);

  std::uint32_t peek_cnt() const { return counter(bus_.now()); }
  void cr1_written(const RegisterWrite& w);
  void cr2_written(const RegisterWrite& w);
  Master master() const { return static_cast<Master>((s_.cr2 & CR2_MMS_Msk) >> CR2_MMS_Pos); }
  void trgo(Cycles when) const {
    if (on_trgo) on_trgo(when);
  }
  void sr_written(const RegisterWrite& w);
  void egr_written(const RegisterWrite& w);
  void cnt_written(const RegisterWrite& w);
  void arr_written(const RegisterWrite& w);
  void ccr_written(const RegisterWrite& w);

  std::string_view name_;
  Kind kind_;
  std::function<std::uint32_t()> clock_ratio_;
};

}  // namespace vboard
