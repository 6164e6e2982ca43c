// The field as the elimination kernels see it: a handful of named
// operations, so that a kernel names no modulus and no word size of its own.
#pragma once

#include <cstdint>

#include "field.hpp"

namespace ibp {

// GF(kModulus) with elements below 2^20: a product of two fits in 40 bits,
// and unreduced sums of products are held in 64-bit words. A field with a
// larger prime would have Wide = unsigned __int128 and its own bound.
struct PrimeField {
  using Element = ModInt;
  // An unreduced sum of products.
  using Wide = std::uint64_t;

  static constexpr Wide kModulus = static_cast<Wide>(ibp::kModulus);
  // How many products an entry below kModulus takes before it could overflow.
  static constexpr std::uint64_t kAddsBeforeReduce = ibp::kAddsBeforeReduce;

  static constexpr Wide widen(Element a) { return static_cast<Wide>(a.value); }
  // factor * c, unreduced (factor is an element, widened).
  static constexpr Wide product(Wide factor, Element c) { return factor * widen(c); }
  static constexpr Element reduce(Wide sum) { return ModInt::raw(static_cast<std::uint32_t>(sum % kModulus)); }
  // -a, widened: adding -a * pivot keeps every sum non-negative.
  static constexpr Wide negated(Element a) { return widen(-a); }
};

using Field = PrimeField;

}  // namespace ibp
