// Compiled once per name by the build's header checks: PROBE names a
// constant that the fixed-wiring header must not define.
#include "ox_kolva.h"

auto probe_value() {
  return PROBE;
}
