/*
 * Starts a program with fork() and execve(), gathers its output and reports how it ended. The
 * constructor prepares the arguments first, then forks; unless output goes to a file, a collector
 * thread reads two pipes into out_ and err_, which mutex_ guards while it runs. Wait() reaps the
 * child, joins the collector and stores the result, and waited_ then keeps later calls from
 * touching a pid that may belong to another process. The deadline is enforced only inside Wait(),
 * which Stop() and the destructor also go through.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "support/unique_fd.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {
namespace {

using support::UniqueFd;

// Returns the read end first, then the write end. Close-on-exec keeps other children from
// inheriting a write end, which would hold back end of file; the copies dup2() makes do not have
// the flag and survive the exec.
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

// What the child needs, made before fork(): after it, in a process with
// other threads, only async-signal-safe calls are sure not to deadlock. The
// pointers point into the strings, so a plan stays where it is made.
struct ExecPlan {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<char*> argv_pointers;
  std::vector<char*> env_pointers;

  explicit ExecPlan(const ProcessOptions& options) : env(options.env) {
    argv.push_back(options.program.string());
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // Taken only once argv is complete: growing the vector moves the strings, and short ones hold
    // their characters inside the object.
    argv_pointers = CStrings(argv);
    env_pointers = CStrings(env);
  }
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;
};

void WriteError(int fd, std::string_view message) {
  [[maybe_unused]] ssize_t n = ::write(fd, message.data(), message.size());
}

// Runs in the child and leaves by _exit(), so the runner's exit handlers and buffered output are
// not run or flushed twice. Status 125 means the namespace failed, 126 the working directory or a
// runner already gone, 127 the exec itself.
[[noreturn]] void ExecChild(const ProcessOptions& options, ExecPlan& plan, int out_fd, int err_fd,
                            pid_t runner) {
  if (options.dies_with_runner) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The runner may have ended before the request was made.
    if (::getppid() != runner) ::_exit(126);
  }
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  // The signal mask survives fork and exec, so a signal blocked in the starting thread would
  // otherwise stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.netns_fd >= 0 && ::setns(options.netns_fd, CLONE_NEWNET) != 0) {
    WriteError(STDERR_FILENO, "setns into the network namespace failed\n");
    ::_exit(125);
  }
  // Comes before the exec, so a relative program path is resolved against working_dir.
  if (::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
  ::execve(options.program.c_str(), plan.argv_pointers.data(), plan.env_pointers.data());
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.timeout),
      output_file_(options.output_file) {
  ExecPlan plan(options);
  const pid_t runner = ::getpid();
  if (!output_file_.empty()) {
    // Both streams share this one open file and its offset, so neither overwrites the other.
    UniqueFd file(::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) throw std::runtime_error("cannot create " + output_file_.string());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) ExecChild(options, plan, file.get(), file.get(), runner);
    return;
  }
  // The runner's write ends close when these arrays go out of scope; left open, they would keep
  // the collector from ever seeing end of file.
  auto out = MakePipe();
  auto err = MakePipe();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) ExecChild(options, plan, out[1].get(), err[1].get(), runner);
  collector_ = std::thread(
      [this, out_fd = out[0].release(), err_fd = err[0].release()] { Collect(out_fd, err_fd); });
}

ChildProcess::~ChildProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void ChildProcess::Collect(int out_fd, int err_fd) {
  UniqueFd out_owner(out_fd), err_owner(err_fd);
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out_, &err_};
  for (int open_count = 2; open_count > 0;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hangup without data also gets past this check, and the read then returns 0. A finished
      // pipe gets fd -1, which poll() ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::string ChildProcess::out() {
  if (!output_file_.empty()) return ReadFile(output_file_);
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::WaitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) {
  return testing_support::WaitUntil(condition, timeout, std::chrono::milliseconds(10));
}

void ChildProcess::Signal(int signal_number) { ::kill(pid_, signal_number); }

bool ChildProcess::Running() const {
  if (waited_) return false;
  siginfo_t info{};
  // With WNOHANG, waitid() also succeeds when nothing has ended, and si_pid is then still 0.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

ProcessResult ChildProcess::Wait() {
  if (waited_) return result_;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // May repeat until the child is reaped; until then its pid cannot be reused.
    if (std::chrono::steady_clock::now() >= deadline_) ::kill(pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After the join nothing else writes out_ and err_, so they are complete and can be read below
  // without the lock.
  if (collector_.joinable()) collector_.join();
  waited_ = true;
  // An exit with 3 gives exit_status 3 and signal 0; a SIGKILL leaves exit_status at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  result_.out = output_file_.empty() ? out_ : ReadFile(output_file_);
  result_.err = err_;
  return result_;
}

ProcessResult ChildProcess::Stop(int signal_number, std::chrono::milliseconds grace) {
  if (waited_) return result_;
  // Replaces the deadline from the options, so a child stopped late in its timeout still gets the
  // whole grace period.
  deadline_ = std::chrono::steady_clock::now() + grace;
  Signal(signal_number);
  return Wait();
}

ProcessResult RunProcess(const ProcessOptions& options) { return ChildProcess(options).Wait(); }

std::string ExitFailure(std::string_view command, const ProcessResult& result) {
  return std::string(command) + " exited with " + std::to_string(result.exit_status) + ": " +
         result.err + result.out;
}

// The predicate is tested before the clock, so a zero timeout still gives one test. With 50 ms and
// an interval of 20 ms, tests fall at about 0, 20, 40 and 60 ms before it gives up.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testing_support
