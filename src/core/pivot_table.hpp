// The pivot table of the sweeps and of echelon form: for every integral
// (by rank), the pivot row that eliminates it, if any. Pivots are written
// once and then only read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "field.hpp"
#include "field_ops.hpp"
#include "index_map.hpp"

namespace ibp {

// A pivot row as eliminations read it: its terms (the leading one first),
// their number (0: no pivot yet) and the inverse of the leading
// coefficient, so that no elimination computes an inverse. A view, valid
// until the next pivot is installed.
struct Pivot {
  const Term* terms = nullptr;
  std::uint32_t length = 0;
  ModInt inverse;

  bool empty() const { return length == 0; }
  const Term* begin() const { return terms; }
  const Term* end() const { return terms + length; }
  // The terms after the leading one, which an elimination adds.
  const Term* tail() const { return terms + 1; }
  std::uint32_t tail_length() const { return length - 1; }
  // The factor that, times this pivot, cancels `coeff` at the leading index.
  Field::Wide cancelling(ModInt coeff) const { return Field::negated(coeff * inverse); }
};

// The terms of all pivots are held in one array, which grows as a vector
// does: the entries hold offsets into it, not pointers. (Chunks that never
// move would need no offsets and leave less slack, but the array's growth
// is what lets a system that fills in run out of memory early, where it
// would otherwise work on at length before it does.)
class PivotTable {
 public:
  explicit PivotTable(std::uint32_t integrals) : entries_(integrals) {}

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  Pivot operator[](std::uint32_t c) const {
    const Entry& e = entries_[c];
    return {terms_.data() + e.start, e.length, e.inverse};
  }
  bool has(std::uint32_t c) const { return entries_[c].length != 0; }

  // Makes the terms [first, first + n) the pivot of their leading index, as
  // they are.
  void install(const Term* first, std::size_t n) {
    entries_[static_cast<std::uint32_t>(first->index)] = {terms_.size(), static_cast<std::uint32_t>(n),
                                                          first->coeff.inverse()};
    terms_.insert(terms_.end(), first, first + n);
  }

  // Makes the terms the pivot of their leading index, scaled to leading
  // coefficient 1.
  void install_monic(const Term* first, std::size_t n) {
    const ModInt inv = first->coeff.inverse();
    const std::size_t start = terms_.size();
    entries_[static_cast<std::uint32_t>(first->index)] = {start, static_cast<std::uint32_t>(n), ModInt(1)};
    terms_.resize(start + n);
    Term* stored = terms_.data() + start;
    *stored++ = {first->index, ModInt(1)};
    for (std::size_t i = 1; i < n; ++i) *stored++ = {first[i].index, first[i].coeff * inv};
  }

 private:
  struct Entry {
    std::size_t start = 0;
    std::uint32_t length = 0;
    ModInt inverse;
  };
  std::vector<Entry> entries_;
  std::vector<Term> terms_;
};

// The rows of a table of pivot rows as results are returned: by descending
// pivot, ranks turned back into indices. `table` has size() and, per rank,
// a row with empty(), begin() and end(): a PivotTable or the direct path's
// rows.
template <class Table, class Visit>
void for_each_row_descending(const Table& table, Visit visit) {
  for (std::uint32_t p = table.size(); p-- > 0;)
    if (!table[p].empty()) visit(p, table[p]);
}

template <class Table>
std::vector<PivotRow> pivot_rows(const Table& table, const IndexMap& map) {
  std::vector<PivotRow> rows;
  for_each_row_descending(table, [&](std::uint32_t p, const auto& row) {
    Equation eq(row.begin(), row.end());
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    rows.push_back({map.index(p), std::move(eq)});
  });
  return rows;
}

template <class E = ModInt, class Table>
BasicFlatRows<E> flat_rows(const Table& table, const IndexMap& map) {
  std::size_t pivots = 0;
  std::size_t terms = 0;
  for_each_row_descending(table, [&](std::uint32_t, const auto& row) {
    ++pivots;
    terms += static_cast<std::size_t>(row.end() - row.begin());
  });
  BasicFlatRows<E> out;
  out.pivots.reserve(pivots);
  out.rows.reserve(pivots, terms);
  for_each_row_descending(table, [&](std::uint32_t p, const auto& row) {
    for (const auto& t : row) out.rows.terms.push_back({map.index(static_cast<std::uint32_t>(t.index)), t.coeff});
    out.rows.end_equation();
    out.pivots.push_back(map.index(p));
  });
  return out;
}

}  // namespace ibp
