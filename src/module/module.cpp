// The Python module: its docstring and its table of functions. Each function
// reads its arguments through casters.hpp, runs the solver through native()
// (released_calls.hpp) and writes its result with the collector paused;
// every call enters through dispatch.hpp.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "backward.hpp"
#include "blocks.hpp"
#include "casters.hpp"
#include "dispatch.hpp"
#include "eliminate.hpp"
#include "error_notes.hpp"
#include "refusal_record.hpp"
#include "released_calls.hpp"
#include "solve.hpp"
#include "sweeps.hpp"

using ibp::Interrupt;
using ibp_module::native;
using ibp_module::terms_of;

namespace {

// The module's five functions, in the order they are registered below: the
// name of each and the names its refusal notes give its arguments (the
// integer argument, if any, and the one holding the equations). The entry of
// each call (dispatch.hpp) and the notes (error_notes.hpp) read them here.
constexpr std::array<ibp_module::ArgumentNames, 5> kFunctions = {{
    {"ibps_to_blocks", nullptr, "equations"},
    {"replace_sint", "index", "equations"},
    {"gauss_fwd_elim", nullptr, "blocks"},
    {"gauss_bwd_elim", nullptr, "rows"},
    {"solve_ibps", nullptr, "equations"},
}};

}  // namespace

PYBIND11_MODULE(ibp_solver_num, m) {
  m.doc() = "IBP solver using finite fields";
  m.def(
      kFunctions[0].function,
      [](std::vector<ibp::PlainEquation> eqs) {
        return native(terms_of(eqs), [&](Interrupt*) { return ibp::ibps_to_blocks(std::move(eqs)); });
      },
      "Groups IBP equations");
  m.def(
      kFunctions[1].function,
      [](std::int32_t var, std::vector<ibp::PlainEquation> eqs) {
        return native(terms_of(eqs), [&](Interrupt* i) { return ibp::replace_sint(var, std::move(eqs), i); });
      },
      "Replaces variables in the IBP system");
  m.def(
      kFunctions[2].function,
      [](std::vector<ibp::PlainBlock> blocks, bool verbose) {
        return native(terms_of(blocks),
                      [&](Interrupt* i) { return ibp::gauss_fwd_elim(std::move(blocks), verbose, i); });
      },
      "Gauss forward elimination");
  m.def(
      kFunctions[3].function,
      [](std::vector<ibp::PlainRow> rows, bool verbose) {
        return native(terms_of(rows),
                      [&](Interrupt* i) { return ibp::gauss_bwd_elim(std::move(rows), verbose, i); });
      },
      "Gauss backward elimination");
  m.def(
      kFunctions[4].function,
      [](ibp::System eqs, bool verbose) {
        return native(terms_of(eqs),
                      [&](Interrupt* i) { return ibp::solve_system(std::move(eqs), verbose, nullptr, i); });
      },
      "Solves IBP system");
  // After all functions are registered: each call enters through the wrapper
  // that says the thread setting and explains refusals, and a missing pivot
  // row comes with a note that says where.
  ibp_module::translate_missing_pivot();
  ibp_module::wrap_dispatch<kFunctions>(m);
}
