#include "apispec/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace apispec {
namespace {

using Values = std::vector<std::string>;

TEST(HttpHeadersTest, SetReplacesEveryValueOfTheNameWhateverItsCase) {
  HttpHeaders header;
  header.Add("Authorization", "Bearer old");
  header.Add("Accept", "*/*");
  header.Add("authorization", "Bearer older");

  header.Set("AUTHORIZATION", "Bearer new");

  EXPECT_EQ(header.Values("Authorization"), Values{"Bearer new"});
  // The field keeps its place and first spelling; others are untouched.
  ASSERT_EQ(header.Fields().size(), 2u);
  EXPECT_EQ(header.Fields()[0], (HttpHeaders::Field{"Authorization", "Bearer new"}));
  EXPECT_EQ(header.Fields()[1], (HttpHeaders::Field{"Accept", "*/*"}));
}

TEST(HttpHeadersTest, SetOfANewNameAppendsIt) {
  HttpHeaders header;
  header.Set("Content-Type", "application/json");
  header.Set("X-Empty", "");

  EXPECT_EQ(header.Get("content-type"), "application/json");
  EXPECT_EQ(header.Get("X-Empty"), "");
  EXPECT_EQ(header.Get("X-Missing"), std::nullopt);
  EXPECT_FALSE(header.Has("X-Missing"));
}

TEST(HttpHeadersTest, AddKeepsEarlierValuesAndGetReturnsTheFirst) {
  HttpHeaders header;
  header.Add("Set-Cookie", "a=1");
  header.Add("set-cookie", "b=2");

  EXPECT_EQ(header.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(header.Values("Set-Cookie"), (Values{"a=1", "b=2"}));
}

}  // namespace
}  // namespace apispec
