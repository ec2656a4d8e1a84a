// gil.h: the module's re-entrant interpreter-lock acquisition and the one rule
// by which core objects release Python references.
//
// Who guards what, for the whole module (no other comment repeats it):
// - Python's interpreter lock guards everything the module touches: every
//   entry point holds it, and the core runs only inside an entry point. A
//   callback, or Python code it runs, may give the lock up and let another
//   thread in; no table operation and no cache update runs Python code, so a
//   thread is never inside one when it gives the lock up.
// - A Tav's machine is made with `Machine::Access::Serialised`: its table takes
//   no lock of its own, since the interpreter lock lets one thread in at a time.
//   (`Access::Shared`, with the table's reader-writer lock, is for users of the
//   core that have no such lock.)
// - Per interpreter: the `get` cache (interp.cpp). Per process: the builders'
//   identifiers by str (convert.cpp), the class types (set once, atomically)
//   and FaultException's class (the same). All under the interpreter lock.
// - Per thread: the entry count below, and the fault report kept for the entry
//   point (report.cpp).
// - The one thing touched without the interpreter lock: the queue of pending
//   releases below, by a core object dropped on a thread outside the module;
//   its own mutex guards it.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

#include "pyref.h"

namespace tavexec {

namespace detail {
// The entries and acquisitions through the module this thread is inside.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local int t_lock_count;
// Whether releases wait in the queue (gil.cpp), and the drain of the queue.
extern std::atomic<bool> g_has_pending;
void drain_pending_releases();
}  // namespace detail

// Held for the duration of every entry from Python (the caller holds the lock).
// The constructors are not noexcept: the releases they run may run Python
// code, and CPython may end the thread there with a forced unwind.
class EntryScope {
 public:
  EntryScope() {
    ++detail::t_lock_count;
    if (detail::g_has_pending.load(std::memory_order_acquire)) [[unlikely]] {
      detail::drain_pending_releases();
    }
  }
  ~EntryScope() { --detail::t_lock_count; }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Takes the interpreter lock re-entrantly: PyGILState_Ensure only when this
// thread holds no acquisition through the module yet. The common case (a
// callback from a call that entered from Python) is inline.
class GilAcquire {
 public:
  GilAcquire() {
    if (detail::t_lock_count == 0) [[unlikely]] {
      ensure();
    }
    ++detail::t_lock_count;
    if (detail::g_has_pending.load(std::memory_order_acquire)) [[unlikely]] {
      detail::drain_pending_releases();
    }
  }
  ~GilAcquire() {
    --detail::t_lock_count;
    if (ensured_) [[unlikely]] {
      release();
    }
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  void ensure();
  void release() noexcept;

  bool ensured_ = false;
  PyGILState_STATE state_{};
};

// Whether this thread holds the interpreter lock through the module (inside
// an entry from Python or an acquisition).
inline bool lock_held_here() noexcept { return detail::t_lock_count > 0; }

// A reference a loop holds across many calls into Python (the records of a
// batch, their iterator, the list of results). CPython ends a thread that
// wants the lock back during finalization with a forced unwind (boundary.h),
// after it has detached the thread's state: on that unwind the reference is
// left alive, since releasing it without the lock may free an object (and a
// freed list asks for a thread state that is gone).
class HeldRef : public Ref {
 public:
  HeldRef() noexcept = default;
  HeldRef(Ref r) noexcept : Ref(std::move(r)) {}  // NOLINT: a Ref is held as it is
  HeldRef(HeldRef&&) noexcept = default;
  HeldRef& operator=(HeldRef&&) noexcept = default;
  HeldRef& operator=(Ref r) noexcept {
    Ref::operator=(std::move(r));
    return *this;
  }
  ~HeldRef() {
    if (get() != nullptr && PyThreadState_GetUnchecked() == nullptr) [[unlikely]] {
      static_cast<void>(release());
    }
  }
};

// Releases a reference held by a core object: at once when this thread holds
// the lock through the module, else queued until the next acquisition or entry.
void release_ref(PyObject* o) noexcept;

// Returns memory from the host's object allocator (PyObject_Malloc) by the
// same rule: at once under the lock, else queued.
void release_object_memory(void* p) noexcept;

}  // namespace tavexec
