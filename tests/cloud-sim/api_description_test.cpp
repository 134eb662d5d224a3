#include "cloud-sim/api_description.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace {

using cloudsim::ApiDescription;
using cloudsim_test::Json;

TEST(CloudSimApiDescriptionTest, EmbeddedTextIsTheRepositoryFile) {
  EXPECT_EQ(cloudsim::EmbeddedApiDescription(),
            testing_support::ReadFile(KELBIX_API_DESCRIPTION_FILE));
}

struct BodyCase {
  const char* operation;
  std::string_view body;
  std::string error;  // empty: the body fits
};

// The request schemas as the box's operations need them, taken from the
// embedded description.
TEST(CloudSimApiDescriptionTest, EmbeddedDescriptionChecksTheBoxOperations) {
  auto description = ApiDescription::Parse(cloudsim::EmbeddedApiDescription());
  ASSERT_TRUE(description) << description.error().message;
  const BodyCase cases[] = {
      {"PostKelbixes", "{}", ""},
      {"PostKelbixes", R"({"anything": [1, {"goes": null}]})", ""},
      {"PostKelbixes", "[]", "body: expected object, got array"},
      {"PostKelbixesToken", R"({"deviceIdentifier": "d"})", ""},
      {"PostKelbixesToken", "{}", "missing required field deviceIdentifier"},
      {"PostKelbixesPeripherals", R"({"identifier": "1-04b8-0e15", "type": "CASH_DRAWER"})", ""},
      {"PostKelbixesPeripherals", R"({"identifier": "i", "name": "", "type": "BARCODE_PRINTER"})",
       ""},
      {"PostKelbixesPeripherals", R"({"identifier": "i", "type": "unknown_type"})",
       R"(field type: "unknown_type" is not one of CASH_DRAWER, RECEIPT_PRINTER, REGULAR_PRINTER, BARCODE_PRINTER)"},
      {"PostKelbixesPeripherals", R"({"identifier": "i", "name": 7, "type": "CASH_DRAWER"})",
       "field name: expected string, got integer"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::string(c.body));
    ASSERT_TRUE(description->HasRequestSchema(c.operation));
    auto status = description->CheckRequestBody(c.operation, Json(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, c.error);
    }
  }
  EXPECT_FALSE(description->HasRequestSchema("GetKelbixes"));
  auto unknown = description->CheckRequestBody("GetKelbixes", Json("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no request schema for GetKelbixes");
}

struct DescriptionCase {
  const char* name;
  std::string_view text;
  std::string error;
};

TEST(CloudSimApiDescriptionTest, UnusableDescriptionsAreRefused) {
  const DescriptionCase cases[] = {
      {"not JSON", "{", "API description is not JSON: "},
      {"no paths", R"({"openapi": "3.0.2"})", "API description has no paths"},
      {"schema beyond the checker",
       R"({"paths": {"/x": {"parameters": [], "post": {"operationId": "PostX", "requestBody":
           {"content": {"application/json": {"schema": {"anyOf": []}}}}}}}})",
       R"(request schema of PostX: schema keyword "anyOf" is not supported)"},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto description = ApiDescription::Parse(c.text);
    ASSERT_FALSE(description);
    EXPECT_TRUE(description.error().message.starts_with(c.error)) << description.error().message;
  }
}

TEST(CloudSimApiDescriptionTest, OperationsWithoutJsonBodiesHaveNoSchema) {
  auto description = ApiDescription::Parse(R"({"paths": {"/x": {
      "get": {"operationId": "GetX"},
      "put": {"operationId": "PutX", "requestBody": {"content": {"text/plain": {}}}},
      "post": {"operationId": "PostX", "requestBody":
          {"content": {"application/json": {"schema": {"type": "object"}}}}}}}})");
  ASSERT_TRUE(description) << description.error().message;
  EXPECT_FALSE(description->HasRequestSchema("GetX"));
  EXPECT_FALSE(description->HasRequestSchema("PutX"));
  EXPECT_TRUE(description->HasRequestSchema("PostX"));
}

}  // namespace
