// The details of the interpreter that the binding relies on beyond the
// stable API: the layout of an int's digits, the private helpers
// _PyDict_NewPresized and _PyOS_IsMainThread, the layout of a builtin
// function and of an exception, and the collector switch.
//
// The module targets exactly CPython 3.11 (requires-python in
// pyproject.toml is ">=3.11,<3.12"). The layouts read here change between
// minor versions (3.12 moved an int's digits and its sign), so a build
// against any other version stops here instead of reading objects wrong.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 11
#error "ibp_solver_num reads CPython 3.11 object layouts (python_internals.hpp): build it against CPython 3.11"
#endif

namespace ibp_module {

// Reads an exact int (PyLong_CheckExact) that fits in 32 bits into `out`;
// false when it does not fit. Reads the digits in place: calls nothing, so
// it can run on any thread while another thread holds the interpreter.
inline bool exact_int32(PyObject* o, std::int32_t& out) {
  // An int stores its sign in its size and PyLong_SHIFT bits per digit.
  constexpr Py_ssize_t kMostDigits = (31 + PyLong_SHIFT) / PyLong_SHIFT;
  const Py_ssize_t size = Py_SIZE(o);
  const Py_ssize_t digits = size < 0 ? -size : size;
  if (digits > kMostDigits) return false;
  const digit* d = reinterpret_cast<PyLongObject*>(o)->ob_digit;
  std::int64_t v = 0;
  for (Py_ssize_t i = digits; i-- > 0;) v = (v << PyLong_SHIFT) | static_cast<std::int64_t>(d[i]);
  if (size < 0) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// A new empty dict with room for `size` items, so that filling it never
// resizes it; nullptr with a Python error set.
inline PyObject* new_presized_dict(Py_ssize_t size) { return _PyDict_NewPresized(size); }

// True on the interpreter's main thread, the only one that handles signals.
inline bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

// The method definition of a builtin function object (PyCFunction_Check),
// whose C function the interpreter reads at each call.
inline PyMethodDef* method_def(PyObject* function) {
  return reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
}

// The args tuple of an exception object (may be nullptr).
inline PyObject* exception_args(PyObject* exception) {
  return reinterpret_cast<PyBaseExceptionObject*>(exception)->args;
}

// Pauses the garbage collector for as long as it lives.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

}  // namespace ibp_module
