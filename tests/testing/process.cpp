#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "support/unique_fd.hpp"

namespace testing_support {
namespace {

using support::UniqueFd;

std::array<UniqueFd, 2> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void ExecChild(const ProcessOptions& options, int out_fd, int err_fd) {
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  if (::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
  std::vector<std::string> argv{options.program.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.env;
  ::execve(options.program.c_str(), CStrings(argv).data(), CStrings(env).data());
  ::_exit(127);
}

// Drains both pipes until the child closes them or the deadline passes.
bool Collect(int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline,
             ProcessResult& result) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options) {
  auto out = MakePipe();
  auto err = MakePipe();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ExecChild(options, out[1].get(), err[1].get());
  out[1].reset();
  err[1].reset();

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  if (!Collect(out[0].get(), err[0].get(), deadline, result)) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace testing_support
