// ibpkit._native: the direct path of the solver core over a prime field
// chosen at run time, on systems given as compressed sparse rows. The Python
// package checks the arguments (ibpkit/_input.py); this layer trusts their
// shapes and index ranges but reduces every value again, so that no input
// can put a non-residue into the field.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "direct_path.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"
#include "released_work.hpp"
#include "selected_equations.hpp"
#include "target_trace.hpp"

namespace py = pybind11;

// The work of a call on native data, as the module's calls run theirs: without
// the interpreter for large inputs, stoppable with Ctrl-C (released_work.hpp).
template <class Work>
auto released(std::size_t terms, Work work) {
  return ibp_release::run_released(terms, ibp_release::on_main_thread(), &ibp_release::poll_held, work);
}

namespace {

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Values = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// The rows as one flat system in field form: each row's terms sorted by
// column, repeated columns summed, zero sums dropped.
template <class F>
ibp::BasicSystem<typename F::Element> read_rows(const F& field, const std::int64_t* ptr, std::size_t rows,
                                                 const std::int32_t* idx, const std::uint64_t* val) {
  using E = typename F::Element;
  ibp::BasicSystem<E> system;
  system.reserve(rows, static_cast<std::size_t>(ptr[rows]));
  for (std::size_t r = 0; r < rows; ++r) {
    // Every row is appended raw, then sorted and compacted in place at the tail of the shared term
    // array. Modulo 7, the entries (5, 3), (2, 1), (5, 4) sort to (2, 1), (5, 3), (5, 4); column 5
    // sums to 7, which is zero, so only (2, 1) stays.
    const std::size_t first = system.terms.size();
    for (auto k = ptr[r]; k < ptr[r + 1]; ++k)
      system.terms.push_back({idx[k], field.reduce(static_cast<typename F::Wide>(val[k]))});
    // These pointers are taken only after the row's last push_back, which may move the array, and
    // are not used again once the next row starts to grow it.
    auto* const begin = system.terms.data() + first;
    auto* const end = system.terms.data() + system.terms.size();
    ibp::sort_by_index(begin, end);
    auto* out = begin;
    // Each pass consumes one run of equal columns and writes at most one term, so out never gets
    // ahead of t and no unread term is overwritten. The run is summed in the wide type and reduced
    // once at its end.
    for (auto* t = begin; t != end;) {
      typename F::Wide sum = 0;
      const std::int32_t column = t->index;
      for (; t != end && t->index == column; ++t) sum += field.widen(t->coeff);
      const E value = field.reduce(sum);
      if (!value.is_zero()) *out++ = {column, value};
    }
    // Cuts off what compaction left behind. The equation is closed even if no term survived, so
    // that equation numbers stay equal to the input's row numbers, which origins, order and kept
    // refer to.
    system.terms.resize(static_cast<std::size_t>(out - system.terms.data()));
    system.end_equation();
  }
  return system;
}

// Pivots in ascending order with their rows, as NumPy arrays, and with
// `origins` (one per row, in the core's order) the equation that made each
// row.
template <class E, class Value>
py::tuple ascending_arrays(const ibp::BasicFlatRows<E>& rows, Value value,
                           const std::vector<std::uint32_t>* origins) {
  const std::size_t n = rows.size();
  py::array_t<std::int64_t> pivots(static_cast<py::ssize_t>(n));
  py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(n + 1));
  py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(rows.rows.terms.size()));
  py::array_t<std::uint64_t> data(static_cast<py::ssize_t>(rows.rows.terms.size()));
  auto p = pivots.mutable_unchecked<1>();
  auto ptr = indptr.mutable_unchecked<1>();
  auto idx = indices.mutable_unchecked<1>();
  auto val = data.mutable_unchecked<1>();
  ptr(0) = 0;
  py::ssize_t at = 0;
  // The core gives rows by descending pivot.
  for (std::size_t i = 0; i < n; ++i) {
    // Reading the core's rows from the back turns descending pivots into ascending ones: with n =
    // 3, output rows 0, 1, 2 come from core rows 2, 1, 0. The terms inside a row keep their order.
    const std::size_t r = n - 1 - i;
    p(static_cast<py::ssize_t>(i)) = rows.pivots[r];
    for (const auto& t : rows.rows[r]) {
      idx(at) = t.index;
      val(at) = value(t.coeff);
      ++at;
    }
    ptr(static_cast<py::ssize_t>(i + 1)) = at;
  }
  if (origins == nullptr) return py::make_tuple(pivots, indptr, indices, data);
  py::array_t<std::int64_t> from(static_cast<py::ssize_t>(n));
  auto o = from.mutable_unchecked<1>();
  // Reversed in the same way as the rows, so that entry i names the equation of output row i.
  for (std::size_t i = 0; i < n; ++i) o(static_cast<py::ssize_t>(i)) = (*origins)[n - 1 - i];
  return py::make_tuple(pivots, indptr, indices, data, from);
}

