// Times the stages of the solver core on a system read from a binary file
// and counts the field multiply-adds they perform, and the heap memory of the
// direct path. Prints one JSON object.
//
// File format (little endian int32): number of equations, then for each
// equation its number of terms followed by (index, coefficient) pairs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#define IBP_COUNT_HEAP 1
#else
#define IBP_COUNT_HEAP 0
#endif

#include "backward.hpp"
#include "blocks.hpp"
#include "direct_path.hpp"
#include "echelon_form.hpp"
#include "field.hpp"
#include "sweeps.hpp"

namespace {

// Bytes held through operator new, and the most held since the last reset:
// the exact heap memory of the core, which the resident size of a process
// can hide (memory freed earlier and reused unseen, or memory freed before
// the peak of a later stage).
std::size_t heap_live = 0;
std::size_t heap_peak = 0;

}  // namespace

#if IBP_COUNT_HEAP
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap_live += malloc_usable_size(p);
  if (heap_live > heap_peak) heap_peak = heap_live;
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A dense modular multiply-add loop: the machine's pace for the same
// arithmetic without any sparse bookkeeping.
double dense_ns_per_mul_add() {
  constexpr std::size_t n = 1 << 16;
  std::vector<std::uint32_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<std::uint32_t>((i * 7919) % ibp::kModulus);
    b[i] = static_cast<std::uint32_t>((i * 104729 + 1) % ibp::kModulus);
  }
  const int reps = 400;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    const std::uint64_t f = static_cast<std::uint64_t>(r + 2);
    for (std::size_t i = 0; i < n; ++i)
      a[i] = static_cast<std::uint32_t>((a[i] + f * b[i]) % ibp::kModulus);
  }
  double t = seconds_since(t0);
  std::uint64_t sink = 0;
  for (auto v : a) sink += v;
  if (sink == 1) std::puts("");
  return t * 1e9 / (static_cast<double>(n) * reps);
}

