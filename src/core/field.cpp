/*
 * Builds the table that finishes modular inversions, brings terms into ascending index order, and
 * converts equations between plain integers, field elements and flat storage. Raw terms pass
 * through one stable sort, then lose repeated indices and, for the field form, zero coefficients
 * after that. The conversions and find_term do not sort: they count on input already in order.
 */
#include "field.hpp"

#include <algorithm>

namespace ibp {

namespace {

constexpr std::array<std::uint32_t, kSmallInverses> small_inverses() {
  std::array<std::uint32_t, kSmallInverses> table{};
  for (std::uint32_t v = 1; v < kSmallInverses; ++v) {
    std::int32_t s = 0;
    ModInt::euclid_inverse(v, 2, s);  // runs down to the remainder 1
    // A negative cofactor is moved into [0, kModulus). For v = 2 the one step gives s = -500001,
    // stored as 500002, and 2 * 500002 = 1000004 leaves 1. Slot 0 stays 0.
    table[v] = static_cast<std::uint32_t>(s < 0 ? s + kModulus : s);
  }
  return table;
}

}  // namespace

constexpr std::array<std::uint32_t, kSmallInverses> kSmallInverseTable = small_inverses();

namespace {

constexpr std::ptrdiff_t kShortEquation = 32;

// Orders [first, last) by index, stably.
template <class It>
void stable_sort_by_index(It first, It last) {
  auto by_index = [](const auto& a, const auto& b) { return a.index < b.index; };
  if (last - first <= kShortEquation) {
    // Equations are short and often read out of order (a dict keeps the
    // order its terms were made in): sorted in place by insertion, which is
    // stable and needs no buffer.
    for (auto i = first + (first != last); i < last; ++i) {
      // Copied out so that larger entries can move up over its slot; the strict comparison stops
      // at an equal index, which keeps the reading order.
      const auto t = *i;
      auto j = i;
      for (; j > first && t.index < (j - 1)->index; --j) *j = *(j - 1);
      *j = t;
    }
  } else if (!std::is_sorted(first, last, by_index)) {
    std::stable_sort(first, last, by_index);
  }
}

// Orders [first, last) by index, keeping the first reading of an index;
// returns the new end.
template <class It>
It sort_keep_first(It first, It last) {
  // std::unique drops adjacent repeats only and keeps the first, so a stable sort must come before
  // it: indices 5, 2, 5 become 2 and the 5 read first.
  stable_sort_by_index(first, last);
  return std::unique(first, last, [](const auto& a, const auto& b) { return a.index == b.index; });
}

}  // namespace

void sort_plain_terms(std::vector<PlainTerm>& terms) {
  terms.erase(sort_keep_first(terms.begin(), terms.end()), terms.end());
}

void sort_by_index(Term* first, Term* last) { stable_sort_by_index(first, last); }
void sort_by_index(BasicTerm<Word>* first, BasicTerm<Word>* last) { stable_sort_by_index(first, last); }

Term* finish_field_terms(Term* first, Term* last) {
  // Repeats go before zeros: an index read with 0 and later with 3 vanishes, whereas dropping
  // zeros first would let the 3 through.
  return std::remove_if(first, sort_keep_first(first, last), [](const Term& t) { return t.coeff.is_zero(); });
}

void end_field_equation(System& system) {
  std::vector<Term>& terms = system.terms;
  // start(size()) is the end of the last closed equation, so earlier equations are not touched.
  Term* const first = terms.data() + system.start(system.size());
  Term* const last = finish_field_terms(first, terms.data() + terms.size());
  // Cut before end_equation, which records terms.size() as the end.
  terms.resize(static_cast<std::size_t>(last - terms.data()));
  system.end_equation();
}

Equation to_field_equation(const PlainEquation& eq) {
  Equation out;
  out.reserve(eq.terms.size());
  for (const PlainTerm& t : eq.terms) {
    // Tested after reduction: 1000003 becomes 0 and is dropped, -1 becomes 1000002.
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

std::vector<Equation> to_equations(const System& system) {
  std::vector<Equation> out;
  out.reserve(system.size());
  for (std::size_t e = 0; e < system.size(); ++e) {
    const TermSpan eq = system[e];
    out.emplace_back(eq.begin(), eq.end());
  }
  return out;
}

System to_system(const std::vector<Equation>& eqs) {
  System out;
  std::size_t terms = 0;
  for (const Equation& eq : eqs) terms += eq.size();
  out.reserve(eqs.size(), terms);
  for (const Equation& eq : eqs) {
    out.terms.insert(out.terms.end(), eq.begin(), eq.end());
    // Empty equations are closed too, so positions match those in `eqs`.
    out.end_equation();
  }
  return out;
}

FlatRows to_flat_rows(std::vector<PivotRow> rows) {
  FlatRows out;
  std::size_t terms = 0;
  for (const PivotRow& row : rows) terms += row.equation.size();
  out.pivots.reserve(rows.size());
  out.rows.reserve(rows.size(), terms);
  for (PivotRow& row : rows) {
    out.pivots.push_back(row.pivot);
    out.rows.terms.insert(out.rows.terms.end(), row.equation.begin(), row.equation.end());
    out.rows.end_equation();
    row.equation = {};
  }
  return out;
}

const Term* find_term(const Equation& eq, std::int32_t index) {
  // The search gives the first index not below the one wanted, which may be a larger one or the
  // end, hence both tests.
  auto it = std::lower_bound(eq.begin(), eq.end(), index,
                             [](const Term& t, std::int32_t i) { return t.index < i; });
  return (it != eq.end() && it->index == index) ? &*it : nullptr;
}

}  // namespace ibp
