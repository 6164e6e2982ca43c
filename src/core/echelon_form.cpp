#include "echelon_form.hpp"

#include "dense_row.hpp"
#include "index_map.hpp"
#include "pivot_table.hpp"

namespace ibp {

namespace {

// The numbering of every index of the blocks.
IndexMap map_of(const std::vector<Block>& blocks) {
  return make_index_map([&](auto visit) {
    for (const Block& b : blocks)
      for (const Equation& eq : b.equations)
        for (const Term& t : eq) visit(t.index);
  });
}

// The first equation of every block becomes its pivot, exactly as given;
// returns the other equations, renumbered, simplest blocks (largest keys)
// first, so that the pivots they meet are mostly in place already.
std::vector<Equation> install_block_leads(std::vector<Block>& blocks, const IndexMap& map,
                                          PivotTable& pivots) {
  std::vector<Equation> rest;
  for (Block& block : blocks) {
    for (Equation& eq : block.equations) renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    const Equation& first = block.equations.front();
    pivots.install(first.data(), first.size());
    for (std::size_t i = 1; i < block.equations.size(); ++i) rest.push_back(std::move(block.equations[i]));
    block.equations = {};
  }
  return rest;
}

// Reduces one equation (whose leading index has a pivot) by the pivots in
// ascending order of the index they eliminate, until it cancels or leads
// with an index without a pivot, whose pivot it then becomes, scaled to
// leading coefficient 1.
// The equation is released once loaded.
void reduce_into_table(Equation& eq, DenseRow& dense, Equation& gathered, PivotTable& pivots,
                       ElimStats* stats, Interrupt& stop) {
  stop.tick(eq.size());
  dense.load(eq);
  eq = {};
  std::int32_t lead = 0;
  ModInt coeff;
  while (dense.pop_lead(lead, coeff)) {
    const Pivot pivot = pivots[static_cast<std::uint32_t>(lead)];
    if (pivot.empty()) {
      dense.extract(lead, coeff, gathered);
      pivots.install_monic(gathered.data(), gathered.size());
      return;
    }
    dense.add(pivot.tail(), pivot.end(), pivot.cancelling(coeff));
    count(stats, pivot.tail_length());
    stop.tick(pivot.length);
  }
}

}  // namespace

std::vector<PivotRow> echelon_form(std::vector<Block> blocks, ElimStats* stats, Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  const IndexMap map = map_of(blocks);
  PivotTable pivots(map.size);
  std::vector<Equation> rest = install_block_leads(blocks, map, pivots);
  blocks = {};
  DenseRow dense(map.size);
  Equation gathered;
  for (Equation& eq : rest) reduce_into_table(eq, dense, gathered, pivots, stats, *stop);
  return pivot_rows(pivots, map);
}

}  // namespace ibp
