#include "models/timer.h"

#include <algorithm>

namespace vboard {
namespace {

constexpr std::uint32_t kFlags = 0x1E5FU;  // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF
constexpr std::uint32_t kIrqFlags = 0x5FU;

}  // namespace

constexpr std::array<Timer::Row, 19> Timer::kRows = {
    Row::at(CR1, "CR1", 0).stores(&State::cr1, 0x3FFU).on_write(&Timer::cr1_written),
    Row::at(CR2, "CR2", 0).stores(&State::cr2, 0xF8U).on_write(&Timer::cr2_written),
    // MSM and the external trigger input (ETF, ETPS, ECE, ETP) are not modelled.
    Row::at(SMCR, "SMCR", 0)
        .stores(&State::smcr, 0xFFF7U)
        .not_modelled(0xFF80U)
        .on_write(&Timer::smcr_written),
    // TDE, the trigger's request, is not modelled.
    Row::at(DIER, "DIER", 0)
        .stores(&State::dier, 0x5F5FU)
        .not_modelled(0x4000U)
        .on_write(&Timer::dier_written),
    Row::at(SR, "SR", 0).stores(&State::sr, 0).on_write(&Timer::sr_written),
    Row::at(EGR, "EGR", 0).on_write(&Timer::egr_written),  // write-only: reads 0
    Row::at(CCMR1, "CCMR1", 0).stores(&State::ccmr1, 0xFFFFU).on_write(&Timer::ccmr_written),
    Row::at(CCMR2, "CCMR2", 0).stores(&State::ccmr2, 0xFFFFU).on_write(&Timer::ccmr_written),
    Row::at(CCER, "CCER", 0).stores(&State::ccer, 0xBBBBU).on_write(&Timer::ccer_written),
    Row::at(CNT, "CNT", 0).computed(&Timer::peek_cnt).on_write(&Timer::cnt_written),
    Row::at(PSC, "PSC", 0).stores(&State::psc, 0xFFFFU),
    Row::at(ARR, "ARR", 0xFFFFU).stores(&State::arr).on_write(&Timer::arr_written),
    Row::at(CCR1, "CCR1", 0)
        .stores(&State::ccr1)
        .on_read(&Timer::ccr_read<1>)
        .on_write(&Timer::ccr_written),
    Row::at(CCR2, "CCR2", 0)
        .stores(&State::ccr2)
        .on_read(&Timer::ccr_read<2>)
        .on_write(&Timer::ccr_written),
    Row::at(CCR3, "CCR3", 0)
        .stores(&State::ccr3)
        .on_read(&Timer::ccr_read<3>)
        .on_write(&Timer::ccr_written),
    Row::at(CCR4, "CCR4", 0)
        .stores(&State::ccr4)
        .on_read(&Timer::ccr_read<4>)
        .on_write(&Timer::ccr_written),
    Row::at(DCR, "DCR", 0).writes_not_modelled(),
    Row::at(DMAR, "DMAR", 0).writes_not_modelled(),
    Row::at(OR, "OR", 0).stores(&State::or_, 0x0CC0U).not_modelled(0x0CC0U),
};

Timer::Timer(BusContext& bus, std::string_view name, Kind kind,
             std::function<std::uint32_t()> clock_ratio)
    : RegisterFile(bus, kRows, /*notify=*/true),
      name_(name),
      kind_(kind),
      clock_ratio_(std::move(clock_ratio)) {
  reset();
}

void Timer::reset() {
  RegisterFile::reset();
  s_.arr = s_.arr_active = max();  // TIM2 and TIM5: 0xFFFFFFFF
}

// The timer clock is the APB clock, twice it when the APB prescaler divides
// (RM0090 6.2): HCLK itself behind a /2, HCLK/2 behind a /4.
Cycles Timer::clock() const {
  const std::uint32_t apb = clock_ratio_ ? clock_ratio_() : 1U;
  return apb == 1 ? 1U : apb / 2U;
}

Cycles Timer::tick() const {
  return clock() * (Cycles{s_.psc_active} + 1U);
}

// The compare value in force.
std::uint32_t Timer::ccr(int channel) const {
  return s_.compare[static_cast<std::size_t>(channel - 1)] & max();
}

std::uint32_t Timer::ccmr(int channel) const {
  const std::uint32_t reg = channel <= 2 ? s_.ccmr1 : s_.ccmr2;
  return (reg >> (channel % 2 == 1 ? 0 : 8)) & 0xFFU;
}

// OCxM of a channel in output compare; 0xFF for one that captures.
std::uint32_t Timer::oc_mode(int channel) const {
  if (select(channel) != Select::Output) return 0xFF;
  return (ccmr(channel) >> CCMR_OCM_Pos) & 7U;
}

std::optional<bool> Timer::output(int channel) const {
  if (kind_ == Kind::Basic || captures(channel) || !enabled(channel)) return std::nullopt;
  const bool inverted = (s_.ccer >> (4 * (channel - 1))) & CCER_CC1P;
  return oc_ref(channel) != inverted;
}

void Timer::tell(Cycles when) {
  trgo_follow(when);
  if (kind_ == Kind::Basic) return;
  std::uint16_t now = s_.oc_ref;
  for (int ch = 1; ch <= 4; ++ch) {
    if (const std::optional<bool> out = output(ch)) {
      now = static_cast<std::uint16_t>(now | (1U << (ch + 3)));
      if (*out) now = static_cast<std::uint16_t>(now | (1U << (ch + 7)));
    }
  }
  const std::uint16_t changed = now ^ s_.told;
  s_.told = now;
  if (changed == 0 || !on_channel) return;
  for (int ch = 1; ch <= 4; ++ch)
    if (changed & (0x111U << (ch - 1))) on_channel(ch, when);
}

// Center-aligned, the counter overflows as it reaches ARR and underflows as
// it reaches 0 (RM0090 18.3.2: 0 .. ARR - 1 up, ARR .. 1 down).
std::uint64_t Timer::counts_to_update() const {
  const std::uint64_t arr = s_.arr_active & max();
  if (center())
    return down() ? std::max<std::uint64_t>(s_.cnt, 1U) : arr > s_.cnt ? arr - s_.cnt : 1U;
  if (down()) return std::uint64_t{s_.cnt} + 1U;
  if (s_.cnt <= arr) return arr - s_.cnt + 1U;
  return (std::uint64_t{max()} - s_.cnt + 1U) + arr + 1U;  // past ARR: round by the top
}

// 0: no match before the next update.
std::uint64_t Timer::counts_to_match(int channel) const {
  if (kind_ == Kind::Basic || oc_mode(channel) == 0xFF) return 0;
  const std::uint32_t c = ccr(channel), arr = s_.arr_active & max();
  if (center() && down()) return 0 < c && c < s_.cnt ? s_.cnt - c : 0;  // 0: at the underflow
  if (center()) return s_.cnt < c && c < arr ? c - s_.cnt : 0;          // ARR: at the overflow
  if (down()) return c < s_.cnt ? s_.cnt - c : 0;
  return s_.cnt < c && c <= arr ? c - s_.cnt : 0;
}

std::uint32_t Timer::counter(Cycles now) const {
  if (!counting() || now <= s_.origin) return s_.cnt;
  const std::uint64_t k = (now - s_.origin) / tick(), ku = counts_to_update();
  const std::uint64_t period = std::uint64_t{s_.arr_active & max()} + 1U;
  if (center()) {
    if (k < ku) return static_cast<std::uint32_t>(down() ? s_.cnt - k : s_.cnt + k);
    // From the peak (an overflow) or the trough (an underflow) on: a
    // triangle of 2 x ARR counts.
    const std::uint64_t top = period - 1;
    if (top == 0) return 0;
    const std::uint64_t t = ((down() ? 0 : top) + (k - ku)) % (2 * top);
    return static_cast<std::uint32_t>(t <= top ? t : 2 * top - t);
  }
  if (down()) {
    if (k < ku) return static_cast<std::uint32_t>(s_.cnt - k);
    return static_cast<std::uint32_t>((s_.arr_active & max()) - (k - ku) % period);
  }
  if (k < ku) return static_cast<std::uint32_t>((s_.cnt + k) & max());
  return static_cast<std::uint32_t>((k - ku) % period);
}

Cycles Timer::next_event() const {
  if (!counting()) return next_edge();
  std::uint64_t n = counts_to_update();
  for (int ch = 1; ch <= 4; ++ch)
    if (const std::uint64_t m = counts_to_match(ch); m != 0) n = std::min(n, m);
  return std::min(s_.origin + n * tick(), next_edge());
}

void Timer::advance(Cycles now) {
  // Periods the board could not see (the unit's clock was off, and the bus
  // did not look) are passed over whole: one update event stands for them.
  if (counting() && now > s_.origin && next_edge() == kNever) {
    const std::uint64_t period = std::uint64_t{s_.arr_active & max()} + 1U;
    const std::uint64_t k = (now - s_.origin) / tick(), ku = counts_to_update();
    if (center() && period > 1 && k > ku + 4 * period) {
      // Whole triangles bring the counter back where it is.
      s_.origin += ((k - ku) / (2 * (period - 1)) - 1) * 2 * (period - 1) * tick();
    } else if (!center() && k > ku + 2 * period) {
      const std::uint64_t whole = (k - ku) / period - 1;
      s_.origin += (ku - 1 + whole * period) * tick();
      s_.cnt = down() ? 0U : s_.arr_active & max();  // one count before the update
    }
  }
  for (;;) {
    // The inputs' edges and the counter's events in the order of their time.
    const std::uint64_t ku = counting() ? counts_to_update() : 0;
    std::uint64_t n = ku;
    for (int ch = 1; ch <= 4 && counting(); ++ch)
      if (const std::uint64_t m = counts_to_match(ch); m != 0) n = std::min(n, m);
    const Cycles at = counting() ? s_.origin + n * tick() : kNever;
    const Cycles edge = next_edge();
    if (edge <= at && edge <= now) {
      const auto input = std::min_element(s_.ti_due.begin(), s_.ti_due.end());
      take_edge(static_cast<int>(input - s_.ti_due.begin()) + 1);
      continue;
    }
    if (at > now) return;
    s_.origin = at;
    const bool up = !down();  // the way the counter came to this value
    if (n == ku && center()) {
      s_.cnt = up ? s_.arr_active & max() : 0U;
      s_.cr1 ^= CR1_DIR;  // turning at the peak or the trough
      update_event(true);
    } else if (n == ku) {
      s_.cnt = down() ? s_.arr_active & max() : 0U;
      update_event(true);
      if (down()) s_.cnt = s_.arr_active & max();  // from the ARR just loaded
    } else {
      s_.cnt =
          down() ? s_.cnt - static_cast<std::uint32_t>(n) : s_.cnt + static_cast<std::uint32_t>(n);
    }
    for (int ch = 1; ch <= 4; ++ch)
      if (kind_ != Kind::Basic && oc_mode(ch) != 0xFF && ccr(ch) == s_.cnt) match(ch, up);
    refresh_levels();
    tell(at);
  }
}

// The filter's sampling period in timer clocks (f_DTS is CK_INT through
// CKD's 1, 2 or 4) and the samples N it needs, by ICxF.
Cycles Timer::filter_delay(int input) const {
  if (!captures(input)) return 0;
  const std::uint32_t f = (ccmr(input) >> CCMR_ICF_Pos) & 0xFU;
  if (f == 0) return 0;
  struct Filter {
    std::uint8_t dts_divider;  // 0: CK_INT
    std::uint8_t samples;
  };
  static constexpr std::array<Filter, 16> kFilters = {{{0, 1},
                                                       {0, 2},
                                                       {0, 4},
                                                       {0, 8},
                                                       {2, 6},
                                                       {2, 8},
                                                       {4, 6},
                                                       {4, 8},
                                                       {8, 6},
                                                       {8, 8},
                                                       {16, 5},
                                                       {16, 6},
                                                       {16, 8},
                                                       {32, 5},
                                                       {32, 6},
                                                       {32, 8}}};
  const Filter& row = kFilters[f];
  const std::uint32_t ckd = (s_.cr1 >> 8) & 3U;
  const Cycles period = row.dts_divider == 0 ? 1U : Cycles{row.dts_divider} << std::min(ckd, 2U);
  return clock() * period * row.samples;
}

void Timer::sample_inputs(Cycles when) {
  if (kind_ == Kind::Basic || !input_level) return;
  advance(when);
  for (int input = 1; input <= 4; ++input) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1U << (input - 1));
    // TI1S: TI1 is the XOR of the channel 1, 2 and 3 pins (a Hall sensor's).
    const bool level = input == 1 && (s_.cr2 & CR2_TI1S)
                           ? input_level(1) != (input_level(2) != input_level(3))
                           : input_level(input);
    if (level == ((s_.ti_raw & bit) != 0)) continue;
    s_.ti_raw = static_cast<std::uint8_t>(level ? s_.ti_raw | bit : s_.ti_raw & ~bit);
    Cycles& due = s_.ti_due[static_cast<std::size_t>(input - 1)];
    // Back at the level the filter passed: the pulse was too short.
    due = level == ((s_.ti & bit) != 0) ? kNever : when + filter_delay(input);
    if (due == when) take_edge(input);
  }
  bus_.model_changed();
}

