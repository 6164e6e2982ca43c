// Conversions between Python objects and the boundary types of the solver.
//
// An equation is read from a dict (or another mapping) straight into a flat
// array of terms instead of a tree, and the list of equations of solve_ibps
// into one flat system in field form: same acceptance rules, same refusals
// and the same rendered types as the library's standard list and mapping
// conversions, at a fraction of the cost. Results are built with the garbage
// collector paused, since they are fresh containers of ints that form no
// cycle while they are built and a million new dicts would otherwise
// trigger repeated full collections. Rows share the int objects of recent
// integral indices and coefficients. The pages of the arenas that a
// result's objects need are faulted in ahead by a helper thread. Refused
// values are noted with their place (refusal_record.hpp, refusals.hpp).
//
// Reading and writing check for signals every few hundredths of a second
// (see ibp::Interrupt), so that Ctrl-C stops a long conversion: a handler
// that raises ends it with that exception, and everything it built so far
// is released.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "arena_prefetch.hpp"
#include "field.hpp"
#include "interrupt.hpp"
#include "refusal_record.hpp"
#include "team.hpp"

namespace ibp_module {

// Runs the signal handlers that are due, on a thread that holds the
// interpreter; throws what a handler raised. A result being written has its
// arena allocator put back meanwhile (see ArenaPrefetch).
inline void poll_held(void*) {
  const ArenaPrefetch::Suspension suspension;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// The work counter of the conversions on this thread, which hold the
// interpreter throughout. Signals are handled on the main thread only, so
// other threads never poll.
inline ibp::Interrupt& conversion_ticks() {
  thread_local ibp::Interrupt ticks(_PyOS_IsMainThread() ? &poll_held : nullptr, nullptr);
  return ticks;
}

// Pauses the garbage collector for as long as it lives.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

// A result whose conversion to Python runs with the garbage collector paused.
template <class T>
struct Fresh {
  T value;
};

template <class T>
Fresh<T> fresh(T&& value) {
  return Fresh<T>{std::forward<T>(value)};
}

// Int objects shared while a result is written: a direct-mapped table, so
// that a value seen recently is not allocated again. get() returns a new
// reference, or nullptr with a Python error set.
//
// The table stays small (at most 4096 entries, 64 KB). For integral indices
// the ones worth sharing are the integrals that are no pivot, which are few
// (the master integrals) or, in banded systems, used by neighbouring rows;
// for coefficients, the few values that recur across rows (-1, -2, 1/2 and
// the like). A table sized for every value would cost more native memory
// than the solver's own.
class SharedInts {
 public:
  explicit SharedInts(std::size_t expected) {
    std::size_t size = 1;
    while (size < expected && size < kMaxSlots) size <<= 1;
    slots_.resize(size);
    mask_ = size - 1;
  }
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;
  ~SharedInts() {
    for (const Slot& s : slots_) Py_XDECREF(s.object);
  }

  PyObject* get(std::int32_t value) {
    Slot& s = slots_[(static_cast<std::uint32_t>(value) * 2654435761u) & mask_];
    if (s.object == nullptr || s.value != value) {
      PyObject* fresh = PyLong_FromLong(value);
      if (fresh == nullptr) return nullptr;
      Py_XDECREF(s.object);
      s = {value, fresh};
    }
    Py_INCREF(s.object);
    return s.object;
  }

 private:
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 12;
  struct Slot {
    std::int32_t value = 0;
    PyObject* object = nullptr;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The shared ints of a list of rows: integral indices and coefficients.
struct RowInts {
  explicit RowInts(std::size_t rows) : keys(2 * rows), values(2 * rows) {}

  PyObject* key(std::int32_t index) { return keys.get(index); }
  // Python keeps its own objects for small ints; the table serves the rest.
  PyObject* value(std::int32_t coeff) {
    return coeff <= kSmallInt ? PyLong_FromLong(coeff) : values.get(coeff);
  }

  static constexpr std::int32_t kSmallInt = 256;
  SharedInts keys;
  SharedInts values;
};

}  // namespace ibp_module

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ibp::PlainEquation> {
  using key_conv = make_caster<std::int32_t>;
  using value_conv = make_caster<std::int32_t>;

  // Reads the terms of the mapping `src` in iteration order, calling
  // add(index, coefficient) for each. Returns false, as the standard mapping
  // conversion would, when `src` is no mapping or a key or value is no
  // 32-bit integer.
  template <class Add>
  static bool read_terms(handle src, bool convert, Add add) {
    ibp_module::conversion_ticks().tick(PyDict_Check(src.ptr()) ? 1 + PyDict_GET_SIZE(src.ptr()) : 1);
    if (!object_is_convertible_to_std_map(src, convert)) return ibp_module::refuse_container(src.ptr(), "a dict");
    if (isinstance<dict>(src)) return read_dict(src, convert, add);
    if (!convert) return false;
    auto items = reinterpret_steal<object>(PyMapping_Items(src.ptr()));
    if (!items) throw error_already_set();
    return read_dict(dict(reinterpret_borrow<iterable>(items)), convert, add);
  }

 private:
  // A plain int converts without running any Python code, so it is read in
  // place (up to 3.11 without calling anything); anything else goes through
  // the standard integer conversion.
  static bool exact_int32(PyObject* o, std::int32_t& out) {
#if PY_VERSION_HEX < 0x030C0000
    // An int stores its sign in its size and PyLong_SHIFT bits per digit.
    constexpr Py_ssize_t kMostDigits = (31 + PyLong_SHIFT) / PyLong_SHIFT;
    const Py_ssize_t size = Py_SIZE(o);
    const Py_ssize_t digits = size < 0 ? -size : size;
    if (digits > kMostDigits) return false;
    const digit* d = reinterpret_cast<PyLongObject*>(o)->ob_digit;
    std::int64_t v = 0;
    for (Py_ssize_t i = digits; i-- > 0;) v = (v << PyLong_SHIFT) | static_cast<std::int64_t>(d[i]);
    if (size < 0) v = -v;
#else
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
#endif
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }

  // The refusal of a key or coefficient that is an int beyond 32 bits.
  static bool refuse_plain(PyObject* k, PyObject* v) {
    std::int32_t index = 0;
    if (!exact_int32(k, index)) return ibp_module::refuse("key " + ibp_module::shown(k), ibp_module::kTooWide);
    ibp_module::refuse(ibp_module::shown(v), ibp_module::kTooWide);
    return refused_coefficient(index);
  }
  static bool refused_coefficient(std::int32_t index) {
    return ibp_module::refused_term("coefficient ", (" of key " + std::to_string(index)).c_str());
  }

  template <class Add>
  static bool read_dict(handle d, bool convert, Add& add) {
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
        const object key = reinterpret_borrow<object>(k);
        const object val = reinterpret_borrow<object>(v);
        key_conv kconv;
        value_conv vconv;
        if (!kconv.load(key, convert)) return ibp_module::refused_term("key ");
        index = cast_op<std::int32_t>(kconv);
        if (!vconv.load(val, convert)) return refused_coefficient(index);
        coeff = cast_op<std::int32_t>(vconv);
      }
      add(index, coeff);
    }
    return true;
  }

 public:
#if PY_VERSION_HEX < 0x030C0000
  // Writes the terms of `d` to out[0..room) in field form when `d` is a
  // plain dict whose keys and values are plain ints in 32 bits and has at
  // most `room` terms, and returns their number; otherwise returns
  // kNotPlain. Calls nothing that could run Python code or change an object,
  // so it can run on any thread while the calling thread holds the
  // interpreter.
  static constexpr std::size_t kNotPlain = ~std::size_t{0};
  static std::size_t read_plain_dict(PyObject* d, ibp::Term* out, std::size_t room) {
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
#endif

  bool load(handle src, bool convert) {
    value.terms.clear();
    if (PyDict_Check(src.ptr())) value.terms.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(src.ptr())));
    auto add = [this](std::int32_t index, std::int32_t coeff) { value.terms.push_back({index, coeff}); };
    if (!read_terms(src, convert, add)) return false;
    ibp::sort_plain_terms(value.terms);
    return true;
  }