// Runs the whole reduction inside released() and builds the NumPy arrays only after it has
// returned, since creating Python objects needs the interpreter lock that the work may have given
// up. `value` turns a field element into the plain 64-bit residue that the arrays hold. The caller
// must have passed the input through check_rows, which also makes indptr.size() - 1 valid.
template <class F, class Value>
py::tuple solve_in(const F& field, const Offsets& indptr, const Indices& indices, const Values& data,
                   Value value, bool with_origins) {
  const auto rows = static_cast<std::size_t>(indptr.size() - 1);
  // As the module's calls do: without the interpreter for large systems,
  // stoppable with Ctrl-C.
  std::vector<std::uint32_t> origins;
  const auto reduced =
      released(static_cast<std::size_t>(data.size()), [&](ibp::Interrupt* interrupt) {
        auto system = read_rows(field, indptr.data(), rows, indices.data(), data.data());
        return ibp::reduce_directly(system, field, std::numeric_limits<std::uint64_t>::max(),
                                    ibp::Scales::monic, nullptr, interrupt, with_origins ? &origins : nullptr);
      });
  // An empty result means the core could not number the system; pybind11 turns std::length_error
  // into a Python ValueError. No arrays have been made at this point.
  if (!reduced) throw std::length_error("the system has too many equations or fill-in for 32-bit numbering");
  return ascending_arrays(*reduced, value, with_origins ? &origins : nullptr);
}

// ValueError unless (indptr, indices, data) are compressed rows over ncols
// columns.
void check_rows(const Offsets& indptr, const Indices& indices, const Values& data, std::int64_t ncols) {
  // The order of the tests matters: the dimensions and the non-empty indptr are settled before its
  // last entry is read. That last entry must equal the number of terms, which together with the
  // non-decreasing check below keeps every row's range inside indices and data.
  if (indptr.ndim() != 1 || indices.ndim() != 1 || data.ndim() != 1 || indptr.size() < 1 ||
      indices.size() != data.size() || indptr.data()[indptr.size() - 1] != indices.size())
    throw py::value_error("indptr, indices and data do not describe compressed rows");
  if (ncols < 0 || ncols > std::numeric_limits<std::int32_t>::max())
    throw py::value_error("the number of columns must fit in 31 bits");
  const std::int64_t* ptr = indptr.data();
  // The last offset needs no sign test of its own, as it already equals the number of terms. An
  // indptr of one entry describes a system without equations and skips the loop.
  for (py::ssize_t r = 0; r + 1 < indptr.size(); ++r)
    if (ptr[r] < 0 || ptr[r] > ptr[r + 1]) throw py::value_error("indptr must not decrease");
  const std::int32_t* idx = indices.data();
  for (py::ssize_t k = 0; k < indices.size(); ++k)
    if (idx[k] < 0 || idx[k] >= ncols) throw py::value_error("a column index is out of range");
}

// Checks the rows first, then picks the field by the prime: kModulus gets SmallPrimeField with
// ModInt elements, every other modulus goes to WordPrimeField. Both branches run the same template
// and differ only in the element type and in the lambda that unwraps it to 64 bits.
py::tuple solve(const Offsets& indptr, const Indices& indices, const Values& data, std::int64_t ncols,
                std::uint64_t prime, bool origins) {
  check_rows(indptr, indices, data, ncols);
  if (prime == static_cast<std::uint64_t>(ibp::kModulus))
    return solve_in(ibp::SmallPrimeField(), indptr, indices, data,
                    [](ibp::ModInt c) { return static_cast<std::uint64_t>(c.value); }, origins);
  // WordPrimeField refuses a modulus outside (2, 2^63) with invalid_argument.
  return solve_in(ibp::WordPrimeField(prime), indptr, indices, data, [](ibp::Word c) { return c.value; },
                  origins);
}

