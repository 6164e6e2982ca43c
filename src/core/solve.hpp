// The whole reduction in one call, and the native entry of `solve_ibps`.
#pragma once

#include <vector>

#include "eliminate.hpp"
#include "field.hpp"

namespace ibp {

// Field form, block grouping, forward elimination and back substitution.
// With `verbose`, writes a header before each of the two eliminations and
// their progress lines.
std::vector<PivotRow> solve_system(std::vector<Equation> equations, bool verbose,
                                   ElimStats* stats = nullptr);

std::vector<PlainRow> solve_ibps(std::vector<PlainEquation> equations, bool verbose);

}  // namespace ibp
