// Native work with the interpreter released and Ctrl-C polled, through
// pybind11 and CPython's stable API alone: shared by the module's calls and
// by ibpkit's native part, which builds on any CPython that pybind11 supports.
//
// Long work counts its steps on an ibp::Interrupt, which every few
// hundredths of a second runs the signal handlers that are due (on the main
// thread, the only one that handles them); a handler that raises ends the
// work with that exception, and what the work holds is freed as it unwinds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "interrupt.hpp"

namespace ibp_release {

// Runs the signal handlers that are due on a thread that holds the
// interpreter; throws what a handler raised.
inline void poll_held(void*) {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// The same from a thread that released the interpreter: takes it back for
// as long as that takes. The exception carries the Python error through the
// native code (which frees what it holds as it unwinds) to the caller.
inline void poll_released(void*) {
  const pybind11::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// True on the interpreter's main thread, read once from the threading
// module (asked first with the interpreter held, as every call is).
inline bool on_main_thread() {
  static const unsigned long main_thread = pybind11::module_::import("threading")
                                               .attr("main_thread")()
                                               .attr("ident")
                                               .cast<unsigned long>();
  return PyThread_get_thread_ident() == main_thread;
}

// Work on at least this many terms runs with the interpreter released: for
// less, letting other threads in would cost more than it gains, since
// taking the interpreter back waits for the thread that holds it to let go.
constexpr std::size_t kReleaseTerms = std::size_t{1} << 14;

// work(interrupt) on native data, with the interpreter released when `terms`
// is large, checking for signals as it goes when `main` (the main thread):
// through `held` while the interpreter is held, else by taking it back.
template <class Work>
auto run_released(std::size_t terms, bool main, ibp::Interrupt::Poll held, Work work) {
  const bool release = terms >= kReleaseTerms;
  ibp::Interrupt::Poll poll = nullptr;
  if (main) poll = release ? &poll_released : held;
  ibp::Interrupt interrupt(poll, nullptr);
  if (!release) return work(&interrupt);
  const pybind11::gil_scoped_release unlocked;
  return work(&interrupt);
}

}  // namespace ibp_release
