// The box's client of the cloud core API: three POST operations with JSON
// bodies. It builds and sends requests and hands back the raw response;
// what a status or a reply body means is for the caller to decide.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apispec/http.hpp"
#include "apispec/records.hpp"
#include "apispec/types.hpp"
#include "support/error.hpp"

namespace apispec {

// Runs on a finished request just before it is sent; may add or replace
// headers (the bearer token, for one). An error stops the request.
using RequestEditorFn = std::function<support::Status(const Context&, HttpRequest&)>;

struct Client;

// A setting applied by NewClient, in the order given.
using ClientOption = std::function<support::Status(Client&)>;

// Immutable once NewClient has returned it; cheap to copy, and the doer is
// shared between copies.
struct Client {
  // Base URL of the API; ends in "/" after NewClient.
  std::string Server;
  // Sends the requests.
  std::shared_ptr<HttpRequestDoer> Client;
  // Run on every request, in this order, before any per-call editor.
  std::vector<RequestEditorFn> RequestEditors;

  // The box announces itself; the reply decodes into KelbixAutoRegisterResponse.
  support::Result<HttpResponse> PostKelbixes(
      const Context& ctx, const PostKelbixesJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // The poll for the broker connection string and the API token; the reply
  // decodes into KelbixTokenResponse.
  support::Result<HttpResponse> PostKelbixesToken(
      const Context& ctx, KelbixId kelbixId, const PostKelbixesTokenJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // Registers a peripheral (needs the box's token); the reply decodes into
  // KelbixPeripheralResponse.
  support::Result<HttpResponse> PostKelbixesPeripherals(
      const Context& ctx, KelbixId kelbixId, const PostKelbixesPeripheralsJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;
};

// Applies the options in order (the first failing one ends construction
// with its error), makes Server end in "/" and, when no option set a doer,
// uses the process-wide default one.
support::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& opts = {});

// Appends an editor to the client's RequestEditors; never fails.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Sends through `doer` instead of the default one.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Request builders, usable without a client. `server` is resolved as a base
// URL: the operation path goes after its last "/", so a base with a path
// keeps it only when it ends in "/" (NewClient sees to that). The record
// forms write the body as compact JSON with content type "application/json".
support::Result<HttpRequest> NewPostKelbixesRequest(std::string_view server,
                                                    const PostKelbixesJSONRequestBody& body);
support::Result<HttpRequest> NewPostKelbixesRequestWithBody(std::string_view server,
                                                            std::string_view contentType,
                                                            std::string body);
support::Result<HttpRequest> NewPostKelbixesTokenRequest(
    std::string_view server, KelbixId kelbixId, const PostKelbixesTokenJSONRequestBody& body);
support::Result<HttpRequest> NewPostKelbixesTokenRequestWithBody(std::string_view server,
                                                                 KelbixId kelbixId,
                                                                 std::string_view contentType,
                                                                 std::string body);
support::Result<HttpRequest> NewPostKelbixesPeripheralsRequest(
    std::string_view server, KelbixId kelbixId, const PostKelbixesPeripheralsJSONRequestBody& body);
support::Result<HttpRequest> NewPostKelbixesPeripheralsRequestWithBody(std::string_view server,
                                                                       KelbixId kelbixId,
                                                                       std::string_view contentType,
                                                                       std::string body);

}  // namespace apispec
