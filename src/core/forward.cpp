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

constexpr std::uint32_t kNone = ~std::uint32_t{0};
constexpr std::uint64_t P = kModulus;

// Pivots are written once and read through pointers by the equations that
// are reduced against them, so they live in chunks that never move.
class PivotStore {
 public:
  Term* allocate(std::size_t n) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(n, kChunkTerms));
    }
    std::vector<Term>& chunk = chunks_.back();
    chunk.resize(chunk.size() + n);
    return chunk.data() + chunk.size() - n;
  }

 private:
  static constexpr std::size_t kChunkTerms = std::size_t{1} << 16;
  std::vector<std::vector<Term>> chunks_;
};

// A run of terms that belongs to a waiting equation, each multiplied by
// `factor`; `index` is the index of the next one.
struct Stream {
  std::int32_t index;
  std::uint32_t factor;
  const Term* next;
  const Term* end;
};

constexpr std::uint32_t kMaxStreams = 8;

// An equation waiting in a block: its leading term, and the rest of it as a
// sum of a few sorted streams (its own terms and multiples of the pivots it
// was last reduced by). A reduction adds one stream and reads only as far as
// the new leading term, so the rest of a long equation is not rewritten on
// every sweep; the streams are merged into one when there are too many.
struct WaitingRow {
  std::int32_t lead = 0;
  ModInt lead_coeff;
  std::uint32_t next = kNone;  // next equation waiting in the same block
  std::uint32_t count = 0;     // streams in use
  Equation own;                // the terms of its own stream
  Stream streams[kMaxStreams];

  // Takes the smallest index off the streams until its terms do not cancel;
  // that term becomes the leading one. False when nothing is left.
  bool advance_lead() {
    for (;;) {
      std::uint32_t n = count;
      if (n == 0) return false;
      std::int32_t m = streams[0].index;
      for (std::uint32_t i = 1; i < n; ++i) m = std::min(m, streams[i].index);
      // At most kMaxStreams products below P^2: no overflow.
      std::uint64_t sum = 0;
      for (std::uint32_t i = 0; i < n;) {
        Stream& s = streams[i];
        if (s.index == m) {
          sum += static_cast<std::uint64_t>(s.next->coeff.value) * s.factor;
          if (++s.next == s.end) {
            s = streams[--n];
            continue;
          }
          s.index = s.next->index;
        }
        ++i;
      }
      count = n;
      sum %= P;
      if (sum != 0) {
        lead = m;
        lead_coeff = ModInt::raw(static_cast<std::uint32_t>(sum));
        return true;
      }
    }
  }

  // The terms the streams sum to, in order: the one stream's own range when
  // there is a single unscaled one, otherwise merged into `a` (`b` is
  // scratch). The longest stream is merged last, once.
  TermSpan merged(Equation& a, Equation& b) const {
    if (count == 0) return {};
    if (count == 1 && streams[0].factor == 1) return {streams[0].next, streams[0].end};
    std::uint32_t longest = 0;
    for (std::uint32_t i = 1; i < count; ++i)
      if (streams[i].end - streams[i].next > streams[longest].end - streams[longest].next) longest = i;
    a.clear();
    const auto add = [&](const Stream& s) {
      const auto all = [](std::int32_t) { return true; };
      b.resize(a.size() + static_cast<std::size_t>(s.end - s.next));
      // An unscaled stream (a row's own terms) is copied as it is.
      b.resize(s.factor == 1
                   ? merge_scaled(s.next, s.end, a.data(), a.data() + a.size(), 1, b.data(), all)
                   : merge_scaled(a.data(), a.data() + a.size(), s.next, s.end, s.factor, b.data(), all));
      a.swap(b);
    };
    for (std::uint32_t i = 0; i < count; ++i)
      if (i != longest) add(streams[i]);
    add(streams[longest]);
    return {a.data(), a.data() + a.size()};
  }

  // The row's own stream: its own terms from `from` on.
  void set_own(std::size_t from) {
    count = 0;
    if (own.size() > from)
      streams[count++] = {own[from].index, 1, own.data() + from, own.data() + own.size()};
  }

  // Merges the row's streams (all kMaxStreams of them, so the result is in
  // `a`) into its own terms, leaving one stream or none.
  void merge_streams(Equation& a, Equation& b) {
    const TermSpan terms = merged(a, b);
    // Copied rather than swapped: the row keeps a buffer of its own size,
    // not one that grew to fit the longest row merged so far.
    own.assign(terms.begin(), terms.end());
    set_own(0);
  }
};

void release(WaitingRow& row) {
  row.own = Equation();
  row.count = 0;
}

// Per block: its pivot (scaled or not, with the inverse of its leading
// coefficient) and the list of equations waiting in it for the next sweep.
struct Slot {
  const Term* pivot = nullptr;
  std::uint32_t pivot_len = 0;  // 0: the block has no pivot yet
  ModInt inverse;
  std::uint32_t head = kNone;  // first waiting equation
  std::uint32_t tail = kNone;
};

