// stack_guard.cpp: how much native stack the current thread has left.
#include "tav/stack_guard.h"

#include "tav/budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tav/fault.h"

namespace tav {
namespace {

// Stack kept free below the deepest guarded frame: room for the frames between
// two guards (a Python callback and its way back into the module) and for
// writing a fault report. Threads with small stacks keep half of their stack.
constexpr std::size_t kStackReserve = 192 * 1024;

// The main thread's stack grows on demand up to RLIMIT_STACK, which the
// program may lower at any time. Its mark moves down by at most this much at a
// time; each move reads the limit again and maps the stack down to the new
// mark's reserve, so a limit lowered later cannot take away stack already
// allowed.
constexpr std::size_t kGrowthStep = 256 * 1024;

struct ThreadStack {
  bool measured = false;
  bool growable = false;      // grows on demand (the main thread's)
  std::uintptr_t top = 0;     // one past the highest address
  std::uintptr_t bottom = 0;  // lowest usable address as first measured; 0: unknown
  std::uintptr_t area_end = 0;  // end of the growable stack's area, from which the limit counts
  std::size_t reserve = 0;
};

#if defined(__APPLE__)
// macOS has no pthread_getattr_np: it reports the top (highest address) and
// the size of the current thread's stack directly. Its stacks are taken as
// fixed in size.
void measure(ThreadStack& s) noexcept {
  s.measured = true;
  const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  const std::size_t size = pthread_get_stacksize_np(pthread_self());
  if (top == 0 || size == 0 || size > top) return;  // unknown stack
  s.top = top;
  s.bottom = top - size;
  s.reserve = std::min(size / 2, kStackReserve);
}
#else
// The end of the main thread's stack area ("[stack]" in /proc/self/maps),
// which holds `top`: the reported stack top lies below the area's end, under
// the program's arguments. 0 if unknown or if the area does not hold `top`
// (a stack made by a tool that runs the program, such as valgrind).
std::uintptr_t stack_area_end(std::uintptr_t top) noexcept {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  std::uintptr_t end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "[stack]") == nullptr) continue;
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo < top && top <= hi) end = hi;
    break;
  }
  std::fclose(maps);
  return end;
}

[[gnu::tls_model("initial-exec")]] thread_local ThreadStack t_stack;

void measure(ThreadStack& s) noexcept {
  s.measured = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    s.bottom = reinterpret_cast<std::uintptr_t>(addr);
    s.top = s.bottom + size;
    s.reserve = std::min(size / 2, kStackReserve);
    s.growable = getpid() == gettid();
    if (s.growable) {
      s.area_end = stack_area_end(s.top);
      if (s.area_end == 0) s.growable = false;  // not the area measured: keep it fixed
    }
  }
  pthread_attr_destroy(&attr);
}
#endif

// The lowest address the stack may use now.
std::uintptr_t current_bottom(const ThreadStack& s) noexcept {
  if (!s.growable) return s.bottom;
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return s.bottom;
  if (limit.rlim_cur >= s.area_end - s.bottom) return s.bottom;
  return s.area_end - static_cast<std::uintptr_t>(limit.rlim_cur);
}

// Reads one byte of the stack, which maps it (and everything above it) into
// the stack's area while the limit allows it.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void map_down_to(
    std::uintptr_t address) noexcept {
  static_cast<void>(*reinterpret_cast<volatile const char*>(address));
}

}  // namespace

bool detail::stack_low_reached(std::uintptr_t address) noexcept {
  ThreadStack& s = t_stack;
  if (!s.measured) measure(s);
  if (s.bottom == 0) {  // unknown stack: never report exhaustion
    t_stack_low = 0;
    return false;
  }
  const std::uintptr_t floor = current_bottom(s) + s.reserve;
  if (address < floor) return true;
  std::uintptr_t mark = floor;
  if (s.growable) {
    if (address - floor > kGrowthStep) mark = address - kGrowthStep;
    map_down_to(mark - s.reserve);
  }
  t_stack_low = mark;
  return false;
}

std::size_t stack_size() noexcept {
  ThreadStack& s = t_stack;
  if (!s.measured) measure(s);
  return s.top - s.bottom;
}

void StackGuard::fail() { raise_fault(kTooDeepMessage); }

namespace {
std::atomic<PollHook> g_poll_hook{nullptr};
}  // namespace

void set_poll_hook(PollHook hook) noexcept { g_poll_hook.store(hook, std::memory_order_release); }

void detail::poll() {
  t_poll_countdown = kPollInterval;
  if (t_budget != nullptr) t_poll_countdown = charge_budget(kPollInterval);
  if (PollHook hook = g_poll_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace tav
