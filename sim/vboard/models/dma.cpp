#include "models/dma.h"

#include <algorithm>

namespace vboard {
namespace {

constexpr std::array<const char*, 48> kStreamNames = {
    "S0CR",   "S0NDTR", "S0PAR",  "S0M0AR", "S0M1AR", "S0FCR",  "S1CR",   "S1NDTR",
    "S1PAR",  "S1M0AR", "S1M1AR", "S1FCR",  "S2CR",   "S2NDTR", "S2PAR",  "S2M0AR",
    "S2M1AR", "S2FCR",  "S3CR",   "S3NDTR", "S3PAR",  "S3M0AR", "S3M1AR", "S3FCR",
    "S4CR",   "S4NDTR", "S4PAR",  "S4M0AR", "S4M1AR", "S4FCR",  "S5CR",   "S5NDTR",
    "S5PAR",  "S5M0AR", "S5M1AR", "S5FCR",  "S6CR",   "S6NDTR", "S6PAR",  "S6M0AR",
    "S6M1AR", "S6FCR",  "S7CR",   "S7NDTR", "S7PAR",  "S7M0AR", "S7M1AR", "S7FCR",
};
constexpr std::uint32_t kApb1 = 0x40000000U, kApb1Size = 0x8000U;

constexpr std::uint32_t direction(std::uint32_t cr) {
  return (cr & Dma::CR_DIR_Msk) >> Dma::CR_DIR_Pos;
}
constexpr unsigned size_bytes(std::uint32_t code) {
  return code >= 2 ? 4U : 1U << code;
}
// PBURST, MBURST: single, INCR4, INCR8, INCR16.
constexpr unsigned burst_beats(std::uint32_t code) {
  return code == 0 ? 1U : 4U << (code - 1);
}
constexpr unsigned psize_bytes(std::uint32_t cr) {
  return size_bytes((cr >> Dma::CR_PSIZE_Pos) & 3U);
}
// The memory side's item: PSIZE in direct mode.
constexpr unsigned msize_bytes(const DmaStreamState& s) {
  return (s.fcr & Dma::FCR_DMDIS) == 0 ? psize_bytes(s.cr)
                                       : size_bytes((s.cr >> Dma::CR_MSIZE_Pos) & 3U);
}
// FTH: a quarter, half, three quarters or all of the FIFO.
constexpr unsigned threshold_bytes(std::uint32_t fcr) {
  return 4U * ((fcr & Dma::FCR_FTH_Msk) + 1U);
}

}  // namespace

template <unsigned X, unsigned R>
constexpr Dma::Row Dma::stream_row() {
  return Row::at(stream_offset(X) + 4 * R, kStreamNames[6 * X + R], R == 5 ? 0x21U : 0U)
      .computed(&Dma::stream_peek<X, R>)
      .on_read(&Dma::stream_read<X, R>)
      .on_write(&Dma::stream_written<X, R>);
}

template <std::size_t... I>
constexpr std::array<Dma::Row, 52> Dma::make_rows(std::index_sequence<I...>) {
  return {{
      Row::at(LISR, "LISR", 0).computed(&Dma::low_status).on_read(&Dma::read_low_status),
      Row::at(HISR, "HISR", 0).computed(&Dma::high_status).on_read(&Dma::read_high_status),
      // Write 1 to clear a flag; they read 0.
      Row::at(LIFCR, "LIFCR", 0).on_write(&Dma::low_clear_written),
      Row::at(HIFCR, "HIFCR", 0).on_write(&Dma::high_clear_written),
      stream_row<static_cast<unsigned>(I / 6), static_cast<unsigned>(I % 6)>()...,
  }};
}

constexpr std::array<Dma::Row, 52> Dma::kRows = Dma::make_rows(std::make_index_sequence<48>{});

Dma::Dma(BusContext& bus, unsigned controller)
    : RegisterFile(bus, kRows, /*notify=*/true), controller_(controller) {}

std::uint32_t Dma::status(unsigned first) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= s_.streams[first + i].flags << kFlagShift[i];
  return v;
}

std::uint32_t Dma::read_low_status() {
  catch_up(bus_.now());
  return status(0);
}

std::uint32_t Dma::read_high_status() {
  catch_up(bus_.now());
  return status(4);
}

void Dma::clear(unsigned first, const RegisterWrite& w) {
  catch_up(bus_.now());
  const std::uint32_t ones = w.merged & lane_mask(w.offset, w.size);
  for (unsigned i = 0; i < 4; ++i)
    s_.streams[first + i].flags &= ~((ones >> kFlagShift[i]) & kStreamFlags);
}

