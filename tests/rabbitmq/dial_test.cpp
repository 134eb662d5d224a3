// Dials to several endpoints against the real broker of the test run: the
// order they are taken in, and what it costs to pass over one that refuses
// the connection or takes it and never answers.
#include "rabbitmq/dial.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/broker.hpp"
#include "testing/log_capture.hpp"
#include "testing/relay.hpp"
#include "testing/silent_server.hpp"

namespace rabbitmq::detail {
namespace {

using namespace std::chrono_literals;
using testing_support::Broker;

// What a silent server's address starts with, before its port.
constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";

Uri Parsed(const std::string& text) {
  auto uri = ParseUri(text);
  EXPECT_TRUE(uri) << uri.error().message;
  return uri.value_or(Uri{});
}

// The test user's URI with one "127.0.0.1:<port>" broker for each port.
std::string UrlOf(const std::vector<int>& ports) {
  std::string url = "amqp://kelbix:" + Broker()->password + "@";
  for (const int port : ports) {
    url += (url.ends_with('@') ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  }
  return url + "/";
}

// A port that was just free: nothing listens there now, a connect is refused.
int ClosedPort() {
  int port = 0;
  auto listener = testing_support::ListenOnLoopback("probe", port);
  EXPECT_TRUE(listener) << listener.error().message;
  return port;
}

// The same draws in every run, so that a failure repeats.
EndpointRandom FixedRandom(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return (*engine)(); };
}

TEST(ResolveEndpointsTest, GivesEveryBrokerOnceInTheUrisOrder) {
  const auto endpoints = ResolveEndpoints(Parsed("amqp://127.0.0.1:1,[::1]:2,127.0.0.1:1,[::1]"));
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  const std::vector<Endpoint> expected = {{"127.0.0.1", 1, "127.0.0.1"},
                                          {"::1", 2, "::1"},
                                          {"::1", 5672, "::1"}};
  EXPECT_EQ(*endpoints, expected);
  EXPECT_EQ(EndpointName((*endpoints)[1]), "[::1]:2");
  // A name with an address of its own is named with it.
  EXPECT_EQ(EndpointName({"localhost", 5672, "127.0.0.1"}), "localhost:5672 (127.0.0.1)");
}

TEST(ResolveEndpointsTest, TlsKeepsTheNameThatTheCertificateIsCheckedAgainst) {
  const auto endpoints = ResolveEndpoints(Parsed("amqps://localhost,broker.example:5999"));
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  const std::vector<Endpoint> expected = {{"localhost", 5671, "localhost"},
                                          {"broker.example", 5999, "broker.example"}};
  EXPECT_EQ(*endpoints, expected);
}

class DialTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    // Every dial below ends within the connect timeout: a dial that waited
    // out a hung endpoint for it would fail instead of connecting.
    options_.connect_timeout = 3s;
    options_.endpoint_timeout = 300ms;
  }

  DialOptions options_;
  testing_support::LogCapture log_;
};

// The silent server stands for a node that the kernel still accepts
// connections for while it is frozen: its endpoint costs one endpoint
// timeout (300 ms), well inside the 3 s a dial may take, where before it
// cost the whole connect timeout and the broker behind it was never tried.
TEST_F(DialTest, AHungEndpointCostsOneEndpointTimeoutAndTheNextOneServes) {
  auto silent = testing_support::SilentServer::Start(20s);
  ASSERT_TRUE(silent) << silent.error().message;
  const std::string silent_port = (*silent)->address().substr(kLoopbackPrefix.size());
  const Uri uri = Parsed(UrlOf({std::stoi(silent_port), Broker()->amqp_port}));
  const EndpointRandom random = FixedRandom(30);
  // Until a dial has taken the silent endpoint first; each dial is bounded
  // by the connect timeout, the loop by its count.
  for (int dial = 0; dial < 16 && (*silent)->Accepted() == 0; ++dial) {
    auto opened = OpenConnection(uri, options_, random);
    ASSERT_TRUE(opened) << "dial " << dial << ": " << opened.error().message;
  }
  ASSERT_GT((*silent)->Accepted(), 0) << "no dial took the silent endpoint first";
  EXPECT_EQ(log_.Count("Broker endpoint reached: 127.0.0.1:" +
                       std::to_string(Broker()->amqp_port) + " after 1 failed (dial tcp " +
                       (*silent)->address() + ": "),
            1)
      << log_.records();
  EXPECT_EQ(log_.records().find(Broker()->password), std::string::npos);
}

