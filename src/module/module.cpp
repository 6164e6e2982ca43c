// The Python module: its docstring and its function table.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "backward.hpp"
#include "blocks.hpp"
#include "casters.hpp"
#include "eliminate.hpp"
#include "forward.hpp"
#include "refusals.hpp"
#include "solve.hpp"

using ibp_module::fresh;

PYBIND11_MODULE(ibp_solver_num, m) {
  m.doc() = "IBP solver using finite fields";
  m.def(
      "ibps_to_blocks",
      [](std::vector<ibp::PlainEquation> eqs) { return fresh(ibp::ibps_to_blocks(std::move(eqs))); },
      "Groups IBP equations");
  m.def(
      "replace_sint",
      [](std::int32_t var, std::vector<ibp::PlainEquation> eqs) {
        return fresh(ibp::replace_sint(var, std::move(eqs)));
      },
      "Replaces variables in the IBP system");
  m.def(
      "gauss_fwd_elim",
      [](std::vector<ibp::PlainBlock> blocks, bool verbose) {
        return fresh(ibp::gauss_fwd_elim(std::move(blocks), verbose));
      },
      "Gauss forward elimination");
  m.def(
      "gauss_bwd_elim",
      [](std::vector<ibp::PlainRow> rows, bool verbose) {
        return fresh(ibp::gauss_bwd_elim(std::move(rows), verbose));
      },
      "Gauss backward elimination");
  m.def(
      "solve_ibps",
      [](ibp::System eqs, bool verbose) {
        return fresh(ibp::solve_system(std::move(eqs), verbose));
      },
      "Solves IBP system");
  // After all functions are registered: refusals and a missing pivot row
  // come with a note that says where.
  ibp_module::explain_errors(m);
}
