// The reconnecting broker connection against the real broker of the test run.
#include "rabbitmq/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/broker.hpp"
#include "testing/duplex.hpp"
#include "testing/log_capture.hpp"
#include "testing/relay.hpp"

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing_support::AmqpTestClient;
using testing_support::Broker;

// Long enough for a redial, a reopen and a renewed consume, each after the
// default 5-second pause, plus slack for a slow machine.
constexpr auto kRecovery = 40s;

std::string UniqueQueue(const char* prefix) {
  static std::mt19937 rng(std::random_device{}());
  return std::string(prefix) + "-" + std::to_string(rng());
}

// A listener that takes one connection, reads the client's protocol header
// and hangs up cleanly: a broker address where the handshake meets a drop.
class HangUpAfterHeader {
 public:
  HangUpAfterHeader() {
    auto listener = testing_support::ListenOnLoopback("hang-up listener", port_);
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_ = std::move(*listener);
    thread_ = std::jthread([this] { Serve(); });
  }
  int port() const { return port_; }

 private:
  // Gives up after a while so that the test ends even if nobody dials.
  static bool Ready(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 10000) == 1;
  }
  void Serve() {
    if (!Ready(listener_.get())) return;
    support::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer || !Ready(peer.get())) return;
    std::array<char, 8> header{};
    (void)!::read(peer.get(), header.data(), header.size());
  }

  int port_ = 0;
  support::UniqueFd listener_;
  std::jthread thread_;
};

// Forwards the first connection it takes to the broker and hangs up on every
// later one, counting them: once the broker drops that first connection, the
// agent's redials land here and can be counted.
class FirstConnectionOnly {
 public:
  explicit FirstConnectionOnly(int broker_port) : broker_port_(broker_port) {
    auto listener = testing_support::ListenOnLoopback("first-connection listener", port_);
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_ = std::move(*listener);
    stop_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this] { Run(); });
  }
  ~FirstConnectionOnly() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  int port() const { return port_; }
  int turned_away() const { return turned_away_.load(); }

 private:
  void Run() {
    std::optional<testing_support::Duplex> link;
    for (;;) {
      std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (link && !link->Finished()) {
        fds.push_back({link->a.get(), link->Events(link->a.get()), 0});
        fds.push_back({link->b.get(), link->Events(link->b.get()), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) Accept(link);
      if (fds.size() > 2) link->Pump(fds[2].revents, fds[3].revents);
    }
  }
  void Accept(std::optional<testing_support::Duplex>& link) {
    support::UniqueFd peer(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) return;
    if (link) {
      ++turned_away_;
      return;  // closed here
    }
    support::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(broker_port_));
    if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ::fcntl(upstream.get(), F_SETFL, O_NONBLOCK);
    link.emplace(std::move(peer), std::move(upstream));
  }

  int broker_port_;
  int port_ = 0;
  support::UniqueFd listener_;
  support::UniqueFd stop_;
  std::atomic<int> turned_away_{0};
  std::jthread thread_;
};

Delivery DeliveryOf(std::string body, std::uint64_t channel_generation) {
  Delivery delivery;
  delivery.body = std::move(body);
  delivery.channel_generation = channel_generation;
  return delivery;
}