struct Blocks {
  std::vector<Slot> slots;
  PivotStore pivots;
  std::vector<WaitingRow> rows;
  // The blocks that hold waiting equations.
  std::vector<std::uint32_t> crowded;
  Equation scratch_a, scratch_b;

  explicit Blocks(std::uint32_t n) : slots(n) {}

  // Makes room for the block's pivot of n terms, which the caller writes.
  Term* new_pivot(Slot& slot, std::size_t n, ModInt inverse) {
    Term* stored = pivots.allocate(n);
    slot.pivot = stored;
    slot.pivot_len = static_cast<std::uint32_t>(n);
    slot.inverse = inverse;
    return stored;
  }

  void wait(Slot& slot, std::uint32_t key, std::uint32_t id) {
    if (slot.head == kNone) {
      slot.head = id;
      crowded.push_back(key);
    } else {
      rows[slot.tail].next = id;
    }
    slot.tail = id;
  }

  // An equation of the regrouped first sweep enters block `key`: the first
  // becomes its pivot as it is, later ones wait.
  void enter_unreduced(std::uint32_t key, Equation&& eq) {
    Slot& slot = slots[key];
    if (slot.pivot_len == 0) {
      std::copy(eq.begin(), eq.end(), new_pivot(slot, eq.size(), eq.front().coeff.inverse()));
      return;
    }
    const auto id = static_cast<std::uint32_t>(rows.size());
    rows.emplace_back();
    WaitingRow& row = rows.back();
    row.lead = eq.front().index;
    row.lead_coeff = eq.front().coeff;
    row.own = std::move(eq);
    row.set_own(1);  // behind the leading term
    wait(slot, key, id);
  }

  // A reduced equation enters the block of its leading index: the first
  // becomes its pivot, scaled to leading coefficient 1; later ones wait.
  void enter_reduced(std::uint32_t id) {
    WaitingRow& row = rows[id];
    const auto key = static_cast<std::uint32_t>(row.lead);
    Slot& slot = slots[key];
    if (slot.pivot_len != 0) {
      wait(slot, key, id);
      return;
    }
    const TermSpan rest = row.merged(scratch_a, scratch_b);
    Term* stored = new_pivot(slot, rest.size() + 1, ModInt(1));
    const ModInt inv = row.lead_coeff.inverse();
    *stored++ = {row.lead, ModInt(1)};
    for (const Term& t : rest) *stored++ = {t.index, t.coeff * inv};
    release(row);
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
  state.rows.reserve(pool.size());
  for (Equation& eq : pool) {
    if (eq.empty()) continue;
    renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    state.enter_unreduced(static_cast<std::uint32_t>(eq.front().index), std::move(eq));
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
  std::vector<std::uint32_t> sweep_keys;
  bool again = busy > 0 || !state.crowded.empty();
  while (again) {
    sweep_keys.swap(state.crowded);
    state.crowded.clear();
    std::sort(sweep_keys.begin(), sweep_keys.end(), std::greater<>());
    for (const std::uint32_t key : sweep_keys) {
      Slot& slot = state.slots[key];
      std::uint32_t id = slot.head;
      // This block's list is taken; the slot collects the next sweep's list.
      slot.head = slot.tail = kNone;
      while (id != kNone) {
        WaitingRow& row = state.rows[id];
        const std::uint32_t next = row.next;
        row.next = kNone;
        if (next != kNone) {
          // The next rows are far apart in memory: ask for the one after the
          // next, and for the terms the next one will read first.
          const WaitingRow& coming = state.rows[next];
          if (coming.next != kNone) {
            const char* p = reinterpret_cast<const char*>(&state.rows[coming.next]);
            for (std::size_t b = 0; b < sizeof(WaitingRow); b += 64) __builtin_prefetch(p + b);
          }
          for (std::uint32_t i = 0; i < coming.count; ++i) __builtin_prefetch(coming.streams[i].next);
        }
        // row - (c / p) * pivot cancels the leading term; the rest of the
        // pivot joins the row as one more stream.
        const ModInt factor = -(row.lead_coeff * slot.inverse);
        if (slot.pivot_len > 1) {
          if (row.count == kMaxStreams) row.merge_streams(state.scratch_a, state.scratch_b);
          row.streams[row.count++] = {slot.pivot[1].index, static_cast<std::uint32_t>(factor.value),
                                      slot.pivot + 1, slot.pivot + slot.pivot_len};
        }
        if (stats) {
          stats->mul_adds += slot.pivot_len - 1;
          stats->eliminations += 1;
        }
        // A row that cancels completely is 0 = 0 and belongs to no block.
        if (row.advance_lead())
          state.enter_reduced(id);
        else
          release(row);
        id = next;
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
    Equation eq(slot.pivot, slot.pivot + slot.pivot_len);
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
