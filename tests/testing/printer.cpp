#include "testing/printer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "testing/environment.hpp"
#include "testing/relay.hpp"
namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Fail;
using support::Result;
using support::Status;
using support::UniqueFd;

constexpr std::chrono::milliseconds kIdlePollInterval = 50ms;

// PATH first; then /usr/sbin and /sbin, where lpadmin lives and which a
// non-root PATH often lacks.
std::filesystem::path FindProgram(std::string_view name) {
  std::istringstream dirs(GetEnv("PATH") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The test's environment (CUPS_SERVER, say, still counts), but messages in
// English.
std::vector<std::string> CLocaleEnvironment() {
  std::vector<std::string> env = CurrentEnvironment();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("LC_ALL="); });
  env.emplace_back("LC_ALL=C");
  return env;
}

constexpr std::string_view kQueuePrefix = "kelbix-test-";

// Unique among the processes running now (the pid) and within this one
// (the counter); the random part keeps a queue that a killed test left
// behind from being met again by a later process with the same pid.
std::string UniqueQueueName() {
  static std::atomic<int> counter{0};
  std::random_device random;
  std::ostringstream name;
  name << kQueuePrefix << ::getpid() << '-' << ++counter << '-' << std::hex << random();
  return name.str();
}

// The process that made a queue of UniqueQueueName()'s form; 0 for any other.
pid_t QueueOwner(std::string_view queue) {
  if (!queue.starts_with(kQueuePrefix)) return 0;
  queue.remove_prefix(kQueuePrefix.size());
  pid_t owner = 0;
  auto [end, error] = std::from_chars(queue.data(), queue.data() + queue.size(), owner);
  if (error != std::errc() || end == queue.data() + queue.size() || *end != '-') return 0;
  return owner;
}

// A test process that ends without its destructors (a death test's child
// leaves by _Exit) cannot remove its queue; whoever makes the next one
// does. ESRCH only: a live process of another user answers EPERM.
void RemoveOrphanedQueues() {
  auto listed = RunCupsProgram("lpstat", {"-e"});
  if (listed.exit_status != 0) return;
  std::istringstream queues(listed.out);
  for (std::string queue; std::getline(queues, queue);) {
    pid_t owner = QueueOwner(queue);
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
      RunCupsProgram("lpadmin", {"-x", queue});
    }
  }
}

}  // namespace

bool SpoolerAvailable() { return RunCupsProgram("lpstat", {"-r"}).out == "scheduler is running\n"; }

bool RequireSpooler() {
  return RequireService(SpoolerAvailable(),
                        "no print spooler: lpstat -r finds no scheduler (scripts/lib/cups.sh)");
}

ProcessResult RunCupsProgram(std::string_view program, std::vector<std::string> args,
                             const PrivateSpooler* spooler) {
  ProcessOptions options;
  options.program = FindProgram(program);
  if (options.program.empty()) {
    ProcessResult missing;
    missing.exit_status = 127;
    missing.err = std::string(program) + ": not found";
    return missing;
  }
  options.args = std::move(args);
  options.env = CLocaleEnvironment();
  if (spooler != nullptr) {
    std::erase_if(options.env,
                  [](const std::string& entry) { return entry.starts_with("CUPS_SERVER="); });
    options.env.push_back("CUPS_SERVER=" + spooler->server());
    if (spooler->ns() != nullptr) options.netns_fd = spooler->ns()->fd();
  }
  return RunProcess(options);
}

Status WaitForQueueIdle(std::string_view queue, std::chrono::milliseconds timeout,
                        const PrivateSpooler* spooler) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::string command = "lpstat -o " + std::string(queue);
  for (;;) {
    auto listed = RunCupsProgram("lpstat", {"-o", std::string(queue)}, spooler);
    if (listed.exit_status != 0) return Fail(ExitFailure(command, listed));
    if (listed.out.empty()) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return Fail("jobs still unfinished on " + std::string(queue) + ":\n" + listed.out);
    }
    std::this_thread::sleep_for(kIdlePollInterval);
  }
}