// TIx past its filter takes its new level: each channel capturing it with
// its polarity sees an edge.
void Timer::take_edge(int input) {
  const auto i = static_cast<std::size_t>(input - 1);
  const Cycles when = s_.ti_due[i];
  s_.ti_due[i] = kNever;
  const std::uint8_t bit = static_cast<std::uint8_t>(1U << i);
  s_.ti = static_cast<std::uint8_t>((s_.ti & ~bit) | (s_.ti_raw & bit));
  const bool rising = (s_.ti & bit) != 0;
  for (int ch = 1; ch <= 4; ++ch) {
    const Select sel = select(ch);
    const int from = sel == Select::Direct ? ch : sel == Select::Indirect ? ((ch - 1) ^ 1) + 1 : 0;
    if (from != input || !enabled(ch)) continue;
    if (!polarity_takes(ch, rising)) continue;
    std::uint8_t& events = s_.ic_events[static_cast<std::size_t>(ch - 1)];
    const unsigned every = 1U << ((ccmr(ch) >> CCMR_ICPSC_Pos) & 3U);
    if (++events < every) continue;
    events = 0;
    capture(ch, when);
  }
  slave_trigger(input, rising, when);
}

// The edge CCxP/CCxNP select on channel x's input: rising, falling, both.
bool Timer::polarity_takes(int channel, bool rising) const {
  const std::uint32_t pol = (s_.ccer >> (4 * (channel - 1))) & (CCER_CC1P | CCER_CC1NP);
  return pol == (CCER_CC1P | CCER_CC1NP) || (pol == CCER_CC1P) != rising;
}

