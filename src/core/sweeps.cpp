#include "sweeps.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "dense_row.hpp"
#include "index_map.hpp"
#include "pivot_table.hpp"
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

// Rows are reduced a window of this many sweeps at a time (see below). It is
// also the width of a block's mask of busy sweeps, and every entry of a dense
// row takes at most this many products between two loads, so the sweeps'
// rows never need reducing on the way. Every row still moving at a window's
// end is stored and loaded again (on Laporta systems they hold some 160
// terms each), so a longer window spends less time there; what it costs is
// the distance of every row in every sweep of the window, 16 bits each, held
// until the window ends.
constexpr std::uint32_t kWindow = 256;
constexpr std::uint32_t kMaskWords = (kWindow + 63) / 64;
static_assert(kWindow < Field::kAddsBeforeReduce, "a window's sums must not overflow");

// A distance too long for 16 bits is marked so and kept aside.
constexpr std::uint16_t kFar = 0xFFFF;

// An equation that waits in a block for the sweep it reaches it in.
struct WaitingRow {
  Equation terms;  // sorted; terms[0] is the leading term; not scaled
  // Its place in the order of the sweeps' pools before the current window.
  std::uint32_t rank = 0;
  // How far its leading index (its block) moved in each sweep of the window
  // so far; its block at the window's start is the leading index less all
  // of them.
  std::vector<std::uint16_t> distances;

  std::uint32_t block() const { return static_cast<std::uint32_t>(terms.front().index); }
  void release() {
    terms = Equation();
    distances = std::vector<std::uint16_t>();
  }
};

// The window's sweeps that reduced a row in one block (bit s: sweep s of
// the window), kept only when progress lines are written. Threads that run
// rows at the same time set bits with atomic operations.
struct BusyMask {
  std::uint64_t words[kMaskWords] = {};

  void mark(std::uint32_t step) {
    std::uint64_t& word = words[step / 64];
    const std::uint64_t bit = std::uint64_t{1} << (step % 64);
    if ((__atomic_load_n(&word, __ATOMIC_RELAXED) & bit) == 0) __atomic_fetch_or(&word, bit, __ATOMIC_RELAXED);
  }
};

// What a thread needs of its own to run rows: a dense row, and what its runs
// leave for the sweeps to gather (rows that stopped, blocks newly busy in
// the window, distances too long for 16 bits, counts). Lanes are cache-line
// aligned so that one thread's writes do not evict what another reads.
struct alignas(64) Lane {
  explicit Lane(std::uint32_t n) : dense(n), waiting(kWindow + 1) {}
  DenseRow dense;
  Equation extracted;
  std::vector<std::vector<std::uint32_t>> waiting;  // by the window's sweep they wait for
  std::vector<std::uint32_t> busy_blocks;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> far_distances;
  ElimStats stats;
};

// Rows of a sweep are run by several threads when there are at least this
// many, handed out a few at a time.
constexpr std::size_t kParallelRows = 64;
constexpr std::size_t kRowsPerTake = 16;

// The key of a row's distance in one sweep of the window.
std::uint64_t distance_key(std::uint32_t id, std::size_t s) { return (std::uint64_t{id} << 32) | s; }

// The sweeps after the first, over blocks keyed by rank: rows, the pivot
// table, and the threads that run rows.
class Sweeps {
 public:
  Sweeps(std::uint32_t n, bool verbose, unsigned threads, Interrupt& stop)
      : pivots_(n),
        waiting_(kWindow + 1),
        busy_(verbose ? n : 0),
        listed_(verbose ? n : 0),
        threads_(threads),
        stop_(stop) {
    lanes_.reserve(threads);
    lanes_.emplace_back(n);
  }

