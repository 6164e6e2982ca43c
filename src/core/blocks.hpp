// Grouping of equations into blocks by leading index, and the native entry
// of `ibps_to_blocks`.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "field.hpp"

namespace ibp {

// Equations that share a leading index; `key` is that index.
struct Block {
  std::int32_t key;
  std::vector<Equation> equations;
};

using PlainBlock = std::pair<std::int32_t, std::vector<PlainEquation>>;

// Blocks in strictly descending key order; inside a block the equations keep
// their input order. Equations without terms belong to no block.
std::vector<Block> group_blocks(const std::vector<Equation>& equations);
std::vector<Block> group_blocks(std::vector<Equation>&& equations);

std::vector<PlainBlock> ibps_to_blocks(std::vector<PlainEquation> equations);

}  // namespace ibp
