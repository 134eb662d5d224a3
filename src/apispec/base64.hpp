// Base64 of RFC 4648 (standard alphabet, with padding). The embedded API
// description is stored in this form; the build tool writes it and the
// client reads it back.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace apispec {

std::string EncodeBase64(std::string_view bytes);

// Strict about the form (length a multiple of four, padding only at the
// end); errors name the offset of the first bad input byte.
support::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace apispec