// An argument of another element type or memory layout is converted to a contiguous C-ordered
// array of T, so the code below can walk data() as one flat run.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The counterpart of solve_in for tracing: the rows are read and traced inside released(), and the
// arrays are filled afterwards with the interpreter lock held. It relies on trace() having checked
// that order has no repeats and that the targets are below ncols, because trace_targets indexes
// its per-column arrays with them directly.
template <class F, class Value>
py::tuple trace_in(const F& field, const Offsets& indptr, const Indices& indices, const Values& data,
                   std::size_t ncols, const std::vector<std::uint32_t>& order, const std::vector<std::int32_t>& targets,
                   Value value) {
  const auto rows = static_cast<std::size_t>(indptr.size() - 1);
  const auto trace =
      released(static_cast<std::size_t>(data.size()), [&](ibp::Interrupt* interrupt) {
        const auto system = read_rows(field, indptr.data(), rows, indices.data(), data.data());
        return ibp::trace_targets(system, ncols, order, targets, field, interrupt);
      });
  py::array_t<std::int64_t> kept(static_cast<py::ssize_t>(trace.kept.size()));
  std::copy(trace.kept.begin(), trace.kept.end(), kept.mutable_data());
  py::array_t<std::int64_t> pivots(static_cast<py::ssize_t>(trace.pivots.size()));
  std::copy(trace.pivots.begin(), trace.pivots.end(), pivots.mutable_data());
  // There is one row per target, in the order the targets were given. A target that no echelon row
  // leads with has an empty row, which shows as two equal neighbouring entries in out_ptr.
  const std::size_t n = trace.rows.size();
  py::array_t<std::int64_t> out_ptr(static_cast<py::ssize_t>(n + 1));
  py::array_t<std::int64_t> out_idx(static_cast<py::ssize_t>(trace.rows.terms.size()));
  py::array_t<std::uint64_t> out_val(static_cast<py::ssize_t>(trace.rows.terms.size()));
  auto ptr = out_ptr.mutable_unchecked<1>();
  auto idx = out_idx.mutable_unchecked<1>();
  auto val = out_val.mutable_unchecked<1>();
  py::ssize_t at = 0;
  ptr(0) = 0;
  for (std::size_t r = 0; r < n; ++r) {
    for (const auto& t : trace.rows[r]) {
      idx(at) = t.index;
      val(at) = value(t.coeff);
      ++at;
    }
    ptr(static_cast<py::ssize_t>(r + 1)) = at;
  }
  return py::make_tuple(kept, pivots, out_ptr, out_idx, out_val);
}

