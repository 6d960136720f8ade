// ADC1 and the ADC common registers (RM0090 section 13): the regular group,
// converted one channel at a time in time. ADC1 sits at 0x40012000 on APB2
// (RCC_APB2ENR.ADC1EN), the common registers at 0x40012300; the ADCs share
// the global interrupt, IRQ 18.
//
// A conversion takes the channel's sample time (SMPRx: 3 to 480 ADCCLK
// cycles) plus one cycle per bit of the resolution (CR1.RES: 12, 10, 8, 6),
// ADCCLK being PCLK2 / (2, 4, 6, 8) by CCR.ADCPRE. SWSTART, or the selected
// external trigger edge (CR2.EXTSEL, EXTEN), starts the sequence SQ1..SQ(L+1)
// (SQ1 alone without CR1.SCAN); CONT starts it again at its end. EOC sets at
// the end of each conversion (CR2.EOCS = 1) or of the sequence (EOCS = 0)
// and clears when DR is read; OVR (with DMA or EOCS set) when a conversion
// ends before DR was read, which halts the group until software restarts it.
// The analog watchdog compares each regular result with HTR and LTR.
//
// DMA (CR2.DMA): each regular result raises the DMA request (DMA2 stream 0
// or 4, channel 0), which the DMA's read of DR serves. At the end of the
// stream's count (its NDTR reaching 0) the requests stop unless DDS is
// set, until software clears DMA and sets it again; results then stay in
// DR unread and the next conversion's end is an overrun. After an overrun
// in DMA mode the regular triggers are ignored until OVR is cleared.
//
// The inputs: IN0..IN15 are pins (PA0..PA7, PB0, PB1, PC0..PC5), IN17
// VREFINT and IN18 the temperature sensor or VBAT/4 (CCR.TSVREFE, VBATE).
// The code is floor(V / VREF+ * 4096), limited to 0..4095, at the chosen
// resolution. Not modelled, and reported when used: the injected group,
// discontinuous mode, ADC2, ADC3 and the multi-ADC modes (CCR's DMA mode). The
// stabilisation time after ADON (tSTAB, 3 us at most) delays the first
// conversion.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "models/dma_requests.h"
#include "models/registers.h"

namespace vboard {

// What the outside world puts on the converter's inputs: the voltages on
// IN0..IN15's pins, VREF+, VBAT and the die temperature.
struct AnalogSupply {
  std::array<double, 16> inputs{};
  double vref = 3.3, vbat = 3.3, celsius = 25.0;
};

struct AdcState {
  std::uint32_t cr1, cr2, smpr1, smpr2, htr, ltr, sqr1, sqr2, sqr3, ccr;
  std::uint32_t jofr1, jofr2, jofr3, jofr4;  // the injected channels' offsets: storage only
  std::uint32_t dr;
  bool eoc, ovr, strt, awd;
  bool dr_unread;  // a result is in DR that software has not read
  bool running;    // the regular group is converting
  bool dma_ended;  // DDS clear and the DMA's count ended: no requests until DMA is set again
  unsigned rank;   // position in the sequence of the conversion in progress
  Cycles conversion_end = kNever;
  Cycles ready;         // ADON's stabilisation time ends
  bool trigger_level;   // the selected external trigger's last level
  AnalogSupply supply;  // the outside world's: kept by a reset of the unit
};

class Adc final : public RegisterFile<Adc, AdcState>, public DmaRequester {
 public:
  using State = AdcState;
  // Offsets in the unit's 1 KiB: ADC1 at 0, the common registers at 0x300.
  enum Offset : std::uint32_t {
    SR = 0x00,
    CR1 = 0x04,
    CR2 = 0x08,
    SMPR1 = 0x0C,
    SMPR2 = 0x10,
    JOFR1 = 0x14,
    JOFR2 = 0x18,
    JOFR3 = 0x1C,
    JOFR4 = 0x20,
    HTR = 0x24,
    LTR = 0x28,
    SQR1 = 0x2C,
    SQR2 = 0x30,
    SQR3 = 0x34,
    JSQR = 0x38,
    JDR1 = 0x3C,
    JDR2 = 0x40,
    JDR3 = 0x44,
    JDR4 = 0x48,
    DR = 0x4C,
    CSR = 0x300,
    CCR = 0x304,
    CDR = 0x308,
  };
  static constexpr std::uint32_t SR_AWD = 1U << 0, SR_EOC = 1U << 1, SR_JEOC = 1U << 2,
                                 SR_JSTRT = 1U << 3, SR_STRT = 1U << 4, SR_OVR = 1U << 5;
  static constexpr std::uint32_t CR1_AWDCH_Msk = 0x1FU, CR1_EOCIE = 1U << 5, CR1_AWDIE = 1U << 6,
                                 CR1_JEOCIE = 1U << 7, CR1_SCAN = 1U << 8, CR1_AWDSGL = 1U << 9,
                                 CR1_JAUTO = 1U << 10, CR1_DISCEN = 1U << 11,
                                 CR1_JDISCEN = 1U << 12, CR1_JAWDEN = 1U << 22,
                                 CR1_AWDEN = 1U << 23, CR1_RES_Pos = 24, CR1_RES_Msk = 3U << 24,
                                 CR1_OVRIE = 1U << 26;
  static constexpr std::uint32_t CR2_ADON = 1U << 0, CR2_CONT = 1U << 1, CR2_DMA = 1U << 8,
                                 CR2_DDS = 1U << 9, CR2_EOCS = 1U << 10, CR2_ALIGN = 1U << 11,
                                 CR2_JEXTSEL_Msk = 0xFU << 16, CR2_JEXTEN_Msk = 3U << 20,
                                 CR2_JSWSTART = 1U << 22, CR2_EXTSEL_Pos = 24,
                                 CR2_EXTSEL_Msk = 0xFU << 24, CR2_EXTEN_Pos = 28,
                                 CR2_EXTEN_Msk = 3U << 28, CR2_SWSTART = 1U << 30;
  static constexpr std::uint32_t CCR_MULTI_Msk = 0x1FU, CCR_DELAY_Msk = 0xFU << 8,
                                 CCR_DDS = 1U << 13, CCR_DMA_Msk = 3U << 14, CCR_ADCPRE_Pos = 16,
                                 CCR_ADCPRE_Msk = 3U << 16, CCR_VBATE = 1U << 22,
                                 CCR_TSVREFE = 1U << 23;
  // The pins of IN0..IN15.
  struct InputPin {
    char port;
    int pin;
  };
  static constexpr std::array<InputPin, 16> kInputPins = {{{'A', 0},
                                                           {'A', 1},
                                                           {'A', 2},
                                                           {'A', 3},
                                                           {'A', 4},
                                                           {'A', 5},
                                                           {'A', 6},
                                                           {'A', 7},
                                                           {'B', 0},
                                                           {'B', 1},
                                                           {'C', 0},
                                                           {'C', 1},
                                                           {'C', 2},
                                                           {'C', 3},
                                                           {'C', 4},
                                                           {'C', 5}}};
  // Internal channels and the typical figures of the datasheet.
  static constexpr unsigned kVrefint = 17, kTemperature = 18;
  static constexpr double kVrefintVolts = 1.21, kV25 = 0.76, kSlopeVoltsPerDegree = 0.0025;
  static constexpr double kStabilisationSeconds = 3e-6;  // tSTAB, at most

