#include "solve.hpp"

#include <iostream>

#include "backward.hpp"
#include "blocks.hpp"
#include "direct_path.hpp"
#include "echelon_form.hpp"
#include "sweeps.hpp"

namespace ibp {

namespace {

// The staged path: grouping, echelon form, back substitution. The reduced
// rows depend only on the pivots, the row space and the rows that enter
// their blocks unreduced, which the row-by-row echelon form shares with the
// sweeps. The sweeps are run where their progress lines are asked for;
// otherwise the cheaper row-by-row pass does the same job.
FlatRows staged_path(System equations, bool verbose, ElimStats* stats) {
  std::vector<Block> blocks = group_blocks(to_equations(equations));
  equations = {};
  if (verbose)
    std::cout << "Performing forward elimination on " << blocks.size() << " blocks...\n"
              << std::flush;
  std::vector<PivotRow> rows = verbose ? forward_eliminate(std::move(blocks), verbose, stats)
                                       : echelon_form(std::move(blocks), stats);
  if (verbose)
    std::cout << "\nPerforming back substitution on " << rows.size() << " rows...\n"
              << std::flush;
  return to_flat_rows(back_substitute(std::move(rows), verbose, stats));
}

}  // namespace

FlatRows solve_system(System equations, bool verbose, ElimStats* stats) {
  // Without progress lines the result is computed directly when the rows
  // stay short, as they do for IBP systems; past a small multiple of the
  // system's size in work, the staged path takes over.
  if (!verbose) {
    if (auto rows = reduce_directly(equations, direct_work_budget(equations), stats)) return std::move(*rows);
  }
  return staged_path(std::move(equations), verbose, stats);
}

}  // namespace ibp
