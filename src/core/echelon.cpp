#include "echelon.hpp"

#include <algorithm>
#include <functional>

#include "index_map.hpp"
#include "index_set.hpp"

namespace ibp {

namespace {

constexpr std::uint64_t P = kModulus;

struct PivotSlot {
  std::size_t start = 0;
  std::uint32_t len = 0;  // 0: no pivot for this index yet
  ModInt inverse;         // inverse of the leading coefficient
};

}  // namespace

std::vector<PivotRow> echelon_rows(std::vector<Block> blocks, ElimStats* stats) {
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

  std::vector<std::uint64_t> acc(map.size, 0);
  IndexSet pending(map.size);  // indices of the row being reduced, not yet visited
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
    for (const Term& t : eq) {
      const auto r = static_cast<std::uint32_t>(t.index);
      acc[r] = static_cast<std::uint64_t>(t.coeff.value);
      pending.insert(r);
    }
    eq = {};
    std::uint64_t adds = 0;
    while (!pending.empty()) {
      const std::uint32_t c = pending.pop_min();
      const std::uint64_t a = acc[c] % P;
      if (a == 0) continue;
      const PivotSlot& slot = slots[c];
      if (slot.len == 0) {
        // Leads with an index that has no pivot: it becomes that pivot,
        // scaled to leading coefficient 1. The indices still pending are
        // the rest of the row; those below c are zero.
        const ModInt inv = ModInt::raw(static_cast<std::uint32_t>(a)).inverse();
        gathered.clear();
        gathered.push_back({static_cast<std::int32_t>(c), ModInt(1)});
        while (!pending.empty()) {
          const std::uint32_t r = pending.pop_min();
          const std::uint64_t v = acc[r] % P;
          if (v != 0)
            gathered.push_back({static_cast<std::int32_t>(r),
                                ModInt::raw(static_cast<std::uint32_t>(v)) * inv});
        }
        add_pivot(c, gathered.data(), gathered.size());
        break;
      }
      const std::uint64_t neg_f = static_cast<std::uint64_t>(
          (-(ModInt::raw(static_cast<std::uint32_t>(a)) * slot.inverse)).value);
      const Term* pivot = pivot_terms.data() + slot.start;
      for (std::uint32_t i = 1; i < slot.len; ++i) {
        const auto r = static_cast<std::uint32_t>(pivot[i].index);
        const std::uint64_t prod = neg_f * static_cast<std::uint64_t>(pivot[i].coeff.value);
        if (pending.contains(r)) {
          acc[r] += prod;
        } else {
          acc[r] = prod;
          pending.insert(r);
        }
      }
      if (stats) {
        stats->mul_adds += slot.len - 1;
        stats->eliminations += 1;
      }
      if (++adds == kAddsBeforeReduce) {
        // Rare: reduce every pending entry once.
        for (std::uint32_t r = c; r < map.size; ++r)
          if (pending.contains(r)) acc[r] %= P;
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
