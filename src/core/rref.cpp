#include "rref.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "index_map.hpp"

namespace ibp {

namespace {

constexpr std::uint64_t P = kModulus;
constexpr std::uint32_t kNone = ~std::uint32_t{0};

// target -= f * source, where both are sorted and `f` is the coefficient that
// makes the source's leading term cancel a term of target. Unlike the
// kernel's subtract_multiple, it also reports the indices that the target did
// not hold before (appended to `added`), which the holder lists need; the
// merge finds them at no extra cost.
void subtract_scaled(std::vector<Term>& target, const std::vector<Term>& source, ModInt f,
                     std::vector<Term>& scratch, std::vector<std::uint32_t>& added) {
  scratch.clear();
  scratch.reserve(target.size() + source.size());
  const std::uint64_t neg_f = static_cast<std::uint64_t>((-f).value);
  auto t = target.begin();
  auto s = source.begin();
  while (t != target.end() && s != source.end()) {
    if (t->index < s->index) {
      scratch.push_back(*t++);
    } else if (s->index < t->index) {
      scratch.push_back({s->index, ModInt::raw(static_cast<std::uint32_t>(
                                       neg_f * static_cast<std::uint64_t>(s->coeff.value) % P))});
      added.push_back(static_cast<std::uint32_t>(s->index));
      ++s;
    } else {
      const auto v = static_cast<std::uint32_t>(
          (static_cast<std::uint64_t>(t->coeff.value) + neg_f * static_cast<std::uint64_t>(s->coeff.value)) % P);
      if (v != 0) scratch.push_back({t->index, ModInt::raw(v)});
      ++t;
      ++s;
    }
  }
  scratch.insert(scratch.end(), t, target.end());
  for (; s != source.end(); ++s) {
    scratch.push_back({s->index, ModInt::raw(static_cast<std::uint32_t>(
                                     neg_f * static_cast<std::uint64_t>(s->coeff.value) % P))});
    added.push_back(static_cast<std::uint32_t>(s->index));
  }
  // The row keeps a buffer of its own size: the scratch buffer, sized for
  // the longest merge so far, stays for the next one.
  if (target.capacity() >= scratch.size())
    target.assign(scratch.begin(), scratch.end());
  else
    target = std::vector<Term>(scratch.begin(), scratch.end());
}

// For each integral that is no pivot, the pivots whose rows may hold it, as
// singly linked lists in one pool: no allocation per integral, and the nodes
// of a list that has been used go back to a free list. Entries can be stale
// (the term cancelled later); they are checked when used.
class HolderLists {
 public:
  static constexpr std::uint32_t kNil = ~std::uint32_t{0};

  explicit HolderLists(std::uint32_t integrals) : head_(integrals, kNil) {}

  void add(std::uint32_t integral, std::uint32_t pivot) {
    std::uint32_t node = free_;
    if (node != kNil) {
      free_ = nodes_[node].next;
      nodes_[node] = {pivot, head_[integral]};
    } else {
      node = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({pivot, head_[integral]});
    }
    head_[integral] = node;
  }

  // Calls visit(pivot) for each entry of `integral`'s list and empties it.
  // `visit` may add entries to the lists of other integrals.
  template <class Visit>
  void drain(std::uint32_t integral, Visit visit) {
    std::uint32_t node = head_[integral];
    head_[integral] = kNil;
    while (node != kNil) {
      const Node taken = nodes_[node];
      nodes_[node].next = free_;
      free_ = node;
      visit(taken.pivot);
      node = taken.next;
    }
  }

