// The HTTP model the client works with: plain values, so that callers and
// tests never see the transport library, and a doer interface behind which
// any transport can sit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace apispec {

// Header fields in the order they were added. Names compare without regard
// to case, as HTTP wants; each name keeps the spelling it was first given.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` by this one.
  void Set(std::string_view name, std::string value);
  // Adds a value beside any earlier ones (a reply may repeat a field).
  void Add(std::string_view name, std::string value);
  // The first value of `name`, absent when there is none.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string Method;
  std::string Url;
  HttpHeaders Header;
  std::string Body;
};

struct HttpResponse {
  int StatusCode = 0;
  HttpHeaders Header;
  std::string Body;
};

// What a caller hands down with a request. The callers never set a deadline
// or cancel a request, so it carries nothing; it stays a type so that
// editors keep the shape they have everywhere else.
struct Context {};

// Whatever actually sends a request. A reply with any status is a response;
// an error means no reply came (refused, unresolved, TLS, timed out, or a URL
// that cannot be sent to).
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual support::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace apispec
