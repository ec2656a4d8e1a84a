// stack_guard.h: the one guard every recursive walk of trees and values uses.
// Instead of counting levels it checks how much native stack the current thread
// has left, so the same code is safe on the main thread and on small thread stacks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav {

// Message of the fault raised when a tree or value is nested too deeply.
inline constexpr const char* kTooDeepMessage =
    "Tav structure is nested too deeply for the native stack";

namespace detail {
// A frame below this address takes the slow path, which measures the stack,
// decides whether it is exhausted and moves the mark lower when it is not. It
// starts at the top of the address space, so a thread's first guard measures.
// A plain integer in the initial-exec model: the check is one load and one compare.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t t_stack_low = UINTPTR_MAX;
// True when `address` lies in the current thread's reserve.
bool stack_low_reached(std::uintptr_t address) noexcept;
}  // namespace detail

// True when the current thread has less than its reserve of native stack left.
inline bool stack_exhausted() noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < detail::t_stack_low && detail::stack_low_reached(here);
}

// True when `bytes` of native stack below the current frame are free, above
// the reserve; on a stack that grows on demand they are made part of it.
inline bool stack_has_room(std::size_t bytes) noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (bytes >= here) return false;
  const std::uintptr_t target = here - bytes;
  return !(target < detail::t_stack_low && detail::stack_low_reached(target));
}

// The size of the current thread's stack (0 when unknown).
std::size_t stack_size() noexcept;

// A check a host installs, run every kPollInterval guards of a thread, so that
// a walk that takes long (a tree or value that shares its parts may stand for
// an exponential number of paths) still attends to the host: its pending
// signals, say. It may throw to end the walk. Set once, before any walk.
using PollHook = void (*)();
void set_poll_hook(PollHook hook) noexcept;

namespace detail {
inline constexpr int kPollInterval = 4096;
[[gnu::tls_model("initial-exec")]] inline thread_local int t_poll_countdown = kPollInterval;
void poll();  // restarts the countdown and runs the hook
}  // namespace detail

// Counts one step of a long walk; every kPollInterval steps runs the hook.
inline void poll_step() {
  if (--detail::t_poll_countdown == 0) [[unlikely]] detail::poll();
}

// Construct on entry to a recursive function: raises a fault when the stack is
// nearly exhausted, and counts a step of the walk. Holds no state, so there
// is nothing to restore.
struct StackGuard {
  StackGuard() {
    if (stack_exhausted()) fail();
    poll_step();
  }
  [[noreturn]] static void fail();
};

}  // namespace tav
