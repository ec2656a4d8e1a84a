// interp.cpp: the interpreter class Tav: construction, run, get, repr, and its
// part in the host's garbage collection.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binder.h"
#include "boundary.h"
#include "classes.h"
#include "convert.h"
#include "interp.h"
#include "prepared.h"
#include "pyfn.h"
#include "standard.h"
#include "statement.h"
#include "tav/fault.h"
#include "tav/interpreter.h"

namespace tavexec {
namespace {

using Args = PyObject* const*;

// The collector's slots receive instances of Tav only.
tav::Machine& own_machine(PyObject* self) noexcept {
  return reinterpret_cast<TavObject*>(self)->machine;
}

// New references to the items of a list, taken at once: what the list holds
// later does not change them. Released last item first, as a tuple's are.
class HeldItems {
 public:
  explicit HeldItems(PyObject* list) : n_(PyList_GET_SIZE(list)) {
    if (n_ > kInline) {
      heap_.reset(new PyObject*[static_cast<std::size_t>(n_)]);
      items_ = heap_.get();
    }
    for (Py_ssize_t i = 0; i < n_; ++i) items_[i] = Py_NewRef(PyList_GET_ITEM(list, i));
  }
  ~HeldItems() {
    for (Py_ssize_t i = n_; i-- > 0;) Py_DECREF(items_[i]);
  }
  HeldItems(const HeldItems&) = delete;
  HeldItems& operator=(const HeldItems&) = delete;

  PyObject* const* items() const noexcept { return items_; }
  Py_ssize_t size() const noexcept { return n_; }
  // Leaves the references held, for a thread that no longer holds the
  // interpreter lock.
  void abandon() noexcept {
    n_ = 0;
    static_cast<void>(heap_.release());
  }

 private:
  static constexpr Py_ssize_t kInline = 64;
  Py_ssize_t n_;
  PyObject* inline_[kInline];
  PyObject** items_ = inline_;
  std::unique_ptr<PyObject*[]> heap_;
};

Signature<0> new_sig{"Tav.__new__()", {}};
PyObject* tav_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bind_tuple(new_sig.params(), args, kwargs, nullptr);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_python_error();
    // An empty machine allocates nothing: its table is made on the first bind.
    // Serialised: the interpreter lock guards it (gil.h says who guards what).
    new (&reinterpret_cast<TavObject*>(self)->machine)
        tav::Machine(tav::Machine::Access::Serialised);
    reinterpret_cast<TavObject*>(self)->names = nullptr;
    return self;
  });
}

}  // namespace

tav::Machine& tav_machine(PyObject* self) {
  return const_cast<TavObject*>(as_instance<TavObject>(self, ClassId::Tav, "Tav"))->machine;
}

// An inline cache of `get`: the entries found for the names it was last given,
// by name object. A name keeps its entry for the machine's life, and a cached
// name is held, so the same str object means the same entry: a hit reads the
// entry without hashing or comparing the name. A slot also keeps the last Number it read
// there with the Python object made for it: while the entry holds that same
// number, `get` returns the same (immutable) int or float again.
// Slots are chosen by the str's own hash.
struct NameToEntry {
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    PyObject* name = nullptr;  // a strong reference, or null
    std::uint32_t index = 0;
    tav::SharedValue value;    // the value `result` was made from (empty: none)
    PyObject* result = nullptr;  // a strong reference, or null
  };
  Slot slots[kSlots];
  NameToEntry() = default;
  NameToEntry(const NameToEntry&) = delete;
  NameToEntry& operator=(const NameToEntry&) = delete;
  ~NameToEntry() {
    for (Slot& s : slots) {
      Py_XDECREF(s.name);
      Py_XDECREF(s.result);
    }
  }
};

namespace {

void tav_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  {
    EntryScope entry;
    delete std::exchange(reinterpret_cast<TavObject*>(self)->names, nullptr);
  }
  destroy_instance(self, &TavObject::machine);
}

// The collector's view of an interpreter: the Python functions its variables
// hold, each function value once however many names and vectors share it.
// Vectors that hold no function are skipped without being walked; the walk
// keeps its own work list, so a value of any depth is safe. A walk that runs
// out of memory stops early: visiting too little only keeps objects alive.
int tav_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  int result = 0;
  try {
    std::unordered_set<const void*> seen;
    std::vector<const tav::SharedValue*> work;
    own_machine(self).for_each_value([&](const tav::SharedValue& bound) {
      if (result != 0 || !bound.holds_function()) return;
      work.push_back(&bound);
      while (!work.empty() && result == 0) {
        const tav::SharedValue& value = *work.back();
        work.pop_back();
        if (!seen.insert(value.cell()).second) continue;
        if (value->kind() == tav::ValueKind::Function) {
          if (auto* fn = dynamic_cast<const PyTavFn*>(&value->as_function())) {
            result = visit(fn->callable(), arg);
          }
          continue;
        }
        for (const tav::SharedValue& item : value->as_vector()) {
          if (item.holds_function()) work.push_back(&item);
        }
      }
    });
  } catch (...) {
  }
  return result;
}

