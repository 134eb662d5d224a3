// The simulator over real HTTP on loopback, as boxes and the back office
// meet it.
#include "cloud-sim/cloud_simulator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.hpp"
#include "json_test_util.hpp"

namespace {

using cloudsim::KelbixId;
using cloudsim_test::IntAt;
using cloudsim_test::Json;
using cloudsim_test::kJson;
using cloudsim_test::Reply;
using cloudsim_test::TextAt;
using nlohmann::json;

const std::string kConnectionString = "amqp://box:broker-s3cret@127.0.0.1:5672/shop";
const std::string kPrinterType = "RECEIPT_PRINTER";
const std::string kTypeList = "CASH_DRAWER, RECEIPT_PRINTER, REGULAR_PRINTER, BARCODE_PRINTER";

struct Box {
  KelbixId id = 0;
  std::string device_identifier;
  std::string activation_code;
};

std::string Bearer(const std::string& token) { return "Bearer " + token; }

class CloudSimulatorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_.Start(0);
    ASSERT_TRUE(started) << started.error().message;
  }

  Reply Post(const std::string& path, const std::string& body,
             const std::string& content_type = kJson, httplib::Headers headers = {}) {
    return cloudsim_test::Send(sim_.port(), "POST", path, body, content_type, std::move(headers));
  }

  Reply Get(const std::string& path) {
    return cloudsim_test::Send(sim_.port(), "GET", path, "", "");
  }

  Box RegisterBox() {
    Reply reply = Post("/kelbixes", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    json body = Json(reply.body);
    return {IntAt(body, "kelbixId"), TextAt(body, "deviceIdentifier"),
            TextAt(body, "activationCode")};
  }

  Reply Poll(const Box& box) {
    return Post("/kelbixes/" + std::to_string(box.id),
                json{{"deviceIdentifier", box.device_identifier}}.dump());
  }

  // Attaches in the back office and fetches the token as the box does.
  std::string AttachAndFetchToken(const Box& box) {
    EXPECT_TRUE(sim_.Attach(box.activation_code));
    Reply reply = Poll(box);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return TextAt(Json(reply.body), "kelbixToken");
  }

  Reply RegisterPeripheral(KelbixId id, const std::optional<std::string>& authorization,
                           const std::string& body, const std::string& content_type = kJson) {
    httplib::Headers headers;
    if (authorization) headers.emplace("Authorization", *authorization);
    return Post("/kelbixes/" + std::to_string(id) + "/peripherals", body, content_type, headers);
  }

  cloudsim::CloudSimulator sim_{kConnectionString};
};

void ExpectInvalid(const Reply& reply, const std::string& message_start) {
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("Content-Type"), kJson);
  json body = Json(reply.body);
  EXPECT_EQ(TextAt(body, "error"), "invalid_request") << reply.body;
  EXPECT_TRUE(TextAt(body, "message").starts_with(message_start)) << reply.body;
}

TEST_F(CloudSimulatorTest, RegistrationHandsOutDistinctBoxes) {
  const std::regex readable_code("[A-HJ-NP-Z2-9]{8}");
  std::set<std::string> codes, identifiers;
  const std::string bodies[] = {"{}", R"({"firmware": "1.2", "extra": [null]})", " { } "};
  for (KelbixId expected_id = 1; const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Reply reply = Post("/kelbixes", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), kJson);
    json registered = Json(reply.body);
    ASSERT_EQ(registered.size(), 3u) << reply.body;
    EXPECT_EQ(IntAt(registered, "kelbixId"), expected_id++);
    std::string code = TextAt(registered, "activationCode");
    EXPECT_TRUE(std::regex_match(code, readable_code)) << code;
    codes.insert(code);
    identifiers.insert(TextAt(registered, "deviceIdentifier"));
  }
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(identifiers.size(), 3u);
  EXPECT_FALSE(identifiers.contains(""));

  cloudsim::StateView state = sim_.State();
  ASSERT_EQ(state.boxes.size(), 3u);
  for (const cloudsim::BoxView& box : state.boxes) {
    EXPECT_TRUE(codes.contains(box.activation_code));
    EXPECT_TRUE(identifiers.contains(box.device_identifier));
    EXPECT_FALSE(box.attached);
    EXPECT_FALSE(box.has_token);
    EXPECT_TRUE(box.peripherals.empty());
    EXPECT_FALSE(sim_.TokenOf(box.kelbix_id));
  }
  EXPECT_EQ(state.requests.post_kelbixes, 3);
}

