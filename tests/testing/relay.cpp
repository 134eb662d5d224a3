#include "testing/relay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "testing/duplex.hpp"

namespace testing_support {
namespace {

using support::UniqueFd;

[[noreturn]] void Throw(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects to the target; loopback connects complete at once, so a blocking
// connect() does not hold the relay up.
UniqueFd ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd && ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  }
  return {};
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Forwards what the flow's source has received so far, waiting a little for
// room at its destination if needed; bounded, since a peer may not be reading.
// `read` sees each chunk as it is read.
void Drain(Flow& flow, const std::function<void(std::string_view)>& read = {}) {
  for (int round = 0; round < 64 && !flow.failed; ++round) {
    if (flow.pending.empty() && !flow.eof) {
      flow.Read();
      if (read && !flow.pending.empty()) read(flow.pending);
    }
    if (flow.pending.empty()) return;
    flow.Write();
    pollfd room{flow.to, POLLOUT, 0};
    if (!flow.pending.empty() && ::poll(&room, 1, 100) <= 0) return;
  }
}

}  // namespace

support::Result<UniqueFd> ListenOnLoopback(std::string_view what, int& port) {
  const std::string name(what);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return support::SystemError(name + " socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(fd.get(), raw, len) != 0) return support::SystemError(name + " bind", errno);
  if (::listen(fd.get(), 16) != 0) return support::SystemError(name + " listen", errno);
  if (::getsockname(fd.get(), raw, &len) != 0) {
    return support::SystemError(name + " getsockname", errno);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  if (::getsockname(fd, raw, &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(raw)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(raw)->sin6_port);
  return 0;
}

// `a` is the client, `b` the target: none for a connection accepted while
// silent, which is never pumped.
struct TcpRelay::Link : Duplex {
  bool silent = false;
  int number = 0;

  Link(UniqueFd client, UniqueFd target, bool is_silent, int accepted)
      : Duplex(std::move(client), std::move(target)), silent(is_silent), number(accepted) {}

  // Duplex::Pump, with the client's chunk read here first when Pump would
  // read it, so that the tap sees it before any of it is forwarded.
  void Pump(short a_events, short b_events, const ClientTap& tap) {
    const short readable = POLLIN | POLLHUP;
    if (tap && ((a_events | b_events) & POLLERR) == 0 && (a_events & readable) != 0 &&
        a_to_b.WantsRead()) {
      a_to_b.Read();
      if (!a_to_b.pending.empty()) tap(number, a_to_b.pending);
      // Read once per round as without a tap: a second read would pass a
      // chunk on unseen.
      a_events = static_cast<short>(a_events & ~readable);
    }
    Duplex::Pump(a_events, b_events);
  }
};

TcpRelay::TcpRelay(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  auto listener = ListenOnLoopback("relay", port_);
  if (!listener) throw std::runtime_error(listener.error().message);
  listener_ = std::move(*listener);
  wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) Throw("relay eventfd");
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
}

void TcpRelay::GoSilent() {
  std::unique_lock lock(mutex_);
  silent_ = true;
  silence_requested_ = true;
  Wake();
  handled_.wait(lock, [this] { return !silence_requested_; });
}

void TcpRelay::Resume() {
  std::lock_guard lock(mutex_);
  silent_ = false;
}

void TcpRelay::SetClientTap(ClientTap tap) {
  std::lock_guard lock(mutex_);
  client_tap_ = std::move(tap);
}

void TcpRelay::CloseAll() {
  std::unique_lock lock(mutex_);
  close_all_requested_ = true;
  Wake();
  handled_.wait(lock, [this] { return !close_all_requested_; });
}

std::vector<int> TcpRelay::UpstreamPorts() {
  std::lock_guard lock(mutex_);
  std::vector<int> ports;
  for (const auto& link : links_) {
    if (link->b) ports.push_back(LocalPort(link->b.get()));
  }
  return ports;
}

void TcpRelay::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TcpRelay::Run() {
  std::unique_lock lock(mutex_);
  while (RunOnce(lock)) {
  }
}

void TcpRelay::AcceptOne() {
  UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!client) return;
  SetNoDelay(client.get());
  const int number = accepted_++;
  if (silent_) {
    links_.push_back(std::make_unique<Link>(std::move(client), UniqueFd(), true, number));
    return;
  }
  UniqueFd target = ConnectTo(target_host_, target_port_);
  if (!target || !SetNonBlocking(target.get())) return;  // the client sees its connection close
  SetNoDelay(target.get());
  links_.push_back(std::make_unique<Link>(std::move(client), std::move(target), false, number));
}

// One round: the file descriptors are polled without the lock, so that the
// controlling thread is never kept waiting by an idle relay; everything else
// happens under it.
// Requests that touch the sockets are carried out here, on the relay's
// thread, never while it polls them.
void TcpRelay::HandleRequests() {
  if (silence_requested_) {
    for (auto& link : links_) {
      if (!link->silent) {
        std::function<void(std::string_view)> tap;
        if (client_tap_) {
          tap = [&, number = link->number](std::string_view bytes) { client_tap_(number, bytes); };
        }
        Drain(link->a_to_b, tap);
        Drain(link->b_to_a);
      }
      link->silent = true;
    }
    silence_requested_ = false;
    handled_.notify_all();
  }
  if (close_all_requested_) {
    links_.clear();
    close_all_requested_ = false;
    handled_.notify_all();
  }
}

bool TcpRelay::RunOnce(std::unique_lock<std::mutex>& lock) {
  HandleRequests();
  if (stop_) return false;

  std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
  std::vector<Link*> polled;
  for (auto& link : links_) {
    if (link->silent) continue;
    polled.push_back(link.get());
    fds.push_back({link->a.get(), link->Events(link->a.get()), 0});
    fds.push_back({link->b.get(), link->Events(link->b.get()), 0});
  }

  lock.unlock();
  int ready = ::poll(fds.data(), fds.size(), -1);
  lock.lock();
  if (stop_) return false;
  if (ready <= 0) return true;

  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
  }
  if (fds[1].revents != 0) AcceptOne();
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i]->silent) continue;
    polled[i]->Pump(fds[2 + 2 * i].revents, fds[3 + 2 * i].revents, client_tap_);
  }
  std::erase_if(links_, [](const auto& link) { return !link->silent && link->Finished(); });
  return true;
}

}  // namespace testing_support