  // Regroups the pool (equations renumbered to ranks): the first equation
  // to enter a block is its pivot as it is, the others wait for the next
  // sweep in pool order.
  void enter_pool(std::vector<Equation>& pool) {
    rows_.reserve(pool.size());
    for (Equation& eq : pool) {
      if (eq.empty()) continue;
      if (!pivots_.has(static_cast<std::uint32_t>(eq.front().index))) {
        pivots_.install(eq.data(), eq.size());
        continue;
      }
      const auto id = static_cast<std::uint32_t>(rows_.size());
      // Its distances grow as it moves: a row that stops early in the
      // window holds no room for the rest of it.
      rows_.push_back({std::move(eq), id, {}});
      waiting_[0].push_back(id);
    }
  }

  bool has_waiting() const { return !waiting_[0].empty(); }

  // Runs the window's kWindow sweeps and moves on to the next window.
  // Returns the busy block counts of the window's sweeps (when counted).
  std::vector<std::int64_t> run_window() {
    for (std::uint32_t step = 0; step < kWindow; ++step) sweep(step);
    std::vector<std::int64_t> busy = count_busy_blocks();
    renew_ranks();
    return busy;
  }

  // Stops the threads; returns what all lanes counted.
  ElimStats finish() {
    team_.reset();
    ElimStats total;
    for (const Lane& lane : lanes_) total += lane.stats;
    return total;
  }

  const PivotTable& pivots() const { return pivots_; }

 private:
  // A waiting row that was reduced on its way becomes its block's pivot,
  // scaled to leading coefficient 1.
  void make_pivot(WaitingRow& row) {
    pivots_.install_monic(row.terms.data(), row.terms.size());
    row.release();
  }

  std::uint32_t distance_moved(std::uint32_t id, std::size_t s) const {
    const std::uint16_t d = rows_[id].distances[s];
    return d != kFar ? d : far_distances_.at(distance_key(id, s));
  }

  // Whether row a comes before row b in the pool of the sweep before the
  // one both wait for (both equally far into the window): the pool lists
  // blocks from the largest key down, and each block's rows in the order of
  // the pool before.
  bool earlier_in_pool(std::uint32_t a, std::uint32_t b) const {
    std::uint32_t ka = rows_[a].block();
    std::uint32_t kb = rows_[b].block();
    for (std::size_t s = rows_[a].distances.size(); s-- > 0;) {
      ka -= distance_moved(a, s);
      kb -= distance_moved(b, s);
      if (ka != kb) return ka > kb;
    }
    return rows_[a].rank < rows_[b].rank;
  }

  // Marks block `key` busy in the window's sweep `step` (when counted).
  void note_busy(Lane& lane, std::uint32_t key, std::uint32_t step) {
    if (busy_.empty()) return;
    busy_[key].mark(step);
    std::uint8_t& flag = listed_[key];
    if (__atomic_load_n(&flag, __ATOMIC_RELAXED) == 0 && __atomic_exchange_n(&flag, 1, __ATOMIC_RELAXED) == 0)
      lane.busy_blocks.push_back(key);
  }

