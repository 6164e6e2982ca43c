// Tests of the solver core without Python: field arithmetic and the stages
// on small systems whose results are known by hand.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backward.hpp"
#include "blocks.hpp"
#include "direct_path.hpp"
#include "echelon_form.hpp"
#include "eliminate.hpp"
#include "field.hpp"
#include "index_set.hpp"
#include "sweeps.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
  if (!ok) {
    std::fprintf(stderr, "FAILED line %d: %s\n", line, what);
    ++failures;
  }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

using ibp::Equation;
using ibp::ModInt;

Equation eq(std::initializer_list<std::pair<int, int>> terms) {
  Equation e;
  for (auto [i, c] : terms) e.push_back({i, ModInt(c)});
  return e;
}

template <class A, class B>
bool same(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].index != b[i].index || a[i].coeff != b[i].coeff) return false;
  return true;
}

void test_field() {
  const std::pair<long long, int> table[] = {
      {5, 5},           {-1, 1000002},     {-5, 999998},         {1000003, 0},
      {-1000003, 0},    {2000006, 0},      {2147483647, 477206}, {-2147483648LL, 522796},
      {-1000000000000LL, static_cast<int>(((-1000000000000LL % 1000003) + 1000003) % 1000003)}};
  for (auto [x, v] : table) CHECK(ModInt(x).value == v);
  CHECK((ModInt(1000002) * ModInt(1000002)).value == 1);
  CHECK((ModInt(0) - ModInt(1)).value == 1000002);
  CHECK((-ModInt(0)).value == 0);
  CHECK((-ModInt(7)).value == 1000003 - 7);
  CHECK(ModInt(0).inverse().value == 0);
  CHECK(ModInt(2).inverse().value == 500002);
  CHECK(ModInt(3).inverse().value == 666669);
  bool all_inverses = true;
  for (int a = 1; a < ibp::kModulus; ++a)
    if ((ModInt(a) * ModInt(a).inverse()).value != 1) all_inverses = false;
  CHECK(all_inverses);
}

// Terms read in any order, an index possibly more than once: ordered by
// index, the first reading of an index kept (and, in field form, zero
// coefficients dropped after that), for short and long equations alike.
void test_reading_order() {
  std::mt19937 rng(11);
  bool sorted_ok = true, field_ok = true;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = static_cast<int>(rng() % 80);
    std::vector<ibp::PlainTerm> read;
    for (int k = 0; k < n; ++k)
      read.push_back({static_cast<std::int32_t>(rng() % 50) - 10, static_cast<std::int32_t>(rng() % 5) - 2});
    std::vector<ibp::PlainTerm> expected;  // the first reading of each index, by index
    for (const auto& t : read) {
      bool seen = false;
      for (const auto& e : expected) seen = seen || e.index == t.index;
      if (!seen) expected.push_back(t);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ibp::PlainTerm& a, const ibp::PlainTerm& b) { return a.index < b.index; });
    std::vector<ibp::PlainTerm> plain = read;
    ibp::sort_plain_terms(plain);
    bool same_plain = plain.size() == expected.size();
    for (std::size_t i = 0; same_plain && i < plain.size(); ++i)
      same_plain = plain[i].index == expected[i].index && plain[i].coeff == expected[i].coeff;
    sorted_ok = sorted_ok && same_plain;

    ibp::System system;
    system.terms.push_back({99, ModInt(1)});  // an equation before, left alone
    system.end_equation();
    for (const auto& t : read) system.terms.push_back({t.index, ModInt(t.coeff)});
    ibp::end_field_equation(system);
    Equation field;
    for (const auto& t : expected)
      if (ModInt(t.coeff).value != 0) field.push_back({t.index, ModInt(t.coeff)});
    field_ok = field_ok && system.size() == 2 && same(system[0], eq({{99, 1}})) && same(system[1], field);
  }
  CHECK(sorted_ok);
  CHECK(field_ok);
}

// Offsets past 2^32: no test can hold four billion terms, so the offsets
// are set by hand.
void test_system_offsets() {
  ibp::System s;
  s.starts = {0, 4294967295u, 5, 7, 3};
  s.wraps = {2, 4, 4};
  const std::size_t two32 = std::size_t{1} << 32;
  CHECK(s.size() == 4);
  CHECK(s.start(0) == 0 && s.start(1) == two32 - 1);
  CHECK(s.start(2) == two32 + 5 && s.start(3) == two32 + 7);
  CHECK(s.start(4) == 3 * two32 + 3);
}

void test_kernel() {
  // row - (c/p) pivot, scaled to leading coefficient 1; unchanged rows pass
  // through unscaled; a row that cancels completely becomes empty.
  auto out = ibp::eliminate_variable(
      1, {eq({{1, 2}, {3, 5}}), eq({{1, 4}, {2, 1}, {3, 7}}), eq({{2, 3}}), eq({{1, 6}, {3, 15}})});
  CHECK(out.size() == 3);
  CHECK(same(out[0], eq({{2, 1}, {3, -3}})));
  CHECK(same(out[1], eq({{2, 3}})));
  CHECK(out[2].empty());
  CHECK(ibp::eliminate_variable(1, {eq({{1, 1}})}).empty());
  bool threw = false;
  try {
    ibp::eliminate_variable(1, {eq({{2, 1}}), eq({{1, 1}})});
  } catch (const std::out_of_range& e) {
    threw = std::string(e.what()) == "map::at";
  }
  CHECK(threw);
}