std::uint32_t Dma::stream_value(unsigned x, unsigned reg) const {
  const DmaStreamState& s = s_.streams[x];
  switch (reg) {
    case 0:
      return s.cr;
    case 1:
      return s.ndtr;
    case 2:
      return s.par;
    case 3:
      return s.m0ar;
    case 4:
      return s.m1ar;
    default:
      return s.fcr | (fifo_status(s.fifo_bytes) << FCR_FS_Pos);
  }
}

void Dma::write_stream(unsigned x, unsigned reg, const RegisterWrite& w) {
  catch_up(bus_.now());
  DmaStreamState& s = s_.streams[x];
  const bool enabled = (s.cr & CR_EN) != 0;
  const bool dbm = (s.cr & CR_DBM) != 0, ct = (s.cr & CR_CT) != 0;
  // While the stream is enabled its configuration is read-only; in
  // double-buffer mode the memory address that is not the current target
  // takes writes, and a write to the current target's is a transfer error
  // that disables the stream.
  switch (reg) {
    case 0:
      if (enabled) {
        if ((w.merged & CR_EN) == 0) stop(x, TCIF);
        return;
      }
      s.cr = w.merged & kCrWritable;
      if (s.cr & CR_EN) start(x);
      return;
    case 1:
      if (!enabled) s.ndtr = w.merged & 0xFFFFU;
      return;
    case 2:
      if (!enabled) s.par = w.merged;
      return;
    case 3:
      if (!enabled || (dbm && ct))
        s.m0ar = w.merged;
      else if (dbm)
        stop(x, TEIF);
      return;
    case 4:
      if (!enabled || (dbm && !ct))
        s.m1ar = w.merged;
      else if (dbm)
        stop(x, TEIF);
      return;
    default:
      s.fcr = enabled ? (s.fcr & ~FCR_FEIE) | (w.merged & FCR_FEIE)
                      : w.merged & (FCR_FEIE | FCR_DMDIS | FCR_FTH_Msk);
      return;
  }
}

void Dma::start(unsigned x) {
  DmaStreamState& s = s_.streams[x];
  const std::uint32_t dir = direction(s.cr);
  const auto report = [&] {
    bus_.unimplemented(name(), stream_offset(x) + SxCR, Access::Write, s.cr, 4);
  };
  if (dir == 3 || (s.cr & CR_PFCTRL) || ((s.cr >> CR_PSIZE_Pos) & 3U) == 3 ||
      ((s.cr >> CR_MSIZE_Pos) & 3U) == 3)
    report();
  if (dir == DIR_M2M) {
    s.fcr |= FCR_DMDIS;  // direct mode is not allowed memory to memory
    if (s.cr & (CR_CIRC | CR_DBM)) report();
  } else if (s.cr & CR_DBM) {
    s.cr |= CR_CIRC;
  }
  const bool direct = (s.fcr & FCR_DMDIS) == 0;
  if (direct) s.cr &= ~(CR_PBURST_Msk | CR_MBURST_Msk);  // single transfers only
  if (direct || (s.cr & CR_PBURST_Msk) != 0) s.cr &= ~CR_PINCOS;
  s.initial = s.ndtr;
  restart(x);
  // The FIFO threshold must hold a whole number of memory bursts: else a
  // FIFO error as the stream is enabled, which disables it.
  const unsigned burst = burst_beats((s.cr & CR_MBURST_Msk) >> CR_MBURST_Pos) * msize_bytes(s);
  if (!direct && (burst > kFifoBytes || threshold_bytes(s.fcr) % burst != 0)) return stop(x, FEIF);
  if (dir == DIR_M2P && !direct && !fill(x, kFifoBytes)) stop(x, TEIF);
}

// The count's start: the programmed addresses and count, the FIFO empty
// (memory to peripheral through the FIFO: the callers fill it).
void Dma::restart(unsigned x) {
  DmaStreamState& s = s_.streams[x];
  s.done = 0;
  s.fifo_bytes = 0;
  s.beats = 0;
  s.p = s.par;
  s.m = (s.cr & CR_DBM) && (s.cr & CR_CT) ? s.m1ar : s.m0ar;
  s.memory_bytes = s.ndtr * psize_bytes(s.cr);
}

