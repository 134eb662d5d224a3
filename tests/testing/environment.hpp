// The test process's environment, the guards that change it for one test,
// and the rule for tests that need a service scripts/test starts (the
// broker, the spooler).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The variable's value; empty when it is unset.
std::string GetEnv(const char* name);

// The whole environment, "KEY=value" each, for a child process.
std::vector<std::string> CurrentEnvironment();

// Sets one variable (or, with nullopt, unsets it) for the guard's life and
// puts back what was there, set or unset, when the guard ends: a failed
// assertion cannot leave the change to the tests after it. Only while the
// test runs no other thread, as the agent changes its environment only
// while it starts (support/environment.hpp).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// PATH with `directory` first, for a stand-in program found before the
// system's.
std::string PathWithFirst(const std::filesystem::path& directory);

// Lowers this process's file size limit (the soft one) to `bytes` for the
// guard's life, with SIGXFSZ ignored, so that a write past it fails with
// EFBIG instead of ending the process; puts both back when the guard ends.
// The limit is the whole process's: no other thread may write files
// meanwhile. (In the test itself rather than in a forked child, which in a
// process with threads could only exec.)
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  std::uint64_t previous_limit_;
  void (*previous_handler_)(int);
};

// For SetUp() or a test body: without the service the test is skipped with
// `why`, or fails when CI is set, so that a CI run cannot pass by skipping.
// Returns whether the service is there.
bool RequireService(bool available, const char* why);

}  // namespace testing_support
