// standard.cpp: Tav.bind_standard, Tav.bind_table and Tav.standard_functions:
// native function values bound in an interpreter. Every argument is checked
// and converted before the first name is bound, so a refused call binds
// nothing.
#include "standard.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "boundary.h"
#include "convert.h"
#include "interp.h"
#include "tav/fault.h"
#include "tav/standard.h"

namespace tavexec {
namespace {

// Binds `fn` to `id` in the interpreter's machine; the value it replaces is
// released after the bind, with no lock of the table held.
void bind_function(tav::Machine& machine, const tav::Identifier& id,
                   std::unique_ptr<tav::TavFn> fn) {
  tav::SharedValue old = machine.bind(id, tav::SharedValue(tav::Value::function(std::move(fn))));
}

// The length is passed because the views given here are slices of a longer signature string, with
// no null byte at their end.
Ref new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

Signature<1, 1, 0> bind_standard_sig{"Tav.bind_standard()", {"names"}};
// Works in two passes: the first resolves each requested name to its registry entry in chosen,
// running any Python code of the iterable, and the second binds. An unknown name late in the list
// therefore leaves the machine untouched.
PyObject* tav_bind_standard(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
  return guarded([&] {
    auto [names] = bind(bind_standard_sig, args, nargsf, kwnames);
    tav::Machine& machine = tav_machine(self);
    std::vector<const tav::StandardFunction*> chosen;
    // Omitted and None both select the whole registry, while an empty iterable selects nothing and
    // binds nothing.
    if (names == nullptr || names == Py_None) {
      for (const tav::StandardFunction& f : tav::standard_functions()) chosen.push_back(&f);
    } else {
      // A str is itself iterable, so without this test "abc" would be looked up as the three names
      // "a", "b" and "c".
      if (PyUnicode_Check(names)) {
        PyErr_SetString(PyExc_TypeError,
                        "names must be an iterable of names of standard functions, not a str");
        throw_python_error();
      }
      Ref iterator = checked(PyObject_GetIter(names));
      while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) {
          PyErr_Format(PyExc_TypeError, "a name of a standard function must be a str, not %.200s",
                       Py_TYPE(item.get())->tp_name);
          throw_python_error();
        }
        Py_ssize_t size = 0;
        // The buffer belongs to the str, so the view made from it is good only while item is held.
        // The explicit size keeps a name with an embedded null whole, so it can't match a shorter
        // one. The call fails for a str with lone surrogates.
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (text == nullptr) throw_python_error();
        const tav::StandardFunction* f =
            tav::find_standard(std::string_view(text, static_cast<std::size_t>(size)));
        if (f == nullptr) {
          PyErr_Format(PyExc_ValueError, "there is no standard function named %R", item.get());
          throw_python_error();
        }
        chosen.push_back(f);
      }
      // PyIter_Next returns null both at the end and when the iterator raises; only the error
      // indicator tells a finished list from a broken one.
      if (PyErr_Occurred()) throw_python_error();
    }
    // A name listed twice is bound twice, the later function value replacing the earlier.
    for (const tav::StandardFunction* f : chosen) {
      bind_function(machine, tav::Identifier::s(f->name), tav::make_standard(*f));
    }
    return Py_NewRef(Py_None);
  });
}

Signature<3, 2, 2> bind_table_sig{"Tav.bind_table()", {"name", "mapping", "default"}};
PyObject* tav_bind_table(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&] {
    auto [name, mapping, fallback] = bind(bind_table_sig, args, nargsf, kwnames);
    tav::Machine& machine = tav_machine(self);
    tav::Identifier id = ident_arg("name", name);
    // An error other than AttributeError raised by the lookup gives -1 and is passed on, not
    // mistaken for a missing attribute.
    const int has_items = PyObject_HasAttrStringWithError(mapping, "items");
    if (has_items < 0) throw_python_error();
    if (has_items == 0) {
      PyErr_Format(PyExc_TypeError, "mapping must be a mapping of keys to values, not %.200s",
                   Py_TYPE(mapping)->tp_name);
      throw_python_error();
    }
    tav::TableEntries entries;
    // A new list, so Python code run by the conversions below can change the mapping without
    // disturbing this loop. It also keeps the borrowed pairs, keys and values alive.
    Ref items = checked(PyMapping_Items(mapping));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    entries.entries.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      // A mapping other than a dict may yield anything from its items(), and the unchecked tuple
      // macros below need a real pair.
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "mapping's items must be pairs of a key and a value");
        throw_python_error();
      }
      PyObject* key_object = PyTuple_GET_ITEM(pair, 0);
      tav::Value key = convert_arg("mapping", [&] { return value_from_python(key_object); });
      // The test looks at the converted value, while the message names the type of the Python
      // object the caller passed.
      if (!tav::is_table_key(key)) {
        PyErr_Format(PyExc_TypeError,
                     "a table's key must be None, a bool, an int, a float or a str, not %.200s",
                     Py_TYPE(key_object)->tp_name);
        throw_python_error();
      }
      tav::Value value =
          convert_arg("mapping", [&] { return value_from_python(PyTuple_GET_ITEM(pair, 1)); });
      entries.entries.emplace_back(tav::SharedValue(std::move(key)),
                                   tav::SharedValue(std::move(value)));
    }
    // Null means the argument was omitted and leaves the fallback unset; an explicit None is
    // converted like any other value.
    if (fallback != nullptr) {
      entries.fallback =
          tav::SharedValue(convert_arg("default", [&] { return value_from_python(fallback); }));
    }
    std::string shown = id.form() == tav::Identifier::Form::S ? id.text()
                                                              : std::to_string(id.number());
    bind_function(machine, id, tav::make_table(std::move(shown), std::move(entries)));
    return Py_NewRef(Py_None);
  });
}

// {name: ((kind, ...), ...)}: each standard function's accepted shapes, one
// tuple of argument kinds per shape, in the registry's order.
PyObject* tav_standard_functions(PyObject*, PyObject*) {
  return guarded([&] {
    Ref result = checked(PyDict_New());
    for (const tav::StandardFunction& f : tav::standard_functions()) {
      Ref shapes = checked(PyList_New(0));
      // Splits on '|' into shapes and each shape on ',' into kinds: "a,b|c" gives (('a', 'b'),
      // ('c',)).
      std::string_view all = f.signatures;
      while (true) {
        const std::size_t bar = all.find('|');
        std::string_view one = all.substr(0, bar);
        Ref kinds = checked(PyList_New(0));
        while (true) {
          const std::size_t comma = one.find(',');
          Ref kind = new_str(one.substr(0, comma));
          if (PyList_Append(kinds.get(), kind.get()) != 0) throw_python_error();
          // Tested after the append, so the last kind is kept, and before remove_prefix, since
          // npos + 1 wraps to 0 and the loop would never advance.
          if (comma == std::string_view::npos) break;
          one.remove_prefix(comma + 1);
        }
        Ref tuple = checked(PyList_AsTuple(kinds.get()));
        if (PyList_Append(shapes.get(), tuple.get()) != 0) throw_python_error();
        if (bar == std::string_view::npos) break;
        all.remove_prefix(bar + 1);
      }
      Ref tuple = checked(PyList_AsTuple(shapes.get()));
      if (PyDict_SetItemString(result.get(), f.name, tuple.get()) != 0) throw_python_error();
    }
    return result.release();
  });
}

}  // namespace tavexec
