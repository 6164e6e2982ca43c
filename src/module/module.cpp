// The Python module: its docstring and its function table.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backward.hpp"
#include "blocks.hpp"
#include "casters.hpp"
#include "eliminate.hpp"
#include "forward.hpp"
#include "refusals.hpp"
#include "interrupt.hpp"
#include "solve.hpp"

using ibp_module::fresh;

namespace {

// Runs the signal handlers that are due from a thread that released the
// interpreter: takes it back for as long as that takes, and throws what a
// handler raised. The exception carries the Python error through the native
// code (which frees what it holds as it unwinds) to the caller.
void poll_released(void*) {
  const pybind11::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Work on at least this many terms runs with the interpreter released: for
// less, letting other threads in would cost more than it gains, since
// taking the interpreter back waits for the thread that holds it to let go.
constexpr std::size_t kReleaseTerms = std::size_t{1} << 14;

// Runs work(interrupt) on native data, with the interpreter released when
// `terms` is large, checking for signals as it goes on the main thread (the
// only one that handles them).
template <class Work>
auto native(std::size_t terms, Work work) {
  const bool release = terms >= kReleaseTerms;
  ibp::Interrupt::Poll poll = nullptr;
  if (_PyOS_IsMainThread()) poll = release ? &poll_released : &ibp_module::poll_held;
  ibp::Interrupt interrupt(poll, nullptr);
  if (!release) return work(&interrupt);
  const pybind11::gil_scoped_release unlocked;
  return work(&interrupt);
}

std::size_t terms_of(const std::vector<ibp::PlainEquation>& eqs) {
  std::size_t n = 0;
  for (const ibp::PlainEquation& eq : eqs) n += eq.terms.size();
  return n;
}

}  // namespace

PYBIND11_MODULE(ibp_solver_num, m) {
  m.doc() = "IBP solver using finite fields";
  m.def(
      "ibps_to_blocks",
      [](std::vector<ibp::PlainEquation> eqs) {
        const std::size_t terms = terms_of(eqs);
        return fresh(native(terms, [&](ibp::Interrupt*) { return ibp::ibps_to_blocks(std::move(eqs)); }));
      },
      "Groups IBP equations");
  m.def(
      "replace_sint",
      [](std::int32_t var, std::vector<ibp::PlainEquation> eqs) {
        const std::size_t terms = terms_of(eqs);
        return fresh(native(terms, [&](ibp::Interrupt* interrupt) {
          return ibp::replace_sint(var, std::move(eqs), interrupt);
        }));
      },
      "Replaces variables in the IBP system");
  m.def(
      "gauss_fwd_elim",
      [](std::vector<ibp::PlainBlock> blocks, bool verbose) {
        std::size_t terms = 0;
        for (const ibp::PlainBlock& block : blocks) terms += terms_of(block.second);
        return fresh(native(terms, [&](ibp::Interrupt* interrupt) {
          return ibp::gauss_fwd_elim(std::move(blocks), verbose, interrupt);
        }));
      },
      "Gauss forward elimination");
  m.def(
      "gauss_bwd_elim",
      [](std::vector<ibp::PlainRow> rows, bool verbose) {
        std::size_t terms = 0;
        for (const ibp::PlainRow& row : rows) terms += row.second.terms.size();
        return fresh(native(terms, [&](ibp::Interrupt* interrupt) {
          return ibp::gauss_bwd_elim(std::move(rows), verbose, interrupt);
        }));
      },
      "Gauss backward elimination");
  m.def(
      "solve_ibps",
      [](ibp::System eqs, bool verbose) {
        const std::size_t terms = eqs.terms.size();
        return fresh(native(terms, [&](ibp::Interrupt* interrupt) {
          return ibp::solve_system(std::move(eqs), verbose, nullptr, interrupt);
        }));
      },
      "Solves IBP system");
  // After all functions are registered: refusals and a missing pivot row
  // come with a note that says where.
  ibp_module::explain_errors(m);
}
