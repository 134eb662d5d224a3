// Plain HTTP requests to a simulator on loopback, for the simulator's tests.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/unique_fd.hpp"

namespace cloudsim_test {

inline const std::string kJson = "application/json";

struct Reply {
  int status = 0;  // 0: no response at all
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// An empty `content_type` sends no Content-Type header.
inline Reply Send(int port, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::string& content_type = kJson,
                  httplib::Headers headers = {}) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.headers = std::move(headers);
  if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
  httplib::Client client("127.0.0.1", port);
  httplib::Result result = client.send(request);
  if (!result) return {};
  return {result->status, result->body, result->headers};
}

// Writes `request` byte for byte and reads the reply until the server closes
// the connection (the request should say "Connection: close"). For requests
// that httplib's client would amend: it gives every body a Content-Type.
inline Reply SendRaw(int port, const std::string& request) {
  support::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{10, 0};  // a server that never answers fails the test, not the run
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 400 Bad Request\r\n...\r\n\r\n<body>"
  auto body_start = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || body_start == std::string::npos) return {};
  Reply reply{std::stoi(received.substr(9, 3)), received.substr(body_start + 4), {}};
  for (auto line = received.find("\r\n") + 2; line < body_start;) {
    auto end = received.find("\r\n", line);
    auto colon = received.find(": ", line);
    if (colon < end) {
      reply.headers.emplace(received.substr(line, colon - line),
                            received.substr(colon + 2, end - colon - 2));
    }
    line = end + 2;
  }
  return reply;
}

}  // namespace cloudsim_test
