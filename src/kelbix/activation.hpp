// The box's cloud calls on the way from a new box to an attached one:
// self-registration and the poll for the broker connection string and token.
#pragma once

#include <string>

#include "apispec/records.hpp"
#include "kelbix/config.hpp"
#include "support/error.hpp"

namespace kelbix {

// Announces the box (CoreApiUrl). Transport and decoding errors are logged
// and returned.
support::Result<apispec::KelbixAutoRegisterResponse> RegisterKelbix(const Config& config);

// Polls for the connection string (CoreApiUrl, KelbixId, Identifier). A box
// not attached yet gets the error "no connection string found, continuing
// polling", which is logged. A transport failure or a reply that does not
// decode ends the process.
support::Result<std::string> PollingConnectionString(const Config& config);

// The same request for the API token, which may be empty. Its failures end
// the process.
std::string KelbixToken(const Config& config);

}  // namespace kelbix
