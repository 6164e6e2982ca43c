// Which equations of a system a few target integrals' fully reduced rows are
// made of, found by following the rows that their elimination actually
// uses.
//
// The equations are eliminated in a given order to an echelon form: each
// equation's leading column is removed with the echelon row that already
// leads with it, until its lead is new, and it becomes the echelon row of
// that lead. An echelon row never changes once made, so it is exactly its
// equation less a multiple of each echelon row that removed one of its
// leading columns (every such multiple is non-zero: a lead is a non-zero
// term). A target's row is then reduced against the echelon form one column
// at a time, from its lead onwards: only the echelon rows of the columns
// whose running coefficient is non-zero when they are reached are used, so
// a column that cancels on the way costs nothing. The equations kept are
// those of the echelon rows that the targets' rows use, followed through
// the rows each of those used: they alone span every target's reduced row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"

namespace ibp {

template <class E>
struct TargetTrace {
  // The equations whose echelon rows the targets use, in the order they
  // were eliminated.
  std::vector<std::uint32_t> kept;
  // The leading columns of those echelon rows, ascending.
  std::vector<std::int32_t> pivots;
  // Per target, its fully reduced row (leading coefficient 1, no pivot
  // column of the whole echelon form but its own); empty for a target that
  // no echelon row leads with.
  BasicSystem<E> rows;
};

// The trace of `targets` (columns below `columns`) through the equations of
// `system` eliminated in `order` (equation numbers, each at most once;
// those left out are not used). Every equation's terms are sorted by column
// with no zero coefficient, as the direct path reads them.
template <class F>
TargetTrace<typename F::Element> trace_targets(const BasicSystem<typename F::Element>& system, std::size_t columns,
                                               const std::vector<std::uint32_t>& order,
                                               const std::vector<std::int32_t>& targets, const F& field,
                                               Interrupt* interrupt = nullptr);

}  // namespace ibp
