/*
 * Listens on the loopback address and writes the bytes of each connection to a numbered job file.
 * Listen finds the highest job number in the directory, opens the socket and learns its real port;
 * Serve then accepts one connection at a time and hands it to Receive, while later ones wait in
 * the listen queue. Each wait also watches a signalfd, so a stop signal ends an idle printer as
 * well as a job under way. A job is written under a temporary name and renamed when complete.
 */
#include "escpos-text/capture_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/io.hpp"

namespace escpos {
namespace {

using support::Result;
using support::Status;
using support::SystemError;
using support::UniqueFd;

constexpr std::string_view kJobPrefix = "job-";
constexpr std::string_view kJobSuffix = ".bin";

// Four digits are a minimum, not a limit: 7 gives "job-0007.bin" and 12345 gives "job-12345.bin".
std::string JobName(int number) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "job-%04d.bin", number);
  return name.data();
}

// The number of "job-<n>.bin", or 0 for any other name.
int JobNumber(std::string_view name) {
  if (!name.starts_with(kJobPrefix) || !name.ends_with(kJobSuffix)) return 0;
  // Prefix and suffix cannot overlap, so the length never goes below zero; "job-.bin" leaves empty
  // text, which from_chars rejects.
  name = name.substr(kJobPrefix.size(), name.size() - kJobPrefix.size() - kJobSuffix.size());
  int number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The digits must fill the whole middle: "job-12a.bin" gives 0.
  if (error != std::errc() || end != name.data() + name.size()) return 0;
  return number;
}

// A later run in the same directory numbers on, so no earlier job is lost.
Result<int> LastJob(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return support::Fail("read " + directory.string() + ": " + error.message());
  // The highest number counts, not how many files there are: with jobs 2 and 7 the result is 7 and
  // the next job is 8. An empty directory gives 0, so numbering starts at 1.
  int last = 0;
  for (const auto& entry : entries) {
    last = std::max(last, JobNumber(entry.path().filename().string()));
  }
  return last;
}

Result<UniqueFd> OpenListener(int port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return SystemError("socket", errno);
  // SO_REUSEADDR lets a restarted program bind its port while old connections still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return SystemError("listen on 127.0.0.1:" + std::to_string(port), errno);
  }
  return listener;
}

// With port 0 the system picks a free port at bind, and only getsockname tells which.
Result<int> BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SystemError("getsockname", errno);
  }
  return ntohs(address.sin_port);
}

// Waits until `fd` is readable or a stop signal is pending; whether it is
// the signal.
Result<bool> WaitForStop(int fd, int stop_fd) {
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
  // The timeout of -1 waits without limit, and a wait interrupted by a signal handler starts
  // again.
  while (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) return SystemError("poll", errno);
  }
  // When both are ready the stop signal wins. A hang-up or error on `fd` also ends the wait and
  // gives false; the caller's accept or read then meets it.
  return (fds[1].revents & POLLIN) != 0;
}

}  // namespace

CapturePrinter::CapturePrinter(UniqueFd listener, int port, std::filesystem::path directory,
                               int last_job)
    : listener_(std::move(listener)),
      port_(port),
      directory_(std::move(directory)),
      last_job_(last_job) {}

Result<CapturePrinter> CapturePrinter::Listen(int port, std::filesystem::path directory) {
  // The directory is read before the socket is opened, so a bad directory fails without taking the
  // port.
  auto last_job = LastJob(directory);
  if (!last_job) return std::unexpected(last_job.error());
  auto listener = OpenListener(port);
  if (!listener) return std::unexpected(listener.error());
  auto bound = BoundPort(listener->get());
  if (!bound) return std::unexpected(bound.error());
  return CapturePrinter(std::move(*listener), *bound, std::move(directory), *last_job);
}

Status CapturePrinter::Serve(const sigset_t& stop, std::ostream& announce) {
  // The signals in `stop` must already be blocked in every thread; otherwise their normal action
  // runs and they may never reach this descriptor.
  UniqueFd stop_fd(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!stop_fd) return SystemError("signalfd", errno);
  for (;;) {
    auto stopped = WaitForStop(listener_.get(), stop_fd.get());
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped) return {};
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // The peer may have given up between poll and accept.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return SystemError("accept", errno);
    }
    auto received = Receive(std::move(connection), stop_fd.get(), announce);
    if (!received) return std::unexpected(received.error());
    // True means that a stop signal ended the job, so no further connection is accepted.
    if (*received) return {};
  }
}

Result<bool> CapturePrinter::Receive(UniqueFd connection, int stop_fd, std::ostream& announce) {
  const int number = last_job_ + 1;
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // the final name appears in one step. JobNumber gives 0 for ".job-0003.bin.incomplete", so a
  // leftover does not affect the numbering, and O_TRUNC empties it when its number is used again.
  const std::filesystem::path incomplete = directory_ / ("." + JobName(number) + ".incomplete");
  UniqueFd file(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return SystemError("open " + incomplete.string(), errno);
  std::size_t total = 0;
  std::array<char, 16384> buffer{};
  bool stopped = false;
  for (;;) {
    auto stop = WaitForStop(connection.get(), stop_fd);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) {
      // A stop does not discard the job: the bytes written so far go through the same steps as
      // after a close.
      stopped = true;
      break;
    }
    const ssize_t got = ::read(connection.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // A reset connection ends the job as a close would: what came is kept.
    if (got <= 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    if (auto written = support::WriteAll(file.get(), chunk, incomplete.string()); !written) {
      return std::unexpected(written.error());
    }
    total += chunk.size();
  }
  file.reset();
  // A connection that sent nothing, such as a port probe, leaves no file and uses up no number.
  if (total == 0) {
    ::unlink(incomplete.c_str());
    return stopped;
  }
  const std::string name = JobName(number);
  if (::rename(incomplete.c_str(), (directory_ / name).c_str()) != 0) {
    return SystemError("rename " + incomplete.string(), errno);
  }
  // The number counts as used only once the file has its final name.
  last_job_ = number;
  // Announced after the rename, so a reader of this line finds the file in place; std::endl
  // flushes, so the line is not held back in a buffer.
  announce << name << ' ' << total << " bytes" << std::endl;
  return stopped;
}

}  // namespace escpos
