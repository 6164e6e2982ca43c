// Counters of the arithmetic an elimination performs (for benchmarks).
#pragma once

#include <cstdint>

namespace ibp {

struct ElimStats {
  std::uint64_t mul_adds = 0;      // field multiply-adds on row entries
  std::uint64_t eliminations = 0;  // rows reduced by one pivot
  std::uint64_t dense_rows = 0;     // rows and columns of the dense block, if
  std::uint64_t dense_columns = 0;  // the elimination moved into one

  ElimStats& operator+=(const ElimStats& o) {
    mul_adds += o.mul_adds;
    eliminations += o.eliminations;
    dense_rows += o.dense_rows;
    dense_columns += o.dense_columns;
    return *this;
  }
};

// Counts one row reduced by one pivot, at the cost of `mul_adds`; nothing
// when the caller asked for no counts.
inline void count(ElimStats* stats, std::uint64_t mul_adds) {
  if (stats) {
    stats->mul_adds += mul_adds;
    ++stats->eliminations;
  }
}

}  // namespace ibp
