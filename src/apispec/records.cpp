#include "apispec/records.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace apispec {
namespace {

using OrderedJson = nlohmann::ordered_json;

// "[json.exception.parse_error.101] parse error at ..." without the bracket,
// which names the library rather than the problem.
std::string WithoutLibraryId(std::string_view what) {
  const auto close = what.find("] ");
  return std::string(close == std::string_view::npos ? what : what.substr(close + 2));
}

// The one place where the JSON library's exceptions are caught; every call
// into it that may throw goes through here.
template <class Work>
auto CatchJson(Work&& work) -> support::Result<std::invoke_result_t<Work>> {
  try {
    return std::forward<Work>(work)();
  } catch (const nlohmann::json::exception& e) {
    return support::Fail("json: " + WithoutLibraryId(e.what()));
  }
}

// Text that is not valid UTF-8 (a device name read from the hardware, say)
// is sent with replacement characters rather than refused: registering the
// device matters more than the exact bytes of its name.
template <class Json>
support::Result<std::string> Dump(const Json& doc) {
  return CatchJson([&] { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); });
}

// ---- Reading replies ----

using FieldRef = std::variant<std::string*, std::optional<std::string>*, std::int64_t*>;

struct Field {
  std::string_view key;
  FieldRef target;
};

// How a JSON value is named in messages.
std::string Kind(const OrderedJson& value) {
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  return "object";
}

support::Status Mismatch(std::string_view kind, std::string_view key, std::string_view type) {
  return support::Fail("json: cannot unmarshal " + std::string(kind) + " into field " +
                       std::string(key) + " of type " + std::string(type));
}

// A number that an integer field cannot hold is quoted: the reader wants to
// see whether it had a fraction or was too large.
std::string KindForInteger(const OrderedJson& value) {
  return value.is_number() ? "number " + value.dump() : Kind(value);
}

bool FitsInt64(const OrderedJson& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::int64_t AsInt64(const OrderedJson& value) {
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return value.get<std::int64_t>();
}

support::Status Assign(std::string_view key, const OrderedJson& value, FieldRef target) {
  struct Visitor {
    std::string_view key;
    const OrderedJson& value;

    support::Status operator()(std::string* text) const {
      if (!value.is_string()) return Mismatch(Kind(value), key, "string");
      *text = value.get_ref<const std::string&>();
      return {};
    }
    support::Status operator()(std::optional<std::string>* text) const {
      if (!value.is_string()) return Mismatch(Kind(value), key, "string");
      *text = value.get_ref<const std::string&>();
      return {};
    }
    support::Status operator()(std::int64_t* number) const {
      if (!FitsInt64(value)) return Mismatch(KindForInteger(value), key, "int64");
      *number = AsInt64(value);
      return {};
    }
  };
  return std::visit(Visitor{key, value}, target);
}

// Where a syntax error lies, by position only. The parser's own message
// quotes the text it last read, and a reply cut short or garbled inside
// "connectionString" or "kelbixToken" would put a credential into the error,
// and from there into the log. `byte` counts from 1 and may lie one past the
// end, where the parser met the end of the input; a line break that is
// itself the fault still counts to the line it ends.
support::Error SyntaxError(std::string_view body, std::size_t byte) {
  if (byte == 0) return support::Error{"json: syntax error in the reply"};
  const std::string_view before = body.substr(0, std::min(byte - 1, body.size()));
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 without a line break
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t column = byte - line_start;
  const std::string what = byte > body.size() ? "reply ends early" : "syntax error";
  return support::Error{"json: " + what + " at line " + std::to_string(line) + ", column " +
                        std::to_string(column) + " (byte " + std::to_string(byte) + ")"};
}

// The first JSON value of `body`; the stream form of the parser stops
// after it instead of insisting on the end of the input. No message of the
// parser is passed on: each may quote the reply.
support::Result<OrderedJson> ParseFirstValue(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    OrderedJson doc;
    in >> doc;
    return doc;
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(SyntaxError(body, e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return support::Fail("json: number out of range in the reply");
  } catch (const nlohmann::json::exception&) {
    return support::Fail("json: the reply cannot be read");
  }
}

const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

support::Status Decode(std::string_view body, std::string_view record,
                       std::span<const Field> fields) {
  auto doc = ParseFirstValue(body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return support::Fail("json: cannot unmarshal " + Kind(*doc) + " into " + std::string(record));
  }
  support::Status firstError;
  for (const auto& [key, value] : doc->items()) {
    const Field* field = FindField(fields, key);
    if (field == nullptr || value.is_null()) continue;
    auto assigned = Assign(field->key, value, field->target);
    if (!assigned && firstError) firstError = std::move(assigned);
  }
  return firstError;
}

}  // namespace

support::Result<std::string> EncodeJSON(const PostKelbixesJSONRequestBody& body) {
  auto doc = CatchJson([&] { return nlohmann::json(body); });
  if (!doc) return std::unexpected(doc.error());
  return Dump(*doc);
}

support::Result<std::string> EncodeJSON(const PostKelbixesTokenJSONRequestBody& body) {
  OrderedJson doc = OrderedJson::object();
  doc["deviceIdentifier"] = body.DeviceIdentifier;
  return Dump(doc);
}

support::Result<std::string> EncodeJSON(const PostKelbixesPeripheralsJSONRequestBody& body) {
  OrderedJson doc = OrderedJson::object();
  doc["identifier"] = body.Identifier;
  if (body.Name) doc["name"] = *body.Name;
  doc["type"] = body.Type;
  return Dump(doc);
}

support::Status DecodeKelbixAutoRegisterResponse(std::string_view body,
                                                 KelbixAutoRegisterResponse& out) {
  const Field fields[] = {
      {"activationCode", &out.ActivationCode},
      {"deviceIdentifier", &out.DeviceIdentifier},
      {"kelbixId", &out.KelbixId},
  };
  return Decode(body, "KelbixAutoRegisterResponse", fields);
}

support::Status DecodeKelbixTokenResponse(std::string_view body, KelbixTokenResponse& out) {
  const Field fields[] = {
      {"connectionString", &out.ConnectionString},
      {"kelbixId", &out.KelbixId},
      {"kelbixToken", &out.KelbixToken},
  };
  return Decode(body, "KelbixTokenResponse", fields);
}

support::Status DecodeKelbixPeripheralResponse(std::string_view body,
                                               KelbixPeripheralResponse& out) {
  const Field fields[] = {
      {"error", &out.Error},           {"kelbixPeripheralId", &out.KelbixPeripheralId},
      {"identifier", &out.Identifier}, {"name", &out.Name},
      {"status", &out.Status},         {"type", &out.Type},
  };
  return Decode(body, "KelbixPeripheralResponse", fields);
}

}  // namespace apispec
