// The row-reduction kernel: eliminate one integral from equations using a
// pivot equation, and the native entry of `replace_sint`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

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

// Counters of the arithmetic an elimination performs (for benchmarks).
struct ElimStats {
  std::uint64_t mul_adds = 0;      // field multiply-adds on row entries
  std::uint64_t eliminations = 0;  // rows reduced by one pivot
};

// Scales an equation (or the terms [first, last)) in place so that its
// leading coefficient is 1.
void make_monic(Equation& eq);
void make_monic(Term* first, Term* last);

// Writes to `out` the terms of row + neg_f * pivot, where both are sorted by
// index: merged by index, without the terms whose index `keep` rejects and
// without zero terms, one remainder per entry; calls added(index) for each
// index that only the pivot holds. Returns how many terms it wrote; `out`
// must have room for both lengths.
struct IgnoreIndex {
  void operator()(std::int32_t) const {}
};
template <class Keep, class Added = IgnoreIndex>
std::size_t merge_scaled(const Term* r, const Term* re, const Term* q, const Term* qe, std::uint64_t neg_f,
                         Term* out, Keep keep, Added added = {}) {
  constexpr std::uint64_t P = kModulus;
  const auto scaled = [neg_f](const Term& t) {
    return ModInt::raw(static_cast<std::uint32_t>(neg_f * static_cast<std::uint64_t>(t.coeff.value) % P));
  };
  Term* o = out;
  while (r != re && q != qe) {
    if (r->index < q->index) {
      if (keep(r->index)) *o++ = *r;
      ++r;
    } else if (q->index < r->index) {
      if (keep(q->index)) {
        added(q->index);
        *o++ = {q->index, scaled(*q)};
      }
      ++q;
    } else {
      if (keep(r->index)) {
        const std::uint64_t v =
            (static_cast<std::uint64_t>(r->coeff.value) + neg_f * static_cast<std::uint64_t>(q->coeff.value)) % P;
        if (v != 0) *o++ = {r->index, ModInt::raw(static_cast<std::uint32_t>(v))};
      }
      ++r;
      ++q;
    }
  }
  for (; r != re; ++r)
    if (keep(r->index)) *o++ = *r;
  for (; q != qe; ++q)
    if (keep(q->index)) {
      added(q->index);
      *o++ = {q->index, scaled(*q)};
    }
  return static_cast<std::size_t>(o - out);
}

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
