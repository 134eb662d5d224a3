#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "support/environment.hpp"
#include "support/io.hpp"
#include "support/unique_fd.hpp"

namespace support {
namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    // Threads of the agent block the termination signals; children must not
    // inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal ignored by the parent stays ignored across exec, so clearing the mask is not
    // enough: these four also go back to their default action.
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
      sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn disregards both sets stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// What the command printed; a read error ends it early.
std::string ReadOutput(int fd) {
  std::string output;
  (void)ReadAll(fd, output, "output");
  return output;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code, so it yields -1, as does a failing waitpid.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Clock = std::chrono::steady_clock;

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so the
// system call is made directly.
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// Milliseconds from now until `deadline` for poll(): 0 once it has passed.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Whether the process behind `pidfd` ends by `deadline`.
bool EndsBy(int pidfd, Clock::time_point deadline) {
  for (;;) {
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, MillisUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Takes what the pipe holds; closes it at its end.
void TakeOutput(UniqueFd& fd, std::string& output) {
  std::array<char, 16 * 1024> buffer;
  const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
  if (count > 0) {
    output.append(buffer.data(), static_cast<std::size_t>(count));
  } else if (count == 0 || errno != EINTR) {
    fd.reset();
  }
}

// Reads the output (when `output_fd` is open) until the child has ended
// and the pipe is closed, or until `deadline`. Returns whether the child
// ended.
bool WatchUntil(int pidfd, UniqueFd& output_fd, std::string& output, Clock::time_point deadline) {
  bool ended = false;
  while (!ended || output_fd) {
    // A negative descriptor is left out by poll().
    std::array<pollfd, 2> fds{{{ended ? -1 : pidfd, POLLIN, 0}, {output_fd.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), MillisUntil(deadline));
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) ended = true;
    if (fds[1].revents != 0) TakeOutput(output_fd, output);
  }
  return ended;
}

// Ends a child that ran past its limit: it may still tidy up after
// SIGTERM, but not for longer than the grace. It is not reaped here.
void Terminate(pid_t pid, int pidfd) {
  ::kill(pid, SIGTERM);
  if (!EndsBy(pidfd, Clock::now() + kTerminationGrace)) ::kill(pid, SIGKILL);
}

// Waits for the child within `limit` of `started`, ending it past that.
Result<CommandResult> WaitWithin(pid_t pid, UniqueFd& output_fd, Clock::time_point started,
                                 std::chrono::milliseconds limit) {
  // The child is not reaped before the end of this function, so its pid
  // cannot name another process meanwhile.
  UniqueFd pidfd(OpenPidFd(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    (void)WaitForExit(pid);
    return SystemError("pidfd_open", error);
  }
  CommandResult result;
  if (!WatchUntil(pidfd.get(), output_fd, result.output, started + limit)) {
    result.timed_out = true;
    Terminate(pid, pidfd.get());
  }
  result.exit_status = WaitForExit(pid);
  return result;
}

// The file `program` names: itself when it has a "/", else the first
// executable of that name along the environment's PATH (the system's
// default search path when PATH is unset), as execvp would find it.
std::optional<std::string> FindProgram(const std::string& program, const Environment& environment) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string search = environment.Get("PATH").value_or("/bin:/usr/bin");
  std::string_view rest = search;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    std::string candidate = directory.empty() ? program : std::string(directory) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool Names(std::string_view pattern, std::string_view name) {
  // "LC_*" matches every name that starts with "LC_", such as "LC_ALL"; "PATH" without a star
  // matches only itself.
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

bool Kept(std::string_view name, const std::vector<std::string_view>& also_keep) {
  const auto names = [name](std::string_view pattern) { return Names(pattern, name); };
  return std::ranges::any_of(kChildEnvironment, names) || std::ranges::any_of(also_keep, names);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const Environment& environment,
                                          const std::vector<std::string_view>& also_keep) {
  std::vector<std::string> kept;
  for (const std::string& entry : environment.Entries()) {
    const std::string_view variable(entry);
    const auto equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    if (Kept(variable.substr(0, equals), also_keep)) kept.emplace_back(variable);
  }
  return kept;
}

Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 const CommandOptions& options) {
  const auto started = Clock::now();
  const bool capture_output = options.capture_output;
  SpawnActions actions;
  SpawnAttributes attributes;
  UniqueFd read_end;
  UniqueFd write_end;
  if (capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const Environment process =
      options.environment != nullptr ? Environment() : Environment::OfProcess();
  const Environment& environment = options.environment != nullptr ? *options.environment : process;
  const std::optional<std::string> path = FindProgram(program, environment);
  if (!path) return SystemError("exec " + program, ENOENT);
  std::vector<std::string> env = ChildEnvironment(environment, options.also_keep);
  std::vector<char*> envp;
  for (auto& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path->c_str(), &actions.actions, &attributes.attributes,
                                  argv.data(), envp.data());
  if (error != 0) return SystemError("exec " + program, error);
  write_end.reset();
  if (options.time_limit) return WaitWithin(pid, read_end, started, *options.time_limit);
  CommandResult result;
  if (capture_output) result.output = ReadOutput(read_end.get());
  result.exit_status = WaitForExit(pid);
  return result;
}

}  // namespace support