// No broker needed: the stream's own rules.
TEST(DeliveryStreamTest, DeliveriesOfADroppedChannelAreForgottenAndRefusedLater) {
  DeliveryStream stream;
  stream.Push(DeliveryOf("first channel", 1));
  stream.Push(DeliveryOf("second channel", 2));
  stream.Drop(2);
  // Handed over after the loss, as a delivery assembled just before it can be.
  stream.Push(DeliveryOf("second channel, late", 2));
  stream.Push(DeliveryOf("third channel", 3));
  auto next = stream.NextFor(0ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "third channel");
  EXPECT_FALSE(stream.NextFor(0ms));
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
  Consumer StartConsumer(const std::string& url, std::uint16_t prefetch = 1,
                         DialOptions options = {}) {
    Consumer consumer;
    auto connection = Connection::Dial(url, std::move(options));
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return consumer;
    consumer.connection = *connection;
    auto channel = consumer.connection->Channel();
    EXPECT_TRUE(channel) << channel.error().message;
    if (!channel) return consumer;
    consumer.channel = *channel;
    EXPECT_TRUE(consumer.channel->Qos(prefetch, 0, false));
    consumer.deliveries =
        consumer.channel->Consume(queue_, "consumer-" + queue_, {.exclusive = true});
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

  struct ListedConsumer {
    std::string channel;  // the broker's channel process
    std::string prefetch;
  };
  // The consumer the broker lists on queue_ on any channel but `other_than`,
  // polled for until `timeout` passes.
  std::optional<ListedConsumer> AwaitConsumer(const std::string& other_than,
                                              std::chrono::milliseconds timeout = kRecovery) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = testing_support::Rabbitmqctl(
          {"list_consumers", "--silent", "queue_name", "channel_pid", "prefetch_count"});
      std::istringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string queue;
        ListedConsumer consumer;
        fields >> queue >> consumer.channel >> consumer.prefetch;
        if (queue == queue_ && consumer.channel != other_than) return consumer;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  AmqpTestClient client_;
  std::string queue_;
};

// Polls until `text` is in the log or `timeout` passes.
bool AwaitLog(const testing_support::LogCapture& log, std::string_view text,
              std::chrono::milliseconds timeout = kRecovery) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log.Count(text) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The log lines that contain `text`, in order.
std::vector<std::string> LogLines(const testing_support::LogCapture& log, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream lines(log.records());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find(text)));
  }
  return found;
}

// Retries come quickly, so that a failure repeats many times while a test waits.
DialOptions QuickRetries() {
  DialOptions options;
  options.retry_pause = 300ms;
  return options;
}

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

