// Runs a program to completion with a given working directory, environment
// and arguments, and captures what it printed. Fixtures use it to test the
// built binaries as a user runs them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program path
  std::filesystem::path working_dir = ".";
  std::vector<std::string> env;              // the whole environment, "KEY=value"
  std::chrono::milliseconds timeout{20000};  // then the child is killed
};

ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace testing_support