  // Records how far row `id` moved in its latest sweep.
  void record_distance(Lane& lane, std::uint32_t id, std::uint32_t moved) {
    WaitingRow& row = rows_[id];
    if (moved >= kFar) lane.far_distances.push_back({distance_key(id, row.distances.size()), moved});
    row.distances.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(moved, kFar)));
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
    WaitingRow& row = rows_[id];
    DenseRow& dense = lane.dense;
    dense.load(row.terms);
    std::int32_t lead = 0;
    ModInt coeff;
    dense.pop_lead(lead, coeff);
    for (;;) {
      const auto key = static_cast<std::uint32_t>(lead);
      const Pivot pivot = pivots_[key];
      dense.add(pivot.tail(), pivot.end(), pivot.cancelling(coeff));
      count(&lane.stats, pivot.tail_length());
      note_busy(lane, key, step);
      // A row that cancels completely is 0 = 0 and belongs to no block.
      if (!dense.pop_lead(lead, coeff)) {
        row.release();
        return;
      }
      ++step;
      record_distance(lane, id, static_cast<std::uint32_t>(lead) - key);
      if (step == kWindow || !pivots_.has(static_cast<std::uint32_t>(lead))) {
        // Stored at its own size: waiting rows make up most of the memory.
        dense.extract(lead, coeff, lane.extracted);
        row.terms = Equation(lane.extracted.begin(), lane.extracted.end());
        lane.waiting[step].push_back(id);
        return;
      }
    }
  }

  // The window's sweep `step`: the rows that wait for it are grouped by
  // block; in a block without a pivot the row first in the pool becomes the
  // pivot, and every other row is reduced.
  //
  // The rows whose block has a pivot are run first; then the contested
  // blocks get their pivots, and their other rows are run. A row of the
  // first group that reaches a contested block before its pivot exists
  // stops there and goes on when that block's sweep comes: the same
  // reductions as when the pivot is there, only later.
  void sweep(std::uint32_t step) {
    std::vector<std::uint32_t> ids;
    ids.swap(waiting_[step]);
    std::vector<std::uint32_t> ready;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> contested;  // (block, row)
    for (const std::uint32_t id : ids) {
      const std::uint32_t key = rows_[id].block();
      if (pivots_.has(key))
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
      if (!pivots_.has(key))
        make_pivot(rows_[id]);
      else
        ready.push_back(id);
    }
    run_all(ready, step);
    ids.clear();
    waiting_[step].swap(ids);  // keeps its buffer for the next window
  }

  // Runs the rows `ids` from the window's sweep `step`, on several threads
  // when there are enough of them, and gathers what their runs left.
  void run_all(const std::vector<std::uint32_t>& ids, std::uint32_t step) {
    if (ids.size() >= kParallelRows && threads_ > 1 && !team_) start_team();
    if (ids.size() < kParallelRows || !team_ || team_->size() == 1) {
      for (const std::uint32_t id : ids) run_polled(id, step);
    } else {
      std::atomic<std::size_t> next{0};
      team_->run([&](unsigned member) {
        Lane& lane = lanes_[member];
        for (;;) {
          // The other threads leave once the calling thread has been stopped.
          if (member != 0 && stop_.stopped()) return;
          const std::size_t first = next.fetch_add(kRowsPerTake, std::memory_order_relaxed);
          if (first >= ids.size()) return;
          const std::size_t last = std::min(first + kRowsPerTake, ids.size());
          for (std::size_t i = first; i < last; ++i) {
            if (member == 0)
              run_polled(ids[i], step);
            else
              run(lane, ids[i], step);
          }
        }
      });
    }
    gather_lanes(step);
  }

  // A run on the calling thread, which counts its work (shown in its lane's
  // multiply-adds) towards the next poll for a stop.
  void run_polled(std::uint32_t id, std::uint32_t step) {
    Lane& lane = lanes_[0];
    const std::uint64_t before = lane.stats.mul_adds;
    run(lane, id, step);
    stop_.tick(lane.stats.mul_adds - before + 1);
  }

  // Started when a sweep first has enough rows.
  void start_team() {
    team_ = std::make_unique<Team>(threads_);
    while (lanes_.size() < team_->size()) lanes_.emplace_back(pivots_.size());
  }

  // Takes over the rows that stopped after sweep `step` and the long
  // distances from every lane.
  void gather_lanes(std::uint32_t step) {
    for (Lane& lane : lanes_) {
      for (std::uint32_t s = step + 1; s <= kWindow; ++s) {
        std::vector<std::uint32_t>& stopped = lane.waiting[s];
        waiting_[s].insert(waiting_[s].end(), stopped.begin(), stopped.end());
        stopped.clear();
      }
      for (const auto& [at, moved] : lane.far_distances) far_distances_[at] = moved;
      lane.far_distances.clear();
    }
  }

  // The busy block counts of the window's sweeps, and the masks cleared for
  // the next window.
  std::vector<std::int64_t> count_busy_blocks() {
    std::vector<std::int64_t> busy(kWindow, 0);
    for (Lane& lane : lanes_) {
      for (const std::uint32_t key : lane.busy_blocks) {
        for (std::uint32_t w = 0; w < kMaskWords; ++w) {
          for (std::uint64_t m = busy_[key].words[w]; m != 0; m &= m - 1)
            ++busy[w * 64 + static_cast<std::size_t>(__builtin_ctzll(m))];
          busy_[key].words[w] = 0;
        }
        listed_[key] = 0;
      }
      lane.busy_blocks.clear();
    }
    return busy;
  }

  // The window's end: every row still waiting waits for the sweep after it.
  // Their ranks are renewed to the order of the pool before it, and the
  // window moves on.
  void renew_ranks() {
    std::vector<std::uint32_t>& ids = waiting_[kWindow];
    // Most rows are told apart by their block in the window's last sweep,
    // which is gathered once so that the sort mostly reads a flat array
    // (every row here moved in each of the window's kWindow sweeps).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed(ids.size());  // (block, row)
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      keyed[i] = {rows_[id].block() - distance_moved(id, kWindow - 1), id};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return earlier_in_pool(a.second, b.second);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      ids[i] = keyed[i].second;
      WaitingRow& row = rows_[ids[i]];
      row.rank = static_cast<std::uint32_t>(i);
      row.distances.clear();
    }
    far_distances_.clear();
    waiting_[0].swap(ids);
    ids.clear();
  }

  PivotTable pivots_;
  std::vector<WaitingRow> rows_;
  // waiting_[s]: the rows that wait for the window's sweep s, to be looked
  // at then.
  std::vector<std::vector<std::uint32_t>> waiting_;
  // The distances marked kFar, by row and sweep of the window.
  std::unordered_map<std::uint64_t, std::uint32_t> far_distances_;
  // Per block, when counted: its busy mask, and whether it is in some
  // lane's busy_blocks for the window.
  std::vector<BusyMask> busy_;
  std::vector<std::uint8_t> listed_;
  unsigned threads_;
  Interrupt& stop_;  // polled by the calling thread (lane 0) only
  std::vector<Lane> lanes_;  // lanes_[t] is used by thread t of the team
  std::unique_ptr<Team> team_;
};

