/*
 * Sorts positions instead of equations, then starts a new block wherever the leading index
 * changes; the native entry wraps this in conversions to and from field form.
 */
#include "blocks.hpp"

#include <algorithm>
#include <numeric>

namespace ibp {

namespace {

// Positions of the non-empty equations, stably sorted by descending leading
// index.
std::vector<std::size_t> block_order(const std::vector<Equation>& equations) {
  std::vector<std::size_t> order;
  order.reserve(equations.size());
  // Leaving out empty equations keeps the front() calls here and in group_in_order valid.
  for (std::size_t i = 0; i < equations.size(); ++i)
    if (!equations[i].empty()) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return equations[a].front().index > equations[b].front().index;
  });
  return order;
}

template <class Take>
std::vector<Block> group_in_order(const std::vector<Equation>& equations, Take take) {
  std::vector<Block> blocks;
  for (std::size_t i : block_order(equations)) {
    // Read before take(i), which may move the equation's terms away.
    const std::int32_t key = equations[i].front().index;
    // Equal keys are adjacent, so checking the last block suffices: leading indices 5, 7, 5 give
    // order 1, 0, 2 and blocks 7 {1}, 5 {0, 2}.
    if (blocks.empty() || blocks.back().key != key) blocks.push_back({key, {}});
    blocks.back().equations.push_back(take(i));
  }
  return blocks;
}

}  // namespace

std::vector<Block> group_blocks(const std::vector<Equation>& equations) {
  return group_in_order(equations, [&](std::size_t i) { return equations[i]; });
}

std::vector<Block> group_blocks(std::vector<Equation>&& equations) {
  // Moving is fine here because the sort has finished before the first take.
  return group_in_order(equations, [&](std::size_t i) { return std::move(equations[i]); });
}

std::vector<PlainBlock> ibps_to_blocks(std::vector<PlainEquation> equations) {
  std::vector<Block> blocks = group_blocks(to_field_form(std::move(equations)));
  std::vector<PlainBlock> out;
  out.reserve(blocks.size());
  for (Block& b : blocks) out.emplace_back(b.key, to_plain_equations(std::move(b.equations)));
  return out;
}

}  // namespace ibp