// Runs run() (which returns the seconds of its timed part) up to five times
// while the runs add up to under 3 s, and returns the fastest.
template <class Run>
double best_of_runs(Run run) {
  double best = std::numeric_limits<double>::infinity();
  double spent = 0.0;
  for (int runs = 0; runs == 0 || (runs < 5 && spent < 3.0); ++runs) {
    const double t = run();
    best = std::min(best, t);
    spent += t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sweeps = !(argc == 3 && std::string(argv[2]) == "--no-sweeps");
  if (argc != 2 && sweeps) {
    std::cerr << "usage: core_bench SYSTEM_FILE [--no-sweeps]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  auto read = [&]() {
    std::int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  // Equations are read the way solve_ibps reads them: straight into one
  // flat system in field form.
  const std::int32_t n = read();
  ibp::System read_system;
  for (std::int32_t e = 0; e < n; ++e) {
    const std::int32_t len = read();
    for (std::int32_t j = 0; j < len; ++j) {
      const std::int32_t idx = read();
      read_system.terms.push_back({idx, ibp::ModInt(read())});
    }
    ibp::end_field_equation(read_system);
  }
  if (!in) {
    std::cerr << "core_bench: truncated file\n";
    return 1;
  }
  const std::uint64_t nnz = read_system.terms.size();
  std::vector<ibp::Equation> eqs = ibp::to_equations(read_system);

  // Every stage is timed the way bench.py times solve_ibps from Python: the
  // best of up to five runs in this process while they add up to under 3 s,
  // each run on a fresh copy of its input (copying is not timed). Later runs
  // find the heap that earlier ones freed, as later calls in a Python
  // process do, so a split of the best total is taken from like runs.

  // The path solve_ibps takes without progress lines: the direct reduced
  // rows, which hand over to the fill path once they run past their work
  // bound (a dense block where the rest fills in); echelon form and back
  // substitution only for a system beyond 32-bit numbering, or with the
  // sweeps.
  ibp::ElimStats direct_stats;
  bool direct = false;
  std::size_t direct_heap_peak = 0;
  const double t_direct = best_of_runs([&] {
    direct_stats = {};
    // The peak counts the system in field form (a copy at its exact size, as
    // solve_ibps holds it), the working memory and the result rows.
    const std::size_t heap_before = heap_live;
    heap_peak = heap_live;
    ibp::System system = read_system;
    const auto t0 = std::chrono::steady_clock::now();
    direct = ibp::reduce_directly(system, std::numeric_limits<std::uint64_t>::max(), &direct_stats).has_value();
    const double t = seconds_since(t0);
    direct_heap_peak = heap_peak - heap_before;
    return t;
  });

  ibp::ElimStats sweep_stats, fwd_stats, bwd_stats;
  double t_group = 0, t_sweeps = sweeps ? 0 : -1.0, t_fwd = 0, t_bwd = 0;
  std::vector<ibp::PivotRow> rows;
  std::uint64_t fwd_nnz = 0;
  double best_total = std::numeric_limits<double>::infinity();
  const bool filled = direct && direct_stats.mul_adds > ibp::fill_work_bound(read_system.terms.size());
  if (!direct || sweeps) best_of_runs([&] {
    sweep_stats = fwd_stats = bwd_stats = {};
    rows = {};
    std::vector<ibp::Equation> copy = eqs;
    auto t0 = std::chrono::steady_clock::now();
    auto blocks = ibp::group_blocks(std::move(copy));
    const double group = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (sweeps) ibp::forward_eliminate(blocks, false, &sweep_stats);
    const double swept = sweeps ? seconds_since(t0) : 0.0;
    t0 = std::chrono::steady_clock::now();
    rows = ibp::echelon_form(std::move(blocks), &fwd_stats);
    const double forward = seconds_since(t0);
    fwd_nnz = 0;
    for (const auto& r : rows) fwd_nnz += r.equation.size();
    t0 = std::chrono::steady_clock::now();
    rows = ibp::back_substitute(std::move(rows), false, &bwd_stats);
    const double backward = seconds_since(t0);
    // The stages of the fastest run, so that they add up to a real run.
    const double total = group + swept + forward + backward;
    if (total < best_total) {
      best_total = total;
      t_group = group;
      if (sweeps) t_sweeps = swept;
      t_fwd = forward;
      t_bwd = backward;
    }
    return total;
  });
  std::uint64_t out_nnz = 0;
  for (const auto& r : rows) out_nnz += r.equation.size();

  std::printf(
      "{\"equations\": %d, \"nnz\": %llu, \"rows\": %zu, \"forward_nnz\": %llu, \"result_nnz\": %llu, "
      "\"group_s\": %.6f, \"sweeps_s\": %.6f, \"sweeps_mul_adds\": %llu, \"forward_s\": %.6f, "
      "\"backward_s\": %.6f, "
      "\"forward_mul_adds\": %llu, \"forward_eliminations\": %llu, "
      "\"backward_mul_adds\": %llu, \"backward_eliminations\": %llu, \"dense_ns\": %.4f, "
      "\"direct\": %s, \"direct_s\": %.6f, \"direct_mul_adds\": %llu, \"direct_heap_peak\": %s, "
      "\"fill\": %s, \"dense_rows\": %llu, \"dense_columns\": %llu}\n",
      n, static_cast<unsigned long long>(nnz), rows.size(), static_cast<unsigned long long>(fwd_nnz),
      static_cast<unsigned long long>(out_nnz), t_group, t_sweeps, static_cast<unsigned long long>(sweep_stats.mul_adds), t_fwd, t_bwd,
      static_cast<unsigned long long>(fwd_stats.mul_adds),
      static_cast<unsigned long long>(fwd_stats.eliminations),
      static_cast<unsigned long long>(bwd_stats.mul_adds),
      static_cast<unsigned long long>(bwd_stats.eliminations), dense_ns_per_mul_add(),
      direct ? "true" : "false", t_direct, static_cast<unsigned long long>(direct_stats.mul_adds),
      IBP_COUNT_HEAP ? std::to_string(direct_heap_peak).c_str() : "null", filled ? "true" : "false",
      static_cast<unsigned long long>(direct_stats.dense_rows),
      static_cast<unsigned long long>(direct_stats.dense_columns));
  return 0;
}
