// TIM2 to TIM5 (general-purpose, RM0090 section 18) and TIM6/TIM7 (basic,
// section 20). The counter runs on the timer clock (the APB clock, twice it
// when the APB prescaler divides) through PSC + 1, up to ARR and back to 0,
// or down to 0 and back to ARR (DIR). At each overflow or underflow the
// update event loads the preloaded PSC, with ARPE ARR, with OCxPE CCRx, sets
// UIF and with OPM stops the counter; UDIS suppresses it. UG re-initialises
// the counter and makes an update (UIF unless URS). TIM2 and TIM5 count on
// 32 bits. Center-aligned (CMS not 0), the counter goes from 0 up to ARR,
// where it overflows, and back down to 0, where it underflows, DIR showing
// the way (read-only); both are update events; the channels in output
// compare flag only their matches counting down (CMS 01), up (10) or both
// (11), OCxREF follows every match.
//
// The four channels of TIM2 to TIM5 (CCMR1/2, CCER, CCRx):
//   output compare  CCxIF as the counter reaches CCRx; OCxREF follows OCxM
//                   (frozen, active, inactive or toggle on match, forced
//                   levels, PWM 1 and 2); OCx, OCxREF through CCxP, drives
//                   the channel's pin while CCxE (on_channel tells the
//                   board, at the compare's time); a disabled output leaves
//                   the pin alone.
//   input capture   CCxS 01 takes ICx from TIx, 10 from the pair's other
//                   input (TI2 for IC1, TI1 for IC2, TI4 for IC3, TI3 for
//                   IC4); the edge CCxP/CCxNP select (rising, falling,
//                   both), every 1, 2, 4 or 8 of them (ICxPSC), captures the
//                   counter into CCRx, sets CCxIF and, if it was set,
//                   CCxOF; reading CCRx clears CCxIF. The filter ICxF
//                   passes an edge once the input held its level for N
//                   samples at its sampling rate (CK_INT or f_DTS, CKD):
//                   the capture comes N sampling periods after the edge and
//                   a pulse shorter than that is lost. The pins' inputs
//                   come from the board (input_level, sample_inputs); the
//                   chip's two to three clocks of input resynchronisation
//                   are not modelled.
//   CCxG            in output compare sets CCxIF; in input capture captures
//                   the counter as an edge would.
// CCxS is writable only while the channel is off (CCxE = 0); CCRx of a
// channel in input capture is read-only.
//
// With DIER.UDE the update event raises the update DMA request (as UIF:
// URS keeps it to overflows and underflows), with CCxDE a channel's
// compare, capture or CCxG its own (with CR2.CCDS: at the update event
// instead), which the DMA request tables connect (models/dma_requests.h).
//
// TRGO, the trigger output to other units (CR2.MMS): the UG bit (reset),
// the update event (update) or a channel 1 match (compare pulse), each a
// pulse at the event's time, or the level of CEN (enable) or of OC1REF..
// OC4REF; TIM2's and TIM3's reach the ADC's external trigger inputs.
//
// The slave mode controller on TI1F_ED, TI1FP1 or TI2FP2 (SMCR.TS): TIF
// at each trigger; reset mode starts the counter again with an update
// event (the PWM input's period and duty: CCR1 and CCR2 off one input),
// trigger mode starts it, gated mode lets it count while TRGI is high.
// CR2.TI1S makes TI1 the XOR of the channel 1, 2 and 3 pins.
//
// Not modelled (reported when set): the external clock and encoder slave
// modes, the internal triggers ITR0..ITR3, ETR (ETRF, OCxCE), MSM,
// TRC as a capture input, the trigger's DMA request (TDE), the reserved
// input polarity CCxNP = 1 with CCxP = 0.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>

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
  std::array<std::uint32_t, 4> compare{};             // CCRx in force (their preloads: ccr1..4)
  // TI1..TI4, bit x-1: as on the pins, and past the filter; an edge waiting
  // for the filter to pass it, and the captures' prescaler counts.
  std::uint8_t ti_raw = 0, ti = 0;
  std::array<Cycles, 4> ti_due{kNever, kNever, kNever, kNever};
  std::array<std::uint8_t, 4> ic_events{};
  // OCxREF (bits 0..3), outputs enabled (4..7) and their levels (8..11) as
  // last told through on_channel.
  std::uint16_t told = 0;
  bool trgo = false;  // TRGO's level in the level modes
  bool gate = false;  // gated slave mode: TRGI lets the counter count
};

