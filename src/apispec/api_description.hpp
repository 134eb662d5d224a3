// The cloud API's description document (OpenAPI, compact JSON), carried in
// the binary as base64 text of its gzip form, split into pieces. It is kept
// for tools and diagnostics; the client itself never reads it.
#pragma once

#include <span>
#include <string>

#include "support/error.hpp"

namespace apispec {

// The embedded pieces, generated at build time from api/kelbix-core-api.json.
std::span<const char* const> specPieces();

// Joins the pieces, decodes the base64 text and decompresses the result.
// Errors read "error base64 decoding spec: <why>" or
// "error decompressing spec: <why>".
support::Result<std::string> decodeSpec(std::span<const char* const> pieces);

// The document decoded from specPieces(), or its error; decoded once, on
// first use.
const support::Result<std::string>& EmbeddedApiDescription();

}  // namespace apispec
