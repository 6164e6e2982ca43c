// The Python module: its docstring and its function table. Each function
// reads its arguments through casters.hpp, runs the solver through native()
// (released_calls.hpp) and writes its result with the collector paused.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "backward.hpp"
#include "blocks.hpp"
#include "casters.hpp"
#include "eliminate.hpp"
#include "error_notes.hpp"
#include "sweeps.hpp"
#include "released_calls.hpp"
#include "solve.hpp"

using ibp::Interrupt;
using ibp_module::native;
using ibp_module::terms_of;

PYBIND11_MODULE(ibp_solver_num, m) {
  m.doc() = "IBP solver using finite fields";
  m.def(
      "ibps_to_blocks",
      [](std::vector<ibp::PlainEquation> eqs) {
        return native(terms_of(eqs), [&](Interrupt*) { return ibp::ibps_to_blocks(std::move(eqs)); });
      },
      "Groups IBP equations");
  m.def(
      "replace_sint",
      [](std::int32_t var, std::vector<ibp::PlainEquation> eqs) {
        return native(terms_of(eqs), [&](Interrupt* i) { return ibp::replace_sint(var, std::move(eqs), i); });
      },
      "Replaces variables in the IBP system");
  m.def(
      "gauss_fwd_elim",
      [](std::vector<ibp::PlainBlock> blocks, bool verbose) {
        return native(terms_of(blocks),
                      [&](Interrupt* i) { return ibp::gauss_fwd_elim(std::move(blocks), verbose, i); });
      },
      "Gauss forward elimination");
  m.def(
      "gauss_bwd_elim",
      [](std::vector<ibp::PlainRow> rows, bool verbose) {
        return native(terms_of(rows),
                      [&](Interrupt* i) { return ibp::gauss_bwd_elim(std::move(rows), verbose, i); });
      },
      "Gauss backward elimination");
  m.def(
      "solve_ibps",
      [](ibp::System eqs, bool verbose) {
        return native(terms_of(eqs),
                      [&](Interrupt* i) { return ibp::solve_system(std::move(eqs), verbose, nullptr, i); });
      },
      "Solves IBP system");
  // After all functions are registered: refusals and a missing pivot row
  // come with a note that says where.
  ibp_module::explain_errors(m);
}
