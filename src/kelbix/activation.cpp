#include "kelbix/activation.hpp"

#include "apispec/client.hpp"
#include "support/logger.hpp"

namespace kelbix {
namespace {

namespace log = support::log;

// The poll's reply, decoded whatever its status: the 400 of a box that is
// not attached yet decodes into an empty connection string. Anything that
// does not get that far ends the process.
apispec::KelbixTokenResponse PollToken(const Config& config) {
  auto client = apispec::NewClient(config.CoreApiUrl);
  if (!client) log::FatalLine(client.error());
  auto reply = client->PostKelbixesToken({}, config.KelbixId, {config.Identifier});
  if (!reply) log::FatalLine(reply.error());
  apispec::KelbixTokenResponse token;
  if (auto decoded = apispec::DecodeKelbixTokenResponse(reply->Body, token); !decoded) {
    log::FatalLine(decoded.error());
  }
  return token;
}

}  // namespace

support::Result<apispec::KelbixAutoRegisterResponse> RegisterKelbix(const Config& config) {
  auto client = apispec::NewClient(config.CoreApiUrl);
  if (!client) {
    log::Line(client.error());
    return std::unexpected(client.error());
  }
  auto reply = client->PostKelbixes({}, {});
  if (!reply) {
    log::Line(reply.error());
    return std::unexpected(reply.error());
  }
  apispec::KelbixAutoRegisterResponse registered;
  if (auto decoded = apispec::DecodeKelbixAutoRegisterResponse(reply->Body, registered); !decoded) {
    log::Line(decoded.error());
    return std::unexpected(decoded.error());
  }
  return registered;
}

support::Result<std::string> PollingConnectionString(const Config& config) {
  auto token = PollToken(config);
  if (!token.ConnectionString.empty()) return token.ConnectionString;
  const std::string pending = "no connection string found, continuing polling";
  log::Line(pending);
  return support::Fail(pending);
}

std::string KelbixToken(const Config& config) { return PollToken(config).KelbixToken; }

}  // namespace kelbix
