// Back substitution over pivot rows, and the native entry of `gauss_bwd_elim`.
#pragma once

#include <vector>

#include "eliminate.hpp"
#include "field.hpp"
#include "interrupt.hpp"

namespace ibp {

// Reduces every row by all rows before it, in order: row k is offered to
// rows 0..k-1 in ascending order, and each row i whose pivot the working row
// holds at that moment eliminates it. A row that was reduced at least once
// ends with leading coefficient 1; a row that nothing reduced is returned
// exactly as given. Throws MissingPivot ("map::at", with the row's position)
// when a row must be eliminated by a row whose equation lacks its own pivot. With `verbose`,
// writes one "Rows solved" line per row.
std::vector<PivotRow> back_substitute(std::vector<PivotRow> rows, bool verbose,
                                      ElimStats* stats = nullptr, Interrupt* interrupt = nullptr);

std::vector<PivotRow> gauss_bwd_elim(std::vector<PlainRow> rows, bool verbose,
                                     Interrupt* interrupt = nullptr);

}  // namespace ibp
