// records.cpp: the records of a call or a batch: a mapping's items bound by
// their keys' slots, the sources of a batch (a sequence or an iterable of
// mappings, or columns), and the batch loop.
#include "records.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "binder.h"
#include "boundary.h"
#include "gil.h"
#include "messages.h"
#include "pyfn.h"
#include "report.h"

namespace tavexec {

namespace {

using Args = PyObject* const*;

// Item `i` of the items() list of `mapping`, held: the list may be one that
// items() keeps, changed by a conversion while the pair is used. Anything but
// a pair means the mapping cannot be read as one.
Ref item_pair(PyObject* items, Py_ssize_t i, PyObject* mapping) {
  Ref pair = Ref::borrow(PyList_GET_ITEM(items, i));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    raise_mismatch(mapping, "Mapping");
  }
  return pair;
}

}  // namespace

// Binds the items of a record (a mapping) in the call's scope.
void bind_record(CallScope& scope, PyObject* record) {
  if (PyDict_Check(record)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // The dict is held by the caller; its items are borrowed while no Python
    // code runs between them. Binding an item of an exact str or int key and
    // a plain value runs none; any other may (a conversion hook), so its key
    // and value are held while it is bound.
    for (std::size_t position = 0; PyDict_Next(record, &pos, &key, &value); ++position) {
      if (const KeyCache::Key* k = scope.known(key, position)) {
        if (k->slot == tav::RecordRunner::kNoSlot) continue;
        tav::Value v;
        if (plain_value(value, v)) {
          scope.bind(k->slot, std::move(v));
          continue;
        }
      }
      HeldRef k = Ref::borrow(key), v = Ref::borrow(value);
      scope.bind(k.get(), v.get(), position);
    }
    return;
  }
  // A mapping as Python's own calls tell one (`dict.update`, `**`): it has
  // keys(); a list, a tuple or a str is indexed too, but has none. Its items
  // are read through items().
  const int has_keys = PyMapping_Check(record) ? PyObject_HasAttrStringWithError(record, "keys") : 0;
  if (has_keys < 0) throw_python_error();
  if (has_keys == 0) raise_mismatch(record, "Mapping");
  HeldRef items = checked(PyMapping_Items(record));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    HeldRef pair = item_pair(items.get(), i, record);
    scope.bind(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1),
               static_cast<std::size_t>(i));
  }
}

namespace {

// Prefetches the table of a dict's keys and values (at most 512 bytes of it:
// a key, a hash and a value an item, after the table's head), so that reading
// the dict later finds it in the data cache. A hint only: the table is not
// read here.
void prefetch_table(PyObject* record) noexcept {
  if (!PyDict_CheckExact(record)) return;
  const auto* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(record)->ma_keys);
  const Py_ssize_t bytes = std::min<Py_ssize_t>(64 + 24 * PyDict_GET_SIZE(record), 512);
  for (Py_ssize_t at = 0; at < bytes; at += 64) __builtin_prefetch(table + at);
}

