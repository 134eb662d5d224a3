#include "apispec/curl_doer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.hpp"

namespace apispec {
namespace {

using loopback::LoopbackServer;
using std::chrono::milliseconds;

// Sets environment variables (none: unset) for the life of the object.
class ScopedEnv {
 public:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Values saved_;
};

// Stands in for a bearer token: no error may ever show it.
constexpr const char* kSecret = "Bearer s3cr3t-token";

HttpRequest Post(std::string url, std::string body = "{}") {
  HttpRequest request{
      .Method = "POST", .Url = std::move(url), .Header = {}, .Body = std::move(body)};
  request.Header.Set("Content-Type", "application/json");
  request.Header.Set("Authorization", kSecret);
  return request;
}

TEST(CurlDoerTest, SendsMethodHeadersAndBodyAndCollectsTheReply) {
  LoopbackServer server({201, R"({"kelbixId":1})"});
  HttpRequest request = Post(server.Url() + "/kelbixes/1", R"({"deviceIdentifier":"d"})");
  request.Header.Add("X-Twice", "one");
  request.Header.Add("X-Twice", "two");

  auto response = CurlDoer().Do(request);

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->StatusCode, 201);
  EXPECT_EQ(response->Body, R"({"kelbixId":1})");
  EXPECT_EQ(response->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(response->Header.Get("X-Reply"), "loopback");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& received = requests[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.path, "/kelbixes/1");
  EXPECT_EQ(received.body, R"({"deviceIdentifier":"d"})");
  using Values = std::vector<std::string>;
  EXPECT_EQ(received.Values("Content-Type"), Values{"application/json"});
  EXPECT_EQ(received.Values("Authorization"), Values{kSecret});
  EXPECT_EQ(received.Values("X-Twice"), (Values{"one", "two"}));
  // libcurl's own additions that would change the request's meaning.
  EXPECT_TRUE(received.Values("Expect").empty());
}

// The loopback server trims values and drops empty fields, so this one
// reads the request as it came over the wire.
TEST(CurlDoerTest, HeaderValuesGoOnTheWireExactlyAsGiven) {
  auto listener = loopback::ListenRaw();
  ASSERT_GT(listener.port, 0);
  HttpRequest request = Post("http://127.0.0.1:" + std::to_string(listener.port) + "/kelbixes");
  request.Header.Set("Authorization", "Bearer ");  // what an empty token gives
  request.Header.Set("X-Empty", "");

  auto sent = std::async(std::launch::async, [&request] {
    return CurlDoer(milliseconds(5000), milliseconds(5000)).Do(request);
  });
  auto raw = loopback::ServeOneRaw(listener, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
                                   milliseconds(5000));
  auto response = sent.get();

  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_TRUE(raw->starts_with("POST /kelbixes HTTP/1.1\r\n")) << *raw;
  EXPECT_NE(raw->find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\r\nX-Empty:\r\n"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\r\nUser-Agent: kelbix/"), std::string::npos) << *raw;
  EXPECT_TRUE(raw->ends_with("\r\n\r\n{}")) << *raw;
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->StatusCode, 204);
}

TEST(CurlDoerTest, BodyWithoutContentTypeIsNotLabelledAForm) {
  LoopbackServer server;
  HttpRequest request{.Method = "POST", .Url = server.Url() + "/x", .Header = {}, .Body = "raw"};

  auto response = CurlDoer().Do(request);

  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].Values("Content-Type").empty());
  EXPECT_EQ(requests[0].body, "raw");
}

TEST(CurlDoerTest, NothingListeningIsATransportErrorThatHidesHeaderValues) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/kelbixes";

  auto response = CurlDoer().Do(Post(url));

  ASSERT_FALSE(response.has_value());
  const std::string& message = response.error().message;
  EXPECT_TRUE(message.starts_with("Post \"" + url + "\": ")) << message;
  EXPECT_GT(message.size(), url.size() + 9) << "no reason given: " << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

TEST(CurlDoerTest, ServerThatNeverAnswersRunsIntoTheTimeLimit) {
  auto listener = loopback::ListenRaw();
  ASSERT_GT(listener.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/kelbixes";
  CurlDoer doer(milliseconds(1000), milliseconds(1000));

  const auto start = std::chrono::steady_clock::now();
  auto response = doer.Do(Post(url));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message.starts_with("Post \"" + url + "\": "))
      << response.error().message;
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
      << response.error().message;
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(8000));
}

