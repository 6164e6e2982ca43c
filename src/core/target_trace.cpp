#include "target_trace.hpp"

#include <algorithm>

#include "echelon_reduce.hpp"
#include "merge.hpp"

namespace ibp {

namespace {

// The echelon form with, for every echelon row, the equation that made it
// and the leads of the echelon rows that removed its leading columns.
template <class E>
struct TracedEchelon {
  std::vector<BasicTerm<E>> terms;
  std::vector<std::size_t> spans;       // per column: its row's terms, empty where none
  std::vector<std::uint32_t> origin;    // per column with a row
  std::vector<std::size_t> used_from;   // per column with a row: uses[used_from[c] .. used_to[c])
  std::vector<std::size_t> used_to;
  std::vector<std::int32_t> uses;

  explicit TracedEchelon(std::size_t columns)
      : spans(2 * columns, 0), origin(columns, 0), used_from(columns, 0), used_to(columns, 0) {}

  BasicTermSpan<E> operator[](std::size_t c) const { return {terms.data() + spans[2 * c], terms.data() + spans[2 * c + 1]}; }
};

template <class F>
TracedEchelon<typename F::Element> forward(const BasicSystem<typename F::Element>& system, std::size_t columns,
                                           const std::vector<std::uint32_t>& order, const F& field, Interrupt& stop) {
  using T = BasicTerm<typename F::Element>;
  TracedEchelon<typename F::Element> echelon(columns);
  std::vector<T> row, merged;
  std::vector<std::int32_t> used;
  for (const std::uint32_t e : order) {
    const BasicTermSpan<typename F::Element> eq = system[e];
    row.assign(eq.begin(), eq.end());
    used.clear();
    reduce_by_leads(field, echelon, row, merged, stop, [&](std::int32_t c) { used.push_back(c); });
    if (row.empty()) continue;  // a combination of the rows so far
    const auto lead = static_cast<std::size_t>(row.front().index);
    const typename F::Element inverse = field.inverse(row.front().coeff);
    echelon.spans[2 * lead] = echelon.terms.size();
    for (const T& t : row) echelon.terms.push_back({t.index, field.mul(t.coeff, inverse)});
    echelon.spans[2 * lead + 1] = echelon.terms.size();
    echelon.origin[lead] = e;
    echelon.used_from[lead] = echelon.uses.size();
    echelon.uses.insert(echelon.uses.end(), used.begin(), used.end());
    echelon.used_to[lead] = echelon.uses.size();
  }
  return echelon;
}

// Reduces the echelon row of `target` against the echelon form, column by
// column from its lead onwards, into `row`; appends the leads of the rows
// it uses to `used`.
template <class F>
void reduce_row(const TracedEchelon<typename F::Element>& echelon, std::size_t target, const F& field,
                std::vector<BasicTerm<typename F::Element>>& row, std::vector<std::int32_t>& used, Interrupt& stop) {
  using T = BasicTerm<typename F::Element>;
  const BasicTermSpan<typename F::Element> start = echelon[target];
  row.assign(start.begin(), start.end());
  std::vector<T> merged;
  // Terms before `at` are the lead and columns that no echelon row leads
  // with; a use leaves them as they are and cancels the term at `at`.
  std::size_t at = 1;
  while (at < row.size()) {
    const BasicTermSpan<typename F::Element> pivot = echelon[static_cast<std::size_t>(row[at].index)];
    if (pivot.empty()) {
      ++at;
      continue;
    }
    used.push_back(row[at].index);
    merged.resize(row.size() + pivot.size());
    std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(at), merged.begin());
    const std::size_t n = merge_scaled(field, row.data() + at + 1, row.data() + row.size(), pivot.begin() + 1,
                                       pivot.end(), field.negated(row[at].coeff), merged.data() + at,
                                       [](std::int32_t) { return true; });
    merged.resize(at + n);
    std::swap(row, merged);
    stop.tick(row.size() + pivot.size());
  }
}

}  // namespace

template <class F>
TargetTrace<typename F::Element> trace_targets(const BasicSystem<typename F::Element>& system, std::size_t columns,
                                               const std::vector<std::uint32_t>& order,
                                               const std::vector<std::int32_t>& targets, const F& field,
                                               Interrupt* interrupt) {
  using T = BasicTerm<typename F::Element>;
  const InterruptRef stop(interrupt);
  const TracedEchelon<typename F::Element> echelon = forward(system, columns, order, field, *stop);
  TargetTrace<typename F::Element> trace;
  std::vector<std::int32_t> stack;
  std::vector<T> row;
  for (const std::int32_t t : targets) {
    if (!echelon[static_cast<std::size_t>(t)].empty()) {
      stack.push_back(t);
      reduce_row(echelon, static_cast<std::size_t>(t), field, row, stack, *stop);
      trace.rows.terms.insert(trace.rows.terms.end(), row.begin(), row.end());
    }
    trace.rows.end_equation();
  }
  // The echelon rows used, followed through the rows that made each.
  std::vector<bool> seen(columns, false);
  while (!stack.empty()) {
    const auto c = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    if (seen[c]) continue;
    seen[c] = true;
    trace.pivots.push_back(static_cast<std::int32_t>(c));
    for (std::size_t k = echelon.used_from[c]; k < echelon.used_to[c]; ++k)
      if (!seen[static_cast<std::size_t>(echelon.uses[k])]) stack.push_back(echelon.uses[k]);
  }
  std::sort(trace.pivots.begin(), trace.pivots.end());
  std::vector<bool> kept(system.size(), false);
  for (const std::int32_t c : trace.pivots) kept[echelon.origin[static_cast<std::size_t>(c)]] = true;
  for (const std::uint32_t e : order)
    if (kept[e]) trace.kept.push_back(e);
  return trace;
}

template TargetTrace<ModInt> trace_targets(const BasicSystem<ModInt>&, std::size_t, const std::vector<std::uint32_t>&,
                                           const std::vector<std::int32_t>&, const SmallPrimeField&, Interrupt*);
template TargetTrace<Word> trace_targets(const BasicSystem<Word>&, std::size_t, const std::vector<std::uint32_t>&,
                                         const std::vector<std::int32_t>&, const WordPrimeField&, Interrupt*);

}  // namespace ibp
