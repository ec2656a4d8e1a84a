// rw_lock.h: a one-word reader-writer spin lock for the variable table of a
// machine made with `Machine::Access::Shared`, for users of the core whose
// threads share a machine with no lock of their own (the core's thread tests).
// Taking and releasing it for reading is one atomic operation each, with no
// call; a waiting thread spins briefly, then yields. Machines whose user lets
// one thread in at a time (`Access::Serialised`, as the Python module's) take
// no lock at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tav {

class RwLock {
 public:
  void lock_shared() noexcept {
    while (state_.fetch_add(1, std::memory_order_acquire) & kWriter) [[unlikely]] {
      state_.fetch_sub(1, std::memory_order_relaxed);  // a writer holds or wants it
      wait_while([this] { return (state_.load(std::memory_order_relaxed) & kWriter) != 0; });
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    // Claim the writer bit first: new readers then back off, so a stream of
    // readers cannot keep a writer out. Then wait for the readers inside.
    while (state_.fetch_or(kWriter, std::memory_order_acquire) & kWriter) [[unlikely]] {
      wait_while([this] { return (state_.load(std::memory_order_relaxed) & kWriter) != 0; });
    }
    wait_while([this] { return (state_.load(std::memory_order_acquire) & ~kWriter) != 0; });
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;  // below it: the count of readers
  // Spins on `busy` for a few rounds, then yields the processor between checks.
  template <class Busy>
  static void wait_while(Busy busy) noexcept {
    for (int spins = 0; busy(); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  std::atomic<std::uint32_t> state_{0};
};

// Scoped holders, in the manner of std::shared_lock and std::unique_lock. A
// null lock is not taken: the caller keeps other threads out by other means.
template <void (RwLock::*Take)() noexcept, void (RwLock::*Give)() noexcept>
class Hold {
 public:
  explicit Hold(RwLock* l) noexcept : l_(l) {
    if (l_ != nullptr) (l_->*Take)();
  }
  ~Hold() {
    if (l_ != nullptr) (l_->*Give)();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  RwLock* l_;
};

using ReadLock = Hold<&RwLock::lock_shared, &RwLock::unlock_shared>;
using WriteLock = Hold<&RwLock::lock, &RwLock::unlock>;

}  // namespace tav
