#include "direct_path.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "dense_row.hpp"
#include "eliminate.hpp"
#include "fill_path.hpp"
#include "index_map.hpp"
#include "merge.hpp"
#include "pivot_table.hpp"

namespace ibp {

namespace {

// A row of the direct path, in a buffer of RowStore: where its terms are,
// how many there are and how many fit. The table of rows has an entry for
// every integral, so an entry is kept to 16 bytes.
template <class T>
struct BasicPooledRow {
  T* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t capacity = 0;

  bool empty() const { return length == 0; }
  std::size_t size() const { return length; }
  const T* begin() const { return data; }
  const T* end() const { return data + length; }
  const T& operator[](std::size_t i) const { return data[i]; }
};

// The pivot rows of every integral, always kept with leading coefficient 1
// and rewritten as later pivots are eliminated from them: the mutable
// counterpart of PivotTable, whose pivots are written once. Their buffers
// are carved from large chunks:
// a row costs no allocation of its own and no allocator header, which would
// add a third to the short rows of IBP systems. A buffer that a row outgrows
// goes to the free list of its size and serves the next row of that size.
// Rows longer than kPooled terms have buffers of their own.
template <class F>
class RowStore {
 public:
  using Element = typename F::Element;
  using T = BasicTerm<Element>;
  using PooledRow = BasicPooledRow<T>;

  explicit RowStore(std::uint32_t integrals) : rows_(integrals) {}
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
  ~RowStore() {
    for (const PooledRow& r : rows_)
      if (r.capacity > kPooled) delete[] r.data;
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(rows_.size()); }
  const PooledRow& operator[](std::uint32_t i) const { return rows_[i]; }

  // Multiplies the terms of row i by f.
  void scale(std::uint32_t i, Element f, const F& field) {
    const PooledRow& row = rows_[i];
    for (T* t = row.data; t != row.data + row.length; ++t) t->coeff = field.mul(t->coeff, f);
  }

  // Replaces the terms of row i with terms[0..size), in its buffer when
  // that is large enough.
  void assign(std::uint32_t i, const T* terms, std::size_t size) {
    PooledRow& row = rows_[i];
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

  T* allocate(std::uint32_t n) {
    if (n > kPooled) return new T[n];
    if (T* buffer = free_[n]) {
      std::memcpy(&free_[n], static_cast<const void*>(buffer), sizeof(T*));
      return buffer;
    }
    if (left_ < n) {
      const std::size_t size =
          chunks_.size() < kGrowingChunks ? kFirstChunkTerms << chunks_.size() : kLastChunkTerms;
      chunks_.emplace_back(new T[size]);
      next_ = chunks_.back().get();
      left_ = size;
    }
    T* buffer = next_;
    next_ += n;
    left_ -= n;
    return buffer;
  }

  void release(PooledRow& row) {
    if (row.capacity > kPooled) {
      delete[] row.data;
    } else if (row.capacity > 0) {
      // The free list is threaded through the buffers themselves.
      std::memcpy(static_cast<void*>(row.data), &free_[row.capacity], sizeof(T*));
      free_[row.capacity] = row.data;
    }
    row = PooledRow();
  }

  static_assert(sizeof(T) >= sizeof(T*), "a free buffer holds the link to the next");
  std::vector<PooledRow> rows_;
  std::vector<std::unique_ptr<T[]>> chunks_;
  T* next_ = nullptr;
  std::size_t left_ = 0;
  std::array<T*, kPooled + 1> free_{};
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

// The numbering of the indices of the system. Each equation is sorted by
// index: the bounds of all indices are those of the first and last terms.
template <class E>
IndexMap map_of(const BasicSystem<E>& equations) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (std::size_t e = 0; e < equations.size(); ++e) {
    const BasicTermSpan<E> eq = equations[e];
    if (eq.empty()) continue;
    lo = std::min<std::int64_t>(lo, eq.front().index);
    hi = std::max<std::int64_t>(hi, eq[eq.size() - 1].index);
  }
  return make_index_map(lo, hi, equations.terms.size(), [&](auto visit) {
    for (const auto& t : equations.terms) visit(t.index);
  });
}

// The non-empty equations by descending leading index, in their given order
// where the lead is the same (a stable counting sort). The reduced rows do
// not depend on the order in which equations are added; in this one a new
// pivot has few rows to be eliminated from (rows that lead with a larger
// index cannot hold it), and neighbouring equations touch neighbouring rows.
template <class E>
std::vector<std::uint32_t> order_by_lead(const BasicSystem<E>& equations, const IndexMap& map) {
  // The buckets of the counting sort, largest leading index first; the key
  // of an empty equation is n, the bucket after all others, which is left
  // out. Keys follow the given order of the equations while buckets are
  // spread over the whole table: the entries a few keys ahead are fetched
  // early, where a key costs no search. (The keys are read from the
  // equations each time: an array of them would cost little more than its
  // memory, but a large block freed this early changes how the C heap
  // places the later ones and can leave much of the working memory resident
  // after the call.)
  constexpr std::size_t kAhead = 16;
  const std::uint32_t n = map.size;
  const std::size_t m = equations.size();
  auto key = [&](std::size_t e) {
    const BasicTermSpan<E> eq = equations[e];
    return eq.empty() ? n : n - 1 - map.rank(eq.front().index);
  };
  std::vector<std::uint32_t> count(n + 1, 0);
  for (std::size_t e = 0; e < m; ++e) {
    if (map.dense && e + kAhead < m) __builtin_prefetch(&count[key(e + kAhead)]);
    ++count[key(e)];
  }
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) total += std::exchange(count[i], total);
  std::vector<std::uint32_t> order(total);
  for (std::size_t e = 0; e < m; ++e) {
    if (map.dense && e + kAhead < m) __builtin_prefetch(&count[key(e + kAhead)]);
    const std::uint32_t k = key(e);
    if (k < n) order[count[k]++] = static_cast<std::uint32_t>(e);
  }
  return order;
}

// The direct path's state while equations are added: the pivot rows (leading
// coefficient 1, no pivot but their own; empty where the index is no pivot
// yet), the holder lists, the dense row and the work done.
template <class F>
class DirectPath {
 public:
  using Element = typename F::Element;
  using T = BasicTerm<Element>;
  using Span = BasicTermSpan<Element>;
  using Rows = BasicFlatRows<Element>;
  using PooledRow = BasicPooledRow<T>;

