#include "register_names.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

namespace vboard {
namespace {

struct Reg {
  std::uint16_t offset;
  const char* name;
};

// Register maps, by kind of unit. Offsets from the unit's base.
constexpr Reg kTimer[] = {
    {0x00, "CR1"},  {0x04, "CR2"},   {0x08, "SMCR"},  {0x0C, "DIER"}, {0x10, "SR"},
    {0x14, "EGR"},  {0x18, "CCMR1"}, {0x1C, "CCMR2"}, {0x20, "CCER"}, {0x24, "CNT"},
    {0x28, "PSC"},  {0x2C, "ARR"},   {0x30, "RCR"},   {0x34, "CCR1"}, {0x38, "CCR2"},
    {0x3C, "CCR3"}, {0x40, "CCR4"},  {0x44, "BDTR"},  {0x48, "DCR"},  {0x4C, "DMAR"},
    {0x50, "OR"},
};
constexpr Reg kBasicTimer[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x0C, "DIER"}, {0x10, "SR"},
    {0x14, "EGR"}, {0x24, "CNT"}, {0x28, "PSC"},  {0x2C, "ARR"},
};
constexpr Reg kUsart[] = {
    {0x00, "SR"},  {0x04, "DR"},  {0x08, "BRR"},  {0x0C, "CR1"},
    {0x10, "CR2"}, {0x14, "CR3"}, {0x18, "GTPR"},
};
constexpr Reg kSpi[] = {
    {0x00, "CR1"},    {0x04, "CR2"},    {0x08, "SR"},      {0x0C, "DR"},    {0x10, "CRCPR"},
    {0x14, "RXCRCR"}, {0x18, "TXCRCR"}, {0x1C, "I2SCFGR"}, {0x20, "I2SPR"},
};
constexpr Reg kI2c[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "OAR1"}, {0x0C, "OAR2"},  {0x10, "DR"},
    {0x14, "SR1"}, {0x18, "SR2"}, {0x1C, "CCR"},  {0x20, "TRISE"}, {0x24, "FLTR"},
};
constexpr Reg kAdc[] = {
    {0x00, "SR"},    {0x04, "CR1"},   {0x08, "CR2"},   {0x0C, "SMPR1"}, {0x10, "SMPR2"},
    {0x14, "JOFR1"}, {0x18, "JOFR2"}, {0x1C, "JOFR3"}, {0x20, "JOFR4"}, {0x24, "HTR"},
    {0x28, "LTR"},   {0x2C, "SQR1"},  {0x30, "SQR2"},  {0x34, "SQR3"},  {0x38, "JSQR"},
    {0x3C, "JDR1"},  {0x40, "JDR2"},  {0x44, "JDR3"},  {0x48, "JDR4"},  {0x4C, "DR"},
};
constexpr Reg kAdcCommon[] = {{0x00, "CSR"}, {0x04, "CCR"}, {0x08, "CDR"}};
constexpr Reg kDac[] = {
    {0x00, "CR"},      {0x04, "SWTRIGR"}, {0x08, "DHR12R1"}, {0x0C, "DHR12L1"}, {0x10, "DHR8R1"},
    {0x14, "DHR12R2"}, {0x18, "DHR12L2"}, {0x1C, "DHR8R2"},  {0x20, "DHR12RD"}, {0x24, "DHR12LD"},
    {0x28, "DHR8RD"},  {0x2C, "DOR1"},    {0x30, "DOR2"},    {0x34, "SR"},
};
constexpr Reg kDma[] = {{0x00, "LISR"}, {0x04, "HISR"}, {0x08, "LIFCR"}, {0x0C, "HIFCR"}};
constexpr Reg kIwdg[] = {{0x00, "KR"}, {0x04, "PR"}, {0x08, "RLR"}, {0x0C, "SR"}};
constexpr Reg kWwdg[] = {{0x00, "CR"}, {0x04, "CFR"}, {0x08, "SR"}};
constexpr Reg kExti[] = {
    {0x00, "IMR"}, {0x04, "EMR"}, {0x08, "RTSR"}, {0x0C, "FTSR"}, {0x10, "SWIER"}, {0x14, "PR"},
};
constexpr Reg kCrc[] = {{0x00, "DR"}, {0x04, "IDR"}, {0x08, "CR"}};
constexpr Reg kRng[] = {{0x00, "CR"}, {0x04, "SR"}, {0x08, "DR"}};
constexpr Reg kRtc[] = {
    {0x00, "TR"},   {0x04, "DR"},     {0x08, "CR"},       {0x0C, "ISR"},      {0x10, "PRER"},
    {0x14, "WUTR"}, {0x18, "CALIBR"}, {0x1C, "ALRMAR"},   {0x20, "ALRMBR"},   {0x24, "WPR"},
    {0x28, "SSR"},  {0x2C, "SHIFTR"}, {0x30, "TSTR"},     {0x34, "TSDR"},     {0x38, "TSSSR"},
    {0x3C, "CALR"}, {0x40, "TAFCR"},  {0x44, "ALRMASSR"}, {0x48, "ALRMBSSR"},
};
constexpr Reg kGpio[] = {
    {0x00, "MODER"}, {0x04, "OTYPER"}, {0x08, "OSPEEDR"}, {0x0C, "PUPDR"}, {0x10, "IDR"},
    {0x14, "ODR"},   {0x18, "BSRR"},   {0x1C, "LCKR"},    {0x20, "AFRL"},  {0x24, "AFRH"},
};
constexpr Reg kSyscfg[] = {
    {0x00, "MEMRMP"},  {0x04, "PMC"},     {0x08, "EXTICR1"}, {0x0C, "EXTICR2"},
    {0x10, "EXTICR3"}, {0x14, "EXTICR4"}, {0x20, "CMPCR"},
};
constexpr Reg kPwr[] = {{0x00, "CR"}, {0x04, "CSR"}};
constexpr Reg kFlash[] = {
    {0x00, "ACR"}, {0x04, "KEYR"},  {0x08, "OPTKEYR"}, {0x0C, "SR"},
    {0x10, "CR"},  {0x14, "OPTCR"}, {0x18, "OPTCR1"},
};
constexpr Reg kRcc[] = {
    {0x00, "CR"},        {0x04, "PLLCFGR"},   {0x08, "CFGR"},       {0x0C, "CIR"},
    {0x10, "AHB1RSTR"},  {0x14, "AHB2RSTR"},  {0x18, "AHB3RSTR"},   {0x20, "APB1RSTR"},
    {0x24, "APB2RSTR"},  {0x30, "AHB1ENR"},   {0x34, "AHB2ENR"},    {0x38, "AHB3ENR"},
    {0x40, "APB1ENR"},   {0x44, "APB2ENR"},   {0x50, "AHB1LPENR"},  {0x54, "AHB2LPENR"},
    {0x58, "AHB3LPENR"}, {0x60, "APB1LPENR"}, {0x64, "APB2LPENR"},  {0x70, "BDCR"},
    {0x74, "CSR"},       {0x80, "SSCGR"},     {0x84, "PLLI2SCFGR"}, {0x88, "PLLSAICFGR"},
    {0x8C, "DCKCFGR"},
};
constexpr Reg kCan[] = {
    {0x000, "MCR"},   {0x004, "MSR"},   {0x008, "TSR"},   {0x00C, "RF0R"},  {0x010, "RF1R"},
    {0x014, "IER"},   {0x018, "ESR"},   {0x01C, "BTR"},   {0x180, "TI0R"},  {0x184, "TDT0R"},
    {0x188, "TDL0R"}, {0x18C, "TDH0R"}, {0x190, "TI1R"},  {0x194, "TDT1R"}, {0x198, "TDL1R"},
    {0x19C, "TDH1R"}, {0x1A0, "TI2R"},  {0x1A4, "TDT2R"}, {0x1A8, "TDL2R"}, {0x1AC, "TDH2R"},
    {0x1B0, "RI0R"},  {0x1B4, "RDT0R"}, {0x1B8, "RDL0R"}, {0x1BC, "RDH0R"}, {0x1C0, "RI1R"},
    {0x1C4, "RDT1R"}, {0x1C8, "RDL1R"}, {0x1CC, "RDH1R"}, {0x200, "FMR"},   {0x204, "FM1R"},
    {0x20C, "FS1R"},  {0x214, "FFA1R"}, {0x21C, "FA1R"},
};
constexpr Reg kSdio[] = {
    {0x00, "POWER"}, {0x04, "CLKCR"},   {0x08, "ARG"},    {0x0C, "CMD"},   {0x10, "RESPCMD"},
    {0x14, "RESP1"}, {0x18, "RESP2"},   {0x1C, "RESP3"},  {0x20, "RESP4"}, {0x24, "DTIMER"},
    {0x28, "DLEN"},  {0x2C, "DCTRL"},   {0x30, "DCOUNT"}, {0x34, "STA"},   {0x38, "ICR"},
    {0x3C, "MASK"},  {0x48, "FIFOCNT"}, {0x80, "FIFO"},
};
constexpr Reg kDbgmcu[] = {{0x00, "IDCODE"}, {0x04, "CR"}, {0x08, "APB1_FZ"}, {0x0C, "APB2_FZ"}};
constexpr Reg kDwt[] = {
    {0x000, "CTRL"},     {0x004, "CYCCNT"}, {0x008, "CPICNT"},  {0x00C, "EXCCNT"},
    {0x010, "SLEEPCNT"}, {0x014, "LSUCNT"}, {0x018, "FOLDCNT"}, {0x01C, "PCSR"},
    {0xFB0, "LAR"},      {0xFB4, "LSR"},
};
constexpr Reg kItm[] = {
    {0xE00, "TER"}, {0xE40, "TPR"}, {0xE80, "TCR"}, {0xFB0, "LAR"}, {0xFB4, "LSR"}};
