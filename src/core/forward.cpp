#include "forward.hpp"

#include <algorithm>
#include <functional>
#include <iostream>

#include "index_map.hpp"
#include "progress.hpp"

namespace ibp {

namespace {

// The first sweep visits the caller's blocks in the caller's order; their
// keys need not be leading indices and may repeat, so it follows the general
// rule: pivot first into the pool, then every other equation reduced on the
// block's key (or passed on unchanged when it lacks that key).
std::int64_t first_sweep(std::vector<Block>& blocks, std::vector<Equation>& pool,
                         ElimStats* stats) {
  std::int64_t busy = 0;
  Equation scratch;
  for (Block& block : blocks) {
    auto& eqs = block.equations;
    if (eqs.empty()) continue;
    if (eqs.size() >= 2) {
      ++busy;
      for (std::size_t i = 1; i < eqs.size(); ++i)
        eliminate_in_place(block.key, eqs[0], eqs[i], scratch, stats);
    }
    for (Equation& eq : eqs) pool.push_back(std::move(eq));
    eqs = {};
  }
  return busy;
}

}  // namespace

namespace {

// A non-pivot equation waiting in block `key`: its terms lie in the sweep's
// term store at [start, start + len).
struct Pending {
  std::uint32_t key;
  std::uint32_t len;
  std::size_t start;
};

// The pivots of all blocks, stored back to back. A block has a pivot once an
// equation has entered it, and keeps it to the end.
struct PivotStore {
  std::vector<Term> terms;
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> len;  // 0: the block has no pivot yet
  std::vector<ModInt> inverse;     // inverse of the pivot's leading coefficient

  explicit PivotStore(std::uint32_t blocks) : start(blocks), len(blocks, 0), inverse(blocks) {}

  bool has(std::uint32_t key) const { return len[key] != 0; }

  // Makes terms [first, first + n) the pivot of `key`; with `normalise`, the
  // copy is scaled to leading coefficient 1.
  void add(std::uint32_t key, const Term* first, std::size_t n, bool normalise) {
    start[key] = terms.size();
    len[key] = static_cast<std::uint32_t>(n);
    const ModInt inv = first->coeff.inverse();
    if (normalise && first->coeff.value != 1) {
      for (std::size_t i = 0; i < n; ++i) terms.push_back({first[i].index, first[i].coeff * inv});
      inverse[key] = ModInt(1);
    } else {
      terms.insert(terms.end(), first, first + n);
      inverse[key] = inv;
    }
  }
};

}  // namespace

std::vector<PivotRow> forward_eliminate(std::vector<Block> blocks, bool verbose,
                                        ElimStats* stats) {
  const std::int64_t initial_blocks = static_cast<std::int64_t>(blocks.size());

  std::vector<Equation> pool;
  std::int64_t busy = first_sweep(blocks, pool, stats);
  blocks = {};
  if (verbose) write_counter("Blocks left: ", busy, initial_blocks);

  // From here on every block is keyed by the leading index of its equations
  // and addressed by the rank of that index. Ranks keep the order of the
  // indices, so every comparison comes out as on the indices themselves.
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Equation& eq : pool)
      for (const Term& t : eq) visit(t.index);
  });

  // Regrouping the pool: the first equation to enter a block is its pivot,
  // the others wait in pool order.
  PivotStore pivots(map.size);
  std::vector<Term> waiting_terms, next_terms;
  std::vector<Pending> waiting, next;
  {
    std::size_t total = 0;
    for (const Equation& eq : pool) total += eq.size();
    pivots.terms.reserve(total);
  }
  for (Equation& eq : pool) {
    if (eq.empty()) continue;
    renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    const auto key = static_cast<std::uint32_t>(eq.front().index);
    if (!pivots.has(key)) {
      pivots.add(key, eq.data(), eq.size(), false);
    } else {
      next.push_back({key, static_cast<std::uint32_t>(eq.size()), next_terms.size()});
      next_terms.insert(next_terms.end(), eq.begin(), eq.end());
    }
    eq = {};
  }
  pool = {};

  // Each later sweep visits the blocks that hold waiting equations, from the
  // largest key down. A reduced equation leads with an index larger than its
  // block's key, so it joins a block this sweep has already visited: behind
  // that block's pivot and behind what larger blocks sent there, which is
  // where regrouping the whole pool would put it. Production order is the
  // order of `start`, so sorting by (key descending, start) yields every
  // block's equations in regrouping order.
  //
  // Waiting equations are kept unscaled: scaling changes no zero pattern and
  // no later result, so an equation is scaled to leading coefficient 1 only
  // when it becomes a pivot (one inverse per pivot, not per elimination).
  bool again = busy > 0 || !next.empty();
  while (again) {
    waiting.swap(next);
    waiting_terms.swap(next_terms);
    next.clear();
    next_terms.clear();
    std::sort(waiting.begin(), waiting.end(), [](const Pending& a, const Pending& b) {
      return a.key != b.key ? a.key > b.key : a.start < b.start;
    });
    busy = 0;
    for (std::size_t i = 0; i < waiting.size();) {
      const std::uint32_t key = waiting[i].key;
      ++busy;
      for (; i < waiting.size() && waiting[i].key == key; ++i) {
        const Term* row = waiting_terms.data() + waiting[i].start;
        const std::size_t rn = waiting[i].len;
        // The pivot store may grow below, so its address is read per row.
        const Term* pivot = pivots.terms.data() + pivots.start[key];
        const std::size_t qn = pivots.len[key];
        const std::size_t out = next_terms.size();
        next_terms.resize(out + rn + qn);
        const std::size_t n =
            subtract_multiple(row, rn, row->coeff * pivots.inverse[key], pivot, qn,
                              static_cast<std::int32_t>(key), next_terms.data() + out);
        next_terms.resize(out + n);
        if (stats) {
          stats->mul_adds += qn - 1;
          stats->eliminations += 1;
        }
        if (n == 0) continue;  // cancelled completely: 0 = 0 belongs to no block
        const auto lead = static_cast<std::uint32_t>(next_terms[out].index);
        if (!pivots.has(lead)) {
          pivots.add(lead, next_terms.data() + out, n, true);
          next_terms.resize(out);
        } else {
          next.push_back({lead, static_cast<std::uint32_t>(n), out});
        }
      }
    }
    if (verbose) write_counter("Blocks left: ", busy, initial_blocks);
    again = busy > 0;
  }
  waiting = {};
  waiting_terms = {};
  next_terms = {};

  std::vector<PivotRow> rows;
  for (std::uint32_t key = map.size; key-- > 0;) {
    if (!pivots.has(key)) continue;
    const Term* first = pivots.terms.data() + pivots.start[key];
    Equation eq(first, first + pivots.len[key]);
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(key), std::move(eq)});
  }
  if (verbose) std::cout << '\n' << std::flush;
  return rows;
}

std::vector<PlainRow> gauss_fwd_elim(std::vector<PlainBlock> blocks, bool verbose) {
  std::vector<Block> field_blocks;
  field_blocks.reserve(blocks.size());
  for (auto& [key, eqs] : blocks) field_blocks.push_back({key, to_field_form(std::move(eqs))});
  blocks = {};
  return to_plain_rows(forward_eliminate(std::move(field_blocks), verbose));
}

}  // namespace ibp
