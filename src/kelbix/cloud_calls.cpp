#include "kelbix/cloud_calls.hpp"

#include "apispec/client.hpp"
#include "support/logger.hpp"

namespace kelbix {
namespace {

constexpr int kNotFound = 404;

struct TokenReply {
  int StatusCode = 0;
  apispec::KelbixTokenResponse Token;
};

// The poll's reply, decoded whatever its status: the 400 of a box that is
// not attached yet decodes into an empty connection string. A 404 is the
// cloud saying it does not know the box; its body (empty from the API) is
// not read.
support::Result<TokenReply> PollToken(const Config& config) {
  auto client = apispec::NewClient(config.CoreApiUrl);
  if (!client) return std::unexpected(client.error());
  auto reply = client->PostKelbixesToken({}, config.KelbixId, {config.Identifier});
  if (!reply) return std::unexpected(reply.error());
  TokenReply token{reply->StatusCode, {}};
  if (token.StatusCode == kNotFound) return token;
  if (auto decoded = apispec::DecodeKelbixTokenResponse(reply->Body, token.Token); !decoded) {
    return std::unexpected(decoded.error());
  }
  return token;
}

}  // namespace

support::Result<apispec::KelbixAutoRegisterResponse> RegisterKelbix(const Config& config) {
  auto client = apispec::NewClient(config.CoreApiUrl);
  if (!client) return std::unexpected(client.error());
  auto reply = client->PostKelbixes({}, {});
  if (!reply) return std::unexpected(reply.error());
  apispec::KelbixAutoRegisterResponse registered;
  if (auto decoded = apispec::DecodeKelbixAutoRegisterResponse(reply->Body, registered); !decoded) {
    return std::unexpected(decoded.error());
  }
  return registered;
}

support::Result<ConnectionPoll> PollingConnectionString(const Config& config) {
  auto reply = PollToken(config);
  if (!reply) return std::unexpected(reply.error());
  if (reply->StatusCode == kNotFound) return ConnectionPoll{PollOutcome::kUnknownBox, {}};
  if (!reply->Token.ConnectionString.empty()) {
    return ConnectionPoll{PollOutcome::kAttached, std::move(reply->Token.ConnectionString)};
  }
  support::log::Line("no connection string found, continuing polling");
  return ConnectionPoll{PollOutcome::kPending, {}};
}

support::Result<std::string> KelbixToken(const Config& config) {
  auto reply = PollToken(config);
  if (!reply) return std::unexpected(reply.error());
  if (reply->StatusCode == kNotFound) {
    return support::Fail("the cloud does not know this box (HTTP 404)");
  }
  return std::move(reply->Token.KelbixToken);
}

}  // namespace kelbix
