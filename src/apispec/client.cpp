/*
 * Builds the POST requests of the API and sends them through the client's doer. A typed body
 * becomes JSON first, then a builder picks the operation's path, and NewPost resolves it against
 * the server URL. The client methods hand the builder's result, good or bad, straight to Send,
 * which returns a build error before running an editor. Errors travel as results all the way, and
 * a request reaches the doer only after each step before it succeeded.
 */
#include "apispec/client.hpp"

#include <span>
#include <utility>

#include "apispec/curl_doer.hpp"
#include "apispec/url.hpp"

namespace apispec {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

// The path parameter in the "simple" style of OpenAPI: the decimal id,
// escaped as one path segment (which leaves digits and "-" alone).
std::string KelbixIdSegment(KelbixId kelbixId) {
  return EscapePathSegment(std::to_string(kelbixId));
}

// The operation path is resolved as "./<path>" so that it lands under the
// base URL's path instead of replacing it.
support::Result<HttpRequest> NewPost(std::string_view server, const std::string& operationPath,
                                     std::string_view contentType, std::string body) {
  auto base = ParseUrl(server);
  if (!base) return std::unexpected(base.error());
  // "/kelbixes" becomes "./kelbixes". Against a base path "/v1/" this gives "/v1/kelbixes";
  // against "/v1" the last segment is dropped and "/kelbixes" remains.
  auto reference = ParseUrl("." + operationPath);
  if (!reference) return std::unexpected(reference.error());
  HttpRequest request{.Method = "POST",
                      .Url = ResolveReference(*base, *reference).String(),
                      .Header = {},
                      .Body = std::move(body)};
  // Set before the editors run, so an editor can still replace it.
  request.Header.Set("Content-Type", std::string(contentType));
  return request;
}

// Encodes the record and passes the text to `build` together with its content type. `build` is not
// called when encoding fails. It runs before this function returns, which is why the callers'
// lambdas may capture their arguments by reference.
template <class Body, class Build>
support::Result<HttpRequest> WithJsonBody(const Body& body, Build build) {
  auto json = EncodeJSON(body);
  if (!json) return std::unexpected(json.error());
  return build(kJsonContentType, std::move(*json));
}

support::Status ApplyEditors(const Context& ctx, HttpRequest& request,
                             std::span<const RequestEditorFn> editors) {
  for (const auto& editor : editors) {
    // Calling an empty std::function throws; the check turns that into an ordinary error.
    if (!editor) return support::Fail("apispec: empty request editor");
    // Changes made by earlier editors stay in the request, but Send drops the request on an error.
    if (auto edited = editor(ctx, request); !edited) return edited;
  }
  return {};
}

// Client editors first, then the call's own; the first error wins and
// nothing is sent.
support::Result<HttpResponse> Send(const Client& client, const Context& ctx,
                                   support::Result<HttpRequest> request,
                                   const std::vector<RequestEditorFn>& reqEditors) {
  // The request is taken by value, so the editors change Send's own copy.
  if (!request) return std::unexpected(request.error());
  if (auto edited = ApplyEditors(ctx, *request, client.RequestEditors); !edited) {
    return std::unexpected(edited.error());
  }
  // Running second lets a call's editor see, and override, what the client's editors set.
  if (auto edited = ApplyEditors(ctx, *request, reqEditors); !edited) {
    return std::unexpected(edited.error());
  }
  // Client is a plain struct and can be filled in without NewClient, which leaves the doer null.
  // This is checked last, so the editors have already run when the error is returned.
  if (!client.Client) return support::Fail("apispec: client has no HTTP doer");
  return client.Client->Do(*request);
}

}  // namespace

