// Running the solver's native work with the interpreter released, and
// looking for signals (Ctrl-C) while native work, reading or writing runs.
//
// Long work checks for signals every few hundredths of a second (see
// ibp::Interrupt), on the main thread only, which is the one that handles
// them: a handler that raises ends the work with that exception, and
// everything built so far is released on the way out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "arena_prefetch.hpp"
#include "blocks.hpp"
#include "field.hpp"
#include "interrupt.hpp"
#include "python_internals.hpp"

namespace ibp_module {

// Runs the signal handlers that are due, on a thread that holds the
// interpreter; throws what a handler raised. A result being written has its
// arena allocator put back meanwhile (see ArenaPrefetch).
inline void poll_held(void*) {
  const ArenaPrefetch::Suspension suspension;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Runs the signal handlers that are due from a thread that released the
// interpreter: takes it back for as long as that takes, and throws what a
// handler raised. The exception carries the Python error through the native
// code (which frees what it holds as it unwinds) to the caller.
inline void poll_released(void*) {
  const pybind11::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// The work counter of the conversions on this thread, which hold the
// interpreter throughout. Other threads than the main one never poll.
inline ibp::Interrupt& conversion_ticks() {
  thread_local ibp::Interrupt ticks(on_main_thread() ? &poll_held : nullptr, nullptr);
  return ticks;
}

// The result of a native call, which the writer (write_results.hpp) turns
// into Python objects with the garbage collector paused.
template <class T>
struct NativeResult {
  T value;
};

template <class T>
NativeResult<T> native_result(T&& value) {
  return NativeResult<T>{std::forward<T>(value)};
}

// Work on at least this many terms runs with the interpreter released: for
// less, letting other threads in would cost more than it gains, since
// taking the interpreter back waits for the thread that holds it to let go.
constexpr std::size_t kReleaseTerms = std::size_t{1} << 14;

// Runs work(interrupt) on native data, with the interpreter released when
// `terms` is large, checking for signals as it goes on the main thread, and
// hands back its result for writing.
template <class Work>
auto native(std::size_t terms, Work work) {
  const bool release = terms >= kReleaseTerms;
  ibp::Interrupt::Poll poll = nullptr;
  if (on_main_thread()) poll = release ? &poll_released : &poll_held;
  ibp::Interrupt interrupt(poll, nullptr);
  if (!release) return native_result(work(&interrupt));
  const pybind11::gil_scoped_release unlocked;
  return native_result(work(&interrupt));
}

// The number of terms of an argument, which decides whether its work
// releases the interpreter.
inline std::size_t terms_of(const ibp::System& system) { return system.terms.size(); }
inline std::size_t terms_of(const std::vector<ibp::PlainEquation>& eqs) {
  std::size_t n = 0;
  for (const ibp::PlainEquation& eq : eqs) n += eq.terms.size();
  return n;
}
inline std::size_t terms_of(const std::vector<ibp::PlainBlock>& blocks) {
  std::size_t n = 0;
  for (const ibp::PlainBlock& block : blocks) n += terms_of(block.second);
  return n;
}
inline std::size_t terms_of(const std::vector<ibp::PlainRow>& rows) {
  std::size_t n = 0;
  for (const ibp::PlainRow& row : rows) n += row.second.terms.size();
  return n;
}

}  // namespace ibp_module
