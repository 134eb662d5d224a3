#include "apispec/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apispec/curl_doer.hpp"
#include "loopback_server.hpp"

namespace apispec {
namespace {

using loopback::LoopbackServer;
using loopback::Reply;

// Keeps every request instead of sending it, and answers with `reply`.
class RecordingDoer : public HttpRequestDoer {
 public:
  support::Result<HttpResponse> Do(const HttpRequest& request) override {
    requests.push_back(request);
    return reply;
  }

  std::vector<HttpRequest> requests;
  HttpResponse reply{.StatusCode = 200, .Header = {}, .Body = "{}"};
};

// A client that hands its requests to a fresh RecordingDoer.
struct RecordingClient {
  std::shared_ptr<RecordingDoer> doer = std::make_shared<RecordingDoer>();
  Client client;
};

RecordingClient NewRecordingClient(std::string server, std::vector<ClientOption> opts = {}) {
  RecordingClient made;
  opts.insert(opts.begin(), WithHTTPClient(made.doer));
  auto client = NewClient(std::move(server), opts);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  if (client) made.client = *client;
  return made;
}

const PostKelbixesTokenJSONRequestBody kTokenBody{.DeviceIdentifier = "dev-1"};
const PostKelbixesPeripheralsJSONRequestBody kPrinterBody{
    .Identifier = "42-04b8-0e15", .Name = std::nullopt, .Type = "RECEIPT_PRINTER"};

enum class Operation { kRegister, kToken, kPeripherals };

support::Result<HttpResponse> Call(const Client& client, Operation operation, KelbixId kelbixId,
                                   const std::vector<RequestEditorFn>& editors = {}) {
  switch (operation) {
    case Operation::kRegister:
      return client.PostKelbixes(Context{}, {}, editors);
    case Operation::kToken:
      return client.PostKelbixesToken(Context{}, kelbixId, kTokenBody, editors);
    case Operation::kPeripherals:
      return client.PostKelbixesPeripherals(Context{}, kelbixId, kPrinterBody, editors);
  }
  return support::Fail("unknown operation");
}

// An editor that appends `mark` to the header "X-Order", so that the
// header tells which editors ran and in what order.
RequestEditorFn Marking(std::string mark) {
  return [mark = std::move(mark)](const Context&, HttpRequest& request) -> support::Status {
    const auto before = request.Header.Get("X-Order");
    request.Header.Set("X-Order", before ? *before + "," + mark : mark);
    return {};
  };
}

RequestEditorFn Failing(std::string message) {
  return [message = std::move(message)](const Context&, HttpRequest&) -> support::Status {
    return support::Fail(message);
  };
}

// ---- Construction ----

TEST(NewClientTest, ServerAlwaysEndsInOneSlash) {
  struct Case {
    std::string server;
    std::string expected;
  };
  const Case cases[] = {
      {"", "/"},
      {"http://h", "http://h/"},
      {"http://h/", "http://h/"},
      {"http://h/api", "http://h/api/"},
      {"http://h/api//", "http://h/api//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(NewRecordingClient(c.server).client.Server, c.expected);
  }
}

TEST(NewClientTest, OptionsRunInOrderAndTheFirstFailureEndsConstruction) {
  std::vector<std::string> ran;
  auto note = [&](std::string name, bool ok) -> ClientOption {
    return [&ran, name, ok](Client& client) -> support::Status {
      ran.push_back(name + " saw " + client.Server);
      if (!ok) return support::Fail("option " + name + " refused");
      return {};
    };
  };

  auto built =
      NewClient("http://h", {note("first", true), note("second", false), note("third", true)});

  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "option second refused");
  // Options see the server as given: the slash comes after them.
  EXPECT_EQ(ran, (std::vector<std::string>{"first saw http://h", "second saw http://h"}));
}

TEST(NewClientTest, EditorsAreKeptInOptionOrderAndADefaultDoerFillsIn) {
  auto built =
      NewClient("http://h", {WithRequestEditorFn(Marking("a")), WithRequestEditorFn(Marking("b"))});
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->RequestEditors.size(), 2u);
  EXPECT_NE(built->Client, nullptr);
  EXPECT_EQ(built->Client, DefaultDoer());

  auto doer = std::make_shared<RecordingDoer>();
  auto given = NewClient("http://h", {WithHTTPClient(doer)});
  ASSERT_TRUE(given.has_value()) << given.error().message;
  EXPECT_EQ(given->Client, doer);
}

// ---- Request URLs ----

struct UrlCase {
  std::string name;
  std::string server;
  Operation operation;
  KelbixId kelbixId;
  std::string expected;

  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.server; }
};

