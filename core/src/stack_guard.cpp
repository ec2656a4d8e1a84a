// stack_guard.cpp: how much native stack the current thread has left.
#include "tav/stack_guard.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "tav/fault.h"

namespace tav {
namespace {

// Stack kept free below the deepest guarded frame: room for the frames between
// two guards (a Python callback and its way back into the module) and for
// writing a fault report. Threads with small stacks keep half of their stack.
constexpr std::size_t kStackReserve = 192 * 1024;

std::size_t reserve_for(std::size_t size) noexcept {
  return size / 2 < kStackReserve ? size / 2 : kStackReserve;
}

}  // namespace

#if defined(__APPLE__)
// macOS has no pthread_getattr_np; it reports the top (highest address) and
// the size of the current thread's stack directly.
std::uintptr_t detail::compute_stack_low() noexcept {
  const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  const std::size_t size = pthread_get_stacksize_np(pthread_self());
  if (top == 0 || size == 0 || size > top) return 1;  // unknown stack: never report exhaustion
  return top - size + reserve_for(size);
}
#else
std::uintptr_t detail::compute_stack_low() noexcept {
  std::uintptr_t low = 1;  // unknown stack: never report exhaustion
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return low;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    low = reinterpret_cast<std::uintptr_t>(addr) + reserve_for(size);
  }
  pthread_attr_destroy(&attr);
  return low;
}
#endif


void StackGuard::fail() { raise_fault(kTooDeepMessage); }

}  // namespace tav
