#include "forward.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "dense_row.hpp"
#include "index_map.hpp"
#include "progress.hpp"
#include "team.hpp"

namespace ibp {

namespace {

// The first sweep visits the caller's blocks in the caller's order; their
// keys need not be leading indices and may repeat, so it follows the general
// rule: pivot first into the pool, then every other equation reduced on the
// block's key (or passed on unchanged when it lacks that key).
std::int64_t first_sweep(std::vector<Block>& blocks, std::vector<Equation>& pool,
                         ElimStats* stats, Interrupt& stop) {
  std::int64_t busy = 0;
  Equation scratch;
  for (Block& block : blocks) {
    auto& eqs = block.equations;
    if (eqs.empty()) continue;
    if (eqs.size() >= 2) {
      ++busy;
      for (std::size_t i = 1; i < eqs.size(); ++i) {
        stop.tick(eqs[0].size() + eqs[i].size());
        eliminate_in_place(block.key, eqs[0], eqs[i], scratch, stats);
      }
    }
    for (Equation& eq : eqs) pool.push_back(std::move(eq));
    eqs = {};
  }
  return busy;
}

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

// Rows are reduced a window of this many sweeps at a time (see below). It is
// also the width of a block's mask of busy sweeps, and every entry of a dense
// row takes at most this many products between two reductions. Every row
// still moving at a window's end is stored and loaded again (on Laporta
// systems they hold some 160 terms each), so a longer window spends less
// time there; what it costs is the move of every row in every sweep of the
// window, 16 bits each, held until the window ends.
constexpr std::uint32_t kWindow = 256;
constexpr std::uint32_t kMaskWords = (kWindow + 63) / 64;
static_assert(kWindow < kAddsBeforeReduce, "a window's sums must not overflow");

// A move of a leading index too long for 16 bits is marked so and kept aside.
constexpr std::uint16_t kFar = 0xFFFF;

// An equation that waits in a block for the sweep it reaches it in.
struct Row {
  Equation terms;  // sorted; terms[0] is the leading term; not scaled
  // Its place in the order of the sweeps' pools before the current window.
  std::uint32_t rank = 0;
  // How far its leading index (its block) moved in each sweep of the window
  // so far; its block at the window's start is the leading index less all
  // of them.
  std::vector<std::uint16_t> moves;
};

void release(Row& row) {
  row.terms = Equation();
  row.moves = std::vector<std::uint16_t>();
}

// What a thread needs of its own to run rows: a dense row, and what its runs
// leave for the sweeps to gather (rows that stopped, blocks newly busy in
// the window, moves too long for 16 bits, counts). Lanes are cache-line
// aligned so that one thread's writes do not evict what another reads.
struct alignas(64) Lane {
  explicit Lane(std::uint32_t n) : dense(n), waiting(kWindow + 1) {}
  DenseRow dense;
  Equation extracted;
  std::vector<std::vector<std::uint32_t>> waiting;  // by the window's sweep they wait for
  std::vector<std::uint32_t> busy_blocks;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> far_moves;
  ElimStats stats;
};

// Per block: its pivot, with the inverse of its leading coefficient (1 for a
// pivot that was reduced on its way, which is scaled to leading coefficient
// 1); pivot_len 0 while the block has none.
struct Slot {
  const Term* pivot = nullptr;
  std::uint32_t pivot_len = 0;
  ModInt inverse;
  // The window's sweeps that reduced a row in the block (bit s: sweep
  // s of the window), kept only when progress lines are written. Threads
  // that run rows at the same time set bits with atomic operations.
  std::uint64_t busy[kMaskWords] = {};
};

// Rows of a sweep are run by several threads when there are at least this
// many, handed out a few at a time.
constexpr std::size_t kParallelRows = 64;
constexpr std::size_t kRowsPerTake = 16;

struct Sweeps {
  std::vector<Slot> slots;
  PivotStore pivots;
  std::vector<Row> rows;
  // waiting[s]: the rows that wait for the window's sweep s, to be looked at then.
  std::vector<std::vector<std::uint32_t>> waiting;
  // The moves marked kFar, by row and sweep of the window.
  std::unordered_map<std::uint64_t, std::uint32_t> far_moves;
  bool count_busy;
  // Per block: whether it is in some lane's busy_blocks for the window.
  std::vector<std::uint8_t> listed;
  unsigned threads;
  std::vector<Lane> lanes;  // lanes[t] is used by thread t of the team
  std::unique_ptr<Team> team;  // started when a sweep first has enough rows
  Interrupt& stop;  // polled by the calling thread (lane 0) only

