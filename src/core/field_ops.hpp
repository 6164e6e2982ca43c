// The fields as the elimination kernels see them: a handful of named
// operations, so that a kernel names no modulus and no word size of its own.
// Kernels that serve both fields take the field as a template parameter and
// hold an instance of it (empty for the compile-time field).
//
//   Element                 a residue, as stored in a term
//   Wide                    an unreduced sum of products
//   widen(a)                a as a sum
//   product(factor, c)      factor * c, unreduced (factor below the prime)
//   reduce(sum)             the residue of a sum
//   residue(sum)            the same, kept as a sum
//   negated(a)              -a as a factor: adding -a * row keeps sums >= 0
//   mul(a, b), inverse(a)   field arithmetic; the inverse of 0 is 0
//   one()
//   adds_before_reduce()    products a sum below the prime takes before it
//                           could overflow
#pragma once

#include <cstdint>
#include <stdexcept>

#include "field.hpp"

namespace ibp {

// GF(kModulus) with elements below 2^20: a product of two fits in 40 bits,
// and unreduced sums of products are held in 64-bit words. The modulus is a
// compile-time constant, so every remainder is a multiply and a shift.
struct SmallPrimeField {
  using Element = ModInt;
  using Wide = std::uint64_t;

  static constexpr Wide kModulus = static_cast<Wide>(ibp::kModulus);
  static constexpr std::uint64_t kAddsBeforeReduce = ibp::kAddsBeforeReduce;

  static constexpr std::uint64_t modulus() { return kModulus; }
  static constexpr std::uint64_t adds_before_reduce() { return kAddsBeforeReduce; }
  static constexpr Wide widen(Element a) { return static_cast<Wide>(a.value); }
  static constexpr Wide product(Wide factor, Element c) { return factor * widen(c); }
  static constexpr Element reduce(Wide sum) { return ModInt::raw(static_cast<std::uint32_t>(sum % kModulus)); }
  static constexpr Wide residue(Wide sum) { return sum % kModulus; }
  static constexpr Wide negated(Element a) { return widen(-a); }
  static constexpr Element mul(Element a, Element b) { return a * b; }
  static Element inverse(Element a) { return a.inverse(); }
  static constexpr Element one() { return ModInt(1); }
};

// The field of the module's five functions.
using Field = SmallPrimeField;

// 128-bit integers, a compiler extension of GCC and Clang.
__extension__ typedef unsigned __int128 uint128;
__extension__ typedef __int128 int128;

// GF(p) for a prime chosen at run time, 2 < p < 2^63 (the caller checks that
// it is prime: a composite gives meaningless inverses). Products are formed
// in 128 bits and reduced with a precomputed inverse of the normalised
// prime (Moeller and Granlund), so a reduction is a few multiplications and
// never a division; sums of up to adds_before_reduce() products (at least 4)
// are held unreduced in 128 bits.
class WordPrimeField {
 public:
  using Element = Word;
  using Wide = uint128;

  explicit WordPrimeField(std::uint64_t p) : p_(p) {
    if (p <= 2 || p >= (std::uint64_t{1} << 63)) throw std::invalid_argument("modulus out of range");
    shift_ = static_cast<unsigned>(__builtin_clzll(p));
    norm_ = p << shift_;
    // floor((2^128 - 1) / norm) - 2^64.
    inv_ = static_cast<std::uint64_t>(((static_cast<Wide>(~norm_) << 64) | ~std::uint64_t{0}) / norm_);
    const Wide most = ~Wide{0} - (p - 1);
    const Wide square = static_cast<Wide>(p - 1) * (p - 1);
    const Wide adds = most / square;
    adds_ = adds > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(adds);
  }

  std::uint64_t modulus() const { return p_; }
  std::uint64_t adds_before_reduce() const { return adds_; }
  static Wide widen(Element a) { return a.value; }
  static Wide product(Wide factor, Element c) { return factor * c.value; }
  Element reduce(Wide sum) const { return {remainder(sum)}; }
  Wide residue(Wide sum) const { return remainder(sum); }
  Wide negated(Element a) const { return a.value == 0 ? 0 : p_ - a.value; }
  Element mul(Element a, Element b) const { return {remainder_below(static_cast<Wide>(a.value) * b.value)}; }
  static Element one() { return {1}; }

  // Extended Euclid; the inverse of 0 is 0.
  Element inverse(Element a) const {
    if (a.value == 0) return {};
    std::uint64_t r0 = p_, r1 = a.value;
    int128 s0 = 0, s1 = 1;
    while (r1 != 0) {
      const std::uint64_t q = r0 / r1;
      const std::uint64_t r2 = r0 - q * r1;
      r0 = r1;
      r1 = r2;
      const int128 s2 = s0 - static_cast<int128>(q) * s1;
      s0 = s1;
      s1 = s2;
    }
    int128 s = s0 % static_cast<int128>(p_);
    if (s < 0) s += p_;
    return {static_cast<std::uint64_t>(s)};
  }

 private:
  // The remainder of any 128-bit value: its high word first, then the two
  // words with a high word below the prime (shift_ >= 1, so no shift below
  // is by 64).
  std::uint64_t remainder(Wide x) const {
    const auto hi = static_cast<std::uint64_t>(x >> 64);
    const std::uint64_t h = divide(hi >> (64 - shift_), hi << shift_) >> shift_;
    return two_words(h, static_cast<std::uint64_t>(x));
  }
  // The remainder of a value whose high word is below the prime already
  // (a product of two residues).
  std::uint64_t remainder_below(Wide x) const {
    return two_words(static_cast<std::uint64_t>(x >> 64), static_cast<std::uint64_t>(x));
  }
  std::uint64_t two_words(std::uint64_t hi, std::uint64_t lo) const {
    return divide((hi << shift_) | (lo >> (64 - shift_)), lo << shift_) >> shift_;
  }
  // The remainder of nh * 2^64 + nl by norm_, for nh < norm_ ("Improved
  // division by invariant integers", algorithm 4).
  std::uint64_t divide(std::uint64_t nh, std::uint64_t nl) const {
    const Wide q = static_cast<Wide>(inv_) * nh + ((static_cast<Wide>(nh + 1) << 64) | nl);
    const auto q1 = static_cast<std::uint64_t>(q >> 64);
    const auto q0 = static_cast<std::uint64_t>(q);
    std::uint64_t r = nl - q1 * norm_;
    if (r > q0) r += norm_;
    if (r >= norm_) r -= norm_;
    return r;
  }

  std::uint64_t p_;
  unsigned shift_;
  std::uint64_t norm_;
  std::uint64_t inv_;
  std::uint64_t adds_;
};

}  // namespace ibp
