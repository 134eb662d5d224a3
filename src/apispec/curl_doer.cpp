#include "apispec/curl_doer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "apispec/url.hpp"
#include "support/version.hpp"

namespace apispec {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

constexpr const char* kUserAgent = "kelbix/" KELBIX_VERSION;
constexpr const char* kWebProtocols = "http,https";
constexpr long kMaxRedirects = 10;

// libcurl wants its global set-up done once per process, before any other
// call and never racing one; a function-local static gives exactly that.
CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// "POST" becomes "Post", the form in which messages name the operation.
std::string MethodTitle(std::string_view method) {
  std::string title;
  for (char c : method) {
    const auto byte = static_cast<unsigned char>(c);
    title += static_cast<char>(title.empty() ? std::toupper(byte) : std::tolower(byte));
  }
  return title;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool IsValidName(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F || c == ':';
  });
}

// A line break in a value would smuggle a field of its own onto the wire.
bool IsValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

support::Status Append(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return support::Fail("cannot build the header list");
  if (!list) list.reset(head);
  return {};
}

// Values are never quoted in errors: one of them may be the bearer token.
support::Result<HeaderList> BuildHeaderList(const HttpHeaders& header, bool hasBody) {
  HeaderList list;
  for (const auto& [name, value] : header.Fields()) {
    if (!IsValidName(name)) return support::Fail("invalid header field name \"" + name + "\"");
    if (!IsValidValue(value))
      return support::Fail("invalid header field value for \"" + name + "\"");
    // "Name;" is libcurl's way of sending a field with an empty value.
    auto appended = Append(list, value.empty() ? name + ";" : name + ": " + value);
    if (!appended) return std::unexpected(appended.error());
  }
  // Without these libcurl would wait for "100 Continue" on larger bodies and
  // label a body without a type as a form.
  if (!header.Has("Expect")) {
    if (auto appended = Append(list, "Expect:"); !appended)
      return std::unexpected(appended.error());
  }
  if (hasBody && !header.Has("Content-Type")) {
    auto appended = Append(list, "Content-Type:");
    if (!appended) return std::unexpected(appended.error());
  }
  return list;
}

// Where the reply body goes, and whether it outgrew its limit.
struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

// Callbacks run inside libcurl, so nothing may be thrown out of them; a
// failure is reported by taking less than was offered. The data arrives
// already decompressed, so the limit holds for what the body inflates to.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (length > CurlDoer::kMaxBodyBytes - sink.body->size()) {
    sink.tooLarge = true;
    return 0;
  }
  try {
    sink.body->append(data, length);
    return length;
  } catch (...) {
    return 0;
  }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  const std::size_t length = size * count;
  try {
    auto& header = *static_cast<HttpHeaders*>(user);
    const std::string_view line(data, length);
    // Every response of a redirect chain, and every interim 1xx, starts with
    // its status line; only the last one's fields are the reply's.
    if (line.starts_with("HTTP/")) {
      header = HttpHeaders{};
      return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    return length;
  } catch (...) {
    return 0;
  }
}

// Collects the first failure of a series of curl_easy_setopt calls.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <class Value>
  void operator()(CURLoption option, Value value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }

  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

long Milliseconds(std::chrono::milliseconds duration) {
  return static_cast<long>(duration.count());
}

// `hasBody` holds for a POST, and for any other method with a body.
void SetMethodAndBody(Options& set, const HttpRequest& request, bool hasBody) {
  if (request.Method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (hasBody) {
    set(CURLOPT_POSTFIELDS, request.Body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
}

}  // namespace

CurlDoer::CurlDoer(std::chrono::milliseconds connectTimeout,
                   std::chrono::milliseconds requestTimeout)
    : connectTimeout_(connectTimeout), requestTimeout_(requestTimeout) {
  GlobalInit();
}

support::Result<HttpResponse> CurlDoer::Do(const HttpRequest& request) {
  const auto target = ParseUrl(request.Url);
  const std::string shown = target ? target->Redacted() : RedactUrlText(request.Url);
  const auto fail = [&](std::string_view reason) {
    return support::Fail(MethodTitle(request.Method) + " \"" + shown +
                         "\": " + std::string(reason));
  };
  if (!target) return fail(target.error().message);
  if (target->Scheme != "http" && target->Scheme != "https") {
    return fail("unsupported protocol scheme \"" + target->Scheme + "\"");
  }
  if (target->Host().empty()) return fail("no host in request URL");
  if (HasAtOutsideAuthority(*target)) {
    return fail("'@' after the host: user information must be percent-encoded");
  }
  if (const CURLcode init = GlobalInit(); init != CURLE_OK) {
    return fail(std::string("cannot set up libcurl: ") + curl_easy_strerror(init));
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("cannot create a libcurl transfer");
  const bool hasBody = request.Method == "POST" || !request.Body.empty();
  auto headers = BuildHeaderList(request.Header, hasBody);
  if (!headers) return fail(headers.error().message);

  const std::string url = target->String();
  HttpResponse response;
  BodySink body{.body = &response.Body};
  char errorText[CURL_ERROR_SIZE] = {};
  Options set(easy.get());
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);  // timeouts must not rely on signals in a threaded process
  set(CURLOPT_PROTOCOLS_STR, kWebProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(connectTimeout_));
  set(CURLOPT_TIMEOUT_MS, Milliseconds(requestTimeout_));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, headers->get());
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &response.Header);
  SetMethodAndBody(set, request, hasBody);
  // A proxy named in the environment is for the outside world; the box's
  // own loopback never goes through it.
  if (IsLoopbackHost(target->Host())) set(CURLOPT_NOPROXY, "*");
  if (set.code() != CURLE_OK) return fail(curl_easy_strerror(set.code()));

  if (const CURLcode performed = curl_easy_perform(easy.get()); performed != CURLE_OK) {
    if (body.tooLarge) {
      return fail("reply body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    return fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(performed));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  response.StatusCode = static_cast<int>(status);
  return response;
}

std::shared_ptr<HttpRequestDoer> DefaultDoer() {
  static const auto doer = std::make_shared<CurlDoer>();
  return doer;
}

}  // namespace apispec
