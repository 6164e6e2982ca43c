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

std::vector<PivotRow> forward_eliminate(std::vector<Block> blocks, bool verbose,
                                        ElimStats* stats) {
  const std::int64_t initial_blocks = static_cast<std::int64_t>(blocks.size());

  std::vector<Equation> pool;
  std::int64_t busy = first_sweep(blocks, pool, stats);
  blocks = {};
  if (verbose) write_counter("Blocks left: ", busy, initial_blocks);

  // From here on every block is keyed by the leading index of its equations,
  // and blocks live in a table indexed by the rank of that index. Ranks keep
  // the order of the indices, so every comparison comes out as on indices.
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Equation& eq : pool)
      for (const Term& t : eq) visit(t.index);
  });
  for (Equation& eq : pool) renumber(eq, [&](std::int32_t i) { return map.rank(i); });

  // Regrouping keeps pool order inside each block. Blocks that end up with two
  // or more equations are the only ones the next sweep has to visit.
  std::vector<std::vector<Equation>> table(map.size);
  std::vector<std::uint32_t> crowded;
  auto regroup = [&](Equation&& eq) {
    auto& block = table[static_cast<std::uint32_t>(eq.front().index)];
    block.push_back(std::move(eq));
    if (block.size() == 2) crowded.push_back(static_cast<std::uint32_t>(block.front().front().index));
  };
  for (Equation& eq : pool)
    if (!eq.empty()) regroup(std::move(eq));
  pool = {};

  // Later sweeps visit the crowded blocks from the largest key down. A reduced
  // equation leads with an index larger than its block's key, so it joins a
  // block that this sweep has already visited, behind that block's pivot and
  // behind what earlier (larger) blocks sent there: exactly where regrouping
  // the whole pool would put it.
  std::vector<std::uint32_t> sweep;
  Equation scratch;
  bool again = busy > 0 || !crowded.empty();
  while (again) {
    sweep.swap(crowded);
    crowded.clear();
    std::sort(sweep.begin(), sweep.end(), std::greater<>());
    for (std::uint32_t key : sweep) {
      auto& block = table[key];
      const Equation& pivot = block.front();
      const ModInt p = pivot.front().coeff;
      for (std::size_t i = 1; i < block.size(); ++i) {
        const Equation& row = block[i];
        combine_rows(row, row.front().coeff, pivot, p, static_cast<std::int32_t>(key), scratch,
                     stats);
        if (!scratch.empty()) regroup(Equation(scratch.begin(), scratch.end()));
      }
      block.resize(1);
    }
    if (verbose) write_counter("Blocks left: ", static_cast<std::int64_t>(sweep.size()),
                               initial_blocks);
    again = !sweep.empty();
  }

  std::vector<PivotRow> rows;
  for (std::uint32_t r = map.size; r-- > 0;) {
    if (table[r].empty()) continue;
    Equation eq = std::move(table[r].front());
    table[r] = {};
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(r), std::move(eq)});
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