TEST_F(BrokerConnectionTest, OnlyTheBrokersRefusalIsReportedAsRefusedCredentials) {
  const auto& broker = *Broker();
  const std::string refused = "Exception (403) Reason: \"username or password not allowed\"";
  struct Case {
    const char* name;
    std::string url;
    bool refused;
  };
  HangUpAfterHeader hang_up;
  const Case cases[] = {
      {"plain AMQP at the TLS port", broker.UrlFor("amqp", "127.0.0.1", broker.amqps_port), false},
      {"socket dropped in the handshake", broker.UrlFor("amqp", "127.0.0.1", hang_up.port()),
       false},
      {"wrong password",
       "amqp://kelbix:not-" + broker.password + "@127.0.0.1:" + std::to_string(broker.amqp_port) +
           "/",
       true},
  };
  for (const auto& c : cases) {
    DialOptions options;
    options.connect_timeout = 5s;
    auto connection = Connection::Dial(c.url, options);
    ASSERT_FALSE(connection) << c.name;
    if (c.refused) {
      EXPECT_EQ(connection.error().message, refused) << c.name;
    } else {
      EXPECT_EQ(connection.error().message.find("username or password"), std::string::npos)
          << c.name << ": " << connection.error().message;
      EXPECT_NE(connection.error().message.find("dial tcp 127.0.0.1:"), std::string::npos)
          << c.name << ": " << connection.error().message;
    }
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
  EXPECT_NE(listed.out.find("{\"authentication_failure_close\",true}"), std::string::npos);
  EXPECT_NE(listed.out.find("\t10\t131072\t2047\tkelbix"), std::string::npos) << listed.out;
}

TEST_F(BrokerConnectionTest, DeliveriesCarryTheRequestsProperties) {
  auto consumer = StartConsumer(Broker()->amqp_url);
  struct Case {
    const char* name;
    testing_support::PublishOptions options;
    std::optional<std::string> message_id;
  };
  const Case cases[] = {
      {"every property", {"replies", "corr-1", "text/plain", {}, "status"}, "msg-1"},
      {"message id alone", {}, "msg-2"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto published = c.message_id ? client_.Publish(queue_, c.name, c.options, *c.message_id)
                                        : client_.Publish(queue_, c.name, c.options);
    ASSERT_TRUE(published) << c.name;
    auto delivery = consumer.deliveries->NextFor(10s);
    ASSERT_TRUE(delivery) << c.name;
    EXPECT_EQ(delivery->body, c.name);
    EXPECT_EQ(delivery->message_id, c.message_id) << c.name;
    EXPECT_EQ(delivery->reply_to, c.options.reply_to) << c.name;
    EXPECT_EQ(delivery->correlation_id, c.options.correlation_id) << c.name;
    EXPECT_EQ(delivery->content_type, c.options.content_type) << c.name;
    EXPECT_EQ(delivery->type, c.options.type) << c.name;
    EXPECT_TRUE(consumer.channel->Ack(*delivery, false)) << c.name;
  }
}

TEST_F(BrokerConnectionTest, DeliveriesKeepFlowingAfterTheBrokerDropsTheConnection) {
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ExpectRoundTrip(consumer, "before");
  const int own[] = {client_.LocalPort()};
  ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
  // Published while the agent is away: waits in the queue.
  ExpectRoundTrip(consumer, "after", kRecovery);
  EXPECT_FALSE(consumer.channel->IsClosed());
}

// Replies and acknowledgements go out on the handlers' own threads while the
// owner thread reads: several at once, on one connection, lose nothing.
TEST_F(BrokerConnectionTest, HandlersOnSeveralThreadsReplyWhileDeliveriesArrive) {
  auto consumer = StartConsumer(Broker()->amqp_url, 10);
  // Larger than a frame: the body comes in several.
  ExpectRoundTrip(consumer, std::string(100000, 'b'));
  const std::string replies = UniqueQueue("conn-test-replies");
  ASSERT_TRUE(client_.DeclareQueue(replies, {.durable = true, .arguments = {}}));
  constexpr int kRequests = 300;
  std::atomic<int> answered = 0;
  std::vector<std::jthread> handlers;
  for (int n = 0; n < 3; ++n) {
    handlers.emplace_back([&] {
      while (answered.load() < kRequests) {
        auto delivery = consumer.deliveries->NextFor(200ms);
        if (!delivery) continue;
        Publishing reply{"text/plain", std::nullopt, "re: " + delivery->body};
        EXPECT_TRUE(consumer.channel->PublishAndAck("", replies, false, false, reply, *delivery));
        ++answered;
      }
    });
  }
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(client_.Publish(queue_, std::to_string(i)));
  handlers.clear();
  std::uint32_t waiting = 0;
  for (int poll = 0; poll < 100 && waiting < kRequests; ++poll) {
    waiting = client_.QueueCounts(replies).value_or(testing_support::QueueState{}).messages;
    if (waiting < kRequests) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(waiting, kRequests);
  EXPECT_EQ(client_.QueueCounts(queue_).value_or(testing_support::QueueState{}).messages, 0u);
  (void)client_.DeleteQueue(replies);
}

// The thread that waits for a delivery reads it itself, and nobody reads
// while it runs the request: for a long one the owner thread takes the
// reading back, so that heartbeats keep going (the broker closes a
// connection that stays silent for two intervals).
TEST_F(BrokerConnectionTest, HeartbeatsGoOnWhileAHandlerRunsWhatItRead) {
  testing_support::LogCapture log;
  DialOptions options = QuickRetries();
  options.heartbeat = 1s;
  auto consumer = StartConsumer(Broker()->amqp_url, 1, options);
  ASSERT_TRUE(client_.Publish(queue_, "long job"));
  std::stop_source never;
  auto job = consumer.deliveries->Next(never.get_token());
  ASSERT_TRUE(job);
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(consumer.channel->Ack(*job, false));
  ExpectRoundTrip(consumer, "next");
  EXPECT_EQ(log.Count("Broker connection lost"), 0) << log.records();
  EXPECT_FALSE(job->redelivered);
}

TEST_F(BrokerConnectionTest, AReopenedChannelKeepsItsPrefetchLimit) {
  struct Case {
    const char* name;
    // Takes the consumer's channel away; `own_port` is the test client's.
    std::function<void(Consumer&, int own_port)> lose;
  };
  const Case cases[] = {
      {"channel closed by the broker",
       [](Consumer& consumer, int) {
         // The broker closes a channel that publishes to an unknown exchange.
         ASSERT_TRUE(
             consumer.channel->Publish("no-such-exchange", "x", false, false, {{}, {}, "x"}));
       }},
      {"connection closed by the broker",
       [](Consumer&, int own_port) {
         const int own[] = {own_port};
         ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
    auto first = AwaitConsumer("");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->prefetch, "1");
    c.lose(consumer, client_.LocalPort());
    auto reopened = AwaitConsumer(first->channel);
    ASSERT_TRUE(reopened) << "no consumer on a new channel";
    EXPECT_EQ(reopened->prefetch, "1");
    ExpectRoundTrip(consumer, c.name);
    EXPECT_TRUE(consumer.connection->Close());
  }
}

TEST_F(BrokerConnectionTest, AnAckOnAReplacedChannelFailsAndTheRequestComesAgain) {
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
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

TEST_F(BrokerConnectionTest, DeliveriesOfALostChannelNotYetTakenAreDropped) {
  constexpr int kJobs = 4;
  auto consumer = StartConsumer(Broker()->amqp_url, kJobs, QuickRetries());
  auto listed = AwaitConsumer("");
  ASSERT_TRUE(listed);
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(client_.Publish(queue_, "job " + std::to_string(i)));
  // The handler is busy with the first; the others wait in the stream.
  auto first = consumer.deliveries->NextFor(10s);
  ASSERT_TRUE(first);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client_.QueueCounts(queue_).value_or(testing_support::QueueState{1, 0}).messages > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const int own[] = {client_.LocalPort()};
  ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
  // A consumer on a new channel: the agent has seen the loss.
  ASSERT_TRUE(AwaitConsumer(listed->channel));
  std::set<std::string> bodies;
  for (int i = 0; i < kJobs; ++i) {
    auto delivery = consumer.deliveries->NextFor(10s);
    ASSERT_TRUE(delivery) << "only " << i << " came again";
    EXPECT_NE(delivery->channel_generation, first->channel_generation) << delivery->body;
    EXPECT_TRUE(delivery->redelivered) << delivery->body;
    bodies.insert(delivery->body);
    EXPECT_TRUE(consumer.channel->Ack(*delivery, false)) << delivery->body;
  }
  EXPECT_EQ(bodies.size(), std::size_t{kJobs});
  EXPECT_FALSE(consumer.channel->Ack(*first, false));
}

TEST_F(BrokerConnectionTest, ABrokerOutageIsLoggedOnceWithItsRecovery) {
  testing_support::LogCapture log;  // outlives the connection, which logs
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ExpectRoundTrip(consumer, "before");
  ASSERT_TRUE(testing_support::StopApp());
  const bool failed = AwaitLog(log, "Broker reconnect failed: ");
  // Let the broker stay away for ten retry pauses more.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(testing_support::StartApp());
  ASSERT_TRUE(failed);
  ASSERT_TRUE(AwaitLog(log, "Broker connection restored"));
  client_.Close();  // the broker dropped it too
  ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
  ExpectRoundTrip(consumer, "after", kRecovery);

  EXPECT_EQ(log.Count("Broker connection lost: "), 1) << log.records();
  EXPECT_EQ(log.Count("Broker connection restored"), 1) << log.records();
  // A starting broker may refuse in more than one way, but each once.
  const auto redials = LogLines(log, "Broker reconnect failed: ");
  EXPECT_LE(redials.size(), 3u) << log.records();
  EXPECT_EQ(std::ranges::adjacent_find(redials), redials.end()) << log.records();
  EXPECT_EQ(log.Count("Broker channel"), 0) << log.records();
  EXPECT_EQ(log.records().find(Broker()->password), std::string::npos);
}

TEST_F(BrokerConnectionTest, ALostChannelIsLoggedOnceWithItsRecovery) {
  testing_support::LogCapture log;
  AmqpTestClient holder;
  ASSERT_TRUE(holder.Connect(Broker()->amqp_url));
  ASSERT_TRUE(holder.HoldExclusiveConsumer(queue_));
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ASSERT_TRUE(AwaitLog(log, "Broker channel lost: "));
  // Refused again at every one of ten retry pauses.
  std::this_thread::sleep_for(3s);
  holder.Close();
  ExpectRoundTrip(consumer, "free now", kRecovery);
  ASSERT_TRUE(AwaitLog(log, "Broker channel restored"));

  EXPECT_EQ(log.Count("Broker channel lost: "), 1) << log.records();
  EXPECT_EQ(log.Count("Broker channel restored"), 1) << log.records();
  EXPECT_EQ(log.Count("Broker connection"), 0) << log.records();
}

TEST_F(BrokerConnectionTest, RefusedConsumeIsRetriedUntilTheQueueIsFree) {
  AmqpTestClient holder;
  ASSERT_TRUE(holder.Connect(Broker()->amqp_url));
  ASSERT_TRUE(holder.HoldExclusiveConsumer(queue_));
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  // Refused at every one of several retry pauses.
  EXPECT_FALSE(consumer.deliveries->NextFor(2s)) << "the holder has the queue";
  holder.Close();
  ExpectRoundTrip(consumer, "free now", kRecovery);
}

// A queue declared on a channel belongs to its set-up: deleted on the broker
// (an operator's clean-up, an expiry policy), it is declared again as it was
// once its consume is refused, instead of a refusal every pause for ever.
TEST_F(BrokerConnectionTest, AConsumeRefusedForADeletedQueueDeclaresItAgain) {
  ASSERT_TRUE(client_.DeleteQueue(queue_));  // declared below as the agent does
  auto connection = Connection::Dial(Broker()->amqp_url, QuickRetries());
  ASSERT_TRUE(connection) << connection.error().message;
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel) << channel.error().message;
  ASSERT_TRUE(
      (*channel)->QueueDeclare(queue_, {.durable = true, .args = {{"x-queue-type", "classic"}}}));
  ASSERT_TRUE(client_.DeleteQueue(queue_));
  Consumer consumer{*connection, *channel,
                    (*channel)->Consume(queue_, "consumer-" + queue_, {.exclusive = true})};
  ASSERT_TRUE(AwaitConsumer("")) << "not declared again";
  ExpectRoundTrip(consumer, "declared again");
  auto listed =
      testing_support::Rabbitmqctl({"list_queues", "--silent", "name", "durable", "arguments"});
  std::istringstream lines(listed.out);
  std::string declared;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(queue_ + "\t")) declared = line;
  }
  EXPECT_NE(declared.find("\ttrue\t"), std::string::npos) << listed.out;
  EXPECT_NE(declared.find("{\"x-queue-type\",\"classic\"}"), std::string::npos) << listed.out;
  EXPECT_TRUE(consumer.connection->Close());
}

// A declaration the broker refuses returns the broker's code to the caller,
// who reports it: the engine does not log it as a lost channel too, nor its
// reopen as a recovery. Boolean arguments reach the broker as booleans.
TEST_F(BrokerConnectionTest, ARefusedDeclarationGivesItsCodeToTheCallerAlone) {
  testing_support::LogCapture log;
  auto connection = Connection::Dial(Broker()->amqp_url, QuickRetries());
  ASSERT_TRUE(connection) << connection.error().message;
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel) << channel.error().message;
  auto refused =
      (*channel)->QueueDeclare(queue_, {.durable = true, .args = {{"x-queue-type", "quorum"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(BrokerReplyCode(refused.error()), 406) << refused.error().message;
  EXPECT_EQ(BrokerReplyCode(NotOpenError()), 504);
  EXPECT_EQ(BrokerReplyCode(support::Error{"a socket error occurred"}), std::nullopt);
  EXPECT_EQ(BrokerReplyCode(support::Error{"Exception (406)"}), std::nullopt);

  const std::string flagged = queue_ + "-flagged";
  auto other = (*connection)->Channel();
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->QueueDeclare(
      flagged,
      {.durable = true, .args = {{"x-queue-type", "quorum"}, {"x-single-active-consumer", true}}}));
  auto listed = testing_support::FindQueue(flagged);
  (void)client_.DeleteQueue(flagged);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->type, "quorum");
  EXPECT_NE((*listed)->arguments.find("{\"x-single-active-consumer\",true}"), std::string::npos)
      << (*listed)->arguments;
  // Past the refused channel's reopen.
  std::this_thread::sleep_for(4 * QuickRetries().retry_pause);
  EXPECT_EQ(log.Count("Broker channel"), 0) << log.records();
  EXPECT_TRUE((*connection)->Close());
}

TEST_F(BrokerConnectionTest, SilentNetworkIsDetectedAndRecovered) {
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  DialOptions options = QuickRetries();
  options.heartbeat = 1s;
  // A redial held by the silent relay is given up soon.
  options.connect_timeout = 2s;
  auto consumer =
      StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", relay.port()), 1, std::move(options));
  ExpectRoundTrip(consumer, "before");
  relay.GoSilent();
  // Missed heartbeats end the silent connection; the redial gets through once
  // the relay forwards new connections again.
  ASSERT_TRUE(client_.Publish(queue_, "after"));
  EXPECT_FALSE(consumer.deliveries->NextFor(4s));
  relay.Resume();
  auto delivery = consumer.deliveries->NextFor(60s);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "after");
  EXPECT_TRUE(consumer.channel->Ack(*delivery, false));
}

TEST_F(BrokerConnectionTest, CallersDoNotWaitBehindARedial) {
  testing_support::LogCapture log;
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  DialOptions options = QuickRetries();
  options.heartbeat = 1s;  // the silence is noticed within seconds
  auto consumer =
      StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", relay.port()), 1, std::move(options));
  ExpectRoundTrip(consumer, "before");
  relay.GoSilent();
  ASSERT_TRUE(AwaitLog(log, "Broker connection lost: "));
  // The redial starts a retry pause later and then hangs in the silent relay
  // for the whole connect timeout (30 s).
  std::this_thread::sleep_for(1s);

  constexpr auto kPrompt = 5s;
  auto started = std::chrono::steady_clock::now();
  auto published = consumer.channel->Publish("", queue_, false, false, {{}, {}, "lost"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message, NotOpenError().message);

  started = std::chrono::steady_clock::now();
  (void)consumer.connection->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  EXPECT_TRUE(consumer.channel->IsClosed());
}

TEST_F(BrokerConnectionTest, AChannelClosedByTheBrokerIsReopenedOnTheSameConnection) {
  testing_support::LogCapture log;
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ExpectRoundTrip(consumer, "before");
  const int own[] = {client_.LocalPort()};
  auto agents = [&own] {
    std::vector<int> ports;
    for (const auto& connection : testing_support::ListConnections().value_or(
             std::vector<testing_support::BrokerConnection>{})) {
      if (connection.peer_port != own[0]) ports.push_back(connection.peer_port);
    }
    return ports;
  };
  const auto before = agents();
  ASSERT_EQ(before.size(), 1u);
  // The broker closes a channel that publishes to an unknown exchange. Its
  // channel number stays taken until the agent answers with close-ok.
  ASSERT_TRUE(consumer.channel->Publish("no-such-exchange", "x", false, false, {{}, {}, "x"}));
  ASSERT_TRUE(AwaitLog(log, "Broker channel lost: "));
  ExpectRoundTrip(consumer, "after", 10s);
  EXPECT_EQ(agents(), before);
  EXPECT_EQ(log.Count("Broker connection lost"), 0) << log.records();
}

TEST_F(BrokerConnectionTest, ARedialWaitsItsPauseWhileTheBrokerStaysAway) {
  FirstConnectionOnly address(Broker()->amqp_port);
  DialOptions options;
  options.retry_pause = 1s;
  auto consumer = StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", address.port()), 1, options);
  ExpectRoundTrip(consumer, "before");
  const int own[] = {client_.LocalPort()};
  ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
  // Over 2.4 pauses, redials after each pause make two or three attempts.
  std::this_thread::sleep_for(2400ms);
  EXPECT_GE(address.turned_away(), 1);
  EXPECT_LE(address.turned_away(), 4);
}

// The channel and its consumer come back with the redialled connection, not
// a pause after it: a dropped connection costs one pause plus the dial.
// The pause is long and exact here (no jitter) so that one pause and two
// are told apart: the wait is bounded by two pauses, which a reopen planned
// a pause out while the redial still ran cannot meet; the dial through the
// relay on loopback takes a small part of the second.
TEST_F(BrokerConnectionTest, AConsumerIsServedAgainOnePauseAfterItsConnectionDrops) {
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  DialOptions options;
  // Long enough that the dial and the reopen on loopback, even under a
  // sanitizer on a slow machine, stay far inside the second pause that
  // the fault adds.
  options.retry_pause = 3s;
  options.retry_jitter = 0;
  auto consumer = StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", relay.port()), 1, options);
  ExpectRoundTrip(consumer, "before");
  const auto dropped = std::chrono::steady_clock::now();
  relay.CloseAll();
  ASSERT_TRUE(client_.Publish(queue_, "after"));  // waits in the queue meanwhile
  auto delivery = consumer.deliveries->NextFor(kRecovery);
  const auto served = std::chrono::steady_clock::now() - dropped;
  ASSERT_TRUE(delivery) << "not served again within " << kRecovery.count() << " s";
  EXPECT_EQ(delivery->body, "after");
  EXPECT_TRUE(consumer.channel->Ack(*delivery, false));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(served).count();
  EXPECT_GE(served, options.retry_pause) << ms << " ms: the redial waits its pause";
  EXPECT_LT(served, 2 * options.retry_pause) << ms << " ms: a second pause after the redial";
}

TEST_F(BrokerConnectionTest, ARequestWhoseReplyIsRefusedComesAgain) {
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ASSERT_TRUE(client_.Publish(queue_, "job"));
  auto first = consumer.deliveries->NextFor(10s);
  ASSERT_TRUE(first);
  // The broker refuses the reply and closes the channel: an acknowledgement
  // sent after the reply is dropped with it, so the request is not lost.
  (void)consumer.channel->PublishAndAck("no-such-exchange", "replies", false, false,
                                        {{}, {}, "reply"}, *first);
  auto again = consumer.deliveries->NextFor(kRecovery);
  ASSERT_TRUE(again) << "the request was acknowledged before its reply";
  EXPECT_EQ(again->body, "job");
  EXPECT_TRUE(again->redelivered);
  EXPECT_TRUE(consumer.channel->Ack(*again, false));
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
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ExpectRoundTrip(consumer, "one");
  ASSERT_TRUE(consumer.connection->Close());
  EXPECT_TRUE(consumer.channel->IsClosed());
  EXPECT_FALSE(consumer.channel->Publish("", queue_, false, false, {{}, {}, "x"}));
  ASSERT_TRUE(client_.Publish(queue_, "unconsumed"));
  // Several retry pauses.
  EXPECT_FALSE(consumer.deliveries->NextFor(2s)) << "no redial after a clean close";
  EXPECT_EQ(client_.QueueCounts(queue_)->consumers, 0u);
}

// The next delivery, waited for without a deadline of the stream's own (at
// its deadline the stream reads once more, which would free a delivery
// stuck in the library's buffer and hide the fault), or nothing once
// `bound` passes.
std::optional<Delivery> NextWithin(DeliveryStream& stream, std::chrono::seconds bound) {
  std::stop_source stop;
  auto next = std::async(std::launch::async, [&] { return stream.Next(stop.get_token()); });
  if (next.wait_for(bound) == std::future_status::ready) return next.get();
  stop.request_stop();
  (void)next.get();
  return std::nullopt;
}

// Two deliveries that reach the agent in one segment are read into the
// library's buffer by one read; the reader must take the second from there,
// as the socket will not signal it again. Without heartbeats nothing else
// wakes the reader, so a delivery left there would wait for ever, and the
// test for its 10 s bound: not a bound on speed. The broker sends a pair at
// once when one acknowledgement frees two deliveries of a prefetch of two;
// several pairs, so that at least some go out in one segment.
TEST_F(BrokerConnectionTest, ASecondDeliveryReadWithTheFirstIsNotLeftInTheBuffer) {
  constexpr int kPairs = 8;
  DialOptions options;
  options.heartbeat = 0s;
  auto consumer = StartConsumer(Broker()->amqp_url, 2, options);
  for (int i = 0; i < 2 * kPairs; ++i) ASSERT_TRUE(client_.Publish(queue_, std::to_string(i)));
  for (int pair = 0; pair < kPairs; ++pair) {
    auto first = NextWithin(*consumer.deliveries, 10s);
    ASSERT_TRUE(first) << "the first of pair " << pair << " was stuck";
    auto second = NextWithin(*consumer.deliveries, 10s);
    ASSERT_TRUE(second) << "the second of pair " << pair << " was stuck";
    EXPECT_EQ(second->body, std::to_string(2 * pair + 1));
    ASSERT_TRUE(consumer.channel->Ack(*second, true));
  }
}

// Whether the TCP socket of this process connected to 127.0.0.1:`peer_port`
// holds partial segments back (TCP_CORK); nullopt when there is none.
std::optional<bool> CorkedSocketTo(int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    int corked = 0;
    length = sizeof corked;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &length) != 0) continue;
    return corked != 0;
  }
  return std::nullopt;
}

