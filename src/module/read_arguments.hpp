// The reader: turns the Python arguments of the module's functions into the
// solver's types, and notes where it refuses one (refusal_record.hpp).
//
// An equation is read from a dict (or another mapping) straight into a flat
// array of terms instead of a tree, and the list of equations of solve_ibps
// into one flat system in field form: same acceptance rules, same refusals
// as the library's standard list and mapping conversions, at a fraction of
// the cost. A long list of plain dicts of plain ints is read on several
// threads. Other lists and the pairs of blocks and rows are read element by
// element through their conversions (casters.hpp), which also say which
// element they refused.
//
// Reading checks for signals every few hundredths of a second
// (released_calls.hpp), so that Ctrl-C stops a long read.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "field.hpp"
#include "interrupt.hpp"
#include "python_internals.hpp"
#include "refusal_record.hpp"
#include "released_calls.hpp"
#include "team.hpp"

namespace ibp_module {

namespace py = pybind11;

// Reads a 32-bit integer: an int (or bool, or an int subclass) as it is,
// another object with __index__ through it, and, as pybind11 does, any
// other number through int(). A number that int() does not give exactly
// (Fraction(1, 2), Decimal("2.5"), whose int() truncates) is refused, as a
// float is; integral ones (Fraction(4, 2), Decimal("3")) are read. Apart
// from that refusal, the steps and calls are those of pybind11's own
// integer conversion, except that an interrupt, exit or MemoryError raised
// on the way is passed on instead of becoming a refusal.
inline bool read_int32(PyObject* o, bool convert, std::int32_t& out) {
  const auto refuse_int = [o](const char* problem) { return refuse(shown(o), problem); };
  if (o == nullptr) return false;
  if (PyFloat_Check(o) || (!convert && !PyLong_Check(o) && !PyIndex_Check(o))) return refuse_int(kNotInteger);
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) {
    pass_on_stopping_error();
    PyErr_Clear();
    if (!convert || PyNumber_Check(o) == 0) return refuse_int(kNotInteger);
    const auto whole = py::reinterpret_steal<py::object>(PyNumber_Long(o));
    if (!whole) {
      pass_on_stopping_error();
      PyErr_Clear();
      return refuse_int(PyLong_Check(o) ? kTooWide : kNotInteger);
    }
    if (!PyIndex_Check(o)) {
      // No __index__: a value whose int() is not itself is no integer.
      const int same = PyObject_RichCompareBool(whole.ptr(), o, Py_EQ);
      if (same < 0) {
        pass_on_stopping_error();
        PyErr_Clear();
      }
      if (same != 1) return refuse_int(kNotInteger);
    }
    v = PyLong_AsLong(whole.ptr());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return refuse_int(kTooWide);
    }
  }
  if (v < INT32_MIN || v > INT32_MAX) return refuse_int(kTooWide);
  out = static_cast<std::int32_t>(v);
  return true;
}

inline bool refused_coefficient(std::int32_t index) {
  return refused_term("coefficient ", (" of key " + std::to_string(index)).c_str());
}

// The refusal of a key or coefficient that is an int beyond 32 bits.
inline bool refuse_plain(PyObject* k, PyObject* v) {
  std::int32_t index = 0;
  if (!exact_int32(k, index)) return refuse("key " + shown(k), kTooWide);
  refuse(shown(v), kTooWide);
  return refused_coefficient(index);
}

// Reads the terms of the dict `d` in iteration order, calling
// add(index, coefficient) for each. A plain int is read in place, since it
// converts without running any Python code; anything else goes through
// read_int32.
template <class Add>
bool read_dict(py::handle d, bool convert, Add& add) {
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
    std::int32_t index = 0;
    std::int32_t coeff = 0;
    if (PyLong_CheckExact(k) && PyLong_CheckExact(v)) {
      if (!exact_int32(k, index) || !exact_int32(v, coeff)) return refuse_plain(k, v);
    } else {
      // The dict lends its key and value; a key's __index__ may mutate
      // the dict and drop them, so both are held while they are read.
      const py::object key = py::reinterpret_borrow<py::object>(k);
      const py::object val = py::reinterpret_borrow<py::object>(v);
      if (!read_int32(key.ptr(), convert, index)) return refused_term("key ");
      if (!read_int32(val.ptr(), convert, coeff)) return refused_coefficient(index);
    }
    add(index, coeff);
  }
  return true;
}

