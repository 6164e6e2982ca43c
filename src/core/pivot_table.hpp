// The pivot table of the sweeps and of echelon form: for every integral
// (by rank), the pivot row that eliminates it, if any. Pivots are written
// once and then only read, by pointer, so they live in chunks that never
// move.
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
// coefficient, so that no elimination computes an inverse.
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

class PivotTable {
 public:
  explicit PivotTable(std::uint32_t integrals) : pivots_(integrals) {}

  std::uint32_t size() const { return static_cast<std::uint32_t>(pivots_.size()); }
  const Pivot& operator[](std::uint32_t c) const { return pivots_[c]; }
  bool has(std::uint32_t c) const { return !pivots_[c].empty(); }

  // Makes the terms [first, first + n) the pivot of their leading index, as
  // they are.
  void install(const Term* first, std::size_t n) {
    Term* stored = take(static_cast<std::uint32_t>(first->index), n, first->coeff.inverse());
    std::copy(first, first + n, stored);
  }

  // Makes the terms the pivot of their leading index, scaled to leading
  // coefficient 1.
  void install_monic(const Term* first, std::size_t n) {
    const ModInt inv = first->coeff.inverse();
    Term* stored = take(static_cast<std::uint32_t>(first->index), n, ModInt(1));
    *stored++ = {first->index, ModInt(1)};
    for (std::size_t i = 1; i < n; ++i) *stored++ = {first[i].index, first[i].coeff * inv};
  }

 private:
  Term* take(std::uint32_t c, std::size_t n, ModInt inverse) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(n, kChunkTerms));
    }
    std::vector<Term>& chunk = chunks_.back();
    chunk.resize(chunk.size() + n);
    Term* stored = chunk.data() + chunk.size() - n;
    pivots_[c] = {stored, static_cast<std::uint32_t>(n), inverse};
    return stored;
  }

  static constexpr std::size_t kChunkTerms = std::size_t{1} << 16;
  std::vector<Pivot> pivots_;
  std::vector<std::vector<Term>> chunks_;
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

template <class Table>
FlatRows flat_rows(const Table& table, const IndexMap& map) {
  std::size_t pivots = 0;
  std::size_t terms = 0;
  for_each_row_descending(table, [&](std::uint32_t, const auto& row) {
    ++pivots;
    terms += static_cast<std::size_t>(row.end() - row.begin());
  });
  FlatRows out;
  out.pivots.reserve(pivots);
  out.rows.reserve(pivots, terms);
  for_each_row_descending(table, [&](std::uint32_t p, const auto& row) {
    for (const Term& t : row) out.rows.terms.push_back({map.index(static_cast<std::uint32_t>(t.index)), t.coeff});
    out.rows.end_equation();
    out.pivots.push_back(map.index(p));
  });
  return out;
}

}  // namespace ibp
