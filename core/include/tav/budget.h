// budget.h: the limits of one call (evaluation steps, the size of a value,
// time), enforced on the thread that runs the call, with no signal: the steps
// are counted by the walks' own step count (stack_guard.h), which consults the
// budget every few thousand steps at most, and a vector checks its size when
// it is made. Nothing is checked on a thread that runs no budgeted call.
#pragma once

#include <chrono>
#include <cstdint>

namespace tav {

// Fault texts; each is followed by the limit and a closing word (budget.cpp).
inline constexpr const char* kStepBudgetPrefix = "the call took more than max_steps=";
inline constexpr const char* kStepBudgetSuffix = " evaluation steps";
inline constexpr const char* kSizeBudgetPrefix = "a value grew past max_size=";
inline constexpr const char* kSizeBudgetSuffix = " elements";
inline constexpr const char* kTimeBudgetPrefix = "the call ran longer than timeout=";
inline constexpr const char* kTimeBudgetSuffix = " seconds";

// The limits of one call; 0 (or 0.0) is no limit.
struct Limits {
  std::uint64_t max_steps = 0;
  std::uint64_t max_size = 0;
  double timeout = 0.0;  // seconds
  bool any() const noexcept { return max_steps != 0 || max_size != 0 || timeout > 0.0; }
};

namespace detail {
// What is left of one call's limits.
struct Budget {
  Limits limits;
  // Steps until the one past max_steps (UINT64_MAX: none), charged at each poll.
  std::uint64_t steps_left = UINT64_MAX;
  int period = 0;  // the length of the poll period now running
  std::chrono::steady_clock::time_point deadline{};
};
// The budget of the call the thread runs now, or null.
[[gnu::tls_model("initial-exec")]] inline thread_local Budget* t_budget = nullptr;
// The max_size of that call (UINT64_MAX when none): one load for each vector made.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uint64_t t_max_size = UINT64_MAX;
// Charges the steps of the poll period that just ended; faults when a limit is
// passed; returns the length of the next period (at most `interval`).
int charge_budget(int interval);
[[noreturn]] void size_exceeded();
}  // namespace detail

// Faults when a value of `flat_size` elements passes the running call's max_size.
inline void check_size(std::uint64_t flat_size) {
  if (flat_size > detail::t_max_size) [[unlikely]] detail::size_exceeded();
}

// Runs a call under `limits` on this thread from construction to destruction.
// Budgets nest: an inner call (from a callback) has its own, and the outer
// one's is restored after it.
class BudgetScope {
 public:
  explicit BudgetScope(const Limits& limits);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  bool active_ = false;  // false: no limits, nothing was changed
  detail::Budget budget_;
  detail::Budget* outer_ = nullptr;
  std::uint64_t outer_max_size_ = 0;
  int outer_countdown_ = 0;
};

// Whether a structure of `elements` items of at least `bytes_each` bytes each
// cannot be built in this machine's memory: a conversion refuses it at once
// (as out of memory) instead of working towards certain failure.
bool cannot_be_built(std::uint64_t elements, std::uint64_t bytes_each) noexcept;

}  // namespace tav
