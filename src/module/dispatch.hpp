// The entry of each call of a module function, in front of pybind11's own
// dispatcher.
//
// pybind11 builds the TypeError of a refused argument itself, after every
// overload has failed, from the signatures and the repr of all arguments;
// it offers no hook to say which part of an argument was refused. So each
// function's dispatch is wrapped: the function object stays the plain
// builtin function that pybind11 made (same name, __doc__ and signature
// text), but the C function in its PyMethodDef (pybind11's dispatcher,
// METH_FASTCALL | METH_KEYWORDS, read through the method definition at each
// call) is replaced by one that
// - says a thread setting that is not taken as given (thread_setting.hpp),
// - clears the refusal record of the calling thread (refusal_record.hpp),
//   which the readers fill while they convert the arguments,
// - calls pybind11's dispatcher and, when it returns its refusal, adds the
//   note that says where (error_notes.hpp).
// The record is saved around each call, so a call made from inside a
// conversion (a key's __index__ calling the module) keeps the outer call's
// record intact.
//
// The functions and the names their notes give their arguments come from
// the module's one table of functions (module.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "error_notes.hpp"
#include "python_internals.hpp"
#include "refusal_record.hpp"
#include "thread_setting.hpp"

namespace ibp_module {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// pybind11's dispatcher of each function of `Table`, kept when it is replaced.
template <const auto& Table>
std::array<FastCall, std::size(Table)>& original_dispatch() {
  static std::array<FastCall, std::size(Table)> calls{};
  return calls;
}

template <const auto& Table, std::size_t F>
PyObject* entered_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (warn_of_thread_setting() < 0) return nullptr;
  CallRecord outer = std::move(call_record());
  call_record() = {};
  call_record().names = &Table[F];
  PyObject* out = original_dispatch<Table>()[F](self, args, nargs, kwnames);
  if (out == nullptr) explain_refusal(call_record());
  call_record() = std::move(outer);
  return out;
}

template <const auto& Table, std::size_t... F>
void wrap_dispatch(pybind11::module_& m, std::index_sequence<F...>) {
  const std::array<FastCall, sizeof...(F)> wrappers = {&entered_call<Table, F>...};
  for (std::size_t f = 0; f < sizeof...(F); ++f) {
    PyObject* func = m.attr(Table[f].function).ptr();
    if (!PyCFunction_Check(func) || (PyCFunction_GET_FLAGS(func) & (METH_FASTCALL | METH_KEYWORDS)) !=
                                        (METH_FASTCALL | METH_KEYWORDS))
      pybind11::pybind11_fail("unexpected function object for " + std::string(Table[f].function));
    PyMethodDef* def = method_def(func);
    original_dispatch<Table>()[f] = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrappers[f]));
  }
}

// Puts the entry above in front of every function of `Table`, each of which
// must be registered in `m` under its name before.
template <const auto& Table>
void wrap_dispatch(pybind11::module_& m) {
  wrap_dispatch<Table>(m, std::make_index_sequence<std::size(Table)>{});
}

}  // namespace ibp_module
