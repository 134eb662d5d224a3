#include "request/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using request::ParseCommandLine;

const std::string kUrl = "amqp://kelbix:s3cret@127.0.0.1:5672/";

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  std::string body;
  std::chrono::milliseconds timeout;
  std::string type = {};
};

TEST(RequestCommandLineTest, AcceptsBothOptionFormsAndAnyBody) {
  const AcceptedCase cases[] = {
      {"separate values",
       {"--url", kUrl, "--queue", "7-main", "--body", "version"},
       "version",
       10s},
      {"joined values", {"--url=" + kUrl, "--queue=7-main", "--body=a=b"}, "a=b", 10s},
      {"empty body", {"--url", kUrl, "--queue", "7-main", "--body="}, "", 10s},
      {"body that looks like an option",
       {"--url", kUrl, "--queue", "7-main", "--body", "--help"},
       "--help",
       10s},
      {"body with line breaks",
       {"--url", kUrl, "--queue", "7-main", "--body", "a\nb\n"},
       "a\nb\n",
       10s},
      {"whole seconds",
       {"--url", kUrl, "--queue", "7-main", "--body", "x", "--timeout", "3"},
       "x",
       3s},
      {"fraction",
       {"--timeout=0.25", "--url", kUrl, "--queue", "7-main", "--body", "x"},
       "x",
       250ms},
      {"a day",
       {"--url", kUrl, "--queue", "7-main", "--body", "x", "--timeout", "86400"},
       "x",
       86400s},
      {"tiny, rounded up",
       {"--url", kUrl, "--queue", "7-main", "--body", "x", "--timeout", "0.0001"},
       "x",
       1ms},
      {"typed", {"--url", kUrl, "--queue", "7-main", "--body=", "--type", "status"}, "", 10s,
       "status"},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->url, kUrl);
    EXPECT_EQ(parsed->queue, "7-main");
    EXPECT_EQ(parsed->body, c.body);
    EXPECT_EQ(parsed->timeout, c.timeout);
    EXPECT_EQ(parsed->type, c.type);
  }
}

struct RejectedCase {
  const char* name;
  std::vector<std::string> args;
  std::string complaint;
};

TEST(RequestCommandLineTest, RejectsBadArgumentsWithoutRepeatingTheUrl) {
  const std::vector<std::string> rest{"--queue", "q", "--body", "b"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  const RejectedCase cases[] = {
      {"nothing", {}, "--url is required"},
      {"no queue", {"--url", kUrl, "--body", "b"}, "--queue is required"},
      {"no body", {"--url", kUrl, "--queue", "q"}, "--body is required"},
      {"empty url", with({"--url="}), "--url must not be empty"},
      {"empty queue", {"--url", kUrl, "--queue", "", "--body", "b"}, "--queue must not be empty"},
      {"value missing at the end",
       {"--url", kUrl, "--queue", "q", "--body"},
       "--body needs a value"},
      {"timeout not a number", with({"--url", kUrl, "--timeout", "soon"}),
       "--timeout needs a number of seconds above 0 and at most 86400, not \"soon\""},
      {"zero timeout", with({"--url", kUrl, "--timeout", "0"}),
       "--timeout needs a number of seconds above 0 and at most 86400, not \"0\""},
      {"negative timeout", with({"--url", kUrl, "--timeout=-1"}),
       "--timeout needs a number of seconds above 0 and at most 86400, not \"-1\""},
      {"too long", with({"--url", kUrl, "--timeout", "86401"}),
       "--timeout needs a number of seconds above 0 and at most 86400, not \"86401\""},
      {"exponent", with({"--url", kUrl, "--timeout", "1e3"}),
       "--timeout needs a number of seconds above 0 and at most 86400, not \"1e3\""},
      {"misspelt option carrying the URL", with({"--uri=" + kUrl}), "unknown option --uri"},
      {"URL without its option", with({kUrl}), "unexpected argument 1"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCommandLine(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.complaint);
    EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos);
  }
}

TEST(RequestCommandLineTest, HelpIsAnsweredBeforeLaterArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h", "--bogus"},
                                        {"--url", kUrl, "--help", "--timeout=x"}}) {
    auto parsed = ParseCommandLine(args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->help);
  }
}

}  // namespace
