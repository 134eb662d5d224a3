#include "apispec/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace apispec {
namespace {

// ---- Writing request bodies ----

TEST(EncodeJSONTest, WritesCompactJsonWithKeysInApiOrder) {
  struct Case {
    std::string name;
    support::Result<std::string> encoded;
    std::string expected;
  };
  const Case cases[] = {
      {"EmptyFreeObject", EncodeJSON(PostKelbixesJSONRequestBody{}), "{}"},
      {"FreeObjectWithValues",
       EncodeJSON(PostKelbixesJSONRequestBody{{"b", 1}, {"a", {{"x", nullptr}}}}),
       R"({"a":{"x":null},"b":1})"},
      {"TokenRequest", EncodeJSON(PostKelbixesTokenJSONRequestBody{.DeviceIdentifier = "dev-1"}),
       R"({"deviceIdentifier":"dev-1"})"},
      {"PeripheralWithoutName",
       EncodeJSON(PostKelbixesPeripheralsJSONRequestBody{
           .Identifier = "17-04b8-0e15", .Name = std::nullopt, .Type = "RECEIPT_PRINTER"}),
       R"({"identifier":"17-04b8-0e15","type":"RECEIPT_PRINTER"})"},
      {"PeripheralWithEmptyName",
       EncodeJSON(PostKelbixesPeripheralsJSONRequestBody{
           .Identifier = "17-0001-0002", .Name = "", .Type = "CASH_DRAWER"}),
       R"({"identifier":"17-0001-0002","name":"","type":"CASH_DRAWER"})"},
      {"PeripheralWithName",
       EncodeJSON(PostKelbixesPeripheralsJSONRequestBody{
           .Identifier = "i", .Name = "TM-T20 \"front\"", .Type = "ANY_NEW_TYPE"}),
       R"({"identifier":"i","name":"TM-T20 \"front\"","type":"ANY_NEW_TYPE"})"},
      {"InvalidUtf8Replaced",
       EncodeJSON(PostKelbixesTokenJSONRequestBody{.DeviceIdentifier = "a\xFF"
                                                                       "b"}),
       "{\"deviceIdentifier\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.encoded.has_value()) << c.encoded.error().message;
    EXPECT_EQ(*c.encoded, c.expected);
  }
}

// ---- Reading reply bodies ----

struct TokenCase {
  std::string name;
  std::string body;
  KelbixTokenResponse expected;
  std::optional<std::string> error;  // the whole message, when decoding fails

  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.body; }
};

KelbixTokenResponse Token(std::string connectionString, KelbixId kelbixId, std::string token) {
  return {.ConnectionString = std::move(connectionString),
          .KelbixId = kelbixId,
          .KelbixToken = std::move(token)};
}

const std::string kFull = R"({"connectionString":"amqps://b","kelbixId":17,"kelbixToken":"t"})";

