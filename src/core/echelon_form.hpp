// Echelon form by row-by-row elimination: the first half of the staged path
// (echelon form, then back substitution), for when only the final reduced
// rows matter.
#pragma once

#include <vector>

#include "blocks.hpp"
#include "eliminate.hpp"
#include "field.hpp"
#include "interrupt.hpp"

namespace ibp {

// Brings grouped blocks (as `group_blocks` makes them) into echelon form: one
// row per pivot, in descending pivot order, each pivot the leading index of
// its row. The pivots and the row space are those of `forward_eliminate` on
// the same blocks, and so is every row that enters its block first without
// being reduced (the first equation of each block, unscaled); other rows may
// be different combinations, scaled to leading coefficient 1. Back
// substitution therefore gives the same result for both.
//
// Each equation is reduced in one pass through a dense accumulator: pivots
// are applied in ascending order of the index they eliminate until the
// equation cancels or leads with an index that has no pivot yet.
std::vector<PivotRow> echelon_form(std::vector<Block> blocks, ElimStats* stats = nullptr,
                                   Interrupt* interrupt = nullptr);

}  // namespace ibp