struct InvalidBodyCase {
  const char* name;
  std::string body;
  std::string content_type;
  std::string message_start;
};

TEST_F(CloudSimulatorTest, RegistrationTakesOnlyJsonObjects) {
  const InvalidBodyCase cases[] = {
      {"array", "[]", kJson, "body: expected object, got array"},
      {"text", R"("box")", kJson, "body: expected object, got string"},
      {"empty body", "", kJson, "body is not JSON: "},
      {"truncated object", "{", kJson, "body is not JSON: "},
      {"number beyond a double", R"({"size": 1e999})", kJson,
       "body is not JSON: number overflow parsing '1e999'"},
      {"object as text/plain", "{}", "text/plain",
       "Content-Type must be application/json, not text/plain"},
  };
  for (const InvalidBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(Post("/kelbixes", c.body, c.content_type), c.message_start);
  }
  cloudsim::StateView state = sim_.State();
  EXPECT_TRUE(state.boxes.empty());
  EXPECT_EQ(state.requests.post_kelbixes, static_cast<int>(std::size(cases)));
}

TEST_F(CloudSimulatorTest, PollAnswersFollowTheAttachment) {
  const Box box = RegisterBox();
  const Box other = RegisterBox();
  struct UnknownCase {
    const char* name;
    std::string path_id;
    std::string device_identifier;
  };
  const std::string id = std::to_string(box.id);
  const UnknownCase unknown[] = {
      {"id never handed out", "99", box.device_identifier},
      {"id zero", "0", box.device_identifier},
      {"negative id", "-1", box.device_identifier},
      {"another box's identifier", id, other.device_identifier},
      {"empty identifier", id, ""},
      {"identifier in other case", id, "X" + box.device_identifier.substr(1)},
      {"id not a number", "abc", box.device_identifier},
      {"id with trailing text", id + "x", box.device_identifier},
      {"id beyond 64 bits", "99999999999999999999", box.device_identifier},
  };
  for (const UnknownCase& c : unknown) {
    SCOPED_TRACE(c.name);
    Reply reply =
        Post("/kelbixes/" + c.path_id, json{{"deviceIdentifier", c.device_identifier}}.dump());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
  }

  Reply pending = Poll(box);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(pending.header("Content-Type"), kJson);
  EXPECT_EQ(Json(pending.body), Json(R"({"error": "authorization_pending"})"));

  auto attached = sim_.Attach(box.activation_code);
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ(*attached, box.id);
  const std::optional<std::string> token = sim_.TokenOf(box.id);
  ASSERT_TRUE(token);
  EXPECT_GE(token->size(), 32u);
  const json credentials = {
      {"connectionString", kConnectionString}, {"kelbixId", box.id}, {"kelbixToken", *token}};
  Reply granted = Poll(box);
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(Json(granted.body), credentials);

  // Attaching again, and polling again, hand out the same token.
  EXPECT_TRUE(sim_.Attach(box.activation_code));
  EXPECT_EQ(Json(Poll(box).body), credentials);
  EXPECT_EQ(Poll(other).status, 400);
  EXPECT_FALSE(sim_.TokenOf(other.id));
  EXPECT_EQ(
      Post("/kelbixes/" + id, json{{"deviceIdentifier", other.device_identifier}}.dump()).status,
      404);
  EXPECT_EQ(sim_.State().requests.post_kelbixes_token, static_cast<int>(std::size(unknown)) + 5);
}

