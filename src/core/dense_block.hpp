// The dense block: the part of a system still to be eliminated once it has
// filled in, held as one dense matrix and brought to reduced row echelon
// form with dense loops. Columns keep their order (smallest first), so the
// pivots are those of the sparse elimination it takes over from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <unistd.h>

#include "dense_row.hpp"
#include "elim_stats.hpp"
#include "field.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"

namespace ibp {

// Memory the system can still hand out: MemAvailable where the kernel tells
// it, else the free physical pages.
inline std::size_t memory_available() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    if (found) return static_cast<std::size_t>(kib) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

// acc[j] += factor * row[j] for j in [0, n), unreduced: the loop the dense
// block spends its time in. In the compile-time field both factors are
// read as unsigned 32-bit words, so that the products are widening
// 32 x 32 bit multiplies, which vectorise; with AVX2 where the processor
// has it. (The choice is made by a test at run time, not by an ifunc:
// sanitizers cannot run a resolver while the program is being loaded.)
inline void add_scaled_dense_words_plain(std::uint64_t* __restrict acc, const std::uint32_t* __restrict row,
                                         std::size_t n, std::uint32_t factor) {
  for (std::size_t j = 0; j < n; ++j) acc[j] += static_cast<std::uint64_t>(factor) * row[j];
}

__attribute__((target("avx2"))) inline void add_scaled_dense_words_avx2(std::uint64_t* __restrict acc,
                                                                      const std::uint32_t* __restrict row,
                                                                      std::size_t n, std::uint32_t factor) {
  for (std::size_t j = 0; j < n; ++j) acc[j] += static_cast<std::uint64_t>(factor) * row[j];
}

inline void add_scaled_dense_words(std::uint64_t* acc, const std::uint32_t* row, std::size_t n,
                                   std::uint32_t factor) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    add_scaled_dense_words_avx2(acc, row, n, factor);
  else
    add_scaled_dense_words_plain(acc, row, n, factor);
}

inline void add_scaled_dense(const SmallPrimeField&, std::uint64_t* acc, const ModInt* row, std::size_t n,
                             std::uint64_t factor) {
  static_assert(sizeof(ModInt) == sizeof(std::uint32_t), "a residue is one 32-bit word");
  add_scaled_dense_words(acc, reinterpret_cast<const std::uint32_t*>(row), n, static_cast<std::uint32_t>(factor));
}

inline void add_scaled_dense(const WordPrimeField&, uint128* acc, const Word* row, std::size_t n, uint128 factor) {
  const auto f = static_cast<std::uint64_t>(factor);
  for (std::size_t j = 0; j < n; ++j) acc[j] += static_cast<uint128>(f) * row[j].value;
}

// A rows x columns matrix over F, filled row by row, then reduced in place.
// Row i of the block is row i of the matrix until it becomes the pivot row
// of a column; the pivot rows end monic, and fully reduced by reduce_rows().
template <class F>
class DenseBlock {
 public:
  using Element = typename F::Element;
  using Wide = typename F::Wide;

  // The block, or nothing when its memory cannot be had.
  static std::unique_ptr<DenseBlock> make(std::size_t rows, std::size_t columns, const F& field) {
    std::unique_ptr<DenseBlock> block(new (std::nothrow) DenseBlock(field));
    if (!block) return nullptr;
    block->rows_ = rows;
    block->columns_ = columns;
    block->values_.reset(new (std::nothrow) Element[rows * columns]());
    if (!block->values_) return nullptr;
    return block;
  }

  // The bytes a block of this shape holds at most while it is reduced: its
  // values, the sums of one group of rows, and the reduced rows packed on
  // the columns without a pivot (pivots times the other columns, at most a
  // quarter of columns squared).
  static std::size_t bytes(std::size_t rows, std::size_t columns) {
    return rows * columns * sizeof(Element) + kRowsTogether * columns * sizeof(Wide) +
           columns / 2 * (columns - columns / 2) * sizeof(Element) + 4 * columns * sizeof(std::uint32_t);
  }

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  Element* row(std::size_t i) { return values_.get() + i * columns_; }
  const Element* row(std::size_t i) const { return values_.get() + i * columns_; }

  // Brings the block to echelon form, column by column from the first: the
  // first row (in block order) that is not zero at a column without a pivot
  // becomes that column's pivot row, scaled to 1 there. Rows are taken
  // kRowsTogether at a time through every pivot, so that each pivot row is
  // read once per group of rows (left-looking, cache-aware); the sums of a
  // row are held unreduced and reduced as DenseEntries' bound says.
  void echelon(ElimStats* stats, Interrupt& stop) {
    pivot_of_.assign(columns_, kNone);
    std::vector<Wide> sums(kRowsTogether * columns_);
    for (std::size_t first = 0; first < rows_; first += kRowsTogether)
      echelon_group(first, std::min(rows_, first + kRowsTogether), sums.data(), stats, stop);
  }

  // The pivot row of block column j, or kNone.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t pivot_of(std::size_t j) const { return pivot_of_[j]; }

