// Elimination of one integral from equations by a pivot equation (the
// first sweep and `replace_sint`), and the native entry of `replace_sint`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "elim_stats.hpp"
#include "field.hpp"
#include "interrupt.hpp"

namespace ibp {

// Thrown when a row must be reduced by a pivot row that lacks its own pivot
// integral. what() is "map::at", as for a lookup that found nothing; the
// integral and, where it is known, the position of the pivot row among the
// rows given are carried along so that the caller can be told which row it is.
struct MissingPivot : std::out_of_range {
  explicit MissingPivot(std::int32_t integral, std::int64_t row = -1)
      : std::out_of_range("map::at"), integral(integral), row(row) {}
  std::int32_t integral;
  std::int64_t row;  // -1 where the rows were regrouped
};

// Scales an equation (or the terms [first, last)) in place so that its
// leading coefficient is 1.
void make_monic(Equation& eq);
void make_monic(Term* first, Term* last);

// Writes into `out` the equation row - factor * pivot, without the term at
// `var` (which the factor is meant to cancel) and without zero terms.
void subtract_multiple(const Equation& row, ModInt factor, const Equation& pivot, std::int32_t var,
                       Equation& out, ElimStats* stats = nullptr);

// Writes into `out` the equation row - (c / p) * pivot without the term at
// `var`, scaled to leading coefficient 1; `out` is empty when everything
// cancels. `c` and `p` are the (non-zero) coefficients of `var` in row and
// pivot.
void combine_rows(const Equation& row, ModInt c, const Equation& pivot, ModInt p,
                  std::int32_t var, Equation& out, ElimStats* stats = nullptr);

// Eliminates `var` from `row` using `pivot`. A row without `var` is left
// exactly as it is (not rescaled) and false is returned. Throws
// MissingPivot (a std::out_of_range, "map::at") when the row holds `var` but
// the pivot does not. `scratch` is a reusable buffer.
bool eliminate_in_place(std::int32_t var, const Equation& pivot, Equation& row,
                        Equation& scratch, ElimStats* stats = nullptr);

// eqs[0] is the pivot; returns one equation for each of eqs[1..n-1], in order.
std::vector<Equation> eliminate_variable(std::int32_t var, const std::vector<Equation>& eqs,
                                         Interrupt* interrupt = nullptr);

std::vector<PlainEquation> replace_sint(std::int32_t var, std::vector<PlainEquation> eqs,
                                        Interrupt* interrupt = nullptr);

}  // namespace ibp