// From the first sweep on, every block is keyed by the leading index of its
// equations and addressed by the rank of that index. Ranks keep the order of
// the indices, so every comparison comes out as on the indices themselves.
IndexMap rank_pool(std::vector<Equation>& pool) {
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Equation& eq : pool)
      for (const Term& t : eq) visit(t.index);
  });
  for (Equation& eq : pool) renumber(eq, [&](std::int32_t i) { return map.rank(i); });
  return map;
}

}  // namespace

std::vector<PivotRow> forward_eliminate(std::vector<Block> blocks, bool verbose, ElimStats* stats,
                                        unsigned threads, Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  ProgressLines lines("Blocks left: ", static_cast<std::int64_t>(blocks.size()), verbose);
  std::vector<Equation> pool;
  const std::int64_t busy = first_sweep(blocks, pool, stats, *stop);
  blocks = {};
  lines.write(busy);

  const IndexMap map = rank_pool(pool);
  Sweeps sweeps(map.size, verbose, threads, *stop);
  sweeps.enter_pool(pool);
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
  if (busy > 0 || sweeps.has_waiting()) {
    do {
      const std::vector<std::int64_t> window = sweeps.run_window();
      // Once a sweep is idle, so are all later ones.
      if (verbose)
        for (std::uint32_t step = 0; step < kWindow && window[step] > 0; ++step) lines.write(window[step]);
    } while (sweeps.has_waiting());
    // The sweep that finds no block with two equations.
    lines.write(0);
  }

  const ElimStats swept = sweeps.finish();
  if (stats) *stats += swept;
  std::vector<PivotRow> rows = pivot_rows(sweeps.pivots(), map);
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
