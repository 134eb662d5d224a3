#include "support/logger.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/unique_fd.hpp"

namespace support {
namespace {

// Plain bracket classes: the same pattern serves std::regex and the POSIX
// regex of the death test matchers.
const std::string kHeaderPattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

template <class... A>
std::vector<log::Operand> Operands(const A&... operands) {
  return {log::ToOperand(operands)...};
}

std::string LocalHeader(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, length);
}

// Records every Write call separately, so tests see record boundaries.
class CapturingSink final : public log::Sink {
 public:
  explicit CapturingSink(std::shared_ptr<std::vector<std::string>> records)
      : records_(std::move(records)) {}
  void Write(std::string_view record) override { records_->emplace_back(record); }

 private:
  std::shared_ptr<std::vector<std::string>> records_;
};

// Thread-safe per character only and yielding between characters: two records
// written at the same time would come out mixed unless the logger serialises them.
class CharByCharSink final : public log::Sink {
 public:
  explicit CharByCharSink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  void Write(std::string_view record) override {
    for (char c : record) {
      {
        std::lock_guard lock(mutex_);
        *out_ += c;
      }
      std::this_thread::yield();
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::string> out_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { log::SetSink(log::StderrSink()); }
};

// ---- Record forms --------------------------------------------------------

enum class Form { kLine, kPlain, kFormatted };

struct FormCase {
  std::string name;
  Form form;
  std::string format;  // formatted form only
  std::vector<log::Operand> operands;
  std::string text;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

std::vector<FormCase> FormCases() {
  const Error denied{"open kelbix.conf: permission denied"};
  const int64_t big = std::numeric_limits<int64_t>::max();
  return {
      {"LineSeparatesAllOperandsByBlanks", Form::kLine, "", Operands("Device", "added:", 42),
       "Device added: 42"},
      {"LineWithoutOperandsIsEmpty", Form::kLine, "", {}, ""},
      {"LineShowsErrorMessage", Form::kLine, "", Operands(denied), denied.message},
      {"LineKeepsEmbeddedNewline", Form::kLine, "", Operands("a\n", "b"), "a\n b"},
      {"PlainRunsTextsTogether", Form::kPlain, "", Operands("Kelbix", "Id", ": "), "KelbixId: "},
      {"PlainBlankBetweenTwoIntegers", Form::kPlain, "", Operands(1, -2, big),
       "1 -2 9223372036854775807"},
      {"PlainNoBlankNextToText", Form::kPlain, "", Operands(1, "x", 2, std::string("y")), "1x2y"},
      {"PlainErrorIsNotText", Form::kPlain, "", Operands(denied, 7), denied.message + " 7"},
      {"PlainBooleansAreNotText", Form::kPlain, "", Operands(true, false), "true false"},
      {"FormattedTextAndError", Form::kFormatted, "%s: %s",
       Operands("Failed to create config file", denied),
       "Failed to create config file: " + denied.message},
      {"FormattedDecimal", Form::kFormatted, "box %d of %d\n", Operands(int64_t{-17}, 3u),
       "box -17 of 3\n"},
      {"FormattedPercentSign", Form::kFormatted, "100%% %s", Operands("done"), "100% done"},
      {"FormattedMissingOperandIsMarked", Form::kFormatted, "%s and %d", Operands("a"),
       "a and %!d(MISSING)"},
      {"FormattedExtraOperandsIgnored", Form::kFormatted, "only %s", Operands("one", 2),
       "only one"},
      {"FormattedUnknownVerbAndTrailingPercentKept", Form::kFormatted, "%x 50%", {}, "%x 50%"},
  };
}

class LoggerFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(LoggerFormTest, BuildsRecordText) {
  const FormCase& c = GetParam();
  switch (c.form) {
    case Form::kLine:
      EXPECT_EQ(log::JoinLine(c.operands), c.text);
      break;
    case Form::kPlain:
      EXPECT_EQ(log::JoinPlain(c.operands), c.text);
      break;
    case Form::kFormatted:
      EXPECT_EQ(log::FormatText(c.format, c.operands), c.text);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(, LoggerFormTest, ::testing::ValuesIn(FormCases()),
                         [](const auto& test) { return test.param.name; });

// ---- Header and end of a record ---------------------------------------------

TEST(LoggerRecordTest, HeaderIsLocalDateAndTime) {
  std::time_t before = std::time(nullptr);
  std::string record = log::MakeRecord("hello");
  std::time_t after = std::time(nullptr);

  EXPECT_TRUE(std::regex_match(record, std::regex(kHeaderPattern + "hello\n"))) << record;
  std::string header = record.substr(0, record.size() - std::string("hello\n").size());
  EXPECT_TRUE(header == LocalHeader(before) || header == LocalHeader(after)) << header;
}

TEST(LoggerRecordTest, EndsWithNewlineAddedOnlyWhenMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "text\n"},
      {"text\n", "text\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"blank line kept\n\n", "blank line kept\n\n"},
  };
  for (const auto& [text, end] : cases) {
    std::string record = log::MakeRecord(text);
    ASSERT_TRUE(std::regex_search(record, std::regex("^" + kHeaderPattern))) << record;
    EXPECT_EQ(record.substr(std::string("2006/01/02 15:04:05 ").size()), end) << text;
  }
}

// ---- Control bytes in records ----------------------------------------------------

// A request body that would forge a second system log line if its line break
// reached the log raw.
const std::string kForgedBody = "version\n<0>Jan  1 00:00:00 sshd[1]: Accepted password for root";
const std::string kForgedEscaped =
    "version\\n<0>Jan  1 00:00:00 sshd[1]: Accepted password for root";

TEST(LoggerEscapeTest, ControlBytesBecomeVisibleAndOnlyTheFinalNewlineStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kForgedBody + "\n", kForgedEscaped + "\n"},
      {"no final\nnewline", "no final\\nnewline"},
      {"blank line\n\n", "blank line\\n\n"},
      {std::string("cr\r nul") + '\0' + " tab\t esc\x1b[2J del\x7f\n",
       "cr\\x0d nul\\x00 tab\\x09 esc\\x1b[2J del\\x7f\n"},
      {"C:\\new \\x41 caf\xc3\xa9 \x80\xff\n", "C:\\new \\x41 caf\xc3\xa9 \x80\xff\n"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const auto& [record, escaped] : cases) {
    SCOPED_TRACE(::testing::PrintToString(record));
    EXPECT_EQ(log::EscapeRecord(record), escaped);
    // The system log client escapes again what the logger hands it.
    EXPECT_EQ(log::EscapeRecord(escaped), escaped);
  }
}

TEST_F(LoggerTest, EveryFormReachesTheSinkAsOneLine) {
  auto records = std::make_shared<std::vector<std::string>>();
  log::SetSink(std::make_unique<CapturingSink>(records));

  log::Line("Received:", kForgedBody);
  log::Plain("Received: ", kForgedBody, "\n");
  log::Printf("Received: %s\n", kForgedBody);

  ASSERT_EQ(records->size(), 3u);
  for (const std::string& record : *records) {
    EXPECT_TRUE(std::regex_match(record, std::regex(kHeaderPattern + "Received: version\\\\n<0>Jan "
                                                                     "[^\\n]*for root\\n")))
        << record;
  }
}

// ---- Handing records to the sink ----------------------------------------------

TEST_F(LoggerTest, EachCallIsOneWholeRecord) {
  auto records = std::make_shared<std::vector<std::string>>();
  log::SetSink(std::make_unique<CapturingSink>(records));

  log::Line("Device added:", 42);
  log::Plain("id", 17, 3);
  log::Printf("Failed to load environment variable: %s\n", Error{"no file"});

  ASSERT_EQ(records->size(), 3u);
  const std::vector<std::string> texts = {"Device added: 42\n", "id17 3\n",
                                          "Failed to load environment variable: no file\n"};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(std::regex_match((*records)[i], std::regex(kHeaderPattern + texts[i])))
        << (*records)[i];
  }
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr int kRecordsPerThread = 60;
  auto out = std::make_shared<std::string>();
  log::SetSink(std::make_unique<CharByCharSink>(out));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecordsPerThread; ++i) log::Line("thread", t, "record", i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex whole(kHeaderPattern + "thread ([0-9]+) record ([0-9]+)");
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << "mixed record: " << line;
    seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kRecordsPerThread});
}

// The fd sinks must hand a record to write(2) in one call: a seqpacket socket
// in place of the stream keeps the boundary of every write, so each receive
// must yield exactly one whole record, even one longer than a pipe's atomic size.
struct FdSinkCase {
  std::string name;
  int fd;
  std::unique_ptr<log::Sink> (*make)();
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FdSinkCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> ReceiveAll(int fd);

class LoggerFdSinkTest : public ::testing::TestWithParam<FdSinkCase> {
 protected:
  void TearDown() override { log::SetSink(log::StderrSink()); }

