#include "fill_path.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "dense_block.hpp"
#include "dense_row.hpp"
#include "merge.hpp"
#include "pivot_table.hpp"

namespace ibp {

namespace {

// The fill path's state: the rows not yet pivots, by the column they lead
// with, and the pivot rows by column (echelon rows until back substitution
// turns them into reduced ones).
template <class F>
class FillPath {
 public:
  using Element = typename F::Element;
  using T = BasicTerm<Element>;
  using Row = std::vector<T>;

  FillPath(const IndexMap& map, const F& field, ElimStats* stats, Interrupt& stop)
      : n_(map.size), field_(field), leading_(n_), pivots_(n_), reduced_(n_, false), stats_(stats), stop_(stop) {}

  // The equations as rows on ranks, each in the bucket of its leading column.
  void load(const BasicSystem<Element>& equations, const IndexMap& map) {
    rows_.reserve(equations.size());
    for (std::size_t e = 0; e < equations.size(); ++e) {
      const BasicTermSpan<Element> eq = equations[e];
      if (eq.empty()) continue;
      Row row(eq.begin(), eq.end());
      for (T& t : row) t.index = static_cast<std::int32_t>(map.rank(t.index));
      stop_.tick(row.size());
      active_terms_ += row.size();
      leading_[static_cast<std::uint32_t>(row.front().index)].push_back(static_cast<std::uint32_t>(rows_.size()));
      rows_.push_back(std::move(row));
    }
    active_rows_ = rows_.size();
  }

  // Steps 1 and 2: echelon rows for every pivot; a dense block is used only
  // where it takes at most `dense_memory` bytes.
  void eliminate(std::size_t dense_memory) {
    bool dense_fits = true;
    for (std::uint32_t c = 0; c < n_; ++c) {
      eliminate_column(c);
      const std::size_t columns = n_ - c - 1;
      if (!dense_fits || active_rows_ == 0 || columns == 0) continue;
      if (static_cast<double>(active_terms_) <
          kDenseFrom * static_cast<double>(active_rows_) * static_cast<double>(columns))
        continue;
      if (DenseBlock<F>::bytes(active_rows_, columns) > dense_memory) continue;
      if (to_dense_block(c + 1)) return;
      dense_fits = false;  // the allocation failed: sparse to the end
    }
  }

  // Step 3: the pivot rows, reduced, from the last to the first.
  void back_substitute() {
    BasicTouchedRow<F> sum(n_, field_);
    std::vector<T> out;
    for (std::uint32_t p = n_; p-- > 0;) {
      Row& row = pivots_[p];
      if (row.empty() || reduced_[p]) continue;
      const bool holds_pivot = std::any_of(row.begin() + 1, row.end(), [&](const T& t) {
        return !pivots_[static_cast<std::uint32_t>(t.index)].empty();
      });
      if (!holds_pivot) continue;
      sum.start();
      for (std::size_t k = 0; k < row.size(); ++k) {
        const T& t = row[k];
        const auto c = static_cast<std::uint32_t>(t.index);
        if (k == 0 || pivots_[c].empty()) {
          sum.add_term(c, t.coeff);
          continue;
        }
        const Row& by = pivots_[c];
        sum.add(by.data() + 1, by.data() + by.size(), field_.negated(t.coeff));
        count(stats_, by.size() - 1);
        stop_.tick(by.size());
      }
      const std::size_t size = sum.gather(out);
      row.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
      row.shrink_to_fit();
    }
  }

  // The row of pivot p is scaled as the staged path leaves it: by the
  // leading coefficient of the first equation that leads with p when that
  // equation holds no other pivot (then no elimination touches it).
  void settle_scales(const BasicSystem<Element>& equations, const IndexMap& map) {
    std::vector<bool> seen(n_, false);
    for (std::size_t e = 0; e < equations.size(); ++e) {
      const BasicTermSpan<Element> eq = equations[e];
      if (eq.empty()) continue;
      const std::uint32_t lead = map.rank(eq.front().index);
      if (seen[lead]) continue;
      seen[lead] = true;
      bool holds_pivot = false;
      for (std::size_t i = 1; i < eq.size() && !holds_pivot; ++i) holds_pivot = !pivots_[map.rank(eq[i].index)].empty();
      if (holds_pivot || eq.front().coeff == field_.one()) continue;
      for (T& t : pivots_[lead]) t.coeff = field_.mul(t.coeff, eq.front().coeff);
    }
  }

  const std::vector<Row>& pivot_rows() const { return pivots_; }

