// Registers as data. A model declares one row per register: its offset, the
// reference manual's name, the reset value, the bits a write stores, and the
// hooks that give the register its side effects. RegisterFile does the rest
// once for every model: decoding the offset, byte lanes, read, write, the
// side-effect-free peek, reset, and the report of accesses and bits the
// model does not implement.
//
// A model's run-time state is one plain struct, `State`: reset is one
// assignment from the state the rows define, a snapshot is a copy of it.
//
// What a read or write does, row by row:
//   value   the hook `peek` if any, else the State field if any, else the
//           reset value (a constant register);
//   read    the hook `read` (the value with its side effects) if any, else
//           the value;
//   write   the new bytes merged into the value; of that word the writable
//           bits go into the State field, and writable bits that are set but
//           not modelled are reported; then the hook `write`. A register
//           whose writes are not modelled at all reports them and keeps its
//           value. A register without writable bits or write hook ignores
//           writes, as the hardware's read-only registers do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "models/peripheral.h"

namespace vboard {

// One access to a register as its write hook sees it.
struct RegisterWrite {
  std::uint32_t offset;  // as on the bus: not necessarily word aligned
  std::uint32_t value;   // as on the bus: the access's own bytes
  unsigned size;
  std::uint32_t before;  // the register's value before the access
  std::uint32_t merged;  // that value with the access's bytes put in
};

template <class Model, class State>
struct Register {
  using Field = std::uint32_t State::*;
  using Peek = std::uint32_t (Model::*)() const;
  using Read = std::uint32_t (Model::*)();
  using Write = void (Model::*)(const RegisterWrite&);

  std::uint32_t offset = 0;
  const char* name = "";
  std::uint32_t reset = 0;
  std::uint32_t writable = 0;
  std::uint32_t unmodelled = 0;  // writable bits whose effect is not modelled
  bool writes_unmodelled = false;
  Field field = nullptr;
  Peek peek = nullptr;
  Read read = nullptr;
  Write write = nullptr;

  static constexpr Register at(std::uint32_t offset, const char* name, std::uint32_t reset) {
    Register r;
    r.offset = offset;
    r.name = name;
    r.reset = reset;
    return r;
  }
  // Held in `f`; a write stores the bits of `mask`.
  constexpr Register stores(Field f, std::uint32_t mask = ~0U) const {
    return with(&Register::field, f).with(&Register::writable, mask);
  }
  // Writing any of `bits` asks for behaviour the model does not have.
  constexpr Register not_modelled(std::uint32_t bits) const {
    return with(&Register::unmodelled, bits);
  }
  // Every write is reported and changes nothing.
  constexpr Register writes_not_modelled() const {
    return with(&Register::writes_unmodelled, true);
  }
  constexpr Register computed(Peek p) const { return with(&Register::peek, p); }
  constexpr Register on_read(Read h) const { return with(&Register::read, h); }
  constexpr Register on_write(Write h) const { return with(&Register::write, h); }

 private:
  template <class T>
  constexpr Register with(T Register::*member, T value) const {
    Register r = *this;
    r.*member = value;
    return r;
  }
};

// The register file of a unit of up to 1 KiB. Model derives from it
// (RegisterFile<Model, Model's State>) and hands it its rows; `notify`: each
// write to a register may change the unit's timed events or interrupt line.
template <class Model, class State>
class RegisterFile : public Peripheral {
 public:
  using Row = Register<Model, State>;
  static constexpr std::uint32_t kSpan = 0x400;

  void reset() override { s_ = reset_; }
  State save() const { return s_; }
  void restore(const State& state) { s_ = state; }
  const State& state() const { return s_; }
  std::any save_state() const override { return s_; }
  void restore_state(const std::any& state) override { s_ = std::any_cast<const State&>(state); }
  std::size_t state_bytes() const override { return sizeof s_; }

  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    const Row* r = row(offset);
    if (r == nullptr) return unimplemented_read(offset, size);
    return extract(r->read != nullptr ? (self().*r->read)() : value(*r), offset, size);
  }

  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    const Row* r = row(offset);
    if (r == nullptr || r->writes_unmodelled) {
      unimplemented_write(offset, value, size);
      return;
    }
    const std::uint32_t before = this->value(*r);
    const RegisterWrite w{offset, value, size, before, merge(before, offset, value, size)};
    if (r->field != nullptr) {
      std::uint32_t& f = s_.*r->field;
      f = (f & ~r->writable) | (w.merged & r->writable);
      if ((f & r->unmodelled) != 0) unimplemented_write(offset, value, size);
    }
    if (r->write != nullptr) (self().*r->write)(w);
    if (notify_) bus_.model_changed();
  }

  std::uint32_t peek(std::uint32_t offset) const override {
    const Row* r = row(offset);
    return r != nullptr ? value(*r) : 0U;
  }

  // The rows, in the order declared.
  struct Rows {
    const Row* first;
    const Row* last;
    const Row* begin() const { return first; }
    const Row* end() const { return last; }
  };
  Rows rows() const { return {rows_, rows_ + count_}; }
  const Row* row(std::uint32_t offset) const {
    const std::uint8_t i = index_[(offset % kSpan) / 4];
    return i == kNone ? nullptr : &rows_[i];
  }

 protected:
  template <std::size_t N>
  RegisterFile(BusContext& bus, const std::array<Row, N>& rows, bool notify = false)
      : Peripheral(bus), rows_(rows.data()), count_(N), notify_(notify) {
    static_assert(N < kNone, "too many registers for one unit");
    index_.fill(kNone);
    for (std::size_t i = 0; i < N; ++i) {
      index_[(rows[i].offset % kSpan) / 4] = static_cast<std::uint8_t>(i);
      if (rows[i].field != nullptr) reset_.*rows[i].field = rows[i].reset;
    }
    s_ = reset_;
  }

  State s_{};

 private:
  static constexpr std::uint8_t kNone = 0xFF;
  const Model& self() const { return static_cast<const Model&>(*this); }
  Model& self() { return static_cast<Model&>(*this); }
  std::uint32_t value(const Row& r) const {
    if (r.peek != nullptr) return (self().*r.peek)();
    return r.field != nullptr ? s_.*r.field : r.reset;
  }

  const Row* rows_;
  std::size_t count_;
  bool notify_;
  State reset_{};
  std::array<std::uint8_t, kSpan / 4> index_{};
};

}  // namespace vboard
