// Errors that say where: a refused argument and a missing pivot row get a
// note naming the argument, the position and the reason.
//
// pybind11 builds the TypeError of a refused argument itself, after every
// overload has failed, from the signatures and the repr of all arguments;
// it offers no hook to say which part of an argument was refused. So the
// reader (read_arguments.hpp) notes the first refusal in a record of the
// calling thread (refusal_record.hpp): the conversion that refuses a value
// writes what it is and why ("key 'a' is not an integer"), and each
// container it sits in puts its position in front on the way out ("[3][1]").
// Nothing is recorded while values are accepted, so reading costs the same
// as before.
//
// Each function's dispatch is then wrapped: the function object stays the
// plain builtin function that pybind11 made (same name, __doc__ and
// signature text), but the C function in its PyMethodDef (pybind11's own
// dispatcher, METH_FASTCALL | METH_KEYWORDS, read through the method
// definition at each call) is replaced by one that clears the record, calls
// pybind11's dispatcher and, when it returns its refusal, shortens a message
// longer than a few thousand characters and adds a note (add_note) naming
// the argument, the position and the reason. The record is per thread and
// saved around each call, so a call made from inside a conversion (a key's
// __index__ calling the module) keeps the outer call's record intact.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "eliminate.hpp"
#include "python_internals.hpp"
#include "refusal_record.hpp"
#include "team.hpp"

namespace ibp_module {

// Warns, once per process, when the thread setting in the environment was
// not taken as given. Returns -1 with an exception set when the warning is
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

// Adds the note `note` to the exception pending, which stays pending.
inline void add_note(const std::string& note) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr) {
    PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
    PyObject* done = text ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
    // The note is a courtesy: the original exception is what is raised.
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(text);
  }
  PyErr_Restore(type, value, trace);
}

// A refusal message longer than this is cut in its middle (the repr of the
// arguments), keeping its start and end.
constexpr Py_ssize_t kLongestMessage = 4000;

// Shortens pybind11's refusal message where it is long, and adds the note
// of the recorded refusal. Any other exception is left as it is.
inline void explain_refusal(const CallRecord& record) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  bool ours = false;
  if (value != nullptr && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyObject* args = exception_args(value);
    PyObject* message = args && PyTuple_GET_SIZE(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    const std::string head = std::string(record.names->function) + "(): incompatible function arguments.";
    if (message != nullptr && PyUnicode_Check(message)) {
      const char* s = PyUnicode_AsUTF8(message);
      ours = s != nullptr && std::string(s).compare(0, head.size(), head) == 0;
      if (s == nullptr) PyErr_Clear();
    }
    const Py_ssize_t length = ours ? PyUnicode_GET_LENGTH(message) : 0;
    if (length > kLongestMessage) {
      constexpr Py_ssize_t kTail = 200;
      PyObject* start = PyUnicode_Substring(message, 0, kLongestMessage - kTail);
      PyObject* end = PyUnicode_Substring(message, length - kTail, length);
      PyObject* shorter = start && end ? PyUnicode_FromFormat("%U ... %U", start, end) : nullptr;
      PyObject* new_args = shorter ? PyTuple_Pack(1, shorter) : nullptr;
      if (new_args == nullptr || PyObject_SetAttrString(value, "args", new_args) < 0) PyErr_Clear();
      Py_XDECREF(new_args);
      Py_XDECREF(shorter);
      Py_XDECREF(end);
      Py_XDECREF(start);
    }
  }
  PyErr_Restore(type, value, trace);
  const Refusal& r = record.refusal;
  if (!ours || !r.set) return;
  const char* argument = r.placed || record.names->integer == nullptr ? record.names->container : record.names->integer;
  std::string note = std::string(argument) + r.path + ": " + r.subject;
  if (!r.subject.empty()) note += " ";
  note += r.problem;
  add_note(note);
}

// IndexError("map::at") with a note saying which pivot row lacks which
// integral.
inline void raise_missing_pivot(const ibp::MissingPivot& e) {
  PyErr_SetString(PyExc_IndexError, "map::at");
  const CallRecord& record = call_record();
  const std::string argument = record.names ? record.names->container : "the rows";
  const std::string integral = std::to_string(e.integral);
  std::string note;
  if (e.row >= 0)
    note = argument + "[" + std::to_string(e.row) + "]: the pivot row of integral " + integral +
           " does not hold integral " + integral + ", which a later row holds";
  else
    note = argument + ": the block of integral " + integral + " starts with an equation without integral " +
           integral + ", which another equation of the block holds";
  add_note(note);
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr std::array<ArgumentNames, 5> kFunctions = {{
    {"ibps_to_blocks", nullptr, "equations"},
    {"replace_sint", "index", "equations"},
    {"gauss_fwd_elim", nullptr, "blocks"},
    {"gauss_bwd_elim", nullptr, "rows"},
    {"solve_ibps", nullptr, "equations"},
}};

inline std::array<FastCall, kFunctions.size()>& original_dispatch() {
  static std::array<FastCall, kFunctions.size()> calls{};
  return calls;
}

template <std::size_t F>
PyObject* explained_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (warn_of_thread_setting() < 0) return nullptr;
  CallRecord outer = std::move(call_record());
  call_record() = {};
  call_record().names = &kFunctions[F];
  PyObject* out = original_dispatch()[F](self, args, nargs, kwnames);
  if (out == nullptr) explain_refusal(call_record());
  call_record() = std::move(outer);
  return out;
}

template <std::size_t... F>
void wrap_dispatch(pybind11::module_& m, std::index_sequence<F...>) {
  const std::array<FastCall, sizeof...(F)> wrappers = {&explained_call<F>...};
  for (std::size_t f = 0; f < sizeof...(F); ++f) {
    PyObject* func = m.attr(kFunctions[f].function).ptr();
    if (!PyCFunction_Check(func) || (PyCFunction_GET_FLAGS(func) & (METH_FASTCALL | METH_KEYWORDS)) !=
                                        (METH_FASTCALL | METH_KEYWORDS))
      pybind11::pybind11_fail("unexpected function object for " + std::string(kFunctions[f].function));
    PyMethodDef* def = method_def(func);
    original_dispatch()[f] = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrappers[f]));
  }
}

// Wraps the dispatch of the module's functions (registered before) and
// translates a missing pivot.
inline void explain_errors(pybind11::module_& m) {
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ibp::MissingPivot& e) {
      raise_missing_pivot(e);
    }
  });
  wrap_dispatch(m, std::make_index_sequence<kFunctions.size()>{});
}

}  // namespace ibp_module
