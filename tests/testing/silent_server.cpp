/*
 * Runs a TCP server on one background thread that accepts clients, discards what they send and
 * never replies. The thread polls an eventfd, the listener and each open connection, and counts
 * the clients that close. Callers read the counts and flags under the mutex the thread holds
 * except while polling, and wait on a condition variable it signals. At the deadline it drops all
 * sockets, then idles until the destructor wakes and joins it.
 */
#include "testing/silent_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "testing/relay.hpp"

namespace testing_support {
namespace {

using support::UniqueFd;
using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point deadline) {
  // Rounded up so that poll() does not return early and spin: 0.4 ms left gives 1, not 0. A passed
  // deadline gives 0, since a negative timeout would wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Whether the client has closed its side (or reset it); what it sent is
// dropped.
bool ClientClosed(int fd) {
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n == 0) return true;
    // EAGAIN means drained but still open; after EINTR the next poll() reports the socket again.
    return errno != EAGAIN && errno != EINTR;
  }
}

}  // namespace

support::Result<std::unique_ptr<SilentServer>> SilentServer::Start(
    std::chrono::milliseconds give_up) {
  int port = 0;
  auto listener = ListenOnLoopback("silent server", port);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<SilentServer> server(new SilentServer(std::move(*listener), port, give_up));
  if (!server->thread_.joinable()) return support::SystemError("silent server eventfd", errno);
  return server;
}

SilentServer::SilentServer(UniqueFd listener, int port, std::chrono::milliseconds give_up)
    : port_(port), listener_(std::move(listener)) {
  wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return;
  thread_ = std::thread([this, at = Clock::now() + give_up] { Run(at); });
}

SilentServer::~SilentServer() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The eventfd stays readable once written, so a stop requested just before poll() begins is not
  // missed.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

std::string SilentServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

int SilentServer::Accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool SilentServer::ClientsLeft(int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return left_ >= count || gave_up_ || stop_; });
  return left_ >= count;
}

bool SilentServer::GaveUp() {
  std::lock_guard lock(mutex_);
  return gave_up_;
}

void SilentServer::Accept() {
  for (;;) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) return;
    connections_.push_back(std::move(client));
    ++accepted_;
  }
}

void SilentServer::Run(Clock::time_point give_up_at) {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& connection : connections_) fds.push_back({connection.get(), POLLIN, 0});
    const int timeout = gave_up_ ? -1 : MillisUntil(give_up_at);
    // Only this thread changes connections_, so the entries in fds still match it after relocking.
    lock.unlock();
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (stop_) break;
    if (ready == 0 && !gave_up_) {
      connections_.clear();
      listener_.reset();
      gave_up_ = true;
      changed_.notify_all();
      continue;
    }
    if (ready < 0) continue;
    // Closed clients first: their entries are the ones polled, in order.
    std::vector<UniqueFd> still_open;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      // Entries 0 and 1 are the eventfd and the listener, so connection i is at i + 2.
      if (fds[i + 2].revents != 0 && ClientClosed(connections_[i].get())) {
        ++left_;
      } else {
        still_open.push_back(std::move(connections_[i]));
      }
    }
    connections_ = std::move(still_open);
    // Accepting earlier would add connections without an entry in fds, and the loop above would
    // index past its end.
    if (listener_ && fds[1].revents != 0) Accept();
    changed_.notify_all();
  }
  changed_.notify_all();
}

}  // namespace testing_support
