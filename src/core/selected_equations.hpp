// Chosen equations of a Laporta system, evaluated at a point from the
// family's rules in compiled form, and the rows of a few target integrals
// computed from them by back substitution alone.
//
// The generator's identities are fixed lists of terms c(a) * I(a + shift)
// for a seed a; the coefficient c(a) = form_0 + sum_j a_j * form_(j+1) is
// linear in the seed's exponents, and every form entry is a ratio of two
// polynomials in the point's variables (d and the invariants) with rational
// coefficients. CompiledRules holds those polynomials with their rational
// numbers taken modulo one prime; SelectedLayout says which rule term and
// which seed make each term of each chosen equation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"

namespace ibp {

// The family's rule terms, their forms' entries as ratios of polynomials.
// Polynomial k is the sum over monomials m in [starts[k], starts[k + 1]) of
// coeffs[m] * prod_v value_v ^ exponents[m * variables + v].
struct CompiledRules {
  std::size_t variables = 0;
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> exponents;
  std::vector<std::uint64_t> coeffs;  // residues modulo the prime
  // Entry s of rule term r is numerators[r * slots + s] over
  // denominators[r * slots + s] (polynomial numbers), or zero where the
  // numerator is -1.
  std::size_t slots = 0;
  std::vector<std::int32_t> numerators;
  std::vector<std::int32_t> denominators;

  std::size_t rule_terms() const { return slots == 0 ? 0 : numerators.size() / slots; }
};

// Every form entry of every rule term at the point `values` (one residue per
// variable), rule term by rule term. Throws std::domain_error when the point
// makes a denominator vanish.
std::vector<std::uint64_t> evaluate_forms(const CompiledRules& rules, const WordPrimeField& field,
                                          const std::uint64_t* values);

// Chosen equations: equation e has the terms [starts[e], starts[e + 1]),
// sorted by column; term k's column is columns[k], and its coefficient
// comes from the rule term sources[k] for the seed exponents
// seeds[e * n .. e * n + n), or is 1 (source -1) or -1 (source -2).
struct SelectedLayout {
  std::size_t n = 0;
  std::vector<std::int64_t> starts{0};
  std::vector<std::int32_t> columns;
  std::vector<std::int32_t> sources;
  std::vector<std::int8_t> seeds;

  std::size_t size() const { return starts.size() - 1; }
};

// The coefficient of every term of `layout` given the forms at a point
// (evaluate_forms), written to out[0 .. layout.columns.size()).
void evaluate_coefficients(const SelectedLayout& layout, std::size_t slots, const std::vector<std::uint64_t>& forms,
                           const WordPrimeField& field, std::uint64_t* out);

// What a point's elimination of the equations of a layout needs: the
// order in which they are eliminated (by descending first column, in their
// given order where it is the same: the whole solver's order), and the
// columns that are pivots where the equations behave as learned.
struct EchelonPlan {
  std::vector<std::uint32_t> order;
  std::vector<bool> pivot;           // per column
  std::size_t pivots = 0;
  std::vector<std::int32_t> targets; // columns whose reduced rows are wanted
};

EchelonPlan plan_echelon(const SelectedLayout& layout, std::int32_t columns, const std::vector<std::int32_t>& pivots,
                         const std::vector<std::int32_t>& targets);

// Rows by column: the row of column c is terms[spans[2c] .. spans[2c + 1]),
// empty where c has none.
template <class E>
struct RowsByColumn {
  std::vector<BasicTerm<E>> terms;
  std::vector<std::size_t> spans;

  BasicTermSpan<E> operator[](std::size_t c) const {
    return {terms.data() + spans[2 * c], terms.data() + spans[2 * c + 1]};
  }
};

// The targets' fully reduced rows (leading coefficient 1, no pivot column
// but their own) for the equations of `layout` with the coefficients
// `coeffs`: forward elimination of every equation to an echelon form (each
// equation's leading column removed with the row that already leads with it,
// until its lead is new), then back substitution of only the echelon rows
// that the targets reach, each after the rows it uses. Returns the number of
// rows back-substituted, or -1 when the echelon form's leads are not the
// plan's pivots (an unlucky point: the caller solves in full). With
// `refuse_vanishing`, also -1 when a coefficient vanishes: no term of a
// layout vanishes identically, so such a point is special for the
// equations, whatever their pivots.
template <class F>
std::int64_t reduce_targets(const SelectedLayout& layout, const EchelonPlan& plan, const std::uint64_t* coeffs,
                            const F& field, RowsByColumn<typename F::Element>& reduced, Interrupt* interrupt = nullptr,
                            bool refuse_vanishing = false);

}  // namespace ibp
