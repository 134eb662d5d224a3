// The death-test style of every suite's main (testing/main.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Regression: a death test's child was a bare fork() of the test process,
// and hung when another thread (the cloud simulator's HTTP server) held a
// lock at that moment that the child then took. Here a thread of the test
// holds such a lock until the death statement lets it go: a forked child
// waits in vain, as it has no such thread; a child started afresh runs the
// test again, its own thread included, and gets the lock.
TEST(TestMainDeathTest, AChildTakesALockAnotherThreadHeldWhenItStarted) {
  static std::timed_mutex lock;
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard guard(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EXIT(
      {
        release.set_value();
        std::_Exit(lock.try_lock_for(20s) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "the death test's child waited 20 s for a lock that a thread of the test held";
  release.set_value();
  holder.join();
}

}  // namespace
