#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace apispec::loopback {
namespace {

constexpr const char* kReadyPath = "/loopback-ready";

}  // namespace

std::vector<std::string> Received::Values(const std::string& name) const {
  std::vector<std::string> values;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

LoopbackServer::LoopbackServer(Reply reply) {
  server_.Get(kReadyPath,
              [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  // Every other request is recorded, whatever its method, so that a test
  // expecting silence notices a stray request of any kind.
  const auto record = [this, reply](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({request.method, request.path, request.headers, request.body});
    }
    response.status = reply.status;
    response.set_header("X-Reply", "loopback");
    response.set_content(reply.body, "application/json");
  };
  server_.Post(".*", record);
  server_.Get(".*", record);
  server_.Put(".*", record);
  server_.Patch(".*", record);
  server_.Delete(".*", record);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A served request proves the accept loop runs, so stop() will reach it.
  httplib::Client probe("127.0.0.1", port_);
  if (!probe.Get(kReadyPath)) ADD_FAILURE() << "loopback server does not answer";
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Received> LoopbackServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RawListener ListenRaw() {
  RawListener listener{support::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  if (!listener.socket) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return listener;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof address;
  if (::bind(listener.socket.get(), generic, length) != 0 ||
      ::listen(listener.socket.get(), 8) != 0 ||
      ::getsockname(listener.socket.get(), generic, &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return listener;
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

int ClosedPort() { return ListenRaw().port; }

namespace {

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// The head has arrived and as much body as it announces.
bool IsComplete(const std::string& request) {
  const auto headEnd = request.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t length = 0;
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  if (const auto at = request.find(kLength); at != std::string::npos && at < headEnd) {
    length = std::stoul(request.substr(at + kLength.size()));
  }
  return request.size() >= headEnd + 4 + length;
}

}  // namespace

support::Result<std::string> ServeOneRaw(const RawListener& listener, std::string_view reply,
                                         std::chrono::milliseconds limit) {
  if (!WaitReadable(listener.socket.get(), limit)) return support::Fail("no connection came");
  support::UniqueFd connection(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return support::SystemError("accept", errno);
  std::string request;
  while (!IsComplete(request)) {
    if (!WaitReadable(connection.get(), limit))
      return support::Fail("request cut short: " + request);
    char buffer[4096];
    const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return support::Fail("connection ended early: " + request);
    request.append(buffer, static_cast<std::size_t>(got));
  }
  if (::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
    return support::SystemError("send", errno);
  }
  return request;
}

}  // namespace apispec::loopback
