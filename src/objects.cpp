// objects.cpp: Expr and Statement objects, and the conversions of Python
// arguments into trees, lists of trees and identifiers.
#include "objects.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "boundary.h"
#include "bridge.h"
#include "messages.h"

namespace tavexec {
namespace {

template <class List, class Convert>
List list_from_python(PyObject* obj, Convert convert) {
  if (PyUnicode_Check(obj)) raise_str_as_sequence();
  if (!PySequence_Check(obj)) raise_mismatch(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  List out;
  reserve_reported(out, n);
  Ref it = checked(PyObject_GetIter(obj));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(convert(item.get()));
  if (PyErr_Occurred()) throw_python_error();
  return out;
}

// The dealloc slot of an object made by new_node_object: drops the object's
// link to its block, which frees the block (and the object's memory with it)
// when no tree uses the node any more. While other links remain, dropping
// this one is a count decrement that runs no other code: the entry's scope is
// taken only when the node may go with the object. (Should another thread
// drop the last other link meanwhile, the node's releases are queued.)
template <class Object>
void release_node_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<Object*>(self);
  if (obj->node.use_count() > 1) {
    std::destroy_at(obj);
    Py_DECREF(tp);
    return;
  }
  EntryScope entry;
  auto link = std::move(obj->node);
  std::destroy_at(obj);
  Py_DECREF(tp);
}

// Identifier form U: an int (or an object with __index__) from 0 to 2**64-1.
// Returns false with the error in `error`.
bool identifier_u(PyObject* obj, std::uint64_t& out, Ref& error) {
  Ref index;
  PyObject* number = obj;
  if (!PyLong_Check(obj)) {
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
      error = attempt_error();
      return false;
    }
    number = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(number);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    error = attempt_error();
    return false;
  }
  out = v;
  return true;
}

// Programs name the same variables again and again, mostly through the same
// str objects (a program's constants, a tuple of field names). The identifiers
// of the short names seen last are kept, keyed by the str object (held, so
// its address names it while it is kept): a name seen again is copied, with
// its hash, instead of read as UTF-8 and hashed. Its users hold the
// interpreter lock.
struct StrToIdentifier {
  PyObject* str = nullptr;
  std::optional<tav::Identifier> id;
};
constexpr std::size_t kStrToIdentifierSlots = 256;
constexpr std::size_t kStrToIdentifierText = std::string().capacity();  // no allocation to copy
StrToIdentifier g_str_to_identifier[kStrToIdentifierSlots];

// The slot of an exact str, by its hash (computed once and kept in the str).
StrToIdentifier& str_to_identifier_slot(PyObject* str) noexcept {
  return g_str_to_identifier[static_cast<std::size_t>(PyObject_Hash(str)) % kStrToIdentifierSlots];
}

const tav::Identifier* known_name(PyObject* str) noexcept {
  const StrToIdentifier& m = str_to_identifier_slot(str);
  return m.str == str ? &*m.id : nullptr;
}

// Keeps `id`, the identifier of `str`, when its text is short.
void keep_name(PyObject* str, const tav::Identifier& id) {
  if (id.text_unchecked().size() > kStrToIdentifierText) return;
  StrToIdentifier& m = str_to_identifier_slot(str);
  Py_CLEAR(m.str);  // a dropped exact str runs no Python code
  m.id.emplace(id.copy());
  m.str = Py_NewRef(str);
}

}  // namespace

tav::ExprList expr_list_from_python(PyObject* obj) {
  return list_from_python<tav::ExprList>(obj, expr_from_python);
}

tav::StatementList statement_list_from_python(PyObject* obj) {
  return list_from_python<tav::StatementList>(obj, statement_from_python);
}

tav::Identifier identifier_from_python(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {  // fast path: no error object on success
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return tav::Identifier::u(v);
    }
    PyErr_Clear();
  } else if (PyUnicode_CheckExact(obj)) {  // a str never has an integer value
    if (const tav::Identifier* known = known_name(obj)) return known->copy();
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      tav::Identifier id = tav::Identifier::s(std::string(u, static_cast<std::size_t>(n)));
      keep_name(obj, id);
      return id;
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
    PyErr_Clear();
  }
  Attempt attempts[2] = {{"U", {}}, {"S", {}}};
  std::uint64_t number = 0;
  if (identifier_u(obj, number, attempts[0].error)) return tav::Identifier::u(number);
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return tav::Identifier::s(std::string(u, static_cast<std::size_t>(n)));
    }
    attempts[1].error = attempt_error();
  } else {
    attempts[1].error = mismatch_error(obj, "PyString");
  }
  raise_combined("PyIdentifier", attempts, 2);
}

std::optional<tav::IdentifierView> identifier_view(PyObject* obj) noexcept {
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return tav::IdentifierView::s(std::string_view(u, static_cast<std::size_t>(n)));
    }
  } else if (PyLong_CheckExact(obj)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return tav::IdentifierView::u(v);
    }
  }
  PyErr_Clear();
  return std::nullopt;
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s<unknown>", msg::kNoConstructor);
    } else {
      PyErr_Format(PyExc_TypeError, "%s%U", msg::kNoConstructor, name.get());
    }
    return nullptr;
  });
}

void expr_dealloc(PyObject* self) { release_node_object<ExprObject>(self); }
void statement_dealloc(PyObject* self) { release_node_object<StatementObject>(self); }

}  // namespace tavexec