void test_grouping_and_forward() {
  auto blocks = ibp::group_blocks(std::vector<Equation>{eq({{3, 1}, {5, 2}}), eq({{5, 1}}), {},
                                                        eq({{3, 7}})});
  CHECK(blocks.size() == 2 && blocks[0].key == 5 && blocks[1].key == 3);
  CHECK(blocks[1].equations.size() == 2 && same(blocks[1].equations[1], eq({{3, 7}})));

  // Repeated caller keys merge at the regrouping and are still reduced.
  std::vector<ibp::Block> given{{5, {eq({{5, 1}, {6, 1}})}}, {5, {eq({{5, 2}, {7, 1}})}}};
  auto rows = ibp::forward_eliminate(given, false);
  CHECK(rows.size() == 2 && rows[0].pivot == 6 && rows[1].pivot == 5);
  CHECK(same(rows[0].equation, eq({{6, 1}, {7, 500001}})));

  // Indices far apart take the sparse numbering path.
  std::vector<ibp::Block> wide{{-2147483647 - 1,
                                {eq({{-2147483647 - 1, 1}, {2147483647, 1}}),
                                 eq({{-2147483647 - 1, 1}, {0, 1}})}}};
  rows = ibp::forward_eliminate(wide, false);
  CHECK(rows.size() == 2 && rows[0].pivot == 0 && rows[1].pivot == -2147483647 - 1);
  CHECK(same(rows[0].equation, eq({{0, 1}, {2147483647, -1}})));
}

void test_backward() {
  std::vector<ibp::PivotRow> rows{{9, eq({{9, 1}, {10, 1}})},
                                  {7, eq({{7, 1}, {9, 1}, {11, 2}})},
                                  {5, eq({{5, 3}, {7, 1}, {9, 1}})}};
  auto out = ibp::back_substitute(rows, false);
  CHECK(same(out[0].equation, eq({{9, 1}, {10, 1}})));
  CHECK(same(out[1].equation, eq({{7, 1}, {10, -1}, {11, 2}})));
  CHECK(same(out[2].equation, eq({{5, 1}, {11, 666668}})));
  // A dependent row comes back empty.
  out = ibp::back_substitute({{4, eq({{4, 3}, {6, 1}})}, {4, eq({{4, 6}, {6, 2}})}}, false);
  CHECK(out[1].equation.empty() && out[1].pivot == 4);
}

// The three ways to the reduced rows (sweeps, row-by-row echelon form, and
// the direct computation) agree on random systems, sparse and dense, with
// repeated and proportional equations among them; the direct computation
// gives up when its work budget runs out.
void test_three_paths_agree() {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const int unknowns = 2 + static_cast<int>(rng() % 30);
    const int count = 1 + static_cast<int>(rng() % 40);
    const int max_terms = 1 + static_cast<int>(rng() % 6);
    std::vector<Equation> eqs;
    for (int e = 0; e < count; ++e) {
      if (!eqs.empty() && rng() % 5 == 0) {  // a multiple of an earlier equation
        Equation copy = eqs[rng() % eqs.size()];
        const ModInt f(1 + static_cast<std::int64_t>(rng() % 1000002));
        for (auto& t : copy) t.coeff = t.coeff * f;
        eqs.push_back(copy);
        continue;
      }
      ibp::PlainEquation plain;
      const int n = 1 + static_cast<int>(rng() % max_terms);
      for (int k = 0; k < n; ++k)
        plain.terms.push_back({static_cast<std::int32_t>(rng() % unknowns) - 5,
                               static_cast<std::int32_t>(rng() % 7) - 3});
      ibp::sort_plain_terms(plain.terms);
      eqs.push_back(ibp::to_field_equation(plain));
    }
    auto staged = ibp::back_substitute(ibp::echelon_form(ibp::group_blocks(eqs)), false);
    auto swept = ibp::back_substitute(ibp::forward_eliminate(ibp::group_blocks(eqs), false), false);
    ibp::System system = ibp::to_system(eqs);
    auto direct = ibp::reduce_directly(system, ~std::uint64_t{0});
    CHECK(direct.has_value() && system.size() == 0);
    bool agree = direct && direct->size() == staged.size() && swept.size() == staged.size();
    for (std::size_t i = 0; agree && i < staged.size(); ++i)
      agree = staged[i].pivot == direct->pivots[i] && same(staged[i].equation, direct->rows[i]) &&
              staged[i].pivot == swept[i].pivot && same(staged[i].equation, swept[i].equation);
    CHECK(agree);
    // Without budget it gives up unless no elimination was needed, and then
    // leaves the system as it was.
    ibp::ElimStats stats;
    ibp::System again_system = ibp::to_system(eqs);
    auto again = ibp::reduce_directly(again_system, 0, &stats);
    CHECK(again.has_value() == (stats.mul_adds == 0));
    const ibp::System expected = ibp::to_system(eqs);
    bool kept = again_system.size() == expected.size();
    for (std::size_t e = 0; kept && e < expected.size(); ++e) kept = same(again_system[e], expected[e]);
    CHECK(again.has_value() || kept);
  }
}

