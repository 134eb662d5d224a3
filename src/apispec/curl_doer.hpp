// The default transport: libcurl with TLS verification against the system's
// trust store, proxies taken from the environment as libcurl does, and
// bounded time so that a cloud that accepts and never answers cannot hold
// the agent forever.
#pragma once

#include <chrono>
#include <memory>

#include "apispec/http.hpp"

namespace apispec {

class CurlDoer final : public HttpRequestDoer {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10'000};
  static constexpr std::chrono::milliseconds kRequestTimeout{30'000};

  // The limits are parameters so that tests can run out of time quickly.
  explicit CurlDoer(std::chrono::milliseconds connectTimeout = kConnectTimeout,
                    std::chrono::milliseconds requestTimeout = kRequestTimeout);

  // Safe to call from several threads at once: every call has its own
  // transfer. Errors read `Post "<url>": <reason>` and never quote a
  // header value.
  support::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds requestTimeout_;
};

// The doer of every client made without one; shared by the whole process.
std::shared_ptr<HttpRequestDoer> DefaultDoer();

}  // namespace apispec
