// The direct path: the reduced rows of a whole system computed directly, for
// when only the final result of forward elimination and back substitution
// matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "elim_stats.hpp"
#include "field.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"

namespace ibp {

// The rows that grouping, forward elimination and back substitution give for
// `equations`, in descending pivot order, computed without the intermediate
// echelon form.
//
// Those rows are the reduced row echelon form of the system (smallest index
// first), each row scaled by 1 except in one case: the row of pivot p keeps
// the leading coefficient of the first equation that leads with p when that
// equation holds no other pivot, because then neither elimination touches it.
//
// The pivot rows are kept fully reduced while equations arrive: an equation
// is reduced by the pivot rows of the pivots it holds (one pass, since those
// rows hold no other pivot); if anything is left, it becomes the row of its
// leading index, which is then eliminated from the earlier rows that hold
// it. Rows of IBP systems stay short this way: they are expressed
// through integrals that are not yet pivots, which end as master integrals.
//
// Where rows fill in (dense random systems), keeping them reduced costs more
// than eliminating column by column: once the field multiply-adds exceed
// `fill_work_bound` of the system's terms, the fill path (fill_path.hpp:
// structural pivots, sparse elimination, a dense block once the rest has
// filled in, back substitution) computes the same rows from the equations
// instead. If `budget` is no larger than that bound, this gives up once the
// multiply-adds exceed `budget` and returns nothing, and `equations` is
// left as it was. When it succeeds, `equations` is released (left empty)
// before the result is assembled, so that the two are never held together
// in full.
std::optional<FlatRows> reduce_directly(System& equations, std::uint64_t budget, ElimStats* stats = nullptr,
                                        Interrupt* interrupt = nullptr);

// How the rows are scaled: as the staged path leaves them (the exception
// above), or every row to leading coefficient 1.
enum class Scales { as_staged, monic };

// The same over any field of field_ops.hpp (instantiated for both):
// equations in that field's elements, rows scaled as `scales` says.
//
// With `origins`, the rows are always those of the direct path (up to
// `budget`), and `origins` is set to the equation (its position in `equations`)
// whose residue made each row, in the rows' order. Each row is a combination
// of its origin and of rows whose pivots that origin held or that were
// eliminated from it, so the origins of the rows a set of integrals reaches
// span those rows: the equations a chosen set of rows needs.
template <class F>
std::optional<BasicFlatRows<typename F::Element>> reduce_directly(BasicSystem<typename F::Element>& equations,
                                                                  const F& field, std::uint64_t budget,
                                                                  Scales scales, ElimStats* stats = nullptr,
                                                                  Interrupt* interrupt = nullptr,
                                                                  std::vector<std::uint32_t>* origins = nullptr);

// The work after which keeping every row reduced costs more than the fill
// path (or, for `solve_ibps` with progress lines, the staged path): a small
// multiple of the system's number of terms.
std::uint64_t fill_work_bound(std::size_t terms);
std::uint64_t direct_work_budget(const System& equations);

}  // namespace ibp