// The records of evaluate_many: an iterable of mappings, or a mapping of
// names to equal-length sequences (columns).
class Records {
 public:
  Records(const tav::RecordRunner& runner, PyObject* records) {
    if (is_columns(records)) {
      // A column's iteration may change the items() list: its length is
      // read again at each step.
      HeldRef items = checked(PyMapping_Items(records));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        HeldRef pair = item_pair(items.get(), i, records);
        HeldRef name = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
        HeldRef column = column_values(name.get(), PyTuple_GET_ITEM(pair.get(), 1));
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(column.get());
        if (i == 0) {
          count_ = length;
          first_ = Ref::borrow(name.get());
        } else if (length != count_) {
          PyErr_Format(PyExc_ValueError, msg::kUnequalColumns, first_.get(), count_, name.get(),
                       length);
          throw_python_error();
        }
        tav::Identifier id = identifier_from_python(name.get());
        const std::uint32_t slot = runner.slot_of(id);
        if (slot == tav::RecordRunner::kNoSlot) continue;  // a name the program does not use
        const bool list = PyList_Check(column.get());
        columns_.push_back({std::move(name), std::move(column), slot, list});
      }
      return;
    }
    if (PyList_CheckExact(records) || PyTuple_CheckExact(records)) {
      // Read by index, as their iterators read them: a list's length is
      // read again at each step (the functions the rules call may change it).
      count_ = PySequence_Fast_GET_SIZE(records);
      sequence_ = Ref::borrow(records);
      return;
    }
    iterator_ = checked(PyObject_GetIter(records));
  }

  // Whether each record binds every slot that is emptied between records:
  // the columns cover them all.
  bool binds_reset(const tav::RecordRunner& runner) const {
    if (sequence_ || iterator_) return false;
    std::vector<std::uint32_t> slots;
    slots.reserve(columns_.size());
    for (const Column& c : columns_) slots.push_back(c.slot);
    return runner.binds_reset(slots);
  }

  // How many records there are likely to be: the columns' length, or that of
  // a list or tuple of records when it began (0: not known).
  Py_ssize_t expected() const noexcept { return count_; }

  // Puts record `index` (of an iterable, the next one) in `record`; false
  // when there is none.
  bool next(Py_ssize_t index, HeldRef& record) {
    if (sequence_) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence_.get());
      if (index >= n) return false;
      PyObject** items = PySequence_Fast_ITEMS(sequence_.get());
      record = Ref::borrow(items[index]);
      // Software prefetch of the records ahead while this one is bound and
      // run: the one after next's object, and the next one's table of keys
      // and values, which its object (prefetched a record ago) points to.
      if (index + 2 < n) __builtin_prefetch(items[index + 2]);
      if (index + 1 < n) prefetch_table(items[index + 1]);
      return true;
    }
    if (!iterator_) return index < count_;
    record = Ref::steal(PyIter_Next(iterator_.get()));
    if (!record && PyErr_Occurred()) throw_python_error();
    return static_cast<bool>(record);
  }
  void bind(CallScope& scope, Py_ssize_t index, PyObject* record) {
    if (sequence_ || iterator_) {
      bind_record(scope, record);
      return;
    }
    for (const Column& c : columns_) {
      PyObject* value;
      if (c.list) {
        // A list may be changed by the functions the rules call: an index
        // is read only while the list still holds it.
        if (index >= PyList_GET_SIZE(c.values.get())) {
          PyErr_Format(PyExc_RuntimeError, msg::kColumnChangedSize, c.name.get());
          throw_python_error();
        }
        value = PyList_GET_ITEM(c.values.get(), index);
      } else {
        value = PyTuple_GET_ITEM(c.values.get(), index);  // a tuple never changes
      }
      tav::Value v;
      if (!plain_value(value, v)) {  // a conversion that may run Python code
        HeldRef held = Ref::borrow(value);
        v = value_from_python_general(held.get());
      }
      scope.bind(c.slot, std::move(v));
    }
  }

 private:
  // A column of a name the program uses.
  struct Column {
    HeldRef name;
    HeldRef values;  // a list or tuple
    std::uint32_t slot;  // of the runner's frames
    bool list;           // a list, else a tuple
  };
  // The values of the column `name`: a sequence that is not a str (as a
  // value's conversion takes a vector), read by index. A str would be split
  // into characters, and a set or a dict read in its iteration order.
  static Ref column_values(PyObject* name, PyObject* column) {
    if (PyUnicode_Check(column) || !PySequence_Check(column)) {
      PyErr_Format(PyExc_TypeError, msg::kColumnNotSequence, name, Py_TYPE(column)->tp_name);
      throw_python_error();
    }
    if (PyList_Check(column) || PyTuple_Check(column)) return Ref::borrow(column);
    return checked(PySequence_List(column));
  }
  static bool is_columns(PyObject* records) {
    if (PyDict_Check(records)) return true;
    if (PyList_Check(records) || PyTuple_Check(records)) return false;
    return PyMapping_Check(records) && PyObject_HasAttrString(records, "keys");
  }
  HeldRef sequence_;  // an exact list or tuple of records
  HeldRef iterator_;  // of any other iterable of records
  std::vector<Column> columns_;
  HeldRef first_;  // the first column's name, for the error of unequal lengths
  Py_ssize_t count_ = 0;
};

// Adds PEP 678's note naming the record to the pending error.
void note_record(Py_ssize_t index) {
  HeldRef exc = Ref::steal(PyErr_GetRaisedException());
  HeldRef note = Ref::steal(PyUnicode_FromFormat(msg::kRecordNote, index));
  if (note) {
    HeldRef done = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
    if (!done) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc.release());
}