  DirectPath(BasicSystem<Element>& equations, const IndexMap& map, const F& field, std::uint64_t budget,
             std::uint64_t fill_from, ElimStats* stats, Interrupt& stop)
      : equations_(equations), map_(map), field_(field), rows_(map.size), holders_(map.size),
        dense_(map.size, field), budget_(budget), fill_from_(fill_from), stats_(stats), stop_(stop) {
    static_assert(sizeof(PooledRow) == 16, "one row entry per integral");
  }

  enum class Outcome { done, over_budget, filling };

  // Adds the equations in `order`: done, or over_budget when the work ran
  // past the budget, or filling when it ran past `fill_from` first (or the
  // holder lists past 32-bit numbering), so that the fill path should take
  // over. With `origins` (one entry per integral), the equation that
  // installs each pivot is written there.
  Outcome add_equations(const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>* origins = nullptr) {
    std::uint32_t previous_lead = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      prefetch_ahead(order, k);
      const Span eq = equations_[order[k]];
      stop_.tick(eq.size());
      const std::uint32_t lead = map_.rank(eq.front().index);
      const bool first_of_lead = k == 0 || lead != previous_lead;
      previous_lead = lead;
      bool holds_pivot = false;
      const std::size_t residue = reduce_equation(eq, holds_pivot);
      if (const auto past = past_bounds()) return *past;
      if (first_of_lead && !holds_pivot) unsettled_.push_back(order[k]);
      if (residue == 0) continue;  // a combination of the rows so far
      if (origins != nullptr) (*origins)[static_cast<std::uint32_t>(residue_.front().index)] = order[k];
      install_pivot(residue);
      if (const auto past = past_bounds()) return *past;
      if (holders_.full()) return fill_from_ < budget_ ? Outcome::filling : Outcome::over_budget;
    }
    return Outcome::done;
  }

  // What only adding equations needs goes before the result is made.
  void release_working_memory() {
    holders_ = HolderLists(0);
    dense_.release();
    residue_ = {};
    scratch_ = {};
    added_ = {};
  }