 private:
  // Makes the shortest row that leads with c its pivot row, monic, and
  // eliminates c from the other rows that lead with it.
  void eliminate_column(std::uint32_t c) {
    std::vector<std::uint32_t>& bucket = leading_[c];
    if (bucket.empty()) return;
    std::size_t best = 0;
    for (std::size_t k = 1; k < bucket.size(); ++k)
      if (rows_[bucket[k]].size() < rows_[bucket[best]].size()) best = k;
    Row& pivot = pivots_[c];
    pivot = std::move(rows_[bucket[best]]);
    --active_rows_;
    active_terms_ -= pivot.size();
    make_monic(pivot);
    for (std::size_t k = 0; k < bucket.size(); ++k) {
      if (k == best) continue;
      Row& row = rows_[bucket[k]];
      active_terms_ -= row.size();
      scratch_.resize(row.size() + pivot.size());
      const std::size_t size =
          merge_scaled(field_, row.data() + 1, row.data() + row.size(), pivot.data() + 1,
                       pivot.data() + pivot.size(), field_.negated(row.front().coeff), scratch_.data(),
                       [](std::int32_t) { return true; });
      count(stats_, pivot.size() - 1);
      stop_.tick(row.size() + pivot.size());
      scratch_.resize(size);
      row.swap(scratch_);
      if (row.empty()) {
        --active_rows_;
        Row().swap(row);
        continue;
      }
      active_terms_ += row.size();
      leading_[static_cast<std::uint32_t>(row.front().index)].push_back(bucket[k]);
    }
    std::vector<std::uint32_t>().swap(bucket);
  }

  void make_monic(Row& row) const {
    if (row.front().coeff == field_.one()) return;
    const Element inv = field_.inverse(row.front().coeff);
    for (T& t : row) t.coeff = field_.mul(t.coeff, inv);
  }

  // Moves the rows not yet pivots (all leading at `from` or later) into a
  // dense block of the columns they hold, reduces it there and takes its
  // pivot rows back, reduced. False when the block's memory cannot be had.
  bool to_dense_block(std::uint32_t from) {
    std::vector<std::uint32_t> column_of(n_ - from, DenseBlock<F>::kNone);
    std::vector<std::uint32_t> held;
    std::vector<std::uint32_t> members;
    for (std::uint32_t c = from; c < n_; ++c)
      for (const std::uint32_t r : leading_[c]) {
        members.push_back(r);
        for (const T& t : rows_[r]) {
          std::uint32_t& at = column_of[static_cast<std::uint32_t>(t.index) - from];
          if (at == DenseBlock<F>::kNone) {
            at = 0;
            held.push_back(static_cast<std::uint32_t>(t.index));
          }
        }
      }
    std::sort(held.begin(), held.end());
    for (std::size_t j = 0; j < held.size(); ++j) column_of[held[j] - from] = static_cast<std::uint32_t>(j);
    // Rows keep the order of their buckets: by the column they lead with.
    std::unique_ptr<DenseBlock<F>> block = DenseBlock<F>::make(members.size(), held.size(), field_);
    if (!block) return false;
    if (stats_ != nullptr) {
      stats_->dense_rows += members.size();
      stats_->dense_columns += held.size();
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      Row& row = rows_[members[i]];
      Element* dense = block->row(i);
      for (const T& t : row) dense[column_of[static_cast<std::uint32_t>(t.index) - from]] = t.coeff;
      Row().swap(row);
    }
    rows_ = {};
    leading_ = {};
    block->echelon(stats_, stop_);
    block->reduce_rows(stats_, stop_);
    for (std::size_t j = 0; j < held.size(); ++j) {
      const std::uint32_t i = block->pivot_of(j);
      if (i == DenseBlock<F>::kNone) continue;
      const Element* dense = block->row(i);
      Row& row = pivots_[held[j]];
      for (std::size_t k = j; k < held.size(); ++k)
        if (!dense[k].is_zero()) row.push_back({static_cast<std::int32_t>(held[k]), dense[k]});
      reduced_[held[j]] = true;
    }
    return true;
  }

  std::uint32_t n_;
  F field_;
  std::vector<Row> rows_;
  std::vector<std::vector<std::uint32_t>> leading_;
  std::vector<Row> pivots_;
  // Pivot rows that came out of the dense block reduced already.
  std::vector<bool> reduced_;
  Row scratch_;
  std::size_t active_rows_ = 0;
  std::size_t active_terms_ = 0;
  ElimStats* stats_;
  Interrupt& stop_;
};

}  // namespace

template <class F>
BasicFlatRows<typename F::Element> reduce_by_fill(BasicSystem<typename F::Element>& equations, const IndexMap& map,
                                                  const F& field, Scales scales, ElimStats* stats,
                                                  Interrupt& stop, std::size_t dense_memory) {
  FillPath<F> path(map, field, stats, stop);
  path.load(equations, map);
  path.eliminate(dense_memory);
  path.back_substitute();
  if (scales == Scales::as_staged) path.settle_scales(equations, map);
  equations = BasicSystem<typename F::Element>();
  return flat_rows<typename F::Element>(path.pivot_rows(), map);
}

template BasicFlatRows<ModInt> reduce_by_fill(BasicSystem<ModInt>&, const IndexMap&, const SmallPrimeField&, Scales,
                                              ElimStats*, Interrupt&, std::size_t);
template BasicFlatRows<Word> reduce_by_fill(BasicSystem<Word>&, const IndexMap&, const WordPrimeField&, Scales,
                                            ElimStats*, Interrupt&, std::size_t);

std::size_t dense_memory_allowed() { return memory_available() / 2; }

}  // namespace ibp
