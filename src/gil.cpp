// gil.cpp: per-thread lock acquisition count and the list of pending releases.
#include "gil.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tavexec {

constinit thread_local int detail::t_lock_count = 0;
std::atomic<bool> detail::g_has_pending{false};

namespace {

using detail::g_has_pending;
using detail::t_lock_count;

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;
std::vector<void*> g_pending_memory;

}  // namespace

void detail::drain_pending_releases() {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  std::vector<void*> memory;
  {
    std::lock_guard lock(g_pending_mutex);
    batch.swap(g_pending);
    memory.swap(g_pending_memory);
    g_has_pending.store(false, std::memory_order_release);
  }
  for (void* p : memory) PyObject_Free(p);
  for (PyObject* o : batch) Py_DECREF(o);  // may run Python code: no mutex held
}

void GilAcquire::ensure() {
  state_ = PyGILState_Ensure();
  ensured_ = true;
}

void GilAcquire::release() noexcept {
  // After a forced unwind out of the host (it ends the thread during
  // finalization) the lock is no longer held and must not be released.
  if (PyGILState_Check()) PyGILState_Release(state_);
}

void release_ref(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (t_lock_count > 0) {
    Py_DECREF(o);
    return;
  }
  try {
    std::lock_guard lock(g_pending_mutex);
    g_pending.push_back(o);
    g_has_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: leaking one reference beats touching
    // Python without the lock.
  }
}

namespace {

__attribute__((noinline)) void queue_object_memory(void* p) noexcept {
  try {
    std::lock_guard lock(g_pending_mutex);
    g_pending_memory.push_back(p);
    g_has_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: the block is leaked.
  }
}

}  // namespace

void release_object_memory(void* p) noexcept {
  if (t_lock_count > 0) {
    PyObject_Free(p);
    return;
  }
  queue_object_memory(p);
}

}  // namespace tavexec
