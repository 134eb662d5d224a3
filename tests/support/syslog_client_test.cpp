#include "support/syslog_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

#include "support/logger.hpp"
#include "testing/temp_dir.hpp"

namespace support {
namespace {

constexpr int kWaitMs = 5000;

// A receiving socket of our own in place of the system log service.
UniqueFd BindUnix(const std::filesystem::path& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, name.data(), name.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

bool ReadableWithin(int fd, int timeout_ms) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, timeout_ms) > 0;
}

std::optional<std::string> Receive(int fd) {
  if (!ReadableWithin(fd, kWaitMs)) return std::nullopt;
  std::string buffer(4096, '\0');
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

UniqueFd Accept(int listener) {
  if (!ReadableWithin(listener, kWaitMs)) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

std::string LocalStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return SyslogTimestamp(local);
}

std::tm Time(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(SyslogTimestampTest, EnglishMonthAndBlankPaddedDay) {
  EXPECT_EQ(SyslogTimestamp(Time(11, 4, 9, 5, 1)), "Dec  4 09:05:01");
  EXPECT_EQ(SyslogTimestamp(Time(0, 31, 23, 59, 59)), "Jan 31 23:59:59");
  EXPECT_EQ(SyslogTimestamp(Time(4, 10, 0, 0, 0)), "May 10 00:00:00");
  const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(SyslogTimestamp(Time(m, 1, 0, 0, 0)).substr(0, 3), months[static_cast<size_t>(m)]);
  }
}

class SyslogClientTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  testing_support::TempDir dir_;
};

TEST_F(SyslogClientTest, SendsPriorityTimeTagPidAndWholeRecord) {
  UniqueFd receiver = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(receiver);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("log")});
  ASSERT_TRUE(client) << client.error().message;

  std::time_t before = std::time(nullptr);
  client->Send("2024/12/04 09:05:01 Device added\n");
  std::time_t after = std::time(nullptr);

  std::optional<std::string> message = Receive(receiver.get());
  ASSERT_TRUE(message);
  const std::string rest =
      " kelbix[" + std::to_string(::getpid()) + "]: 2024/12/04 09:05:01 Device added\n";
  EXPECT_TRUE(std::regex_search(
      *message, std::regex("^<5>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ")))
      << *message;
  EXPECT_TRUE(*message == "<5>" + LocalStamp(before) + rest ||
              *message == "<5>" + LocalStamp(after) + rest)
      << *message;
}

TEST_F(SyslogClientTest, AddsNewlineOnlyWhenRecordLacksOne) {
  UniqueFd receiver = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(receiver);
  Result<SyslogClient> client = SyslogClient::Open(13, "tag", {Path("log")});
  ASSERT_TRUE(client);

  EXPECT_TRUE(client->Format("done\n").ends_with("]: done\n"));
  EXPECT_TRUE(client->Format("done").ends_with("]: done\n"));
  EXPECT_TRUE(client->Format("").ends_with("]: \n"));
  EXPECT_TRUE(client->Format("").starts_with("<13>"));
}

TEST_F(SyslogClientTest, PrefersDatagramOnAnyPathOverStreamOnAnEarlierPath) {
  UniqueFd stream = BindUnix(Path("stream"), SOCK_STREAM);
  UniqueFd datagram = BindUnix(Path("datagram"), SOCK_DGRAM);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(datagram);
  Result<SyslogClient> client =
      SyslogClient::Open(5, "kelbix", {Path("missing"), Path("stream"), Path("datagram")});
  ASSERT_TRUE(client);

  client->Send("via datagram\n");

  std::optional<std::string> message = Receive(datagram.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->ends_with("]: via datagram\n")) << *message;
  EXPECT_FALSE(ReadableWithin(stream.get(), 0)) << "a stream connection was made too";
}

TEST_F(SyslogClientTest, UsesStreamWhenNoDatagramSocketExists) {
  UniqueFd listener = BindUnix(Path("stream"), SOCK_STREAM);
  ASSERT_TRUE(listener);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("missing"), Path("stream")});
  ASSERT_TRUE(client);

  client->Send("via stream\n");

  UniqueFd connection = Accept(listener.get());
  ASSERT_TRUE(connection);
  std::optional<std::string> message = Receive(connection.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->ends_with("]: via stream\n")) << *message;
}

