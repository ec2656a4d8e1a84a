// records.h: the state a prepared program runs records with (its runner, its
// budgets and its cache of record keys), the bindings of one call, and the
// binding of a record's values.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "boundary.h"
#include "caches.h"
#include "convert.h"
#include "pyref.h"
#include "tav/budget.h"
#include "tav/runner.h"

namespace tavexec {

// The slots of the records' keys seen last, by key object (an exact str or
// int, held): a key whose name the program does not use has none (kNoSlot).
class KeyCache {
 public:
  struct Key {
    PyObject* key = nullptr;
    std::uint32_t slot = tav::RecordRunner::kNoSlot;
  };
  static constexpr int kKeyBits = 6;
  static constexpr std::size_t kKeys = std::size_t{1} << kKeyBits;

  KeyCache() = default;
  ~KeyCache() {
    for (Key& k : keys_) Py_XDECREF(k.key);
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The entry the last record had at `position`, when it holds `key` (a
  // monomorphic inline cache per position: records of one source list their
  // keys in one order), else null.
  [[gnu::always_inline]] const Key* guess(PyObject* key, std::size_t position) const noexcept {
    if (position >= kKeys) return nullptr;
    const Key& k = keys_[places_[position]];
    return k.key == key ? &k : nullptr;
  }
  // The entry of `key`: the one that holds it, else one to fill (an empty one
  // near its place, or the one at its place), remembered for `position`.
  Key& slot_for(PyObject* key, std::size_t position) noexcept {
    const auto place = static_cast<std::size_t>(detail::address_hash(key) >> (64 - kKeyBits));
    std::size_t chosen = place;
    for (std::size_t i = 0; i < kKeyProbes; ++i) {
      const std::size_t at = (place + i) % kKeys;
      if (keys_[at].key == key || keys_[at].key == nullptr) {
        chosen = at;
        break;
      }
    }
    if (position < kKeys) places_[position] = static_cast<std::uint8_t>(chosen);
    return keys_[chosen];
  }

 private:
  // The places after a key's own that may hold it: a key found in none of
  // them takes the one at its place, and the key held there is made again
  // when next seen.
  static constexpr std::size_t kKeyProbes = 8;
  Key keys_[kKeys];
  // By a key's position in the last record, the cache slot that key had.
  // The guess is checked against the key before it is used.
  std::uint8_t places_[kKeys] = {};
};

// The C++ state of a prepared program, made with it and let go at once with
// it. The interpreter lock guards it (gil.h): calls from several threads each
// take a frame of their own.
struct PreparedState {
  PreparedState(tav::StatementList program, std::vector<tav::Identifier> results,
                const tav::Machine& outer, const tav::Limits& budgets)
      : runner(std::move(program), std::move(results), outer), limits(budgets) {}

  tav::RecordRunner runner;
  tav::Limits limits;
  KeyCache keys;
};

// The bindings of a call (or of one record after another): a frame taken from
// the runner and given back emptied. The caller holds the interpreter lock
// throughout.
class CallScope {
 public:
  explicit CallScope(PreparedState& s) : s_(s), frame_(s.runner.take()) {}
  ~CallScope() { s_.runner.give_back(std::move(frame_)); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  tav::RecordRunner& runner() noexcept { return s_.runner; }
  // Drops the bindings the next record could see, for the next record.
  void reset() noexcept { s_.runner.reset(frame_); }

  // The cache entry of a record's key that is an exact str or int (found
  // without running Python code, its name not made again, its slot known),
  // else null.
  [[gnu::always_inline]] const KeyCache::Key* known(PyObject* key, std::size_t position) {
    // Most often the key the last record had at this position (the cache
    // holds exact str and int keys only).
    if (const KeyCache::Key* k = s_.keys.guess(key, position)) return k;
    if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) return nullptr;
    return &cached(key, position);
  }
  // Binds slot `slot` (one the program uses) to `v`.
  [[gnu::always_inline]] void bind(std::uint32_t slot, tav::Value v) {
    s_.runner.bind(frame_, slot, std::move(v));
  }
  // Binds the name `key` to the value of `value`, when the program uses the
  // name. Converting the value may run Python code (another call may then
  // use the key cache): the slot is read before it.
  void bind(PyObject* key, PyObject* value, std::size_t position) {
    std::uint32_t slot;
    if (const KeyCache::Key* k = known(key, position)) {
      slot = k->slot;
    } else {
      slot = s_.runner.slot_of(identifier_from_python(key));
    }
    if (slot == tav::RecordRunner::kNoSlot) return;
    bind(slot, value_from_python(value));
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
  void run() { s_.runner.run(frame_); }

  // The results of the call, as a tuple.
  Ref results() {
    const tav::RecordRunner& runner = s_.runner;
    const auto n = static_cast<Py_ssize_t>(runner.results().size());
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
      if (const tav::SharedValue* held = runner.bound_result(frame_, k)) {
        put(i, **held);
        continue;
      }
      const tav::SharedValue value = runner.result(frame_, k);
      put(i, *value);
    }
    if (atomic) PyObject_GC_UnTrack(out.get());
    return out;
  }

  // For a thread the host ends: the bindings and their values are left alive.
  void abandon() noexcept {
    end_budget();  // only thread-locals to restore
    frame_.abandon();
  }

 private:
  // The cache entry of an exact str or int key, filled when it held another.
  [[gnu::always_inline]] const KeyCache::Key& cached(PyObject* key, std::size_t position) {
    KeyCache::Key& k = s_.keys.slot_for(key, position);
    if (k.key != key) {
      // An exact str or int: no code runs.
      const std::uint32_t slot = s_.runner.slot_of(identifier_from_python(key));
      Py_XSETREF(k.key, Py_NewRef(key));
      k.slot = slot;
    }
    return k;
  }

  [[gnu::noinline]] void begin_limits() {
    new (&budget_) tav::BudgetScope(s_.limits);
    budget_on_ = true;
  }
  [[gnu::noinline]] void end_limits() noexcept {
    budget_on_ = false;
    std::destroy_at(std::launder(reinterpret_cast<tav::BudgetScope*>(&budget_)));
  }

  PreparedState& s_;
  const bool limited_ = s_.limits.any();  // whether a call runs within budgets
  bool budget_on_ = false;
  alignas(tav::BudgetScope) unsigned char budget_[sizeof(tav::BudgetScope)];
  tav::RecordRunner::Frame frame_;
};

// Binds the items of a record (a mapping) in the call's scope.
void bind_record(CallScope& scope, PyObject* record);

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

// Prepared.evaluate_many(records, *, faults='raise'): the batch loop over the
// records of `state`'s program.
PyObject* evaluate_records(PreparedState& state, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames);

}  // namespace tavexec