constexpr Reg kFpb[] = {{0x000, "CTRL"}, {0x004, "REMAP"}};
constexpr Reg kMpu[] = {
    {0x00, "TYPE"},    {0x04, "CTRL"},    {0x08, "RNR"},     {0x0C, "RBAR"},
    {0x10, "RASR"},    {0x14, "RBAR_A1"}, {0x18, "RASR_A1"}, {0x1C, "RBAR_A2"},
    {0x20, "RASR_A2"}, {0x24, "RBAR_A3"}, {0x28, "RASR_A3"},
};

// Registers repeated in blocks: DMA streams, CAN filter banks, RTC backup
// registers, ITM stimulus ports, DWT comparators.
enum class Blocks : std::uint8_t { None, DmaStreams, CanFilters, RtcBackup, ItmPorts, DwtCompare };

struct Layout {
  const Reg* regs = nullptr;
  std::size_t count = 0;
  Blocks blocks = Blocks::None;
};
template <std::size_t N>
constexpr Layout layout(const Reg (&regs)[N], Blocks blocks = Blocks::None) {
  return {regs, N, blocks};
}

struct Unit {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  Layout regs;
};

// RM0090's memory map for the STM32F42x/43x, in address order. Units with
// no register names here (Ethernet, USB, LCD-TFT, ...) are named by offset.
constexpr Unit kUnits[] = {
    // APB1
    {"TIM2", 0x40000000, 0x400, layout(kTimer)},
    {"TIM3", 0x40000400, 0x400, layout(kTimer)},
    {"TIM4", 0x40000800, 0x400, layout(kTimer)},
    {"TIM5", 0x40000C00, 0x400, layout(kTimer)},
    {"TIM6", 0x40001000, 0x400, layout(kBasicTimer)},
    {"TIM7", 0x40001400, 0x400, layout(kBasicTimer)},
    {"TIM12", 0x40001800, 0x400, layout(kTimer)},
    {"TIM13", 0x40001C00, 0x400, layout(kTimer)},
    {"TIM14", 0x40002000, 0x400, layout(kTimer)},
    {"RTC", 0x40002800, 0x400, layout(kRtc, Blocks::RtcBackup)},
    {"WWDG", 0x40002C00, 0x400, layout(kWwdg)},
    {"IWDG", 0x40003000, 0x400, layout(kIwdg)},
    {"I2S2ext", 0x40003400, 0x400, layout(kSpi)},
    {"SPI2", 0x40003800, 0x400, layout(kSpi)},
    {"SPI3", 0x40003C00, 0x400, layout(kSpi)},
    {"I2S3ext", 0x40004000, 0x400, layout(kSpi)},
    {"USART2", 0x40004400, 0x400, layout(kUsart)},
    {"USART3", 0x40004800, 0x400, layout(kUsart)},
    {"UART4", 0x40004C00, 0x400, layout(kUsart)},
    {"UART5", 0x40005000, 0x400, layout(kUsart)},
    {"I2C1", 0x40005400, 0x400, layout(kI2c)},
    {"I2C2", 0x40005800, 0x400, layout(kI2c)},
    {"I2C3", 0x40005C00, 0x400, layout(kI2c)},
    {"CAN1", 0x40006400, 0x400, layout(kCan, Blocks::CanFilters)},
    {"CAN2", 0x40006800, 0x400, layout(kCan, Blocks::CanFilters)},
    {"PWR", 0x40007000, 0x400, layout(kPwr)},
    {"DAC", 0x40007400, 0x400, layout(kDac)},
    {"UART7", 0x40007800, 0x400, layout(kUsart)},
    {"UART8", 0x40007C00, 0x400, layout(kUsart)},
    // APB2
    {"TIM1", 0x40010000, 0x400, layout(kTimer)},
    {"TIM8", 0x40010400, 0x400, layout(kTimer)},
    {"USART1", 0x40011000, 0x400, layout(kUsart)},
    {"USART6", 0x40011400, 0x400, layout(kUsart)},
    {"ADC1", 0x40012000, 0x100, layout(kAdc)},
    {"ADC2", 0x40012100, 0x100, layout(kAdc)},
    {"ADC3", 0x40012200, 0x100, layout(kAdc)},
    {"ADC", 0x40012300, 0x100, layout(kAdcCommon)},
    {"SDIO", 0x40012C00, 0x400, layout(kSdio)},
    {"SPI1", 0x40013000, 0x400, layout(kSpi)},
    {"SPI4", 0x40013400, 0x400, layout(kSpi)},
    {"SYSCFG", 0x40013800, 0x400, layout(kSyscfg)},
    {"EXTI", 0x40013C00, 0x400, layout(kExti)},
    {"TIM9", 0x40014000, 0x400, layout(kTimer)},
    {"TIM10", 0x40014400, 0x400, layout(kTimer)},
    {"TIM11", 0x40014800, 0x400, layout(kTimer)},
    {"SPI5", 0x40015000, 0x400, layout(kSpi)},
    {"SPI6", 0x40015400, 0x400, layout(kSpi)},
    {"SAI1", 0x40015800, 0x400, {}},
    {"LTDC", 0x40016800, 0x400, {}},
    // AHB1
    {"GPIOA", 0x40020000, 0x400, layout(kGpio)},
    {"GPIOB", 0x40020400, 0x400, layout(kGpio)},
    {"GPIOC", 0x40020800, 0x400, layout(kGpio)},
    {"GPIOD", 0x40020C00, 0x400, layout(kGpio)},
    {"GPIOE", 0x40021000, 0x400, layout(kGpio)},
    {"GPIOF", 0x40021400, 0x400, layout(kGpio)},
    {"GPIOG", 0x40021800, 0x400, layout(kGpio)},
    {"GPIOH", 0x40021C00, 0x400, layout(kGpio)},
    {"GPIOI", 0x40022000, 0x400, layout(kGpio)},
    {"GPIOJ", 0x40022400, 0x400, layout(kGpio)},
    {"GPIOK", 0x40022800, 0x400, layout(kGpio)},
    {"CRC", 0x40023000, 0x400, layout(kCrc)},
    {"RCC", 0x40023800, 0x400, layout(kRcc)},
    {"FLASH", 0x40023C00, 0x400, layout(kFlash)},
    {"BKPSRAM", 0x40024000, 0x1000, {}},
    {"DMA1", 0x40026000, 0x400, layout(kDma, Blocks::DmaStreams)},
    {"DMA2", 0x40026400, 0x400, layout(kDma, Blocks::DmaStreams)},
    {"ETH", 0x40028000, 0x1400, {}},
    {"DMA2D", 0x4002B000, 0xC00, {}},
    {"OTG_HS", 0x40040000, 0x40000, {}},
    // AHB2
    {"OTG_FS", 0x50000000, 0x40000, {}},
    {"DCMI", 0x50050000, 0x400, {}},
    {"CRYP", 0x50060000, 0x400, {}},
    {"HASH", 0x50060400, 0x400, {}},
    {"RNG", 0x50060800, 0x400, layout(kRng)},
    // AHB3
    {"FMC", 0xA0000000, 0x1000, {}},
    // The Cortex-M4's private peripheral bus, outside the system control space
    {"ITM", 0xE0000000, 0x1000, layout(kItm, Blocks::ItmPorts)},
    {"DWT", 0xE0001000, 0x1000, layout(kDwt, Blocks::DwtCompare)},
    {"FPB", 0xE0002000, 0x1000, layout(kFpb)},
    {"MPU", 0xE000ED90, 0x2C, layout(kMpu)},  // inside the system control space
    {"TPIU", 0xE0040000, 0x1000, {}},
    {"DBGMCU", 0xE0042000, 0x400, layout(kDbgmcu)},
};

