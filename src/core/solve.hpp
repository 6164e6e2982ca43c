// The whole reduction in one call: the native entry of `solve_ibps`.
#pragma once

#include <vector>

#include "eliminate.hpp"
#include "field.hpp"
#include "interrupt.hpp"

namespace ibp {

// Block grouping, forward elimination and back substitution of a system in
// field form (or the same rows computed directly, without progress lines).
// With `verbose`, writes a header before each of the two eliminations and
// their progress lines.
FlatRows solve_system(System equations, bool verbose, ElimStats* stats = nullptr,
                      Interrupt* interrupt = nullptr);

}  // namespace ibp
