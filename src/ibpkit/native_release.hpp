// Running ibpkit's native work with the interpreter released, stoppable with
// Ctrl-C, through pybind11 and CPython's stable API only: the native part
// builds and runs on any CPython that pybind11 supports.
//
// Long work counts its steps on an ibp::Interrupt, which every few
// hundredths of a second runs the signal handlers that are due (on the main
// thread, the only one that handles them); a handler that raises ends the
// work with that exception, and what the work holds is freed as it unwinds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "interrupt.hpp"

namespace ibpkit_native {

// True on the interpreter's main thread. Asked first with the interpreter
// held (every call below is), which reads the main thread's id once.
inline bool on_main_thread() {
  static const unsigned long main_thread = pybind11::module_::import("threading")
                                               .attr("main_thread")()
                                               .attr("ident")
                                               .cast<unsigned long>();
  return PyThread_get_thread_ident() == main_thread;
}

// Runs the signal handlers that are due on a thread that holds the
// interpreter; throws what a handler raised.
inline void poll_held(void*) {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// The same from a thread that released the interpreter: takes it back for
// as long as that takes.
inline void poll_released(void*) {
  const pybind11::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Work on at least this many terms runs with the interpreter released: for
// less, letting other threads in would cost more than it gains.
constexpr std::size_t kReleaseTerms = std::size_t{1} << 14;

// work(interrupt) on native data, with the interpreter released when `terms`
// is large, checking for signals as it goes on the main thread.
template <class Work>
auto run_native(std::size_t terms, Work work) {
  const bool release = terms >= kReleaseTerms;
  ibp::Interrupt::Poll poll = nullptr;
  if (on_main_thread()) poll = release ? &poll_released : &poll_held;
  ibp::Interrupt interrupt(poll, nullptr);
  if (!release) return work(&interrupt);
  const pybind11::gil_scoped_release unlocked;
  return work(&interrupt);
}

}  // namespace ibpkit_native