// How often a batch checks for signals between records (a power of 2): a
// record that binds a dozen values takes about a microsecond.
constexpr Py_ssize_t kSignalRecords = 256;

Signature<2, 1, 1> many_sig{"Prepared.evaluate_many()", {"records", "faults"}};

}  // namespace

PyObject* evaluate_records(PreparedState& state, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [records_arg, faults_arg] = bind(many_sig, args, nargsf, kwnames);
    bool collect = false;
    if (faults_arg != nullptr) {
      if (!PyUnicode_Check(faults_arg) || (!PyUnicode_EqualToUTF8(faults_arg, "raise") &&
                                           !PyUnicode_EqualToUTF8(faults_arg, "collect"))) {
        PyErr_Format(PyExc_ValueError, msg::kFaultsMode, faults_arg);
        throw_python_error();
      }
      collect = PyUnicode_EqualToUTF8(faults_arg, "collect");
    }
    // Every reference the batch holds is a HeldRef: the thread may be ended
    // at the host's exit inside any record.
    HeldRef keep = Ref::borrow(records_arg);
    Records records(state.runner, records_arg);
    // The list is made at the length expected and filled in place; a record
    // past it is appended, and places left over are cut off at the end. Until
    // it is full the collector does not track it, so that no Python code (a
    // function the rules call, through gc.get_objects) sees its empty places.
    const Py_ssize_t expected = records.expected();
    HeldRef out = checked(PyList_New(expected));
    if (expected > 0) PyObject_GC_UnTrack(out.get());
    // A collected fault is data the caller holds: it writes no report.
    std::optional<QuietFaults> quiet;
    if (collect) quiet.emplace();
    HeldRef record;
    CallScope scope(state);
    // When each record binds every name a reset would empty, no record can
    // see what the one before it bound: the scope is not reset between them.
    const bool reset_between = !records.binds_reset(state.runner);
    Py_ssize_t i = 0;
    try {
      for (; records.next(i, record); ++i) {
        std::exception_ptr failure;
        Ref result;  // released into the list before anything else runs
        // A fault that a callback's interruption caused is never kept as a
        // record's result: the interruption ends the batch.
        const std::uint64_t interrupted = interrupted_calls();
        try {
          result = call(scope, [&](CallScope& s) { records.bind(s, i, record.get()); });
        } catch (...) {
          failure = std::current_exception();
          if (!failure) throw;  // a forced unwind (see unwinding_forced)
        }
        if (reset_between) scope.reset();
        if (failure) {
          set_error_for(std::move(failure));  // a fault is reported and becomes FaultException
          HeldRef exc = Ref::steal(PyErr_GetRaisedException());
          const bool fault = is_fault_exception(exc.get());
          if (!(collect && fault && interrupted_calls() == interrupted)) {
            // Returned as it is: thrown, a FaultException would be taken for
            // one that Python code raised, and resumed.
            PyErr_SetRaisedException(exc.release());
            if (!ends_as_itself(PyErr_Occurred())) note_record(i);
            return static_cast<PyObject*>(nullptr);
          }
          result = std::move(exc);
        }
        if (i < expected) {
          PyList_SET_ITEM(out.get(), i, result.release());
        } else if (PyList_Append(out.get(), result.get()) < 0) {
          throw_python_error();
        }
        // A record that runs no instruction polls no signals of its own: they
        // are checked every kSignalRecords records too. A signal handler's
        // error ends the batch as itself.
        if ((i & (kSignalRecords - 1)) == kSignalRecords - 1) [[unlikely]] check_pending_signals();
      }
    } TAV_ON_FORCED_UNWIND(scope.abandon();)
    if (i < expected) {  // fewer records than the list had when the call began
      for (Py_ssize_t k = i; k < expected; ++k) PyList_SET_ITEM(out.get(), k, Py_NewRef(Py_None));
      if (PyList_SetSlice(out.get(), i, expected, nullptr) < 0) throw_python_error();
    }
    if (expected > 0) PyObject_GC_Track(out.get());
    return out.release();
  });
}

}  // namespace tavexec
