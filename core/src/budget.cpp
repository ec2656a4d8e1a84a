// budget.cpp: the budgets of calls (steps, value size, time) and the check of
// a structure too large to build.
#include "tav/budget.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>

#include "tav/fault.h"
#include "tav/stack_guard.h"

namespace tav {

namespace {

using Clock = std::chrono::steady_clock;

// Joins prefix, limit and suffix into one message and raises it. The template takes integer limits
// and the timeout in seconds alike.
template <class N>
[[noreturn]] void exceeded(const char* prefix, N limit, const char* suffix) {
  std::string message = prefix;
  if constexpr (std::is_floating_point_v<N>) {
    char text[32];
    // std::to_string would show a timeout of 0.5 as 0.500000; %g gives 0.5.
    std::snprintf(text, sizeof text, "%g", limit);
    message += text;
  } else {
    message += std::to_string(limit);
  }
  message += suffix;
  raise_fault(std::move(message));
}

// The next poll period: at most `interval`, and ending at the step past the limit.
int next_period(detail::Budget& b, int interval) noexcept {
  const int period =
      b.steps_left < static_cast<std::uint64_t>(interval) ? static_cast<int>(b.steps_left) : interval;
  // Stored because the next charge_budget subtracts it; being capped at steps_left, it cannot make
  // that subtraction wrap below zero.
  b.period = period;
  return period;
}

}  // namespace

// Charges the period just finished, checks the clock, then grants and returns the next period.
// With max_steps 10, steps_left starts at 11 and the first period is 11 if the interval is no
// smaller; the charge that ends it leaves 0 and faults.
int detail::charge_budget(int interval) {
  Budget* b = t_budget;
  if (b == nullptr) return interval;
  if (b->limits.max_steps != 0) {
    b->steps_left -= static_cast<std::uint64_t>(b->period);
    if (b->steps_left == 0) exceeded(kStepBudgetPrefix, b->limits.max_steps, kStepBudgetSuffix);
  }
  if (b->limits.timeout > 0.0 && Clock::now() >= b->deadline) {
    exceeded(kTimeBudgetPrefix, b->limits.timeout, kTimeBudgetSuffix);
  }
  return next_period(*b, interval);
}

// Needs an active budget, as t_budget is read without a null check.
void detail::size_exceeded() {
  exceeded(kSizeBudgetPrefix, t_budget->limits.max_size, kSizeBudgetSuffix);
}

BudgetScope::BudgetScope(const Limits& limits) {
  if (!limits.any()) return;
  detail::Budget& b = budget_;
  b.limits = limits;
  if (limits.max_steps != 0) {
    // The extra step makes a run of exactly max_steps pass; adding it to UINT64_MAX would wrap to
    // 0.
    b.steps_left = limits.max_steps == UINT64_MAX ? UINT64_MAX : limits.max_steps + 1;
  }
  if (limits.timeout > 0.0) {
    const auto span = std::chrono::duration<double>(limits.timeout);
    // Half the clock's range leaves room to add now() without overflow, however large the timeout.
    const auto most = std::chrono::duration<double>(Clock::duration::max()) / 2;
    b.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    span < most ? span : most);
  }
  active_ = true;
  // An inner scope replaces the outer one instead of combining with it: while it is active, steps
  // and size are held only against its own limits.
  outer_ = detail::t_budget;
  outer_max_size_ = detail::t_max_size;
  outer_countdown_ = detail::t_poll_countdown;
  detail::t_budget = &b;
  detail::t_max_size = limits.max_size != 0 ? limits.max_size : UINT64_MAX;
  detail::t_poll_countdown = next_period(b, detail::kPollInterval);
}

BudgetScope::~BudgetScope() {
  if (!active_) return;
  detail::t_budget = outer_;
  detail::t_max_size = outer_max_size_;
  detail::t_poll_countdown = outer_countdown_ > 0 ? outer_countdown_ : 1;
}

// Divides instead of multiplying, since elements * bytes_each could wrap. With 8 GiB of memory and
// 16 bytes each, more than 536870912 elements are refused. If the memory size cannot be read,
// UINT64_MAX stands in for it.
bool cannot_be_built(std::uint64_t elements, std::uint64_t bytes_each) noexcept {
  static const std::uint64_t memory = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                 : UINT64_MAX;
  }();
  return bytes_each != 0 && elements > memory / bytes_each;
}

}  // namespace tav
