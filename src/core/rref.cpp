#include "rref.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "index_map.hpp"

namespace ibp {

namespace {

constexpr std::uint64_t P = kModulus;

// A pivot row: where its terms are and how many there are. The table of
// rows has an entry for every integral, so an entry is kept to 16 bytes.
struct Row {
  Term* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t capacity = 0;

  bool empty() const { return length == 0; }
  std::size_t size() const { return length; }
  const Term* begin() const { return data; }
  const Term* end() const { return data + length; }
  const Term& operator[](std::size_t i) const { return data[i]; }
};

// The pivot rows of every integral, their buffers carved from large chunks:
// a row costs no allocation of its own and no allocator header, which would
// add a third to the short rows of IBP systems. A buffer that a row outgrows
// goes to the free list of its size and serves the next row of that size.
// Rows longer than kPooled terms have buffers of their own.
class RowStore {
 public:
  explicit RowStore(std::uint32_t integrals) : rows_(integrals) {}
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
  ~RowStore() {
    for (const Row& r : rows_)
      if (r.capacity > kPooled) delete[] r.data;
  }

  const Row& operator[](std::uint32_t i) const { return rows_[i]; }

  // Multiplies the terms of row i by f.
  void scale(std::uint32_t i, ModInt f) {
    const Row& row = rows_[i];
    for (Term* t = row.data; t != row.data + row.length; ++t) t->coeff = t->coeff * f;
  }

  // Replaces the terms of row i with terms[0..size), in its buffer when
  // that is large enough.
  void assign(std::uint32_t i, const Term* terms, std::size_t size) {
    Row& row = rows_[i];
    const auto n = static_cast<std::uint32_t>(size);
    if (n > row.capacity) {
      release(row);
      row.data = allocate(n);
      row.capacity = n;
    }
    std::copy(terms, terms + size, row.data);
    row.length = n;
  }

 private:
  static constexpr std::uint32_t kPooled = 64;
  // Chunks grow from 4 KB to 64 KB, so that a small system holds little.
  static constexpr std::size_t kFirstChunkTerms = std::size_t{1} << 9;
  static constexpr std::size_t kLastChunkTerms = std::size_t{1} << 13;
  static constexpr std::size_t kGrowingChunks = 4;

  Term* allocate(std::uint32_t n) {
    if (n > kPooled) return new Term[n];
    if (Term* buffer = free_[n]) {
      std::memcpy(&free_[n], static_cast<const void*>(buffer), sizeof(Term*));
      return buffer;
    }
    if (left_ < n) {
      const std::size_t size =
          chunks_.size() < kGrowingChunks ? kFirstChunkTerms << chunks_.size() : kLastChunkTerms;
      chunks_.emplace_back(new Term[size]);
      next_ = chunks_.back().get();
      left_ = size;
    }
    Term* buffer = next_;
    next_ += n;
    left_ -= n;
    return buffer;
  }

  void release(Row& row) {
    if (row.capacity > kPooled) {
      delete[] row.data;
    } else if (row.capacity > 0) {
      // The free list is threaded through the buffers themselves.
      std::memcpy(static_cast<void*>(row.data), &free_[row.capacity], sizeof(Term*));
      free_[row.capacity] = row.data;
    }
    row = Row();
  }

  static_assert(sizeof(Term) >= sizeof(Term*), "a free buffer holds the link to the next");
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<Term[]>> chunks_;
  Term* next_ = nullptr;
  std::size_t left_ = 0;
  std::array<Term*, kPooled + 1> free_{};
};

// For each integral that is no pivot, the pivots whose rows may hold it, as
// singly linked lists in one pool: no allocation per integral, and the nodes
// of a list that has been used go back to a free list. Entries can be stale
// (the term cancelled later); they are checked when used.
class HolderLists {
 public:
  static constexpr std::uint32_t kNil = ~std::uint32_t{0};

  explicit HolderLists(std::uint32_t integrals) : head_(integrals, kNil) {}