// The sweeps give the same rows, counts and progress lines on one thread as
// on several, on banded systems large enough for their sweeps to be shared
// out, with redundant equations (combinations of two others) among them.
void test_sweeps_on_threads() {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3; ++trial) {
    const int count = 3000 + 1000 * trial;
    std::vector<Equation> eqs;
    for (int e = 0; e < count; ++e) {
      std::map<std::int32_t, ModInt> terms;
      if (e > 1 && rng() % 4 == 0) {
        const ModInt f(1 + static_cast<std::int64_t>(rng() % 1000002));
        const auto add = [&](std::int32_t index, ModInt c) { terms[index] = terms[index] - (-c); };
        for (const auto& t : eqs[rng() % eqs.size()]) add(t.index, t.coeff);
        for (const auto& t : eqs[rng() % eqs.size()]) add(t.index, t.coeff * f);
      } else {
        const int at = static_cast<int>(rng() % (count * 3 / 4));
        for (int k = 2 + static_cast<int>(rng() % 4); k > 0; --k)
          terms[at + static_cast<std::int32_t>(rng() % 9)] = ModInt(1 + static_cast<std::int64_t>(rng() % 1000));
      }
      Equation eq;
      for (const auto& [index, coeff] : terms)
        if (coeff != ModInt(0)) eq.push_back({index, coeff});
      eqs.push_back(eq);
    }
    std::vector<ibp::PivotRow> first;
    std::string first_lines;
    ibp::ElimStats first_stats;
    for (unsigned threads : {1U, 2U, 3U}) {
      std::ostringstream out;
      std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
      ibp::ElimStats stats;
      auto rows = ibp::forward_eliminate(ibp::group_blocks(eqs), true, &stats, threads);
      std::cout.rdbuf(saved);
      if (threads == 1) {
        first = rows;
        first_lines = out.str();
        first_stats = stats;
        CHECK(std::count(first_lines.begin(), first_lines.end(), '\r') > 10);
        continue;
      }
      bool agree = rows.size() == first.size() && out.str() == first_lines &&
                   stats.mul_adds == first_stats.mul_adds && stats.eliminations == first_stats.eliminations;
      for (std::size_t i = 0; agree && i < rows.size(); ++i)
        agree = rows[i].pivot == first[i].pivot && same(rows[i].equation, first[i].equation);
      CHECK(agree);
    }
  }
}

// The set of a dense row, used as elimination uses it: elements inserted,
// the smallest taken off, and later insertions only above it. Against
// std::set, with a universe of four levels and runs both inside one word and
// across empty words and levels.
void test_index_set() {
  std::mt19937 rng(7);
  const std::uint32_t universe = 300000;
  ibp::IndexSet set(universe);
  for (int round = 0; round < 200; ++round) {
    std::set<std::uint32_t> model;
    const std::uint32_t start = rng() % universe;
    const std::uint32_t reach = round % 2 ? 40 : universe;
    auto add_above = [&](std::uint32_t floor, int count) {
      for (int k = 0; k < count; ++k) {
        const std::uint32_t i = floor + 1 + rng() % std::min(reach, universe - floor);
        if (i >= universe) continue;
        CHECK(set.insert_new(i) == model.insert(i).second);
      }
    };
    set.insert(start);
    model.insert(start);
    add_above(start, 5);
    // At most 66 elements in all, so that every round empties the set.
    int more = 60;
    std::uint32_t floor = 0;
    while (!model.empty() && !set.empty()) {
      const std::uint32_t got = set.pop_min_from(floor);
      if (got != *model.begin()) break;
      model.erase(model.begin());
      floor = got;
      const int count = std::min(more, static_cast<int>(rng() % 4));
      add_above(floor, count);
      more -= count;
    }
    CHECK(model.empty() && set.empty());
  }
}

}  // namespace

int test_dense_rows_reduce_when_due();  // dense_row_tests.cpp
int test_fill_path_agrees_with_direct_path();  // fill_path_tests.cpp

int main() {
  test_field();
  test_reading_order();
  test_system_offsets();
  test_kernel();
  test_grouping_and_forward();
  test_backward();
  test_three_paths_agree();
  test_sweeps_on_threads();
  test_index_set();
  failures += test_dense_rows_reduce_when_due();
  failures += test_fill_path_agrees_with_direct_path();
  if (failures) return EXIT_FAILURE;
  std::puts("core tests passed");
  return EXIT_SUCCESS;
}
