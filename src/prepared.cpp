// prepared.cpp: the class Prepared, made by Tav.prepare: a program run for one
// record at a time, each call in a scope of its own over the interpreter's
// bindings, all or nothing, within its budgets; and the record loops.
#include "prepared.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
#include "report.h"
#include "tav/budget.h"
#include "tav/flat.h"
#include "tav/interpreter.h"
#include "tav/names.h"
#include "tav/stack_guard.h"

namespace tavexec {

// A prepared program. The interpreter lock guards it (gil.h): calls from
// several threads each take a frame (or a scope) of their own.
struct PreparedObject {
  PyObject_HEAD
  PyObject* tav;  // the interpreter (held): its bindings are the calls' outer scope
  tav::StatementList program;
  // The program's flat form, or null when it stays with the tree walker (a
  // tree that shares its parts so much that its flat form would be too large).
  std::unique_ptr<tav::FlatProgram> flat;
  std::vector<tav::Identifier> result_names;
  PyObject* inputs;     // tuples of names (held)
  PyObject* results;
  PyObject* functions;
  std::vector<tav::SlotHint> result_hints;
  // The names a record's value can matter for: the inputs, the functions and
  // the results. A record's other keys are not bound, and their values are
  // not converted.
  tav::NameSet used;
  tav::Limits limits;
  // Frames (or, for the walker, scopes) left by earlier calls, emptied. A
  // scope keeps its names' entries, so the trees' hints stay valid from one
  // call to the next.
  std::vector<std::unique_ptr<tav::SharedValue[]>> frames;
  std::vector<std::unique_ptr<tav::Machine>> scopes;
  // The identifiers of the records' keys seen last, by key object (exact str
  // or int, held), each with its slot in the flat program's frames or the
  // hint of its entry in the scopes.
  struct Key {
    PyObject* key = nullptr;
    std::optional<tav::Identifier> id;
    tav::SlotHint hint;
    std::uint32_t slot = tav::FlatProgram::kNoSlot;
    bool used = false;
  };
  static constexpr int kKeyBits = 6;
  static constexpr std::size_t kKeys = std::size_t{1} << kKeyBits;
  // The places after a key's own that may hold it: a key found in none of
  // them takes the one at its place, and the key held there is made again
  // when next seen.
  static constexpr std::size_t kKeyProbes = 8;
  Key* keys;  // kKeys slots, made with the object
  // By a key's position in the last record, the cache slot that key had (a
  // monomorphic inline cache per position): records of one source list their
  // keys in one order, so the key at a position is most often the one there
  // last time. The guess is checked against the key before it is used.
  std::uint8_t places[kKeys] = {};

