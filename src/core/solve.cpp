#include "solve.hpp"

#include <limits>
#include <string>

#include "backward.hpp"
#include "blocks.hpp"
#include "direct_path.hpp"
#include "echelon_form.hpp"
#include "progress.hpp"
#include "sweeps.hpp"

namespace ibp {

namespace {

// The staged path: grouping, echelon form, back substitution. The reduced
// rows depend only on the pivots, the row space and the rows that enter
// their blocks unreduced, which the row-by-row echelon form shares with the
// sweeps. The sweeps are run where their progress lines are asked for;
// otherwise the cheaper row-by-row pass does the same job.
FlatRows staged_path(System equations, bool verbose, ElimStats* stats, Interrupt* interrupt) {
  std::vector<Block> blocks = group_blocks(to_equations(equations));
  equations = {};
  // A header that cannot be written ends the call's progress lines; the
  // path stays the one that writes them.
  bool lines = verbose;
  if (lines)
    lines = write_output("Performing forward elimination on " + std::to_string(blocks.size()) +
                         " blocks...\n");
  std::vector<PivotRow> rows =
      verbose ? forward_eliminate(std::move(blocks), lines, stats, default_threads(), interrupt)
              : echelon_form(std::move(blocks), stats, interrupt);
  if (lines)
    lines = write_output("\nPerforming back substitution on " + std::to_string(rows.size()) + " rows...\n");
  return to_flat_rows(back_substitute(std::move(rows), lines, stats, interrupt));
}

}  // namespace

FlatRows solve_system(System equations, bool verbose, ElimStats* stats, Interrupt* interrupt) {
  // Without progress lines the result is computed directly when the rows
  // stay short, as they do for IBP systems; past a small multiple of the
  // system's size in work, the fill path takes over. Only a system too
  // large for 32-bit numbering comes back for the staged path.
  if (!verbose) {
    if (auto rows = reduce_directly(equations, std::numeric_limits<std::uint64_t>::max(), stats, interrupt))
      return std::move(*rows);
  }
  return staged_path(std::move(equations), verbose, stats, interrupt);
}

}  // namespace ibp
