// stack_guard.h: the one guard every recursive walk of trees and values uses.
// Instead of counting levels it checks how much native stack the current thread
// has left, so the same code is safe on the main thread and on small thread stacks.
#pragma once

#include <cstdint>

namespace tav {

// Message of the fault raised when a tree or value is nested too deeply.
inline constexpr const char* kTooDeepMessage =
    "Tav structure is nested too deeply for the native stack";

namespace detail {
// The lowest address a guarded frame may use on this thread; 0 until computed.
// A plain integer in the initial-exec model: the check is one load and one compare.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t t_stack_low = 0;
std::uintptr_t compute_stack_low() noexcept;
}  // namespace detail

// True when the current thread has less than its reserve of native stack left.
inline bool stack_exhausted() noexcept {
  if (detail::t_stack_low == 0) [[unlikely]] detail::t_stack_low = detail::compute_stack_low();
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < detail::t_stack_low;
}

// Construct on entry to a recursive function: raises a fault when the stack is
// nearly exhausted. Holds no state, so there is nothing to restore.
struct StackGuard {
  StackGuard() {
    if (stack_exhausted()) fail();
  }
  [[noreturn]] static void fail();
};

}  // namespace tav
