/*
 * Changes process-wide state for a guard's life and turns a missing service into a skip or a
 * failure. Each guard saves the old state in its constructor and writes it back in its destructor,
 * so overlapping guards must end in reverse order.
 */
#include "testing/environment.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>

#include "support/environment.hpp"

namespace testing_support {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> CurrentEnvironment() {
  return support::Environment::OfProcess().Entries();
}

namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    support::SetProcessEnv(name, *value);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

// `name_` is declared before `previous_`, so it is already filled when Get() reads it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(support::Environment::OfProcess().Get(name_)) {
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, previous_); }

std::string PathWithFirst(const std::filesystem::path& directory) {
  const auto path = support::Environment::OfProcess().Get("PATH");
  // Without PATH the colon goes too: an empty entry would mean the current directory.
  return path ? directory.string() + ":" + *path : directory.string();
}

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "getrlimit(RLIMIT_FSIZE) failed";
  previous_limit_ = limit.rlim_cur;
  previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  // The hard limit stays, so the destructor can raise the soft one again without privilege.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_limit_;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "file size limit not put back";
  ::signal(SIGXFSZ, previous_handler_);
}

bool RequireService(bool available, const char* why) {
  if (available) return true;
  // An empty CI counts as unset.
  if (!GetEnv("CI").empty()) {
    // FAIL() and GTEST_SKIP() return void, hence the lambdas.
    [why] { FAIL() << why; }();
  } else {
    [why] { GTEST_SKIP() << why; }();
  }
  return false;
}

}  // namespace testing_support
