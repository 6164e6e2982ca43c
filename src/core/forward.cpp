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

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// Per block: its pivot (stored in the pivot store, scaled or not, with the
// inverse of its leading coefficient) and the list of equations waiting in it
// for the next sweep. Kept together because a reduction touches both.
struct Slot {
  std::size_t pivot_start = 0;
  std::uint32_t pivot_len = 0;  // 0: the block has no pivot yet
  ModInt inverse;
  std::uint32_t head = kNone;  // first waiting equation (index into the sweep's list)
  std::uint32_t tail = kNone;
};

// A waiting equation: its terms in the sweep's term store, and the next
// equation waiting in the same block.
struct Waiting {
  std::size_t start;
  std::uint32_t len;
  std::uint32_t next;
};

struct Blocks {
  std::vector<Slot> slots;
  std::vector<Term> pivot_terms;
  // Equations that wait for the coming sweep, in the order they entered
  // their blocks, and the blocks that hold any.
  std::vector<Waiting> waiting;
  std::vector<Term> waiting_terms;
  std::vector<std::uint32_t> crowded;

  explicit Blocks(std::uint32_t n) : slots(n) {}

  // An equation enters block `key`: the first one becomes its pivot, scaled
  // to leading coefficient 1 when `normalise` is set; later ones wait.
  void enter(std::uint32_t key, const Term* first, std::size_t n, bool normalise) {
    Slot& slot = slots[key];
    if (slot.pivot_len == 0) {
      slot.pivot_start = pivot_terms.size();
      slot.pivot_len = static_cast<std::uint32_t>(n);
      const ModInt inv = first->coeff.inverse();
      if (normalise && first->coeff.value != 1) {
        for (std::size_t i = 0; i < n; ++i) pivot_terms.push_back({first[i].index, first[i].coeff * inv});
        slot.inverse = ModInt(1);
      } else {
        pivot_terms.insert(pivot_terms.end(), first, first + n);
        slot.inverse = inv;
      }
      return;
    }
    const auto id = static_cast<std::uint32_t>(waiting.size());
    waiting.push_back({waiting_terms.size(), static_cast<std::uint32_t>(n), kNone});
    waiting_terms.insert(waiting_terms.end(), first, first + n);
    if (slot.head == kNone) {
      slot.head = id;
      crowded.push_back(key);
    } else {
      waiting[slot.tail].next = id;
    }
    slot.tail = id;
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
  Blocks state(map.size);
  {
    std::size_t total = 0;
    for (const Equation& eq : pool) total += eq.size();
    state.pivot_terms.reserve(total);
  }
  for (Equation& eq : pool) {
    if (eq.empty()) continue;
    renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    state.enter(static_cast<std::uint32_t>(eq.front().index), eq.data(), eq.size(), false);
    eq = {};
  }
  pool = {};

  // Each later sweep visits the blocks that hold waiting equations, from the
  // largest key down. A reduced equation leads with an index larger than its
  // block's key, so it enters a block this sweep has already visited: behind
  // that block's pivot and behind what larger blocks sent there, which is
  // where regrouping the whole pool would put it.
  //
  // Waiting equations are kept unscaled: scaling changes no zero pattern and
  // no later result, so an equation is scaled to leading coefficient 1 only
  // when it becomes a pivot (one inverse per pivot, not per elimination).
  std::vector<Waiting> sweep_list;
  std::vector<Term> sweep_terms;
  std::vector<std::uint32_t> sweep_keys;
  std::vector<Term> scratch;
  bool again = busy > 0 || !state.crowded.empty();
  while (again) {
    sweep_list.swap(state.waiting);
    sweep_terms.swap(state.waiting_terms);
    sweep_keys.swap(state.crowded);
    state.waiting.clear();
    state.waiting_terms.clear();
    state.crowded.clear();
    std::sort(sweep_keys.begin(), sweep_keys.end(), std::greater<>());
    for (const std::uint32_t key : sweep_keys) {
      std::uint32_t id = state.slots[key].head;
      // This block's list is taken; the slot collects the next sweep's list.
      state.slots[key].head = state.slots[key].tail = kNone;
      for (; id != kNone; id = sweep_list[id].next) {
        const Waiting& w = sweep_list[id];
        const Term* row = sweep_terms.data() + w.start;
        const Slot& slot = state.slots[key];
        // The pivot store may grow below, so its address is read per row.
        const Term* pivot = state.pivot_terms.data() + slot.pivot_start;
        if (scratch.size() < w.len + slot.pivot_len) scratch.resize(2 * (w.len + slot.pivot_len));
        const std::size_t n = subtract_multiple(row, w.len, row->coeff * slot.inverse, pivot,
                                                slot.pivot_len, static_cast<std::int32_t>(key),
                                                scratch.data());
        if (stats) {
          stats->mul_adds += slot.pivot_len - 1;
          stats->eliminations += 1;
        }
        // A row that cancels completely is 0 = 0 and belongs to no block.
        if (n != 0)
          state.enter(static_cast<std::uint32_t>(scratch.front().index), scratch.data(), n, true);
      }
    }
    busy = static_cast<std::int64_t>(sweep_keys.size());
    if (verbose) write_counter("Blocks left: ", busy, initial_blocks);
    again = busy > 0;
  }

  std::vector<PivotRow> rows;
  for (std::uint32_t key = map.size; key-- > 0;) {
    const Slot& slot = state.slots[key];
    if (slot.pivot_len == 0) continue;
    const Term* first = state.pivot_terms.data() + slot.pivot_start;
    Equation eq(first, first + slot.pivot_len);
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(key), std::move(eq)});
  }
  if (verbose) std::cout << '\n' << std::flush;
  return rows;
}

std::vector<PivotRow> gauss_fwd_elim(std::vector<PlainBlock> blocks, bool verbose) {
  std::vector<Block> field_blocks;
  field_blocks.reserve(blocks.size());
  for (auto& [key, eqs] : blocks) field_blocks.push_back({key, to_field_form(std::move(eqs))});
  blocks = {};
  return forward_eliminate(std::move(field_blocks), verbose);
}

}  // namespace ibp