  // apb2_ratio: core cycles per PCLK2 cycle; core_hz: the core's clock now.
  Adc(BusContext& bus, std::function<std::uint32_t()> apb2_ratio,
      std::function<std::uint32_t()> core_hz);

  std::string_view name() const override { return "ADC"; }
  void dma_acknowledged(unsigned line, bool last) override;
  void reset() override;
  Cycles next_event() const override { return s_.running ? s_.conversion_end : kNever; }
  void advance(Cycles now) override;
  bool timed() const override { return true; }
  bool irq_level() const override;

  // The level of external trigger source `extsel` (RM0090's EXTSEL table:
  // TIM1_CC1 = 0 .. EXTI line 11 = 15) changed at `now`.
  void external_trigger(unsigned extsel, bool level, Cycles now);

  AnalogSupply& supply() { return s_.supply; }
  const AnalogSupply& supply() const { return s_.supply; }
  // The voltage the MCU itself puts on input 0..15's pin (an output driven
  // high or low), if it drives it; else the supply's voltage is sampled.
  std::function<std::optional<double>(unsigned input)> driven;
  // The voltage the converter samples on `channel` now (0 where nothing is
  // connected).
  double input_volts(unsigned channel) const;
  // The conversion result at the configured resolution, before alignment.
  std::uint32_t code(unsigned channel) const;
  // ADCCLK cycles of one conversion of `channel`, and in core cycles.
  unsigned adc_cycles(unsigned channel) const;
  Cycles conversion_cycles(unsigned channel) const;

 private:
  static const std::array<Row, 23> kRows;
  std::uint32_t status() const;
  std::uint32_t data() const { return s_.dr; }
  std::uint32_t read_data();
  void status_written(const RegisterWrite&);
  void control2_written(const RegisterWrite&);
  void start_group(Cycles now);
  bool triggers_ignored() const { return s_.ovr && (s_.cr2 & CR2_DMA) != 0; }
  void start_conversion(Cycles from);
  void finish_conversion();
  unsigned channel_at(unsigned rank) const;
  unsigned length() const;
  std::uint32_t aligned(std::uint32_t code) const;

  std::function<std::uint32_t()> apb2_ratio_;
  std::function<std::uint32_t()> core_hz_;
};

}  // namespace vboard