TEST_F(CloudSimulatorTest, PollBodiesMustFitTheRequestSchema) {
  const Box box = RegisterBox();
  const std::string path = "/kelbixes/" + std::to_string(box.id);
  const InvalidBodyCase cases[] = {
      {"identifier as number", R"({"deviceIdentifier": 5})", kJson,
       "field deviceIdentifier: expected string, got integer"},
      {"identifier missing", R"({"device": "x"})", kJson,
       "missing required field deviceIdentifier"},
      {"array", "[]", kJson, "body: expected object, got array"},
      {"form data", "deviceIdentifier=x", kJson, "body is not JSON: "},
      {"identifier beyond a double", R"({"deviceIdentifier": -1e999})", kJson,
       "body is not JSON: number overflow parsing '-1e999'"},
      {"JSON as a form", json{{"deviceIdentifier", box.device_identifier}}.dump(),
       "application/x-www-form-urlencoded",
       "Content-Type must be application/json, not application/x-www-form-urlencoded"},
  };
  for (const InvalidBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(Post(path, c.body, c.content_type), c.message_start);
  }
}

TEST_F(CloudSimulatorTest, PeripheralRegistrationNeedsTheBoxToken) {
  const Box box = RegisterBox();
  const std::string token = AttachAndFetchToken(box);
  const Box other = RegisterBox();
  const std::string other_token = AttachAndFetchToken(other);
  const Box pending = RegisterBox();
  ASSERT_FALSE(token.empty());
  // Refused before the body is looked at, although it would not fit.
  const std::string unfit = R"({"identifier": "i", "type": "PRINTER"})";
  struct AuthCase {
    const char* name;
    KelbixId id;
    std::optional<std::string> authorization;
    int status;
  };
  const AuthCase cases[] = {
      {"no header", box.id, std::nullopt, 401},
      {"scheme without token", box.id, "Bearer ", 401},
      {"token without scheme", box.id, token, 401},
      {"basic scheme", box.id, "Basic " + token, 401},
      {"wrong token", box.id, Bearer("not-the-token"), 401},
      {"token with a character more", box.id, Bearer(token + "x"), 401},
      {"another box's token", box.id, Bearer(other_token), 401},
      {"box not attached yet", pending.id, Bearer(token), 401},
      {"unknown box", 99, Bearer(token), 404},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = RegisterPeripheral(c.id, c.authorization, unfit);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(Json(reply.body), Json(R"({"error": "unauthorized"})"));
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_EQ(reply.body, "");
    }
  }
  Reply not_a_number =
      Post("/kelbixes/abc/peripherals", unfit, kJson, {{"Authorization", Bearer(token)}});
  EXPECT_EQ(not_a_number.status, 404);

  // With the token the body is judged; the scheme's case does not matter.
  ExpectInvalid(RegisterPeripheral(box.id, Bearer(token), unfit), "field type: ");
  const std::string fit = json{{"identifier", "1-04b8-0e15"}, {"type", kPrinterType}}.dump();
  EXPECT_EQ(RegisterPeripheral(box.id, "bearer  " + token, fit).status, 200);
  EXPECT_EQ(RegisterPeripheral(other.id, Bearer(other_token), fit).status, 200);
  cloudsim::StateView state = sim_.State();
  EXPECT_EQ(state.Find(box.id)->peripherals.size(), 1u);
  EXPECT_EQ(state.Find(other.id)->peripherals.size(), 1u);
  EXPECT_TRUE(state.Find(pending.id)->peripherals.empty());
}

