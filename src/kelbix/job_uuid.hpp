// The spooler's name for a print job that must come out once: a job-uuid
// (urn:uuid:...) made from what identifies the request, so that a copy of
// the request delivered again, even to a later run of the agent, names the
// same job, and the spooler can be asked whether it has it already.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelbix {

using UuidBytes = std::array<std::uint8_t, 16>;

// A name-based UUID, version 5 (RFC 4122, section 4.3): the SHA-1 of the
// namespace's 16 bytes and the name, with the version and variant bits set,
// in its text form "xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx" (lower case).
std::string NameBasedUuid(const UuidBytes& name_space, std::string_view name);

// The namespace of the agent's print jobs (a random UUID, fixed for good:
// changing it would let a request delivered again across an upgrade print
// a second time).
inline constexpr UuidBytes kPrintJobNamespace = {0x47, 0xbe, 0x75, 0x81, 0xf5, 0x06, 0x4c, 0xab,
                                                 0xa0, 0x7f, 0xca, 0xca, 0x17, 0xb9, 0x60, 0x10};

// "urn:uuid:" and NameBasedUuid(kPrintJobNamespace, <scope> LF <key>): for a
// request, its queue and its journal key (JournalKey); for the activation
// slip, a scope of its own and what tells the slip. Empty for an empty key:
// a request without an id has no identity to find again.
std::string JobUuid(std::string_view scope, std::string_view key);

// What the queue service knows of the request a handler answers.
struct RequestIdentity {
  std::string key;           // JournalKey; empty when the request has no id
  bool redelivered = false;  // the broker has delivered it before
};

}  // namespace kelbix
