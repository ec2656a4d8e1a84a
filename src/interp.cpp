// interp.cpp: the interpreter class Tav: construction, run, get, repr, and its
// part in garbage collection.
#include <new>
#include <unordered_set>
#include <vector>

#include "binder.h"
#include "boundary.h"
#include "bridge.h"
#include "objects.h"
#include "pyfn.h"
#include "tav/interpreter.h"

namespace tavexec {
namespace {

using Args = PyObject* const*;

const tav::Machine& receiver(PyObject* self) {
  return as_instance<TavObject>(self, ClassId::Tav, "Tav")->machine;
}

Signature<0> new_sig{"Tav.__new__()", {}};
PyObject* tav_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bind_tuple(new_sig.params(), args, kwargs, nullptr);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_python_error();
    try {
      new (&reinterpret_cast<TavObject*>(self)->machine) tav::Machine();
    } catch (...) {
      // The machine was not built: free the bare object without running tp_dealloc.
      PyObject_GC_UnTrack(self);
      type->tp_free(self);
      Py_DECREF(type);
      throw;
    }
    return self;
  });
}

void tav_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  destroy_instance(self, &TavObject::machine);
}

// The garbage collector's view of an interpreter: the Python functions its
// variables hold, directly or inside vectors. Each function value holds one
// reference, so each distinct one is visited once, however many variables
// and vectors share it; vectors are walked without recursion, each once.
class FunctionVisit {
 public:
  FunctionVisit(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}

  // Visits what `top` holds; returns the first non-zero result of the visitor.
  int operator()(const tav::Value& top) {
    if (result_ != 0) return result_;
    work_.push_back(&top);
    while (!work_.empty() && result_ == 0) {
      const tav::Value& v = *work_.back();
      work_.pop_back();
      if (v.kind() == tav::ValueKind::Function) {
        if (!seen_.insert(&v).second) continue;
        if (const auto* fn = dynamic_cast<const PyTavFn*>(&v.as_function())) {
          result_ = visit_(fn->function(), arg_);
        }
      } else if (v.kind() == tav::ValueKind::Vector) {
        if (!seen_.insert(&v).second) continue;
        for (const tav::SharedValue& item : v.as_vector()) {
          const tav::ValueKind k = item->kind();
          if (k == tav::ValueKind::Vector || k == tav::ValueKind::Function) work_.push_back(&*item);
        }
      }
    }
    return result_;
  }
  int result() const noexcept { return result_; }

 private:
  visitproc visit_;
  void* arg_;
  int result_ = 0;
  std::vector<const tav::Value*> work_;
  std::unordered_set<const tav::Value*> seen_;
};

int tav_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  FunctionVisit functions(visit, arg);
  try {
    reinterpret_cast<TavObject*>(self)->machine.for_each_value(
        [&](const tav::SharedValue& value) { functions(*value); });
  } catch (...) {
    // Out of memory for the walk: the functions not visited count as held
    // from outside, which keeps them (and this interpreter) alive.
  }
  return functions.result();
}

// Breaks a reference cycle: unbinds every variable.
int tav_clear(PyObject* self) {
  EntryScope entry;  // the references are released at once
  reinterpret_cast<TavObject*>(self)->machine.clear();
  return 0;
}

Signature<1> run_sig{"Tav.run()", {"stmts"}};
PyObject* tav_run(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [stmts] = bind(run_sig, args, nargsf, kwnames);
    const tav::Machine& machine = receiver(self);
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
    {Py_tp_traverse, reinterpret_cast<void*>(tav_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tav_clear)},
    {0, nullptr},
};

}  // namespace

PyType_Spec tav_spec = {"builtins.Tav", sizeof(TavObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                        tav_slots};

}  // namespace tavexec
