// Errors that say where: a refused argument and a missing pivot row get a
// note naming the argument, the position and the reason.
//
// The reader (read_arguments.hpp) notes the first refusal of a call in a
// record of the calling thread (refusal_record.hpp): the conversion that
// refuses a value writes what it is and why ("key 'a' is not an integer"),
// and each container it sits in puts its position in front on the way out
// ("[3][1]"). Nothing is recorded while values are accepted, so reading
// costs the same as before. When pybind11's dispatcher returns its refusal,
// the entry of the call (dispatch.hpp) has it explained here: a message
// longer than a few thousand characters is shortened and the note
// (add_note) names the argument, the position and the reason.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "eliminate.hpp"
#include "python_internals.hpp"
#include "refusal_record.hpp"

namespace ibp_module {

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

// Translates a missing pivot row, thrown by the solver, into IndexError
// with its note.
inline void translate_missing_pivot() {
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ibp::MissingPivot& e) {
      raise_missing_pivot(e);
    }
  });
}

}  // namespace ibp_module
