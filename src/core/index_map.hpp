// Order-preserving numbering of the integral indices of a system, so that
// per-integral tables can be plain arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace ibp {

struct IndexMap {
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // Dense numbering: rank = index - base. Used when the indices fill their
  // range well, which is the usual case (integrals numbered 0..n-1).
  bool dense = true;
  std::int64_t base = 0;
  // Sparse numbering: rank = position in the sorted distinct indices.
  std::vector<std::int32_t> sorted;
  std::uint32_t size = 0;

  std::uint32_t rank(std::int32_t index) const {
    if (dense) return static_cast<std::uint32_t>(static_cast<std::int64_t>(index) - base);
    return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), index) -
                                      sorted.begin());
  }
  // Rank of an index that may not occur in the system.
  std::uint32_t find(std::int32_t index) const {
    const std::int64_t i = index;
    if (dense) return (i >= base && i < base + size) ? static_cast<std::uint32_t>(i - base) : kAbsent;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), index);
    return (it != sorted.end() && *it == index) ? static_cast<std::uint32_t>(it - sorted.begin())
                                                : kAbsent;
  }
  std::int32_t index(std::uint32_t r) const {
    return dense ? static_cast<std::int32_t>(base + r) : sorted[r];
  }
};

// Builds the numbering of indices that lie in [lo, hi], `count` of them
// counted with repetition; `for_each_index(visit)` reports them all, and is
// only called when they are too sparse in that range for dense numbering.
template <class ForEachIndex>
IndexMap make_index_map(std::int64_t lo, std::int64_t hi, std::uint64_t count, ForEachIndex for_each_index) {
  IndexMap map;
  if (count == 0) return map;
  const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
  if (span <= 2 * count + 4096) {
    map.base = lo;
    map.size = static_cast<std::uint32_t>(span);
    return map;
  }
  map.dense = false;
  map.sorted.reserve(count);
  for_each_index([&](std::int32_t i) { map.sorted.push_back(i); });
  std::sort(map.sorted.begin(), map.sorted.end());
  map.sorted.erase(std::unique(map.sorted.begin(), map.sorted.end()), map.sorted.end());
  map.sorted.shrink_to_fit();
  map.size = static_cast<std::uint32_t>(map.sorted.size());
  return map;
}

// Builds the numbering of every index that `for_each_index(visit)` reports.
template <class ForEachIndex>
IndexMap make_index_map(ForEachIndex for_each_index) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  std::uint64_t count = 0;
  for_each_index([&](std::int32_t i) {
    lo = std::min<std::int64_t>(lo, i);
    hi = std::max<std::int64_t>(hi, i);
    ++count;
  });
  return make_index_map(lo, hi, count, for_each_index);
}

// Renumbers the terms of `eq` in place with `to`, which must preserve order.
template <class Renumber>
void renumber(Equation& eq, Renumber to) {
  for (Term& t : eq) t.index = static_cast<std::int32_t>(to(t.index));
}

}  // namespace ibp
