#include "models/adc.h"

#include <algorithm>
#include <cmath>

namespace vboard {
namespace {

constexpr std::uint32_t kFlags =
    Adc::SR_AWD | Adc::SR_EOC | Adc::SR_JEOC | Adc::SR_JSTRT | Adc::SR_STRT | Adc::SR_OVR;
// Sample times of SMPx = 0..7, in ADCCLK cycles.
constexpr std::array<unsigned, 8> kSampleCycles = {3, 15, 28, 56, 84, 112, 144, 480};
constexpr std::uint32_t kOffsetBits = 0xFFFU;  // JOFRx: a 12-bit offset

}  // namespace

constexpr std::array<Adc::Row, 23> Adc::kRows = {
    // The flags are rc_w0: writing 0 clears one, writing 1 leaves it.
    Row::at(SR, "SR", 0).computed(&Adc::status).on_write(&Adc::status_written),
    Row::at(CR1, "CR1", 0)
        .stores(&State::cr1, 0x07C0FFFFU)
        .not_modelled(CR1_JAUTO | CR1_DISCEN | CR1_JDISCEN | CR1_JAWDEN),
    Row::at(CR2, "CR2", 0)
        .stores(&State::cr2, 0x7F7F0F03U)
        .not_modelled(CR2_JEXTEN_Msk | CR2_JSWSTART)
        .on_write(&Adc::control2_written),
    Row::at(SMPR1, "SMPR1", 0).stores(&State::smpr1, 0x07FFFFFFU),
    Row::at(SMPR2, "SMPR2", 0).stores(&State::smpr2, 0x3FFFFFFFU),
    // The injected group is not modelled: its start (JSWSTART, JEXTEN, JAUTO)
    // and its sequence (JSQR) are reported; the offsets are only kept.
    Row::at(JOFR1, "JOFR1", 0).stores(&State::jofr1, kOffsetBits),
    Row::at(JOFR2, "JOFR2", 0).stores(&State::jofr2, kOffsetBits),
    Row::at(JOFR3, "JOFR3", 0).stores(&State::jofr3, kOffsetBits),
    Row::at(JOFR4, "JOFR4", 0).stores(&State::jofr4, kOffsetBits),
    Row::at(HTR, "HTR", 0xFFFU).stores(&State::htr, 0xFFFU),
    Row::at(LTR, "LTR", 0).stores(&State::ltr, 0xFFFU),
    Row::at(SQR1, "SQR1", 0).stores(&State::sqr1, 0x00FFFFFFU),
    Row::at(SQR2, "SQR2", 0).stores(&State::sqr2, 0x3FFFFFFFU),
    Row::at(SQR3, "SQR3", 0).stores(&State::sqr3, 0x3FFFFFFFU),
    Row::at(JSQR, "JSQR", 0).writes_not_modelled(),
    Row::at(JDR1, "JDR1", 0),
    Row::at(JDR2, "JDR2", 0),
    Row::at(JDR3, "JDR3", 0),
    Row::at(JDR4, "JDR4", 0),
    Row::at(DR, "DR", 0).computed(&Adc::data).on_read(&Adc::read_data),
    // ADC1's flags in bits 0..5; ADC2 and ADC3 are not modelled and read 0.
    Row::at(CSR, "CSR", 0).computed(&Adc::status),
    Row::at(CCR, "CCR", 0)
        .stores(&State::ccr, 0x00C3EF1FU)
        .not_modelled(CCR_MULTI_Msk | CCR_DMA_Msk | CCR_DDS),
    Row::at(CDR, "CDR", 0),
};

Adc::Adc(BusContext& bus, std::function<std::uint32_t()> apb2_ratio,
         std::function<std::uint32_t()> core_hz)
    : RegisterFile(bus, kRows, /*notify=*/true),
      apb2_ratio_(std::move(apb2_ratio)),
      core_hz_(std::move(core_hz)) {}

void Adc::reset() {
  const AnalogSupply supply = s_.supply;
  RegisterFile::reset();
  s_.supply = supply;
}

std::uint32_t Adc::status() const {
  std::uint32_t v = 0;
  if (s_.awd) v |= SR_AWD;
  if (s_.eoc) v |= SR_EOC;
  if (s_.strt) v |= SR_STRT;
  if (s_.ovr) v |= SR_OVR;
  return v;
}

bool Adc::irq_level() const {
  return ((s_.cr1 & CR1_EOCIE) && s_.eoc) || ((s_.cr1 & CR1_AWDIE) && s_.awd) ||
         ((s_.cr1 & CR1_OVRIE) && s_.ovr);
}

std::uint32_t Adc::read_data() {
  s_.eoc = false;
  s_.dr_unread = false;
  return s_.dr;
}

void Adc::status_written(const RegisterWrite& w) {
  const std::uint32_t cleared = kFlags & ~w.merged;
  if (cleared & SR_AWD) s_.awd = false;
  if (cleared & SR_EOC) s_.eoc = false;
  if (cleared & SR_STRT) s_.strt = false;
  if (cleared & SR_OVR) s_.ovr = false;
}

void Adc::control2_written(const RegisterWrite& w) {
  const Cycles now = bus_.now();
  const bool was_on = (w.before & CR2_ADON) != 0, on = (s_.cr2 & CR2_ADON) != 0;
  if (on && !was_on)
    s_.ready = now + static_cast<Cycles>(std::ceil(kStabilisationSeconds * core_hz_()));
  if (!on) {
    // Powered down: a conversion in progress is lost.
    s_.running = false;
    s_.conversion_end = kNever;
  }
  if ((s_.cr2 & CR2_DMA) == 0) s_.dma_ended = false;
  if (s_.cr2 & CR2_SWSTART) {
    // Cleared by the converter as the conversion starts. It can be set only
    // while the ADC is on: written while off it launches nothing and does
    // not stay, so a later read-modify-write that sets ADON starts nothing.
    s_.cr2 &= ~CR2_SWSTART;
    if (on && !s_.running && !triggers_ignored()) start_group(now);
  }
}

void Adc::dma_acknowledged(unsigned /*line*/, bool last) {
  if (last && (s_.cr2 & CR2_DDS) == 0) s_.dma_ended = true;
}

unsigned Adc::length() const {
  return (s_.cr1 & CR1_SCAN) != 0 ? ((s_.sqr1 >> 20) & 0xFU) + 1 : 1;
}

unsigned Adc::channel_at(unsigned rank) const {
  const std::uint32_t reg = rank < 6 ? s_.sqr3 : rank < 12 ? s_.sqr2 : s_.sqr1;
  return (reg >> (5 * (rank % 6))) & 0x1FU;
}

unsigned Adc::adc_cycles(unsigned channel) const {
  const unsigned smp =
      channel < 10 ? (s_.smpr2 >> (3 * channel)) & 7U : (s_.smpr1 >> (3 * (channel - 10))) & 7U;
  const unsigned bits = 12 - 2 * ((s_.cr1 & CR1_RES_Msk) >> CR1_RES_Pos);
  return kSampleCycles[smp] + bits;
}

Cycles Adc::conversion_cycles(unsigned channel) const {
  const Cycles prescaler = 2 * (((s_.ccr & CCR_ADCPRE_Msk) >> CCR_ADCPRE_Pos) + 1);
  return Cycles{adc_cycles(channel)} * prescaler * (apb2_ratio_ ? apb2_ratio_() : 1U);
}

double Adc::input_volts(unsigned channel) const {
  if (channel < 16) {
    if (driven) {
      if (const auto v = driven(channel)) return *v;
    }
    return s_.supply.inputs[channel];
  }
  if (channel == kVrefint) return (s_.ccr & CCR_TSVREFE) != 0 ? kVrefintVolts : 0.0;
  if (channel == kTemperature) {
    // One input behind a switch: VBAT wins when both are enabled.
    if (s_.ccr & CCR_VBATE) return s_.supply.vbat / 4.0;
    if (s_.ccr & CCR_TSVREFE) return kV25 + kSlopeVoltsPerDegree * (s_.supply.celsius - 25.0);
  }
  return 0.0;
}

std::uint32_t Adc::code(unsigned channel) const {
  const double full = std::floor(input_volts(channel) / s_.supply.vref * 4096.0);
  const auto code12 = static_cast<std::uint32_t>(std::clamp(full, 0.0, 4095.0));
  const unsigned bits = 12 - 2 * ((s_.cr1 & CR1_RES_Msk) >> CR1_RES_Pos);
  return code12 >> (12 - bits);
}

std::uint32_t Adc::aligned(std::uint32_t value) const {
  if ((s_.cr2 & CR2_ALIGN) == 0) return value;
  const unsigned bits = 12 - 2 * ((s_.cr1 & CR1_RES_Msk) >> CR1_RES_Pos);
  // Left: to bit 15, or to bit 7 for 6-bit results.
  return bits == 6 ? value << 2 : value << (16 - bits);
}

void Adc::start_group(Cycles now) {
  s_.running = true;
  s_.rank = 0;
  s_.strt = true;
  start_conversion(std::max(now, s_.ready));
}

void Adc::start_conversion(Cycles from) {
  s_.conversion_end = from + conversion_cycles(channel_at(s_.rank));
}

void Adc::finish_conversion() {
  const unsigned channel = channel_at(s_.rank);
  const Cycles end = s_.conversion_end;
  const bool dma = (s_.cr2 & CR2_DMA) != 0;
  if (dma) settle_dma(end);  // the DMA's read of the result before, if it came by now
  if (s_.dr_unread && (s_.cr2 & (CR2_DMA | CR2_EOCS)) != 0) {
    // Overrun: the result is lost and the regular group halts.
    s_.ovr = true;
    s_.running = false;
    s_.conversion_end = kNever;
    return;
  }
  const std::uint32_t value = code(channel);
  s_.dr = aligned(value);
  s_.dr_unread = true;
  if (dma && !s_.dma_ended) request_dma(0, end);
  if (s_.cr1 & CR1_AWDEN) {
    const bool watched = (s_.cr1 & CR1_AWDSGL) == 0 || (s_.cr1 & CR1_AWDCH_Msk) == channel;
    const unsigned bits = 12 - 2 * ((s_.cr1 & CR1_RES_Msk) >> CR1_RES_Pos);
    const std::uint32_t level = value << (12 - bits);
    if (watched && (level > s_.htr || level < s_.ltr)) s_.awd = true;
  }
  const bool last = s_.rank + 1 >= length();
  if (last || (s_.cr2 & CR2_EOCS) != 0) s_.eoc = true;
  if (!last) {
    ++s_.rank;
    start_conversion(end);
  } else if (s_.cr2 & CR2_CONT) {
    s_.rank = 0;
    start_conversion(end);
  } else {
    s_.running = false;
    s_.conversion_end = kNever;
  }
}

void Adc::advance(Cycles now) {
  while (s_.running && s_.conversion_end <= now) finish_conversion();
}

void Adc::external_trigger(unsigned extsel, bool level, Cycles now) {
  if (extsel != (s_.cr2 & CR2_EXTSEL_Msk) >> CR2_EXTSEL_Pos) return;
  const bool rising = level && !s_.trigger_level, falling = !level && s_.trigger_level;
  s_.trigger_level = level;
  const std::uint32_t exten = (s_.cr2 & CR2_EXTEN_Msk) >> CR2_EXTEN_Pos;
  const bool edge = (rising && (exten & 1U) != 0) || (falling && (exten & 2U) != 0);
  // A trigger while the group converts is ignored.
  if (edge && (s_.cr2 & CR2_ADON) != 0 && !s_.running && !triggers_ignored()) {
    start_group(now);
    bus_.model_changed();
  }
}

}  // namespace vboard