  void add(std::uint32_t integral, std::uint32_t pivot) {
    std::uint32_t at = free_;
    if (at != kNil) {
      free_ = node(at).next;
    } else if (used_ == kNil) {
      full_ = true;  // numbered with 32 bits: the caller gives up
      return;
    } else {
      if ((used_ & kBlockMask) == 0) blocks_.emplace_back(new Node[kBlockMask + 1]);
      at = used_++;
    }
    node(at) = {pivot, head_[integral]};
    head_[integral] = at;
  }

  // Calls visit(pivot) for each entry of `integral`'s list and empties it.
  // `visit` may add entries to the lists of other integrals.
  template <class Visit>
  void drain(std::uint32_t integral, Visit visit) {
    std::uint32_t at = head_[integral];
    head_[integral] = kNil;
    while (at != kNil) {
      const Node taken = node(at);
      node(at).next = free_;
      free_ = at;
      visit(taken.pivot);
      at = taken.next;
    }
  }

  // True once an entry could not be added.
  bool full() const { return full_; }

 private:
  struct Node {
    std::uint32_t pivot;
    std::uint32_t next;
  };
  // Nodes live in blocks of 1024 that never move: no spare capacity of up
  // to the pool's size, as a growing array would keep, and no moment where
  // the old and the new array are both held.
  static constexpr std::uint32_t kBlockBits = 10;
  static constexpr std::uint32_t kBlockMask = (std::uint32_t{1} << kBlockBits) - 1;
  Node& node(std::uint32_t at) { return blocks_[at >> kBlockBits][at & kBlockMask]; }

  std::vector<std::uint32_t> head_;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::uint32_t used_ = 0;
  std::uint32_t free_ = kNil;
  bool full_ = false;
};

}  // namespace

std::optional<FlatRows> reduced_rows(System& equations, std::uint64_t budget, ElimStats* stats,
                                     Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  // Equations are numbered with 32 bits below; a larger system takes the
  // staged path.
  if (equations.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Each equation is sorted by index: the bounds of all indices are those of
  // the first and last terms.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (std::size_t e = 0; e < equations.size(); ++e) {
    const TermSpan eq = equations[e];
    if (eq.empty()) continue;
    lo = std::min<std::int64_t>(lo, eq.front().index);
    hi = std::max<std::int64_t>(hi, eq[eq.size() - 1].index);
  }
  const IndexMap map = make_index_map(lo, hi, equations.terms.size(), [&](auto visit) {
    for (const Term& t : equations.terms) visit(t.index);
  });
  const std::uint32_t n = map.size;

  // The reduced rows do not depend on the order in which equations are
  // added, so they are added by descending leading index (a stable counting
  // sort). A new pivot then has few rows to be eliminated from (rows that
  // lead with a larger index cannot hold it), and neighbouring equations
  // touch neighbouring rows.
  std::vector<std::uint32_t> order;
  {
    // The buckets of the counting sort, largest leading index first; the
    // key of an empty equation is n, the bucket after all others, which is
    // left out. Keys follow the given order of the equations while buckets
    // are spread over the whole table: the entries a few keys ahead are
    // fetched early, where a key costs no search. (The keys are read from
    // the equations each time: an array of them would cost little more than
    // its memory, but a large block freed this early changes how the C heap
    // places the later ones and can leave much of the working memory
    // resident after the call.)
    constexpr std::size_t kAhead = 16;
    const std::size_t m = equations.size();
    auto key = [&](std::size_t e) {
      const TermSpan eq = equations[e];
      return eq.empty() ? n : n - 1 - map.rank(eq.front().index);
    };
    std::vector<std::uint32_t> count(n + 1, 0);
    for (std::size_t e = 0; e < m; ++e) {
      if (map.dense && e + kAhead < m) __builtin_prefetch(&count[key(e + kAhead)]);
      ++count[key(e)];
    }
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) total += std::exchange(count[i], total);
    order.resize(total);
    for (std::size_t e = 0; e < m; ++e) {
      if (map.dense && e + kAhead < m) __builtin_prefetch(&count[key(e + kAhead)]);
      const std::uint32_t k = key(e);
      if (k < n) order[count[k]++] = static_cast<std::uint32_t>(e);
    }
  }