// A stream disabled by software writes out what its FIFO holds for memory.
void Dma::stop(unsigned x, std::uint32_t flags) {
  DmaStreamState& s = s_.streams[x];
  if (flags == TCIF && direction(s.cr) != DIR_M2P && !drain(x, s.fifo_bytes)) flags |= TEIF;
  if (direction(s.cr) == DIR_M2P) s.fifo_bytes = 0;
  s.cr &= ~CR_EN;
  s.flags |= flags;
}

// Memory to peripheral: memory items into the FIFO while they fit in `limit`
// bytes and the count has bytes left to read (the last of an uneven count
// by bytes).
bool Dma::fill(unsigned x, unsigned limit) {
  DmaStreamState& s = s_.streams[x];
  const unsigned msz = msize_bytes(s);
  while (s.memory_bytes > 0 && s.fifo_bytes + msz <= limit) {
    const unsigned n = s.memory_bytes >= msz ? msz : 1U;
    std::uint32_t v = 0;
    if (!port_read(false, s.m, n, v)) return false;
    for (unsigned i = 0; i < n; ++i)
      s.fifo[s.fifo_bytes++] = static_cast<std::uint8_t>(v >> (8 * i));
    if (s.cr & CR_MINC) s.m += n;
    s.memory_bytes -= n;
  }
  return true;
}

// `bytes` of the FIFO out to memory in memory items (what is left of an
// uneven count by bytes).
bool Dma::drain(unsigned x, unsigned bytes) {
  DmaStreamState& s = s_.streams[x];
  const unsigned msz = msize_bytes(s);
  bytes = std::min(bytes, s.fifo_bytes);
  while (bytes > 0) {
    const unsigned n = bytes >= msz ? msz : 1U;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{s.fifo[i]} << (8 * i);
    std::copy(s.fifo.begin() + n, s.fifo.begin() + s.fifo_bytes, s.fifo.begin());
    s.fifo_bytes -= n;
    bytes -= n;
    if (!port_write(false, s.m, v, n)) return false;
    if (s.cr & CR_MINC) s.m += n;
  }
  return true;
}

bool Dma::ready(unsigned x) const {
  const DmaStreamState& s = s_.streams[x];
  if ((s.cr & CR_EN) == 0 || s.ndtr == 0) return false;
  const std::uint32_t dir = direction(s.cr);
  if (dir == DIR_M2M || s.beats > 0) return true;  // a peripheral burst moves whole
  if (dir == 3) return false;
  const unsigned channel = (s.cr >> CR_CHSEL_Pos) & 7U;
  const std::uint32_t asserted = std::uint32_t{s_.requests[x]} | s_.raised[x];
  return ((asserted >> channel) & 1U) != 0 || (request_line && request_line(x, channel));
}

int Dma::next_stream() const {
  int best = -1;
  std::uint32_t best_pl = 0;
  for (unsigned x = 0; x < 8; ++x) {
    if (!ready(x)) continue;
    const std::uint32_t pl = (s_.streams[x].cr >> CR_PL_Pos) & 3U;
    if (best < 0 || pl > best_pl) {
      best = static_cast<int>(x);
      best_pl = pl;
    }
  }
  return best;
}

bool Dma::port_read(bool peripheral_port, std::uint32_t address, unsigned size, std::uint32_t& v) {
  if (peripheral_port && controller_ == 1 && (address < kApb1 || address - kApb1 >= kApb1Size))
    return false;
  return port.read && port.read(address, size, v);
}

bool Dma::port_write(bool peripheral_port, std::uint32_t address, std::uint32_t v, unsigned size) {
  if (peripheral_port && controller_ == 1 && (address < kApb1 || address - kApb1 >= kApb1Size))
    return false;
  return port.write && port.write(address, v, size);
}

