// interp.cpp: the interpreter class Tav: construction, run, get and repr.
#include <new>

#include "binder.h"
#include "boundary.h"
#include "bridge.h"
#include "objects.h"
#include "tav/interpreter.h"

namespace tavexec {
namespace {

using Args = PyObject* const*;

tav::Machine& receiver(PyObject* self) {
  // The machine guards its own table: several threads may use it at once.
  return const_cast<TavObject*>(as_instance<TavObject>(self, ClassId::Tav, "Tav"))->machine;
}

Signature<0> new_sig{"Tav.__new__()", {}};
PyObject* tav_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bind_tuple(new_sig.params(), args, kwargs, nullptr);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_python_error();
    // An empty machine allocates nothing: its table is made on the first bind.
    new (&reinterpret_cast<TavObject*>(self)->machine) tav::Machine();
    return self;
  });
}

void tav_dealloc(PyObject* self) { destroy_instance(self, &TavObject::machine); }

Signature<1> run_sig{"Tav.run()", {"stmts"}};
PyObject* tav_run(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [stmts] = bind(run_sig, args, nargsf, kwnames);
    tav::Machine& machine = receiver(self);
    tav::StatementList list =
        convert_arg("stmts", [&] { return statement_list_from_python(stmts); });
    tav::execute(machine, std::move(list));
    return Py_NewRef(Py_None);
  });
}

Signature<1> get_sig{"Tav.get()", {"ident"}};
PyObject* tav_get(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [ident] = bind(get_sig, args, nargsf, kwnames);
    const tav::Machine& machine = receiver(self);
    // Exact ints and strs are looked up through a view of the object: no copy
    // of the name. Everything else takes the full identifier conversion.
    tav::SharedValue value;
    if (auto view = identifier_view(ident)) {
      value = machine.lookup(*view);
    } else {
      tav::Identifier id = convert_arg("ident", [&] { return identifier_from_python(ident); });
      value = machine.lookup(id);
    }
    return value_to_python(*value).release();
  });
}

PyObject* tav_repr(PyObject* self) {
  return guarded([&] {
    std::string text;
    receiver(self).debug_text(text);
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
        .release();
  });
}

PyMethodDef tav_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_run)),
     METH_FASTCALL | METH_KEYWORDS, "run($self, stmts)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_get)),
     METH_FASTCALL | METH_KEYWORDS, "get($self, ident)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tav_slots[] = {
    {Py_tp_methods, tav_methods},
    {Py_tp_doc, const_cast<char*>("Tav()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tav_new)},
    {Py_tp_repr, reinterpret_cast<void*>(tav_repr)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(tav_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec tav_spec = {"builtins.Tav", sizeof(TavObject), 0, Py_TPFLAGS_DEFAULT, tav_slots};

}  // namespace tavexec
