// The reconnecting broker connection against the real broker of the test run.
#include "rabbitmq/connection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <random>

#include "testing/broker.hpp"
#include "testing/relay.hpp"

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing_support::AmqpTestClient;
using testing_support::Broker;

// Long enough for a redial, a reopen and a renewed consume, each after its
// 5-second pause, plus slack for a slow machine.
constexpr auto kRecovery = 40s;

std::string UniqueQueue(const char* prefix) {
  static std::mt19937 rng(std::random_device{}());
  return std::string(prefix) + "-" + std::to_string(rng());
}

class BrokerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
    queue_ = UniqueQueue("conn-test");
    ASSERT_TRUE(client_.DeclareQueue(queue_, {.durable = true, .arguments = {}}));
  }
  void TearDown() override {
    if (client_.connected()) (void)client_.DeleteQueue(queue_);
  }

  // A connection and channel consuming queue_, as the queue service sets them up.
  struct Consumer {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<DeliveryStream> deliveries;
  };
  Consumer StartConsumer(const std::string& url) {
    Consumer consumer;
    auto connection = Connection::Dial(url);
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return consumer;
    consumer.connection = *connection;
    auto channel = consumer.connection->Channel();
    EXPECT_TRUE(channel) << channel.error().message;
    if (!channel) return consumer;
    consumer.channel = *channel;
    EXPECT_TRUE(consumer.channel->Qos(1, 0, false));
    consumer.deliveries =
        *consumer.channel->Consume(queue_, "consumer-" + queue_, false, true, false, false, {});
    return consumer;
  }

  // Publishes `body` and expects it on the stream within `timeout`, then acks it.
  void ExpectRoundTrip(Consumer& consumer, const std::string& body,
                       std::chrono::milliseconds timeout = 10s) {
    ASSERT_TRUE(client_.Publish(queue_, body));
    auto delivery = consumer.deliveries->NextFor(timeout);
    ASSERT_TRUE(delivery) << "no delivery of " << body;
    EXPECT_EQ(delivery->body, body);
    EXPECT_EQ(delivery->consumer_tag, "consumer-" + queue_);
    EXPECT_TRUE(consumer.channel->Ack(*delivery, false));
  }

  AmqpTestClient client_;
  std::string queue_;
};

TEST_F(BrokerConnectionTest, FailedDialsReturnTheReasonWithoutThePassword) {
  const auto& broker = *Broker();
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: any, as long as it is an error
  };
  const Case cases[] = {
      {"wrong password",
       "amqp://kelbix:not-" + broker.password + "@127.0.0.1:" + std::to_string(broker.amqp_port) +
           "/",
       "Exception (403) Reason: \"username or password not allowed\""},
      {"unknown vhost", broker.UrlFor("amqp", "127.0.0.1", broker.amqp_port) + "no-such-vhost",
       "Exception (403) Reason: \"no access to this vhost\""},
      {"nothing listening", broker.UrlFor("amqp", "127.0.0.1", 1), ""},
      {"bad scheme", "http://kelbix:" + broker.password + "@127.0.0.1/",
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"blank in the URI", "amqp://kelbix:" + broker.password + "@127.0.0.1/ x",
       "URI must not contain whitespace"},
  };
  for (const auto& c : cases) {
    auto connection = Connection::Dial(c.url);
    ASSERT_FALSE(connection) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(connection.error().message, c.error) << c.name;
    }
    EXPECT_EQ(connection.error().message.find(broker.password), std::string::npos) << c.name;
  }
}

TEST_F(BrokerConnectionTest, BrokerSeesTheAgentsConnectionSettings) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  auto listed = testing_support::Rabbitmqctl(
      {"list_connections", "client_properties", "timeout", "frame_max", "channel_max", "user"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("{\"product\",\"kelbix\"}"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("{\"connection.blocked\",true}"), std::string::npos);
  EXPECT_NE(listed.out.find("{\"consumer_cancel_notify\",true}"), std::string::npos);
  EXPECT_NE(listed.out.find("\t10\t131072\t2047\tkelbix"), std::string::npos) << listed.out;
}

TEST_F(BrokerConnectionTest, DeliveriesKeepFlowingAfterTheBrokerDropsTheConnection) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  ExpectRoundTrip(consumer, "before");
  const int own[] = {client_.LocalPort()};
  ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
  // Published while the agent is away: waits in the queue.
  ExpectRoundTrip(consumer, "after", kRecovery);
  EXPECT_FALSE(consumer.channel->IsClosed());
}

