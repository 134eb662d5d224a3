/*
 * Exercises the test client, the rabbitmqctl helpers and the TCP relay against a live RabbitMQ
 * node. The fixture connects a fresh client_ straight to the broker for each test. Where a test
 * cuts or silences a connection, it mostly does so to a second client, so that client_ can still
 * look at the queue or show that it was left alone. The test that stops the broker loses client_
 * too and has to start the broker again for the tests after it.
 */
#include "testing/broker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "testing/relay.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

class BrokerTest : public ::testing::Test {
 protected:
  // On the early return env_ stays null; the test bodies use it unchecked, relying on GoogleTest
  // not to run them then.
  void SetUp() override {
    if (!RequireBroker()) return;
    env_ = Broker();
    ASSERT_TRUE(client_.Connect(env_->amqp_url)) << "connect";
  }

  // Named after the test, so that tests do not meet in a queue.
  static std::string QueueName() {
    // In the first test this gives "testing.MessageArrivesWithItsProperties".
    return std::string("testing.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Matches on the port the broker sees at the other end of the connection. A listing that fails
  // also gives false.
  bool Listed(int peer_port) {
    auto connections = ListConnections();
    if (!connections) return false;
    return std::ranges::any_of(*connections,
                               [&](const auto& c) { return c.peer_port == peer_port; });
  }

  const BrokerEnv* env_ = nullptr;
  AmqpTestClient client_;
};

TEST_F(BrokerTest, MessageArrivesWithItsProperties) {
  std::string queue = QueueName();
  QueueOptions exclusive;
  // An exclusive queue goes away with its connection, so this test needs no DeleteQueue.
  exclusive.exclusive = true;
  ASSERT_TRUE(client_.DeclareQueue(queue, exclusive));
  PublishOptions request;
  request.reply_to = "replies";
  request.correlation_id = "c-1";
  request.content_type = "application/json";
  ASSERT_TRUE(client_.Publish(queue, "ping", request));

  auto message = client_.Receive(queue, 5s);
  ASSERT_TRUE(message) << client_.last_error();
  EXPECT_EQ(message->body, "ping");
  EXPECT_EQ(message->reply_to, "replies");
  EXPECT_EQ(message->correlation_id, "c-1");
  EXPECT_EQ(message->content_type, "application/json");
  // Equality, not a bit test: a property that was never set, such as a delivery mode, must not
  // turn up either.
  EXPECT_EQ(message->property_flags, AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                                         AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(message->routing_key, queue);
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->messages, 0u) << "Receive takes the message off the queue";
}

TEST_F(BrokerTest, ChannelErrorLeavesTheClientUsable) {
  // This test declares no queue of that name, so the broker answers 404 and, as AMQP prescribes,
  // closes the channel. The calls below succeed only if the client has a usable channel again.
  auto missing = client_.QueueCounts(QueueName());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("404"), std::string::npos) << missing.error().message;

  auto reply_queue = client_.DeclareReplyQueue();
  ASSERT_TRUE(reply_queue) << reply_queue.error().message;
  ASSERT_TRUE(client_.Publish(*reply_queue, "after"));
  auto message = client_.Receive(*reply_queue, 5s);
  ASSERT_TRUE(message) << client_.last_error();
  EXPECT_EQ(message->body, "after");
}

TEST_F(BrokerTest, TlsListenerIsVerifiedAsLocalhostOnly) {
  AmqpTestClient tls;
  auto by_name = tls.Connect(env_->UrlFor("amqps", "localhost", env_->amqps_port), env_->ca_file);
  EXPECT_TRUE(by_name) << by_name.error().message;
  // Port and CA file are the same as above, so the host name alone makes the difference.
  auto by_address =
      tls.Connect(env_->UrlFor("amqps", "127.0.0.1", env_->amqps_port), env_->ca_file);
  EXPECT_FALSE(by_address) << "the certificate carries no IP address";
}

TEST_F(BrokerTest, RelayForwardsUntilItGoesSilent) {
  std::string queue = QueueName();
  // Not exclusive, because client_ and relayed both use the queue from different connections;
  // hence the DeleteQueue at the end.
  ASSERT_TRUE(client_.DeclareQueue(queue));
  TcpRelay relay("127.0.0.1", env_->amqp_port);
  AmqpTestClient relayed;
  ASSERT_TRUE(relayed.Connect(env_->UrlFor("amqp", "127.0.0.1", relay.port())));
  ASSERT_TRUE(relayed.Publish(queue, "through"));
  auto message = relayed.Receive(queue, 5s);
  ASSERT_TRUE(message) << relayed.last_error();
  EXPECT_EQ(message->body, "through");

  ASSERT_TRUE(relayed.Publish(queue, "written before"));
  relay.GoSilent();
  // basic.publish gets no answer from the broker, so this succeeds locally although the relay
  // passes nothing on.
  ASSERT_TRUE(relayed.Publish(queue, "lost"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(relayed.Receive(queue, 2s));
  // Unanswered, the get itself gives up after its 10 s round-trip bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "Receive must give up by itself";

  // Reads past the relay, directly from the broker. Finding this message first and none after it
  // shows that neither "lost" nor the relayed get arrived.
  auto before = client_.Receive(queue, 5s);
  ASSERT_TRUE(before) << client_.last_error();
  EXPECT_EQ(before->body, "written before");
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->messages, 0u) << "nothing may pass a silent relay";
  EXPECT_EQ(counts->consumers, 0u);
  EXPECT_TRUE(client_.DeleteQueue(queue));
}

TEST_F(BrokerTest, SilentRelayKeepsConnectionsOpenUntilClosed) {
  TcpRelay relay("127.0.0.1", env_->amqp_port);
  AmqpTestClient relayed;
  ASSERT_TRUE(relayed.Connect(env_->UrlFor("amqp", "127.0.0.1", relay.port())));
  // The broker sees the relay's outgoing socket as the peer, so the port to look for is the
  // relay's and not relayed.LocalPort().
  auto upstream = relay.UpstreamPorts();
  ASSERT_EQ(upstream.size(), 1u);
  ASSERT_TRUE(Listed(upstream[0]));

  relay.GoSilent();
  EXPECT_TRUE(Listed(upstream[0])) << "the broker must not see the connection end";
  relay.CloseAll();
  EXPECT_TRUE(relay.UpstreamPorts().empty());
  EXPECT_TRUE(WaitUntil([&] { return !Listed(upstream[0]); }, 10s));
}

TEST_F(BrokerTest, RabbitmqctlListsAndClosesConnections) {
  AmqpTestClient other;
  ASSERT_TRUE(other.Connect(env_->amqp_url));
  auto connections = ListConnections();
  ASSERT_TRUE(connections) << connections.error().message;
  auto mine = std::ranges::find_if(
      *connections, [&](const auto& c) { return c.peer_port == client_.LocalPort(); });
  ASSERT_NE(mine, connections->end());
  EXPECT_EQ(mine->user, "kelbix");
  EXPECT_NE(mine->client_properties.find("kelbix test client"), std::string::npos)
      << mine->client_properties;

  // Kept in a variable because the port is still looked up after the connection is gone.
  int other_port = other.LocalPort();
  auto closed = CloseConnections(
      "test", [&](const BrokerConnection& c) { return c.peer_port == other_port; });
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, 1);
  // The broker waits for the client to acknowledge the close before it
  // forgets the connection.
  EXPECT_FALSE(other.DeclareReplyQueue()) << "its connection was closed";
  EXPECT_TRUE(WaitUntil([&] { return !Listed(other_port); }, 10s));
  EXPECT_TRUE(client_.DeclareReplyQueue()) << "the other connection is untouched";
}

TEST_F(BrokerTest, StopAppDropsClientsAndStartAppTakesThemBack) {
  ASSERT_TRUE(StopApp());
  EXPECT_FALSE(client_.DeclareReplyQueue());
  AmqpTestClient late;
  // EXPECT rather than ASSERT between StopApp and StartApp: a fatal failure would return here and
  // leave the broker stopped for the following tests.
  EXPECT_FALSE(late.Connect(env_->amqp_url)) << "no listener while stopped";
  ASSERT_TRUE(StartApp());
  auto status = late.Connect(env_->amqp_url);
  EXPECT_TRUE(status) << status.error().message;
}

}  // namespace
}  // namespace testing_support