// Turns the 64-bit order and targets of the Python side into the narrower numbers the core uses,
// checking each value before it is narrowed, and then chooses the field as solve() does. Equations
// missing from order are allowed and simply take no part.
py::tuple trace(const Offsets& indptr, const Indices& indices, const Values& data, std::int64_t ncols,
                std::uint64_t prime, const Array<std::int64_t>& order, const Array<std::int64_t>& targets) {
  check_rows(indptr, indices, data, ncols);
  if (order.ndim() != 1 || targets.ndim() != 1) throw py::value_error("order and targets must be one-dimensional");
  const auto rows = static_cast<std::size_t>(indptr.size() - 1);
  std::vector<bool> placed(rows, false);
  std::vector<std::uint32_t> sequence;
  sequence.reserve(static_cast<std::size_t>(order.size()));
  for (py::ssize_t k = 0; k < order.size(); ++k) {
    const std::int64_t e = order.data()[k];
    // The range test comes before the lookup in placed, which has one flag per equation. With 3
    // equations, the order 2, 0 passes, 2, 3 is refused as out of range and 2, 0, 2 as a repeat.
    if (e < 0 || static_cast<std::size_t>(e) >= rows) throw py::value_error("order names an equation out of range");
    if (placed[static_cast<std::size_t>(e)]) throw py::value_error("order names an equation twice");
    placed[static_cast<std::size_t>(e)] = true;
    sequence.push_back(static_cast<std::uint32_t>(e));
  }
  std::vector<std::int32_t> columns;
  // Unlike equations, target columns may repeat; each occurrence gets its own row in the result.
  for (py::ssize_t k = 0; k < targets.size(); ++k) {
    const std::int64_t t = targets.data()[k];
    if (t < 0 || t >= ncols) throw py::value_error("a target column is out of range");
    columns.push_back(static_cast<std::int32_t>(t));
  }
  const auto n = static_cast<std::size_t>(ncols);
  if (prime == static_cast<std::uint64_t>(ibp::kModulus))
    return trace_in(ibp::SmallPrimeField(), indptr, indices, data, n, sequence, columns,
                    [](ibp::ModInt c) { return static_cast<std::uint64_t>(c.value); });
  return trace_in(ibp::WordPrimeField(prime), indptr, indices, data, n, sequence, columns,
                  [](ibp::Word c) { return c.value; });
}

// Copies the array, so the vector stays valid after the Python argument is gone or changed. `name`
// only serves the error message.
template <class T>
std::vector<T> to_vector(const Array<T>& a, const char* name) {
  if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
  return std::vector<T>(a.data(), a.data() + a.size());
}

// The family's rules compiled for one prime (see CompiledRules), checked
// whole when made: every later evaluation trusts them.
class Rules {
 public:
  // The field is built before the body runs, so a modulus that WordPrimeField refuses ends the
  // construction before any array is looked at. The arrays are copied into rules_ first and
  // checked there; a failed check throws out of the constructor, so no Rules object with bad
  // tables ever exists.
  Rules(std::uint64_t prime, std::size_t variables, const Array<std::uint32_t>& starts,
        const Array<std::uint32_t>& exponents, const Array<std::uint64_t>& coeffs, std::size_t slots,
        const Array<std::int32_t>& numerators, const Array<std::int32_t>& denominators)
      : field_(prime) {
    rules_.variables = variables;
    rules_.starts = to_vector(starts, "starts");
    rules_.exponents = to_vector(exponents, "exponents");
    rules_.coeffs = to_vector(coeffs, "coeffs");
    rules_.slots = slots;
    rules_.numerators = to_vector(numerators, "numerators");
    rules_.denominators = to_vector(denominators, "denominators");
    const auto& r = rules_;
    const std::size_t monomials = r.coeffs.size();
    // Polynomial p owns the monomials from starts[p] up to starts[p + 1], and each monomial has
    // one exponent per variable. With starts 0, 2, 3 there are two polynomials, of two monomials
    // and one, so coeffs needs 3 entries and, for 2 variables, exponents needs 6. The emptiness
    // test comes first because front() and back() need an element.
    if (r.starts.empty() || r.starts.front() != 0 || r.starts.back() != monomials ||
        !std::is_sorted(r.starts.begin(), r.starts.end()) || r.exponents.size() != monomials * variables)
      throw py::value_error("starts, exponents and coeffs do not describe polynomials");
    // Coefficients are refused here rather than reduced: a value equal to the prime is already an
    // error.
    for (const std::uint64_t c : r.coeffs)
      if (c >= prime) throw py::value_error("a coefficient is not a residue modulo the prime");
    for (const std::uint32_t e : r.exponents)
      if (e > 64) throw py::value_error("an exponent is above 64");
    const auto polys = static_cast<std::int64_t>(r.starts.size() - 1);
    // The tables hold `slots` entries for each rule term, so 6 entries with 3 slots are two rule
    // terms. Zero slots must be refused before the remainder is taken, as it would divide by zero.
    if (slots == 0 || r.numerators.size() != r.denominators.size() || r.numerators.size() % slots != 0)
      throw py::value_error("numerators and denominators must give every slot of every rule term");
    for (std::size_t k = 0; k < r.numerators.size(); ++k)
      if (r.numerators[k] >= polys || r.denominators[k] >= polys ||
          (r.numerators[k] >= 0 && r.denominators[k] < 0) || r.numerators[k] < -1)
        throw py::value_error("a form entry names no polynomial");
  }

