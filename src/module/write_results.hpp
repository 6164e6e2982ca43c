// The writer: turns the solver's results into new Python objects.
//
// Results are written with the garbage collector paused, since they are
// fresh containers of ints that form no cycle while they are built and a
// million new dicts would otherwise trigger repeated full collections. Rows
// share the int objects of recent integral indices and coefficients. The
// pages of the arenas that a result's objects need are faulted in ahead by
// a helper thread (arena_prefetch.hpp).
//
// Writing checks for signals every few hundredths of a second
// (released_calls.hpp): a handler that raises ends it with that exception,
// and everything written so far is released.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "arena_prefetch.hpp"
#include "field.hpp"
#include "interrupt.hpp"
#include "python_internals.hpp"
#include "released_calls.hpp"

namespace ibp_module {

namespace py = pybind11;

// Int objects shared while a result is written: a direct-mapped table, so
// that a value seen recently is not allocated again. get() returns a new
// reference, or nullptr with a Python error set.
//
// The table stays small (at most 4096 entries, 64 KB). For integral indices
// the ones worth sharing are the integrals that are no pivot, which are few
// (the master integrals) or, in banded systems, used by neighbouring rows;
// for coefficients, the few values that recur across rows (-1, -2, 1/2 and
// the like). A table sized for every value would cost more native memory
// than the solver's own.
class SharedInts {
 public:
  explicit SharedInts(std::size_t expected) {
    std::size_t size = 1;
    while (size < expected && size < kMaxSlots) size <<= 1;
    slots_.resize(size);
    mask_ = size - 1;
  }
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;
  ~SharedInts() {
    for (const Slot& s : slots_) Py_XDECREF(s.object);
  }

  PyObject* get(std::int32_t value) {
    Slot& s = slots_[(static_cast<std::uint32_t>(value) * 2654435761u) & mask_];
    if (s.object == nullptr || s.value != value) {
      PyObject* fresh = PyLong_FromLong(value);
      if (fresh == nullptr) return nullptr;
      Py_XDECREF(s.object);
      s = {value, fresh};
    }
    Py_INCREF(s.object);
    return s.object;
  }

 private:
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 12;
  struct Slot {
    std::int32_t value = 0;
    PyObject* object = nullptr;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The shared ints of a list of rows: integral indices and coefficients.
struct RowInts {
  explicit RowInts(std::size_t rows) : keys(2 * rows), values(2 * rows) {}

  PyObject* key(std::int32_t index) { return keys.get(index); }
  // Python keeps its own objects for small ints; the table serves the rest.
  PyObject* value(std::int32_t coeff) {
    return coeff <= kSmallInt ? PyLong_FromLong(coeff) : values.get(coeff);
  }

  static constexpr std::int32_t kSmallInt = 256;
  SharedInts keys;
  SharedInts values;
};

inline long coefficient_of(const ibp::PlainTerm& t) { return t.coeff; }
inline long coefficient_of(const ibp::Term& t) { return t.coeff.value; }

// Writes a dict {index: coefficient}; `terms` is any range of terms whose
// coefficients are plain ints or field elements. key(index) and
// value(coefficient) give a new reference to the int object of a key or a
// value (or nullptr with a Python error set).
template <class Terms, class Key, class Value>
py::handle write_dict(const Terms& terms, Key key, Value value) {
  PyObject* d = new_presized_dict(static_cast<Py_ssize_t>(terms.size()));
  if (d == nullptr) return py::handle();
  for (const auto& t : terms) {
    PyObject* k = key(t.index);
    PyObject* v = k ? value(coefficient_of(t)) : nullptr;
    const bool ok = v != nullptr && PyDict_SetItem(d, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!ok) {
      Py_DECREF(d);
      return py::handle();
    }
  }
  return d;
}

// An equation on its own, as a dict of new ints.
inline py::handle write_equation(const ibp::PlainEquation& eq) {
  conversion_ticks().tick(1 + eq.terms.size());
  const auto fresh_int = [](long v) { return PyLong_FromLong(v); };
  return write_dict(eq.terms, fresh_int, fresh_int);
}

// A row of a result: the tuple (pivot, {index: coefficient}). Rows are only
// ever written in lists, which share `ints` across rows.
template <class Terms>
py::handle write_row(std::int32_t pivot_index, const Terms& terms, RowInts& ints) {
  PyObject* pivot = ints.key(pivot_index);
  if (pivot == nullptr) return py::handle();
  PyObject* eq = write_dict(
                     terms, [&](std::int32_t index) { return ints.key(index); },
                     [&](long coeff) { return ints.value(static_cast<std::int32_t>(coeff)); })
                     .ptr();
  if (eq == nullptr) {
    Py_DECREF(pivot);
    return py::handle();
  }
  PyObject* out = PyTuple_New(2);
  if (out == nullptr) {
    Py_DECREF(pivot);
    Py_DECREF(eq);
    return py::handle();
  }
  PyTuple_SET_ITEM(out, 0, pivot);
  PyTuple_SET_ITEM(out, 1, eq);
  // The tuple stays tracked by the collector, as the interpreter keeps
  // every tuple that holds a dict: the caller may put any object into the
  // row's dict (which the interpreter then tracks), and a cycle through the
  // row would otherwise never be collected. The dict of ints itself is
  // untracked, as the interpreter leaves it.
  return out;
}

// The list of `count` rows, the i-th written by write_one(i, ints). size(i)
// is the number of terms of row i. An integral usually appears in many rows
// (the master integrals in nearly all of them), so its int object is shared.
template <class Size, class WriteOne>
py::handle write_rows(std::size_t count, Size size, WriteOne write_one) {
  RowInts ints(count);
  // Held by an object, so that a handler that stops the writing releases it.
  py::object out = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!out) return py::handle();
  ibp::Interrupt& ticks = conversion_ticks();
  for (std::size_t i = 0; i < count; ++i) {
    ticks.tick(1 + size(i));
    PyObject* row = write_one(i, ints).ptr();
    if (row == nullptr) return py::handle();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row);
  }
  return out.release();
}

inline py::handle write_rows(const std::vector<ibp::PivotRow>& rows) {
  return write_rows(
      rows.size(), [&](std::size_t i) { return rows[i].equation.size(); },
      [&](std::size_t i, RowInts& ints) { return write_row(rows[i].pivot, rows[i].equation, ints); });
}

// Rows held flat are written as the same list.
inline py::handle write_rows(const ibp::FlatRows& rows) {
  return write_rows(
      rows.size(), [&](std::size_t i) { return rows.rows[i].size(); },
      [&](std::size_t i, RowInts& ints) { return write_row(rows.pivots[i], rows.rows[i], ints); });
}

// Runs write(), which writes the result of a native call (NativeResult), with the
// garbage collector paused and the arenas faulted in ahead. Running out of
// memory while the result is written raises MemoryError (a failed
// conversion would otherwise be reported as a TypeError), and the collector
// runs again afterwards in any case.
template <class Write>
py::handle write_native_result(Write write) {
  const GcPause pause;
  const ArenaPrefetch prefetch;
  py::handle out;
  try {
    out = write();
  } catch (...) {
    // An error_already_set holds its Python error, which is no longer
    // pending; other exceptions may leave one pending (a list that could
    // not be allocated).
    if (PyErr_Occurred()) throw py::error_already_set();
    throw;
  }
  if (!out && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

}  // namespace ibp_module