// The slave mode controller on TRGI = TI1F_ED (both edges of TI1), TI1FP1
// or TI2FP2 (the edge of channel 1's or 2's polarity): TIF, and in reset
// mode the counter and its prescaler start again with an update event (UG's
// rules), in trigger mode the counter starts (CEN). The counter has been
// brought to `when` (edges and counter events are taken in time order), so
// a capture on the same edge takes the count before the reset.
void Timer::slave_trigger(int input, bool rising, Cycles when) {
  const std::uint32_t sms = s_.smcr & kSmsMsk, ts = (s_.smcr & kTsMsk) >> 4;
  if (sms == kSmsGated) {
    if (input != static_cast<int>(ts - kTsTi1Edge)) return;
    s_.sr |= SR_TIF;  // both edges
    open_gate(when);
    tell(when);
    return;
  }
  if (sms != kSmsReset && sms != kSmsTrigger) return;
  const bool fired =
      ts == kTsTi1Edge ? input == 1
      : ts == kTsTi1Fp1 || ts == kTsTi2Fp2
          ? input == static_cast<int>(ts - kTsTi1Edge) && polarity_takes(input, rising)
          : false;
  if (!fired) return;
  s_.sr |= SR_TIF;
  if (sms == kSmsTrigger) {
    if (!counting()) s_.origin = when;
    s_.cr1 |= CR1_CEN;
    tell(when);
    return;
  }
  s_.origin = when;
  if (master() == Master::Reset) trgo(when);
  update_event(false);
  s_.cnt = down() && !center() ? s_.arr_active & max() : 0U;
  turn_at_the_ends();
  refresh_levels();
  tell(when);
}

