// The Python module: its docstring and its function table.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "backward.hpp"
#include "blocks.hpp"
#include "eliminate.hpp"
#include "forward.hpp"
#include "solve.hpp"

PYBIND11_MODULE(ibp_solver_num, m) {
  m.doc() = "IBP solver using finite fields";
  m.def("ibps_to_blocks", &ibp::ibps_to_blocks, "Groups IBP equations");
  m.def("replace_sint", &ibp::replace_sint, "Replaces variables in the IBP system");
  m.def("gauss_fwd_elim", &ibp::gauss_fwd_elim, "Gauss forward elimination");
  m.def("gauss_bwd_elim", &ibp::gauss_bwd_elim, "Gauss backward elimination");
  m.def("solve_ibps", &ibp::solve_ibps, "Solves IBP system");
}
