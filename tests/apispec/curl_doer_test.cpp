#include "apispec/curl_doer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace apispec {
namespace {

using loopback::LoopbackServer;
using std::chrono::milliseconds;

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
      {"http://user:pw@/x", R"(Post "http://user:xxxxx@/x": no host in request URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = CurlDoer().Do(Post(c.url));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, c.expected);
  }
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
