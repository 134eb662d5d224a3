/*
 * Checks JSON values against a small subset of JSON Schema, and turns the JSON library's parse
 * exceptions into results. There are two recursive walks. The Supported functions go over a schema
 * alone and settle that its keywords, their arguments and its $refs are ones the checker can
 * handle. Check and its helpers then follow a value along the schema and rely on that without
 * testing again, so a schema must pass the first walk, with the same document, before the second.
 * CheckValue does both; the two steps can also be called apart, to settle a schema once and check
 * many values.
 */
#include "cloud-sim/json_schema.hpp"

#include <array>
#include <string>

namespace cloudsim {
namespace {

using nlohmann::json;
using support::Fail;
using support::Status;

// Deep enough for any sensible description; deeper means a $ref cycle.
constexpr int kMaxDepth = 32;

// A keyword listed here is accepted in schemas even if no check enforces it, so add one only
// together with its check or when it may be ignored.
constexpr std::array<std::string_view, 8> kKnownKeywords = {
    "type",       "properties", "required", "enum", "$ref", "additionalProperties",
    "format",  // an annotation only: int64 says no more than "integer" here
    "description"};

// Keep in step with HasType: a type known only here would pass the schema walk and then refuse
// every value.
constexpr std::array<std::string_view, 3> kKnownTypes = {"object", "string", "integer"};

template <std::size_t N>
bool IsOneOf(std::string_view text, const std::array<std::string_view, N>& choices) {
  for (std::string_view choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

// Null unless the value is a string. The schema walk tests for that; the value walk dereferences
// the result directly.
const std::string* Text(const json& value) { return value.get_ptr<const std::string*>(); }

std::string TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    // The library stores integers as signed or unsigned, one type to a reader. A number written
    // 1.0 is stored as a float, so it is a "number" and does not fit "integer".
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

bool HasType(const json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  return false;
}

// RFC 6901: "~1" stands for "/" and "~0" for "~", decoded in that order.
std::string UnescapePointerToken(std::string_view token) {
  std::string out;
  // A single pass never reads its own output again, so "~01" becomes "~1" and not "/". A "~"
  // before anything else stays as it is.
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// --- Which schemas CheckValue understands -----------------------------------

Status SupportedSchema(const json& document, const json& schema, int depth);

Status SupportedRef(const json& document, const json& ref, int depth) {
  const std::string* target = Text(ref);
  if (target == nullptr) return Fail("\"$ref\" must be text");
  // Only a $ref can make the walk endless, so the depth is tested only here, though each level of
  // properties adds to it too. A schema that refers to itself is followed from depth 0 and refused
  // at depth 32. This also refuses recursion through properties, which a finite value could
  // satisfy.
  if (depth >= kMaxDepth) return Fail("$ref " + *target + " nests too deep (a cycle?)");
  auto resolved = ResolveRef(document, *target);
  if (!resolved) return std::unexpected(resolved.error());
  return SupportedSchema(document, **resolved, depth + 1);
}

Status SupportedType(const json& type) {
  const std::string* name = Text(type);
  if (name != nullptr && IsOneOf(*name, kKnownTypes)) return {};
  return Fail("schema type " + DumpJson(type) + " is not supported (object, string, integer)");
}

Status SupportedProperties(const json& document, const json& properties, int depth) {
  if (!properties.is_object()) return Fail("\"properties\" must be an object");
  for (const auto& [name, schema] : properties.items()) {
    if (auto status = SupportedSchema(document, schema, depth + 1); !status) {
      // Each level adds its name in front, so a fault deep down reads "property a: property b:
      // ...".
      return Fail("property " + name + ": " + status.error().message);
    }
  }
  return {};
}

Status SupportedRequired(const json& required) {
  if (!required.is_array()) return Fail("\"required\" must be an array");
  for (const json& name : required) {
    // CheckRequired dereferences every name as text.
    if (!name.is_string()) return Fail("\"required\" must list names as text");
  }
  return {};
}

Status SupportedKeyword(const json& document, const std::string& keyword, const json& argument,
                        int depth) {
  if (!IsOneOf(keyword, kKnownKeywords)) {
    return Fail("schema keyword \"" + keyword + "\" is not supported");
  }
  if (keyword == "$ref") return SupportedRef(document, argument, depth);
  if (keyword == "type") return SupportedType(argument);
  if (keyword == "properties") return SupportedProperties(document, argument, depth);
  if (keyword == "required") return SupportedRequired(argument);
  if (keyword == "enum" && !argument.is_array()) return Fail("\"enum\" must be an array");
  // CheckMembers lets unlisted members pass, so false or a schema here would be a promise it does
  // not keep.
  if (keyword == "additionalProperties" && argument != true) {
    return Fail("only \"additionalProperties\": true is supported");
  }
  return {};
}

Status SupportedSchema(const json& document, const json& schema, int depth) {
  if (!schema.is_object()) return Fail("a schema must be an object, not " + TypeName(schema));
  // Every keyword is examined, even those beside a $ref that Check will skip.
  for (const auto& [keyword, argument] : schema.items()) {
    if (auto status = SupportedKeyword(document, keyword, argument, depth); !status) return status;
  }
  return {};
}

// --- Checking a value -------------------------------------------------------

// "body" for the whole value, "field a.b" for a member.
std::string Describe(const std::string& where) { return where.empty() ? "body" : "field " + where; }

// Builds the dotted path for messages: "a" and "b" give "a.b", and at the top level the name
// stands alone.
std::string Member(const std::string& where, const std::string& name) {
  return where.empty() ? name : where + "." + name;
}

std::string EnumList(const json& choices) {
  std::string list;
  for (const json& choice : choices) {
    if (!list.empty()) list += ", ";
    const std::string* text = Text(choice);
    list += text != nullptr ? *text : DumpJson(choice);
  }
  return list;
}

Status Check(const json& document, const json& schema, const json& value, const std::string& where);

Status CheckType(const json& schema, const json& value, const std::string& where) {
  auto type = schema.find("type");
  if (type == schema.end() || HasType(value, *Text(*type))) return {};
  return Fail(Describe(where) + ": expected " + *Text(*type) + ", got " + TypeName(value));
}

Status CheckEnum(const json& schema, const json& value, const std::string& where) {
  auto choices = schema.find("enum");
  if (choices == schema.end()) return {};
  for (const json& choice : *choices) {
    if (choice == value) return {};
  }
  return Fail(Describe(where) + ": " + DumpJson(value) + " is not one of " + EnumList(*choices));
}

Status CheckRequired(const json& schema, const json& value, const std::string& where) {
  auto required = schema.find("required");
  if (required == schema.end()) return {};
  for (const json& name : *required) {
    // Only presence counts: a member that is null passes here and is left to its own schema to
    // refuse.
    if (!value.contains(*Text(name)))
      return Fail("missing required " + Describe(Member(where, *Text(name))));
  }
  return {};
}

// Members without a schema of their own are accepted: additionalProperties
// is always true here.
Status CheckMembers(const json& document, const json& schema, const json& value,
                    const std::string& where) {
  auto properties = schema.find("properties");
  if (properties == schema.end()) return {};
  for (const auto& [name, member_schema] : properties->items()) {
    auto member = value.find(name);
    // An absent member is no error here; CheckRequired has already reported those that must exist.
    if (member == value.end()) continue;
    if (auto status = Check(document, member_schema, *member, Member(where, name)); !status) {
      return status;
    }
  }
  return {};
}

Status Check(const json& document, const json& schema, const json& value,
             const std::string& where) {
  // As in OpenAPI 3.0, a $ref replaces its schema: keywords beside it do not count.
  if (auto ref = schema.find("$ref"); ref != schema.end()) {
    auto resolved = ResolveRef(document, *Text(*ref));
    if (!resolved) return std::unexpected(resolved.error());
    // The path stays the same, since the target describes the same value and not a member of it.
    return Check(document, **resolved, value, where);
  }
  // The type goes first, so a value of the wrong kind is reported as such and not as missing from
  // the enum.
  if (auto status = CheckType(schema, value, where); !status) return status;
  if (auto status = CheckEnum(schema, value, where); !status) return status;
  // The remaining keywords speak only of members, so without a "type" a plain string passes
  // whatever "required" says.
  if (!value.is_object()) return {};
  if (auto status = CheckRequired(schema, value, where); !status) return status;
  return CheckMembers(document, schema, value, where);
}

}  // namespace

support::Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    // Not only parse_error: a number beyond a double's range ("-1e999") is an
    // out_of_range error of the parser. what() starts with
    // "[json.exception.parse_error.101] ", which says nothing to a reader of
    // the reply.
    std::string_view message = error.what();
    if (auto end = message.find("] "); message.starts_with('[') && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    // The view points into the exception's own text, so it is copied before the handler ends.
    return Fail(std::string(message));
  }
}

std::string DumpJson(const json& value) {
  // Compact, on one line. The library's default is to throw on text that is not valid UTF-8; here
  // such bytes are replaced, so that quoting a value in a message cannot fail.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The result points into the document and holds only while that lives unchanged.
support::Result<const json*> ResolveRef(const json& document, std::string_view ref) {
  if (!ref.starts_with("#/")) {
    return Fail("$ref " + std::string(ref) + " does not point into this document");
  }
  const json* node = &document;
  std::string_view rest = ref.substr(2);
  // Goes down one member per token: "#/a/b" finds "a" in the document, then "b" in that, and stops
  // as no slash is left. Splitting comes before unescaping, so a "~1" within a name does not
  // divide it.
  for (bool more = true; more;) {
    auto slash = rest.find('/');
    more = slash != std::string_view::npos;
    auto child = node->find(UnescapePointerToken(rest.substr(0, slash)));  // end() unless an object
    if (child == node->end()) return Fail("$ref " + std::string(ref) + " leads nowhere");
    node = &*child;
    if (more) rest.remove_prefix(slash + 1);
  }
  return node;
}

Status CheckSupported(const json& document, const json& schema) {
  return SupportedSchema(document, schema, 0);
}

// Call only with a schema that CheckSupported has accepted for this document.
Status CheckSupportedValue(const json& document, const json& schema, const json& value) {
  return Check(document, schema, value, "");
}

Status CheckValue(const json& document, const json& schema, const json& value) {
  // The walk relies on the schema's shape, so that is settled first.
  if (auto status = CheckSupported(document, schema); !status) return status;
  return CheckSupportedValue(document, schema, value);
}

}  // namespace cloudsim
