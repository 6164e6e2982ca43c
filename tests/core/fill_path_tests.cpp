// The fill path gives the direct path's rows, with and without a dense block,
// over both fields, on random systems whose elimination fills in.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <type_traits>
#include <vector>

#include "direct_path.hpp"
#include "fill_path.hpp"
#include "index_map.hpp"

namespace {

template <class F>
typename F::Element element(const F& field, std::uint64_t v) {
  if constexpr (std::is_same_v<F, ibp::SmallPrimeField>)
    return ibp::ModInt(static_cast<std::int64_t>(v % field.modulus()));
  else
    return {v % field.modulus()};
}

// `rows` equations of `per_row` distinct random columns among `columns`,
// every fifth a combination of two earlier ones (so the rank falls short).
template <class F>
ibp::BasicSystem<typename F::Element> random_system(const F& field, int rows, int columns, int per_row,
                                                    unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint64_t>> dense;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::uint64_t> row(static_cast<std::size_t>(columns), 0);
    if (r >= 2 && r % 5 == 0) {
      const auto& a = dense[rng() % dense.size()];
      const auto& b = dense[rng() % dense.size()];
      const std::uint64_t f = 1 + rng() % (field.modulus() - 1);
      for (int c = 0; c < columns; ++c)
        row[c] = field.mul(element(field, a[c]), element(field, f)).value + 0ULL;
      for (int c = 0; c < columns; ++c) {
        const auto sum = static_cast<ibp::uint128>(row[c]) + b[c];
        row[c] = static_cast<std::uint64_t>(sum % field.modulus());
      }
    } else {
      std::set<int> picked;
      while (static_cast<int>(picked.size()) < per_row) picked.insert(static_cast<int>(rng() % columns));
      for (const int c : picked) row[c] = 1 + rng() % (field.modulus() - 1);
    }
    dense.push_back(row);
  }
  ibp::BasicSystem<typename F::Element> system;
  for (const auto& row : dense) {
    for (int c = 0; c < columns; ++c)
      if (row[c] != 0) system.terms.push_back({c * 3 - 7, element(field, row[c])});
    system.end_equation();
  }
  return system;
}

template <class R>
bool same_rows(const R& a, const R& b) {
  if (a.pivots != b.pivots || a.rows.terms.size() != b.rows.terms.size() || a.rows.starts != b.rows.starts)
    return false;
  for (std::size_t k = 0; k < a.rows.terms.size(); ++k)
    if (a.rows.terms[k].index != b.rows.terms[k].index || a.rows.terms[k].coeff != b.rows.terms[k].coeff)
      return false;
  return true;
}

struct Case {
  int rows, columns, per_row;
  unsigned seed;
  bool dense;      // whether the part left fills in enough for a dense block
  bool dense_at_3;  // the same modulo 3, where more terms cancel
};

// Direct path (kept on it by asking for origins), fill path with a dense
// block, fill path with no memory for one: the same rows, and the block is
// used exactly when it may be.
template <class F>
bool agrees(const F& field, const Case& c) {
  const auto system = random_system(field, c.rows, c.columns, c.per_row, c.seed);
  const ibp::IndexMap map = ibp::make_index_map([&](auto visit) {
    for (const auto& t : system.terms) visit(t.index);
  });
  auto direct_input = system;
  std::vector<std::uint32_t> origins;
  const auto direct = ibp::reduce_directly(direct_input, field, std::numeric_limits<std::uint64_t>::max(),
                                           ibp::Scales::monic, nullptr, nullptr, &origins);
  bool ok = direct.has_value();
  for (const std::size_t memory : {std::numeric_limits<std::size_t>::max(), std::size_t{0}}) {
    auto input = system;
    ibp::ElimStats stats;
    ibp::Interrupt never;
    const auto filled = ibp::reduce_by_fill(input, map, field, ibp::Scales::monic, &stats, never, memory);
    const bool dense = field.modulus() == 3 ? c.dense_at_3 : c.dense;
    ok = ok && same_rows(*direct, filled) && (stats.dense_rows > 0) == (dense && memory > 0);
  }
  return ok;
}

}  // namespace

int test_fill_path_agrees_with_direct_path() {
  const Case cases[] = {
      {120, 120, 4, 1, true, true},   // square, four terms per row
      {150, 150, 8, 6, true, true},   // square, eight terms per row
      {90, 140, 30, 2, true, false},  // wide: many columns without a pivot
      {200, 80, 5, 3, true, true},    // tall: rank below the number of rows
      {40, 60, 60, 4, true, true},    // dense from the first column
      {1, 10, 4, 5, false, false},    // one row: nothing left to fill in
  };
  int failures = 0;
  for (const Case& c : cases) {
    const std::uint64_t primes[] = {3, 65537, 1000003, (std::uint64_t{1} << 62) - 57, (std::uint64_t{1} << 63) - 25};
    for (const std::uint64_t p : primes)
      if (!agrees(ibp::WordPrimeField(p), c)) {
        std::fprintf(stderr, "FAILED: fill path, %dx%d seed %u, prime %llu\n", c.rows, c.columns, c.seed,
                     static_cast<unsigned long long>(p));
        ++failures;
      }
    if (!agrees(ibp::SmallPrimeField(), c)) {
      std::fprintf(stderr, "FAILED: fill path, %dx%d seed %u, the module's field\n", c.rows, c.columns, c.seed);
      ++failures;
    }
  }
  return failures;
}
