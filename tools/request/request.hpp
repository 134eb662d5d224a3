// One request/reply round trip with a queue the agent serves, made the way
// the cloud makes it: a reply queue of the caller's own, the request on the
// default exchange with reply-to and a fresh correlation id, and the reply
// recognised by that id.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace request {

// The body of the reply, byte for byte. Everything, connecting included,
// must be done within `timeout`. Fails when the broker cannot be reached or
// refuses, when there is no queue of that name (so nobody could answer), or
// when no reply comes in time; no error contains the URI's password.
// Replies with another correlation id are not ours and are passed over.
// A non-empty `type` is sent as the request's type property.
support::Result<std::string> Ask(std::string_view url, std::string_view queue,
                                 std::string_view body, std::chrono::milliseconds timeout,
                                 std::string_view type = {});

// 32 lowercase hex digits from the system's random source.
std::string NewCorrelationId();

}  // namespace request