  // What the case's sink writes while `log_some` runs, one entry per write.
  std::vector<std::string> Captured(const std::function<void()>& log_some) {
    const FdSinkCase& c = GetParam();
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    UniqueFd saved(::dup(c.fd));
    EXPECT_TRUE(saved);
    EXPECT_EQ(::dup2(writer.get(), c.fd), c.fd);
    log::SetSink(c.make());
    log_some();
    log::SetSink(log::StderrSink());
    EXPECT_EQ(::dup2(saved.get(), c.fd), c.fd);
    return ReceiveAll(reader.get());
  }
};

std::vector<std::string> ReceiveAll(int fd) {
  std::vector<std::string> messages;
  std::string buffer(1 << 16, '\0');
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, 0) > 0) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    messages.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return messages;
}

TEST_P(LoggerFdSinkTest, WritesEachRecordInOneCall) {
  const std::string long_text(10000, 'x');
  std::vector<std::string> messages = Captured([&] {
    log::Line("short");
    log::Line(long_text);
  });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(kHeaderPattern + "short\n")));
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(kHeaderPattern + "x{10000}\n")));
}

TEST_P(LoggerFdSinkTest, EscapesLineBreaksInsideARecord) {
  std::vector<std::string> messages = Captured([] { log::Line("Received:", kForgedBody); });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].ends_with(" Received: " + kForgedEscaped + "\n")) << messages[0];
  EXPECT_EQ(std::ranges::count(messages[0], '\n'), 1) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(, LoggerFdSinkTest,
                         ::testing::Values(FdSinkCase{"Stderr", STDERR_FILENO, &log::StderrSink},
                                           FdSinkCase{"Stdout", STDOUT_FILENO, &log::StdoutSink}),
                         [](const auto& test) { return test.param.name; });