  Sweeps(std::uint32_t n, bool verbose, unsigned threads_, Interrupt& stop_)
      : slots(n),
        waiting(kWindow + 1),
        count_busy(verbose),
        listed(verbose ? n : 0),
        threads(threads_),
        stop(stop_) {
    lanes.reserve(threads);
    lanes.emplace_back(n);
  }

  Term* new_pivot(Slot& slot, std::size_t n, ModInt inverse) {
    Term* stored = pivots.allocate(n);
    slot.pivot = stored;
    slot.pivot_len = static_cast<std::uint32_t>(n);
    slot.inverse = inverse;
    return stored;
  }

  // An equation of the regrouped first sweep enters block `key`: the first
  // becomes its pivot as it is, later ones wait for the next sweep.
  void enter_unreduced(std::uint32_t key, Equation&& eq) {
    Slot& slot = slots[key];
    if (slot.pivot_len == 0) {
      std::copy(eq.begin(), eq.end(), new_pivot(slot, eq.size(), eq.front().coeff.inverse()));
      return;
    }
    const auto id = static_cast<std::uint32_t>(rows.size());
    // Its moves grow as it moves: a row that stops early in the window
    // holds no room for the rest of it.
    rows.push_back({std::move(eq), id, {}});
    waiting[0].push_back(id);
  }

  // A waiting row that was reduced on its way becomes its block's pivot,
  // scaled to leading coefficient 1.
  void make_pivot(Row& row) {
    const Term& lead = row.terms.front();
    Term* stored = new_pivot(slots[static_cast<std::uint32_t>(lead.index)], row.terms.size(), ModInt(1));
    const ModInt inv = lead.coeff.inverse();
    *stored++ = {lead.index, ModInt(1)};
    for (std::size_t i = 1; i < row.terms.size(); ++i) *stored++ = {row.terms[i].index, row.terms[i].coeff * inv};
    release(row);
  }

  std::uint32_t move(std::uint32_t id, std::size_t s) const {
    const std::uint16_t m = rows[id].moves[s];
    return m != kFar ? m : far_moves.at((std::uint64_t{id} << 32) | s);
  }

  // Whether row a comes before row b in the pool of the sweep before the
  // one both wait for (both equally far into the window): the pool lists
  // blocks from the largest key down, and each block's rows in the order of
  // the pool before.
  bool earlier_in_pool(std::uint32_t a, std::uint32_t b) const {
    auto ka = static_cast<std::uint32_t>(rows[a].terms.front().index);
    auto kb = static_cast<std::uint32_t>(rows[b].terms.front().index);
    for (std::size_t s = rows[a].moves.size(); s-- > 0;) {
      ka -= move(a, s);
      kb -= move(b, s);
      if (ka != kb) return ka > kb;
    }
    return rows[a].rank < rows[b].rank;
  }

  // Reduces the row waiting in its block at the window's sweep `step`
  // against the block's pivot, and keeps reducing it, a sweep at a time, for
  // as long as the block it lands in has a pivot already: a pivot that
  // exists now is there before any sweep this row can reach. It stops when
  // the row cancels, when it lands in a block without a pivot (another row
  // may yet reach that block at the same sweep, or earlier) or at the
  // window's end.
  //
  // Rows can be run by several threads at once: a run changes only its own
  // row and its lane, reads pivots that no run writes, and sets busy bits
  // atomically.
  void run(Lane& lane, std::uint32_t id, std::uint32_t step) {
    Row& row = rows[id];
    DenseRow& dense = lane.dense;
    dense.load(row.terms);
    std::int32_t lead = 0;
    ModInt coeff;
    dense.pop_lead(lead, coeff);
    for (;;) {
      const auto key = static_cast<std::uint32_t>(lead);
      Slot& slot = slots[key];
      // row - (c / p) * pivot cancels the leading term.
      dense.add(slot.pivot + 1, slot.pivot + slot.pivot_len,
                static_cast<std::uint64_t>((-(coeff * slot.inverse)).value));
      lane.stats.mul_adds += slot.pivot_len - 1;
      lane.stats.eliminations += 1;
      if (count_busy) {
        std::uint64_t& word = slot.busy[step / 64];
        const std::uint64_t bit = std::uint64_t{1} << (step % 64);
        if ((__atomic_load_n(&word, __ATOMIC_RELAXED) & bit) == 0) __atomic_fetch_or(&word, bit, __ATOMIC_RELAXED);
        std::uint8_t& flag = listed[key];
        if (__atomic_load_n(&flag, __ATOMIC_RELAXED) == 0 && __atomic_exchange_n(&flag, 1, __ATOMIC_RELAXED) == 0)
          lane.busy_blocks.push_back(key);
      }
      // A row that cancels completely is 0 = 0 and belongs to no block.
      if (!dense.pop_lead(lead, coeff)) {
        release(row);
        return;
      }
      ++step;
      const std::uint32_t moved = static_cast<std::uint32_t>(lead) - key;
      if (moved >= kFar) lane.far_moves.push_back({(std::uint64_t{id} << 32) | row.moves.size(), moved});
      row.moves.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(moved, kFar)));
      if (step == kWindow || slots[static_cast<std::uint32_t>(lead)].pivot_len == 0) {
        // Stored at its own size: waiting rows make up most of the memory.
        dense.extract(lead, coeff, lane.extracted);
        row.terms = Equation(lane.extracted.begin(), lane.extracted.end());
        lane.waiting[step].push_back(id);
        return;
      }
    }
  }