  // Writes a dict {index: coefficient}; `terms` is any range of terms whose
  // coefficients are plain ints or field elements. key(index) and
  // value(coefficient) give a new reference to the int object of a key or a
  // value (or nullptr with a Python error set).
  template <class Terms, class Key, class Value>
  static handle dict_of(const Terms& terms, Key key, Value value) {
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(terms.size()));
    if (d == nullptr) return handle();
    for (const auto& t : terms) {
      PyObject* k = key(t.index);
      PyObject* v = k ? value(coefficient(t)) : nullptr;
      const bool ok = v != nullptr && PyDict_SetItem(d, k, v) == 0;
      Py_XDECREF(k);
      Py_XDECREF(v);
      if (!ok) {
        Py_DECREF(d);
        return handle();
      }
    }
    return d;
  }

  static handle cast(const ibp::PlainEquation& src, return_value_policy, handle) {
    ibp_module::conversion_ticks().tick(1 + src.terms.size());
    const auto fresh_int = [](long v) { return PyLong_FromLong(v); };
    return dict_of(src.terms, fresh_int, fresh_int);
  }

  PYBIND11_TYPE_CASTER(ibp::PlainEquation,
                       io_name("collections.abc.Mapping", "dict") + const_name("[") + key_conv::name +
                           const_name(", ") + value_conv::name + const_name("]"));

 private:
  static long coefficient(const ibp::PlainTerm& t) { return t.coeff; }
  static long coefficient(const ibp::Term& t) { return t.coeff.value; }
};

