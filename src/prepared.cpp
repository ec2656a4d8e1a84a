// prepared.cpp: the class Prepared, made by Tav.prepare: a program run for one
// record at a time, each call in a frame of its own over the interpreter's
// bindings, all or nothing, within its budgets (the record loops are in
// records.cpp).
#include "prepared.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrow.h"
#include "binder.h"
#include "boundary.h"
#include "classes.h"
#include "convert.h"
#include "gil.h"
#include "interp.h"
#include "messages.h"
#include "pyfn.h"
#include "records.h"
#include "report.h"
#include "tav/budget.h"
#include "tav/names.h"

namespace tavexec {

// A prepared program: its Python parts, and its C++ state, made with it and
// let go at once in its teardown.
struct PreparedObject {
  PyObject_HEAD
  PyObject* tav;  // the interpreter (held): its bindings are the calls' outer scope
  PyObject* inputs;  // tuples of names (held)
  PyObject* results;
  PyObject* functions;
  PreparedState* state;  // owned
};

namespace {

using Args = PyObject* const*;

PreparedObject* prepared(PyObject* self) { return reinterpret_cast<PreparedObject*>(self); }

Ref name_object(const tav::Identifier& id) {
  if (id.form() == tav::Identifier::Form::U) return checked(PyLong_FromUnsignedLongLong(id.number()));
  const std::string& text = id.text();
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

Ref names_tuple(const std::vector<tav::Identifier>& names) {
  Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name_object(names[i]).release());
  }
  return tuple;
}

// A limit given as None or a positive int: 0 (no limit) for None.
std::uint64_t count_limit(const char* name, PyObject* given) {
  if (given == nullptr || given == Py_None) return 0;
  if (!PyLong_Check(given) || PyBool_Check(given)) {
    PyErr_Format(PyExc_TypeError, msg::kLimitType, name, Py_TYPE(given)->tp_name);
    throw_python_error();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(given, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  if (overflow < 0 || (overflow == 0 && v < 1)) {
    PyErr_Format(PyExc_ValueError, msg::kLimitValue, name, given);
    throw_python_error();
  }
  return overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

double time_limit(PyObject* given) {
  if (given == nullptr || given == Py_None) return 0.0;
  if (PyBool_Check(given) || !(PyLong_Check(given) || PyFloat_Check(given))) {
    PyErr_Format(PyExc_TypeError, msg::kTimeoutType, Py_TYPE(given)->tp_name);
    throw_python_error();
  }
  // An int is read by its value, never through a __float__ of its class; one
  // too large for a double is as many seconds as no clock reaches (as inf).
  double t;
  if (PyLong_Check(given)) {
    t = PyLong_AsDouble(given);
    if (t == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
      PyErr_Clear();
      int overflow = 0;
      static_cast<void>(PyLong_AsLongLongAndOverflow(given, &overflow));
      t = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    }
  } else {
    t = PyFloat_AS_DOUBLE(given);
  }
  if (!(t > 0.0)) {
    PyErr_Format(PyExc_ValueError, msg::kTimeoutValue, given);
    throw_python_error();
  }
  return t;
}

Signature<5, 2, 2> prepare_sig{"Tav.prepare()",
                               {"stmts", "results", "max_steps", "max_size", "timeout"}};

Signature<1> evaluate_sig{"Prepared.evaluate()", {"record"}};
PyObject* prepared_evaluate(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [record] = bind(evaluate_sig, args, nargsf, kwnames);
    Ref keep = Ref::borrow(record);
    try {
      CallScope scope(*prepared(self)->state);
      return call(scope, [&](CallScope& s) { bind_record(s, record); }).release();
    } TAV_ON_FORCED_UNWIND(static_cast<void>(keep.release());)  // the host ends the thread (see HeldRef)
  });
}

PyObject* get_inputs(PyObject* self, void*) { return Py_NewRef(prepared(self)->inputs); }
PyObject* get_results(PyObject* self, void*) { return Py_NewRef(prepared(self)->results); }
PyObject* get_functions(PyObject* self, void*) { return Py_NewRef(prepared(self)->functions); }

// The collector's view of a prepared program: its interpreter, and the
// Python functions its own `fn` statements hold. The flat form's are its own
// copies. A statement of the trees is followed only where the program holds
// it alone: one shared with a Statement object or another program is not
// (its function then only stays alive, as any reference from outside keeps
// it). A walk that runs out of memory stops early, which only keeps objects
// alive too.
int prepared_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  PreparedObject* p = prepared(self);
  Py_VISIT(p->tav);
  const tav::RecordRunner& runner = p->state->runner;
  auto visit_fn = [&](const tav::TavFn* fn) {
    const auto* f = dynamic_cast<const PyTavFn*>(fn);
    return f != nullptr ? visit(f->callable(), arg) : 0;
  };
  if (const tav::FlatProgram* flat = runner.flat()) {
    for (const std::unique_ptr<tav::TavFn>& fn : flat->functions()) {
      if (const int r = visit_fn(fn.get())) return r;
    }
  }
  try {
    std::vector<const tav::StatementList*> work{&runner.program()};
    while (!work.empty()) {
      const tav::StatementList* list = work.back();
      work.pop_back();
      for (const tav::StatementPtr& s : *list) {
        if (s.use_count() != 1) continue;
        if (const auto* fn = std::get_if<tav::Statement::Fn>(&s->node)) {
          if (const int r = visit_fn(fn->function.get())) return r;
        } else if (const auto* branch = std::get_if<tav::Statement::If>(&s->node)) {
          work.push_back(&branch->then);
          work.push_back(&branch->otherwise);
        }
      }
    }
  } catch (...) {
  }
  return 0;
}

// Breaks a reference cycle through a prepared program: its interpreter and
// its statements (with the functions they hold) are let go; the program
// cannot run afterwards.
int prepared_clear(PyObject* self) {
  PreparedObject* p = prepared(self);
  {
    EntryScope entry;
    p->state->runner.clear();  // its frames look up through the interpreter
  }
  Py_CLEAR(p->tav);
  return 0;
}

void prepared_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PreparedObject* p = prepared(self);
  {
    EntryScope entry;
    // Its frames look up through the interpreter: let go first.
    delete std::exchange(p->state, nullptr);
  }
  Py_CLEAR(p->tav);
  Py_CLEAR(p->inputs);
  Py_CLEAR(p->results);
  Py_CLEAR(p->functions);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* prepared_evaluate_many(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return evaluate_records(*prepared(self)->state, args, nargsf, kwnames);
}

PyMethodDef prepared_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepared_evaluate)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate($self, record)\n--\n\n"
     "The results' values for one record (a mapping of names to values), as a tuple."},
    {"evaluate_arrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepared_evaluate_arrow)),
     METH_FASTCALL | METH_KEYWORDS, kEvaluateArrowDoc},
    {"evaluate_many",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepared_evaluate_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_many($self, records, *, faults='raise')\n--\n\n"
     "The results of each record, as a list of tuples: records is an iterable of\n"
     "mappings, or a mapping of names to equal-length sequences (columns)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef prepared_getset[] = {
    {"inputs", get_inputs, nullptr,
     "The names the program reads before binding them, in the order first seen.", nullptr},
    {"results", get_results, nullptr, "The names of the results, in order.", nullptr},
    {"functions", get_functions, nullptr, "The names the program calls, in the order first seen.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot prepared_slots[] = {
    {Py_tp_methods, prepared_methods},
    {Py_tp_getset, prepared_getset},
    {Py_tp_doc, const_cast<char*>("A program prepared by Tav.prepare.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(prepared_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(prepared_clear)},
    {0, nullptr},
};

}  // namespace

PyType_Spec prepared_spec = {"tavexec.Prepared", sizeof(PreparedObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                             prepared_slots};

PyObject* tav_prepare(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [stmts, results, max_steps, max_size, timeout] = bind(prepare_sig, args, nargsf, kwnames);
    tav_machine(self);  // the receiver is a Tav
    tav::StatementList program =
        convert_arg("stmts", [&] { return statement_list_from_python(stmts); });
    std::vector<tav::Identifier> result_names;
    convert_arg("results", [&] {
      if (PyUnicode_Check(results)) raise_str_as_sequence();
      Ref items = checked(PySequence_Fast(results, msg::kResultsNotSequence));
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        // Held: reading a name may run its __index__, which may change the list.
        Ref name = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        result_names.push_back(identifier_from_python(name.get()));
      }
    });
    tav::Limits limits;
    limits.max_steps = count_limit("max_steps", max_steps);
    limits.max_size = count_limit("max_size", max_size);
    limits.timeout = time_limit(timeout);
    tav::ProgramNames names = tav::program_names(program);
    Ref inputs = names_tuple(names.inputs);
    Ref result_tuple = names_tuple(result_names);
    Ref functions = names_tuple(names.functions);

    auto state = std::make_unique<PreparedState>(std::move(program), std::move(result_names),
                                                 tav_machine(self), limits);
    PyTypeObject* tp = class_type(ClassId::Prepared);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) throw_python_error();
    PreparedObject* p = prepared(obj);
    p->state = state.release();
    p->tav = Py_NewRef(self);
    p->inputs = inputs.release();
    p->results = result_tuple.release();
    p->functions = functions.release();
    return obj;
  });
}

PreparedParts prepared_parts(PyObject* obj) {
  const auto* p = as_instance<PreparedObject>(obj, ClassId::Prepared, "Prepared");
  tav::RecordRunner& runner = p->state->runner;
  return {p->tav,           &runner.program(),       runner.flat(),
          &runner.results(), &runner.result_hints(), &runner.used(),
          p->state->limits, PyTuple_GET_SIZE(p->functions) > 0};
}

}  // namespace tavexec
