// The box's cloud calls on the way from a new box to an attached one:
// self-registration and the poll for the broker connection string and token.
// Failures are returned, not logged: the flow retries them and logs each
// distinct one once.
#pragma once

#include <string>

#include "apispec/records.hpp"
#include "kelbix/config.hpp"
#include "support/error.hpp"

namespace kelbix {

// Announces the box (CoreApiUrl). Transport and decoding errors are
// returned.
support::Result<apispec::KelbixAutoRegisterResponse> RegisterKelbix(const Config& config);

// What a poll for the connection string learned.
enum class PollOutcome {
  kAttached,    // the connection string is there
  kPending,     // not attached yet (the API's 400 with its error object, say)
  kUnknownBox,  // the cloud does not know the box (HTTP 404)
};

struct ConnectionPoll {
  PollOutcome Outcome = PollOutcome::kPending;
  std::string ConnectionString;  // kAttached only
};

// Polls for the connection string (CoreApiUrl, KelbixId, Identifier). A box
// not attached yet is kPending, and "no connection string found, continuing
// polling" is logged. A transport failure or a reply that does not decode
// is an error.
support::Result<ConnectionPoll> PollingConnectionString(const Config& config);

// The same request for the API token, which may be empty. A transport
// failure, a reply that does not decode or a box the cloud does not know is
// an error.
support::Result<std::string> KelbixToken(const Config& config);

}  // namespace kelbix
