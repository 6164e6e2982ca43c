// The dense kernel: a row held as one unreduced sum per integral while
// scaled pivot rows are added to it. Every elimination path adds through
// DenseEntries, which alone knows when sums must be reduced; the three rows
// below differ only in how they track which entries are in the row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "field.hpp"
#include "field_ops.hpp"
#include "index_set.hpp"

namespace ibp {

// What a reduction leaves in an entry: a residue 0..P-1, or a value in 1..P
// for an entry that is not zero, so that zero keeps meaning "not in the row"
// (TouchedRow tells its entries apart by that).
enum class Residues { from_zero, nonzero };

// One unreduced sum of products per integral, and the rule for reducing
// them. A scaled row adds at most one product to each entry.
template <Residues kLeft, class F = Field>
class DenseEntries {
 public:
  using Wide = typename F::Wide;
  using Element = typename F::Element;
  using T = BasicTerm<Element>;

  explicit DenseEntries(std::uint32_t n, const F& field = F())
      : field_(field), sums_(n, 0), rows_before_reduce_(rows_before_reduce(field)) {}

  // Rows that may be added between two reductions. An entry left at P (not
  // below it) has room for one product fewer.
  static std::uint64_t rows_before_reduce(const F& field) {
    return kLeft == Residues::from_zero ? field.adds_before_reduce() : field.adds_before_reduce() - 1;
  }

  const F& field() const { return field_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(sums_.size()); }
  Wide& operator[](std::uint32_t i) { return sums_[i]; }
  Element value(std::uint32_t i) const { return field_.reduce(sums_[i]); }

  // Adds factor * coefficient of each term to the entry of its index.
  // fresh(i, before) sees the entry as it was (stale where i is not in the
  // row) and says whether the product replaces it rather than adding to it.
  template <class Fresh>
  void add_scaled(const T* first, const T* last, Wide factor, Fresh fresh) {
    Wide* const sums = sums_.data();
    for (; first != last; ++first) {
      const auto i = static_cast<std::uint32_t>(first->index);
      const Wide product = field_.product(factor, first->coeff);
      const Wide before = sums[i];
      sums[i] = fresh(i, before) ? product : before + product;
    }
  }

  // Counts one added row; true when the entries are due to be reduced
  // (the caller reduces every entry of its row then, with reduce()).
  bool row_added() {
    if (++rows_ != rows_before_reduce_) return false;
    rows_ = 0;
    return true;
  }
  // A row loaded anew has had no products added.
  void restart_count() { rows_ = 0; }

  void reduce(std::uint32_t i) {
    const Wide a = sums_[i];
    if constexpr (kLeft == Residues::from_zero)
      sums_[i] = field_.residue(a);
    else
      sums_[i] = a == 0 ? 0 : field_.residue(a - 1) + 1;
  }

 private:
  F field_;
  std::vector<Wide> sums_;
  std::uint64_t rows_before_reduce_;
  std::uint64_t rows_ = 0;
};

// The row of the sweeps and of echelon form: its indices in an ordered set,
// so that the leading term can be taken off. Entries outside the set hold
// stale values and are overwritten when their index enters it.
class DenseRow {
 public:
  explicit DenseRow(std::uint32_t n) : entries_(n), present_(n) {}

  void load(const Equation& eq) {
    floor_ = 0;
    entries_.restart_count();
    for (const Term& t : eq) {
      const auto i = static_cast<std::uint32_t>(t.index);
      entries_[i] = Field::widen(t.coeff);
      present_.insert(i);
    }
  }

  // Adds factor * each of the terms, whose indices all lie above the last
  // one that pop_lead took off (as the terms of a pivot after its leading
  // one do).
  void add(const Term* first, const Term* last, Field::Wide factor) {
    entries_.add_scaled(first, last, factor, [&](std::uint32_t i, Field::Wide) { return present_.insert_new(i); });
    // Rare: every pending entry is reduced once (those below the floor are
    // gone).
    if (entries_.row_added())
      for (std::uint32_t i = floor_; i < entries_.size(); ++i)
        if (present_.contains(i)) entries_.reduce(i);
  }

  // Takes the smallest index whose entry is not zero off the row, with its
  // value; false when nothing is left.
  bool pop_lead(std::int32_t& index, ModInt& coeff) {
    while (!present_.empty()) {
      const std::uint32_t i = present_.pop_min_from(floor_);
      floor_ = i;
      const ModInt v = entries_.value(i);
      if (!v.is_zero()) {
        index = static_cast<std::int32_t>(i);
        coeff = v;
        return true;
      }
    }
    return false;
  }

  // Writes the leading term and the rest of the row to `out`, in order, and
  // leaves the row empty.
  void extract(std::int32_t lead, ModInt coeff, Equation& out) {
    out.clear();
    out.push_back({lead, coeff});
    present_.drain([&](std::uint32_t i) {
      const ModInt v = entries_.value(i);
      if (!v.is_zero()) out.push_back({static_cast<std::int32_t>(i), v});
    });
  }

