// The test process's environment, and the rule for tests that need a
// service scripts/test starts (the broker, the spooler).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The variable's value; empty when it is unset.
std::string GetEnv(const char* name);

// The whole environment, "KEY=value" each, for a child process.
std::vector<std::string> CurrentEnvironment();

// For SetUp() or a test body: without the service the test is skipped with
// `why`, or fails when CI is set, so that a CI run cannot pass by skipping.
// Returns whether the service is there.
bool RequireService(bool available, const char* why);

}  // namespace testing_support