const TokenCase kTokenCases[] = {
    // What is read.
    {"EveryField", kFull, Token("amqps://b", 17, "t"), std::nullopt},
    {"UnknownKeysIgnored", R"({"extra":[1,{"a":2}],"kelbixId":3,"kelbixid":4})", Token("", 3, ""),
     std::nullopt},
    {"MissingKeysLeaveFieldsEmpty", "{}", Token("", 0, ""), std::nullopt},
    {"NullLeavesFieldsEmpty", R"({"connectionString":null,"kelbixId":null,"kelbixToken":"t"})",
     Token("", 0, "t"), std::nullopt},
    {"PendingPollReply", R"({"error":"authorization_pending"})", Token("", 0, ""), std::nullopt},
    {"TopLevelNull", "null", Token("", 0, ""), std::nullopt},
    {"LastDuplicateWins", R"({"kelbixId":1,"kelbixId":2})", Token("", 2, ""), std::nullopt},
    {"NegativeId", R"({"kelbixId":-5})", Token("", -5, ""), std::nullopt},
    {"LargestId", R"({"kelbixId":9223372036854775807})", Token("", INT64_MAX, ""), std::nullopt},
    {"SmallestId", R"({"kelbixId":-9223372036854775808})", Token("", INT64_MIN, ""), std::nullopt},
    // Only the first value counts.
    {"TrailingGarbageIgnored", kFull + "junk", Token("amqps://b", 17, "t"), std::nullopt},
    {"SecondValueIgnored", R"({"kelbixId":1} {"kelbixId":2})", Token("", 1, ""), std::nullopt},
    {"SurroundingWhitespace", " \r\n\t" + kFull + "\n", Token("amqps://b", 17, "t"), std::nullopt},
    // Bodies that are not JSON: nothing is filled.
    {"EmptyBody", "", Token("", 0, ""), "*"},
    {"NotJson", "not json", Token("", 0, ""), "*"},
    {"CutShort", R"({"kelbixId":1,"kelbixToken":"t)", Token("", 0, ""), "*"},
    {"HtmlErrorPage", "<html>502 Bad Gateway</html>", Token("", 0, ""), "*"},
    // Values of the wrong type: the other fields are still filled.
    {"StringForInteger", R"({"connectionString":"c","kelbixId":"17","kelbixToken":"t"})",
     Token("c", 0, "t"), "json: cannot unmarshal string into field kelbixId of type int64"},
    {"FractionForInteger", R"({"kelbixId":1.5,"kelbixToken":"t"})", Token("", 0, "t"),
     "json: cannot unmarshal number 1.5 into field kelbixId of type int64"},
    {"ExponentForInteger", R"({"kelbixId":1e3})", Token("", 0, ""),
     "json: cannot unmarshal number 1000.0 into field kelbixId of type int64"},
    {"AboveInt64", R"({"kelbixId":9223372036854775808})", Token("", 0, ""),
     "json: cannot unmarshal number 9223372036854775808 into field kelbixId of type int64"},
    {"BelowInt64", R"({"kelbixId":-9223372036854775809})", Token("", 0, ""),
     "json: cannot unmarshal number -9.223372036854776e+18 into field kelbixId of type int64"},
    {"BoolForInteger", R"({"kelbixId":true})", Token("", 0, ""),
     "json: cannot unmarshal bool into field kelbixId of type int64"},
    {"NumberForText", R"({"connectionString":5,"kelbixId":2})", Token("", 2, ""),
     "json: cannot unmarshal number into field connectionString of type string"},
    {"ObjectForText", R"({"kelbixToken":{}})", Token("", 0, ""),
     "json: cannot unmarshal object into field kelbixToken of type string"},
    {"FirstBadKeyIsReported", R"({"kelbixToken":[],"kelbixId":"x"})", Token("", 0, ""),
     "json: cannot unmarshal array into field kelbixToken of type string"},
    {"ArrayBody", "[]", Token("", 0, ""), "json: cannot unmarshal array into KelbixTokenResponse"},
    {"StringBody", R"("ok")", Token("", 0, ""),
     "json: cannot unmarshal string into KelbixTokenResponse"},
};

class DecodeTokenResponseTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DecodeTokenResponseTest, FillsWhatTheBodyHolds) {
  const TokenCase& c = GetParam();
  KelbixTokenResponse out;
  auto decoded = DecodeKelbixTokenResponse(c.body, out);
  EXPECT_EQ(out, c.expected);
  if (!c.error) {
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
  } else if (*c.error == "*") {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().message.starts_with("json: ")) << decoded.error().message;
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, *c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, DecodeTokenResponseTest, ::testing::ValuesIn(kTokenCases),
                         [](const auto& test) { return test.param.name; });

TEST(DecodeTokenResponseTest, SyntaxErrorsSayWhereTheBodyWentWrong) {
  KelbixTokenResponse out;
  auto decoded = DecodeKelbixTokenResponse("not json", out);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message.find("[json.exception"), std::string::npos);
  EXPECT_NE(decoded.error().message.find("line 1, column 2"), std::string::npos)
      << decoded.error().message;
}