  const ibp::CompiledRules& rules() const { return rules_; }
  const ibp::WordPrimeField& field() const { return field_; }
  std::uint64_t prime() const { return field_.modulus(); }

  // The forms at a point given as one residue per variable.
  std::vector<std::uint64_t> forms(const Array<std::uint64_t>& values) const {
    // evaluate_forms gets a bare pointer without a length, so the number of values has to be
    // settled here.
    if (values.ndim() != 1 || static_cast<std::size_t>(values.size()) != rules_.variables)
      throw py::value_error("a point gives one value per variable (" + std::to_string(rules_.variables) + ")");
    return ibp::evaluate_forms(rules_, field_, values.data());
  }

 private:
  ibp::CompiledRules rules_;
  ibp::WordPrimeField field_;
};

// Chosen equations laid out once (see SelectedLayout), with the pivots
// they were learned to have and the target columns whose rows are wanted.
class Selected {
 public:
  // Copies the layout out of the NumPy arrays, checks the terms, pivots and targets against ncols,
  // and finally makes the elimination plan. Layout and plan depend on neither prime nor point, so
  // this work is done once and shared by every later solve().
  Selected(const Offsets& ptr, const Indices& columns, const Indices& sources, const Array<std::int8_t>& seeds,
           std::int32_t ncols, const Indices& pivots, const Indices& targets) {
    if (ptr.ndim() != 1 || ptr.size() < 1 || ptr.data()[0] != 0 || columns.ndim() != 1 || sources.ndim() != 1 ||
        columns.size() != sources.size() || ptr.data()[ptr.size() - 1] != columns.size())
      throw py::value_error("ptr, columns and sources do not describe compressed rows");
    const auto equations = static_cast<std::size_t>(ptr.size() - 1);
    if (seeds.ndim() != 2 || static_cast<std::size_t>(seeds.shape(0)) != equations)
      throw py::value_error("seeds must hold one row of exponents per equation");
    layout_.n = static_cast<std::size_t>(seeds.shape(1));
    layout_.starts = to_vector(ptr, "ptr");
    layout_.columns = to_vector(columns, "columns");
    layout_.sources = to_vector(sources, "sources");
    // The seeds are flattened row by row, n exponents per equation: with n = 3, the seed of
    // equation 2 starts at entry 6.
    layout_.seeds.assign(seeds.data(), seeds.data() + seeds.size());
    for (std::size_t e = 0; e < equations; ++e) {
      if (layout_.starts[e] > layout_.starts[e + 1]) throw py::value_error("ptr must not decrease");
      for (auto k = layout_.starts[e]; k < layout_.starts[e + 1]; ++k) {
        const std::int32_t c = layout_.columns[static_cast<std::size_t>(k)];
        if (c < 0 || c >= ncols) throw py::value_error("a column is out of range");
        // The ascent is strict, so a repeated column is refused too; nothing here merges repeated
        // columns as read_rows does. The first term of an equation is not compared with the last
        // term of the one before.
        if (k > layout_.starts[e] && c <= layout_.columns[static_cast<std::size_t>(k - 1)])
          throw py::value_error("the columns of an equation must ascend");
      }
    }
    // Sources from 0 up number rule terms, while -1 and -2 stand for the constants 1 and -1. The
    // upper bound depends on the rules, which are given only at each call, so checked_forms tests
    // it.
    for (const std::int32_t s : layout_.sources)
      if (s < -2) throw py::value_error("a source is below -2");
    const std::vector<std::int32_t> pivot_columns = to_vector(pivots, "pivots");
    for (const std::int32_t c : pivot_columns)
      if (c < 0 || c >= ncols) throw py::value_error("a pivot column is out of range");
    const std::vector<std::int32_t> target_columns = to_vector(targets, "targets");
    for (const std::int32_t t : target_columns)
      if (t < 0 || t >= ncols) throw py::value_error("a target column is out of range");
    // Keeping the largest source lets each call check all of them with one comparison. The value
    // -1, for a layout without terms, passes with any rules.
    max_source_ = layout_.sources.empty() ? -1 : *std::max_element(layout_.sources.begin(), layout_.sources.end());
    plan_ = ibp::plan_echelon(layout_, ncols, pivot_columns, target_columns);
  }