// One item on the peripheral side, and what the memory side moves with it:
// in direct mode one item each; through the FIFO, peripheral to memory
// writes the FIFO out as it reaches the threshold or the count's end,
// memory to peripheral fills it again as it falls to the threshold.
void Dma::step(unsigned x) {
  DmaStreamState& s = s_.streams[x];
  const bool direct = (s.fcr & FCR_DMDIS) == 0;
  const unsigned psz = psize_bytes(s.cr);
  const std::uint32_t pstep = (s.cr & CR_PINC) ? ((s.cr & CR_PINCOS) ? 4U : psz) : 0U;
  const std::uint32_t dir = direction(s.cr);
  if (dir != DIR_M2M && s.beats == 0)
    s.beats = burst_beats((s.cr & CR_PBURST_Msk) >> CR_PBURST_Pos);
  std::uint32_t v = 0;
  if (dir == DIR_M2P) {
    if ((direct || s.fifo_bytes < psz) && !fill(x, direct ? psz : kFifoBytes)) return stop(x, TEIF);
    for (unsigned i = 0; i < psz; ++i) v |= std::uint32_t{s.fifo[i]} << (8 * i);
    std::copy(s.fifo.begin() + psz, s.fifo.begin() + s.fifo_bytes, s.fifo.begin());
    s.fifo_bytes -= psz;
    if (!port_write(true, s.p, v, psz)) return stop(x, TEIF);
  } else {
    if (!port_read(true, s.p, psz, v)) return stop(x, TEIF);
    for (unsigned i = 0; i < psz; ++i)
      s.fifo[s.fifo_bytes++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // NDTR counts the peripheral side's items.
  s.p += pstep;
  --s.ndtr;
  ++s.done;
  if (dir != DIR_M2M && (--s.beats == 0 || s.ndtr == 0)) {
    s.beats = 0;
    const unsigned channel = (s.cr >> CR_CHSEL_Pos) & 7U;
    release(x, channel);
    if (acknowledge) acknowledge(x, channel, s.ndtr == 0);
  }
  if (s.done == (s.initial + 1) / 2) s.flags |= HTIF;
  const bool memory_ok =
      dir == DIR_M2P ? direct || s.fifo_bytes > threshold_bytes(s.fcr) || fill(x, kFifoBytes)
                     : !(direct || s.ndtr == 0 || s.fifo_bytes >= threshold_bytes(s.fcr)) ||
                           drain(x, s.fifo_bytes);
  if (!memory_ok) return stop(x, TEIF);
  if (s.ndtr != 0) return;
  s.flags |= TCIF;
  if ((s.cr & CR_CIRC) == 0 || dir == DIR_M2M) {
    s.cr &= ~CR_EN;
    return;
  }
  // Circular: the count and the addresses as programmed, the other memory
  // target in double-buffer mode.
  if (s.cr & CR_DBM) s.cr ^= CR_CT;
  s.ndtr = s.initial;
  restart(x);
  if (dir == DIR_M2P && !direct && !fill(x, kFifoBytes)) stop(x, TEIF);
}

void Dma::catch_up(Cycles now) {
  if (stepping_) return;
  stepping_ = true;
  for (;;) {
    const int x = next_stream();
    if (x < 0) {
      s_.cursor = std::max(s_.cursor, now);
      break;
    }
    if (s_.cursor + kItemCycles > now) break;
    s_.cursor += kItemCycles;
    step(static_cast<unsigned>(x));
  }
  stepping_ = false;
}

Cycles Dma::next_event() const {
  Cycles next = kNever;
  for (unsigned x = 0; x < 8; ++x) {
    if (!ready(x)) continue;
    const DmaStreamState& s = s_.streams[x];
    Cycles items = 1;  // a request may drop after each item
    if (direction(s.cr) == DIR_M2M) {
      const std::uint32_t half = (s.initial + 1) / 2;
      items = s.done < half ? half - s.done : s.ndtr;
    }
    next = std::min(next, s_.cursor + items * kItemCycles);
  }
  return next;
}

std::uint32_t Dma::irq_levels() const {
  std::uint32_t out = 0;
  for (unsigned x = 0; x < 8; ++x) {
    const DmaStreamState& s = s_.streams[x];
    std::uint32_t enabled = 0;
    if (s.cr & CR_TCIE) enabled |= TCIF;
    if (s.cr & CR_HTIE) enabled |= HTIF;
    if (s.cr & CR_TEIE) enabled |= TEIF;
    if (s.cr & CR_DMEIE) enabled |= DMEIF;
    if (s.fcr & FCR_FEIE) enabled |= FEIF;
    if (s.flags & enabled) out |= 1U << x;
  }
  return out;
}

void Dma::set_request(unsigned stream, unsigned channel, bool level) {
  catch_up(bus_.now());
  const auto bit = static_cast<std::uint8_t>(1U << channel);
  std::uint8_t& r = s_.requests[stream];
  r = level ? static_cast<std::uint8_t>(r | bit) : static_cast<std::uint8_t>(r & ~bit);
  bus_.model_changed();
}

void Dma::raise(unsigned stream, unsigned channel, Cycles when) {
  catch_up(when);
  s_.raised[stream] |= static_cast<std::uint8_t>(1U << channel);
  bus_.model_changed();
}

void Dma::release(unsigned stream, unsigned channel) {
  s_.raised[stream] &= static_cast<std::uint8_t>(~(1U << channel));
}

}  // namespace vboard