 private:
  struct Node {
    std::uint32_t pivot;
    std::uint32_t next;
  };
  std::vector<std::uint32_t> head_;
  std::vector<Node> nodes_;
  std::uint32_t free_ = kNil;
};

}  // namespace

std::optional<std::vector<PivotRow>> reduced_rows(const System& equations, std::uint64_t budget,
                                                  ElimStats* stats) {
  // Equations are numbered with 32 bits below; a larger system takes the
  // staged path.
  if (equations.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const IndexMap map = make_index_map([&](auto visit) {
    for (const Term& t : equations.terms) visit(t.index);
  });
  const std::uint32_t n = map.size;

  // Pivot rows (leading coefficient 1, no pivot but their own); empty where
  // the index is no pivot yet.
  std::vector<std::vector<Term>> rows(n);
  HolderLists holders(n);
  // Position in `equations` of the first equation leading with each index.
  std::vector<std::uint32_t> first_of(n, kNone);

  std::vector<std::uint64_t> acc(n, 0);
  std::vector<std::uint8_t> touched_flag(n, 0);
  std::vector<std::uint32_t> touched;
  std::vector<Term> scratch;
  std::vector<Term> residue;
  std::vector<std::uint32_t> added;
  std::uint64_t work = 0;
  auto count_elimination = [&](std::size_t mul_adds) {
    work += mul_adds;
    if (stats) {
      stats->mul_adds += mul_adds;
      stats->eliminations += 1;
    }
  };

  // The reduced rows do not depend on the order in which equations are
  // added, so they are added by descending leading index (a stable counting
  // sort). A new pivot then has few rows to be eliminated from (rows that
  // lead with a larger index cannot hold it), and neighbouring equations
  // touch neighbouring rows. Which equation came first for a pivot is still
  // taken from the given order.
  std::vector<std::uint32_t> order;
  {
    std::vector<std::uint32_t> count(n + 1, 0);
    for (std::size_t e = 0; e < equations.size(); ++e) {
      const TermSpan eq = equations[e];
      if (eq.empty()) continue;
      const std::uint32_t lead = map.rank(eq.front().index);
      if (first_of[lead] == kNone) first_of[lead] = static_cast<std::uint32_t>(e);
      ++count[n - 1 - lead];
    }
    std::uint32_t total = 0;
    for (std::uint32_t& c : count) total += std::exchange(c, total);
    order.resize(total);
    for (std::size_t e = 0; e < equations.size(); ++e) {
      const TermSpan eq = equations[e];
      if (!eq.empty()) order[count[n - 1 - map.rank(eq.front().index)]++] = static_cast<std::uint32_t>(e);
    }
  }

  for (std::size_t k = 0; k < order.size(); ++k) {
    // Equations are read out of their stored order: fetch the next ones'
    // terms ahead of time.
    if (k + 4 < order.size()) __builtin_prefetch(&equations.starts[order[k + 4]]);
    if (k + 2 < order.size()) {
      const Term* next = equations.terms.data() + equations.starts[order[k + 2]];
      __builtin_prefetch(next);
      __builtin_prefetch(next + 8);
    }
    const std::uint32_t e = order[k];
    const TermSpan eq = equations[e];

    // Reduce by the rows of the pivots it holds. Each accumulator entry takes
    // at most one product per term of the equation.
    std::uint64_t adds = 0;
    auto touch = [&](std::uint32_t r) {
      if (!touched_flag[r]) {
        touched_flag[r] = 1;
        touched.push_back(r);
      }
    };
    for (const Term& t : eq) {
      const std::uint32_t c = map.rank(t.index);
      if (rows[c].empty()) {
        touch(c);
        acc[c] += static_cast<std::uint64_t>(t.coeff.value);
        continue;
      }
      const std::uint64_t neg_f = static_cast<std::uint64_t>((-t.coeff).value);
      const std::vector<Term>& row = rows[c];
      for (std::size_t i = 1; i < row.size(); ++i) {
        const auto r = static_cast<std::uint32_t>(row[i].index);
        touch(r);
        acc[r] += neg_f * static_cast<std::uint64_t>(row[i].coeff.value);
      }
      count_elimination(row.size() - 1);
      if (++adds == kAddsBeforeReduce - 1) {
        for (std::uint32_t r : touched) acc[r] %= P;
        adds = 0;
      }
    }
    std::sort(touched.begin(), touched.end());
    residue.clear();
    for (std::uint32_t r : touched) {
      const auto v = static_cast<std::uint32_t>(acc[r] % P);
      if (v != 0) residue.push_back({static_cast<std::int32_t>(r), ModInt::raw(v)});
      acc[r] = 0;
      touched_flag[r] = 0;
    }
    touched.clear();
    if (work > budget) return std::nullopt;
    if (residue.empty()) continue;  // a combination of the rows so far
    std::vector<Term> row(residue.begin(), residue.end());

    make_monic(row);
    const auto c = static_cast<std::uint32_t>(row.front().index);
    // Eliminate the new pivot from the rows that hold it.
    holders.drain(c, [&](std::uint32_t q) {
      std::vector<Term>& target = rows[q];
      auto it = std::lower_bound(target.begin(), target.end(), static_cast<std::int32_t>(c),
                                 [](const Term& a, std::int32_t i) { return a.index < i; });
      if (it == target.end() || it->index != static_cast<std::int32_t>(c)) return;
      added.clear();
      subtract_scaled(target, row, it->coeff, scratch, added);
      count_elimination(row.size() - 1);
      for (std::uint32_t r : added) holders.add(r, q);
    });
    for (std::size_t i = 1; i < row.size(); ++i) holders.add(static_cast<std::uint32_t>(row[i].index), c);
    rows[c] = std::move(row);
    if (work > budget) return std::nullopt;
  }
  holders = HolderLists(0);
  acc = {};
  touched_flag = {};

  std::vector<std::uint8_t> is_pivot(n);
  std::size_t pivots = 0;
  for (std::uint32_t p = 0; p < n; ++p) pivots += is_pivot[p] = !rows[p].empty();
  std::vector<PivotRow> out;
  out.reserve(pivots);
  for (std::uint32_t p = n; p-- > 0;) {
    if (rows[p].empty()) continue;
    Equation eq = std::move(rows[p]);
    if (first_of[p] != kNone) {
      // The first equation leading with p comes back as given unless it
      // holds another pivot, which back substitution would eliminate.
      const TermSpan first = equations[first_of[p]];
      bool holds_pivot = false;
      for (std::size_t i = 1; i < first.size() && !holds_pivot; ++i)
        holds_pivot = is_pivot[map.rank(first[i].index)] != 0;
      if (!holds_pivot)
        for (Term& t : eq) t.coeff = t.coeff * first.front().coeff;
    }
    renumber(eq, [&](std::int32_t i) { return map.index(static_cast<std::uint32_t>(i)); });
    out.push_back({map.index(p), std::move(eq)});
  }
  return out;
}

std::uint64_t direct_work_budget(const System& equations) {
  // IBP systems need about three multiply-adds per term; systems whose rows
  // fill in run past this bound soon after they start.
  constexpr std::uint64_t kPerTerm = 16;
  constexpr std::uint64_t kBase = 4096;
  return kPerTerm * equations.terms.size() + kBase;
}

}  // namespace ibp
