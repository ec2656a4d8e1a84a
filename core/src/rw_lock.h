// rw_lock.h: a one-word reader-writer spin lock for the variable table.
// From Python the interpreter lock is held whenever the core runs, so this lock
// is never contended there: taking and releasing it for reading is one atomic
// operation each, with no call. Threads that use the core without that lock
// (the core's own tests) still get mutual exclusion; a waiting thread spins
// briefly, then yields.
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
class ReadLock {
 public:
  explicit ReadLock(RwLock* l) noexcept : l_(l) {
    if (l_ != nullptr) l_->lock_shared();
  }
  ~ReadLock() {
    if (l_ != nullptr) l_->unlock_shared();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock* l_;
};

class WriteLock {
 public:
  explicit WriteLock(RwLock* l) noexcept : l_(l) {
    if (l_ != nullptr) l_->lock();
  }
  ~WriteLock() {
    if (l_ != nullptr) l_->unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock* l_;
};

}  // namespace tav