TEST_F(CloudSimulatorTest, PeripheralsAreRecordedOncePerIdentifier) {
  const Box box = RegisterBox();
  const std::string token = Bearer(AttachAndFetchToken(box));
  const json printer = {
      {"identifier", "1-04b8-0e15"}, {"name", "EPSON - TM-T20"}, {"type", kPrinterType}};
  Reply first = RegisterPeripheral(box.id, token, printer.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json(first.body), Json(R"({"kelbixPeripheralId": 1, "identifier": "1-04b8-0e15",
      "name": "EPSON - TM-T20", "status": "AVAILABLE", "type": "RECEIPT_PRINTER"})"));

  Reply drawer =
      RegisterPeripheral(box.id, token, R"({"identifier": "1-0fe6-811e", "type": "CASH_DRAWER"})");
  ASSERT_EQ(drawer.status, 200) << drawer.body;
  EXPECT_EQ(Json(drawer.body), Json(R"({"kelbixPeripheralId": 2, "identifier": "1-0fe6-811e",
      "name": "", "status": "AVAILABLE", "type": "CASH_DRAWER"})"));

  // The printer again, as after a restart: same id, the latest name.
  Reply again = RegisterPeripheral(
      box.id, token, R"({"identifier": "1-04b8-0e15", "name": "", "type": "RECEIPT_PRINTER"})",
      "application/json; charset=utf-8");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json(again.body), Json(R"({"kelbixPeripheralId": 1, "identifier": "1-04b8-0e15",
      "name": "", "status": "AVAILABLE", "type": "RECEIPT_PRINTER"})"));

  // Another box's peripheral of the same identifier is its own.
  const Box other = RegisterBox();
  Reply foreign = RegisterPeripheral(other.id, Bearer(AttachAndFetchToken(other)), printer.dump());
  EXPECT_EQ(IntAt(Json(foreign.body), "kelbixPeripheralId"), 3);

  cloudsim::StateView state = sim_.State();
  const cloudsim::BoxView* seen = state.Find(box.id);
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->peripherals.size(), 2u);
  const cloudsim::PeripheralView& recorded_printer = seen->peripherals[0];
  EXPECT_EQ(recorded_printer.kelbix_peripheral_id, 1);
  EXPECT_EQ(recorded_printer.identifier, "1-04b8-0e15");
  EXPECT_EQ(recorded_printer.name, "");
  EXPECT_EQ(recorded_printer.type, kPrinterType);
  EXPECT_EQ(recorded_printer.registrations, 2);
  EXPECT_EQ(seen->peripherals[1].kelbix_peripheral_id, 2);
  EXPECT_EQ(seen->peripherals[1].registrations, 1);
  EXPECT_EQ(state.requests.post_kelbixes_peripherals, 4);
}

TEST_F(CloudSimulatorTest, PeripheralBodiesMustFitTheRequestSchema) {
  const Box box = RegisterBox();
  const std::string token = Bearer(AttachAndFetchToken(box));
  const InvalidBodyCase cases[] = {
      {"type missing", R"({"identifier": "1-04b8-0e15"})", kJson, "missing required field type"},
      {"identifier missing", R"({"type": "CASH_DRAWER"})", kJson,
       "missing required field identifier"},
      {"identifier as number", R"({"identifier": 17, "type": "CASH_DRAWER"})", kJson,
       "field identifier: expected string, got integer"},
      {"name as null", R"({"identifier": "i", "name": null, "type": "CASH_DRAWER"})", kJson,
       "field name: expected string, got null"},
      {"type as object", R"({"identifier": "i", "type": {}})", kJson,
       "field type: expected string, got object"},
      {"type outside the enum", R"({"identifier": "i", "type": "PRINTER"})", kJson,
       R"(field type: "PRINTER" is not one of )" + kTypeList},
      {"type in lower case", R"({"identifier": "i", "type": "cash_drawer"})", kJson,
       R"(field type: "cash_drawer" is not one of )" + kTypeList},
      {"the box's type for unknown kinds", R"({"identifier": "i", "type": "unknown_type"})", kJson,
       R"(field type: "unknown_type" is not one of )" + kTypeList},
      {"array", R"([{"identifier": "i", "type": "CASH_DRAWER"}])", kJson,
       "body: expected object, got array"},
      {"form data", "identifier=i&type=CASH_DRAWER", kJson, "body is not JSON: "},
      {"truncated JSON", R"({"identifier": "i", "type": "CASH_DRAWER")", kJson,
       "body is not JSON: "},
      {"number beyond a double", R"({"identifier": "i", "type": "CASH_DRAWER", "n": -1E+999})",
       kJson, "body is not JSON: number overflow parsing '-1E+999'"},
      {"text/plain", R"({"identifier": "i", "type": "CASH_DRAWER"})", "text/plain",
       "Content-Type must be application/json, not text/plain"},
      {"media type that only starts alike", R"({"identifier": "i", "type": "CASH_DRAWER"})",
       "application/jsonp", "Content-Type must be application/json, not application/jsonp"},
  };
  for (const InvalidBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(RegisterPeripheral(box.id, token, c.body, c.content_type), c.message_start);
  }
  EXPECT_TRUE(sim_.State().Find(box.id)->peripherals.empty());
}