TEST_F(DialTest, RefusedEndpointsArePassedOver) {
  const Uri uri = Parsed(UrlOf({ClosedPort(), ClosedPort(), Broker()->amqp_port}));
  const EndpointRandom random = FixedRandom(31);
  for (int dial = 0; dial < 16; ++dial) {
    auto opened = OpenConnection(uri, options_, random);
    ASSERT_TRUE(opened) << "dial " << dial << ": " << opened.error().message;
  }
  // Some dial came to the broker last, after both refusals.
  EXPECT_GT(log_.Count(" after 2 failed (dial tcp 127.0.0.1:"), 0) << log_.records();
}

TEST_F(DialTest, EveryEndpointFailingGivesEveryReason) {
  const int first = ClosedPort();
  const int second = ClosedPort();
  auto opened = OpenConnection(Parsed(UrlOf({first, second})), options_);
  ASSERT_FALSE(opened);
  for (const int port : {first, second}) {
    EXPECT_NE(opened.error().message.find("dial tcp 127.0.0.1:" + std::to_string(port) + ": "),
              std::string::npos)
        << opened.error().message;
  }
  EXPECT_EQ(opened.error().message.find(Broker()->password), std::string::npos);
}

// Five hung endpoints would take 1.5 s at 300 ms each: the dial ends at its
// 1 s connect timeout with the ones it had no time for left untried.
TEST_F(DialTest, TheConnectTimeoutStillBoundsTheWholeDial) {
  std::vector<std::unique_ptr<testing_support::SilentServer>> silent;
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    auto server = testing_support::SilentServer::Start(20s);
    ASSERT_TRUE(server) << server.error().message;
    ports.push_back(std::stoi((*server)->address().substr(kLoopbackPrefix.size())));
    silent.push_back(std::move(*server));
  }
  options_.connect_timeout = 1s;
  auto opened = OpenConnection(Parsed(UrlOf(ports)), options_);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find(" more not tried within the connect timeout"),
            std::string::npos)
      << opened.error().message;
  int accepted = 0;
  for (const auto& server : silent) accepted += server->Accepted();
  EXPECT_LT(accepted, 5);
}

// Each dial draws its own order: with a refused endpoint and the broker,
// some dials reach the broker at once and others only after the refusal.
TEST_F(DialTest, EachDialTakesTheEndpointsInAFreshOrder) {
  const Uri uri = Parsed(UrlOf({ClosedPort(), Broker()->amqp_port}));
  const EndpointRandom random = FixedRandom(32);
  int broker_first = 0;
  int refused_first = 0;
  for (int dial = 0; dial < 16; ++dial) {
    const int before = log_.Count(" after 1 failed ");
    auto opened = OpenConnection(uri, options_, random);
    ASSERT_TRUE(opened) << "dial " << dial << ": " << opened.error().message;
    ++(log_.Count(" after 1 failed ") > before ? refused_first : broker_first);
  }
  EXPECT_GT(broker_first, 0);
  EXPECT_GT(refused_first, 0);
}

// A redial names where it went even when its first endpoint served.
TEST_F(DialTest, ARedialNamesTheEndpointItReached) {
  Dialer dialer;
  ASSERT_TRUE(dialer.Start(Parsed(UrlOf({Broker()->amqp_port})), options_));
  // The dial is bounded by its 3 s connect timeout; the wait by 10 s.
  pollfd ready{dialer.ready_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the dial did not finish";
  auto opened = dialer.TakeResult();
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().message : "no result");
  EXPECT_EQ(log_.Count("Broker endpoint reached: 127.0.0.1:" +
                       std::to_string(Broker()->amqp_port) + "\n"),
            1)
      << log_.records();
}

}  // namespace
}  // namespace rabbitmq::detail
