// A row of the system held densely while it is reduced.
#pragma once

#include <cstdint>
#include <vector>

#include "field.hpp"
#include "index_set.hpp"

namespace ibp {

// The row being reduced, held densely: an entry per index (unreduced sums
// of products) and the set of indices that may be non-zero. Entries outside
// the set hold stale values and are overwritten when their index enters it.
class DenseRow {
 public:
  explicit DenseRow(std::uint32_t n) : acc_(n, 0), present_(n) {}

  void load(const Equation& eq) {
    floor_ = 0;
    for (const Term& t : eq) {
      const auto i = static_cast<std::uint32_t>(t.index);
      acc_[i] = static_cast<std::uint64_t>(t.coeff.value);
      present_.insert(i);
    }
  }

  // Adds factor * each of the terms, whose indices all lie above the last
  // one that pop_lead took off (as the terms of a pivot after its leading
  // one do).
  void add(const Term* first, const Term* last, std::uint64_t factor) {
    for (; first != last; ++first) {
      const auto i = static_cast<std::uint32_t>(first->index);
      const std::uint64_t prod = factor * static_cast<std::uint64_t>(first->coeff.value);
      if (present_.insert_new(i))
        acc_[i] = prod;
      else
        acc_[i] += prod;
    }
  }

  // Takes the smallest index whose entry is not zero off the row, with its
  // value; false when nothing is left.
  bool pop_lead(std::int32_t& index, ModInt& coeff) {
    while (!present_.empty()) {
      const std::uint32_t i = present_.pop_min_from(floor_);
      floor_ = i;
      const std::uint64_t v = acc_[i] % kModulus;
      if (v != 0) {
        index = static_cast<std::int32_t>(i);
        coeff = ModInt::raw(static_cast<std::uint32_t>(v));
        return true;
      }
    }
    return false;
  }

  // Reduces every entry from index `first` on once (the entries below it
  // are zero), so that each can take kAddsBeforeReduce more products.
  void reduce_from(std::uint32_t first) {
    for (std::uint32_t i = first; i < acc_.size(); ++i)
      if (present_.contains(i)) acc_[i] %= kModulus;
  }

  // Writes the leading term and the rest of the row to `out`, in order, and
  // leaves the row empty.
  void extract(std::int32_t lead, ModInt coeff, Equation& out) {
    out.clear();
    out.push_back({lead, coeff});
    present_.drain([&](std::uint32_t i) {
      const std::uint64_t v = acc_[i] % kModulus;
      if (v != 0) out.push_back({static_cast<std::int32_t>(i), ModInt::raw(static_cast<std::uint32_t>(v))});
    });
  }

 private:
  std::vector<std::uint64_t> acc_;
  IndexSet present_;
  // No index below it is in the set: the last one taken off the row.
  std::uint32_t floor_ = 0;
};

}  // namespace ibp
