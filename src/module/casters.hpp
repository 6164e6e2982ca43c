// Conversions between Python objects and the boundary types of the solver.
//
// An equation is read from a dict (or another mapping) straight into a flat
// array of terms instead of a tree: same acceptance rules, same refusals and
// the same rendered type as the library's standard mapping conversion, at a
// fraction of the cost. Results are built with the garbage collector paused,
// since they are fresh containers of ints that cannot form cycles and a
// million new dicts would otherwise trigger repeated full collections.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "field.hpp"

namespace ibp_module {

// A result whose conversion to Python runs with the garbage collector paused.
template <class T>
struct Fresh {
  T value;
};

template <class T>
Fresh<T> fresh(T&& value) {
  return Fresh<T>{std::forward<T>(value)};
}

}  // namespace ibp_module

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ibp::PlainEquation> {
  using key_conv = make_caster<std::int32_t>;
  using value_conv = make_caster<std::int32_t>;

 private:
  bool convert_elements(const dict& d, bool convert) {
    auto& terms = value.terms;
    terms.clear();
    terms.reserve(d.size());
    for (const auto& it : d) {
      // The dict lends its key and value; a key's __index__ may mutate the
      // dict and drop them, so both are held while they are read.
      const object key = reinterpret_borrow<object>(it.first);
      const object val = reinterpret_borrow<object>(it.second);
      key_conv kconv;
      value_conv vconv;
      if (!kconv.load(key, convert) || !vconv.load(val, convert)) return false;
      terms.push_back({cast_op<std::int32_t>(kconv), cast_op<std::int32_t>(vconv)});
    }
    ibp::sort_plain_terms(terms);
    return true;
  }

 public:
  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_map(src, convert)) return false;
    if (isinstance<dict>(src)) return convert_elements(reinterpret_borrow<dict>(src), convert);
    if (!convert) return false;
    auto items = reinterpret_steal<object>(PyMapping_Items(src.ptr()));
    if (!items) throw error_already_set();
    return convert_elements(dict(reinterpret_borrow<iterable>(items)), convert);
  }

  static handle cast(const ibp::PlainEquation& src, return_value_policy, handle) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return handle();
    for (const ibp::PlainTerm& t : src.terms) {
      PyObject* k = PyLong_FromLong(t.index);
      PyObject* v = k ? PyLong_FromLong(t.coeff) : nullptr;
      const bool ok = v != nullptr && PyDict_SetItem(d, k, v) == 0;
      Py_XDECREF(k);
      Py_XDECREF(v);
      if (!ok) {
        Py_DECREF(d);
        return handle();
      }
    }
    return d;
  }

  PYBIND11_TYPE_CASTER(ibp::PlainEquation,
                       io_name("collections.abc.Mapping", "dict") + const_name("[") + key_conv::name +
                           const_name(", ") + value_conv::name + const_name("]"));
};

template <class T>
struct type_caster<ibp_module::Fresh<T>> {
  using inner = make_caster<T>;

  static handle cast(ibp_module::Fresh<T>&& src, return_value_policy policy, handle parent) {
    const int was_enabled = PyGC_Disable();
    handle out = inner::cast(std::move(src.value), policy, parent);
    if (was_enabled) PyGC_Enable();
    return out;
  }

  PYBIND11_TYPE_CASTER(ibp_module::Fresh<T>, inner::name);
};

}  // namespace detail
}  // namespace pybind11