  // Eliminates every pivot column from the pivot rows, from the last pivot
  // to the first: a pivot row then holds its pivot and columns without a
  // pivot. The reduced values of the columns without a pivot are written
  // over the row's own.
  void reduce_rows(ElimStats* stats, Interrupt& stop) {
    std::vector<std::uint32_t> free_columns;
    std::vector<std::uint32_t> pivots;
    for (std::uint32_t j = 0; j < columns_; ++j) (pivot_of_[j] == kNone ? free_columns : pivots).push_back(j);
    const std::size_t nf = free_columns.size();
    // The first free column after each column, and the reduced rows packed
    // on the free columns (row k for pivot k).
    std::vector<std::uint32_t> free_after(columns_ + 1, static_cast<std::uint32_t>(nf));
    for (std::size_t f = nf; f-- > 0;) free_after[free_columns[f]] = static_cast<std::uint32_t>(f);
    for (std::size_t j = columns_; j-- > 0;)
      if (pivot_of_[j] != kNone) free_after[j] = free_after[j + 1];
    std::vector<Element> packed(pivots.size() * nf);
    std::vector<Wide> sums(nf);
    const std::uint64_t bound = DenseEntries<Residues::from_zero, F>::rows_before_reduce(field_);
    for (std::size_t k = pivots.size(); k-- > 0;) {
      const Element* r = row(pivot_of_[pivots[k]]);
      const std::size_t from = free_after[pivots[k]];
      for (std::size_t f = from; f < nf; ++f) sums[f] = field_.widen(r[free_columns[f]]);
      std::uint64_t added = 0;
      for (std::size_t k2 = k + 1; k2 < pivots.size(); ++k2) {
        const Element x = r[pivots[k2]];
        if (x.is_zero()) continue;
        const std::size_t at = free_after[pivots[k2]];
        add_scaled_dense(field_, sums.data() + at, packed.data() + k2 * nf + at, nf - at, field_.negated(x));
        count(stats, nf - at);
        stop.tick(nf - at);
        if (++added == bound) {
          added = 0;
          for (std::size_t f = from; f < nf; ++f) sums[f] = field_.residue(sums[f]);
        }
      }
      Element* out = packed.data() + k * nf;
      for (std::size_t f = from; f < nf; ++f) out[f] = field_.reduce(sums[f]);
    }
    // Back into the rows: the pivot columns other than its own are now 0.
    for (std::size_t k = 0; k < pivots.size(); ++k) {
      Element* r = row(pivot_of_[pivots[k]]);
      for (std::size_t k2 = k + 1; k2 < pivots.size(); ++k2) r[pivots[k2]] = Element();
      const std::size_t from = free_after[pivots[k]];
      for (std::size_t f = from; f < nf; ++f) r[free_columns[f]] = packed[k * nf + f];
    }
  }

 private:
  // Rows reduced together: their sums stay in the faster caches while the
  // pivot rows stream past them.
  static constexpr std::size_t kRowsTogether = 16;

  explicit DenseBlock(const F& field) : field_(field) {}

  // Rows [first, last) through every column: each is reduced by the pivot
  // rows in column order, and the first of them left non-zero at a column
  // without a pivot becomes its pivot row.
  void echelon_group(std::size_t first, std::size_t last, Wide* sums, ElimStats* stats, Interrupt& stop) {
    const std::uint64_t bound = DenseEntries<Residues::from_zero, F>::rows_before_reduce(field_);
    std::vector<std::uint32_t> active;
    std::vector<std::uint64_t> added(last - first, 0);
    for (std::size_t i = first; i < last; ++i) {
      Wide* s = sums + (i - first) * columns_;
      const Element* r = row(i);
      for (std::size_t j = 0; j < columns_; ++j) s[j] = field_.widen(r[j]);
      active.push_back(static_cast<std::uint32_t>(i - first));
    }
    for (std::size_t j = 0; j < columns_ && !active.empty(); ++j) {
      std::uint32_t p = pivot_of_[j];
      if (p == kNone) {
        // The first active row that is not zero here becomes the pivot.
        for (std::size_t a = 0; a < active.size(); ++a) {
          Wide* s = sums + active[a] * columns_;
          s[j] = field_.residue(s[j]);
          if (field_.reduce(s[j]).is_zero()) continue;
          p = static_cast<std::uint32_t>(first + active[a]);
          install_pivot(p, j, s);
          active.erase(active.begin() + static_cast<std::ptrdiff_t>(a));
          break;
        }
        if (p == kNone) continue;
      }
      const Element* pivot = row(p) + j + 1;
      const std::size_t n = columns_ - j - 1;
      for (const std::uint32_t a : active) {
        Wide* s = sums + a * columns_;
        const Element x = field_.reduce(s[j]);
        if (x.is_zero()) continue;
        add_scaled_dense(field_, s + j + 1, pivot, n, field_.negated(x));
        count(stats, n);
        stop.tick(n);
        if (++added[a] == bound) {
          added[a] = 0;
          for (std::size_t k = j + 1; k < columns_; ++k) s[k] = field_.residue(s[k]);
        }
      }
    }
    // Rows still active cancelled: they are combinations of the pivot rows.
    for (const std::uint32_t a : active) std::fill(row(first + a), row(first + a) + columns_, Element());
  }

  // Row i becomes the pivot row of column j: its sums from j on, reduced and
  // scaled to 1 at j.
  void install_pivot(std::uint32_t i, std::size_t j, const Wide* s) {
    Element* r = row(i);
    std::fill(r, r + j, Element());
    const Element inv = field_.inverse(field_.reduce(s[j]));
    r[j] = field_.one();
    for (std::size_t k = j + 1; k < columns_; ++k) r[k] = field_.mul(field_.reduce(s[k]), inv);
    pivot_of_[j] = i;
  }

  F field_;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::unique_ptr<Element[]> values_;
  std::vector<std::uint32_t> pivot_of_;
};

}  // namespace ibp