  // The cache slot of `key`: the one that holds it, else one to fill (an
  // empty one near its place, or the one at its place).
  Key& key_slot(PyObject* key, std::size_t position) noexcept {
    if (position < kKeys) {
      Key& guess = keys[places[position]];
      if (guess.key == key) return guess;
    }
    const auto place = static_cast<std::size_t>(detail::address_hash(key) >> (64 - kKeyBits));
    std::size_t chosen = place;
    for (std::size_t i = 0; i < kKeyProbes; ++i) {
      const std::size_t at = (place + i) % kKeys;
      if (keys[at].key == key || keys[at].key == nullptr) {
        chosen = at;
        break;
      }
    }
    if (position < kKeys) places[position] = static_cast<std::uint8_t>(chosen);
    return keys[chosen];
  }
};

namespace {

using Args = PyObject* const*;

// Scopes kept for reuse; more calls at once than this make and drop their own.
constexpr std::size_t kKeptScopes = 16;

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

// The bindings of a call (or of one record after another): a frame of the
// flat program (or a scope, for the walker) taken from the program's kept
// ones, or made, and given back emptied. The caller holds the interpreter
// lock throughout.
class CallScope {
 public:
  explicit CallScope(PreparedObject* p) : p_(p) {
    if (p->flat) {
      frame_ = take(p->frames, [&] { return p->flat->new_frame(); });
    } else {
      scope_ = take(p->scopes, [&] {
        return std::make_unique<tav::Machine>(tav::Machine::Access::Serialised,
                                              tav_machine(p->tav));
      });
    }
  }
  ~CallScope() {
    // A release may run host code, which may make calls of its own: the
    // frame is not among the kept ones until it is empty.
    empty();
    if (frame_) {
      p_->flat->forget_outer(frame_.get());
      keep(p_->frames, std::move(frame_));
    } else if (scope_) {
      keep(p_->scopes, std::move(scope_));
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Drops the bindings the next record could see, for the next record.
  void reset() {
    if (frame_) {
      p_->flat->reset(frame_.get());
    } else if (scope_) {
      scope_->unbind_each();
    }
  }
  // Drops every binding, for a scope kept for later calls.
  void empty() {
    if (frame_) {
      p_->flat->empty(frame_.get());
    } else if (scope_) {
      scope_->unbind_each();
    }
  }

  // The cache entry of a record's key that is an exact str or int (found
  // without running Python code, its identifier not made again, its slot or
  // hint known), else null.
  [[gnu::always_inline]] const PreparedObject::Key* known(PyObject* key, std::size_t position) {
    // Most often the key the last record had at this position (the cache
    // holds exact str and int keys only).
    if (position < PreparedObject::kKeys) {
      const PreparedObject::Key& guess = p_->keys[p_->places[position]];
      if (guess.key == key) return &guess;
    }
    if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) return nullptr;
    return &cached(key, position);
  }
  // Binds the name of cache entry `k`, one the program uses, to `v`.
  [[gnu::always_inline]] void bind(const PreparedObject::Key& k, tav::Value v) {
    bind(*k.id, k.hint, k.slot, std::move(v));
  }
  // Binds the name `key` to the value of `value`, when the program uses the
  // name. Converting the value may run Python code (another call may then
  // use the key cache): what the bind needs of the cache is read again after.
  void bind(PyObject* key, PyObject* value, std::size_t position) {
    if (const PreparedObject::Key* k = known(key, position)) {
      if (!k->used) return;
      tav::Value v = value_from_python(value);
      bind(*known(key, position), std::move(v));
      return;
    }
    tav::Identifier id = identifier_from_python(key);
    if (!p_->used.contains(id)) return;
    const std::uint32_t slot = frame_ ? p_->flat->slot_of(id) : tav::FlatProgram::kNoSlot;
    bind(id, tav::SlotHint{}, slot, value_from_python(value));
  }
  // Binds a name the program uses (`slot` in the frame, or `id` with its hint
  // in the scope) to `v`.
  [[gnu::always_inline]] void bind(const tav::Identifier& id, const tav::SlotHint& hint,
                                   std::uint32_t slot, tav::Value v) {
    if (frame_) {
      frame_[slot].assign(std::move(v));
    } else {
      tav::SharedValue old = scope_->bind(id, hint, tav::SharedValue(std::move(v)));
    }
  }

  // The budgets of a call, when the program has any: from before the record
  // is bound (its values count against max_size as they are converted, and
  // their conversion against the time) to the end of the run. Started and
  // ended out of line, so that the bind and the run stay one inlined path;
  // a call that fails ends them when its failure leaves the call.
  void start_budget() {
    if (limited_) [[unlikely]] begin_limits();
  }
  void end_budget() noexcept {
    if (budget_on_) [[unlikely]] end_limits();
  }
  // Runs the program.
  void run() {
    if (frame_) {
      p_->flat->run(frame_.get());
    } else {
      tav::execute(*scope_, p_->program);
    }
  }

  // The results of the call, as a tuple.
  Ref results() {
    const auto n = static_cast<Py_ssize_t>(p_->result_names.size());
    Ref out = checked(PyTuple_New(n));
    // A tuple of plain objects only (str, int, float, bool, None: every
    // value's but a vector's) is in no cycle: the collector need not follow
    // it (as CPython's own collector decides for such tuples).
    bool atomic = true;
    const auto put = [&](Py_ssize_t i, const tav::Value& value) {
      PyTuple_SET_ITEM(out.get(), i, value_to_python(value).release());
      atomic = atomic && value.kind() != tav::ValueKind::Vector;  // a vector's is a list
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (frame_) {
        if (const tav::SharedValue& held = p_->flat->bound_result(frame_.get(), k)) {
          put(i, *held);
          continue;
        }
      }
      const tav::SharedValue value = frame_ ? p_->flat->result(frame_.get(), k)
                                            : scope_->lookup(p_->result_names[k], p_->result_hints[k]);
      put(i, *value);
    }
    if (atomic) PyObject_GC_UnTrack(out.get());
    return out;
  }

  // For a thread the host ends: the bindings and their values are left alive.
  void abandon() noexcept {
    end_budget();  // only thread-locals to restore
    static_cast<void>(frame_.release());
    static_cast<void>(scope_.release());
  }

 private:
  template <class T, class Make>
  static T take(std::vector<T>& kept, Make make) {
    if (kept.empty()) return make();
    T t = std::move(kept.back());
    kept.pop_back();
    return t;
  }
  template <class T>
  static void keep(std::vector<T>& kept, T t) {
    if (kept.size() >= kKeptScopes) return;
    try {
      kept.push_back(std::move(t));
    } catch (...) {
    }
  }
  // The cache entry of an exact str or int key, filled when it held another.
  [[gnu::always_inline]] const PreparedObject::Key& cached(PyObject* key, std::size_t position) {
    PreparedObject::Key& k = p_->key_slot(key, position);
    if (k.key != key) {
      tav::Identifier id = identifier_from_python(key);  // an exact str or int: no code runs
      Py_XSETREF(k.key, Py_NewRef(key));
      k.used = p_->used.contains(id);
      k.slot = p_->flat && k.used ? p_->flat->slot_of(id) : tav::FlatProgram::kNoSlot;
      k.id.emplace(std::move(id));
      k.hint.store(0);
    }
    return k;
  }

  [[gnu::noinline]] void begin_limits() {
    new (&budget_) tav::BudgetScope(p_->limits);
    budget_on_ = true;
  }
  [[gnu::noinline]] void end_limits() noexcept {
    budget_on_ = false;
    std::destroy_at(std::launder(reinterpret_cast<tav::BudgetScope*>(&budget_)));
  }

  PreparedObject* p_;
  const bool limited_ = p_->limits.any();  // whether a call runs within budgets
  bool budget_on_ = false;
  alignas(tav::BudgetScope) unsigned char budget_[sizeof(tav::BudgetScope)];
  std::unique_ptr<tav::SharedValue[]> frame_;
  std::unique_ptr<tav::Machine> scope_;
};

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
      if (const PreparedObject::Key* k = scope.known(key, position)) {
        if (!k->used) continue;
        tav::Value v;
        if (plain_value(value, v)) {
          scope.bind(*k, std::move(v));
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

// One call in `scope` (empty): binds the record's values (by `bind`), runs
// the program within its budgets, and reads the results. The caller empties
// the scope after it.
template <class Bind>
Ref call(CallScope& scope, Bind&& bind) {
  try {
    scope.start_budget();
    bind(scope);
    scope.run();
    scope.end_budget();
    return scope.results();
  } catch (...) {
    if (unwinding_forced()) {  // a thread the host ends: nothing may be released
      scope.abandon();
      throw;
    }
    scope.end_budget();
    throw;
  }
}

Signature<5, 2, 2> prepare_sig{"Tav.prepare()",
                               {"stmts", "results", "max_steps", "max_size", "timeout"}};

Signature<1> evaluate_sig{"Prepared.evaluate()", {"record"}};
PyObject* prepared_evaluate(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [record] = bind(evaluate_sig, args, nargsf, kwnames);
    Ref keep = Ref::borrow(record);
    try {
      PreparedObject* p = prepared(self);
      CallScope scope(p);
      return call(scope, [&](CallScope& s) { bind_record(s, record); }).release();
    } TAV_ON_FORCED_UNWIND(static_cast<void>(keep.release());)  // the host ends the thread (see HeldRef)
  });
}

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
  Records(PreparedObject* p, PyObject* records) {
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
        if (!p->used.contains(id)) continue;  // the column of a name the program does not use
        const std::uint32_t slot = p->flat ? p->flat->slot_of(id) : tav::FlatProgram::kNoSlot;
        const bool list = PyList_Check(column.get());
        columns_.push_back({std::move(name), std::move(column), std::move(id), {}, slot, list});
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

  // Whether each record binds every slot of the flat program's frame that
  // is emptied between records: the columns cover them all.
  bool binds_reset(const PreparedObject* p) const {
    if (sequence_ || iterator_ || !p->flat) return false;
    std::vector<bool> covered(p->flat->reset_size());
    for (const Column& c : columns_) {
      if (c.slot < covered.size()) covered[c.slot] = true;
    }
    return std::all_of(covered.begin(), covered.end(), [](bool b) { return b; });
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
      scope.bind(c.id, c.hint, c.slot, std::move(v));
    }
  }