TEST(CurlDoerTest, DefaultLimitsBoundEveryRequest) {
  EXPECT_EQ(CurlDoer::kConnectTimeout, milliseconds(10'000));
  EXPECT_EQ(CurlDoer::kRequestTimeout, milliseconds(30'000));
}

TEST(CurlDoerTest, UrlsThatCannotBeSentFailWithoutTraffic) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"/kelbixes", R"(Post "/kelbixes": unsupported protocol scheme "")"},
      {"", R"(Post "": unsupported protocol scheme "")"},
      {"file:///etc/passwd", R"(Post "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1/x", R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"http:///kelbixes", R"(Post "http:///kelbixes": no host in request URL)"},
      {"http://h:x/", R"(Post "http://h:x/": parse "http://h:x/": invalid port ":x" after host)"},
      {"http://user:pw@/x", R"(Post "http://xxxxx@/x": no host in request URL)"},
      // User information is never shown, also when the URL does not parse.
      {"https://box:pa%ss@api.example.com/v1",
       R"(Post "https://xxxxx@api.example.com/v1": parse "https://xxxxx@api.example.com/v1": invalid URL escape)"},
      // A password with a raw "/": "box" and "12" would be taken for the
      // host and the port, and a resolver error would name them.
      {"http://box:12/ss@127.0.0.1/x",
       R"(Post "http://xxxxx@127.0.0.1/x": '@' after the host: user information must be percent-encoded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = CurlDoer().Do(Post(c.url));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, c.expected);
  }
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The limit holds for the body as it is inflated, so a small compressed
// reply cannot make the agent hold megabytes.
TEST(CurlDoerTest, ReplyBodiesAreCappedAfterDecompression) {
  constexpr std::size_t kLimit = CurlDoer::kMaxBodyBytes;
  struct Case {
    std::string name;
    std::string body;  // as it is inflated
    bool gzip;
    bool accepted;
  };
  const Case cases[] = {
      {"GzipBomb", std::string(8 * kLimit, '0'), true, false},
      {"GzipAtTheLimit", std::string(kLimit, '0'), true, true},
      {"PlainJustAboveTheLimit", std::string(kLimit + 1, '0'), false, false},
      {"PlainAtTheLimit", std::string(kLimit, '0'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = loopback::ListenRaw();
    ASSERT_GT(listener.port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/kelbixes";
    const std::string wire = c.gzip ? Gzip(c.body) : c.body;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (c.gzip) reply += "Content-Encoding: gzip\r\n";
    reply += "Content-Length: " + std::to_string(wire.size()) + "\r\nConnection: close\r\n\r\n";
    reply += wire;

    auto sent = std::async(std::launch::async, [&url] {
      return CurlDoer(milliseconds(5000), milliseconds(10000)).Do(Post(url));
    });
    // The server may see the connection dropped while it still sends.
    (void)loopback::ServeOneRaw(listener, reply, milliseconds(10000));
    auto response = sent.get();

    if (c.accepted) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->Body.size(), c.body.size());
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message,
                "Post \"" + url + "\": reply body larger than 1048576 bytes");
    }
  }
}

// Only this machine's own addresses bypass a proxy of the environment; a
// name that merely starts with "127." is the outside world's.
TEST(CurlDoerTest, OnlyLoopbackAddressesBypassTheProxy) {
  auto proxy = loopback::ListenRaw();
  ASSERT_GT(proxy.port, 0);
  LoopbackServer server;
  ScopedEnv env({{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port)},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});

  auto direct = CurlDoer(milliseconds(5000), milliseconds(5000)).Do(Post(server.Url() + "/a"));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(server.Requests().size(), 1u);

  auto sent = std::async(std::launch::async, [] {
    return CurlDoer(milliseconds(5000), milliseconds(5000))
        .Do(Post("http://127.evil.example/kelbixes"));
  });
  auto proxied = loopback::ServeOneRaw(
      proxy, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", milliseconds(5000));
  auto response = sent.get();
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_TRUE(proxied->starts_with("POST http://127.evil.example/kelbixes HTTP/1.1\r\n"))
      << *proxied;
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->StatusCode, 204);
}

TEST(CurlDoerTest, HeaderThatWouldSplitTheRequestIsRefusedUnsent) {
  LoopbackServer server;
  HttpRequest request = Post(server.Url() + "/kelbixes");
  request.Header.Set("Authorization", std::string(kSecret) + "\r\nX-Injected: 1");

  auto response = CurlDoer().Do(request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(
      response.error().message,
      "Post \"" + server.Url() + "/kelbixes\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace apispec
