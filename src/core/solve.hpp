// The whole reduction in one call, and the native entry of `solve_ibps`.
#pragma once

#include <vector>

#include "eliminate.hpp"
#include "field.hpp"

namespace ibp {

// Field form, block grouping, forward elimination and back substitution.
// With `verbose`, writes a header before each of the two eliminations and
// their progress lines.
std::vector<PivotRow> solve_system(System equations, bool verbose, ElimStats* stats = nullptr);

std::vector<PivotRow> solve_ibps(PlainSystem equations, bool verbose);

}  // namespace ibp