constexpr bool ordered() {
  for (std::size_t i = 1; i < std::size(kUnits); ++i)
    if (kUnits[i].base < kUnits[i - 1].base + kUnits[i - 1].size) return false;
  return true;
}
static_assert(ordered(), "units in address order, without overlaps");

std::string numbered(const char* prefix, std::uint32_t n, const char* suffix = "") {
  return prefix + std::to_string(n) + suffix;
}

std::string block_register(Blocks blocks, std::uint32_t offset) {
  switch (blocks) {
    case Blocks::None:
      break;
    case Blocks::DmaStreams:
      if (offset >= 0x10 && offset < 0x10 + 8 * 0x18) {
        static constexpr const char* kStream[] = {"CR", "NDTR", "PAR", "M0AR", "M1AR", "FCR"};
        const std::uint32_t s = (offset - 0x10) / 0x18, r = (offset - 0x10) % 0x18 / 4;
        return numbered("S", s, kStream[r]);
      }
      break;
    case Blocks::CanFilters:
      if (offset >= 0x240 && offset < 0x240 + 28 * 8)
        return numbered("F", (offset - 0x240) / 8, (offset & 4U) ? "R2" : "R1");
      break;
    case Blocks::RtcBackup:
      if (offset >= 0x50 && offset < 0x50 + 20 * 4)
        return numbered("BKP", (offset - 0x50) / 4, "R");
      break;
    case Blocks::ItmPorts:
      if (offset < 32 * 4) return numbered("STIM", offset / 4);
      break;
    case Blocks::DwtCompare:
      if (offset >= 0x20 && offset < 0x20 + 4 * 0x10) {
        static constexpr const char* kCompare[] = {"COMP", "MASK", "FUNCTION", nullptr};
        const char* prefix = kCompare[(offset - 0x20) % 0x10 / 4];
        if (prefix != nullptr) return numbered(prefix, (offset - 0x20) / 0x10);
      }
      break;
  }
  return {};
}

}  // namespace

std::optional<RegisterName> register_at(std::uint32_t address) {
  const auto* end = std::end(kUnits);
  const auto* unit = std::upper_bound(std::begin(kUnits), end, address,
                                      [](std::uint32_t a, const Unit& u) { return a < u.base; });
  if (unit == std::begin(kUnits)) return std::nullopt;
  --unit;
  if (address - unit->base >= unit->size) return std::nullopt;
  const std::uint32_t offset = (address - unit->base) & ~3U;
  const Layout& l = unit->regs;
  for (std::size_t i = 0; i < l.count; ++i)
    if (l.regs[i].offset == offset) return RegisterName{unit->name, l.regs[i].name};
  std::string name = block_register(l.blocks, offset);
  if (name.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%03" PRIX32, offset);
    name = buf;
  }
  return RegisterName{unit->name, std::move(name)};
}

std::string describe_address(std::uint32_t address) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIX32, address);
  const auto r = register_at(address);
  if (!r) return hex;
  return std::string(r->unit) + " " + r->register_name + " (" + hex + ")";
}

}  // namespace vboard