  // The window's sweep `step`: the rows that wait for it are grouped by block; in a
  // block without a pivot the row first in the pool becomes the pivot, and
  // every other row is reduced.
  //
  // The rows whose block has a pivot are run first; then the contested
  // blocks get their pivots, and their other rows are run. A row of the
  // first group that reaches a contested block before its pivot exists
  // stops there and goes on when that block's sweep comes: the same
  // reductions as when the pivot is there, only later.
  void sweep(std::uint32_t step) {
    std::vector<std::uint32_t> ids;
    ids.swap(waiting[step]);
    std::vector<std::uint32_t> ready;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> contested;  // (block, row)
    for (const std::uint32_t id : ids) {
      const auto key = static_cast<std::uint32_t>(rows[id].terms.front().index);
      if (slots[key].pivot_len != 0)
        ready.push_back(id);
      else
        contested.push_back({key, id});
    }
    run_all(ready, step);
    std::sort(contested.begin(), contested.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return earlier_in_pool(a.second, b.second);
    });
    ready.clear();
    for (const auto& [key, id] : contested) {
      // A row that becomes a pivot here was reduced at least once: every
      // row of the regrouped first sweep finds a pivot in its block, so the
      // rows in blocks without one come from a reduction.
      if (slots[key].pivot_len == 0)
        make_pivot(rows[id]);
      else
        ready.push_back(id);
    }
    run_all(ready, step);
    ids.clear();
    waiting[step].swap(ids);  // keeps its buffer for the next window
  }

  // Runs the rows `ids` from the window's sweep `step`, on several threads
  // when there are enough of them, and gathers what their runs left.
  void run_all(const std::vector<std::uint32_t>& ids, std::uint32_t step) {
    if (ids.size() >= kParallelRows && threads > 1 && !team) {
      team = std::make_unique<Team>(threads);
      while (lanes.size() < team->size()) lanes.emplace_back(static_cast<std::uint32_t>(slots.size()));
    }
    // The calling thread counts the work of its runs (a run's work shows in
    // its lane's multiply-adds); the other threads leave once it has been
    // stopped.
    const auto run_counted = [&](std::uint32_t id) {
      Lane& lane = lanes[0];
      const std::uint64_t before = lane.stats.mul_adds;
      run(lane, id, step);
      stop.tick(lane.stats.mul_adds - before + 1);
    };
    if (ids.size() < kParallelRows || !team || team->size() == 1) {
      for (const std::uint32_t id : ids) run_counted(id);
    } else {
      std::atomic<std::size_t> next{0};
      team->run([&](unsigned member) {
        Lane& lane = lanes[member];
        for (;;) {
          if (member != 0 && stop.stopped()) return;
          const std::size_t first = next.fetch_add(kRowsPerTake, std::memory_order_relaxed);
          if (first >= ids.size()) return;
          const std::size_t last = std::min(first + kRowsPerTake, ids.size());
          for (std::size_t i = first; i < last; ++i) {
            if (member == 0)
              run_counted(ids[i]);
            else
              run(lane, ids[i], step);
          }
        }
      });
    }
    for (Lane& lane : lanes) {
      for (std::uint32_t s = step + 1; s <= kWindow; ++s) {
        std::vector<std::uint32_t>& stopped = lane.waiting[s];
        waiting[s].insert(waiting[s].end(), stopped.begin(), stopped.end());
        stopped.clear();
      }
      for (const auto& [at, moved] : lane.far_moves) far_moves[at] = moved;
      lane.far_moves.clear();
    }
  }

  // The window's end: every row still waiting waits for the sweep after
  // it. Their ranks are renewed to the order of the pool before it, and
  // the window moves on. Returns the busy block counts of the window's
  // sweeps (when counted).
  std::vector<std::int64_t> next_window() {
    std::vector<std::int64_t> busy(kWindow, 0);
    for (Lane& lane : lanes) {
      for (const std::uint32_t key : lane.busy_blocks) {
        for (std::uint32_t w = 0; w < kMaskWords; ++w) {
          for (std::uint64_t m = slots[key].busy[w]; m != 0; m &= m - 1)
            ++busy[w * 64 + static_cast<std::size_t>(__builtin_ctzll(m))];
          slots[key].busy[w] = 0;
        }
        listed[key] = 0;
      }
      lane.busy_blocks.clear();
    }
    std::vector<std::uint32_t>& ids = waiting[kWindow];
    // Most rows are told apart by their block in the window's last sweep,
    // which is gathered once so that the sort mostly reads a flat array
    // (every row here moved in each of the window's kWindow sweeps).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed(ids.size());  // (block, row)
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      const auto key = static_cast<std::uint32_t>(rows[id].terms.front().index);
      keyed[i] = {key - move(id, kWindow - 1), id};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return earlier_in_pool(a.second, b.second);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      ids[i] = keyed[i].second;
      Row& row = rows[ids[i]];
      row.rank = static_cast<std::uint32_t>(i);
      row.moves.clear();
    }
    far_moves.clear();
    waiting[0].swap(ids);
    ids.clear();
    return busy;
  }
};

}  // namespace