// Gated, the counter counts while TRGI (TI1FP1 or TI2FP2, through its
// channel's polarity) is high: the gate follows it from `when` on.
bool Timer::trgi() const {
  const int input = static_cast<int>(((s_.smcr & kTsMsk) >> 4) - kTsTi1Edge);
  if (input < 1 || input > 2) return false;
  const bool high = ((s_.ti >> (input - 1)) & 1U) != 0;
  return high != (((s_.ccer >> (4 * (input - 1))) & CCER_CC1P) != 0);
}

void Timer::open_gate(Cycles when) {
  const bool open = trgi();
  if (open == s_.gate) return;
  rebase(when);
  s_.gate = open;
  if (open) s_.origin = when;  // counting from the gate's opening
}

// Reported: the modes other than reset, gated and trigger (external clock,
// the encoder modes), triggers other than TI1F_ED, TI1FP1 and TI2FP2 (the
// internal triggers ITR0..ITR3 and ETRF), and TI1F_ED as the gate.
void Timer::smcr_written(const RegisterWrite& w) {
  const std::uint32_t sms = s_.smcr & kSmsMsk, ts = (s_.smcr & kTsMsk) >> 4;
  const Cycles now = bus_.now();
  const std::uint32_t after = s_.smcr;
  s_.smcr = w.before;
  const bool was_counting = counting();
  rebase(now);  // as the counter stood under the old mode
  s_.smcr = after;
  s_.gate = trgi();  // gated: the gate takes TRGI's level now
  if (!was_counting && counting()) s_.origin = now;
  if (sms == 0) return;
  if ((sms != kSmsReset && sms != kSmsTrigger && sms != kSmsGated) || ts < kTsTi1Edge ||
      ts > kTsTi2Fp2 || (sms == kSmsGated && ts == kTsTi1Edge))
    unimplemented_write(w.offset, w.value, w.size);
}