// Reads the terms of the mapping `src` in iteration order, calling
// add(index, coefficient) for each. Returns false, as the standard mapping
// conversion would, when `src` is no mapping or a key or value is no
// 32-bit integer.
template <class Add>
bool read_terms(py::handle src, bool convert, Add add) {
  conversion_ticks().tick(PyDict_Check(src.ptr()) ? 1 + PyDict_GET_SIZE(src.ptr()) : 1);
  if (!py::detail::object_is_convertible_to_std_map(src, convert)) return refuse_container(src.ptr(), "a dict");
  if (py::isinstance<py::dict>(src)) return read_dict(src, convert, add);
  if (!convert) return false;
  auto items = py::reinterpret_steal<py::object>(PyMapping_Items(src.ptr()));
  if (!items) throw py::error_already_set();
  return read_dict(py::dict(py::reinterpret_borrow<py::iterable>(items)), convert, add);
}

// Reads one equation of gauss_fwd_elim, gauss_bwd_elim, replace_sint or
// ibps_to_blocks, sorted by index.
inline bool read_equation(py::handle src, bool convert, ibp::PlainEquation& out) {
  out.terms.clear();
  if (PyDict_Check(src.ptr())) out.terms.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(src.ptr())));
  auto add = [&out](std::int32_t index, std::int32_t coeff) { out.terms.push_back({index, coeff}); };
  if (!read_terms(src, convert, add)) return false;
  ibp::sort_plain_terms(out.terms);
  return true;
}

// Writes the terms of `d` to out[0..room) in field form when `d` is a plain
// dict whose keys and values are plain ints in 32 bits and has at most
// `room` terms, and returns their number; otherwise returns kNotPlain.
// Calls nothing that could run Python code or change an object, so it can
// run on any thread while the calling thread holds the interpreter.
constexpr std::size_t kNotPlain = ~std::size_t{0};
inline std::size_t read_plain_dict(PyObject* d, ibp::Term* out, std::size_t room) {
  if (!PyDict_CheckExact(d) || static_cast<std::size_t>(PyDict_GET_SIZE(d)) > room) return kNotPlain;
  std::size_t n = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    std::int32_t index = 0;
    std::int32_t coeff = 0;
    if (n == room || !PyLong_CheckExact(k) || !PyLong_CheckExact(v) || !exact_int32(k, index) ||
        !exact_int32(v, coeff))
      return kNotPlain;
    out[n++] = {index, ibp::ModInt(coeff)};
  }
  return static_cast<std::size_t>(ibp::finish_field_terms(out, out + n) - out);
}

// The runs of equations that read_plain_dicts reads on several threads.
// Run r is the equations [first[r], first[r + 1]), with about
// terms * r / parts terms before it. Its slot in the flat array is
// [at[r], at[r + 1]): room for all the terms of its dicts. ends[r] has an
// entry for each equation read, where it ends in the slot; next[r] is the
// next equation to read, and halted[r] is set once an equation that is not
// plain stopped the run.
struct PlainRuns {
  PyObject** items;
  std::size_t n;
  std::vector<std::size_t> first;
  std::vector<std::size_t> at;
  std::vector<std::vector<std::size_t>> ends;
  std::vector<std::size_t> next;
  std::vector<std::uint8_t> halted;
};

// Splits the `n` items of `items` into `parts` runs of about the same
// number of terms.
inline PlainRuns plan_runs(PyObject** items, std::size_t n, std::size_t terms, unsigned parts) {
  PlainRuns runs{items, n, std::vector<std::size_t>(parts + 1, n), std::vector<std::size_t>(parts + 1, 0),
                 std::vector<std::vector<std::size_t>>(parts), {}, std::vector<std::uint8_t>(parts, 0)};
  std::size_t before = 0;
  runs.first[0] = 0;
  unsigned r = 1;
  for (std::size_t e = 0; e < n; ++e) {
    for (; r < parts && before * parts >= terms * r; ++r) {
      runs.first[r] = e;
      runs.at[r] = before;
    }
    if (PyDict_Check(items[e])) before += static_cast<std::size_t>(PyDict_GET_SIZE(items[e]));
  }
  for (; r <= parts; ++r) runs.at[r] = before;
  runs.next.assign(runs.first.begin(), runs.first.end() - 1);
  for (unsigned p = 0; p < parts; ++p) runs.ends[p].reserve(runs.first[p + 1] - runs.first[p]);
  return runs;
}

