// stack_guard.h: the one guard every recursive walk of trees and values uses.
// Instead of counting levels it checks how much native stack the current thread
// has left, so the same code is safe on the main thread and on small thread stacks.
#pragma once

namespace tav {

// Message of the fault raised when a tree or value is nested too deeply.
inline constexpr const char* kTooDeepMessage =
    "Tav structure is nested too deeply for the native stack";

// True when the current thread has less than its reserve of native stack left.
bool stack_exhausted() noexcept;

// Construct on entry to a recursive function: raises a fault when the stack is
// nearly exhausted. Holds no state, so there is nothing to restore.
struct StackGuard {
  StackGuard() {
    if (stack_exhausted()) fail();
  }
  [[noreturn]] static void fail();
};

}  // namespace tav