Result<std::unique_ptr<CapturePrinter>> CapturePrinter::Create(std::string name,
                                                               const PrivateSpooler* spooler) {
  // A private spooler is this process's alone: no one else left queues there.
  if (spooler == nullptr) RemoveOrphanedQueues();
  std::unique_ptr<CapturePrinter> printer(
      new CapturePrinter(name.empty() ? UniqueQueueName() : std::move(name), spooler));
  if (auto listening = printer->Listen(); !listening) return std::unexpected(listening.error());
  if (auto added = printer->AddQueue(); !added) return std::unexpected(added.error());
  return printer;
}

CapturePrinter::CapturePrinter(std::string name, const PrivateSpooler* spooler)
    : name_(std::move(name)), spooler_(spooler) {}

CapturePrinter::~CapturePrinter() {
  if (queue_added_) RunCupsProgram("lpadmin", {"-x", name_}, spooler_);
  if (thread_.joinable()) {
    ::eventfd_write(wake_.get(), 1);
    thread_.join();
  }
}

Status CapturePrinter::Listen() {
  Result<UniqueFd> listener = Fail("not run");
  auto listen = [&] { listener = ListenOnLoopback("printer", port_); };
  if (spooler_ != nullptr && spooler_->ns() != nullptr) {
    if (auto ran = spooler_->ns()->RunInside(listen); !ran) return std::unexpected(ran.error());
  } else {
    listen();
  }
  if (!listener) return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return support::SystemError("printer eventfd", errno);
  thread_ = std::thread([this] { Run(); });
  return {};
}

Status CapturePrinter::AddQueue() {
  if (RunCupsProgram("lpstat", {"-v", name_}, spooler_).exit_status == 0) {
    return Fail("a queue named " + name_ + " exists already");
  }
  // From here on the queue, if lpadmin made it at all, is ours to remove.
  queue_added_ = true;
  auto added =
      RunCupsProgram("lpadmin",
                     {"-p", name_, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port_), "-o",
                      "printer-is-shared=false"},
                     spooler_);
  if (added.exit_status != 0) return Fail(ExitFailure("lpadmin -p " + name_, added));
  return {};
}

std::vector<std::string> CapturePrinter::Jobs() {
  std::lock_guard lock(mutex_);
  return jobs_;
}

bool CapturePrinter::WaitForJobs(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
}

Status CapturePrinter::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  return WaitForQueueIdle(name_, timeout, spooler_);
}

// One connection at a time: the spooler sends a queue's jobs one after
// another, and later connections wait in the backlog.
void CapturePrinter::Run() {
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection && !Capture(connection.get())) return;
  }
}

// Reads the connection to its end (a close, or a reset) and records what
// came as one job, before the connection is closed on our side: the
// backend waits for that close, so the job is listed before the spooler
// calls it done. False when asked to stop first.
bool CapturePrinter::Capture(int connection) {
  std::string job;
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {connection, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return false;
    if (fds[1].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(connection, buf, sizeof buf);
    if (n > 0) {
      job.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  arrived_.notify_all();
  return true;
}

Result<std::unique_ptr<OwnSpooler>> OwnSpooler::Start() {
  std::unique_ptr<OwnSpooler> own(new OwnSpooler());
  auto spooler = PrivateSpooler::Start(nullptr);
  if (!spooler) return std::unexpected(spooler.error());
  own->spooler_ = std::move(*spooler);
  own->server_.emplace("CUPS_SERVER", own->spooler_->server());
  return own;
}

Result<std::unique_ptr<CapturePrinter>> OwnSpooler::AddPrinter(std::string name) const {
  auto printer = CapturePrinter::Create(std::move(name), spooler_.get());
  if (!printer) return Fail(printer.error().message + "\ncupsd: " + spooler_->log());
  return printer;
}

}  // namespace testing_support