// The pins each channel of TIM2..TIM5 reaches through its alternate
// function, by the STM32F429's alternate function table: AF1 for TIM2, AF2
// for TIM3, TIM4 and TIM5.
struct TimerPin {
  int timer;  // 2..5
  int channel;
  char port;
  int pin;
  unsigned alternate;
};
inline constexpr TimerPin kTimerPins[] = {
    {2, 1, 'A', 0, 1},  {2, 1, 'A', 5, 1}, {2, 1, 'A', 15, 1}, {2, 2, 'A', 1, 1},
    {2, 2, 'B', 3, 1},  {2, 3, 'A', 2, 1}, {2, 3, 'B', 10, 1}, {2, 4, 'A', 3, 1},
    {2, 4, 'B', 11, 1}, {3, 1, 'A', 6, 2}, {3, 1, 'B', 4, 2},  {3, 1, 'C', 6, 2},
    {3, 2, 'A', 7, 2},  {3, 2, 'B', 5, 2}, {3, 2, 'C', 7, 2},  {3, 3, 'B', 0, 2},
    {3, 3, 'C', 8, 2},  {3, 4, 'B', 1, 2}, {3, 4, 'C', 9, 2},  {4, 1, 'B', 6, 2},
    {4, 1, 'D', 12, 2}, {4, 2, 'B', 7, 2}, {4, 2, 'D', 13, 2}, {4, 3, 'B', 8, 2},
    {4, 3, 'D', 14, 2}, {4, 4, 'B', 9, 2}, {4, 4, 'D', 15, 2}, {5, 1, 'A', 0, 2},
    {5, 1, 'H', 10, 2}, {5, 2, 'A', 1, 2}, {5, 2, 'H', 11, 2}, {5, 3, 'A', 2, 2},
    {5, 3, 'H', 12, 2}, {5, 4, 'A', 3, 2}, {5, 4, 'I', 0, 2},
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
  // Reset, update and compare pulse are pulses; enable (CEN) and OC1REF..
  // OC4REF (4..7) levels.
  enum class Master : std::uint32_t { Reset = 0, Enable = 1, Update = 2, ComparePulse = 3 };
  static constexpr std::uint32_t SR_UIF = 1U << 0, SR_CC1IF = 1U << 1, SR_TIF = 1U << 6,
                                 SR_CC1OF = 1U << 9;
  static constexpr std::uint32_t CCER_CC1E = 1U << 0, CCER_CC1P = 1U << 1, CCER_CC1NP = 1U << 3;
  // A channel's half of CCMR1/CCMR2 (channel 1 and 3: bits 0..7, 2 and 4:
  // bits 8..15).
  static constexpr std::uint32_t CCMR_CCS_Msk = 3U, CCMR_OCPE = 1U << 3, CCMR_OCCE = 1U << 7,
                                 CCMR_ICPSC_Pos = 2, CCMR_ICF_Pos = 4, CCMR_OCM_Pos = 4;
  enum class Select : std::uint32_t { Output = 0, Direct = 1, Indirect = 2, Trc = 3 };
  // SMCR: the slave mode (SMS) and the trigger (TS) it follows.
  static constexpr std::uint32_t kSmsMsk = 7U, kSmsReset = 4, kSmsGated = 5, kSmsTrigger = 6,
                                 kTsMsk = 7U << 4, kTsTi1Edge = 4, kTsTi1Fp1 = 5, kTsTi2Fp2 = 6;
  static constexpr std::uint32_t DIER_UIE = 1U << 0, DIER_CC1IE = 1U << 1, DIER_UDE = 1U << 8,
                                 DIER_CC1DE = 1U << 9;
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
  // The level channel 1..4 drives on its pin (OCxREF through CCxP), none
  // while its output is off or the channel captures.
  std::optional<bool> output(int channel) const;

  // TRGO's level changed at `when` (the event's time, at or before the
  // bus's now; a pulse rises and falls at once).
  std::function<void(bool level, Cycles when)> on_trgo;
  // Channel 1..4's OCxREF or output changed at `when` (at or before now).
  std::function<void(int channel, Cycles when)> on_channel;
  // TI1..TI4's level, from the pin the input is routed to (low when none).
  std::function<bool(int input)> input_level;
  // The inputs' pins may have changed level or routing at `when` (the
  // bus's now or later): edges on TI1..TI4 from then on.
  void sample_inputs(Cycles when);

 private:
  static const std::array<Row, 19> kRows;
  // HCLK cycles per cycle of the timer clock, CK_INT.
  Cycles clock() const;
  std::uint32_t max() const { return kind_ == Kind::General32 ? 0xFFFFFFFFU : 0xFFFFU; }
  bool down() const { return kind_ != Kind::Basic && (s_.cr1 & CR1_DIR) != 0; }
  bool center() const { return (s_.cr1 & CR1_CMS_Msk) != 0; }
  void turn_at_the_ends();
  bool counting() const {
    return (s_.cr1 & CR1_CEN) != 0 && ((s_.smcr & kSmsMsk) != kSmsGated || s_.gate);
  }
  bool trgi() const;  // TI1FP1 or TI2FP2 as TS selects, through its polarity
  void open_gate(Cycles when);
  std::uint32_t ccr(int channel) const;
  // The channel's half of CCMR1/CCMR2, and what CCxS selects.
  std::uint32_t ccmr(int channel) const;
  Select select(int channel) const { return static_cast<Select>(ccmr(channel) & CCMR_CCS_Msk); }
  bool captures(int channel) const {
    return kind_ != Kind::Basic && select(channel) != Select::Output;
  }
  bool enabled(int channel) const { return (s_.ccer >> (4 * (channel - 1))) & CCER_CC1E; }
  std::uint32_t oc_mode(int channel) const;
  // Counts from the origin to the next update event, and to channel ch's match.
  std::uint64_t counts_to_update() const;
  std::uint64_t counts_to_match(int channel) const;
  void rebase(Cycles now);
  void update_event(bool counter_wrapped);
  void match(int channel, bool up);
  void refresh_levels();
  void levels_written(const RegisterWrite& w);
  // Tells on_channel of each channel whose OCxREF or output changed.
  void tell(Cycles when);
  // The HCLK cycles the filter of TIx holds an edge back.
  Cycles filter_delay(int input) const;
  Cycles next_edge() const { return *std::min_element(s_.ti_due.begin(), s_.ti_due.end()); }
  void take_edge(int input);
  void capture(int channel, Cycles when);
  bool polarity_takes(int channel, bool rising) const;
  void slave_trigger(int input, bool rising, Cycles when);
  void smcr_written(const RegisterWrite& w);
  void cc_event(int channel, Cycles when);
  template <int channel>
  std::uint32_t ccr_read();
  void ccmr_written(const RegisterWrite& w);
  void ccer_written(const RegisterWrite& w);

  std::uint32_t peek_cnt() const { return counter(bus_.now()); }
  void cr1_written(const RegisterWrite& w);
  void cr2_written(const RegisterWrite& w);
  Master master() const { return static_cast<Master>((s_.cr2 & CR2_MMS_Msk) >> CR2_MMS_Pos); }
  void trgo(Cycles when) const {
    if (!on_trgo) return;
    on_trgo(true, when);
    on_trgo(false, when);
  }
  // TRGO of the level modes follows CEN or OCxREF; low in the pulse modes.
  void trgo_follow(Cycles when);
  void sr_written(const RegisterWrite& w);
  void dier_written(const RegisterWrite& w);
  void egr_written(const RegisterWrite& w);
  void cnt_written(const RegisterWrite& w);
  void arr_written(const RegisterWrite& w);
  void ccr_written(const RegisterWrite& w);

  std::string_view name_;
  Kind kind_;
  std::function<std::uint32_t()> clock_ratio_;
};

}  // namespace vboard
