#include "cloud-sim/json_schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json_test_util.hpp"

namespace {

using cloudsim::CheckSupported;
using cloudsim::CheckValue;
using cloudsim_test::Json;

// Reaches every keyword the checker knows, through chains of $refs and an
// escaped reference token ("a/b~c" is written a~1b~0c).
constexpr std::string_view kDocument = R"({
  "components": {"schemas": {
    "Kind": {"type": "string", "enum": ["A", "B"]},
    "Alias": {"$ref": "#/components/schemas/Kind"},
    "Inner": {"type": "object", "required": ["count"],
              "properties": {"count": {"type": "integer", "format": "int64"}}},
    "a/b~c": {"type": "string", "description": "a name that needs escaping"},
    "Body": {"type": "object", "required": ["name", "kind"], "additionalProperties": true,
             "properties": {"name": {"type": "string"},
                            "kind": {"$ref": "#/components/schemas/Alias"},
                            "inner": {"$ref": "#/components/schemas/Inner"},
                            "odd": {"$ref": "#/components/schemas/a~1b~0c"}}},
    "Loop": {"$ref": "#/components/schemas/Loop"}
  }}
})";

struct ValueCase {
  const char* name;
  std::string_view value;
  std::optional<std::string> error;  // empty: the value fits
};

TEST(CloudSimJsonSchemaTest, CheckValueNamesTheFieldAndWhatIsWrong) {
  const nlohmann::json document = Json(kDocument);
  const nlohmann::json schema = Json(R"({"$ref": "#/components/schemas/Body"})");
  const ValueCase cases[] = {
      {"fits", R"({"name": "n", "kind": "A"})", std::nullopt},
      {"members beyond the schema are allowed", R"({"name": "", "kind": "B", "x": [1]})",
       std::nullopt},
      {"nested object fits", R"({"name": "n", "kind": "A", "inner": {"count": -3}})", std::nullopt},
      {"escaped reference fits", R"({"name": "n", "kind": "A", "odd": "o"})", std::nullopt},
      {"array instead of object", "[]", "body: expected object, got array"},
      {"null instead of object", "null", "body: expected object, got null"},
      {"missing required member", R"({"kind": "A"})", "missing required field name"},
      {"required members in their listed order", "{}", "missing required field name"},
      {"number for text", R"({"name": 5, "kind": "A"})",
       "field name: expected string, got integer"},
      {"null for text", R"({"name": null, "kind": "A"})", "field name: expected string, got null"},
      {"value outside the enum, through two refs", R"({"name": "n", "kind": "C"})",
       R"(field kind: "C" is not one of A, B)"},
      {"enum is case-sensitive", R"({"name": "n", "kind": "a"})",
       R"(field kind: "a" is not one of A, B)"},
      {"type is judged before the enum", R"({"name": "n", "kind": 1})",
       "field kind: expected string, got integer"},
      {"nested required member", R"({"name": "n", "kind": "A", "inner": {}})",
       "missing required field inner.count"},
      {"fraction for integer", R"({"name": "n", "kind": "A", "inner": {"count": 1.5}})",
       "field inner.count: expected integer, got number"},
      {"boolean for integer", R"({"name": "n", "kind": "A", "inner": {"count": true}})",
       "field inner.count: expected integer, got boolean"},
      {"text for nested object", R"({"name": "n", "kind": "A", "inner": "x"})",
       "field inner: expected object, got string"},
      {"escaped reference is followed", R"({"name": "n", "kind": "A", "odd": {}})",
       "field odd: expected string, got object"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = CheckValue(document, schema, Json(c.value));
    if (!c.error) {
      EXPECT_TRUE(status) << status.error().message;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    }
  }
}

TEST(CloudSimJsonSchemaTest, EnumsListTextPlainAndOtherValuesAsJson) {
  const nlohmann::json schema = Json(R"({"enum": [1, "x", null]})");
  EXPECT_TRUE(CheckValue(schema, schema, Json("null")));
  auto status = CheckValue(schema, schema, Json("2"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "body: 2 is not one of 1, x, null");
}

struct SchemaCase {
  const char* name;
  std::string_view schema;
  std::string error;
};

// A description that grows beyond what the checker knows must be refused,
// not checked halfway.
TEST(CloudSimJsonSchemaTest, SchemasBeyondTheKnownSubsetAreRefused) {
  const nlohmann::json document = Json(kDocument);
  const SchemaCase cases[] = {
      {"unknown keyword", R"({"oneOf": []})", R"(schema keyword "oneOf" is not supported)"},
      {"unknown type", R"({"type": "array"})",
       R"(schema type "array" is not supported (object, string, integer))"},
      {"list of types", R"({"type": ["string", "null"]})",
       R"(schema type ["string","null"] is not supported (object, string, integer))"},
      {"closed object", R"({"additionalProperties": false})",
       R"(only "additionalProperties": true is supported)"},
      {"schema for extra members", R"({"additionalProperties": {"type": "string"}})",
       R"(only "additionalProperties": true is supported)"},
      {"keyword inside a property", R"({"properties": {"a": {"maxLength": 3}}})",
       R"(property a: schema keyword "maxLength" is not supported)"},
      {"keyword behind a reference", R"({"properties": {"a": {"$ref": "#/components"}}})",
       R"(property a: schema keyword "schemas" is not supported)"},
      {"reference that leads nowhere", R"({"$ref": "#/components/schemas/Missing"})",
       "$ref #/components/schemas/Missing leads nowhere"},
      {"reference to another document", R"({"$ref": "other.json#/Kind"})",
       "$ref other.json#/Kind does not point into this document"},
      {"reference cycle", R"({"$ref": "#/components/schemas/Loop"})",
       "$ref #/components/schemas/Loop nests too deep (a cycle?)"},
      {"required as text", R"({"required": "name"})", R"("required" must be an array)"},
      {"required names as numbers", R"({"required": [1]})",
       R"("required" must list names as text)"},
      {"enum as text", R"({"enum": "A"})", R"("enum" must be an array)"},
      {"boolean schema", "true", "a schema must be an object, not boolean"},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json schema = Json(c.schema);
    auto supported = CheckSupported(document, schema);
    ASSERT_FALSE(supported);
    EXPECT_EQ(supported.error().message, c.error);
    // Checking a value against it fails the same way instead of passing.
    auto checked = CheckValue(document, schema, Json(R"({"a": 1})"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

TEST(CloudSimJsonSchemaTest, ParseJsonReportsWhereTheTextGoesWrong) {
  auto parsed = cloudsim::ParseJson(R"({"a": [1, 2]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"][1], 2);

  for (std::string_view text : {"", "{", "{\"a\": tru}", "{} x", "\"\xff\""}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto failed = cloudsim::ParseJson(text);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("parse error at line 1, column "))
        << failed.error().message;
  }
}

// The parser throws these as out_of_range, not parse_error.
TEST(CloudSimJsonSchemaTest, ParseJsonRefusesNumbersBeyondADouble) {
  for (std::string_view text : {"-1e999", R"({"deviceIdentifier": -1e999})", "[1e400]"}) {
    SCOPED_TRACE(text);
    auto failed = cloudsim::ParseJson(text);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("number overflow parsing '"))
        << failed.error().message;
  }
}

TEST(CloudSimJsonSchemaTest, DumpJsonNeverFailsOnBadText) {
  nlohmann::json value = {{"name", "caf\xc3\xa9"}, {"bad", "\xff"}};
  EXPECT_EQ(cloudsim::DumpJson(value), "{\"bad\":\"\xef\xbf\xbd\",\"name\":\"caf\xc3\xa9\"}");
}

}  // namespace
