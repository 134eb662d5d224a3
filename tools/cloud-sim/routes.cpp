/*
 * Answers the simulated cloud's HTTP requests: it checks each one, hands the work to the shared
 * registry and turns the result into a status and JSON. The three box operations first go through
 * AnsweredByFault, which counts the request and may answer it in the operation's place, and then
 * through ReadBody, which checks content type, JSON syntax and schema in that order. Back-office
 * requests skip both the counting and the faults, so a test can still attach boxes and read the
 * state while a fault is set. Handlers keep no state of their own between requests; what lasts is
 * in the registry.
 */
#include "cloud-sim/routes.hpp"

#include <charconv>
#include <optional>

#include "cloud-sim/json_schema.hpp"
#include "support/text.hpp"

namespace cloudsim {
namespace {

using nlohmann::json;
using support::EqualsIgnoringCase;
using support::Fail;

constexpr std::string_view kJsonMediaType = "application/json";
// What a gateway in front of a cloud that is down answers with.
constexpr std::string_view kGatewayPage =
    "<html><head><title>502 Bad Gateway</title></head>"
    "<body><h1>502 Bad Gateway</h1></body></html>\n";

// Text that is empty or all blanks gives an empty view, so the second search is sure to find a
// character. For " a b " the first is at 1 and the last at 3, which keeps 3 characters.
std::string_view TrimBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parameters such as "; charset=utf-8" do not change the media type.
support::Status CheckContentType(const std::string& header) {
  // Without a ";" find gives npos, and substr then takes the whole header.
  std::string_view media_type = TrimBlanks(std::string_view(header).substr(0, header.find(';')));
  if (EqualsIgnoringCase(media_type, kJsonMediaType)) return {};
  if (header.empty()) return Fail("Content-Type must be application/json; the request has none");
  return Fail("Content-Type must be application/json, not " + header);
}

// The token of "Authorization: Bearer <token>"; empty when there is none.
std::optional<std::string> BearerToken(const std::string& header) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view value = header;
  // The scheme with its blank is 7 characters, so a value of 7 or fewer has no room for a token.
  // The scheme's case does not matter: "bearer abc" gives "abc".
  if (value.size() <= kScheme.size() ||
      !EqualsIgnoringCase(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view token = TrimBlanks(value.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// The path segment must be the whole decimal id: "12abc" names no box.
std::optional<KelbixId> ParseKelbixId(std::string_view text) {
  KelbixId id = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign, and it reports an empty text or a number
  // beyond 64 bits as an error. The check of stop catches what is left over after the digits.
  auto [stop, error] = std::from_chars(text.data(), end, id);
  if (error != std::errc() || stop != end) return std::nullopt;
  return id;
}

// A missing member and one that is not a string both come back as an empty string, so callers that
// must tell them apart rely on a schema check made before.
std::string TextMember(const json& object, const std::string& name) {
  auto member = object.find(name);
  const std::string* text =
      member == object.end() ? nullptr : member->get_ptr<const std::string*>();
  return text == nullptr ? std::string() : *text;
}

support::Result<json> ReadJson(const httplib::Request& req) {
  if (auto status = CheckContentType(req.get_header_value("Content-Type")); !status) {
    return std::unexpected(status.error());
  }
  auto body = ParseJson(req.body);
  if (!body) return Fail("body is not JSON: " + body.error().message);
  return body;
}

// The back office's own request, which the API description does not cover.
json AttachRequestSchema() {
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string. The explicit json::array keeps "required" a list even with its single name.
  return {{"type", "object"},
          {"required", json::array({"activationCode"})},
          {"properties", {{"activationCode", {{"type", "string"}}}}}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(DumpJson(body), std::string(kJsonMediaType));
}

// The cloud answers an unknown box with no body at all.
void ReplyEmpty(httplib::Response& res, int status) { res.status = status; }

void ReplyInvalid(httplib::Response& res, const std::string& message) {
  Reply(res, 400, {{"error", "invalid_request"}, {"message", message}});
}

// A missing token and a wrong one get this same answer, so the caller cannot tell which it was.
// HTTP expects a 401 to name the scheme to use, hence the header.
void ReplyUnauthorized(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  Reply(res, 401, {{"error", "unauthorized"}});
}

// Holds the members that the API's reply and the back office share; each caller adds its own
// extra, "status" in one and "registrations" in the other.
json PeripheralJson(const PeripheralView& peripheral) {
  return {{"kelbixPeripheralId", peripheral.kelbix_peripheral_id},
          {"identifier", peripheral.identifier},
          {"name", peripheral.name},
          {"type", peripheral.type}};
}

json BoxJson(const BoxView& box) {
  // Starting as an array makes a box without peripherals show [] and not null.
  json peripherals = json::array();
  for (const PeripheralView& peripheral : box.peripherals) {
    json entry = PeripheralJson(peripheral);
    entry["registrations"] = peripheral.registrations;
    peripherals.push_back(std::move(entry));
  }
  return {{"kelbixId", box.kelbix_id},
          {"deviceIdentifier", box.device_identifier},
          {"activationCode", box.activation_code},
          {"attached", box.attached},
          {"hasToken", box.has_token},
          {"peripherals", std::move(peripherals)}};
}

// Counters are named after the description's operation ids.
json StateJson(const StateView& state) {
  json boxes = json::array();
  for (const BoxView& box : state.boxes) boxes.push_back(BoxJson(box));
  return {{"boxes", std::move(boxes)},
          {"requests",
           {{"PostKelbixes", state.requests.post_kelbixes},
            {"PostKelbixesToken", state.requests.post_kelbixes_token},
            {"PostKelbixesPeripherals", state.requests.post_kelbixes_peripherals},
            {"unrouted", state.requests.unrouted}}}};
}

}  // namespace

// The attach schema is built once and is const, so handlers on several threads can read it without
// a lock.
Routes::Routes(const ApiDescription& description, Registry& registry,
               const std::atomic<Fault>& fault, std::string connection_string)
    : description_(description),
      registry_(registry),
      fault_(fault),
      connection_string_(std::move(connection_string)),
      attach_schema_(AttachRequestSchema()) {}

void Routes::Install(httplib::Server& server) {
  // Wraps a member function as the callable the server wants. The wrapper holds this object's
  // address, so the Routes must stay in place for as long as the server may call it.
  auto route = [this](void (Routes::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
  };
  server.Post("/kelbixes", route(&Routes::PostKelbixes));
  // The id segment cannot contain a slash, so "/kelbixes/7/peripherals" does not match here but
  // goes to the next pattern; both leave "7" in matches[1].
  server.Post(R"(/kelbixes/([^/]+))", route(&Routes::PostKelbixesToken));
  server.Post(R"(/kelbixes/([^/]+)/peripherals)", route(&Routes::PostKelbixesPeripherals));
  server.Post("/backoffice/attach", route(&Routes::Attach));
  server.Get("/backoffice/state", route(&Routes::ShowState));
  // Anything else is counted, so that a test sees a request the box should
  // not have sent, whatever its path.
  server.Get(".*", route(&Routes::Unrouted));
  // The server takes the first pattern that matches, in the order of registration, so these
  // catch-alls must stay after the real routes.
  server.Post(".*", route(&Routes::Unrouted));
  server.Put(".*", route(&Routes::Unrouted));
  server.Patch(".*", route(&Routes::Unrouted));
  server.Delete(".*", route(&Routes::Unrouted));
  server.Options(".*", route(&Routes::Unrouted));
}

support::Result<json> Routes::ReadBody(const httplib::Request& req,
                                       std::string_view operation_id) const {
  auto body = ReadJson(req);
  if (!body) return body;
  if (auto fits = description_.CheckRequestBody(operation_id, *body); !fits) {
    return std::unexpected(fits.error());
  }
  return body;
}

bool Routes::AnsweredByFault(Operation operation, httplib::Response& res) {
  // Counting comes before the fault is looked at, so a request that gets a 500 or 502 still shows
  // in the counters.
  registry_.Count(operation);
  switch (fault_.load()) {
    case Fault::kNone:
      return false;
    case Fault::kStatus500:
      Reply(res, 500, {{"error", "internal_error"}});
      return true;
    case Fault::kUndecodable:
      res.status = 502;
      res.set_content(std::string(kGatewayPage), "text/html");
      return true;
  }
  return false;
}

void Routes::PostKelbixes(const httplib::Request& req, httplib::Response& res) {
  if (AnsweredByFault(Operation::kPostKelbixes, res)) return;
  // The body is checked and then dropped, as registering needs nothing from it. A request that
  // fails the check creates no box and uses up no id.
  if (auto body = ReadBody(req, "PostKelbixes"); !body) {
    return ReplyInvalid(res, body.error().message);
  }
  NewBox box = registry_.RegisterBox();
  Reply(res, 200,
        {{"activationCode", box.activation_code},
         {"deviceIdentifier", box.device_identifier},
         {"kelbixId", box.kelbix_id}});
}

void Routes::PostKelbixesToken(const httplib::Request& req, httplib::Response& res) {
  if (AnsweredByFault(Operation::kPostKelbixesToken, res)) return;
  auto kelbix_id = ParseKelbixId(req.matches[1].str());
  // A malformed id gets 404 before the body is read, but a well-formed unknown id with a bad body
  // gets 400, because the registry is asked last.
  if (!kelbix_id) return ReplyEmpty(res, 404);
  auto body = ReadBody(req, "PostKelbixesToken");
  if (!body) return ReplyInvalid(res, body.error().message);
  PollAnswer answer = registry_.Poll(*kelbix_id, TextMember(*body, "deviceIdentifier"));
  switch (answer.kind) {
    case PollAnswer::Kind::kUnknownBox:
      return ReplyEmpty(res, 404);
    // Pending is an error status although nothing is wrong: the box is known, and the same poll
    // succeeds once the back office has attached it.
    case PollAnswer::Kind::kPending:
      return Reply(res, 400, {{"error", "authorization_pending"}});
    case PollAnswer::Kind::kAttached:
      return Reply(res, 200,
                   {{"connectionString", connection_string_},
                    {"kelbixId", *kelbix_id},
                    {"kelbixToken", answer.token}});
  }
}

// The token is checked before the body, so that a caller without the right
// token learns nothing from the validation messages.
void Routes::PostKelbixesPeripherals(const httplib::Request& req, httplib::Response& res) {
  if (AnsweredByFault(Operation::kPostKelbixesPeripherals, res)) return;
  auto kelbix_id = ParseKelbixId(req.matches[1].str());
  if (!kelbix_id) return ReplyEmpty(res, 404);
  auto token = BearerToken(req.get_header_value("Authorization"));
  if (!token) return ReplyUnauthorized(res);
  switch (registry_.Authorize(*kelbix_id, *token)) {
    case Access::kUnknownBox:
      return ReplyEmpty(res, 404);
    case Access::kDenied:
      return ReplyUnauthorized(res);
    case Access::kGranted:
      break;
  }
  auto body = ReadBody(req, "PostKelbixesPeripherals");
  if (!body) return ReplyInvalid(res, body.error().message);
  auto peripheral = registry_.RegisterPeripheral(
      *kelbix_id,
      {TextMember(*body, "identifier"), TextMember(*body, "name"), TextMember(*body, "type")});
  // The registry's lock is released between Authorize and this call, so another thread can forget
  // the box in between; it is then answered like any unknown box.
  if (!peripheral) return ReplyEmpty(res, 404);
  json reply = PeripheralJson(*peripheral);
  reply["status"] = "AVAILABLE";
  Reply(res, 200, reply);
}

void Routes::Attach(const httplib::Request& req, httplib::Response& res) {
  auto body = ReadJson(req);
  if (!body) return ReplyInvalid(res, body.error().message);
  if (auto fits = CheckValue(attach_schema_, attach_schema_, *body); !fits) {
    return ReplyInvalid(res, fits.error().message);
  }
  std::string code = TextMember(*body, "activationCode");
  // Attaching a box a second time succeeds again with the same id, so repeating this request does
  // no harm.
  auto kelbix_id = registry_.Attach(code);
  if (!kelbix_id) {
    return Reply(res, 404,
                 {{"error", "not_found"}, {"message", "no box has activation code " + code}});
  }
  Reply(res, 200, {{"kelbixId", *kelbix_id}});
}

void Routes::ShowState(const httplib::Request&, httplib::Response& res) {
  // The snapshot is a copy, so the JSON is built without holding the registry's lock.
  Reply(res, 200, StateJson(registry_.Snapshot()));
}

// Ignores the fault setting: a stray request gets 404 even while the box's operations are failing.
void Routes::Unrouted(const httplib::Request&, httplib::Response& res) {
  registry_.Count(Operation::kUnrouted);
  ReplyEmpty(res, 404);
}

}  // namespace cloudsim