// A reply garbled or cut short inside a credential must not carry it into
// the error (and from there into the log): the error says where, not what.
TEST(DecodeTokenResponseTest, SyntaxErrorsQuoteNothingOfTheReply) {
  const std::string kSecret = "S3cretPass";
  const std::string start = R"({"connectionString":"amqp://kelbix:S3cretPass@broker/)";
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"CutShortInsideTheString", start + "box",
       "json: reply ends early at line 1, column 57 (byte 57)"},
      {"InvalidUtf8InsideTheString", start + "\xFF\"}",
       "json: syntax error at line 1, column 54 (byte 54)"},
      {"RawLineBreakInsideTheString", "{\n" + start.substr(1) + "\n\"}",
       "json: syntax error at line 2, column 53 (byte 55)"},
      {"SecretAsABareWord", R"({"kelbixToken":S3cretPass})",
       "json: syntax error at line 1, column 16 (byte 16)"},
      {"NumberTooLarge", R"({"kelbixId":1e99999})", "json: number out of range in the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KelbixTokenResponse out;
    auto decoded = DecodeKelbixTokenResponse(c.body, out);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, c.expected);
    EXPECT_EQ(decoded.error().message.find("S3cret"), std::string::npos);
  }
}

TEST(DecodePeripheralResponseTest, OptionalErrorAndTextsOfAnyValue) {
  struct Case {
    std::string name;
    std::string body;
    KelbixPeripheralResponse expected;
  };
  const Case cases[] = {
      {"NoErrorKey",
       R"({"kelbixPeripheralId":9,"identifier":"17-04b8-0e15","name":"TM","status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
       {.Error = std::nullopt,
        .KelbixPeripheralId = 9,
        .Identifier = "17-04b8-0e15",
        .Name = "TM",
        .Status = "AVAILABLE",
        .Type = "RECEIPT_PRINTER"}},
      {"NullError",
       R"({"error":null,"status":"ERROR"})",
       {.Error = std::nullopt,
        .KelbixPeripheralId = 0,
        .Identifier = "",
        .Name = "",
        .Status = "ERROR",
        .Type = ""}},
      {"ErrorGiven",
       R"({"error":"PAPERJAM"})",
       {.Error = "PAPERJAM",
        .KelbixPeripheralId = 0,
        .Identifier = "",
        .Name = "",
        .Status = "",
        .Type = ""}},
      {"EmptyErrorIsPresent",
       R"({"error":""})",
       {.Error = "",
        .KelbixPeripheralId = 0,
        .Identifier = "",
        .Name = "",
        .Status = "",
        .Type = ""}},
      {"UnlistedValuesPassThrough",
       R"({"error":"ON_FIRE","status":"BUSY","type":"LABEL_PRINTER"})",
       {.Error = "ON_FIRE",
        .KelbixPeripheralId = 0,
        .Identifier = "",
        .Name = "",
        .Status = "BUSY",
        .Type = "LABEL_PRINTER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KelbixPeripheralResponse out;
    auto decoded = DecodeKelbixPeripheralResponse(c.body, out);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DecodePeripheralResponseTest, WrongTypeForOptionalErrorIsAnError) {
  KelbixPeripheralResponse out;
  auto decoded = DecodeKelbixPeripheralResponse(R"({"error":1,"kelbixPeripheralId":4})", out);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message,
            "json: cannot unmarshal number into field error of type string");
  EXPECT_EQ(out.Error, std::nullopt);
  EXPECT_EQ(out.KelbixPeripheralId, 4);
}

TEST(DecodeAutoRegisterResponseTest, ReadsTheRegistrationReply) {
  KelbixAutoRegisterResponse out;
  auto decoded = DecodeKelbixAutoRegisterResponse(
      R"({"activationCode":"AB12CD","deviceIdentifier":"dev-9","kelbixId":42,"extra":1})", out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(out, (KelbixAutoRegisterResponse{
                     .ActivationCode = "AB12CD", .DeviceIdentifier = "dev-9", .KelbixId = 42}));

  KelbixAutoRegisterResponse partial;
  auto bad = DecodeKelbixAutoRegisterResponse(R"({"activationCode":"AB","kelbixId":0.5})", partial);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "json: cannot unmarshal number 0.5 into field kelbixId of type int64");
  EXPECT_EQ(partial.ActivationCode, "AB");
}

}  // namespace
}  // namespace apispec