void Timer::capture(int channel, Cycles when) {
  const std::uint32_t value = counter(when);
  std::uint32_t* v[] = {&s_.ccr1, &s_.ccr2, &s_.ccr3, &s_.ccr4};
  *v[channel - 1] = s_.compare[static_cast<std::size_t>(channel - 1)] = value;
  cc_event(channel, when);
}

// CCxIF (over a capture not read yet, CCxOF too) and with CCxDE the
// channel's DMA request, unless CCDS leaves it to the update event.
void Timer::cc_event(int channel, Cycles when) {
  const std::uint32_t flag = SR_CC1IF << (channel - 1);
  if (captures(channel) && (s_.sr & flag)) s_.sr |= SR_CC1OF << (channel - 1);
  s_.sr |= flag;
  if ((s_.dier & (DIER_CC1DE << (channel - 1))) && (s_.cr2 & CR2_CCDS) == 0)
    request_dma(timer_dma::compare(static_cast<unsigned>(channel)), when);
}

// In input capture, reading CCRx clears CCxIF.
template <int channel>
std::uint32_t Timer::ccr_read() {
  const std::uint32_t* v[] = {&s_.ccr1, &s_.ccr2, &s_.ccr3, &s_.ccr4};
  if (captures(channel)) s_.sr &= ~(SR_CC1IF << (channel - 1));
  return *v[channel - 1];
}

// The levels that follow the counter: PWM 1 is active while CNT < CCRx when
// counting up, while CNT <= CCRx when counting down; PWM 2 the opposite;
// modes 4 and 5 force inactive and active.
void Timer::refresh_levels() {
  if (kind_ == Kind::Basic) return;
  for (int ch = 1; ch <= 4; ++ch) {
    const std::uint32_t mode = oc_mode(ch);
    if (mode < 4 || mode == 0xFF) continue;
    const std::uint32_t c = ccr(ch);
    bool active = mode == 5;
    if (mode >= 6) active = (down() ? s_.cnt <= c : s_.cnt < c) == (mode == 6);
    const std::uint8_t bit = static_cast<std::uint8_t>(1U << (ch - 1));
    s_.oc_ref = active ? (s_.oc_ref | bit) : (s_.oc_ref & static_cast<std::uint8_t>(~bit));
  }
}

// The counter as it stands at `now`, from then on counting on; whole counts
// only, so that the prescaler's phase stays.
void Timer::rebase(Cycles now) {
  if (!counting() || now <= s_.origin) return;
  const Cycles t = tick();
  const std::uint64_t k = (now - s_.origin) / t;
  s_.cnt = counter(now);
  s_.origin += k * t;
}