// A reply and its acknowledgement go out corked, as one segment; a reply
// that fails while the connection stays must uncork too, or every later send
// waits for the kernel to flush (200 ms). The relay only tells the agent's
// socket apart: the one whose peer is the relay's port.
TEST_F(BrokerConnectionTest, AFailedReplyLeavesTheSocketUncorked) {
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  auto consumer =
      StartConsumer(Broker()->UrlFor("amqp", "127.0.0.1", relay.port()), 1, QuickRetries());
  ASSERT_TRUE(client_.Publish(queue_, "job"));
  auto job = consumer.deliveries->NextFor(10s);
  ASSERT_TRUE(job);
  auto closed = consumer.connection->Channel();
  ASSERT_TRUE(closed) << closed.error().message;
  ASSERT_TRUE((*closed)->Close());
  auto replied = (*closed)->PublishAndAck("", queue_, false, false, {{}, {}, "reply"}, *job);
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().message, NotOpenError().message);
  EXPECT_EQ(CorkedSocketTo(relay.port()), std::optional<bool>(false));
  // The connection is still there and the request still to be answered.
  EXPECT_TRUE(consumer.channel->PublishAndAck("", queue_, false, false, {{}, {}, "re"}, *job));
  EXPECT_EQ(CorkedSocketTo(relay.port()), std::optional<bool>(false));
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// After a redial the owner thread sleeps again until something happens: a
// finished dial whose readiness is left in the reader's poll would wake it
// at once, every pass, for ever (a core at 100 %). Over a second of idling
// the process spends a small part of it on the CPU, not all of it.
TEST_F(BrokerConnectionTest, TheOwnerThreadIdlesAfterARedial) {
  auto consumer = StartConsumer(Broker()->amqp_url, 1, QuickRetries());
  ExpectRoundTrip(consumer, "before");
  const int own[] = {client_.LocalPort()};
  ASSERT_EQ(testing_support::CloseConnections("test", own).value_or(0), 1);
  ExpectRoundTrip(consumer, "after", kRecovery);
  const auto cpu_before = ProcessCpuTime();
  std::this_thread::sleep_for(1s);
  const auto spent = ProcessCpuTime() - cpu_before;
  EXPECT_LT(spent, 300ms) << "CPU time while idle for 1 s: "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                          << " ms";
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