// Sizes the flat array for all the runs' slots. Each thread faults in the
// pages of its own slot first, so that sizing the array and filling it run
// through resident memory.
inline void make_slots(ibp::Team& team, const PlainRuns& runs, std::vector<ibp::Term>& flat) {
  const std::size_t total = runs.at.back();
  flat.reserve(total);
  auto* const storage = reinterpret_cast<unsigned char*>(flat.data());
  team.run([&](unsigned r) {
    ibp::prefault(storage + runs.at[r] * sizeof(ibp::Term), (runs.at[r + 1] - runs.at[r]) * sizeof(ibp::Term));
  });
  flat.resize(total);
}

// Each thread writes its run into its slot, up to its first equation that
// is not plain. This goes in rounds of about kRoundTerms terms per thread,
// and between rounds the calling thread looks for signals. A handler may run
// Python code, which may change the list `seq`: when it has moved or resized
// its array of items, the runs stop where they are.
inline void fill_slots(ibp::Team& team, PyObject* seq, PlainRuns& runs, std::vector<ibp::Term>& flat) {
  constexpr std::size_t kRoundTerms = std::size_t{1} << 16;
  const unsigned parts = team.size();
  ibp::Interrupt& ticks = conversion_ticks();
  for (;;) {
    team.run([&](unsigned r) {
      ibp::Term* const slot = flat.data() + runs.at[r];
      const std::size_t room = runs.at[r + 1] - runs.at[r];
      std::vector<std::size_t>& ends = runs.ends[r];
      std::size_t k = ends.empty() ? 0 : ends.back();
      const std::size_t until = k + kRoundTerms;
      std::size_t e = runs.next[r];
      for (; e < runs.first[r + 1] && k < until; ++e) {
        const std::size_t m = read_plain_dict(runs.items[e], slot + k, room - k);
        if (m == kNotPlain) {
          runs.halted[r] = 1;
          break;
        }
        k += m;
        ends.push_back(k);
      }
      runs.next[r] = e;
    });
    bool more = false;
    for (unsigned r = 0; r < parts; ++r) more |= runs.halted[r] == 0 && runs.next[r] < runs.first[r + 1];
    if (!more) return;
    ticks.tick(kRoundTerms);
    if (PySequence_Fast_ITEMS(seq) != runs.items || static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)) != runs.n)
      return;
  }
}

// Joins the runs in order up to the first stop, each moved down over the
// room its zero terms left unused, and closes their equations in `value`.
// Returns how many equations that is.
inline std::size_t join_runs(const PlainRuns& runs, ibp::System& value) {
  std::vector<ibp::Term>& flat = value.terms;
  std::size_t done = 0;
  std::size_t filled = 0;
  for (std::size_t r = 0; r < runs.ends.size() && done == runs.first[r]; ++r) {
    const std::size_t used = runs.ends[r].empty() ? 0 : runs.ends[r].back();
    if (runs.at[r] != filled)
      std::copy(flat.begin() + static_cast<std::ptrdiff_t>(runs.at[r]),
                flat.begin() + static_cast<std::ptrdiff_t>(runs.at[r] + used),
                flat.begin() + static_cast<std::ptrdiff_t>(filled));
    for (const std::size_t end : runs.ends[r]) value.end_equation_at(filled + end);
    filled += used;
    done += runs.ends[r].size();
  }
  flat.resize(filled);
  return done;
}

// A long list or tuple `seq` of plain dicts of plain ints is read on
// several threads. Reading those runs no Python code, so nothing the
// threads read can change while they read it (the calling thread holds the
// interpreter throughout). Each thread takes a run of equations of about
// the same number of terms and stops at the first that is not plain.
// Returns how many equations from the first on are now in `value`: those
// up to the first stop. The rest are read one by one as usual, which also
// gives any refusal and sees whatever the caller's code run on the way
// changes.
inline std::size_t read_plain_dicts(py::handle seq, std::size_t terms, ibp::System& value) {
  constexpr std::size_t kParallelTerms = std::size_t{1} << 16;
  if (terms < kParallelTerms) return 0;
  ibp::Team team(ibp::default_threads());
  const unsigned parts = team.size();
  if (parts < 2) return 0;
  PlainRuns runs = plan_runs(PySequence_Fast_ITEMS(seq.ptr()),
                             static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr())), terms, parts);
  make_slots(team, runs, value.terms);
  fill_slots(team, seq.ptr(), runs, value.terms);
  return join_runs(runs, value);
}

