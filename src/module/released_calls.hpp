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
#include "released_work.hpp"

namespace ibp_module {

// Runs the signal handlers that are due, on a thread that holds the
// interpreter; throws what a handler raised. A result being written has its
// arena allocator put back meanwhile (see ArenaPrefetch).
inline void poll_held(void*) {
  const ArenaPrefetch::Suspension suspension;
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

// Runs work(interrupt) on native data, with the interpreter released when
// `terms` is large, checking for signals as it goes on the main thread, and
// hands back its result for writing.
template <class Work>
auto native(std::size_t terms, Work work) {
  return native_result(ibp_release::run_released(terms, on_main_thread(), &poll_held, work));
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