support::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& opts) {
  Client client{.Server = std::move(server), .Client = nullptr, .RequestEditors = {}};
  for (const auto& option : opts) {
    if (!option) return support::Fail("apispec: empty client option");
    if (auto applied = option(client); !applied) return std::unexpected(applied.error());
  }
  // Both defaults come after the options, because an option may replace Server or set the doer. A
  // Server changed by an option thus gets its "/" as well, and an empty one becomes "/".
  if (!client.Server.ends_with('/')) client.Server += '/';
  if (!client.Client) client.Client = DefaultDoer();
  return client;
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& client) -> support::Status {
    // Copied, not moved, out of the closure, so the same option can be applied to several clients.
    client.RequestEditors.push_back(fn);
    return {};
  };
}

// When given more than once, the last doer wins. A null doer is no error: NewClient then falls
// back to the default one.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& client) -> support::Status {
    client.Client = doer;
    return {};
  };
}

support::Result<HttpResponse> Client::PostKelbixes(
    const Context& ctx, const PostKelbixesJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) const {
  // Server is used as it stands; the "/" that keeps the base path comes from NewClient.
  return Send(*this, ctx, NewPostKelbixesRequest(Server, body), reqEditors);
}

support::Result<HttpResponse> Client::PostKelbixesToken(
    const Context& ctx, KelbixId kelbixId, const PostKelbixesTokenJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) const {
  return Send(*this, ctx, NewPostKelbixesTokenRequest(Server, kelbixId, body), reqEditors);
}

support::Result<HttpResponse> Client::PostKelbixesPeripherals(
    const Context& ctx, KelbixId kelbixId, const PostKelbixesPeripheralsJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) const {
  return Send(*this, ctx, NewPostKelbixesPeripheralsRequest(Server, kelbixId, body), reqEditors);
}

support::Result<HttpRequest> NewPostKelbixesRequest(std::string_view server,
                                                    const PostKelbixesJSONRequestBody& body) {
  // The record form only adds the encoding; path and URL are settled in the WithBody form, so both
  // forms send to the same place.
  return WithJsonBody(body, [&](std::string_view contentType, std::string json) {
    return NewPostKelbixesRequestWithBody(server, contentType, std::move(json));
  });
}

support::Result<HttpRequest> NewPostKelbixesRequestWithBody(std::string_view server,
                                                            std::string_view contentType,
                                                            std::string body) {
  return NewPost(server, "/kelbixes", contentType, std::move(body));
}

support::Result<HttpRequest> NewPostKelbixesTokenRequest(
    std::string_view server, KelbixId kelbixId, const PostKelbixesTokenJSONRequestBody& body) {
  return WithJsonBody(body, [&](std::string_view contentType, std::string json) {
    return NewPostKelbixesTokenRequestWithBody(server, kelbixId, contentType, std::move(json));
  });
}

support::Result<HttpRequest> NewPostKelbixesTokenRequestWithBody(std::string_view server,
                                                                 KelbixId kelbixId,
                                                                 std::string_view contentType,
                                                                 std::string body) {
  const std::string segment = KelbixIdSegment(kelbixId);
  // Id 42 gives "/kelbixes/42". Only the id is escaped, before joining, so the separating slashes
  // stay as they are.
  return NewPost(server, "/kelbixes/" + segment, contentType, std::move(body));
}

support::Result<HttpRequest> NewPostKelbixesPeripheralsRequest(
    std::string_view server, KelbixId kelbixId,
    const PostKelbixesPeripheralsJSONRequestBody& body) {
  return WithJsonBody(body, [&](std::string_view contentType, std::string json) {
    return NewPostKelbixesPeripheralsRequestWithBody(server, kelbixId, contentType,
                                                     std::move(json));
  });
}

support::Result<HttpRequest> NewPostKelbixesPeripheralsRequestWithBody(std::string_view server,
                                                                       KelbixId kelbixId,
                                                                       std::string_view contentType,
                                                                       std::string body) {
  const std::string segment = KelbixIdSegment(kelbixId);
  // Id 42 gives "/kelbixes/42/peripherals".
  return NewPost(server, "/kelbixes/" + segment + "/peripherals", contentType, std::move(body));
}

}  // namespace apispec