  // The row of pivot p is scaled by the leading coefficient of the first
  // equation that leads with p, when that equation holds no other pivot
  // (back substitution would eliminate it otherwise), and by 1 otherwise.
  // Equations with the same lead are added one after another, in their
  // given order, so the first one added is that equation. An integral that
  // is a pivot stays one: when that equation held a pivot as it was added,
  // its row kept scale 1; the others are checked now that all pivots are
  // known.
  void settle_scales() {
    for (const std::uint32_t e : unsettled_) {
      const Span first = equations_[e];
      bool holds_pivot = false;
      for (std::size_t i = 1; i < first.size() && !holds_pivot; ++i)
        holds_pivot = !rows_[map_.rank(first[i].index)].empty();
      if (!holds_pivot) rows_.scale(map_.rank(first.front().index), first.front().coeff, field_);
    }
    unsettled_ = {};
  }

  // The result; the system is released first, so that its memory goes
  // before the result's is taken.
  Rows gather_rows() {
    equations_ = BasicSystem<Element>();
    return flat_rows<Element>(rows_, map_);
  }

 private:
  std::optional<Outcome> past_bounds() const {
    if (work_ > budget_ && budget_ <= fill_from_) return Outcome::over_budget;
    if (work_ > fill_from_) return Outcome::filling;
    return std::nullopt;
  }

  // Equations are read out of their stored order: the next ones' terms are
  // fetched ahead of time.
  void prefetch_ahead(const std::vector<std::uint32_t>& order, std::size_t k) const {
    if (k + 4 < order.size()) __builtin_prefetch(&equations_.starts[order[k + 4]]);
    if (k + 2 < order.size()) {
      const T* next = equations_.terms.data() + equations_.start(order[k + 2]);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 8);
    }
  }

  // Reduces `eq` by the rows of the pivots it holds, in one pass (those rows
  // hold no other pivot); leaves what is left in residue_, sorted, and
  // returns its length. Sets holds_pivot when a term after the first is a
  // pivot.
  std::size_t reduce_equation(Span eq, bool& holds_pivot) {
    dense_.start();
    for (const T& t : eq) {
      const std::uint32_t c = map_.rank(t.index);
      const PooledRow& row = rows_[c];
      if (row.empty()) {
        dense_.add_term(c, t.coeff);
        continue;
      }
      holds_pivot |= &t != eq.first;
      dense_.add(row.begin() + 1, row.end(), field_.negated(t.coeff));
      count_elimination(row.size() - 1);
    }
    return dense_.gather(residue_);
  }

  // Makes residue_[0..n) the row of its leading index, with leading
  // coefficient 1, after eliminating that index from the rows that hold it.
  void install_pivot(std::size_t n) {
    T* const first = residue_.data();
    make_monic(first, first + n);  // one inverse per new row
    const auto c = static_cast<std::uint32_t>(first->index);
    holders_.drain(c, [&](std::uint32_t q) { eliminate_from(q, first, n); });
    for (std::size_t i = 1; i < n; ++i) holders_.add(static_cast<std::uint32_t>(first[i].index), c);
    rows_.assign(c, first, n);
  }

  // Eliminates the leading index of the new pivot row [pivot, pivot + n)
  // from row q, if q still holds it (holder entries can be stale).
  void eliminate_from(std::uint32_t q, const T* pivot, std::size_t n) {
    const PooledRow& target = rows_[q];
    const T* it = std::lower_bound(target.begin(), target.end(), pivot->index,
                                      [](const T& a, std::int32_t i) { return a.index < i; });
    if (it == target.end() || it->index != pivot->index) return;
    if (scratch_.size() < target.size() + n) scratch_.resize(2 * (target.size() + n));
    // The merge also reports the indices the target did not hold before,
    // which the holder lists need.
    added_.clear();
    const std::size_t size =
        merge_scaled(field_, target.begin(), target.end(), pivot, pivot + n, field_.negated(it->coeff), scratch_.data(),
                     [](std::int32_t) { return true; },
                     [&](std::int32_t index) { added_.push_back(static_cast<std::uint32_t>(index)); });
    rows_.assign(q, scratch_.data(), size);
    count_elimination(n - 1);
    for (const std::uint32_t r : added_) holders_.add(r, q);
  }

