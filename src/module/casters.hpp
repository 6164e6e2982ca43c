// The pybind11 conversions of the solver's types: each loads through the
// reader (read_arguments.hpp) and casts through the writer
// (write_results.hpp), and gives the rendered type name that signatures,
// refusal messages and the type stub show.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "blocks.hpp"
#include "field.hpp"
#include "read_arguments.hpp"
#include "released_calls.hpp"
#include "write_results.hpp"

namespace pybind11 {
namespace detail {

// A 32-bit integer (see ibp_module::read_int32).
template <>
class type_caster<std::int32_t> {
 public:
  bool load(handle src, bool convert) { return ibp_module::read_int32(src.ptr(), convert, value); }
  static handle cast(std::int32_t src, return_value_policy, handle) { return PyLong_FromLong(src); }

  PYBIND11_TYPE_CASTER(std::int32_t, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

// An equation: a dict {index: coefficient}.
template <>
struct type_caster<ibp::PlainEquation> {
  using key_conv = make_caster<std::int32_t>;
  using value_conv = make_caster<std::int32_t>;

  bool load(handle src, bool convert) { return ibp_module::read_equation(src, convert, value); }
  static handle cast(const ibp::PlainEquation& src, return_value_policy, handle) {
    return ibp_module::write_equation(src);
  }

  PYBIND11_TYPE_CASTER(ibp::PlainEquation,
                       io_name("collections.abc.Mapping", "dict") + const_name("[") + key_conv::name +
                           const_name(", ") + value_conv::name + const_name("]"));
};

// The list of equations of solve_ibps, read into one flat system.
template <>
struct type_caster<ibp::System> {
  using equation_conv = make_caster<ibp::PlainEquation>;

  bool load(handle src, bool convert) { return ibp_module::read_system(src, convert, value); }

  PYBIND11_TYPE_CASTER(ibp::System, io_name("collections.abc.Sequence", "list") + const_name("[") +
                                        equation_conv::name + const_name("]"));
};

// A list of equations, blocks or rows: pybind11's list conversion, which
// also says which element it refused.
template <class Vector>
struct placed_list_caster : list_caster<Vector, typename Vector::value_type> {
  bool load(handle src, bool convert) { return ibp_module::read_list(src, convert, this->value); }
};

// A pair (pivot, second) of a block or row: pybind11's pair conversion,
// which also says which item it refused.
template <class Second>
struct placed_pair_caster : tuple_caster<std::pair, std::int32_t, Second> {
  bool load(handle src, bool convert) {
    return ibp_module::read_pair(src, convert, std::get<0>(this->subcasters), std::get<1>(this->subcasters));
  }
};

template <>
struct type_caster<std::vector<ibp::PlainEquation>> : placed_list_caster<std::vector<ibp::PlainEquation>> {};
template <>
struct type_caster<ibp::PlainBlock> : placed_pair_caster<std::vector<ibp::PlainEquation>> {};
template <>
struct type_caster<ibp::PlainRow> : placed_pair_caster<ibp::PlainEquation> {};
template <>
struct type_caster<std::vector<ibp::PlainBlock>> : placed_list_caster<std::vector<ibp::PlainBlock>> {};
template <>
struct type_caster<std::vector<ibp::PlainRow>> : placed_list_caster<std::vector<ibp::PlainRow>> {};

// A row of a result: the tuple (pivot, {index: coefficient}), only ever
// written in a list (see ibp_module::write_row).
template <>
struct type_caster<ibp::PivotRow> {
  using pivot_conv = make_caster<std::int32_t>;
  using equation_conv = make_caster<ibp::PlainEquation>;

  PYBIND11_TYPE_CASTER(ibp::PivotRow, const_name("tuple[") + concat(pivot_conv::name, equation_conv::name) +
                                          const_name("]"));
};

// The rows of a result.
template <>
struct type_caster<std::vector<ibp::PivotRow>> {
  using row_conv = make_caster<ibp::PivotRow>;

  static handle cast(const std::vector<ibp::PivotRow>& rows, return_value_policy, handle) {
    return ibp_module::write_rows(rows);
  }

  PYBIND11_TYPE_CASTER(std::vector<ibp::PivotRow>, io_name("collections.abc.Sequence", "list") +
                                                       const_name("[") + row_conv::name + const_name("]"));
};

// Rows held flat are written as the same list.
template <>
struct type_caster<ibp::FlatRows> {
  using list_conv = make_caster<std::vector<ibp::PivotRow>>;

  static handle cast(const ibp::FlatRows& rows, return_value_policy, handle) {
    return ibp_module::write_rows(rows);
  }

  PYBIND11_TYPE_CASTER(ibp::FlatRows, list_conv::name);
};

// The result of a native call, written with the collector paused.
template <class T>
struct type_caster<ibp_module::NativeResult<T>> {
  using inner = make_caster<T>;

  static handle cast(ibp_module::NativeResult<T>&& src, return_value_policy policy, handle parent) {
    return ibp_module::write_native_result([&] { return inner::cast(std::move(src.value), policy, parent); });
  }

  PYBIND11_TYPE_CASTER(ibp_module::NativeResult<T>, inner::name);
};

}  // namespace detail
}  // namespace pybind11
