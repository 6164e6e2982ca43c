// Field element of GF(1000003), sparse equations in field and plain form,
// and the conversions between the two forms.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ibp {

inline constexpr std::int32_t kModulus = 1000003;

// Dense accumulators add unreduced products (each below kModulus^2) to 64-bit
// entries; an entry takes this many before it could overflow, so reducing it
// once per that many additions is enough.
inline constexpr std::uint64_t kAddsBeforeReduce =
    (~std::uint64_t{0} - kModulus) /
    ((static_cast<std::uint64_t>(kModulus) - 1) * (static_cast<std::uint64_t>(kModulus) - 1));

// One element of the prime field, always held in [0, kModulus).
struct ModInt {
  std::int32_t value = 0;

  constexpr ModInt() = default;
  // Normalising construction: any signed integer maps to its residue.
  constexpr explicit ModInt(std::int64_t x)
      : value(static_cast<std::int32_t>(x >= 0 && x < kModulus ? x
                                                               : (x % kModulus + kModulus) % kModulus)) {}

  // Wraps a value already known to lie in [0, kModulus).
  static constexpr ModInt raw(std::uint32_t v) {
    ModInt m;
    m.value = static_cast<std::int32_t>(v);
    return m;
  }

  constexpr bool is_zero() const { return value == 0; }
  constexpr bool operator==(const ModInt& o) const { return value == o.value; }
  constexpr bool operator!=(const ModInt& o) const { return value != o.value; }

  friend constexpr ModInt operator*(ModInt a, ModInt b) {
    // The modulus is a compile-time constant, so the remainder compiles to a
    // multiply and shift.
    return raw(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a.value) *
                                          static_cast<std::uint64_t>(b.value) %
                                          kModulus));
  }
  friend constexpr ModInt operator-(ModInt a, ModInt b) {
    std::int32_t d = a.value - b.value;
    return raw(static_cast<std::uint32_t>(d < 0 ? d + kModulus : d));
  }
  constexpr ModInt operator-() const {
    return raw(static_cast<std::uint32_t>(value == 0 ? 0 : kModulus - value));
  }

  // Multiplicative inverse; the inverse of 0 is 0. Extended Euclid gives the
  // same value as a^(kModulus-2) in a fraction of the steps; it stops once
  // the remainder is small enough to look up, which saves more than half of
  // its divisions (remainders shrink by about 3.3x per step).
  ModInt inverse() const;

  // Extended Euclid on kModulus and v (0 < v < kModulus), stopped at the
  // first remainder r below `below` (at least 2, so that it stops at 1 at the
  // latest): returns r and sets `cofactor` to s with s * v = r (mod kModulus).
  static constexpr std::uint32_t euclid_inverse(std::uint32_t v, std::uint32_t below, std::int32_t& cofactor) {
    // 32-bit arithmetic: every remainder and cofactor stays below kModulus
    // in magnitude.
    std::int32_t r0 = kModulus, r1 = static_cast<std::int32_t>(v), s0 = 0, s1 = 1;
    while (r1 >= static_cast<std::int32_t>(below)) {
      const std::int32_t q = r0 / r1;
      const std::int32_t r2 = r0 - q * r1;
      r0 = r1;
      r1 = r2;
      const std::int32_t s2 = s0 - q * s1;
      s0 = s1;
      s1 = s2;
    }
    cofactor = s1;
    return static_cast<std::uint32_t>(r1);
  }
};

// Inverses of 1 .. kSmallInverses - 1, computed at compile time: the last
// steps of every inverse (16 KB, shared by all).
inline constexpr std::uint32_t kSmallInverses = 4096;
extern const std::array<std::uint32_t, kSmallInverses> kSmallInverseTable;

inline ModInt ModInt::inverse() const {
  if (value == 0) return ModInt();
  std::int32_t s = 0;
  const std::uint32_t r = euclid_inverse(static_cast<std::uint32_t>(value), kSmallInverses, s);
  return raw(static_cast<std::uint32_t>(s < 0 ? s + kModulus : s)) * raw(kSmallInverseTable[r]);
}

// An element of a field whose prime is chosen at run time (WordPrimeField,
// field_ops.hpp): a residue below the prime, which is below 2^63. Its
// arithmetic needs the prime, so it is done by the field, not the element.
struct Word {
  std::uint64_t value = 0;

  constexpr bool is_zero() const { return value == 0; }
  constexpr bool operator==(const Word& o) const { return value == o.value; }
  constexpr bool operator!=(const Word& o) const { return value != o.value; }
};

// One term of an equation: integral index and non-zero field coefficient
// (an element of the field of the module, or of another field the kernels
// are instantiated for).
template <class E>
struct BasicTerm {
  std::int32_t index;
  E coeff;
};
using Term = BasicTerm<ModInt>;

// A homogeneous linear equation: terms sorted by ascending index, each index
// once, no zero coefficients. The first term is the leading term.
using Equation = std::vector<Term>;

