// Forward elimination in sweeps over blocks, and the native entry of
// `gauss_fwd_elim`.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks.hpp"
#include "eliminate.hpp"
#include "field.hpp"
#include "interrupt.hpp"
#include "team.hpp"

namespace ibp {

// Brings the blocks into echelon form in sweeps: in every sweep each block
// with two or more equations is reduced against its first equation and the
// results join the blocks of their new leading index. Sweeps repeat until no
// block holds two equations. Returns one row per block, in descending pivot
// order, each pivot being the leading index of its equation. With `verbose`,
// writes one "Blocks left" line per sweep and a final newline. The sweeps
// run on up to `threads` threads; the result and the lines are the same for
// any number; only the calling thread polls `interrupt`, the others stop
// soon after a poll has thrown.
std::vector<PivotRow> forward_eliminate(std::vector<Block> blocks, bool verbose,
                                        ElimStats* stats = nullptr,
                                        unsigned threads = default_threads(),
                                        Interrupt* interrupt = nullptr);

std::vector<PivotRow> gauss_fwd_elim(std::vector<PlainBlock> blocks, bool verbose,
                                     Interrupt* interrupt = nullptr);

}  // namespace ibp