// A list of equations read straight into one flat system in field form: the
// same acceptance rules, refusals and rendered type as the standard
// conversion of a list of equations, without an allocation per equation or
// a second copy of the system.
template <>
struct type_caster<ibp::System> {
  using equation_conv = make_caster<ibp::PlainEquation>;

  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return ibp_module::refuse_container(src.ptr(), "a list");
    if (isinstance<sequence>(src)) return read_equations(src, convert);
    if (!convert) return false;
    // A generator or other iterable is exhausted first, as tuple(src) would.
    return read_equations(tuple(reinterpret_borrow<iterable>(src)), convert);
  }

  PYBIND11_TYPE_CASTER(ibp::System, io_name("collections.abc.Sequence", "list") + const_name("[") +
                                        equation_conv::name + const_name("]"));

 private:
  bool read_equations(handle seq, bool convert) {
    value = {};
    const std::size_t terms = dict_terms(seq);
    value.reserve(reinterpret_borrow<sequence>(seq).size(), terms);
    auto add = [this](std::int32_t index, std::int32_t coeff) {
      value.terms.push_back({index, ibp::ModInt(coeff)});
    };
    auto read = [&](handle item) {
      if (!equation_conv::read_terms(item, convert, add)) return ibp_module::refused_at(value.size());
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
    for (auto e = static_cast<Py_ssize_t>(read_plain_dicts(seq, terms)); e < PySequence_Fast_GET_SIZE(seq.ptr());
         ++e)
      if (!read(reinterpret_borrow<object>(PySequence_Fast_GET_ITEM(seq.ptr(), e)))) return false;
    return true;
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
  std::size_t read_plain_dicts(handle seq, std::size_t terms) {
#if PY_VERSION_HEX < 0x030C0000
    constexpr std::size_t kParallelTerms = std::size_t{1} << 16;
    if (terms < kParallelTerms) return 0;
    ibp::Team team(ibp::default_threads());
    const unsigned parts = team.size();
    if (parts < 2) return 0;

    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
    // Run r is the equations [first[r], first[r + 1]), with about
    // terms * r / parts terms before it. Its slot in the flat array is
    // [at[r], at[r + 1]): room for all the terms of its dicts.
    std::vector<std::size_t> first(parts + 1, n);
    std::vector<std::size_t> at(parts + 1, 0);
    std::size_t before = 0;
    {
      first[0] = 0;
      unsigned r = 1;
      for (std::size_t e = 0; e < n; ++e) {
        for (; r < parts && before * parts >= terms * r; ++r) {
          first[r] = e;
          at[r] = before;
        }
        if (PyDict_Check(items[e])) before += static_cast<std::size_t>(PyDict_GET_SIZE(items[e]));
      }
      for (; r <= parts; ++r) at[r] = before;
    }
    // Each thread faults in the pages of its own slot, so that sizing the
    // array and filling it run through resident memory.
    std::vector<ibp::Term>& flat = value.terms;
    flat.reserve(before);
    auto* const storage = reinterpret_cast<unsigned char*>(flat.data());
    team.run([&](unsigned r) {
      ibp::prefault(storage + at[r] * sizeof(ibp::Term), (at[r + 1] - at[r]) * sizeof(ibp::Term));
    });
    flat.resize(before);

    // Each thread writes its run into its slot, noting where each equation
    // ends, up to its first equation that is not plain: ends[r] has an entry
    // for each equation read, the last one the terms written.
    //
    // This goes in rounds of about kRoundTerms terms per thread, and between
    // rounds the calling thread looks for signals. A handler may run Python
    // code, which may change the list: when it has moved or resized its
    // array of items, the runs stop where they are.
    constexpr std::size_t kRoundTerms = std::size_t{1} << 16;
    std::vector<std::vector<std::size_t>> ends(parts);
    std::vector<std::size_t> next(first.begin(), first.end() - 1);  // the next equation of each run
    std::vector<std::uint8_t> halted(parts, 0);
    for (unsigned r = 0; r < parts; ++r) ends[r].reserve(first[r + 1] - first[r]);
    ibp::Interrupt& ticks = ibp_module::conversion_ticks();
    for (;;) {
      team.run([&](unsigned r) {
        ibp::Term* const slot = flat.data() + at[r];
        const std::size_t room = at[r + 1] - at[r];
        std::size_t k = ends[r].empty() ? 0 : ends[r].back();
        const std::size_t until = k + kRoundTerms;
        std::size_t e = next[r];
        for (; e < first[r + 1] && k < until; ++e) {
          const std::size_t m = equation_conv::read_plain_dict(items[e], slot + k, room - k);
          if (m == equation_conv::kNotPlain) {
            halted[r] = 1;
            break;
          }
          k += m;
          ends[r].push_back(k);
        }
        next[r] = e;
      });
      bool more = false;
      for (unsigned r = 0; r < parts; ++r) more |= halted[r] == 0 && next[r] < first[r + 1];
      if (!more) break;
      ticks.tick(kRoundTerms);
      if (PySequence_Fast_ITEMS(seq.ptr()) != items ||
          static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr())) != n)
        break;
    }
    // The runs are joined in order up to the first stop, each moved down
    // over the room its zero terms left unused.
    std::size_t done = 0;
    std::size_t filled = 0;
    for (unsigned r = 0; r < parts && done == first[r]; ++r) {
      const std::size_t used = ends[r].empty() ? 0 : ends[r].back();
      if (at[r] != filled)
        std::copy(flat.begin() + static_cast<std::ptrdiff_t>(at[r]),
                  flat.begin() + static_cast<std::ptrdiff_t>(at[r] + used),
                  flat.begin() + static_cast<std::ptrdiff_t>(filled));
      for (const std::size_t end : ends[r]) value.end_equation_at(filled + end);
      filled += used;
      done += ends[r].size();
    }
    flat.resize(filled);
    return done;
#else
    (void)seq;
    (void)terms;
    return 0;
#endif
  }

  // The number of terms of the dicts in a list or tuple, read without running
  // any Python code, so that the flat array is allocated once at its size.
  static std::size_t dict_terms(handle seq) {
    if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) return 0;
    PyObject* fast = seq.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    std::size_t terms = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyDict_Check(items[i])) terms += static_cast<std::size_t>(PyDict_GET_SIZE(items[i]));
    return terms;
  }
};