std::vector<PivotRow> forward_eliminate(std::vector<Block> blocks, bool verbose, ElimStats* stats,
                                        unsigned threads, Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  const std::int64_t initial_blocks = static_cast<std::int64_t>(blocks.size());

  ProgressLines lines("Blocks left: ", initial_blocks, verbose);
  std::vector<Equation> pool;
  std::int64_t busy = first_sweep(blocks, pool, stats, *stop);
  blocks = {};
  lines.write(busy);

  // From here on every block is keyed by the leading index of its equations
  // and addressed by the rank of that index. Ranks keep the order of the
  // indices, so every comparison comes out as on the indices themselves.
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Equation& eq : pool)
      for (const Term& t : eq) visit(t.index);
  });

  // Regrouping the pool: the first equation to enter a block is its pivot,
  // the others wait in pool order.
  Sweeps state(map.size, verbose, threads, *stop);
  state.rows.reserve(pool.size());
  for (Equation& eq : pool) {
    if (eq.empty()) continue;
    renumber(eq, [&](std::int32_t i) { return map.rank(i); });
    state.enter_unreduced(static_cast<std::uint32_t>(eq.front().index), std::move(eq));
  }
  pool = {};

  // The later sweeps. In every sweep each waiting row is reduced once
  // against its block's pivot and lands in the block of its new leading
  // index, where it waits for the next sweep; the first row to reach a block
  // without a pivot (first in the pool of the sweep before) becomes its
  // pivot and stays there. Rows are therefore reduced one at a time through
  // as many sweeps as they can go without meeting a block that another row
  // could reach first; only then do they wait, and the sweeps are visited in
  // order to settle those blocks. A sweep's busy count is the number of
  // blocks in which it reduced a row.
  //
  // This goes a window of kWindow sweeps at a time: every row stops at the
  // window's end, the busy counts of its sweeps are complete then and are
  // written, and the rows' order in the pool is summed up in a rank for the
  // next window.
  //
  // Waiting rows are kept unscaled: scaling changes no zero pattern and no
  // later result, so a row is scaled to leading coefficient 1 only when it
  // becomes a pivot (one inverse per pivot, not per elimination).
  if (busy > 0 || !state.waiting[0].empty()) {
    for (;;) {
      for (std::uint32_t step = 0; step < kWindow; ++step) state.sweep(step);
      const std::vector<std::int64_t> window = state.next_window();
      // Once a sweep is idle, so are all later ones.
      if (verbose)
        for (std::uint32_t step = 0; step < kWindow && window[step] > 0; ++step) lines.write(window[step]);
      if (state.waiting[0].empty()) break;
    }
    // The sweep that finds no block with two equations.
    lines.write(0);
  }

  state.team.reset();
  if (stats) {
    for (const Lane& lane : state.lanes) {
      stats->mul_adds += lane.stats.mul_adds;
      stats->eliminations += lane.stats.eliminations;
    }
  }

  std::vector<PivotRow> rows;
  for (std::uint32_t key = map.size; key-- > 0;) {
    const Slot& slot = state.slots[key];
    if (slot.pivot_len == 0) continue;
    Equation eq(slot.pivot, slot.pivot + slot.pivot_len);
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(key), std::move(eq)});
  }
  lines.end_line();
  return rows;
}

std::vector<PivotRow> gauss_fwd_elim(std::vector<PlainBlock> blocks, bool verbose, Interrupt* interrupt) {
  std::vector<Block> field_blocks;
  field_blocks.reserve(blocks.size());
  for (auto& [key, eqs] : blocks) field_blocks.push_back({key, to_field_form(std::move(eqs))});
  blocks = {};
  return forward_eliminate(std::move(field_blocks), verbose, nullptr, default_threads(), interrupt);
}

}  // namespace ibp