void Timer::update_event(bool counter_wrapped) {
  if (s_.cr1 & CR1_UDIS) return;
  s_.psc_active = s_.psc & 0xFFFFU;
  s_.arr_active = s_.arr & max();
  const std::uint32_t ccr[] = {s_.ccr1, s_.ccr2, s_.ccr3, s_.ccr4};
  for (int ch = 1; ch <= 4; ++ch)
    if (!captures(ch) && (ccmr(ch) & CCMR_OCPE))
      s_.compare[static_cast<std::size_t>(ch - 1)] = ccr[ch - 1];
  if (counter_wrapped || (s_.cr1 & CR1_URS) == 0) {
    // The update DMA request goes with UIF: URS keeps both to the counter.
    s_.sr |= SR_UIF;
    if (s_.dier & DIER_UDE) request_dma(timer_dma::kUpdate, s_.origin);
    for (int ch = 1; ch <= 4 && (s_.cr2 & CR2_CCDS); ++ch)
      if (s_.dier & (DIER_CC1DE << (ch - 1)))
        request_dma(timer_dma::compare(static_cast<unsigned>(ch)), s_.origin);
  }
  if (counter_wrapped && (s_.cr1 & CR1_OPM)) s_.cr1 &= ~CR1_CEN;
  if (master() == Master::Update) trgo(s_.origin);
}

// OCxREF: active or inactive on match, toggle; PWM 1 is active while the
// counter is below CCRx (up counting), PWM 2 the opposite; forced levels.
// Center-aligned, CMS sets the way of counting whose matches flag (01 down,
// 10 up, 11 both); OCxREF follows every match.
void Timer::match(int channel, bool up) {
  const std::uint32_t cms = (s_.cr1 & CR1_CMS_Msk) >> 5;
  if (cms == 0 || cms == 3 || (cms == 2) == up) {
    cc_event(channel, s_.origin);
    if (channel == 1 && master() == Master::ComparePulse) trgo(s_.origin);
  }
  const std::uint8_t bit = static_cast<std::uint8_t>(1U << (channel - 1));
  switch (oc_mode(channel)) {
    case 1:
      s_.oc_ref |= bit;
      break;
    case 2:
      s_.oc_ref &= static_cast<std::uint8_t>(~bit);
      break;
    case 3:
      s_.oc_ref ^= bit;
      break;
    default:
      break;
  }
}

bool Timer::irq_level() const {
  return (s_.sr & s_.dier & kIrqFlags) != 0;
}

void Timer::cr1_written(const RegisterWrite& w) {
  const Cycles now = bus_.now();
  const std::uint32_t after = s_.cr1;
  s_.cr1 = w.before;
  rebase(now);
  s_.cr1 = after;
  if (!(w.before & CR1_CEN) && (after & CR1_CEN)) s_.origin = now;  // counting from now
  if (kind_ == Kind::Basic) s_.cr1 &= ~(CR1_DIR | CR1_CMS_Msk);
  // Center-aligned, DIR is the counter's: read-only.
  if (center() && (w.before & CR1_CMS_Msk)) s_.cr1 = (s_.cr1 & ~CR1_DIR) | (w.before & CR1_DIR);
  turn_at_the_ends();
  trgo_follow(now);
}

// Center-aligned, a counter at 0 counts up and one at or past ARR down.
void Timer::turn_at_the_ends() {
  if (!center()) return;
  if (s_.cnt == 0) s_.cr1 &= ~CR1_DIR;
  if (s_.cnt >= (s_.arr_active & max()) && s_.cnt != 0) s_.cr1 |= CR1_DIR;
}

// TI1S changes what TI1 is.
void Timer::cr2_written(const RegisterWrite&) {
  trgo_follow(bus_.now());
  sample_inputs(bus_.now());
}

void Timer::trgo_follow(Cycles when) {
  const auto mms = static_cast<std::uint32_t>(master());
  const bool level = mms == static_cast<std::uint32_t>(Master::Enable)
                         ? counting()
                         : mms >= 4 && oc_ref(static_cast<int>(mms) - 3);
  if (level == s_.trgo) return;
  s_.trgo = level;
  if (on_trgo) on_trgo(level, when);
}