  // Pivot rows (leading coefficient 1, no pivot but their own); empty where
  // the index is no pivot yet.
  static_assert(sizeof(Row) == 16, "one row entry per integral");
  RowStore rows(n);
  HolderLists holders(n);

  // Accumulator of the equation being reduced; an entry is nonzero exactly
  // while its integral is in `touched` (every product added is nonzero, and
  // an entry reduced on the way is kept in 1..P).
  std::vector<std::uint64_t> acc(n, 0);
  std::vector<std::uint32_t> touched;
  std::vector<Term> residue;
  std::vector<Term> scratch;
  std::vector<std::uint32_t> added;
  std::uint64_t work = 0;
  auto count_elimination = [&](std::size_t mul_adds) {
    work += mul_adds;
    stop->tick(mul_adds);
    if (stats) {
      stats->mul_adds += mul_adds;
      stats->eliminations += 1;
    }
  };

  // The row of pivot p is scaled by the leading coefficient of the first
  // equation that leads with p, when that equation holds no other pivot
  // (back substitution would eliminate it otherwise), and by 1 otherwise.
  // Equations with the same lead are added one after another, in their
  // given order, so the first one added is that equation. An integral that
  // is a pivot stays one: when that equation holds a pivot as it is added,
  // its row keeps scale 1; the others are checked once all pivots are known.
  std::vector<std::uint32_t> unsettled;
  std::uint32_t previous_lead = 0;

  for (std::size_t k = 0; k < order.size(); ++k) {
    // Equations are read out of their stored order: fetch the next ones'
    // terms ahead of time.
    if (k + 4 < order.size()) __builtin_prefetch(&equations.starts[order[k + 4]]);
    if (k + 2 < order.size()) {
      const Term* next = equations.terms.data() + equations.start(order[k + 2]);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 8);
    }
    const TermSpan eq = equations[order[k]];
    stop->tick(eq.size());
    const std::uint32_t lead = map.rank(eq.front().index);
    const bool first_of_lead = k == 0 || lead != previous_lead;
    previous_lead = lead;
    bool holds_pivot = false;

    // Reduce by the rows of the pivots it holds. Each accumulator entry takes
    // at most one product per term of the equation.
    std::uint64_t adds = 0;
    std::size_t n_touched = 0;
    for (const Term& t : eq) {
      const std::uint32_t c = map.rank(t.index);
      const Row& row = rows[c];
      if (touched.size() < n_touched + row.size() + 1) touched.resize(2 * (n_touched + row.size() + 1));
      if (row.empty()) {
        if (acc[c] == 0) touched[n_touched++] = c;
        acc[c] += static_cast<std::uint64_t>(t.coeff.value);
        continue;
      }
      holds_pivot |= &t != eq.first;
      const std::uint64_t neg_f = static_cast<std::uint64_t>((-t.coeff).value);
      // The entry is appended to `touched` in any case and kept only when it
      // was zero: the load of acc[r] often misses the cache, and a branch on
      // it would make every misprediction wait for that load instead of
      // letting the loads of the next terms overlap it.
      for (std::size_t i = 1; i < row.size(); ++i) {
        const auto r = static_cast<std::uint32_t>(row[i].index);
        const std::uint64_t a = acc[r];
        touched[n_touched] = r;
        n_touched += a == 0;
        acc[r] = a + neg_f * static_cast<std::uint64_t>(row[i].coeff.value);
      }
      count_elimination(row.size() - 1);
      if (++adds == kAddsBeforeReduce - 1) {
        for (std::size_t i = 0; i < n_touched; ++i) {
          const std::uint64_t a = acc[touched[i]];
          acc[touched[i]] = a == 0 ? 0 : (a - 1) % P + 1;
        }
        adds = 0;
      }
    }
    // What is left, in index order; most equations of a redundant system
    // leave nothing, and those need no sorting.
    if (residue.size() < n_touched) residue.resize(n_touched);
    std::size_t n_residue = 0;
    for (std::size_t i = 0; i < n_touched; ++i) {
      const std::uint32_t r = touched[i];
      const auto v = static_cast<std::uint32_t>(acc[r] % P);
      acc[r] = 0;
      if (v != 0) residue[n_residue++] = {static_cast<std::int32_t>(r), ModInt::raw(v)};
    }
    if (work > budget) return std::nullopt;
    if (first_of_lead && !holds_pivot) unsettled.push_back(order[k]);
    if (n_residue == 0) continue;  // a combination of the rows so far
    Term* const first = residue.data();
    sort_by_index(first, first + n_residue);

