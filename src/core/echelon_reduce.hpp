// A row reduced by the rows of an echelon form that it leads with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "field.hpp"
#include "interrupt.hpp"
#include "merge.hpp"

namespace ibp {

// Subtracts from `row` (sorted terms, its lead first) the echelon row of its
// leading column, scaled by the row's leading coefficient, as long as there
// is one: echelon[c] is the row (leading coefficient 1) that leads with
// column c, empty where there is none. on_pivot(c) is told of each row used,
// in order. `merged` is a buffer reused from call to call. What is left of
// `row` has a lead with no echelon row, or is empty (a combination of them).
template <class F, class Echelon, class OnPivot>
void reduce_by_leads(const F& field, const Echelon& echelon, std::vector<BasicTerm<typename F::Element>>& row,
                     std::vector<BasicTerm<typename F::Element>>& merged, Interrupt& stop, OnPivot on_pivot) {
  while (!row.empty()) {
    const BasicTermSpan<typename F::Element> pivot = echelon[static_cast<std::size_t>(row.front().index)];
    if (pivot.empty()) break;
    on_pivot(row.front().index);
    merged.resize(row.size() + pivot.size());
    const std::size_t n = merge_scaled(field, row.data() + 1, row.data() + row.size(), pivot.begin() + 1, pivot.end(),
                                       field.negated(row.front().coeff), merged.data(), [](std::int32_t) { return true; });
    merged.resize(n);
    std::swap(row, merged);
    stop.tick(pivot.size());
  }
}

}  // namespace ibp
