// binder.cpp: binding of positional and keyword arguments, and their error texts.
#include "binder.h"

#include <cstdio>
#include <string>

#include "boundary.h"
#include "messages.h"

namespace tavexec {
namespace {

[[noreturn]] void too_many(const Params& p, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, msg::kTooManyPositional, p.callee, p.positional, given,
               given == 1 ? "was" : "were");
  throw_python_error();
}

[[noreturn]] void unexpected_keyword(const Params& p, PyObject* key) {
  PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, p.callee, key);
  throw_python_error();
}

[[noreturn]] void multiple_values(const Params& p, std::size_t index) {
  PyErr_Format(PyExc_TypeError, msg::kMultipleValues, p.callee, p.names[index]);
  throw_python_error();
}

// Counts the empty required slots first, since the wording depends on the total: two names read
// 'a' and 'b', three read 'a', 'b', and 'c'. Returns without touching the error state when none is
// empty.
void check_missing(const Params& p, PyObject** out) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < p.required; ++i) missing += out[i] == nullptr;
  if (missing == 0) return;
  char head[256];
  // A head longer than the buffer is cut off, not overrun; the names go into a string and have no
  // such limit.
  std::snprintf(head, sizeof head, msg::kMissingArguments, p.callee, missing,
                missing == 1 ? "argument" : "arguments");
  std::string text = head;
  std::size_t written = 0;
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] != nullptr) continue;
    if (written > 0) {
      if (missing > 2) text += ',';
      text += written + 1 == missing ? " and " : " ";
    }
    text += '\'';
    text += p.names[i];
    text += '\'';
    ++written;
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

// Index of the parameter named `key`, or -1.
Py_ssize_t find_param(const Params& p, PyObject* key) {
  // Compares by identity first, which settles a keyword that is itself interned without comparing
  // text. Each cell is filled when the search first reaches it and keeps its reference for later
  // calls.
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.interned[i] == nullptr) {
      p.interned[i] = PyUnicode_InternFromString(p.names[i]);
      if (p.interned[i] == nullptr) throw_python_error();
    }
    if (p.interned[i] == key) return static_cast<Py_ssize_t>(i);
  }
  // A key from a dict may be something other than a str, and the text comparison below needs a
  // str.
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < p.count; ++i) {
    if (PyUnicode_EqualToUTF8(key, p.names[i])) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

void bind_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
  const Py_ssize_t i = find_param(p, key);
  if (i < 0) unexpected_keyword(p, key);
  // A filled slot means the argument was already given, by position or by an earlier keyword, so
  // the slots must be null before binding starts.
  if (out[i] != nullptr) multiple_values(p, static_cast<std::size_t>(i));
  out[i] = value;
}

}  // namespace

void bind_fastcall(Params p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out) {
  // The raw count can carry the vectorcall offset flag in its top bit, so it is masked before use.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (static_cast<std::size_t>(nargs) > p.positional) too_many(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2,
      // the first keyword's value is args[2].
      bind_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  // Positions fill the slots from the front, so nargs at or above the required count leaves no
  // required slot empty.
  if (static_cast<std::size_t>(nargs) < p.required) check_missing(p, out);
}

void bind_tuple(Params p, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > p.positional) too_many(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(p, key, value, out);
  }
  check_missing(p, out);
}

void reword_argument_error(const char* name) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  // The match is on the exact type: a subclass of TypeError goes back unchanged.
  if (!exc || !Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(exc.release());
    return;
  }
  Ref text = Ref::steal(PyUnicode_FromFormat(msg::kArgumentPrefix, name, exc.get()));
  // If building the new text or exception fails, that failure stays pending in place of the
  // original error.
  if (!text) return;
  Ref reworded = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!reworded) return;
  if (PyObject* cause = PyException_GetCause(exc.get())) {
    PyException_SetCause(reworded.get(), cause);  // steals
  }
  PyErr_SetRaisedException(reworded.release());
}

}  // namespace tavexec
