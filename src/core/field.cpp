#include "field.hpp"

#include <algorithm>

namespace ibp {

void sort_plain_terms(std::vector<PlainTerm>& terms) {
  auto by_index = [](const PlainTerm& a, const PlainTerm& b) { return a.index < b.index; };
  if (std::is_sorted(terms.begin(), terms.end(), by_index)) {
    // Ascending input (the usual case) can still repeat an index.
    if (std::adjacent_find(terms.begin(), terms.end(), [](const PlainTerm& a, const PlainTerm& b) {
          return a.index == b.index;
        }) == terms.end())
      return;
  }
  std::stable_sort(terms.begin(), terms.end(), by_index);
  terms.erase(std::unique(terms.begin(), terms.end(),
                          [](const PlainTerm& a, const PlainTerm& b) { return a.index == b.index; }),
              terms.end());
}

Equation to_field_equation(const PlainEquation& eq) {
  Equation out;
  out.reserve(eq.terms.size());
  for (const PlainTerm& t : eq.terms) {
    ModInt c(t.coeff);
    if (!c.is_zero()) out.push_back({t.index, c});
  }
  return out;
}

std::vector<Equation> to_field_form(std::vector<PlainEquation> eqs) {
  std::vector<Equation> out;
  out.reserve(eqs.size());
  for (PlainEquation& eq : eqs) {
    out.push_back(to_field_equation(eq));
    eq = {};
  }
  return out;
}

std::vector<PivotRow> to_field_rows(std::vector<PlainRow> rows) {
  std::vector<PivotRow> out;
  out.reserve(rows.size());
  for (PlainRow& row : rows) {
    out.push_back({row.first, to_field_equation(row.second)});
    row.second = {};
  }
  return out;
}

PlainEquation to_plain_equation(const Equation& eq) {
  PlainEquation out;
  out.terms.reserve(eq.size());
  for (const Term& t : eq) out.terms.push_back({t.index, t.coeff.value});
  return out;
}

std::vector<PlainEquation> to_plain_equations(std::vector<Equation> eqs) {
  std::vector<PlainEquation> out;
  out.reserve(eqs.size());
  for (Equation& eq : eqs) {
    out.push_back(to_plain_equation(eq));
    eq = {};
  }
  return out;
}

std::vector<PlainRow> to_plain_rows(std::vector<PivotRow> rows) {
  std::vector<PlainRow> out;
  out.reserve(rows.size());
  for (PivotRow& row : rows) {
    out.emplace_back(row.pivot, to_plain_equation(row.equation));
    row.equation = {};
  }
  return out;
}

const Term* find_term(const Equation& eq, std::int32_t index) {
  auto it = std::lower_bound(eq.begin(), eq.end(), index,
                             [](const Term& t, std::int32_t i) { return t.index < i; });
  return (it != eq.end() && it->index == index) ? &*it : nullptr;
}

}  // namespace ibp