const UrlCase kUrlCases[] = {
    {"HostOnly", "http://h", Operation::kRegister, 0, "http://h/kelbixes"},
    {"HostWithSlash", "http://h/", Operation::kRegister, 0, "http://h/kelbixes"},
    {"BasePathKept", "http://h/api", Operation::kPeripherals, 42,
     "http://h/api/kelbixes/42/peripherals"},
    {"BasePathWithSlashKept", "http://h/api/", Operation::kPeripherals, 42,
     "http://h/api/kelbixes/42/peripherals"},
    {"IdZero", "http://h", Operation::kToken, 0, "http://h/kelbixes/0"},
    {"NegativeIdKeepsItsSign", "http://h", Operation::kToken, -7, "http://h/kelbixes/-7"},
    {"SmallestId", "http://h", Operation::kPeripherals, INT64_MIN,
     "http://h/kelbixes/-9223372036854775808/peripherals"},
    {"LargestId", "https://cloud.example:8443/core/v1", Operation::kToken, INT64_MAX,
     "https://cloud.example:8443/core/v1/kelbixes/9223372036854775807"},
    {"DotSegmentsOfTheBaseResolved", "http://h/a/../b", Operation::kRegister, 0,
     "http://h/b/kelbixes"},
    {"BaseQueryDropped", "http://h/api/?x=1", Operation::kRegister, 0, "http://h/api/kelbixes"},
    {"EmptyServer", "", Operation::kToken, 5, "/kelbixes/5"},
};

class RequestUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RequestUrlTest, OperationPathGoesUnderTheBaseUrl) {
  const UrlCase& c = GetParam();
  auto made = NewRecordingClient(c.server);
  auto response = Call(made.client, c.operation, c.kelbixId);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  ASSERT_EQ(made.doer->requests.size(), 1u);
  EXPECT_EQ(made.doer->requests[0].Url, c.expected);
  EXPECT_EQ(made.doer->requests[0].Method, "POST");
}

INSTANTIATE_TEST_SUITE_P(Servers, RequestUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const auto& test) { return test.param.name; });

// ---- Builders on their own ----

TEST(RequestBuilderTest, BaseWithoutSlashLosesItsLastSegmentAsRfc3986Says) {
  // NewClient appends the slash; a caller of the builder alone must do so.
  auto request = NewPostKelbixesTokenRequest("http://h/api", 5, kTokenBody);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->Url, "http://h/kelbixes/5");
}