// httplib's client names a content type for every body, so these requests
// are written by hand.
TEST_F(CloudSimulatorTest, ContentTypeIsJudgedOnItsMediaTypeAlone) {
  const Box box = RegisterBox();
  const std::string token = AttachAndFetchToken(box);
  // Fits every operation's schema, so that the content type alone decides.
  const std::string body = json{
      {"deviceIdentifier", box.device_identifier},
      {"identifier", "1-0fe6-811e"},
      {"type", "CASH_DRAWER"},
      {"activationCode",
       box.activation_code}}.dump();
  struct RawCase {
    const char* name;
    std::string path;
    std::string headers;
  };
  const std::string id = std::to_string(box.id);
  const RawCase cases[] = {
      {"registration", "/kelbixes", ""},
      {"poll", "/kelbixes/" + id, ""},
      {"peripheral", "/kelbixes/" + id + "/peripherals", "Authorization: Bearer " + token + "\r\n"},
      {"back office", "/backoffice/attach", ""},
  };
  auto request = [&](const RawCase& c, const std::string& content_type_line) {
    return "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers +
           content_type_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(cloudsim_test::SendRaw(sim_.port(), request(c, "")),
                  "Content-Type must be application/json; the request has none");
    Reply with_parameter = cloudsim_test::SendRaw(
        sim_.port(), request(c, "Content-Type: Application/JSON ; charset=utf-8\r\n"));
    EXPECT_EQ(with_parameter.status, 200) << with_parameter.body;
  }
}

TEST_F(CloudSimulatorTest, BackOfficeAttachesByActivationCode) {
  const Box box = RegisterBox();
  struct AttachCase {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  std::string lower_code = box.activation_code;
  for (char& c : lower_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const AttachCase cases[] = {
      {"unknown code", R"({"activationCode": "NOPE2345"})", 404, "not_found"},
      {"code in lower case", json{{"activationCode", lower_code}}.dump(), 404, "not_found"},
      {"empty code", R"({"activationCode": ""})", 404, "not_found"},
      {"code missing", R"({"kelbixId": 1})", 400, "invalid_request"},
      {"code as number", R"({"activationCode": 1})", 400, "invalid_request"},
      {"not JSON", "code", 400, "invalid_request"},
      {"number beyond a double", R"({"activationCode": 1e999})", 400, "invalid_request"},
  };
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Post("/backoffice/attach", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(TextAt(Json(reply.body), "error"), c.error) << reply.body;
  }
  EXPECT_FALSE(sim_.State().Find(box.id)->attached);

  Reply attached = Post("/backoffice/attach", json{{"activationCode", box.activation_code}}.dump());
  EXPECT_EQ(attached.status, 200);
  EXPECT_EQ(IntAt(Json(attached.body), "kelbixId"), box.id);
  EXPECT_EQ(Json(attached.body).size(), 1u);
  EXPECT_TRUE(sim_.State().Find(box.id)->attached);
  EXPECT_TRUE(sim_.TokenOf(box.id));

  auto unknown = sim_.Attach("NOPE2345");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no box has activation code NOPE2345");
}

TEST_F(CloudSimulatorTest, BackOfficeStateShowsNoCredentials) {
  const Box box = RegisterBox();
  const std::string token = AttachAndFetchToken(box);
  RegisterPeripheral(box.id, Bearer(token),
                     R"({"identifier": "1-0fe6-811e", "type": "CASH_DRAWER"})");
  const Box waiting = RegisterBox();

  Reply reply = Get("/backoffice/state");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), kJson);
  const json expected = Json(R"({
    "boxes": [
      {"kelbixId": 1, "deviceIdentifier": ")" +
                             box.device_identifier + R"(",
       "activationCode": ")" +
                             box.activation_code + R"(", "attached": true, "hasToken": true,
       "peripherals": [{"kelbixPeripheralId": 1, "identifier": "1-0fe6-811e", "name": "",
                        "type": "CASH_DRAWER", "registrations": 1}]},
      {"kelbixId": 2, "deviceIdentifier": ")" +
                             waiting.device_identifier + R"(",
       "activationCode": ")" +
                             waiting.activation_code + R"(", "attached": false,
       "hasToken": false, "peripherals": []}],
    "requests": {"PostKelbixes": 2, "PostKelbixesToken": 1, "PostKelbixesPeripherals": 1,
                 "unrouted": 0}})");
  EXPECT_EQ(Json(reply.body), expected);
  EXPECT_EQ(reply.body.find(token), std::string::npos);
  EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);
}

