// The bus a model sits on, for tests of a model on its own: a settable
// time, and the accesses the model reports as not implemented ("UNIT+OFFSET").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/peripheral.h"

namespace vboard::test_support {

class FakeBus final : public BusContext {
 public:
  Cycles now() const override { return time; }
  void unimplemented(std::string_view unit, std::uint32_t offset, Access, std::uint32_t,
                     unsigned) override {
    reports.push_back(std::string(unit) + "+" + std::to_string(offset));
  }
  void model_changed() override {}
  void report(std::string text) override { reports.push_back(std::move(text)); }
  void unmodelled_feature(std::string_view feature, std::uint32_t, std::string_view) override {
    reports.push_back(std::string(feature));
  }

  Cycles time = 0;
  std::vector<std::string> reports;
};

}  // namespace vboard::test_support
