// The main of every test executable: gtest's own, with death tests in the
// "threadsafe" style. In the default ("fast") style a death test's child is a
// bare fork() of the test process, whose other threads (a fixture's server,
// a log capture) may hold a lock the child then waits for forever;
// "threadsafe" starts the child by executing this binary again for that one
// test. The command line can still choose another style.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
