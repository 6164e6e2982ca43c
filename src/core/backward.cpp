#include "backward.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "index_map.hpp"
#include "progress.hpp"

namespace ibp {

namespace {

constexpr std::uint64_t P = kModulus;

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
  std::vector<std::uint32_t> pivot_rank(n);
  for (std::uint32_t i = 0; i < n; ++i) pivot_rank[i] = map.find(rows[i].pivot);
  for (PivotRow& row : rows) renumber(row.equation, [&](std::int32_t i) { return map.rank(i); });
  const PivotIndex pivots = make_pivot_index(pivot_rank, map.size);

  // Row k is reduced in a dense accumulator with delayed modular reduction.
  // Rescaling the working row between steps changes no zero pattern, so the
  // result is the unscaled combination scaled once to leading coefficient 1.
  // A min-heap yields the earlier rows whose pivot the working row holds, in
  // the order the row-by-row procedure would meet them.
  std::vector<std::uint64_t> acc(map.size, 0);
  std::vector<std::uint32_t> stamp(map.size, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> heap;
  const auto push = [&](std::uint32_t pos) {
    heap.push_back(pos);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };

  ProgressLines lines("Rows solved: ", n, verbose);
  for (std::uint32_t k = 0; k < n; ++k) {
    Equation& eq = rows[k].equation;
    stop->tick(eq.size());
    heap.clear();
    for (const Term& t : eq) {
      const std::uint32_t first = pivots.next(static_cast<std::uint32_t>(t.index), -1, n);
      if (first < k) push(first);
    }
    if (!heap.empty()) {
      const std::uint32_t mark = k + 1;
      touched.clear();
      for (const Term& t : eq) {
        const auto r = static_cast<std::uint32_t>(t.index);
        acc[r] = static_cast<std::uint64_t>(t.coeff.value);
        stamp[r] = mark;
        touched.push_back(r);
      }
      std::int64_t done = -1;
      std::uint64_t adds = 0;
      bool reduced = false;
      while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        const std::uint32_t i = heap.back();
        heap.pop_back();
        if (static_cast<std::int64_t>(i) <= done) continue;
        done = i;
        const std::uint32_t x = pivot_rank[i];
        const std::uint64_t a = acc[x] % P;
        if (a == 0) continue;
        const Equation& by = rows[i].equation;
        stop->tick(by.size());
        const Term* at = find_term(by, static_cast<std::int32_t>(x));
        if (at == nullptr) throw MissingPivot(map.index(x), i);
        const std::uint64_t neg_f =
            static_cast<std::uint64_t>((-(ModInt::raw(static_cast<std::uint32_t>(a)) *
                                          at->coeff.inverse())).value);
        for (const Term& t : by) {
          const auto y = static_cast<std::uint32_t>(t.index);
          if (y == x) {
            acc[x] = 0;
            continue;
          }
          if (stamp[y] != mark) {
            stamp[y] = mark;
            acc[y] = 0;
            touched.push_back(y);
          }
          acc[y] += neg_f * static_cast<std::uint64_t>(t.coeff.value);
          const std::uint32_t next = pivots.next(y, i, n);
          if (next < k) push(next);
        }
        reduced = true;
        if (stats) {
          stats->mul_adds += by.size() - 1;
          stats->eliminations += 1;
        }
        if (++adds == kAddsBeforeReduce) {
          for (std::uint32_t r : touched) acc[r] %= P;
          adds = 0;
        }
      }
      if (reduced) {
        std::sort(touched.begin(), touched.end());
        eq.clear();
        for (std::uint32_t r : touched) {
          const std::uint64_t v = acc[r] % P;
          if (v != 0)
            eq.push_back({static_cast<std::int32_t>(r), ModInt::raw(static_cast<std::uint32_t>(v))});
        }
        eq.shrink_to_fit();
        make_monic(eq);
      }
    }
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
