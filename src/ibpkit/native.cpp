// ibpkit._native: the direct path of the solver core over a prime field
// chosen at run time, on systems given as compressed sparse rows. The Python
// package checks the arguments (ibpkit/_input.py); this layer trusts their
// shapes and index ranges but reduces every value again, so that no input
// can put a non-residue into the field.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "direct_path.hpp"
#include "field_ops.hpp"
#include "interrupt.hpp"
#include "released_calls.hpp"

namespace py = pybind11;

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
    const std::size_t first = system.terms.size();
    for (auto k = ptr[r]; k < ptr[r + 1]; ++k)
      system.terms.push_back({idx[k], field.reduce(static_cast<typename F::Wide>(val[k]))});
    auto* const begin = system.terms.data() + first;
    auto* const end = system.terms.data() + system.terms.size();
    ibp::sort_by_index(begin, end);
    auto* out = begin;
    for (auto* t = begin; t != end;) {
      typename F::Wide sum = 0;
      const std::int32_t column = t->index;
      for (; t != end && t->index == column; ++t) sum += field.widen(t->coeff);
      const E value = field.reduce(sum);
      if (!value.is_zero()) *out++ = {column, value};
    }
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
  for (std::size_t i = 0; i < n; ++i) o(static_cast<py::ssize_t>(i)) = (*origins)[n - 1 - i];
  return py::make_tuple(pivots, indptr, indices, data, from);
}

template <class F, class Value>
py::tuple solve_in(const F& field, const Offsets& indptr, const Indices& indices, const Values& data,
                   Value value, bool with_origins) {
  const auto rows = static_cast<std::size_t>(indptr.size() - 1);
  // As the module's calls do: without the interpreter for large systems,
  // stoppable with Ctrl-C.
  std::vector<std::uint32_t> origins;
  const auto reduced =
      ibp_module::native(static_cast<std::size_t>(data.size()), [&](ibp::Interrupt* interrupt) {
        auto system = read_rows(field, indptr.data(), rows, indices.data(), data.data());
        return ibp::reduce_directly(system, field, std::numeric_limits<std::uint64_t>::max(),
                                    ibp::Scales::monic, nullptr, interrupt, with_origins ? &origins : nullptr);
      }).value;
  if (!reduced) throw std::length_error("the system has too many equations or fill-in for 32-bit numbering");
  return ascending_arrays(*reduced, value, with_origins ? &origins : nullptr);
}

py::tuple solve(const Offsets& indptr, const Indices& indices, const Values& data, std::int64_t ncols,
                std::uint64_t prime, bool origins) {
  if (indptr.ndim() != 1 || indices.ndim() != 1 || data.ndim() != 1 || indptr.size() < 1 ||
      indices.size() != data.size() || indptr.data()[indptr.size() - 1] != indices.size())
    throw py::value_error("indptr, indices and data do not describe compressed rows");
  if (ncols < 0 || ncols > std::numeric_limits<std::int32_t>::max())
    throw py::value_error("the number of columns must fit in 31 bits");
  const std::int64_t* ptr = indptr.data();
  for (py::ssize_t r = 0; r + 1 < indptr.size(); ++r)
    if (ptr[r] < 0 || ptr[r] > ptr[r + 1]) throw py::value_error("indptr must not decrease");
  const std::int32_t* idx = indices.data();
  for (py::ssize_t k = 0; k < indices.size(); ++k)
    if (idx[k] < 0 || idx[k] >= ncols) throw py::value_error("a column index is out of range");
  if (prime == static_cast<std::uint64_t>(ibp::kModulus))
    return solve_in(ibp::SmallPrimeField(), indptr, indices, data,
                    [](ibp::ModInt c) { return static_cast<std::uint64_t>(c.value); }, origins);
  // WordPrimeField refuses a modulus outside (2, 2^63) with invalid_argument.
  return solve_in(ibp::WordPrimeField(prime), indptr, indices, data, [](ibp::Word c) { return c.value; },
                  origins);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The solver core over a prime field chosen at run time (used by ibpkit)";
  m.def("solve", &solve, py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ncols"),
        py::arg("prime"), py::arg("origins") = false,
        "Fully reduced rows of a checked CSR system modulo a prime: (pivots, indptr, indices, data), "
        "pivots ascending, every row scaled to pivot coefficient 1; with origins=True also the "
        "equation whose residue made each row.");
}
