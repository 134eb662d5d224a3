// The default transport: libcurl with TLS verification against the system's
// trust store, proxies taken from the environment as libcurl does, and
// bounded time and a bounded reply body, so that a cloud that never answers
// or answers without end cannot hold the agent or its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "apispec/http.hpp"

namespace apispec {

class CurlDoer final : public HttpRequestDoer {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10'000};
  static constexpr std::chrono::milliseconds kRequestTimeout{30'000};
  // No reply of the API comes near this; a larger body, counted after
  // decompression, ends the transfer, so a compressed bomb cannot fill the
  // box's memory.
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;

  // The limits are parameters so that tests can run out of time quickly.
  explicit CurlDoer(std::chrono::milliseconds connectTimeout = kConnectTimeout,
                    std::chrono::milliseconds requestTimeout = kRequestTimeout);

  // Safe to call from several threads at once: every call has its own
  // transfer. Errors read `Post "<url>": <reason>`, the URL without its
  // user information, and never quote a header value or the reply.
  support::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds requestTimeout_;
};

// The doer of every client made without one; shared by the whole process.
std::shared_ptr<HttpRequestDoer> DefaultDoer();

}  // namespace apispec