// Breaks a reference cycle through an interpreter: its variables are unbound
// and their values released once no lock of the table is held.
int tav_clear(PyObject* self) {
  EntryScope entry;
  try {
    tav::ValueList released = own_machine(self).unbind_all();
  } catch (...) {
    // Out of memory: the cycle stays, which only keeps it alive.
  }
  return 0;
}

Signature<1> run_sig{"Tav.run()", {"stmts"}};
PyObject* tav_run(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [stmts] = bind(run_sig, args, nargsf, kwnames);
    tav::Machine& machine = tav_machine(self);
    // A tuple of Statements runs as it is (its caller keeps it alive), a list
    // of them from a snapshot of its items, which keeps the statements alive
    // whatever a callback does to the list. Anything else is converted
    // first, with its errors.
    if (PyList_CheckExact(stmts) || PyTuple_CheckExact(stmts)) {
      std::optional<HeldItems> snapshot;
      PyObject* const* items = nullptr;
      Py_ssize_t n = 0;
      if (PyTuple_CheckExact(stmts)) {
        items = &PyTuple_GET_ITEM(stmts, 0);
        n = PyTuple_GET_SIZE(stmts);
      } else {
        items = snapshot.emplace(stmts).items();
        n = snapshot->size();
      }
      PyTypeObject* statement = class_type(ClassId::Statement);
      if (std::all_of(items, items + n, [&](PyObject* o) { return Py_IS_TYPE(o, statement); })) {
        try {
          for (Py_ssize_t i = 0; i < n; ++i) {
            try {
              tav::execute(machine, *reinterpret_cast<const StatementObject*>(items[i])->node);
            } catch (tav::Fault& f) {
              f.prepend({tav::PathStep::at(static_cast<std::uint32_t>(i))});
              throw;
            }
          }
        } TAV_ON_FORCED_UNWIND(
          // The host ends this thread from a callback (see boundary.h) and no
          // longer holds the interpreter lock for it: the snapshot is left alive.
          if (snapshot) snapshot->abandon();)
        return Py_NewRef(Py_None);
      }
    }
    tav::StatementList list =
        convert_arg("stmts", [&] { return statement_list_from_python(stmts); });
    tav::execute(machine, std::move(list));
    return Py_NewRef(Py_None);
  });
}

// `get` of an exact str name through the interpreter's name cache: the new
// reference to return, or null (with no error set) when the cache cannot
// answer and the look-up takes the general path.
PyObject* cached_get(TavObject* tav, PyObject* name) {
  NameToEntry* cache = tav->names;
  if (cache == nullptr) cache = tav->names = new NameToEntry;
  NameToEntry::Slot& slot =
      cache->slots[static_cast<std::size_t>(PyObject_Hash(name)) % NameToEntry::kSlots];
  tav::SharedValue value;
  if (slot.name == name) value = tav->machine.value_at(slot.index);
  if (!value) {
    auto view = identifier_view(name);
    if (!view) return nullptr;
    std::uint32_t index = 0;
    value = tav->machine.lookup(*view, index);  // faults when unbound
    Py_XSETREF(slot.name, Py_NewRef(name));
    slot.index = index;
  }
  if (slot.result != nullptr && value.same_as(slot.value)) return Py_NewRef(slot.result);
  Ref result = value_to_python(*value);
  if (value->kind() == tav::ValueKind::Number) {
    Py_XSETREF(slot.result, Py_NewRef(result.get()));
    slot.value = std::move(value);
  }
  return result.release();
}

Signature<1> get_sig{"Tav.get()", {"ident"}};
PyObject* tav_get(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [ident] = bind(get_sig, args, nargsf, kwnames);
    const tav::Machine& machine = tav_machine(self);
    // Exact strs go through the name cache, exact ints through a view of the
    // object: no copy of the name. Everything else takes the full identifier
    // conversion.
    if (PyUnicode_CheckExact(ident)) {
      if (PyObject* result = cached_get(reinterpret_cast<TavObject*>(self), ident)) return result;
    }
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
    tav_machine(self).debug_text(text);
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
        .release();
  });
}

PyMethodDef tav_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_run)),
     METH_FASTCALL | METH_KEYWORDS, "run($self, stmts)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_get)),
     METH_FASTCALL | METH_KEYWORDS, "get($self, ident)\n--\n\n"},
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_prepare)),
     METH_FASTCALL | METH_KEYWORDS,
     "prepare($self, stmts, results, *, max_steps=None, max_size=None, timeout=None)\n--\n\n"
     "A prepared program: the statements, run for one record at a time in a scope of\n"
     "the call's own over this interpreter's bindings, giving the results' values."},
    {"bind_standard", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_bind_standard)),
     METH_FASTCALL | METH_KEYWORDS,
     "bind_standard($self, names=None)\n--\n\n"
     "Binds the standard functions (all, or those named) in this interpreter."},
    {"bind_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tav_bind_table)),
     METH_FASTCALL | METH_KEYWORDS,
     "bind_table($self, name, mapping, *, default=<none>)\n--\n\n"
     "Binds name to a function that looks its argument up in a constant table."},
    {"standard_functions", tav_standard_functions, METH_NOARGS | METH_STATIC,
     "standard_functions()\n--\n\n"
     "Each standard function's name and the kinds of arguments it accepts."},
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