// A DMA enable cleared (UDE, CCxDE) takes back its request not yet served.
void Timer::dier_written(const RegisterWrite& w) {
  const std::uint32_t cleared = (w.before & ~s_.dier) >> 8;
  for (unsigned line = timer_dma::kUpdate; line <= 4; ++line)
    if ((cleared >> line) & 1U) drop_dma(line);
}

// rc_w0: writing 0 clears a flag, 1 leaves it.
void Timer::sr_written(const RegisterWrite& w) {
  s_.sr &= w.merged | ~kFlags;
}

void Timer::egr_written(const RegisterWrite& w) {
  const Cycles now = bus_.now();
  if (w.merged & EGR_UG) {
    rebase(now);
    s_.origin = now;  // the prescaler's counter starts again too
    if (master() == Master::Reset) trgo(now);
    update_event(false);
    s_.cnt = down() && !center() ? s_.arr_active & max() : 0U;  // center-aligned: cleared
    turn_at_the_ends();
    refresh_levels();
    tell(now);
  }
  for (int ch = 1; ch <= 4 && kind_ != Kind::Basic; ++ch) {  // CCxG
    if ((w.merged & (EGR_CC1G << (ch - 1))) == 0) continue;
    if (captures(ch))
      capture(ch, now);
    else
      cc_event(ch, now);
  }
  if (w.merged & (1U << 6)) unimplemented_write(w.offset, w.value, w.size);  // TG
}

void Timer::cnt_written(const RegisterWrite& w) {
  s_.cnt = w.merged & max();
  s_.origin = bus_.now();
  turn_at_the_ends();
}

// Without ARPE a new ARR takes at once.
void Timer::arr_written(const RegisterWrite&) {
  s_.arr &= max();
  if (s_.cr1 & CR1_ARPE) return;
  rebase(bus_.now());
  s_.arr_active = s_.arr & max();
}

// A 16-bit timer's upper half is reserved. A capture channel's CCRx is
// read-only; with OCxPE a compare value waits for the update event.
void Timer::ccr_written(const RegisterWrite& w) {
  const auto i = ((w.offset & ~3U) - CCR1) / 4;
  std::uint32_t* v[] = {&s_.ccr1, &s_.ccr2, &s_.ccr3, &s_.ccr4};
  const int channel = static_cast<int>(i) + 1;
  if (captures(channel)) {
    *v[i] = w.before;
    return;
  }
  *v[i] &= max();
  rebase(bus_.now());
  if ((ccmr(channel) & CCMR_OCPE) == 0) s_.compare[i] = *v[i];
  levels_written(w);
}

void Timer::levels_written(const RegisterWrite&) {
  rebase(bus_.now());
  refresh_levels();
  tell(bus_.now());
}

// CCxS is writable only while the channel is off. Reported: TRC as the
// capture input, and OCxCE, the clear by ETR.
void Timer::ccmr_written(const RegisterWrite& w) {
  const std::uint32_t first = w.offset < CCMR2 ? 1U : 3U;
  std::uint32_t& reg = w.offset < CCMR2 ? s_.ccmr1 : s_.ccmr2;
  for (std::uint32_t k = 0; k < 2; ++k) {
    const int ch = static_cast<int>(first + k);
    const std::uint32_t sel = CCMR_CCS_Msk << (8 * k);
    if (enabled(ch)) reg = (reg & ~sel) | (w.before & sel);
    if (select(ch) == Select::Trc || (select(ch) == Select::Output && (ccmr(ch) & CCMR_OCCE)))
      unimplemented_write(w.offset, w.value, w.size);
  }
  levels_written(w);
}

// A channel turned off resets its capture prescaler. Reported: the
// reserved input polarity (CCxNP without CCxP).
void Timer::ccer_written(const RegisterWrite& w) {
  for (int ch = 1; ch <= 4; ++ch) {
    if (!enabled(ch)) s_.ic_events[static_cast<std::size_t>(ch - 1)] = 0;
    const std::uint32_t pol = (s_.ccer >> (4 * (ch - 1))) & (CCER_CC1P | CCER_CC1NP);
    if (captures(ch) && pol == CCER_CC1NP) unimplemented_write(w.offset, w.value, w.size);
  }
  tell(bus_.now());
}

}  // namespace vboard
