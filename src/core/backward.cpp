#include "backward.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "dense_row.hpp"
#include "index_map.hpp"
#include "progress.hpp"

namespace ibp {

namespace {

// For every integral, the positions of the rows that have it as pivot, in
// ascending order (compressed: offsets into one array).
struct PivotIndex {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> positions;

  // The first position after `after` among the rows with pivot `rank`, or
  // `none` when there is none.
  std::uint32_t next(std::uint32_t rank, std::int64_t after, std::uint32_t none) const {
    auto b = positions.begin() + start[rank], e = positions.begin() + start[rank + 1];
    if (b == e) return none;
    if (static_cast<std::int64_t>(*b) > after) return *b;
    auto it = std::upper_bound(b, e, static_cast<std::uint32_t>(after));
    return it == e ? none : *it;
  }
};

PivotIndex make_pivot_index(const std::vector<std::uint32_t>& pivot_rank, std::uint32_t ranks) {
  PivotIndex idx;
  idx.start.assign(static_cast<std::size_t>(ranks) + 1, 0);
  for (std::uint32_t r : pivot_rank)
    if (r != IndexMap::kAbsent) ++idx.start[r + 1];
  for (std::uint32_t r = 0; r < ranks; ++r) idx.start[r + 1] += idx.start[r];
  idx.positions.resize(idx.start[ranks]);
  std::vector<std::uint32_t> fill(idx.start.begin(), idx.start.end() - 1);
  for (std::uint32_t i = 0; i < pivot_rank.size(); ++i)
    if (pivot_rank[i] != IndexMap::kAbsent) idx.positions[fill[pivot_rank[i]]++] = i;
  return idx;
}

// Row k is reduced in a dense row with delayed modular reduction.
// Rescaling the working row between steps changes no zero pattern, so the
// result is the unscaled combination scaled once to leading coefficient 1.
// A min-heap yields the earlier rows whose pivot the working row holds, in
// the order the row-by-row procedure would meet them.
class BackSubstitution {
 public:
  // `rows` are renumbered to ranks of `map`.
  BackSubstitution(std::vector<PivotRow>& rows, const IndexMap& map, ElimStats* stats, Interrupt& stop)
      : rows_(rows),
        map_(map),
        n_(static_cast<std::uint32_t>(rows.size())),
        pivot_rank_(n_),
        dense_(map.size),
        stats_(stats),
        stop_(stop) {
    for (std::uint32_t i = 0; i < n_; ++i) pivot_rank_[i] = map.find(rows[i].pivot);
    pivots_ = make_pivot_index(pivot_rank_, map.size);
  }

  // Reduces row k by the rows before it.
  void reduce_row(std::uint32_t k) {
    Equation& eq = rows_[k].equation;
    stop_.tick(eq.size());
    heap_.clear();
    for (const Term& t : eq) offer(pivots_.next(static_cast<std::uint32_t>(t.index), -1, n_), k);
    if (heap_.empty()) return;
    dense_.load(eq);
    std::int64_t done = -1;
    bool reduced = false;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const std::uint32_t i = heap_.back();
      heap_.pop_back();
      if (static_cast<std::int64_t>(i) <= done) continue;
      done = i;
      reduced |= eliminate_by(i, k);
    }
    if (!reduced) return;
    dense_.gather(eq);
    make_monic(eq);
  }

 private:
  // Queues row i when it comes before row k.
  void offer(std::uint32_t i, std::uint32_t k) {
    if (i >= k) return;
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  // Eliminates the pivot of row i from the working row (row k) when it
  // holds it, and queues the next rows whose pivots the added terms are;
  // returns whether anything was eliminated.
  bool eliminate_by(std::uint32_t i, std::uint32_t k) {
    const std::uint32_t x = pivot_rank_[i];
    const ModInt a = dense_.value(x);
    if (a.is_zero()) return false;
    const Equation& by = rows_[i].equation;
    const Term* at = find_term(by, static_cast<std::int32_t>(x));
    if (at == nullptr) throw MissingPivot(map_.index(x), i);
    stop_.tick(by.size());
    dense_.add(by.data(), at, at + 1, by.data() + by.size(), Field::negated(a * at->coeff.inverse()),
               [&](std::uint32_t y) { offer(pivots_.next(y, i, n_), k); });
    dense_.cancel(x);
    count(stats_, by.size() - 1);
    return true;
  }

  std::vector<PivotRow>& rows_;
  const IndexMap& map_;
  std::uint32_t n_;
  std::vector<std::uint32_t> pivot_rank_;
  PivotIndex pivots_;
  StampedRow dense_;
  std::vector<std::uint32_t> heap_;
  ElimStats* stats_;
  Interrupt& stop_;
};

}  // namespace

std::vector<PivotRow> back_substitute(std::vector<PivotRow> rows, bool verbose,
                                      ElimStats* stats, Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  const auto n = static_cast<std::uint32_t>(rows.size());
  if (n == 0) return rows;

  // Work on ranks of the indices. A pivot that occurs in no equation can never
  // be met in a working row, so its row never eliminates anything.
  const IndexMap map = make_index_map([&](auto visit) {
    for (const PivotRow& row : rows)
      for (const Term& t : row.equation) visit(t.index);
  });
  for (PivotRow& row : rows) renumber(row.equation, [&](std::int32_t i) { return map.rank(i); });
  BackSubstitution substitution(rows, map, stats, *stop);
  ProgressLines lines("Rows solved: ", n, verbose);
  for (std::uint32_t k = 0; k < n; ++k) {
    substitution.reduce_row(k);
    lines.write(k + 1);
  }
  for (PivotRow& row : rows)
    renumber(row.equation, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
  return rows;
}

std::vector<PivotRow> gauss_bwd_elim(std::vector<PlainRow> rows, bool verbose, Interrupt* interrupt) {
  return back_substitute(to_field_rows(std::move(rows)), verbose, nullptr, interrupt);
}

}  // namespace ibp