// A row of a result: the tuple (pivot, {index: coefficient}).
template <>
struct type_caster<ibp::PivotRow> {
  using pivot_conv = make_caster<std::int32_t>;
  using equation_conv = make_caster<ibp::PlainEquation>;

  // Rows are only ever returned in lists, which share `ints` across rows.
  template <class Terms>
  static handle tuple_of(std::int32_t pivot_index, const Terms& terms, ibp_module::RowInts& ints) {
    PyObject* pivot = ints.key(pivot_index);
    if (pivot == nullptr) return handle();
    PyObject* eq = equation_conv::dict_of(
                       terms, [&](std::int32_t index) { return ints.key(index); },
                       [&](long coeff) { return ints.value(static_cast<std::int32_t>(coeff)); })
                       .ptr();
    if (eq == nullptr) {
      Py_DECREF(pivot);
      return handle();
    }
    PyObject* out = PyTuple_New(2);
    if (out == nullptr) {
      Py_DECREF(pivot);
      Py_DECREF(eq);
      return handle();
    }
    PyTuple_SET_ITEM(out, 0, pivot);
    PyTuple_SET_ITEM(out, 1, eq);
    // The tuple stays tracked by the collector, as the interpreter keeps
    // every tuple that holds a dict: the caller may put any object into the
    // row's dict (which the interpreter then tracks), and a cycle through the
    // row would otherwise never be collected. The dict of ints itself is
    // untracked, as the interpreter leaves it.
    return out;
  }

