/*
 * Turns compiled rules and one point of the variables into reduced rows for chosen target columns.
 * The values pass through three stages: polynomial values become the ratios called forms, forms
 * and seed exponents become one coefficient per term of the layout, and the coefficients drive an
 * elimination. The plan for that elimination is made from the layout, pivots and targets without
 * any coefficient, so one plan can serve many points. Forward elimination must reproduce the
 * plan's pivots exactly before the rows that the targets reach are back-substituted.
 */
#include "selected_equations.hpp"

#include <algorithm>
#include <stdexcept>

#include "dense_row.hpp"
#include "echelon_reduce.hpp"

namespace ibp {

namespace {

// A residue below the prime as an element of the field.
inline ModInt element(const SmallPrimeField&, std::uint64_t r) { return ModInt::raw(static_cast<std::uint32_t>(r)); }
// The field argument just picks the overload; r is taken as it is, so it must already be below
// that field's modulus.
inline Word element(const WordPrimeField&, std::uint64_t r) { return {r}; }

// The values of the polynomials of `rules` at the point, with the powers of
// each variable computed once.
std::vector<std::uint64_t> polynomial_values(const CompiledRules& rules, const WordPrimeField& field,
                                             const std::uint64_t* values) {
  const std::size_t v = rules.variables;
  std::uint32_t top = 0;
  for (const std::uint32_t e : rules.exponents) top = std::max(top, e);
  // One row of top + 1 powers per variable: with top = 3, the square of variable 1 is at 1 * 4 + 2
  // = 6.
  std::vector<std::uint64_t> powers(v * (top + 1));
  for (std::size_t i = 0; i < v; ++i) {
    const Word x = field.reduce(values[i]);
    Word p = field.one();
    for (std::uint32_t e = 0; e <= top; ++e) {
      powers[i * (top + 1) + e] = p.value;
      p = field.mul(p, x);
    }
  }
  // starts has one entry more than there are polynomials, so the default {0} gives none.
  const std::size_t polys = rules.starts.size() - 1;
  std::vector<std::uint64_t> out(polys);
  for (std::size_t k = 0; k < polys; ++k) {
    WordPrimeField::Wide sum = 0;
    for (std::uint32_t m = rules.starts[k]; m < rules.starts[k + 1]; ++m) {
      // For 3 * x^2 * y at x = 2, y = 5 the term goes 3, 12, 60; a variable with exponent 0 costs
      // no multiplication.
      Word term{rules.coeffs[m]};
      for (std::size_t i = 0; i < v; ++i) {
        const std::uint32_t e = rules.exponents[m * v + i];
        if (e != 0) term = field.mul(term, Word{powers[i * (top + 1) + e]});
      }
      sum += term.value;  // below 2^63 each: 2^65 terms before the sum overflows
    }
    out[k] = field.reduce(sum).value;
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> evaluate_forms(const CompiledRules& rules, const WordPrimeField& field,
                                          const std::uint64_t* values) {
  const std::vector<std::uint64_t> poly = polynomial_values(rules, field, values);
  // One inverse per denominator polynomial, most entries share a constant one.
  std::vector<std::uint64_t> inverse(poly.size(), 0);
  std::vector<bool> inverted(poly.size(), false);
  std::vector<std::uint64_t> forms(rules.numerators.size(), 0);
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const std::int32_t num = rules.numerators[k];
    // The entry stays zero and its denominator number is not read.
    if (num < 0) continue;
    const auto den = static_cast<std::size_t>(rules.denominators[k]);
    if (!inverted[den]) {
      // Tested before the inverse is taken, as zero has none. A polynomial that vanishes but
      // serves just as a numerator is no error.
      if (poly[den] == 0) throw std::domain_error("the point makes an identity coefficient singular");
      inverse[den] = field.inverse(Word{poly[den]}).value;
      inverted[den] = true;
    }
    forms[k] = field.mul(Word{poly[static_cast<std::size_t>(num)]}, Word{inverse[den]}).value;
  }
  return forms;
}

void evaluate_coefficients(const SelectedLayout& layout, std::size_t slots, const std::vector<std::uint64_t>& forms,
                           const WordPrimeField& field, std::uint64_t* out) {
  // c = form_0 + sum_j a_j form_(j+1) with signed exponents a_j (int8):
  // summed as form_0 + sum_j (a_j + 128) form_(j+1), all products positive
  // (below 2^71, n of them far below 2^128), less 128 * sum_j form_(j+1),
  // which is computed once per rule term.
  constexpr std::uint64_t kBias = 128;
  const std::size_t n = layout.n;
  const std::size_t rules = slots == 0 ? 0 : forms.size() / slots;
  std::vector<std::uint64_t> bias(rules);
  for (std::size_t r = 0; r < rules; ++r) {
    WordPrimeField::Wide sum = 0;
    // Starts at slot 1 because form_0 has no exponent factor and so gets no bias.
    for (std::size_t j = 1; j < slots; ++j) sum += forms[r * slots + j];
    // With forms {5, 7} and exponent -2, the biased sum is 5 + 126 * 7 = 887 and the bias is -128
    // * 7 = -896; together -9, which is 5 - 2 * 7. This covers slots - 1 forms and the loop over
    // the exponents covers n, so they cancel only if slots is n + 1.
    bias[r] = static_cast<std::uint64_t>(field.negated(field.reduce(sum * kBias)));
  }
  const std::uint64_t minus_one = field.modulus() - 1;
  for (std::size_t e = 0; e < layout.size(); ++e) {
    const std::int8_t* a = layout.seeds.data() + e * n;
    for (auto k = layout.starts[e]; k < layout.starts[e + 1]; ++k) {
      const std::int32_t source = layout.sources[static_cast<std::size_t>(k)];
      std::uint64_t c;
      if (source < 0) {
        c = source == -1 ? 1 : minus_one;
      } else {
        const std::uint64_t* f = forms.data() + static_cast<std::size_t>(source) * slots;
        WordPrimeField::Wide sum = f[0];
        sum += bias[static_cast<std::size_t>(source)];
        for (std::size_t j = 0; j < n; ++j)
          sum += static_cast<WordPrimeField::Wide>(static_cast<std::uint64_t>(a[j] + static_cast<int>(kBias))) * f[j + 1];
        c = field.reduce(sum).value;
      }
      // Stored under the term's own number in the layout, which is how forward reads it back.
      out[k] = c;
    }
  }
}

EchelonPlan plan_echelon(const SelectedLayout& layout, std::int32_t columns, const std::vector<std::int32_t>& pivots,
                         const std::vector<std::int32_t>& targets) {
  EchelonPlan plan;
  plan.pivot.assign(static_cast<std::size_t>(columns), false);
  for (const std::int32_t c : pivots) plan.pivot[static_cast<std::size_t>(c)] = true;
  // Counted from the flags, not from the list, so that a column listed twice counts once; forward
  // compares this with its number of distinct leads.
  plan.pivots = static_cast<std::size_t>(std::count(plan.pivot.begin(), plan.pivot.end(), true));
  plan.targets = targets;
  // Equations without terms are left out, since lead reads the first term of each one in the
  // order.
  for (std::uint32_t e = 0; e < layout.size(); ++e)
    if (layout.starts[e] != layout.starts[e + 1]) plan.order.push_back(e);
  const auto lead = [&](std::uint32_t e) { return layout.columns[static_cast<std::size_t>(layout.starts[e])]; };
  // First columns 3, 7, 7, 5 of equations 0 to 3 give the order 1, 2, 3, 0.
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::uint32_t a, std::uint32_t b) { return lead(a) > lead(b); });
  return plan;
}

namespace {

// Forward elimination: the echelon rows (leading coefficient 1) by their
// leading column; false when a lead is no planned pivot or a planned pivot
// gets no row, or with refuse_vanishing when a coefficient is zero.
template <class F>
bool forward(const SelectedLayout& layout, const EchelonPlan& plan, const std::uint64_t* coeffs, const F& field,
             RowsByColumn<typename F::Element>& echelon, Interrupt& stop, bool refuse_vanishing) {
  using T = BasicTerm<typename F::Element>;
  echelon.terms.clear();
  // Equal bounds mean no row, so a column counts as empty until its span is set.
  echelon.spans.assign(2 * plan.pivot.size(), 0);
  std::vector<T> row, merged;
  std::size_t rows = 0;
  for (const std::uint32_t e : plan.order) {
    row.clear();
    for (auto k = layout.starts[e]; k < layout.starts[e + 1]; ++k) {
      // A zero must not enter the row: its first term is taken as the lead and inverted.
      if (coeffs[k] != 0)
        row.push_back({layout.columns[static_cast<std::size_t>(k)], element(field, coeffs[k])});
      else if (refuse_vanishing)
        return false;
    }
    reduce_by_leads(field, echelon, row, merged, stop, [](std::int32_t) {});
    if (row.empty()) continue;  // a combination of the rows so far
    const auto lead = static_cast<std::size_t>(row.front().index);
    if (!plan.pivot[lead]) return false;
    const typename F::Element inverse = field.inverse(row.front().coeff);
    // Spans are offsets, not pointers, so they stay valid when terms grows and reallocates.
    echelon.spans[2 * lead] = echelon.terms.size();
    for (const T& t : row) echelon.terms.push_back({t.index, field.mul(t.coeff, inverse)});
    echelon.spans[2 * lead + 1] = echelon.terms.size();
    ++rows;
  }
  // Each kept row has a new lead and that lead is a planned pivot, so equal counts mean equal
  // sets. With pivots {2, 5, 9} and leads 2 and 9, 2 differs from 3 and the point is refused.
  return rows == plan.pivots;
}

}  // namespace

template <class F>
std::int64_t reduce_targets(const SelectedLayout& layout, const EchelonPlan& plan, const std::uint64_t* coeffs,
                            const F& field, RowsByColumn<typename F::Element>& reduced, Interrupt* interrupt,
                            bool refuse_vanishing) {
  using T = BasicTerm<typename F::Element>;
  const InterruptRef stop(interrupt);
  RowsByColumn<typename F::Element> echelon;
  // On failure this returns before `reduced` is touched, so the caller's earlier contents are
  // still there.
  if (!forward(layout, plan, coeffs, field, echelon, *stop, refuse_vanishing)) return -1;
  // The echelon rows the targets reach, by descending lead: each holds
  // only columns after its lead, so the rows it uses come first.
  const std::size_t columns = plan.pivot.size();
  std::vector<bool> seen(columns, false);
  std::vector<std::int32_t> stack(plan.targets.begin(), plan.targets.end());
  std::vector<std::int32_t> leads;
  while (!stack.empty()) {
    const auto c = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    // A column can be pushed several times before it is first visited, hence the second test here.
    // One without an echelon row is a dead end, and a target of that kind gets no reduced row.
    if (seen[c] || echelon[c].empty()) continue;
    seen[c] = true;
    leads.push_back(static_cast<std::int32_t>(c));
    for (const T& t : echelon[c])
      if (!seen[static_cast<std::size_t>(t.index)]) stack.push_back(t.index);
  }
  std::sort(leads.begin(), leads.end(), [](std::int32_t a, std::int32_t b) { return a > b; });
  BasicTouchedRow<F> row(static_cast<std::uint32_t>(columns), field);
  std::vector<T> residue;
  reduced.terms.clear();
  reduced.spans.assign(2 * columns, 0);
  for (const std::int32_t lead : leads) {
    const BasicTermSpan<typename F::Element> eq = echelon[static_cast<std::size_t>(lead)];
    row.start();
    row.add_term(static_cast<std::uint32_t>(lead), eq.front().coeff);
    for (const T* t = eq.begin() + 1; t != eq.end(); ++t) {
      // Any pivot column in this row was reached through it and lies after its lead, so it is
      // already reduced. Without the descending order, an empty span could also mean a pivot not
      // yet done, and it would be kept as a master.
      const BasicTermSpan<typename F::Element> used = reduced[static_cast<std::size_t>(t->index)];
      if (used.empty()) {
        row.add_term(static_cast<std::uint32_t>(t->index), t->coeff);  // no pivot: a master
        continue;
      }
      // The used row's leading term is skipped because it would just cancel t, which was never
      // added. From x2 + 3 x5 + x9 and x5 + 4 x9 comes x2 + (1 - 12) x9 = x2 - 11 x9. The used row
      // holds no other pivot column, so one pass is enough.
      row.add(used.begin() + 1, used.end(), field.negated(t->coeff));
      stop->tick(used.size());
    }
    const std::size_t n = row.gather(residue);
    reduced.spans[2 * static_cast<std::size_t>(lead)] = reduced.terms.size();
    reduced.terms.insert(reduced.terms.end(), residue.begin(), residue.begin() + static_cast<std::ptrdiff_t>(n));
    reduced.spans[2 * static_cast<std::size_t>(lead) + 1] = reduced.terms.size();
  }
  return static_cast<std::int64_t>(leads.size());
}

// The template's body is in this source file, so the fields it can be used with elsewhere are the
// ones instantiated here.
template std::int64_t reduce_targets(const SelectedLayout&, const EchelonPlan&, const std::uint64_t*,
                                     const SmallPrimeField&, RowsByColumn<ModInt>&, Interrupt*, bool);
template std::int64_t reduce_targets(const SelectedLayout&, const EchelonPlan&, const std::uint64_t*,
                                     const WordPrimeField&, RowsByColumn<Word>&, Interrupt*, bool);

}  // namespace ibp