  // Every term's coefficient at the point, in layout order.
  py::array_t<std::uint64_t> coefficients(const Rules& rules, const Array<std::uint64_t>& values) const {
    // The coefficients are written straight into the result array's own memory. This runs on the
    // calling thread with the interpreter lock held, not through released() as solve() does.
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(layout_.columns.size()));
    const std::vector<std::uint64_t> forms = checked_forms(rules, values);
    ibp::evaluate_coefficients(layout_, rules.rules().slots, forms, rules.field(), out.mutable_data());
    return out;
  }

  // The target columns' fully reduced rows at the point, as (indptr,
  // indices, data, reduced): one row per target (empty for a target that
  // is no pivot) and the number of rows back-substituted; None where the
  // pivots are not the learned ones.
  // With generic, also None where a coefficient vanishes.
  py::object solve(const Rules& rules, const Array<std::uint64_t>& values, bool generic) const {
    // The point and the rules are checked and the forms evaluated before the field is chosen.
    // Within the class, solve_in means the private member template below, not the free function of
    // the same name.
    const std::vector<std::uint64_t> forms = checked_forms(rules, values);
    if (rules.prime() == static_cast<std::uint64_t>(ibp::kModulus))
      return solve_in(ibp::SmallPrimeField(), rules, forms, [](ibp::ModInt c) { return static_cast<std::uint64_t>(c.value); },
                      generic);
    return solve_in(ibp::WordPrimeField(rules.prime()), rules, forms, [](ibp::Word c) { return c.value; }, generic);
  }

 private:
  std::vector<std::uint64_t> checked_forms(const Rules& rules, const Array<std::uint64_t>& values) const {
    // Each rule term needs one form entry per seed exponent and one more, so seeds of 5 exponents
    // go only with rules of 6 slots. Rules and Selected are built independently, which is why
    // their fit is tested at every call, before any coefficient is computed.
    if (rules.rules().slots != layout_.n + 1)
      throw py::value_error("the rules give " + std::to_string(rules.rules().slots) + " form entries per term, the seeds " +
                            std::to_string(layout_.n) + " exponents");
    if (max_source_ >= static_cast<std::int64_t>(rules.rules().rule_terms()))
      throw py::value_error("a source names no rule term of these rules");
    return rules.forms(values);
  }

  // Evaluates the coefficients and reduces the targets in one released() call. The coefficients
  // are computed in the rules' own word field and passed on as plain 64-bit residues, even when
  // `field` is the small prime field; both have the same modulus, as solve() chooses by the rules'
  // prime.
  template <class F, class Value>
  py::object solve_in(const F& field, const Rules& rules, const std::vector<std::uint64_t>& forms, Value value,
                      bool generic) const {
    // Both buffers belong to this call and are declared outside the lambda, because rows is read
    // again once the work is done. The layout and the plan are only read.
    std::vector<std::uint64_t> coeffs(layout_.columns.size());
    ibp::RowsByColumn<typename F::Element> rows;
    const std::int64_t reduced = released(layout_.columns.size(), [&](ibp::Interrupt* interrupt) {
      ibp::evaluate_coefficients(layout_, rules.rules().slots, forms, rules.field(), coeffs.data());
      return ibp::reduce_targets(layout_, plan_, coeffs.data(), field, rows, interrupt, generic);
    });
    // A negative count is the signal that this point cannot be solved with the plan, and it
    // becomes None rather than an exception. Zero or more is the number of rows back-substituted
    // and is returned as the last item.
    if (reduced < 0) return py::none();
    const std::vector<std::int32_t>& targets = plan_.targets;
    // The arrays are sized before they are filled, so the terms are counted first. rows is indexed
    // by column, not by target position, and both loops go through plan_.targets, so the count and
    // the filling agree.
    std::size_t total = 0;
    for (const std::int32_t t : targets) total += rows[static_cast<std::size_t>(t)].size();
    py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(targets.size() + 1));
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(total));
    py::array_t<std::uint64_t> data(static_cast<py::ssize_t>(total));
    auto ptr = indptr.mutable_unchecked<1>();
    auto idx = indices.mutable_unchecked<1>();
    auto val = data.mutable_unchecked<1>();
    py::ssize_t at = 0;
    ptr(0) = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      for (const auto& t : rows[static_cast<std::size_t>(targets[i])]) {
        idx(at) = t.index;
        val(at) = value(t.coeff);
        ++at;
      }
      ptr(static_cast<py::ssize_t>(i + 1)) = at;
    }
    return py::make_tuple(indptr, indices, data, reduced);
  }

  ibp::SelectedLayout layout_;
  ibp::EchelonPlan plan_;
  // The largest entry of layout_.sources, or -1 when there are no terms.
  std::int64_t max_source_ = -1;
};

}  // namespace

