// binder.h: the argument binder shared by every method of the module. It reads
// the fast-call vector and keyword names without building a tuple or a dict.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "pyref.h"

namespace tavexec {

// The parameters of one method: its full name for messages ("Expr.call()")
// and its parameter names, interned on first use for identity comparison.
// The first `positional` may be given by position, the rest by keyword only;
// the first `required` must be given, the rest are left null when they are not.
struct Params {
  const char* callee;
  const char* const* names;
  std::size_t count;
  PyObject** interned;  // `count` cells, filled on first use
  std::size_t positional;
  std::size_t required;
};

template <std::size_t N, std::size_t Positional = N, std::size_t Required = N>
struct Signature {
  static_assert(Required <= Positional && Positional <= N);
  const char* callee;
  std::array<const char*, N> names;
  std::array<PyObject*, N> interned{};
  Params params() { return Params{callee, names.data(), N, interned.data(), Positional, Required}; }
};

// Fills out[0..count) with borrowed references, or throws PyErrorSet with the
// argument error set.
void bind_fastcall(Params p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out);
// The same rules for a call made with a tuple and a dict (a type's __new__).
void bind_tuple(Params p, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N, std::size_t P, std::size_t R>
std::array<PyObject*, N> bind(Signature<N, P, R>& sig, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  if (P == N && kwnames == nullptr && PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(N))
      [[likely]] {
    // Every argument given by position: nothing to check.
    for (std::size_t i = 0; i < N; ++i) out[i] = args[i];
    return out;
  }
  bind_fastcall(sig.params(), args, nargsf, kwnames, out.data());
  return out;
}

// Rewords the pending conversion error of parameter `name`: an exact TypeError
// becomes "argument 'name': ..." keeping its cause; other errors stay as they are.
void reword_argument_error(const char* name);

// Runs one conversion of parameter `name`, rewording its error on failure.
template <class F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    reword_argument_error(name);
    throw;
  }
}

}  // namespace tavexec
