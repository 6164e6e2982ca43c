// The sparse kernel: two sorted rows merged into one scaled combination.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field.hpp"
#include "field_ops.hpp"

namespace ibp {

struct IgnoreIndex {
  void operator()(std::int32_t) const {}
};

// Writes to `out` the terms of row + neg_f * pivot, where both are sorted by
// index: merged by index, without the terms whose index `keep` rejects and
// without zero terms, one remainder per entry; calls added(index) for each
// index that only the pivot holds. Returns how many terms it wrote; `out`
// must have room for both lengths.
template <class Keep, class Added = IgnoreIndex>
std::size_t merge_scaled(const Term* r, const Term* re, const Term* q, const Term* qe, Field::Wide neg_f,
                         Term* out, Keep keep, Added added = {}) {
  const auto scaled = [neg_f](const Term& t) { return Field::reduce(Field::product(neg_f, t.coeff)); };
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
        const ModInt v = Field::reduce(Field::widen(r->coeff) + Field::product(neg_f, q->coeff));
        if (!v.is_zero()) *o++ = {r->index, v};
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

}  // namespace ibp