// The arguments reach the C++ side in the order of the py::arg names, so a change to a signature
// above has to be made here as well. Exceptions thrown by the bound functions become Python
// exceptions.
PYBIND11_MODULE(_native, m) {
  m.doc() = "The solver core over a prime field chosen at run time (used by ibpkit)";
  m.def("solve", &solve, py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ncols"),
        py::arg("prime"), py::arg("origins") = false,
        "Fully reduced rows of a checked CSR system modulo a prime: (pivots, indptr, indices, data), "
        "pivots ascending, every row scaled to pivot coefficient 1; with origins=True also the "
        "equation whose residue made each row.");
  // Here order has no default: a caller that wants every equation used must list them all.
  m.def("trace", &trace, py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ncols"),
        py::arg("prime"), py::arg("order"), py::arg("targets"),
        "The equations that the targets' fully reduced rows use, the system eliminated in `order` to an "
        "echelon form: (kept, pivots, indptr, indices, data), kept the equations in the order eliminated, "
        "pivots the leads of their echelon rows (ascending), and per target its reduced row (empty where "
        "no row leads with it).");
  py::class_<Rules>(m, "CompiledRules",
                    "A family's rules compiled for one prime: polynomials (starts, exponents, coeffs) and, per "
                    "rule term and form slot, the numerator and denominator polynomial (-1: zero)")
      .def(py::init<std::uint64_t, std::size_t, const Array<std::uint32_t>&, const Array<std::uint32_t>&,
                    const Array<std::uint64_t>&, std::size_t, const Array<std::int32_t>&, const Array<std::int32_t>&>(),
           py::arg("prime"), py::arg("variables"), py::arg("starts"), py::arg("exponents"), py::arg("coeffs"),
           py::arg("slots"), py::arg("numerators"), py::arg("denominators"))
      .def_property_readonly("prime", &Rules::prime);
  // A SelectedSystem keeps no link to any CompiledRules; the rules are passed to each call. One
  // layout can therefore be solved at many points and with rules for different primes, as long as
  // their slots and number of rule terms fit it.
  py::class_<Selected>(m, "SelectedSystem",
                       "Chosen equations laid out once: rows (ptr, columns), the rule term of each term "
                       "(sources; -1 for 1, -2 for -1), the seed of each equation, the learned pivot columns "
                       "and the target columns")
      .def(py::init<const Offsets&, const Indices&, const Indices&, const Array<std::int8_t>&, std::int32_t,
                    const Indices&, const Indices&>(),
           py::arg("ptr"), py::arg("columns"), py::arg("sources"), py::arg("seeds"), py::arg("ncols"),
           py::arg("pivots"), py::arg("targets"))
      .def("coefficients", &Selected::coefficients, py::arg("rules"), py::arg("values"),
           "Every term's coefficient at the point (one residue per variable), in layout order.")
      .def("solve", &Selected::solve, py::arg("rules"), py::arg("values"), py::arg("generic") = false,
           "The targets' fully reduced rows at the point: forward elimination, then back substitution of the "
           "rows they reach, as (indptr, indices, data, rows back-substituted); None where the pivots are not "
           "the learned ones, and with generic=True also where a coefficient vanishes.");
}
