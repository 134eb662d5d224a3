#include <nlohmann/json.hpp>

#include "apispec/records.hpp"
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"

namespace kelbix_fuzz {
namespace {

// Invalid UTF-8 is written as U+FFFD, as the JSON library's strict writer
// would refuse it.
bool IsUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

int FuzzApiRecords(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = AsText(data, size);
  apispec::KelbixAutoRegisterResponse registered;
  (void)apispec::DecodeKelbixAutoRegisterResponse(body, registered);
  apispec::KelbixTokenResponse token;
  (void)apispec::DecodeKelbixTokenResponse(body, token);
  apispec::KelbixPeripheralResponse peripheral;
  (void)apispec::DecodeKelbixPeripheralResponse(body, peripheral);

  // The same bytes as a text the box sends: encoded, it must read back as
  // that text when it is valid UTF-8.
  auto encoded = apispec::EncodeJSON(apispec::PostKelbixesTokenJSONRequestBody{std::string(body)});
  if (encoded) {
    const auto parsed = nlohmann::json::parse(*encoded, nullptr, false);
    Require(!parsed.is_discarded(), "an encoded request body is not JSON");
    const auto identifier = parsed.find("deviceIdentifier");
    Require(identifier != parsed.end() && identifier->is_string() &&
                (identifier->get_ref<const std::string&>() == body || !IsUtf8(body)),
            "an encoded request body does not carry the text it was given");
  }
  return 0;
}

}  // namespace kelbix_fuzz