 private:
  DenseEntries<Residues::from_zero> entries_;
  IndexSet present_;
  // No index below it is in the set: the last one taken off the row.
  std::uint32_t floor_ = 0;
};

// The row of the direct path: an entry is non-zero exactly while its index
// is in the list of touched indices (every product added is non-zero, and a
// reduction keeps entries in 1..P), so no set is needed beside the sums.
template <class F = Field>
class BasicTouchedRow {
 public:
  using Element = typename F::Element;
  using Wide = typename F::Wide;
  using T = BasicTerm<Element>;

  explicit BasicTouchedRow(std::uint32_t n, const F& field = F()) : entries_(n, field) {}

  void start() {
    touched_count_ = 0;
    entries_.restart_count();
  }

  // Adds one coefficient to the entry of `i`.
  void add_term(std::uint32_t i, Element c) {
    room_for(1);
    if (entries_[i] == 0) touched_[touched_count_++] = i;
    entries_[i] += entries_.field().widen(c);
  }

  void add(const T* first, const T* last, Wide factor) {
    room_for(static_cast<std::size_t>(last - first));
    // The index is appended to the list in any case and kept only when its
    // entry was zero: the load of the entry often misses the cache, and a
    // branch on it would make every misprediction wait for that load
    // instead of letting the loads of the next terms overlap it.
    // The list and its count are held in locals over the loop: a store to
    // an entry (64 bits, as the count) could otherwise change the count for
    // all the compiler knows, which would keep it in memory.
    std::uint32_t* const touched = touched_.data();
    std::size_t count = touched_count_;
    entries_.add_scaled(first, last, factor, [&](std::uint32_t i, Wide before) {
      touched[count] = i;
      count += before == 0;
      return false;
    });
    touched_count_ = count;
    if (entries_.row_added())
      for (std::size_t k = 0; k < touched_count_; ++k) entries_.reduce(touched_[k]);
  }

  // Writes the non-zero terms to out[0..), sorted by index (out grows as
  // needed), clears the row and returns how many there are.
  std::size_t gather(std::vector<T>& out) {
    if (out.size() < touched_count_) out.resize(touched_count_);
    std::size_t n = 0;
    for (std::size_t k = 0; k < touched_count_; ++k) {
      const std::uint32_t i = touched_[k];
      const Element v = entries_.value(i);
      entries_[i] = 0;
      if (!v.is_zero()) out[n++] = {static_cast<std::int32_t>(i), v};
    }
    touched_count_ = 0;
    // Most equations of a redundant system leave nothing to sort.
    if (n != 0) sort_by_index(out.data(), out.data() + n);
    return n;
  }

  // The touched list and the sums are released; the row is not used again.
  void release() {
    *this = BasicTouchedRow(0, entries_.field());
  }

 private:
  // Room for `more` indices beyond those kept (a write past them is
  // discarded, but needs room as well).
  void room_for(std::size_t more) {
    if (touched_.size() < touched_count_ + more) touched_.resize(2 * (touched_count_ + more));
  }

  DenseEntries<Residues::nonzero, F> entries_;
  std::vector<std::uint32_t> touched_;
  std::size_t touched_count_ = 0;
};

using TouchedRow = BasicTouchedRow<Field>;

// The row of back substitution: entries belong to the current row when
// their stamp is its mark, so loading a row clears nothing. Its indices are
// listed as they enter and sorted once at the end.
class StampedRow {
 public:
  explicit StampedRow(std::uint32_t n) : entries_(n), stamp_(n, 0) {}

  void load(const Equation& eq) {
    ++mark_;
    touched_.clear();
    entries_.restart_count();
    for (const Term& t : eq) {
      const auto i = static_cast<std::uint32_t>(t.index);
      entries_[i] = Field::widen(t.coeff);
      stamp_[i] = mark_;
      touched_.push_back(i);
    }
  }

  ModInt value(std::uint32_t i) const { return entries_.value(i); }
  // Sets the entry of an index of the row to zero (as a pivot cancels it).
  void cancel(std::uint32_t i) { entries_[i] = 0; }

  // Adds factor * each of the terms [first, last) and [first2, last2) (a
  // row without the term that its factor cancels), calling visit(i) for
  // each index on the way (back substitution looks up the next pivot row
  // there while the term is at hand).
  template <class Visit>
  void add(const Term* first, const Term* last, const Term* first2, const Term* last2, Field::Wide factor,
           Visit visit) {
    const std::uint32_t mark = mark_;
    const auto fresh = [&](std::uint32_t i, Field::Wide) {
      visit(i);
      if (stamp_[i] == mark) return false;
      stamp_[i] = mark;
      touched_.push_back(i);
      return true;
    };
    entries_.add_scaled(first, last, factor, fresh);
    entries_.add_scaled(first2, last2, factor, fresh);
    if (entries_.row_added())
      for (const std::uint32_t i : touched_) entries_.reduce(i);
  }

  // Writes the non-zero terms to `out`, sorted by index, at their exact size.
  void gather(Equation& out) {
    std::sort(touched_.begin(), touched_.end());
    out.clear();
    for (const std::uint32_t i : touched_) {
      const ModInt v = entries_.value(i);
      if (!v.is_zero()) out.push_back({static_cast<std::int32_t>(i), v});
    }
    out.shrink_to_fit();
  }

 private:
  DenseEntries<Residues::from_zero> entries_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t mark_ = 0;
  std::vector<std::uint32_t> touched_;
};

}  // namespace ibp
