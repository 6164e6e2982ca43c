/*
 * Cancels one variable between sorted sparse rows over the prime field. For each row,
 * eliminate_in_place finds the variable's coefficient in row and pivot, merges the row with a
 * scaled pivot into a scratch buffer, makes the result monic and copies it back.
 * eliminate_variable repeats this down a list with the first equation as pivot, and replace_sint
 * wraps it in conversions from and to plain form.
 */
#include "eliminate.hpp"

#include "merge.hpp"

namespace ibp {

void make_monic(Term* first, Term* last) {
  if (first == last || first->coeff.value == 1) return;
  const ModInt inv = first->coeff.inverse();
  for (Term* t = first; t != last; ++t) t->coeff = t->coeff * inv;
}

void make_monic(Equation& eq) { make_monic(eq.data(), eq.data() + eq.size()); }

void subtract_multiple(const Equation& row, ModInt factor, const Equation& pivot, std::int32_t var,
                       Equation& out, ElimStats* stats) {
  // Sized for rows that share no index; the merge returns the number of terms written, to which
  // `out` is then cut. `out` must be neither input, as both are read meanwhile.
  out.resize(row.size() + pivot.size());
  // row + (P - factor) * pivot, so that nothing goes negative.
  const Field::Wide neg_f = Field::negated(factor);
  const Term* r = row.data();
  const Term* q = pivot.data();
  // Usually `var` leads both (sorted rows hold it once): the rest is merged
  // without looking for it.
  if (!row.empty() && !pivot.empty() && r->index == var && q->index == var)
    out.resize(merge_scaled(r + 1, r + row.size(), q + 1, q + pivot.size(), neg_f, out.data(),
                            [](std::int32_t) { return true; }));
  else
    out.resize(merge_scaled(r, r + row.size(), q, q + pivot.size(), neg_f, out.data(),
                            [var](std::int32_t i) { return i != var; }));
  count(stats, pivot.size() - 1);
}

void combine_rows(const Equation& row, ModInt c, const Equation& pivot, ModInt p,
                  std::int32_t var, Equation& out, ElimStats* stats) {
  // With c = 6 and p = 2 the factor is 3, and 6 - 3 * 2 cancels `var`.
  subtract_multiple(row, c * p.inverse(), pivot, var, out, stats);
  make_monic(out);
}

bool eliminate_in_place(std::int32_t var, const Equation& pivot, Equation& row,
                        Equation& scratch, ElimStats* stats) {
  const Term* in_row = find_term(row, var);
  if (in_row == nullptr) return false;
  const Term* in_pivot = find_term(pivot, var);
  if (in_pivot == nullptr) throw MissingPivot(var);
  combine_rows(row, in_row->coeff, pivot, in_pivot->coeff, var, scratch, stats);
  // Keep the result at its exact size: long-lived rows should not carry the
  // slack of the merge buffer.
  row.assign(scratch.begin(), scratch.end());
  return true;
}

std::vector<Equation> eliminate_variable(std::int32_t var, const std::vector<Equation>& eqs,
                                         Interrupt* interrupt) {
  const InterruptRef stop(interrupt);
  std::vector<Equation> result;
  // A lone pivot has nothing to reduce, and an empty list would make size() - 1 wrap.
  if (eqs.size() < 2) return result;
  result.reserve(eqs.size() - 1);
  Equation scratch;
  for (std::size_t i = 1; i < eqs.size(); ++i) {
    stop->tick(eqs[i].size() + eqs[0].size());
    Equation row = eqs[i];
    try {
      eliminate_in_place(var, eqs[0], row, scratch);
    } catch (MissingPivot& e) {
      e.row = 0;  // the first equation is the pivot row
      throw;
    }
    // Rows that cancelled are kept as empty equations, and rows without `var` go in unscaled, so
    // result[i - 1] belongs to eqs[i].
    result.push_back(std::move(row));
  }
  return result;
}

std::vector<PlainEquation> replace_sint(std::int32_t var, std::vector<PlainEquation> eqs,
                                        Interrupt* interrupt) {
  return to_plain_equations(eliminate_variable(var, to_field_form(std::move(eqs)), interrupt));
}

}  // namespace ibp