TEST_F(BrokerConnectionTest, AnAckOnAReplacedChannelFailsAndTheRequestComesAgain) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  ASSERT_TRUE(client_.Publish(queue_, "job"));
  auto first = consumer.deliveries->NextFor(10s);
  ASSERT_TRUE(first);
  const int own[] = {client_.LocalPort()};
  ASSERT_TRUE(testing_support::CloseConnections("test", own));
  auto again = consumer.deliveries->NextFor(kRecovery);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "job");
  EXPECT_TRUE(again->redelivered);
  auto stale = consumer.channel->Ack(*first, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(consumer.channel->Ack(*again, false));
}

TEST_F(BrokerConnectionTest, RefusedConsumeIsRetriedUntilTheQueueIsFree) {
  AmqpTestClient holder;
  ASSERT_TRUE(holder.Connect(Broker()->amqp_url));
  ASSERT_TRUE(holder.HoldExclusiveConsumer(queue_));
  auto consumer = StartConsumer(Broker()->amqp_url);
  EXPECT_FALSE(consumer.deliveries->NextFor(6s)) << "the holder has the queue";
  holder.Close();
  ExpectRoundTrip(consumer, "free now", kRecovery);
}

TEST_F(BrokerConnectionTest, SilentNetworkIsDetectedAndRecovered) {
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  auto consumer = StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", relay.port()));
  ExpectRoundTrip(consumer, "before");
  relay.GoSilent();
  // Missed heartbeats end the silent connection; the redial gets through once
  // the relay forwards new connections again.
  ASSERT_TRUE(client_.Publish(queue_, "after"));
  EXPECT_FALSE(consumer.deliveries->NextFor(5s));
  relay.Resume();
  auto delivery = consumer.deliveries->NextFor(60s);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "after");
  EXPECT_TRUE(consumer.channel->Ack(*delivery, false));
}

TEST_F(BrokerConnectionTest, ChannelCloseHappensOnce) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  EXPECT_FALSE(consumer.channel->IsClosed());
  EXPECT_TRUE(consumer.channel->Close());
  EXPECT_TRUE(consumer.channel->IsClosed());
  auto second = consumer.channel->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(consumer.connection->Close());
}

TEST_F(BrokerConnectionTest, ClosingTheConnectionClosesItsChannelsForGood) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  ExpectRoundTrip(consumer, "one");
  ASSERT_TRUE(consumer.connection->Close());
  EXPECT_TRUE(consumer.channel->IsClosed());
  EXPECT_FALSE(consumer.channel->Publish("", queue_, false, false, {{}, {}, "x"}));
  ASSERT_TRUE(client_.Publish(queue_, "unconsumed"));
  EXPECT_FALSE(consumer.deliveries->NextFor(7s)) << "no redial after a clean close";
  EXPECT_EQ(client_.QueueCounts(queue_)->consumers, 0u);
}

// amqps with the test run's own CA as the trust store.
class BrokerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    ::setenv("SSL_CERT_FILE", Broker()->ca_file.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(BrokerTlsTest, VerifiesTheBrokersCertificateAndHostName) {
  const auto& broker = *Broker();
  auto verified = Connection::Dial(broker.UrlFor("amqps", "localhost", broker.amqps_port));
  ASSERT_TRUE(verified) << verified.error().message;
  auto channel = (*verified)->Channel();
  EXPECT_TRUE(channel);
  EXPECT_TRUE((*verified)->Close());

  auto wrong_name = Connection::Dial(broker.UrlFor("amqps", "127.0.0.1", broker.amqps_port));
  ASSERT_FALSE(wrong_name) << "the certificate names localhost only";
  EXPECT_EQ(wrong_name.error().message.find(broker.password), std::string::npos);

  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = Connection::Dial(broker.UrlFor("amqps", "localhost", broker.amqps_port));
  EXPECT_FALSE(untrusted) << "the test CA is not in the system trust store";
}

}  // namespace
}  // namespace rabbitmq
