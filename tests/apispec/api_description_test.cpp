#include "apispec/api_description.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "apispec/base64.hpp"

namespace apispec {
namespace {

std::string ReadApiFile() {
  std::ifstream in(KELBIX_API_DESCRIPTION_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string JoinedPieces() {
  std::string joined;
  for (const char* piece : specPieces()) joined += piece;
  return joined;
}

// The compressed bytes of the embedded document, for corrupting.
std::string EmbeddedGzip() {
  auto bytes = DecodeBase64(JoinedPieces());
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  return bytes.value_or("");
}

support::Result<std::string> DecodeText(const std::string& base64) {
  const char* pieces[] = {base64.c_str()};
  return decodeSpec(pieces);
}

TEST(EmbeddedApiDescriptionTest, IsTheApiFileAsCompactJson) {
  const auto& kept = EmbeddedApiDescription();
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  const auto file = nlohmann::ordered_json::parse(ReadApiFile());
  EXPECT_EQ(nlohmann::ordered_json::parse(*kept), file);
  EXPECT_EQ(*kept, file.dump());
  EXPECT_EQ(file["openapi"], "3.0.2");
}

TEST(EmbeddedApiDescriptionTest, IsKeptOnceAndSplitIntoShortPieces) {
  EXPECT_EQ(&EmbeddedApiDescription(), &EmbeddedApiDescription());
  ASSERT_GE(specPieces().size(), 1u);
  for (const char* piece : specPieces()) EXPECT_LE(std::string(piece).size(), 1024u);
}

TEST(EmbeddedApiDescriptionTest, PiecesAreJoinedBeforeDecoding) {
  // Cut where no base64 quantum ends: decoding piece by piece would fail.
  const std::string joined = JoinedPieces();
  std::vector<std::string> owned;
  for (std::size_t at = 0; at < joined.size(); at += 3) owned.push_back(joined.substr(at, 3));
  std::vector<const char*> pieces;
  for (const auto& piece : owned) pieces.push_back(piece.c_str());

  auto document = decodeSpec(pieces);

  ASSERT_TRUE(document.has_value()) << document.error().message;
  EXPECT_EQ(*document, EmbeddedApiDescription().value());
}

TEST(EmbeddedApiDescriptionTest, CorruptInputNamesTheStepThatFailed) {
  std::string gzip = EmbeddedGzip();
  ASSERT_GT(gzip.size(), 20u);
  std::string badChecksum = gzip;
  badChecksum[badChecksum.size() - 8] =
      static_cast<char>(badChecksum[badChecksum.size() - 8] ^ 0x01);

  struct Case {
    std::string name;
    std::string base64;
    std::string expected;
  };
  const Case cases[] = {
      {"NotBase64", "@@@@", "error base64 decoding spec: illegal base64 data at input byte 0"},
      {"Base64CutShort", JoinedPieces().substr(0, 6),
       "error base64 decoding spec: illegal base64 data at input byte 6"},
      {"NotGzip", EncodeBase64("plain text, not compressed"),
       "error decompressing spec: incorrect header check"},
      {"Empty", "", "error decompressing spec: unexpected end of compressed data"},
      {"GzipCutShort", EncodeBase64(gzip.substr(0, gzip.size() / 2)),
       "error decompressing spec: unexpected end of compressed data"},
      {"ChecksumWrong", EncodeBase64(badChecksum),
       "error decompressing spec: incorrect data check"},
      {"DataAfterTheStream", EncodeBase64(gzip + "x"),
       "error decompressing spec: data after the end of the compressed stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = DecodeText(c.base64);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message, c.expected);
  }
}

struct Base64Case {
  std::string name;
  std::string text;
  std::optional<std::string> bytes;  // absent: the text is refused
  std::string error = {};

  friend void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.text; }
};

const Base64Case kBase64Cases[] = {
    {"Empty", "", ""},
    {"TwoPaddingBytes", "Zg==", "f"},
    {"OnePaddingByte", "Zm8=", "fo"},
    {"NoPadding", "Zm9v", "foo"},
    {"SeveralQuanta", "Zm9vYmFy", "foobar"},
    {"WholeAlphabet", "+/+/", "\xFB\xFF\xBF"},
    {"Binary", "AP8=", std::string("\x00\xFF", 2)},
    {"LengthNotAMultipleOfFour", "Zm9", std::nullopt, "illegal base64 data at input byte 3"},
    {"PaddingInTheMiddle", "Zg==Zm9v", std::nullopt, "illegal base64 data at input byte 2"},
    {"TooMuchPadding", "Z===", std::nullopt, "illegal base64 data at input byte 1"},
    {"LeadingPadding", "=Zg=", std::nullopt, "illegal base64 data at input byte 0"},
    {"UrlAlphabet", "-_-_", std::nullopt, "illegal base64 data at input byte 0"},
    {"LineBreak", "Zm9v\nYmFy", std::nullopt, "illegal base64 data at input byte 4"},
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, DecodesOrNamesTheBadByte) {
  const Base64Case& c = GetParam();
  auto bytes = DecodeBase64(c.text);
  if (c.bytes) {
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, *c.bytes);
    EXPECT_EQ(EncodeBase64(*c.bytes), c.text);
  } else {
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64Test, ::testing::ValuesIn(kBase64Cases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace apispec
