#include "cloud-sim/api_description.hpp"

#include "cloud-sim/json_schema.hpp"

namespace cloudsim {
namespace {

using nlohmann::json;
using support::Fail;

// The JSON schema of an operation's request body; null when the operation
// takes no JSON body.
const json* RequestSchema(const json& operation) {
  auto body = operation.find("requestBody");
  if (body == operation.end()) return nullptr;
  auto content = body->find("content");
  if (content == body->end()) return nullptr;
  auto media = content->find("application/json");
  if (media == content->end()) return nullptr;
  auto schema = media->find("schema");
  return schema == media->end() ? nullptr : &*schema;
}

const std::string* OperationId(const json& operation) {
  auto id = operation.find("operationId");
  return id == operation.end() ? nullptr : id->get_ptr<const std::string*>();
}

}  // namespace

support::Result<ApiDescription> ApiDescription::Parse(std::string_view text) {
  auto document = ParseJson(text);
  if (!document) return Fail("API description is not JSON: " + document.error().message);
  ApiDescription description;
  description.document_ = std::move(*document);
  auto paths = description.document_.find("paths");
  if (paths == description.document_.end()) return Fail("API description has no paths");
  // A path item holds its operations under the method names, beside
  // non-operation members such as "parameters": only objects with an
  // operationId count.
  for (const json& item : *paths) {
    for (const json& operation : item) {
      const std::string* id = OperationId(operation);
      const json* schema = RequestSchema(operation);
      if (id == nullptr || schema == nullptr) continue;
      if (auto status = CheckSupported(description.document_, *schema); !status) {
        return Fail("request schema of " + *id + ": " + status.error().message);
      }
      description.request_schemas_.emplace(*id, *schema);
    }
  }
  return description;
}

bool ApiDescription::HasRequestSchema(std::string_view operation_id) const {
  return request_schemas_.contains(operation_id);
}

support::Status ApiDescription::CheckRequestBody(std::string_view operation_id,
                                                 const json& body) const {
  auto schema = request_schemas_.find(operation_id);
  if (schema == request_schemas_.end()) {
    return Fail("no request schema for " + std::string(operation_id));
  }
  // Parse has checked every stored schema with CheckSupported.
  return CheckSupportedValue(document_, schema->second, body);
}

}  // namespace cloudsim