  PYBIND11_TYPE_CASTER(ibp::PivotRow, const_name("tuple[") + concat(pivot_conv::name, equation_conv::name) +
                                          const_name("]"));
};

// The rows of a result. An integral usually appears in many rows (the
// master integrals in nearly all of them), so its int object is shared.
template <>
struct type_caster<std::vector<ibp::PivotRow>> {
  using row_conv = make_caster<ibp::PivotRow>;

  // The list of `count` rows, the i-th written by write_row(i, ints).
  // size(i) is the number of terms of row i.
  template <class Size, class WriteRow>
  static handle list_of(std::size_t count, Size size, WriteRow write_row) {
    ibp_module::RowInts ints(count);
    // Held by an object, so that a handler that stops the writing releases it.
    object out = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!out) return handle();
    ibp::Interrupt& ticks = ibp_module::conversion_ticks();
    for (std::size_t i = 0; i < count; ++i) {
      ticks.tick(1 + size(i));
      PyObject* row = write_row(i, ints).ptr();
      if (row == nullptr) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row);
    }
    return out.release();
  }

  static handle cast(const std::vector<ibp::PivotRow>& rows, return_value_policy, handle) {
    return list_of(
        rows.size(), [&](std::size_t i) { return rows[i].equation.size(); },
        [&](std::size_t i, ibp_module::RowInts& ints) {
          return row_conv::tuple_of(rows[i].pivot, rows[i].equation, ints);
        });
  }

  PYBIND11_TYPE_CASTER(std::vector<ibp::PivotRow>, io_name("collections.abc.Sequence", "list") +
                                                       const_name("[") + row_conv::name + const_name("]"));
};

// Rows held flat are written as the same list.
template <>
struct type_caster<ibp::FlatRows> {
  using list_conv = make_caster<std::vector<ibp::PivotRow>>;
  using row_conv = make_caster<ibp::PivotRow>;

  static handle cast(const ibp::FlatRows& rows, return_value_policy, handle) {
    return list_conv::list_of(
        rows.size(), [&](std::size_t i) { return rows.rows[i].size(); },
        [&](std::size_t i, ibp_module::RowInts& ints) {
          return row_conv::tuple_of(rows.pivots[i], rows.rows[i], ints);
        });
  }

  PYBIND11_TYPE_CASTER(ibp::FlatRows, list_conv::name);
};

template <class T>
struct type_caster<ibp_module::Fresh<T>> {
  using inner = make_caster<T>;

  // Running out of memory while the result is written raises MemoryError
  // (a failed conversion would otherwise be reported as a TypeError), and
  // the collector runs again afterwards in any case.
  static handle cast(ibp_module::Fresh<T>&& src, return_value_policy policy, handle parent) {
    const ibp_module::GcPause pause;
    const ibp_module::ArenaPrefetch prefetch;
    handle out;
    try {
      out = inner::cast(std::move(src.value), policy, parent);
    } catch (...) {
      // An error_already_set holds its Python error, which is no longer
      // pending; other exceptions may leave one pending (a list that could
      // not be allocated).
      if (PyErr_Occurred()) throw error_already_set();
      throw;
    }
    if (!out && PyErr_Occurred()) throw error_already_set();
    return out;
  }

  PYBIND11_TYPE_CASTER(ibp_module::Fresh<T>, inner::name);
};

}  // namespace detail
}  // namespace pybind11
