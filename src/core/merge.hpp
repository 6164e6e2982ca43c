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
template <class F, class Keep, class Added = IgnoreIndex>
std::size_t merge_scaled(const F& field, const BasicTerm<typename F::Element>* r,
                         const BasicTerm<typename F::Element>* re, const BasicTerm<typename F::Element>* q,
                         const BasicTerm<typename F::Element>* qe, typename F::Wide neg_f,
                         BasicTerm<typename F::Element>* out, Keep keep, Added added = {}) {
  using T = BasicTerm<typename F::Element>;
  const auto scaled = [&](const T& t) { return field.reduce(field.product(neg_f, t.coeff)); };
  T* o = out;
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
        const typename F::Element v = field.reduce(field.widen(r->coeff) + field.product(neg_f, q->coeff));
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

// The same in the field of the module.
template <class Keep, class Added = IgnoreIndex>
std::size_t merge_scaled(const Term* r, const Term* re, const Term* q, const Term* qe, Field::Wide neg_f,
                         Term* out, Keep keep, Added added = {}) {
  return merge_scaled(Field{}, r, re, q, qe, neg_f, out, keep, added);
}

}  // namespace ibp
