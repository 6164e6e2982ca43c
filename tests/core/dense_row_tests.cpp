// The dense rows reduce their sums before any can overflow: every path's
// row is driven past the bound with the largest products the field has.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dense_row.hpp"

namespace {

using ibp::Field;
using ibp::ModInt;
using ibp::Term;

constexpr std::int32_t kTop = ibp::kModulus - 1;
// Each row is driven just past one due reduction with the largest product
// there is, (P-1)^2: a row that never reduces, or reduces one row late,
// overflows on the way.

// (P-1) + rows * (P-1)^2 = rows - 1 in the field.
ModInt expected(std::uint64_t rows) { return ModInt(static_cast<std::int64_t>(rows % ibp::kModulus) - 1); }

bool dense_row_reduces() {
  const std::uint64_t rows = ibp::DenseEntries<ibp::Residues::from_zero>::rows_before_reduce(ibp::Field()) + 3;
  ibp::DenseRow row(2);
  row.load({{0, ModInt(1)}, {1, ModInt(kTop)}});
  std::int32_t lead = 0;
  ModInt coeff;
  row.pop_lead(lead, coeff);
  const Term tail[] = {{1, ModInt(kTop)}};
  for (std::uint64_t r = 0; r < rows; ++r) row.add(tail, tail + 1, Field::widen(ModInt(kTop)));
  return row.pop_lead(lead, coeff) && lead == 1 && coeff == expected(rows);
}

bool touched_row_reduces() {
  const std::uint64_t rows = ibp::DenseEntries<ibp::Residues::nonzero>::rows_before_reduce(ibp::Field()) + 3;
  ibp::TouchedRow row(2);
  row.start();
  row.add_term(1, ModInt(kTop));
  const Term tail[] = {{1, ModInt(kTop)}};
  for (std::uint64_t r = 0; r < rows; ++r) row.add(tail, tail + 1, Field::widen(ModInt(kTop)));
  std::vector<Term> out;
  return row.gather(out) == 1 && out[0].index == 1 && out[0].coeff == expected(rows);
}

bool stamped_row_reduces() {
  const std::uint64_t rows = ibp::DenseEntries<ibp::Residues::from_zero>::rows_before_reduce(ibp::Field()) + 3;
  ibp::StampedRow row(2);
  row.load({{1, ModInt(kTop)}});
  const Term tail[] = {{1, ModInt(kTop)}};
  for (std::uint64_t r = 0; r < rows; ++r) row.add(tail, tail + 1, tail + 1, tail + 1, Field::widen(ModInt(kTop)), [](std::uint32_t) {});
  ibp::Equation out;
  row.gather(out);
  return out.size() == 1 && out[0].index == 1 && out[0].coeff == expected(rows);
}

}  // namespace

int test_dense_rows_reduce_when_due() {
  int failures = 0;
  const struct {
    const char* name;
    bool (*run)();
  } cases[] = {{"DenseRow", dense_row_reduces}, {"TouchedRow", touched_row_reduces}, {"StampedRow", stamped_row_reduces}};
  for (const auto& c : cases)
    if (!c.run()) {
      std::fprintf(stderr, "FAILED: %s overflows past the reduction bound\n", c.name);
      ++failures;
    }
  return failures;
}