 private:
  // A column of a name the program uses.
  struct Column {
    HeldRef name;
    HeldRef values;  // a list or tuple
    tav::Identifier id;
    tav::SlotHint hint;
    std::uint32_t slot;  // in the flat program's frames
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
PyObject* prepared_evaluate_many(PyObject* self, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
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
    PreparedObject* p = prepared(self);
    Records records(p, records_arg);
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
    CallScope scope(p);
    // When each record binds every name a reset would empty, no record can
    // see what the one before it bound: the scope is not reset between them.
    const bool reset_between = !records.binds_reset(p);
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
  auto visit_fn = [&](const tav::TavFn* fn) {
    const auto* f = dynamic_cast<const PyTavFn*>(fn);
    return f != nullptr ? visit(f->callable(), arg) : 0;
  };
  if (p->flat) {
    for (const std::unique_ptr<tav::TavFn>& fn : p->flat->functions()) {
      if (const int r = visit_fn(fn.get())) return r;
    }
  }
  try {
    std::vector<const tav::StatementList*> work{&p->program};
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
  EntryScope entry;
  // The frames and scopes look up through the interpreter: dropped first.
  p->frames.clear();
  p->scopes.clear();
  p->flat.reset();
  tav::StatementList released = std::move(p->program);
  p->program.clear();
  Py_CLEAR(p->tav);
  return 0;
}

void prepared_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PreparedObject* p = prepared(self);
  {
    EntryScope entry;
    // The frames and scopes look up through the interpreter: dropped first.
    p->frames.clear();
    p->scopes.clear();
    p->flat.reset();
  }
  Py_CLEAR(p->tav);
  Py_CLEAR(p->inputs);
  Py_CLEAR(p->results);
  Py_CLEAR(p->functions);
  PyTypeObject* tp = Py_TYPE(self);
  {
    EntryScope entry;
    std::destroy_at(&p->frames);
    std::destroy_at(&p->scopes);
    std::destroy_at(&p->flat);
    std::destroy_at(&p->program);
    std::destroy_at(&p->result_names);
    std::destroy_at(&p->result_hints);
    std::destroy_at(&p->used);
    if (p->keys != nullptr) {
      for (std::size_t i = 0; i < PreparedObject::kKeys; ++i) Py_XDECREF(p->keys[i].key);
      delete[] p->keys;
    }
  }
  tp->tp_free(self);
  Py_DECREF(tp);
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
    tav::NameSet used;
    for (const auto* list : {&names.inputs, &names.functions, &result_names}) {
      for (const tav::Identifier& id : *list) used.insert(id.copy());
    }
    Ref inputs = names_tuple(names.inputs);
    Ref result_tuple = names_tuple(result_names);
    Ref functions = names_tuple(names.functions);

    std::unique_ptr<tav::FlatProgram> flat =
        tav::FlatProgram::compile(program, result_names, tav_machine(self));
    auto keys = std::make_unique<PreparedObject::Key[]>(PreparedObject::kKeys);
    std::vector<tav::SlotHint> result_hints(result_names.size());
    PyTypeObject* tp = class_type(ClassId::Prepared);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) throw_python_error();
    PreparedObject* p = prepared(obj);
    p->keys = keys.release();
    new (&p->result_hints) std::vector<tav::SlotHint>(std::move(result_hints));
    new (&p->program) tav::StatementList(std::move(program));
    new (&p->result_names) std::vector<tav::Identifier>(std::move(result_names));
    new (&p->limits) tav::Limits(limits);
    new (&p->used) tav::NameSet(std::move(used));
    new (&p->scopes) std::vector<std::unique_ptr<tav::Machine>>();
    new (&p->frames) std::vector<std::unique_ptr<tav::SharedValue[]>>();
    new (&p->flat) std::unique_ptr<tav::FlatProgram>(std::move(flat));
    p->tav = Py_NewRef(self);
    p->inputs = inputs.release();
    p->results = result_tuple.release();
    p->functions = functions.release();
    return obj;
  });
}

PreparedParts prepared_parts(PyObject* obj) {
  const auto* p = as_instance<PreparedObject>(obj, ClassId::Prepared, "Prepared");
  auto* q = const_cast<PreparedObject*>(p);
  return {q->tav, &q->program, q->flat.get(), &q->result_names, &q->result_hints, &q->used,
          q->limits, PyTuple_GET_SIZE(q->functions) > 0};
}

}  // namespace tavexec
