// The fill path: the reduced rows of a system whose elimination fills in,
// where the direct path's habit of keeping every row fully reduced costs
// too much. The direct path hands over to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "direct_path.hpp"
#include "elim_stats.hpp"
#include "field.hpp"
#include "field_ops.hpp"
#include "index_map.hpp"
#include "interrupt.hpp"

namespace ibp {

// The same rows as reduce_directly gives (the reduced row echelon form,
// smallest index first, scaled as `scales` says), in descending pivot
// order, computed in three steps:
//
// 1. Sparse elimination column by column, smallest first. Of the rows that
//    lead with a column, the shortest becomes its pivot row, with no
//    arithmetic at all where it is the only one (a structural pivot); the
//    column is eliminated from the others, which then lead further on.
// 2. Once the rows not yet pivots fill the columns still to come densely
//    enough (`kDenseFrom`), and such a block takes at most `dense_memory`
//    bytes, that part moves into a DenseBlock and is reduced there; a block
//    that does not fit (or whose memory cannot be had) leaves the
//    elimination sparse, until a smaller one fits or to the end.
// 3. Back substitution from the last pivot to the first: each pivot row is
//    reduced in one pass by the already reduced rows of the pivots it holds,
//    which hold no pivot but their own.
//
// `map` numbers the indices of `equations`; the equations are released
// before the result is made.
template <class F>
BasicFlatRows<typename F::Element> reduce_by_fill(BasicSystem<typename F::Element>& equations, const IndexMap& map,
                                                  const F& field, Scales scales, ElimStats* stats,
                                                  Interrupt& stop, std::size_t dense_memory);

// The memory a dense block may take: half of what the system can still
// hand out, so that the rest of the call and the result have room.
std::size_t dense_memory_allowed();

// The density of the part still to be eliminated (its terms over rows times
// columns) from which it moves into a dense block, as measured on random
// systems (docs/performance.md).
inline constexpr double kDenseFrom = 0.25;

}  // namespace ibp