    // The new row, with leading coefficient 1.
    make_monic(first, first + n_residue);
    const auto c = static_cast<std::uint32_t>(first->index);
    // Eliminate the new pivot from the rows that hold it.
    holders.drain(c, [&](std::uint32_t q) {
      const Row& target = rows[q];
      const Term* it = std::lower_bound(target.begin(), target.end(), static_cast<std::int32_t>(c),
                                        [](const Term& a, std::int32_t i) { return a.index < i; });
      if (it == target.end() || it->index != static_cast<std::int32_t>(c)) return;
      if (scratch.size() < target.size() + n_residue) scratch.resize(2 * (target.size() + n_residue));
      // The merge also reports the indices the target did not hold before,
      // which the holder lists need.
      added.clear();
      const std::size_t size =
          merge_scaled(target.begin(), target.end(), first, first + n_residue,
                       static_cast<std::uint64_t>((-it->coeff).value), scratch.data(),
                       [](std::int32_t) { return true; },
                       [&](std::int32_t index) { added.push_back(static_cast<std::uint32_t>(index)); });
      rows.assign(q, scratch.data(), size);
      count_elimination(n_residue - 1);
      for (std::uint32_t r : added) holders.add(r, q);
    });
    for (std::size_t i = 1; i < n_residue; ++i) holders.add(static_cast<std::uint32_t>(first[i].index), c);
    rows.assign(c, first, n_residue);
    if (work > budget || holders.full()) return std::nullopt;
  }
  holders = HolderLists(0);
  acc = {};
  touched = {};
  residue = {};
  scratch = {};
  order = {};

  for (const std::uint32_t e : unsettled) {
    const TermSpan first = equations[e];
    bool holds_pivot = false;
    for (std::size_t i = 1; i < first.size() && !holds_pivot; ++i)
      holds_pivot = !rows[map.rank(first[i].index)].empty();
    if (!holds_pivot) rows.scale(map.rank(first.front().index), first.front().coeff);
  }
  unsettled = {};
  std::size_t pivots = 0;
  std::size_t result_terms = 0;
  for (std::uint32_t p = 0; p < n; ++p) {
    pivots += !rows[p].empty();
    result_terms += rows[p].size();
  }
  // The system is not needed any more: its memory goes before the result's
  // is taken.
  equations = System();

  FlatRows out;
  out.pivots.reserve(pivots);
  out.rows.reserve(pivots, result_terms);
  for (std::uint32_t p = n; p-- > 0;) {
    if (rows[p].empty()) continue;
    for (const Term& t : rows[p])
      out.rows.terms.push_back({map.index(static_cast<std::uint32_t>(t.index)), t.coeff});
    out.rows.end_equation();
    out.pivots.push_back(map.index(p));
  }
  return out;
}

std::uint64_t direct_work_budget(const System& equations) {
  // IBP systems need about three multiply-adds per term; systems whose rows
  // fill in run past this bound soon after they start.
  constexpr std::uint64_t kPerTerm = 16;
  constexpr std::uint64_t kBase = 4096;
  return kPerTerm * equations.terms.size() + kBase;
}

}  // namespace ibp
