// thread_exit_test.cpp: what the C++ runtime in use shows of a thread ended by
// pthread_exit, which the module's catch-alls rely on to let it pass.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <exception>

namespace {

std::atomic<int> seen_empty{0};
std::atomic<int> seen_other{0};
std::atomic<bool> returned{false};

struct Cleanup {
  std::atomic<bool>* ran;
  ~Cleanup() { ran->store(true); }
};
std::atomic<bool> cleaned{false};

void* ended_inside_catch_all(void*) {
  Cleanup cleanup{&cleaned};
  try {
    pthread_exit(nullptr);
  } catch (...) {
    // The unwind is no exception of this runtime: no exception_ptr for it.
    if (!std::current_exception()) {
      seen_empty.fetch_add(1);
      throw;
    }
    seen_other.fetch_add(1);
  }
  returned.store(true);
  return nullptr;
}

// The thread's unwind reaches a catch-all, is seen there with an empty
// std::current_exception(), and once rethrown ends the thread, running the
// destructors on its way; under GNU's runtime and under libc++ alike.
TEST(ThreadExit, ForcedUnwindPassesACatchAllThatRethrowsIt) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, ended_inside_catch_all, nullptr), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(seen_empty.load(), 1);
  EXPECT_EQ(seen_other.load(), 0);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(cleaned.load());
}

}  // namespace
