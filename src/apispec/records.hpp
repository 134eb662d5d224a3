// The bodies the box sends to the cloud API and the replies it reads back,
// with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apispec/types.hpp"
#include "support/error.hpp"

namespace apispec {

// Self-registration takes a free JSON object; the box always sends it empty.
using PostKelbixesJSONRequestBody = std::map<std::string, nlohmann::json>;

struct PostKelbixesTokenJSONRequestBody {
  std::string DeviceIdentifier;

  bool operator==(const PostKelbixesTokenJSONRequestBody&) const = default;
};

struct PostKelbixesPeripheralsJSONRequestBody {
  std::string Identifier;
  // Absent: no "name" key at all; an empty name is still written.
  std::optional<std::string> Name;
  KelbixPeripheralTypeENUM Type;

  bool operator==(const PostKelbixesPeripheralsJSONRequestBody&) const = default;
};

struct KelbixAutoRegisterResponse {
  std::string ActivationCode;
  std::string DeviceIdentifier;
  apispec::KelbixId KelbixId = 0;

  bool operator==(const KelbixAutoRegisterResponse&) const = default;
};

struct KelbixTokenResponse {
  std::string ConnectionString;
  apispec::KelbixId KelbixId = 0;
  std::string KelbixToken;

  bool operator==(const KelbixTokenResponse&) const = default;
};

struct KelbixPeripheralResponse {
  // Absent when the reply has no "error" key (or a null one).
  std::optional<KelbixPeripheralErrorENUM> Error;
  std::int64_t KelbixPeripheralId = 0;
  std::string Identifier;
  std::string Name;
  KelbixPeripheralStatusENUM Status;
  KelbixPeripheralTypeENUM Type;

  bool operator==(const KelbixPeripheralResponse&) const = default;
};

// Compact JSON with the keys in the order the API lists them.
support::Result<std::string> EncodeJSON(const PostKelbixesJSONRequestBody& body);
support::Result<std::string> EncodeJSON(const PostKelbixesTokenJSONRequestBody& body);
support::Result<std::string> EncodeJSON(const PostKelbixesPeripheralsJSONRequestBody& body);

// Reading a reply body. Only the first JSON value is read, whatever follows
// it is ignored. Unknown keys are ignored; a missing or null key leaves its
// field as it was (callers pass a fresh record). A value of the wrong JSON
// type, or a number that is not an int64 for an integer field, is an error;
// every other field is still filled, so the caller gets the record as far
// as it could be read, and the error names the first bad key.
support::Status DecodeKelbixAutoRegisterResponse(std::string_view body,
                                                 KelbixAutoRegisterResponse& out);
support::Status DecodeKelbixTokenResponse(std::string_view body, KelbixTokenResponse& out);
support::Status DecodeKelbixPeripheralResponse(std::string_view body,
                                               KelbixPeripheralResponse& out);

}  // namespace apispec
