// The cloud API description as the simulator uses it: the request body
// schema of every operation, found by operation id.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace cloudsim {

// The text of api/kelbix-core-api.json as it was when the simulator was built.
std::string_view EmbeddedApiDescription();

class ApiDescription {
 public:
  // Fails when the text is not JSON, or when a request schema uses more of
  // JSON Schema than the checker knows.
  static support::Result<ApiDescription> Parse(std::string_view text);

  bool HasRequestSchema(std::string_view operation_id) const;
  // Fails with a message for the client when `body` does not fit the
  // operation's request schema.
  support::Status CheckRequestBody(std::string_view operation_id, const nlohmann::json& body) const;

 private:
  nlohmann::json document_;  // the target of the schemas' $refs
  std::map<std::string, nlohmann::json, std::less<>> request_schemas_;
};

}  // namespace cloudsim