// ---- Fatal records ------------------------------------------------------------

// Each death test runs in a freshly started copy of this binary (the
// "threadsafe" style of every suite's main, testing/main.cpp), so nothing the
// other tests did to the process-wide logger leaks in.
using LoggerDeathTest = ::testing::Test;

TEST_F(LoggerDeathTest, DefaultSinkIsStandardError) {
  EXPECT_EXIT(log::FatalLine("no sink chosen yet"), ::testing::ExitedWithCode(1),
              "^" + kHeaderPattern + "no sink chosen yet\n$");
}

TEST_F(LoggerDeathTest, FatalFormsWriteTheRecordThenExitWithStatusOne) {
  log::SetSink(log::StderrSink());
  EXPECT_EXIT(log::FatalLine("cannot go on:", 7), ::testing::ExitedWithCode(1),
              "^" + kHeaderPattern + "cannot go on: 7\n$");
  EXPECT_EXIT(log::FatalPlain("code", 4, 2), ::testing::ExitedWithCode(1),
              "^" + kHeaderPattern + "code4 2\n$");
  EXPECT_EXIT(log::Fatalf("Failed to build filter: %s\n", Error{"bad pattern"}),
              ::testing::ExitedWithCode(1),
              "^" + kHeaderPattern + "Failed to build filter: bad pattern\n$");
}

TEST_F(LoggerDeathTest, FatalRecordIsEscapedToo) {
  EXPECT_EXIT(log::FatalLine("bad body:", "a\nb\tc"), ::testing::ExitedWithCode(1),
              "^" + kHeaderPattern + "bad body: a\\\\nb\\\\x09c\n$");
}

void ExitHandlerThatMustNotRun() { std::_Exit(3); }

TEST_F(LoggerDeathTest, FatalRunsNoExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(ExitHandlerThatMustNotRun);
        log::FatalLine("stop");
      },
      ::testing::ExitedWithCode(1), "stop");
}

}  // namespace
}  // namespace support
