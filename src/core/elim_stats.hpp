// Counters of the arithmetic an elimination performs (for benchmarks).
#pragma once

#include <cstdint>

namespace ibp {

struct ElimStats {
  std::uint64_t mul_adds = 0;      // field multiply-adds on row entries
  std::uint64_t eliminations = 0;  // rows reduced by one pivot

  ElimStats& operator+=(const ElimStats& o) {
    mul_adds += o.mul_adds;
    eliminations += o.eliminations;
    return *this;
  }
};

// Counts one row reduced by one pivot, at the cost of `mul_adds`; nothing
// when the caller asked for no counts.
inline void count(ElimStats* stats, std::uint64_t mul_adds) {
  if (stats) *stats += ElimStats{mul_adds, 1};
}

}  // namespace ibp
