// Runs a program with a given working directory, environment and arguments,
// and captures what it prints. Fixtures use it to test the built binaries as
// a user runs them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  // A network namespace (testing/netns.hpp) the child enters before exec;
  // -1 for that of the thread that starts it.
  int netns_fd = -1;
  // When set, standard output and error both go to this file (created, or
  // emptied) instead of being collected: nothing in this process wakes for
  // what a long-running child prints, which a benchmark needs. out() then
  // reads the file, and err() is empty.
  std::filesystem::path output_file{};
  // Whether the kernel kills the child when the thread that started it
  // ends, so that a runner that crashes leaves no child behind.
  bool dies_with_runner = false;
};

// A running child whose output is collected in the background.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out();
  std::string err();
  // Polls `condition` until it holds or `timeout` passes.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int signal_number);
  // Whether the child has not ended yet; it is not reaped, so Wait() still
  // reports how it ended.
  bool Running() const;
  // Waits for the child to end (killing it after the options' timeout).
  ProcessResult Wait();
  // Sends `signal_number` and waits for the child to end, killing it when
  // it has not within `grace`: how a daemon is stopped.
  ProcessResult Stop(int signal_number, std::chrono::milliseconds grace);

 private:
  void Collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::filesystem::path output_file_;
  std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread collector_;
  bool waited_ = false;
  ProcessResult result_;
};

ProcessResult RunProcess(const ProcessOptions& options);

// "<command> exited with <status>: <stderr><stdout>", for a failed helper
// command's error.
std::string ExitFailure(std::string_view command, const ProcessResult& result);

// Polls the predicate every `interval` until it holds or the timeout
// passes; whether it held.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace testing_support