  // Scales [first, last) to leading coefficient 1.
  void make_monic(T* first, T* last) const {
    if (first == last || first->coeff == field_.one()) return;
    const Element inv = field_.inverse(first->coeff);
    for (T* t = first; t != last; ++t) t->coeff = field_.mul(t->coeff, inv);
  }

  void count_elimination(std::size_t mul_adds) {
    work_ += mul_adds;
    stop_.tick(mul_adds);
    count(stats_, mul_adds);
  }

  BasicSystem<Element>& equations_;
  const IndexMap& map_;
  F field_;
  RowStore<F> rows_;
  HolderLists holders_;
  BasicTouchedRow<F> dense_;
  std::vector<T> residue_;
  std::vector<T> scratch_;
  std::vector<std::uint32_t> added_;
  // Equations that lead with a new pivot and held no other pivot as they
  // were added, whose rows may keep their leading coefficient.
  std::vector<std::uint32_t> unsettled_;
  std::uint64_t work_ = 0;
  std::uint64_t budget_;
  std::uint64_t fill_from_;
  ElimStats* stats_;
  Interrupt& stop_;
};

}  // namespace

template <class F>
std::optional<BasicFlatRows<typename F::Element>> reduce_directly(BasicSystem<typename F::Element>& equations,
                                                                  const F& field, std::uint64_t budget,
                                                                  Scales scales, ElimStats* stats,
                                                                  Interrupt* interrupt,
                                                                  std::vector<std::uint32_t>* origins) {
  const InterruptRef stop(interrupt);
  // Equations are numbered with 32 bits below; a larger system takes the
  // staged path.
  if (equations.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const IndexMap map = map_of(equations);
  // The fill path gives no origins: with them, the direct path goes on.
  const std::uint64_t fill_from =
      origins != nullptr ? std::numeric_limits<std::uint64_t>::max() : fill_work_bound(equations.terms.size());
  std::optional<DirectPath<F>> path;
  std::vector<std::uint32_t> by_integral(origins != nullptr ? map.size : 0);
  {
    const std::vector<std::uint32_t> order = order_by_lead(equations, map);
    path.emplace(equations, map, field, budget, fill_from, stats, *stop);
    switch (path->add_equations(order, origins != nullptr ? &by_integral : nullptr)) {
      case DirectPath<F>::Outcome::over_budget:
        return std::nullopt;
      case DirectPath<F>::Outcome::filling:
        path.reset();
        return reduce_by_fill(equations, map, field, scales, stats, *stop, dense_memory_allowed());
      case DirectPath<F>::Outcome::done:
        break;
    }
  }
  path->release_working_memory();
  if (scales == Scales::as_staged) path->settle_scales();
  BasicFlatRows<typename F::Element> rows = path->gather_rows();
  if (origins != nullptr) {
    origins->resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) (*origins)[r] = by_integral[map.rank(rows.pivots[r])];
  }
  return rows;
}

template std::optional<BasicFlatRows<ModInt>> reduce_directly(BasicSystem<ModInt>&, const SmallPrimeField&,
                                                              std::uint64_t, Scales, ElimStats*, Interrupt*,
                                                              std::vector<std::uint32_t>*);
template std::optional<BasicFlatRows<Word>> reduce_directly(BasicSystem<Word>&, const WordPrimeField&,
                                                            std::uint64_t, Scales, ElimStats*, Interrupt*,
                                                            std::vector<std::uint32_t>*);

std::optional<FlatRows> reduce_directly(System& equations, std::uint64_t budget, ElimStats* stats,
                                        Interrupt* interrupt) {
  return reduce_directly(equations, Field(), budget, Scales::as_staged, stats, interrupt);
}

std::uint64_t fill_work_bound(std::size_t terms) {
  // IBP systems need about three multiply-adds per term; systems whose rows
  // fill in run past this bound soon after they start.
  constexpr std::uint64_t kPerTerm = 16;
  constexpr std::uint64_t kBase = 4096;
  return kPerTerm * terms + kBase;
}

std::uint64_t direct_work_budget(const System& equations) { return fill_work_bound(equations.terms.size()); }

}  // namespace ibp
