// A checker for the small subset of JSON Schema that the cloud API
// description uses for its request bodies: "type" (object, string, integer),
// "properties", "required", "enum", local "$ref"s and "additionalProperties"
// true. Anything beyond that is refused up front by CheckSupported, so a
// richer description never passes unchecked bodies silently.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace cloudsim {

// Parses one JSON text; the only place where a parse error or a number out
// of range (exceptions of the JSON library) is turned into an error value.
support::Result<nlohmann::json> ParseJson(std::string_view text);

// Compact text of a value, with any invalid UTF-8 replaced, so that writing
// never fails.
std::string DumpJson(const nlohmann::json& value);

// Follows a reference of the form "#/a/b" within `document`.
support::Result<const nlohmann::json*> ResolveRef(const nlohmann::json& document,
                                                  std::string_view ref);

// Fails when `schema`, or any schema it leads to, uses a keyword or a type
// that CheckValue does not know.
support::Status CheckSupported(const nlohmann::json& document, const nlohmann::json& schema);

// Fails with a message that names the offending field and what was wrong,
// e.g. `field type: "PRINTER" is not one of CASH_DRAWER, RECEIPT_PRINTER`.
// `$ref`s are resolved within `document`. Fails as CheckSupported does when
// the schema is not supported.
support::Status CheckValue(const nlohmann::json& document, const nlohmann::json& schema,
                           const nlohmann::json& value);

// CheckValue without the CheckSupported step, for a schema that
// CheckSupported has already accepted with the same `document`; any other
// schema is a programming error.
support::Status CheckSupportedValue(const nlohmann::json& document, const nlohmann::json& schema,
                                    const nlohmann::json& value);

}  // namespace cloudsim