TEST(RequestBuilderTest, RecordFormsSendJsonAndBodyFormsSendWhatTheyAreGiven) {
  auto record = NewPostKelbixesPeripheralsRequest("http://h/", 3, kPrinterBody);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->Method, "POST");
  EXPECT_EQ(record->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(record->Body, R"({"identifier":"42-04b8-0e15","type":"RECEIPT_PRINTER"})");

  auto raw = NewPostKelbixesRequestWithBody("http://h/", "text/plain", "hello");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(raw->Url, "http://h/kelbixes");
  EXPECT_EQ(raw->Header.Fields(),
            (std::vector<HttpHeaders::Field>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(raw->Body, "hello");
}

TEST(RequestBuilderTest, ServerThatIsNotAUrlStopsTheCallBeforeAnythingIsSent) {
  struct Case {
    std::string server;
    std::string expected;
  };
  const Case cases[] = {
      {"http://h:port", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz/": invalid URL escape "%zz")"},
      {"://h", R"(parse "://h/": missing protocol scheme)"},
      // A password that should have been escaped: no piece of the user
      // information is quoted.
      {"https://box:pa%ss@api.example.com/v1",
       R"(parse "https://xxxxx@api.example.com/v1/": invalid URL escape)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto made = NewRecordingClient(c.server, {WithRequestEditorFn(Failing("editor ran"))});
    for (auto operation : {Operation::kRegister, Operation::kToken, Operation::kPeripherals}) {
      auto response = Call(made.client, operation, 1);
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message, c.expected);
    }
    EXPECT_TRUE(made.doer->requests.empty());
  }
}

// ---- Over a real loopback connection ----

TEST(ClientOverLoopbackTest, BodiesArriveExactlyAsWritten) {
  struct Case {
    std::string name;
    std::function<support::Result<HttpResponse>(const Client&)> call;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"RegisterSendsTheEmptyObject",
       [](const Client& c) { return c.PostKelbixes(Context{}, PostKelbixesJSONRequestBody{}); },
       "/kelbixes", "{}"},
      {"TokenPoll", [](const Client& c) { return c.PostKelbixesToken(Context{}, 0, kTokenBody); },
       "/kelbixes/0", R"({"deviceIdentifier":"dev-1"})"},
      {"PeripheralWithoutName",
       [](const Client& c) { return c.PostKelbixesPeripherals(Context{}, 42, kPrinterBody); },
       "/kelbixes/42/peripherals", R"({"identifier":"42-04b8-0e15","type":"RECEIPT_PRINTER"})"},
      {"PeripheralWithEmptyName",
       [](const Client& c) {
         auto body = kPrinterBody;
         body.Name = "";
         return c.PostKelbixesPeripherals(Context{}, -3, body);
       },
       "/kelbixes/-3/peripherals",
       R"({"identifier":"42-04b8-0e15","name":"","type":"RECEIPT_PRINTER"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    auto client = NewClient(server.Url());
    ASSERT_TRUE(client.has_value()) << client.error().message;

    auto response = c.call(*client);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->StatusCode, 200);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(ClientOverLoopbackTest, ClientEditorsRunBeforePerCallEditors) {
  LoopbackServer server;
  auto client = NewClient(server.Url() + "/base", {WithRequestEditorFn(Marking("client-1")),
                                                   WithRequestEditorFn(Marking("client-2"))});
  ASSERT_TRUE(client.has_value()) << client.error().message;

  auto response =
      client->PostKelbixesToken(Context{}, 8, kTokenBody, {Marking("call-1"), Marking("call-2")});

  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/base/kelbixes/8");
  EXPECT_EQ(requests[0].Values("X-Order"),
            std::vector<std::string>{"client-1,client-2,call-1,call-2"});
  // Editors run on the finished request: its content type is still there.
  EXPECT_EQ(requests[0].Values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST(ClientOverLoopbackTest, FailingEditorStopsTheRequestBeforeAnythingIsSent) {
  struct Step {
    std::string name;
    bool fails = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> clientEditors;
    std::vector<Step> callEditors;
    std::string expected;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"ClientEditorFails",
       {{"client-1"}, {"client-2", true}, {"client-3"}},
       {{"call-1"}},
       "client-2 failed",
       {"client-1", "client-2"}},
      {"PerCallEditorFails",
       {{"client-1"}},
       {{"call-1"}, {"call-2", true}, {"call-3"}},
       "call-2 failed",
       {"client-1", "call-1", "call-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    auto editor = [&ran](const Step& step) -> RequestEditorFn {
      return [&ran, step](const Context&, HttpRequest&) -> support::Status {
        ran.push_back(step.name);
        if (step.fails) return support::Fail(step.name + " failed");
        return {};
      };
    };
    std::vector<ClientOption> opts;
    for (const auto& step : c.clientEditors) opts.push_back(WithRequestEditorFn(editor(step)));
    std::vector<RequestEditorFn> callEditors;
    for (const auto& step : c.callEditors) callEditors.push_back(editor(step));
    LoopbackServer server;
    auto client = NewClient(server.Url(), opts);
    ASSERT_TRUE(client.has_value()) << client.error().message;

    auto response = client->PostKelbixes(Context{}, {}, callEditors);

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, c.expected);
    EXPECT_EQ(ran, c.ran);
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(ClientTest, EmptyEditorIsAnErrorNotACrash) {
  auto made = NewRecordingClient("http://h", {WithRequestEditorFn(RequestEditorFn{})});
  auto response = made.client.PostKelbixes(Context{}, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "apispec: empty request editor");
  EXPECT_TRUE(made.doer->requests.empty());
}

TEST(ClientOverLoopbackTest, ErrorStatusesComeBackAsResponses) {
  const Reply replies[] = {
      {400, R"({"error":"authorization_pending"})"},
      {404, ""},
      {500, "<html>internal error</html>"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.status);
    LoopbackServer server(reply);
    auto client = NewClient(server.Url());
    ASSERT_TRUE(client.has_value()) << client.error().message;

    auto response = client->PostKelbixesToken(Context{}, 17, kTokenBody);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->StatusCode, reply.status);
    EXPECT_EQ(response->Body, reply.body);
    EXPECT_EQ(response->Header.Get("x-reply"), "loopback");
  }
}

TEST(ClientOverLoopbackTest, PendingPollReplyDecodesToAnEmptyConnectionString) {
  LoopbackServer server({400, R"({"error":"authorization_pending"})"});
  auto client = NewClient(server.Url());
  ASSERT_TRUE(client.has_value()) << client.error().message;

  auto response = client->PostKelbixesToken(Context{}, 17, kTokenBody);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  KelbixTokenResponse token;
  ASSERT_TRUE(DecodeKelbixTokenResponse(response->Body, token).has_value());
  EXPECT_EQ(token.ConnectionString, "");
}

TEST(ClientOverLoopbackTest, EmptyBaseUrlFailsInTransportWithNoResponse) {
  auto client = NewClient("");
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(client->Server, "/");

  auto response = client->PostKelbixesToken(Context{}, 5, kTokenBody);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, R"(Post "/kelbixes/5": unsupported protocol scheme "")");
}

}  // namespace
}  // namespace apispec
