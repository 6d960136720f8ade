#include "models/clock_tree.h"

#include <cstdio>

namespace vboard {
namespace clock_tree {
namespace {

std::string mhz(std::uint64_t hz) {
  char buf[32];
  if (hz % 1'000'000 == 0)
    std::snprintf(buf, sizeof buf, "%llu MHz", static_cast<unsigned long long>(hz / 1'000'000));
  else if (hz % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%.3f MHz", static_cast<double>(hz) / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%llu Hz", static_cast<unsigned long long>(hz));
  return buf;
}

}  // namespace

Pll pll_fields(std::uint32_t pllcfgr) {
  return {pllcfgr & 0x3FU, (pllcfgr >> 6) & 0x1FFU, 2U * (((pllcfgr >> 16) & 3U) + 1U),
          (pllcfgr >> 24) & 0xFU, ((pllcfgr >> 22) & 1U) != 0};
}

std::string pll_error(std::uint32_t pllcfgr, std::uint32_t source_hz) {
  const Pll f = pll_fields(pllcfgr);
  char buf[160];
  if (f.m < 2) {
    std::snprintf(buf, sizeof buf, "PLLM = %u, outside 2..63", f.m);
    return buf;
  }
  if (f.n < 50 || f.n > 432) {
    std::snprintf(buf, sizeof buf, "PLLN = %u, outside 50..432", f.n);
    return buf;
  }
  if (f.q < 2) {
    std::snprintf(buf, sizeof buf, "PLLQ = %u, outside 2..15", f.q);
    return buf;
  }
  // VCO input 0.95 to 2.1 MHz, VCO output 100 to 432 MHz, P output at most 180 MHz.
  const std::uint64_t in = source_hz / f.m, vco = std::uint64_t{source_hz} * f.n / f.m;
  if (in < 950'000 || in > 2'100'000)
    return "the VCO's input " + mhz(in) + " (" + mhz(source_hz) + " / PLLM " + std::to_string(f.m) +
           ") is outside 0.95..2.1 MHz";
  if (vco < 100'000'000 || vco > 432'000'000)
    return "the VCO at " + mhz(vco) + " (PLLN " + std::to_string(f.n) + ") is outside 100..432 MHz";
  if (vco / f.p > 180'000'000)
    return "the PLL's output " + mhz(vco / f.p) + " (PLLP " + std::to_string(f.p) +
           ") is above 180 MHz";
  return {};
}

std::uint32_t pll_p_hz(std::uint32_t pllcfgr, std::uint32_t source_hz) {
  const Pll f = pll_fields(pllcfgr);
  if (f.m == 0) return 0;
  return static_cast<std::uint32_t>(std::uint64_t{source_hz} * f.n / f.m / f.p);
}

std::uint32_t ahb_divider(std::uint32_t cfgr) {
  const std::uint32_t hpre = (cfgr >> 4) & 0xFU;
  if (hpre < 8) return 1;
  static constexpr std::uint32_t kDividers[] = {2, 4, 8, 16, 64, 128, 256, 512};
  return kDividers[hpre - 8];
}

std::uint32_t apb_divider(std::uint32_t ppre) {
  return ppre < 4 ? 1U : 2U << (ppre - 4);
}

Clocks clocks(const Inputs& in) {
  Clocks c;
  const std::uint32_t pll_source = ((in.pllcfgr >> 22) & 1U) ? in.hse_hz : kHsiHz;
  switch ((in.cfgr >> 2) & 3U) {  // SWS
    case 1:
      c.sysclk = in.hse_hz;
      break;
    case 2:
      c.sysclk = pll_p_hz(in.pllcfgr, pll_source);
      break;
    default:
      c.sysclk = kHsiHz;
      break;
  }
  c.hclk = c.sysclk / ahb_divider(in.cfgr);
  const std::uint32_t d1 = apb_divider((in.cfgr >> 10) & 7U),
                      d2 = apb_divider((in.cfgr >> 13) & 7U);
  c.pclk1 = c.hclk / d1;
  c.pclk2 = c.hclk / d2;
  c.tim_apb1 = d1 == 1 ? c.pclk1 : 2 * c.pclk1;
  c.tim_apb2 = d2 == 1 ? c.pclk2 : 2 * c.pclk2;
  return c;
}

int voltage_scale(const Inputs& in) {
  if (!in.pll_on) return 3;  // VOS takes effect once the PLL runs
  switch ((in.pwr_cr >> 14) & 3U) {
    case 3:
      return 1;
    case 2:
      return 2;
    default:
      return 3;
  }
}

bool over_drive(const Inputs& in) {
  constexpr std::uint32_t kOden = 1U << 16, kOdswen = 1U << 17;
  return (in.pwr_cr & (kOden | kOdswen)) == (kOden | kOdswen);
}

std::uint32_t max_hclk(int scale, bool over_drive) {
  switch (scale) {
    case 1:
      return over_drive ? 180'000'000 : 168'000'000;
    case 2:
      return over_drive ? 168'000'000 : 144'000'000;
    default:
      return 120'000'000;
  }
}

std::uint32_t wait_states_needed(std::uint32_t hclk) {
  return hclk == 0 ? 0 : (hclk - 1) / 30'000'000;
}

std::string limit_error(const Inputs& in, const Clocks& c) {
  const int scale = voltage_scale(in);
  const bool od = over_drive(in);
  if (c.hclk > max_hclk(scale, od))
    return "HCLK at " + mhz(c.hclk) + " is above " + mhz(max_hclk(scale, od)) +
           ", the most in voltage scale " + std::to_string(scale) +
           (od ? " with over-drive" : " without over-drive");
  const std::uint32_t latency = in.flash_acr & 0xFU, needed = wait_states_needed(c.hclk);
  if (latency < needed)
    return "HCLK at " + mhz(c.hclk) + " needs " + std::to_string(needed) +
           " flash wait states at 2.7-3.6 V; FLASH_ACR.LATENCY is " + std::to_string(latency) +
           " (at most " + mhz(30'000'000ULL * (latency + 1)) + ")";
  return {};
}

}  // namespace clock_tree
}  // namespace vboard
