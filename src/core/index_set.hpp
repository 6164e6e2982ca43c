// A set of small non-negative integers with fast insertion, removal and
// "remove the smallest": a hierarchy of 64-bit words in which each bit of a
// level says whether the corresponding word of the level below is non-zero.
#pragma once

#include <cstdint>
#include <vector>

namespace ibp {

class IndexSet {
 public:
  explicit IndexSet(std::uint32_t universe) {
    std::uint64_t n = universe == 0 ? 1 : universe;
    do {
      n = (n + 63) / 64;
      levels_.emplace_back(n, 0);
    } while (n > 1);
  }

  bool empty() const { return levels_.back()[0] == 0; }

  bool contains(std::uint32_t i) const { return (levels_[0][i >> 6] >> (i & 63)) & 1U; }

  // Inserts i; returns whether it was absent.
  bool insert_new(std::uint32_t i) {
    std::uint64_t& word = levels_[0][i >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    const std::uint64_t before = word;
    if (before & bit) return false;
    word = before | bit;
    if (before == 0) insert_above(i >> 6);
    return true;
  }

  void insert(std::uint32_t i) { insert_new(i); }

  // Removes and returns the smallest element, when no element is below
  // `floor` (the set must not be empty). The word of `floor` holds the
  // smallest element whenever it holds any, and is looked at first.
  std::uint32_t pop_min_from(std::uint32_t floor) {
    const std::uint64_t word = levels_[0][floor >> 6];
    if (word == 0) return pop_min();
    const auto min = static_cast<std::uint32_t>(((floor >> 6) << 6) | static_cast<std::uint32_t>(__builtin_ctzll(word)));
    erase(min);
    return min;
  }

  void erase(std::uint32_t i) {
    for (auto& level : levels_) {
      std::uint64_t& word = level[i >> 6];
      word &= ~(std::uint64_t{1} << (i & 63));
      if (word != 0) return;
      i >>= 6;
    }
  }

  // Calls visit(i) for every element in ascending order and empties the set.
  template <class Visit>
  void drain(Visit&& visit) {
    drain_word(levels_.size() - 1, 0, visit);
  }

  // Removes and returns the smallest element; the set must not be empty.
  std::uint32_t pop_min() {
    std::uint64_t i = 0;
    for (std::size_t l = levels_.size(); l-- > 0;)
      i = (i << 6) | static_cast<std::uint64_t>(__builtin_ctzll(levels_[l][i]));
    const auto min = static_cast<std::uint32_t>(i);
    erase(min);
    return min;
  }

 private:
  // Marks word w of level 0 as non-empty in the levels above.
  void insert_above(std::uint32_t w) {
    for (std::size_t l = 1; l < levels_.size(); ++l) {
      std::uint64_t& word = levels_[l][w >> 6];
      const std::uint64_t before = word;
      word = before | (std::uint64_t{1} << (w & 63));
      if (before != 0) return;
      w >>= 6;
    }
  }

  template <class Visit>
  void drain_word(std::size_t level, std::uint64_t word, Visit& visit) {
    std::uint64_t bits = levels_[level][word];
    levels_[level][word] = 0;
    for (; bits != 0; bits &= bits - 1) {
      const std::uint64_t i = (word << 6) | static_cast<std::uint64_t>(__builtin_ctzll(bits));
      if (level == 0)
        visit(static_cast<std::uint32_t>(i));
      else
        drain_word(level - 1, i, visit);
    }
  }

  std::vector<std::vector<std::uint64_t>> levels_;
};

}  // namespace ibp
