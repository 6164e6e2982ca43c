#include "echelon.hpp"

#include <algorithm>
#include <functional>

#include "index_map.hpp"
#include "dense_row.hpp"

namespace ibp {

namespace {

struct PivotSlot {
  std::size_t start = 0;
  std::uint32_t len = 0;  // 0: no pivot for this index yet
  ModInt inverse;         // inverse of the leading coefficient
};

}  // namespace

std::vector<PivotRow> echelon_rows(std::vector<Block> blocks, ElimStats* stats, Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Block& b : blocks)
      for (const Equation& eq : b.equations)
        for (const Term& t : eq) visit(t.index);
  });

  std::vector<PivotSlot> slots(map.size);
  std::vector<Term> pivot_terms;
  auto add_pivot = [&](std::uint32_t key, const Term* first, std::size_t n) {
    slots[key] = {pivot_terms.size(), static_cast<std::uint32_t>(n), first->coeff.inverse()};
    pivot_terms.insert(pivot_terms.end(), first, first + n);
  };

  DenseRow dense(map.size);
  std::vector<Term> gathered;

  // The first equation of every block is its pivot, exactly as given. The
  // other equations are then reduced one by one, simplest blocks (largest
  // keys) first, so that the pivots they meet are mostly in place already.
  std::vector<Equation> rest;
  for (Block& block : blocks) {
    Equation& first = block.equations.front();
    renumber(first, [&](std::int32_t i) { return map.rank(i); });
    add_pivot(static_cast<std::uint32_t>(first.front().index), first.data(), first.size());
    for (std::size_t i = 1; i < block.equations.size(); ++i) rest.push_back(std::move(block.equations[i]));
    block.equations = {};
  }
  for (Equation& eq : rest) {
    // Its leading index is its block's key, which has a pivot.
    renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    stop->tick(eq.size());
    dense.load(eq);
    eq = {};
    std::uint64_t adds = 0;
    std::int32_t lead = 0;
    ModInt coeff;
    while (dense.pop_lead(lead, coeff)) {
      const auto c = static_cast<std::uint32_t>(lead);
      const PivotSlot& slot = slots[c];
      if (slot.len == 0) {
        // Leads with an index that has no pivot: it becomes that pivot,
        // scaled to leading coefficient 1.
        dense.extract(lead, coeff, gathered);
        make_monic(gathered);
        add_pivot(c, gathered.data(), gathered.size());
        break;
      }
      const Term* pivot = pivot_terms.data() + slot.start;
      stop->tick(slot.len);
      dense.add(pivot + 1, pivot + slot.len, static_cast<std::uint64_t>((-(coeff * slot.inverse)).value));
      if (stats) {
        stats->mul_adds += slot.len - 1;
        stats->eliminations += 1;
      }
      if (++adds == kAddsBeforeReduce) {
        // Rare: reduce every pending entry once.
        dense.reduce_from(c);
        adds = 0;
      }
    }
  }
  blocks = {};

  std::vector<PivotRow> rows;
  for (std::uint32_t key = map.size; key-- > 0;) {
    const PivotSlot& slot = slots[key];
    if (slot.len == 0) continue;
    const Term* first = pivot_terms.data() + slot.start;
    Equation eq(first, first + slot.len);
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(key), std::move(eq)});
  }
  return rows;
}

}  // namespace ibp
