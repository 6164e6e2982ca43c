// The record of a refused argument, kept by the reader (read_arguments.hpp;
// see dispatch.hpp for how a call sets it up and error_notes.hpp for how it
// is reported).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace ibp_module {

// The first refusal of a call: where (the path inside the argument, such as
// "[3][1][2]") and what ("key 'a'", "is not an integer").
struct Refusal {
  bool set = false;
  // Set once a container or mapping has placed it: otherwise it is the
  // refusal of a top-level integer argument.
  bool placed = false;
  std::string path;
  std::string subject;
  std::string problem;
};

// The names of a function's arguments as its notes give them.
struct ArgumentNames {
  const char* function;
  const char* integer;    // the integer argument, if any
  const char* container;  // the argument holding the equations
};

struct CallRecord {
  const ArgumentNames* names = nullptr;
  Refusal refusal;
};

inline CallRecord& call_record() {
  static thread_local CallRecord record;
  return record;
}

// Exceptions that stop a conversion instead of making it a refusal: an
// interrupt, an exit or exhausted memory raised by the caller's own code (a
// key's __index__, say) is passed on as it is.
inline void pass_on_stopping_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
      PyErr_ExceptionMatches(PyExc_MemoryError))
    throw pybind11::error_already_set();
}

// The repr of `o` for a note, at most about 80 characters; its type's name
// where the repr fails.
inline std::string shown(PyObject* o) {
  constexpr Py_ssize_t kMost = 80;
  PyObject* r = PyObject_Repr(o);
  Py_ssize_t n = 0;
  const char* s = r ? PyUnicode_AsUTF8AndSize(r, &n) : nullptr;
  if (s == nullptr) {
    Py_XDECREF(r);
    pass_on_stopping_error();
    PyErr_Clear();
    return std::string("<") + Py_TYPE(o)->tp_name + " object>";
  }
  std::string out(s, static_cast<std::size_t>(n));
  Py_DECREF(r);
  if (n > kMost) {
    std::size_t cut = kMost;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out.resize(cut);
    out += "...";
  }
  return out;
}

inline std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Records a refusal (the first one of a call) and returns false, for
// `return refuse(...)` in a conversion.
inline bool refuse(std::string subject, std::string problem) {
  Refusal& r = call_record().refusal;
  if (!r.set) {
    r = {};
    r.set = true;
    r.subject = std::move(subject);
    r.problem = std::move(problem);
  }
  return false;
}

// A container passes on the refusal of its element at `position`, and names
// the element's role where given ("key", "pivot").
inline bool refused_at(std::size_t position, const char* role = nullptr) {
  Refusal& r = call_record().refusal;
  if (!r.set) refuse("", "is not accepted");
  if (role != nullptr && !r.placed) r.subject = std::string(role) + " " + r.subject;
  r.path = "[" + std::to_string(position) + "]" + r.path;
  r.placed = true;
  return false;
}

// A mapping passes on the refusal of a key or coefficient (no position: the
// subject names it).
inline bool refused_term(const std::string& subject_prefix, const char* suffix = "") {
  Refusal& r = call_record().refusal;
  if (!r.set) refuse("", "is not accepted");
  r.subject = subject_prefix + r.subject + suffix;
  r.placed = true;
  return false;
}

// A container refuses the object itself.
inline bool refuse_container(std::string problem) {
  refuse("", std::move(problem));
  call_record().refusal.placed = true;
  return false;
}
inline bool refuse_container(PyObject* o, const char* expected) {
  return refuse_container(std::string("expected ") + expected + ", got " + type_name(o));
}

constexpr const char* kNotInteger = "is not an integer";
constexpr const char* kTooWide = "does not fit in 32 bits";

}  // namespace ibp_module