TEST_F(SyslogClientTest, OpenFailsWhenNoPathAcceptsAConnection) {
  testing_support::WriteFile(dir_ / "plain-file", "not a socket");

  Result<SyslogClient> client =
      SyslogClient::Open(5, "kelbix", {Path("missing"), Path("plain-file")});

  EXPECT_FALSE(client);
  EXPECT_FALSE(SyslogClient::Open(5, "kelbix", {}));
}

TEST_F(SyslogClientTest, ReconnectsOnceAfterReceiverWasReplaced) {
  UniqueFd receiver = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(receiver);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("log")});
  ASSERT_TRUE(client);
  client->Send("first\n");
  ASSERT_TRUE(Receive(receiver.get()));

  receiver.reset();
  std::filesystem::remove(Path("log"));
  UniqueFd replacement = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(replacement);
  client->Send("second\n");

  std::optional<std::string> message = Receive(replacement.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->ends_with("]: second\n")) << *message;
}

TEST_F(SyslogClientTest, RecordIsLostSilentlyWhileServiceIsGoneAndSendingResumesAfter) {
  UniqueFd receiver = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(receiver);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("log")});
  ASSERT_TRUE(client);

  receiver.reset();
  std::filesystem::remove(Path("log"));
  client->Send("lost\n");
  UniqueFd replacement = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(replacement);
  client->Send("back\n");

  std::optional<std::string> message = Receive(replacement.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->ends_with("]: back\n")) << *message;
  EXPECT_FALSE(ReadableWithin(replacement.get(), 0));
}

// Without MSG_NOSIGNAL the first send to the closed connection would raise
// SIGPIPE and end this test binary.
TEST_F(SyslogClientTest, StreamPeerCloseCausesReconnectWithoutSigpipe) {
  UniqueFd listener = BindUnix(Path("stream"), SOCK_STREAM);
  ASSERT_TRUE(listener);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("stream")});
  ASSERT_TRUE(client);
  UniqueFd first = Accept(listener.get());
  ASSERT_TRUE(first);

  first.reset();
  client->Send("after close\n");

  UniqueFd second = Accept(listener.get());
  ASSERT_TRUE(second);
  std::optional<std::string> message = Receive(second.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->ends_with("]: after close\n")) << *message;
}

// On a stream socket the daemon splits messages at line breaks: a record's
// own break would let outside text pose as another program's message.
TEST_F(SyslogClientTest, LineBreakInARecordCannotForgeASecondMessage) {
  const std::string forged = "version\n<0>Jan  1 00:00:00 sshd[1]: Accepted password for root";
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "datagram");
    const std::string path = Path(type == SOCK_STREAM ? "stream" : "datagram");
    UniqueFd receiver = BindUnix(path, type);
    ASSERT_TRUE(receiver);
    Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {path});
    ASSERT_TRUE(client);
    UniqueFd connection;
    if (type == SOCK_STREAM) {
      connection = Accept(receiver.get());
      ASSERT_TRUE(connection);
    }
    const int from = type == SOCK_STREAM ? connection.get() : receiver.get();
    // Escaped by the client itself, for callers other than the logger.
    EXPECT_TRUE(
        client->Format(forged).ends_with("]: version\\n<0>Jan  1 00:00:00 sshd[1]: "
                                         "Accepted password for root\n"));

    log::SetSink(log::SyslogSink(std::move(*client)));
    log::Line("Received:", forged);
    log::SetSink(log::StderrSink());

    std::optional<std::string> message = Receive(from);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->ends_with(
        " Received: version\\n<0>Jan  1 00:00:00 sshd[1]: Accepted password for root\n"))
        << *message;
    EXPECT_EQ(std::ranges::count(*message, '\n'), 1) << *message;
    EXPECT_EQ(message->find("\n<0>"), std::string::npos);
  }
}

TEST_F(SyslogClientTest, LoggerSinkSendsRecordWithItsOwnHeader) {
  UniqueFd receiver = BindUnix(Path("log"), SOCK_DGRAM);
  ASSERT_TRUE(receiver);
  Result<SyslogClient> client = SyslogClient::Open(5, "kelbix", {Path("log")});
  ASSERT_TRUE(client);

  log::SetSink(log::SyslogSink(std::move(*client)));
  log::Printf("Failed to create config file: %s\n", Error{"denied"});
  log::SetSink(log::StderrSink());

  std::optional<std::string> message = Receive(receiver.get());
  ASSERT_TRUE(message);
  EXPECT_TRUE(
      std::regex_match(*message, std::regex(R"(<5>[^\]]*\]: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )"
                                            "Failed to create config file: denied\n")))
      << *message;
}

}  // namespace
}  // namespace support
