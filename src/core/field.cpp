#include "field.hpp"

#include <algorithm>

namespace ibp {

Equation to_field_equation(const PlainEquation& eq) {
  Equation out;
  out.reserve(eq.size());
  for (const auto& [index, coeff] : eq) {
    ModInt c(coeff);
    if (!c.is_zero()) out.push_back({index, c});
  }
  return out;
}

std::vector<Equation> to_field_form(const std::vector<PlainEquation>& eqs) {
  std::vector<Equation> out;
  out.reserve(eqs.size());
  for (const auto& eq : eqs) out.push_back(to_field_equation(eq));
  return out;
}

std::vector<PivotRow> to_field_rows(const std::vector<PlainRow>& rows) {
  std::vector<PivotRow> out;
  out.reserve(rows.size());
  for (const auto& [pivot, eq] : rows) out.push_back({pivot, to_field_equation(eq)});
  return out;
}

PlainEquation to_plain_equation(const Equation& eq) {
  PlainEquation out;
  // Terms ascend, so every insertion goes to the end of the tree.
  for (const Term& t : eq) out.emplace_hint(out.end(), t.index, t.coeff.value);
  return out;
}

std::vector<PlainEquation> to_plain_equations(const std::vector<Equation>& eqs) {
  std::vector<PlainEquation> out;
  out.reserve(eqs.size());
  for (const auto& eq : eqs) out.push_back(to_plain_equation(eq));
  return out;
}

std::vector<PlainRow> to_plain_rows(const std::vector<PivotRow>& rows) {
  std::vector<PlainRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row.pivot, to_plain_equation(row.equation));
  return out;
}

const Term* find_term(const Equation& eq, std::int32_t index) {
  auto it = std::lower_bound(eq.begin(), eq.end(), index,
                             [](const Term& t, std::int32_t i) { return t.index < i; });
  return (it != eq.end() && it->index == index) ? &*it : nullptr;
}

}  // namespace ibp
