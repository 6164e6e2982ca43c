// The thread setting as the module reads it, at the start of each call.
//
// The solver takes its number of threads from IBP_SOLVER_NUM_THREADS at each
// call (ibp::thread_setting, team.hpp): the argument readers, the sweeps and
// the result writer all use that count. A setting that is not taken as given
// (not a positive integer, or more than the usable processors) is said once
// per process, with the number of threads used instead, as a RuntimeWarning
// raised before the call reads anything, so that `-W error` stops the call.
#pragma once

#include <pybind11/pybind11.h>

#include "team.hpp"

namespace ibp_module {

// Reads the thread setting and warns, once per process, when it was not
// taken as given. Returns -1 with an exception set when the warning is
// turned into an error.
inline int warn_of_thread_setting() {
  static bool warned = false;  // read and written with the interpreter held
  if (warned) return 0;
  const ibp::ThreadSetting s = ibp::thread_setting();
  if (s.use != ibp::ThreadSetting::Use::not_positive && s.use != ibp::ThreadSetting::Use::capped) return 0;
  warned = true;
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(s.text.data(), static_cast<Py_ssize_t>(s.text.size()));
  if (text == nullptr) return -1;
  const char* plural = s.threads == 1 ? "" : "s";
  const int rc =
      s.use == ibp::ThreadSetting::Use::not_positive
          ? PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "IBP_SOLVER_NUM_THREADS=%R is not a positive integer; using %u thread%s", text,
                             s.threads, plural)
          : PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "IBP_SOLVER_NUM_THREADS=%R is more than the %u processors this process may run "
                             "on; using %u thread%s",
                             text, s.processors, s.threads, plural);
  Py_DECREF(text);
  return rc;
}

}  // namespace ibp_module
