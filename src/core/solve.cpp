#include "solve.hpp"

#include <iostream>

#include "backward.hpp"
#include "blocks.hpp"
#include "forward.hpp"

namespace ibp {

std::vector<PivotRow> solve_system(std::vector<Equation> equations, bool verbose,
                                   ElimStats* stats) {
  std::vector<Block> blocks = group_blocks(std::move(equations));
  equations = {};
  if (verbose)
    std::cout << "Performing forward elimination on " << blocks.size() << " blocks...\n"
              << std::flush;
  std::vector<PivotRow> rows = forward_eliminate(std::move(blocks), verbose, stats);
  if (verbose)
    std::cout << "\nPerforming back substitution on " << rows.size() << " rows...\n"
              << std::flush;
  return back_substitute(std::move(rows), verbose, stats);
}

std::vector<PlainRow> solve_ibps(std::vector<PlainEquation> equations, bool verbose) {
  return to_plain_rows(solve_system(to_field_form(std::move(equations)), verbose));
}

}  // namespace ibp
