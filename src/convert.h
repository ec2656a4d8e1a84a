// convert.h: every conversion between Python objects and the core's data
// (values both ways, identifiers, lists of trees), and the error texts every
// conversion shares (type mismatch, combined extraction error). The node of
// a single Expr or Statement is read in expr.h and statement.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "binder.h"
#include "caches.h"
#include "pyref.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tavexec {

// "'T' object cannot be converted to 'N'" as a TypeError object / raised.
Ref mismatch_error(PyObject* obj, const char* kind);
[[noreturn]] void raise_mismatch(PyObject* obj, const char* kind);

// The combined error of a conversion with several alternatives:
// "failed to extract enum E ('A | B')" and one line per failed alternative.
struct Attempt {
  const char* variant;
  Ref error;
};
[[noreturn]] void raise_combined(const char* enum_name, Attempt* attempts, std::size_t count);

// Raises the TypeError that refuses a str where a sequence of items is expected.
[[noreturn]] void raise_str_as_sequence();

// Reserves room for a sequence's reported length. As for list(), a length
// that cannot be reserved raises MemoryError at once (instead of filling the
// memory item by item before failing).
template <class List>
void reserve_reported(List& list, Py_ssize_t length) {
  if (length <= 0) return;
  try {
    list.reserve(static_cast<std::size_t>(length));
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    PyErr_NoMemory();
    throw_python_error();
  }
}

// True for the errors that end a conversion as themselves instead of being
// reported as one failed alternative: RecursionError and MemoryError.
bool is_resource_error(PyObject* exc);

// Fetches the error of one failed alternative of a conversion; a resource
// error or an interruption (KeyboardInterrupt, SystemExit) is raised again
// instead, ending the whole conversion.
Ref attempt_error();

// Python object -> Tav value, every kind (value_from_python's out-of-line part).
tav::Value value_from_python_general(PyObject* obj);

namespace detail {
// Records carry the same short texts again and again (a tier, a region, a
// currency code), mostly as the same str objects. The String values of the
// short texts converted last are kept by str object (held, so its address
// names it while it is kept): a str seen again shares the value made for it
// instead of copying its text into a new one, and a kept value going back to
// Python is given the str it was made from (the same text, its hash already
// known) instead of a new one. Its users hold the interpreter lock.
struct StrValue {
  PyObject* str = nullptr;
  tav::SharedValue value;  // a String made from `str`
};
inline constexpr std::size_t kStrValueBits = 8;
inline constexpr std::size_t kStrValueSlots = std::size_t{1} << kStrValueBits;
extern StrValue g_str_values[kStrValueSlots];
inline std::size_t address_slot(const void* address) noexcept {
  return static_cast<std::size_t>(address_hash(address) >> (64 - kStrValueBits));
}
// The kept value of `str`, or null. A str is kept in either slot of the pair
// its address picks, so that two texts used together whose addresses pick
// one pair are both kept.
[[gnu::always_inline]] inline const StrValue* kept_value(PyObject* str) noexcept {
  const std::size_t s = address_slot(str);
  if (g_str_values[s].str == str) return &g_str_values[s];
  if (g_str_values[s ^ 1].str == str) return &g_str_values[s ^ 1];
  return nullptr;
}
}  // namespace detail

// The value of a plain object (an exact int, bool, float or str, or None) into
// `out`, converted without running Python code; false, with `out` untouched,
// for any other object. The most common values (a bool, an int of a machine
// word, a str whose value is kept) are made inline.
[[gnu::always_inline]] inline bool plain_value(PyObject* obj, tav::Value& out) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp == &PyLong_Type) {
    auto* n = reinterpret_cast<PyLongObject*>(obj);
    out = PyUnstable_Long_IsCompact(n) ? tav::Value::integer(PyUnstable_Long_CompactValue(n))
                                       : value_from_python_general(obj);
    return true;
  }
  if (tp == &PyBool_Type) {
    out = tav::Value::boolean(obj == Py_True);
    return true;
  }
  if (tp == &PyUnicode_Type) {
    const detail::StrValue* kept = detail::kept_value(obj);
    out = kept != nullptr ? kept->value.value() : value_from_python_general(obj);
    return true;
  }
  if (tp == &PyFloat_Type || obj == Py_None) {
    out = value_from_python_general(obj);
    return true;
  }
  return false;
}
// Python object -> Tav value. Throws PyErrorSet with the combined TypeError
// (or a RecursionError, MemoryError or interruption, which pass unchanged).
inline tav::Value value_from_python(PyObject* obj) {
  tav::Value v;
  if (plain_value(obj, v)) return v;
  return value_from_python_general(obj);
}

// Tav value -> new Python object. A function value raises TypeError; a function
// inside a vector faults.
Ref value_to_python(const tav::Value& value);

// Arguments to trees and identifiers (each throws PyErrorSet with a
// TypeError). Trees come back as shared links to the objects' immutable nodes.
tav::ExprList expr_list_from_python(PyObject* obj);
tav::StatementList statement_list_from_python(PyObject* obj);
tav::Identifier identifier_from_python(PyObject* obj);
// A view of an exact int (0 to 2**64-1) or exact str (strict UTF-8) that
// borrows from `obj`; empty, with no error set, for anything else.
std::optional<tav::IdentifierView> identifier_view(PyObject* obj) noexcept;

// The identifier given as parameter `name`; its error names the parameter.
inline tav::Identifier ident_arg(const char* name, PyObject* obj) {
  return convert_arg(name, [&] { return identifier_from_python(obj); });
}

}  // namespace tavexec