// The number of terms of the dicts in a list or tuple, read without running
// any Python code, so that the flat array is allocated once at its size.
inline std::size_t dict_terms(py::handle seq) {
  if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) return 0;
  PyObject* fast = seq.ptr();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::size_t terms = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyDict_Check(items[i])) terms += static_cast<std::size_t>(PyDict_GET_SIZE(items[i]));
  return terms;
}

// Reads the sequence `seq` of equations into `value`, in field form.
inline bool read_equations(py::handle seq, bool convert, ibp::System& value) {
  value = {};
  const std::size_t terms = dict_terms(seq);
  value.reserve(py::reinterpret_borrow<py::sequence>(seq).size(), terms);
  auto add = [&value](std::int32_t index, std::int32_t coeff) {
    value.terms.push_back({index, ibp::ModInt(coeff)});
  };
  auto read = [&](py::handle item) {
    if (!read_terms(item, convert, add)) return refused_at(value.size());
    ibp::end_field_equation(value);
    return true;
  };
  if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) {
    for (const auto& item : seq)
      if (!read(item)) return false;
    return true;
  }
  // As the list's own iterator does: item by item while the index is
  // below the current size (code run by a conversion may change the list),
  // each item held while it is read.
  for (auto e = static_cast<Py_ssize_t>(read_plain_dicts(seq, terms, value)); e < PySequence_Fast_GET_SIZE(seq.ptr());
       ++e)
    if (!read(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), e)))) return false;
  return true;
}

// Reads the list of equations of solve_ibps straight into one flat system
// in field form: the same acceptance rules and refusals as the standard
// conversion of a list of equations, without an allocation per equation or
// a second copy of the system.
inline bool read_system(py::handle src, bool convert, ibp::System& value) {
  if (!py::detail::object_is_convertible_to_std_vector(src)) return refuse_container(src.ptr(), "a list");
  if (py::isinstance<py::sequence>(src)) return read_equations(src, convert, value);
  if (!convert) return false;
  // A generator or other iterable is exhausted first, as tuple(src) would.
  return read_equations(py::tuple(py::reinterpret_borrow<py::iterable>(src)), convert, value);
}

// Reads the elements of the sequence `seq` into `out` through their
// conversions, noting the position of a refused one.
template <class Vector>
bool read_elements(py::handle seq, bool convert, Vector& out) {
  using Element = typename Vector::value_type;
  auto s = py::reinterpret_borrow<py::sequence>(seq);
  out.clear();
  out.reserve(s.size());
  for (const auto& it : seq) {
    py::detail::make_caster<Element> conv;
    if (!conv.load(it, convert)) return refused_at(out.size());
    out.push_back(py::detail::cast_op<Element&&>(std::move(conv)));
  }
  return true;
}

// Reads a list of equations, blocks or rows as pybind11's list conversion
// does, also saying which element it refused.
template <class Vector>
bool read_list(py::handle src, bool convert, Vector& out) {
  if (!py::detail::object_is_convertible_to_std_vector(src)) return refuse_container(src.ptr(), "a list");
  if (py::isinstance<py::sequence>(src)) return read_elements(src, convert, out);
  if (!convert) return false;
  // As tuple(src) would: a generator is exhausted first.
  return read_elements(py::tuple(py::reinterpret_borrow<py::iterable>(src)), convert, out);
}

// Reads a pair (pivot, second) of a block or row through the conversions
// `pivot` and `second`, as pybind11's pair conversion does, also saying
// which item it refused.
template <class PivotConv, class SecondConv>
bool read_pair(py::handle src, bool convert, PivotConv& pivot, SecondConv& second) {
  if (!py::isinstance<py::sequence>(src)) return refuse_container(src.ptr(), "a pair (pivot, ...)");
  const auto seq = py::reinterpret_borrow<py::sequence>(src);
  const std::size_t size = seq.size();
  if (size != 2)
    return refuse_container("expected a pair (pivot, ...), got " + type_name(src.ptr()) + " of " +
                            std::to_string(size) + " items");
  if (!pivot.load(seq[0], convert)) return refused_at(0, "pivot");
  if (!second.load(seq[1], convert)) return refused_at(1);
  return true;
}

}  // namespace ibp_module
