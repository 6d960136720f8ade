// A unit's state as plain values, for whole-machine snapshots. A unit names
// the members a run depends on in `tied(self)`; `save()` copies them into a
// tuple of values and `restore()` assigns them back. Wiring (references to
// other units, callbacks, names) stays out: it is the same on every board
// and never part of a snapshot.
#pragma once

#include <tuple>
#include <type_traits>

namespace vboard {

template <class... T>
std::tuple<std::remove_const_t<T>...> saved(const std::tuple<T&...>& tied) {
  return tied;
}

}  // namespace vboard