// Boundary form of an equation: index -> 32-bit coefficient, ascending by
// index, each index once. Held flat, as the Python dicts are read into it.
struct PlainTerm {
  std::int32_t index;
  std::int32_t coeff;
};
struct PlainEquation {
  std::vector<PlainTerm> terms;
};

// A row of an eliminated system: its pivot integral and its equation.
struct PivotRow {
  std::int32_t pivot;
  Equation equation;
};

using PlainRow = std::pair<std::int32_t, PlainEquation>;

// The terms of one equation of a flat system, read in place.
template <class E>
struct BasicTermSpan {
  const BasicTerm<E>* first = nullptr;
  const BasicTerm<E>* last = nullptr;

  const BasicTerm<E>* begin() const { return first; }
  const BasicTerm<E>* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  bool empty() const { return first == last; }
  const BasicTerm<E>& front() const { return *first; }
  const BasicTerm<E>& operator[](std::size_t i) const { return first[i]; }
};
using TermSpan = BasicTermSpan<ModInt>;

// A whole system in field form, in a few allocations instead of one per
// equation: the terms of equation e are terms[start(e)] up to
// terms[start(e + 1)].
//
// Offsets are held in 32 bits, half the memory of full-width ones: start(e)
// is starts[e] plus 2^32 for each entry of `wraps` at or below e, the
// equations from which the offsets passed another multiple of 2^32 (none
// below four billion terms).
template <class E>
struct BasicSystem {
  std::vector<std::uint32_t> starts{0};
  std::vector<std::size_t> wraps;
  std::vector<BasicTerm<E>> terms;

  std::size_t size() const { return starts.size() - 1; }
  std::size_t start(std::size_t e) const {
    std::size_t high = 0;
    if (!wraps.empty())
      high = static_cast<std::size_t>(std::upper_bound(wraps.begin(), wraps.end(), e) - wraps.begin());
    return (high << 32) + starts[e];
  }
  BasicTermSpan<E> operator[](std::size_t e) const {
    return {terms.data() + start(e), terms.data() + start(e + 1)};
  }
  void reserve(std::size_t equations, std::size_t total_terms) {
    starts.reserve(equations + 1);
    terms.reserve(total_terms);
  }
  // Closes the equation made of the terms appended since the last one.
  void end_equation() { push_start(terms.size()); }
  // Closes the equation made of the terms from the end of the last one up to
  // terms[end], for terms written in place.
  void end_equation_at(std::size_t end) { push_start(end); }

 private:
  void push_start(std::size_t end) {
    const std::size_t e = starts.size();
    while ((end >> 32) > wraps.size()) wraps.push_back(e);
    starts.push_back(static_cast<std::uint32_t>(end));
  }
};
using System = BasicSystem<ModInt>;

// The rows of a result held flat: row r has the pivot pivots[r] and the
// terms rows[r]. A result of a million short rows takes two arrays this way
// rather than an allocation and a 32-byte entry per row.
template <class E>
struct BasicFlatRows {
  std::vector<std::int32_t> pivots;
  BasicSystem<E> rows;

  std::size_t size() const { return pivots.size(); }
};
using FlatRows = BasicFlatRows<ModInt>;

// Orders terms read in any order by index; where an index was read more than
// once, the first reading stays.
void sort_plain_terms(std::vector<PlainTerm>& terms);

// Orders terms by index, stably (in place for short runs).
void sort_by_index(Term* first, Term* last);
void sort_by_index(BasicTerm<Word>* first, BasicTerm<Word>* last);

// Puts the terms [first, last) of one equation, each as
// Term{index, ModInt(coefficient)} in the order read, into field form in
// place: orders them by index, keeps the first reading of an index and drops
// the terms whose coefficient is 0 in the field. Returns the new end. The
// same rules as sort_plain_terms followed by to_field_equation.
Term* finish_field_terms(Term* first, Term* last);

// Closes the equation whose terms were appended to `system` since the last
// one, put into field form as by finish_field_terms.
void end_field_equation(System& system);

// Coefficients reduce into the field; a coefficient that is 0 modulo
// kModulus is no term and is dropped.
// The list conversions take their input by value: a caller that passes a
// temporary (or moves) has each equation released as soon as it is
// converted, so the two forms of a large system never coexist in full.
Equation to_field_equation(const PlainEquation& eq);
std::vector<Equation> to_field_form(std::vector<PlainEquation> eqs);
std::vector<PivotRow> to_field_rows(std::vector<PlainRow> rows);

PlainEquation to_plain_equation(const Equation& eq);
std::vector<PlainEquation> to_plain_equations(std::vector<Equation> eqs);

// The equations of a flat system one by one, and back.
std::vector<Equation> to_equations(const System& system);
System to_system(const std::vector<Equation>& eqs);
// Rows into flat form; each row is released as soon as it is copied.
FlatRows to_flat_rows(std::vector<PivotRow> rows);

// Position of `index` in `eq`, or nullptr when the equation has no such term.
const Term* find_term(const Equation& eq, std::int32_t index);

}  // namespace ibp