TEST_F(CloudSimulatorTest, RequestsOutsideTheApiAreCountedAndRefused) {
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/kelbixes"},          {"PUT", "/kelbixes/1"},           {"DELETE", "/kelbixes/1"},
      {"POST", "/kelbixes/"},        {"POST", "/kelbixes/1/printers"}, {"GET", "/"},
      {"POST", "/backoffice/state"}, {"PATCH", "/kelbixes"},           {"OPTIONS", "/kelbixes"},
  };
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(method + " " + path);
    Reply reply = cloudsim_test::Send(sim_.port(), method, path, "{}");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
  }
  cloudsim::RequestCounts counts = sim_.State().requests;
  EXPECT_EQ(counts.unrouted, static_cast<int>(std::size(requests)));
  EXPECT_EQ(counts.post_kelbixes, 0);
  EXPECT_EQ(counts.post_kelbixes_token, 0);
  EXPECT_EQ(counts.post_kelbixes_peripherals, 0);
}

TEST_F(CloudSimulatorTest, StopClosesThePortAndKeepsTheState) {
  const Box box = RegisterBox();
  const int first_port = sim_.port();
  EXPECT_EQ(sim_.url(), "http://127.0.0.1:" + std::to_string(first_port));
  auto again = sim_.Start(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the cloud simulator is already serving");

  sim_.Stop();
  EXPECT_EQ(sim_.port(), 0);
  EXPECT_EQ(cloudsim_test::Send(first_port, "POST", "/kelbixes", "{}").status, 0);
  sim_.Stop();  // a second Stop is harmless

  // Back at the same address, as a cloud that comes back.
  auto restarted = sim_.Start(first_port);
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(sim_.port(), first_port);
  EXPECT_EQ(Poll(box).status, 400);
  EXPECT_EQ(RegisterBox().id, box.id + 1);
}

// Each fault answers every operation of the box alike and leaves the back
// office alone; once cleared, the operations go on from the state they left.
TEST_F(CloudSimulatorTest, FaultsAnswerTheBoxOperationsUntilCleared) {
  const Box box = RegisterBox();
  const std::string token = Bearer(AttachAndFetchToken(box));
  const std::string id = std::to_string(box.id);
  const std::string printer =
      json{{"identifier", id + "-04b8-0e15"}, {"type", kPrinterType}}.dump();
  struct Operation {
    const char* name;
    std::string path;
    std::string body;
    httplib::Headers headers;
  };
  const Operation operations[] = {
      {"registration", "/kelbixes", "{}", {}},
      {"poll", "/kelbixes/" + id, json{{"deviceIdentifier", box.device_identifier}}.dump(), {}},
      {"peripheral", "/kelbixes/" + id + "/peripherals", printer, {{"Authorization", token}}},
      {"poll of an unknown box", "/kelbixes/99", R"({"deviceIdentifier": "x"})", {}},
      {"body that fits no schema", "/kelbixes/" + id, "[]", {}},
  };
  struct FaultCase {
    const char* name;
    cloudsim::Fault fault;
    int status;
    std::string content_type;
    std::string body;
  };
  const FaultCase faults[] = {
      {"500", cloudsim::Fault::kStatus500, 500, kJson, R"({"error":"internal_error"})"},
      {"undecodable", cloudsim::Fault::kUndecodable, 502, "text/html",
       "<html><head><title>502 Bad Gateway</title></head>"
       "<body><h1>502 Bad Gateway</h1></body></html>\n"},
  };
  int requests = 0;
  for (const FaultCase& f : faults) {
    sim_.SetFault(f.fault);
    for (const Operation& o : operations) {
      SCOPED_TRACE(std::string(f.name) + ", " + o.name);
      Reply reply = Post(o.path, o.body, kJson, o.headers);
      ++requests;
      EXPECT_EQ(reply.status, f.status);
      EXPECT_EQ(reply.header("Content-Type"), f.content_type);
      EXPECT_EQ(reply.body, f.body);
    }
    // The staff still see and attach boxes.
    EXPECT_EQ(Get("/backoffice/state").status, 200);
    EXPECT_EQ(
        Post("/backoffice/attach", json{{"activationCode", box.activation_code}}.dump()).status,
        200);
  }
  // The fault stays set across a restart of the listener.
  sim_.Stop();
  ASSERT_TRUE(sim_.Start(0));
  EXPECT_EQ(Post("/kelbixes", "{}").status, 502);
  ++requests;

  sim_.SetFault(cloudsim::Fault::kNone);
  EXPECT_EQ(Poll(box).status, 200);
  EXPECT_EQ(RegisterPeripheral(box.id, token, printer).status, 200);
  EXPECT_EQ(RegisterBox().id, box.id + 1);
  cloudsim::StateView state = sim_.State();
  ASSERT_EQ(state.boxes.size(), 2u);
  ASSERT_EQ(state.Find(box.id)->peripherals.size(), 1u);
  EXPECT_EQ(state.Find(box.id)->peripherals[0].registrations, 1);
  const cloudsim::RequestCounts& counts = state.requests;
  EXPECT_EQ(counts.post_kelbixes + counts.post_kelbixes_token + counts.post_kelbixes_peripherals,
            requests + 2 + 3);
}

// A forgotten box is unknown to every operation and to the back office; the
// cloud never hands out its id or code again.
TEST_F(CloudSimulatorTest, AForgottenBoxIsUnknownForGood) {
  const Box box = RegisterBox();
  const std::string token = Bearer(AttachAndFetchToken(box));
  const Box other = RegisterBox();
  ASSERT_TRUE(sim_.Forget(box.id));
  EXPECT_FALSE(sim_.Forget(box.id));
  EXPECT_FALSE(sim_.Forget(99));

  Reply poll = Poll(box);
  EXPECT_EQ(poll.status, 404);
  EXPECT_EQ(poll.body, "");
  Reply peripheral = RegisterPeripheral(
      box.id, token, json{{"identifier", "1-04b8-0e15"}, {"type", kPrinterType}}.dump());
  EXPECT_EQ(peripheral.status, 404);
  EXPECT_EQ(peripheral.body, "");
  EXPECT_FALSE(sim_.Attach(box.activation_code));
  EXPECT_FALSE(sim_.TokenOf(box.id));
  EXPECT_EQ(Post("/backoffice/attach", json{{"activationCode", box.activation_code}}.dump()).status,
            404);

  const Box again = RegisterBox();
  EXPECT_EQ(again.id, other.id + 1);
  EXPECT_NE(again.activation_code, box.activation_code);
  cloudsim::StateView state = sim_.State();
  EXPECT_EQ(state.Find(box.id), nullptr);
  ASSERT_EQ(state.boxes.size(), 2u);
  EXPECT_EQ(state.boxes[0].kelbix_id, other.id);
  EXPECT_EQ(Poll(other).status, 400);
}

TEST_F(CloudSimulatorTest, StartFailsOnATakenOrImpossiblePort) {
  cloudsim::CloudSimulator second(kConnectionString);
  const std::string taken = std::to_string(sim_.port());
  auto on_taken = second.Start(sim_.port());
  ASSERT_FALSE(on_taken);
  EXPECT_EQ(on_taken.error().message, "cannot listen on 127.0.0.1:" + taken);
  auto out_of_range = second.Start(65536);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message, "port 65536 is out of range");
  EXPECT_EQ(second.port(), 0);
  // The first one is untouched.
  EXPECT_EQ(Post("/kelbixes", "{}").status, 200);
}

TEST_F(CloudSimulatorTest, ConcurrentRegistrationsGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::vector<Box>> boxes(kThreads);
  {
    std::vector<std::jthread> threads;
    for (auto& mine : boxes) {
      threads.emplace_back([this, &mine] {
        for (int i = 0; i < kEach; ++i) mine.push_back(RegisterBox());
      });
    }
  }
  std::set<KelbixId> ids;
  std::set<std::string> codes;
  for (const auto& mine : boxes) {
    for (const Box& box : mine) {
      ids.insert(box.id);
      codes.insert(box.activation_code);
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads * kEach);
  EXPECT_EQ(codes.size(), ids.size());
  EXPECT_EQ(sim_.State().boxes.size(), ids.size());
}

}  // namespace
