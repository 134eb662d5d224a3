// The queue service against the real broker of the test run: what a
// requester sends and gets back.
#include "kelbix/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "kelbix/journal.hpp"
#include "peripheral/peripheral.hpp"
#include "support/logger.hpp"
#include "testing/broker.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/relay.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using namespace std::chrono_literals;
using testing_support::AmqpTestClient;
using testing_support::Broker;
using testing_support::Message;
using testing_support::PublishOptions;

constexpr auto kRecovery = 40s;
constexpr auto kShortPause = 500ms;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
    auto reply_queue = client_.DeclareReplyQueue();
    ASSERT_TRUE(reply_queue);
    reply_queue_ = *reply_queue;
  }
  void TearDown() override {
    for (auto& service : services_) service.request_stop();
    services_.clear();
    for (const auto& queue : queues_) (void)client_.DeleteQueue(queue);
  }

  // Serves a fresh queue with `action` on a thread of its own; returns its name
  // once the service has logged that it is open.
  std::string StartService(ActionHandler action, const std::string& url = Broker()->amqp_url,
                           StatusHandler status = nullptr) {
    static std::mt19937 rng(std::random_device{}());
    const std::string queue = std::to_string(rng()) + "-main";
    queues_.push_back(queue);
    return ServeQueue(queue, std::move(action), url, std::move(status));
  }

  // Serves `queue`, which may have been served before.
  std::string ServeQueue(const std::string& queue, ActionHandler action,
                         const std::string& url = Broker()->amqp_url,
                         StatusHandler status = nullptr) {
    ServeOptions options = Options();
    options.status = std::move(status);
    services_.emplace_back([url, queue, action, options](std::stop_token stop) {
      Serve(url, queue, action, options, stop);
    });
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return log_.records().find("Open queue: " + queue + "\n") != std::string::npos; },
        10s));
    return queue;
  }

  void Request(const std::string& queue, const std::string& body,
               std::optional<std::string> correlation_id = "corr-1") {
    ASSERT_TRUE(
        client_.Publish(queue, body, PublishOptions{reply_queue_, correlation_id, {}, {}, {}}));
  }

  // Broker-side ids of the agent's connections.
  static std::vector<std::string> AgentConnections() {
    std::vector<std::string> ids;
    for (const auto& connection : testing_support::ListConnections().value_or(
             std::vector<testing_support::BrokerConnection>{})) {
      if (connection.client_properties.find("{\"product\",\"kelbix\"}") != std::string::npos) {
        ids.push_back(connection.pid);
      }
    }
    return ids;
  }

  std::optional<Message> Reply(std::chrono::milliseconds timeout = 10s) {
    return client_.Receive(reply_queue_, timeout);
  }

  // What a test sets before it starts a service; the request journals go
  // to a directory of the test's own.
  ServeOptions Options() const {
    ServeOptions options = options_;
    options.journal_directory = journal_dir_.path();
    return options;
  }

  // `queue` exists and has `consumers` consumers (the agent's, for a queue
  // it serves).
  bool Consumed(const std::string& queue, std::chrono::milliseconds timeout,
                std::uint32_t consumers = 1) {
    return testing_support::WaitUntil(
        [&] {
          auto counts = client_.QueueCounts(queue);
          return counts && counts->consumers == consumers;
        },
        timeout, 100ms);
  }

  // A fresh queue declared by the test as a box set to quorum declares it;
  // empty when the declaration failed.
  std::string DeclareQuorumQueue() {
    static std::mt19937 rng(std::random_device{}());
    const std::string queue = std::to_string(rng()) + "-main";
    queues_.push_back(queue);
    const bool declared =
        bool(client_.DeclareQueue(queue, {.durable = true,
                                          .arguments = {{"x-queue-type", std::string("quorum")},
                                                        {"x-single-active-consumer", true}}}));
    return declared ? queue : std::string();
  }

  // How often `text` occurs in the records after the first `from` bytes:
  // one case's records when it starts there.
  int CountLoggedSince(std::size_t from, std::string_view text) const {
    const std::string records = log_.records().substr(from);
    int found = 0;
    for (auto at = records.find(text); at != std::string::npos; at = records.find(text, at + 1)) {
      ++found;
    }
    return found;
  }

  bool Logged(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return testing_support::WaitUntil(
        [&] { return log_.records().find(text) != std::string::npos; }, timeout);
  }

  // Short pauses before a set-up is tried again and before a redial: the
  // tests of losses and outages are about what comes back, not when.
  ServeOptions options_ = [] {
    ServeOptions options;
    options.retry_pause = kShortPause;
    options.dial.retry_pause = kShortPause;
    return options;
  }();
  testing_support::TempDir journal_dir_;
  testing_support::LogCapture log_;
  AmqpTestClient client_;
  std::string reply_queue_;
  std::vector<std::string> queues_;
  std::vector<std::jthread> services_;
};

TEST_F(ServeTest, VersionRequestGetsTheExactReply) {
  const std::string queue = StartService(Action);
  Request(queue, "version", "abc-42");
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");
  EXPECT_EQ(reply->correlation_id, "abc-42");
  EXPECT_EQ(reply->content_type, "text/plain");
  EXPECT_EQ(reply->property_flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG)
      << "no headers, delivery mode, priority or other properties";
  EXPECT_EQ(reply->exchange, "");
  EXPECT_NE(log_.records().find(" version\n"), std::string::npos) << "the request is logged";
}

TEST_F(ServeTest, AnythingButVersionIsAnUnknownAction) {
  const std::string queue = StartService(Action);
  for (const std::string body : {"Version", " version", "version\n", "version ", ""}) {
    Request(queue, body);
    auto reply = Reply();
    ASSERT_TRUE(reply) << "'" << body << "'";
    EXPECT_EQ(reply->body, "unknown action") << "'" << body << "'";
  }
}

TEST_F(ServeTest, RequestsWithoutReplyToOrCorrelationIdAreHandled) {
  const std::string queue = StartService(Action);
  ASSERT_TRUE(client_.Publish(queue, "version"));  // no reply-to: the reply is dropped
  Request(queue, "version", std::nullopt);
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->correlation_id, std::nullopt);
  EXPECT_EQ(reply->property_flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return client_.QueueCounts(queue)->messages == 0; }, 5s));
  EXPECT_FALSE(Reply(1s)) << "only one reply";
}

TEST_F(ServeTest, OneRequestAtATimePerQueueButQueuesRunConcurrently) {
  std::latch release(1);
  std::atomic<int> running{0}, most_running{0};
  auto slow = [&](const std::string& arg) -> std::pair<std::string, support::Status> {
    int now = ++running;
    most_running = std::max(most_running.load(), now);
    release.wait();
    --running;
    return {"done " + arg, {}};
  };
  const std::string slow_queue = StartService(slow);
  const std::string fast_queue = StartService(Action);
  Request(slow_queue, "1");
  Request(slow_queue, "2");
  // The first request is in its handler before the other queue is asked.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return running.load() == 1; }, 10s));
  Request(fast_queue, "version");
  auto fast = Reply();
  ASSERT_TRUE(fast) << "the other queue answers while the first one is busy";
  EXPECT_EQ(fast->body, "v0.1.1\n");
  EXPECT_EQ(running.load(), 1);
  release.count_down();
  auto first = Reply();
  auto second = Reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "done 1");
  EXPECT_EQ(second->body, "done 2");
  EXPECT_EQ(most_running.load(), 1);
}

TEST_F(ServeTest, RequestsSentWhileTheAgentIsAwayAreAnsweredInOrder) {
  const std::string queue = StartService(Action);
  const int own[] = {client_.LocalPort()};
  ASSERT_TRUE(testing_support::CloseConnections("test", own));
  for (int i = 0; i < 10; ++i) Request(queue, i == 1 ? "version" : "x", "c" + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    auto reply = Reply(kRecovery);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->correlation_id, "c" + std::to_string(i));
  }
  EXPECT_FALSE(Reply(2s)) << "each handled once";
}

TEST_F(ServeTest, ServiceResumesAfterTheBrokerStopsAndStarts) {
  const std::string queue = StartService(Action);
  client_.Close();
  ASSERT_TRUE(testing_support::StopApp());
  ASSERT_TRUE(testing_support::StartApp());
  ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
  reply_queue_ = *client_.DeclareReplyQueue();
  Request(queue, "version", "first");
  Request(queue, "nope", "second");
  auto first = Reply(kRecovery);
  auto second = Reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->correlation_id, "first");
  EXPECT_EQ(second->body, "unknown action");
}

// A print job can take longer than three heartbeat intervals: the connection
// must stay up meanwhile, or the broker redelivers and the customer gets two
// receipts. (Short intervals here; the broker takes two missed ones for a
// dead peer.)
TEST_F(ServeTest, SlowHandlerKeepsTheConnectionAndIsAnsweredOnce) {
  options_.dial.heartbeat = 3s;
  std::atomic<int> calls{0};
  auto slow = [&](const std::string&) -> std::pair<std::string, support::Status> {
    ++calls;
    std::this_thread::sleep_for(4 * options_.dial.heartbeat);
    return {"printed", {}};
  };
  const std::string queue = StartService(slow);
  const auto before = AgentConnections();
  ASSERT_EQ(before.size(), 1u);
  Request(queue, "receipt");
  auto reply = Reply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "printed");
  EXPECT_FALSE(Reply(2s)) << "one reply";
  EXPECT_EQ(calls.load(), 1) << "no redelivery";
  EXPECT_EQ(AgentConnections(), before) << "no reconnect";
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->messages, 0u);
}

TEST_F(ServeTest, SetUpFailuresAreLoggedWithoutThePassword) {
  const auto& broker = *Broker();
  {
    std::jthread service([&](std::stop_token stop) {
      Serve("amqp://kelbix:wrong-" + broker.password +
                "@127.0.0.1:" + std::to_string(broker.amqp_port) + "/",
            "x-main", Action, Options(), stop);
    });
    EXPECT_TRUE(
        Logged("Failed to connect to RabbitMQ: Exception (403) Reason: "
               "\"username or password not allowed\"\n"))
        << log_.records();
  }

  // A queue that exists with other arguments is refused at declaration.
  const std::string queue = "conflict-" + std::to_string(::getpid());
  queues_.push_back(queue);
  ASSERT_TRUE(client_.DeclareQueue(queue));
  {
    std::jthread service(
        [&](std::stop_token stop) { Serve(broker.amqp_url, queue, Action, Options(), stop); });
    EXPECT_TRUE(Logged("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED"))
        << log_.records();
  }
  EXPECT_EQ(log_.records().find(broker.password), std::string::npos);
}

// A box that boots while its broker or uplink is down must serve its queue
// once the broker is back, without a restart.
TEST_F(ServeTest, SetUpIsRetriedUntilTheBrokerIsBackAndLoggedOncePerDistinctFailure) {
  static std::mt19937 rng(std::random_device{}());
  const std::string queue = std::to_string(rng()) + "-main";
  queues_.push_back(queue);
  client_.Close();
  ASSERT_TRUE(testing_support::StopApp());
  std::jthread service([&, options = Options()](std::stop_token stop) {
    Serve(Broker()->amqp_url, queue, Action, options, stop);
  });
  ASSERT_TRUE(Logged("Failed to connect to RabbitMQ: "));
  // The outage: several more attempts with the same failure. Served soon
  // after the broker's return: at the next attempt.
  std::this_thread::sleep_for(10 * options_.retry_pause);
  ASSERT_TRUE(testing_support::StartApp());
  EXPECT_TRUE(Logged("Open queue: " + queue + "\n", 10s)) << log_.records();
  const std::string records = log_.records();
  std::size_t failures = 0;
  for (auto at = records.find("Failed to connect"); at != std::string::npos;
       at = records.find("Failed to connect", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << records;
  ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
  reply_queue_ = *client_.DeclareReplyQueue();
  Request(queue, "version");
  auto reply = Reply(kRecovery);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, version);
}

// An operator's clean-up, an expiry policy or a broker rebuilt without its
// definitions removes the queue. It is declared again as it was and served:
// otherwise its consume is refused for ever and every request to it is
// dropped by the broker. Served through a relay, which holds the agent off
// the broker while the queue goes in the disconnected cases.
TEST_F(ServeTest, AQueueDeletedOnTheBrokerIsDeclaredAgainAndServed) {
  using ::testing::AssertionFailure;
  using ::testing::AssertionResult;
  using ::testing::AssertionSuccess;
  using testing_support::TcpRelay;
  // The agent's connection ends, and its redials are held until `change`
  // has been made. Without its consumer on the broker, the agent cannot
  // hear of the change: only its reconnection can mend it.
  auto while_away = [this](const std::string& queue, TcpRelay& relay,
                           const std::function<bool()>& change) -> AssertionResult {
    relay.GoSilent();
    relay.CloseAll();
    if (!Consumed(queue, 10s, 0)) {
      return AssertionFailure() << "the agent's consumer stayed on the broker";
    }
    if (!change()) return AssertionFailure() << client_.last_error();
    relay.Resume();
    relay.CloseAll();  // a redial held meanwhile fails, and is made again
    return AssertionSuccess();
  };
  constexpr const char* kRefused = "Exception (406)";
  struct Case {
    const char* name;
    std::function<AssertionResult(const std::string& queue, TcpRelay& relay)> remove;
    const char* logged_once = nullptr;  // a refusal of the declaration
  };
  const Case cases[] = {
      {"deleted while consumed",
       [this](const std::string& queue, TcpRelay&) -> AssertionResult {
         // The broker cancels the consumer.
         if (!client_.DeleteQueue(queue)) return AssertionFailure() << client_.last_error();
         return AssertionSuccess();
       }},
      {"deleted while the agent is disconnected",
       [&](const std::string& queue, TcpRelay& relay) {
         return while_away(queue, relay, [&] { return bool(client_.DeleteQueue(queue)); });
       }},
      // The agent's declaration is refused until the other one goes; its
      // recovery goes on meanwhile.
      {"declared by another with other flags while the agent is disconnected, then deleted",
       [&](const std::string& queue, TcpRelay& relay) -> AssertionResult {
         auto redeclared = while_away(queue, relay, [&] {
           return client_.DeleteQueue(queue) && client_.DeclareQueue(queue);  // not durable
         });
         if (!redeclared) return redeclared;
         if (!Logged(kRefused, kRecovery)) {
           return AssertionFailure() << "the agent's declaration was not refused";
         }
         if (!client_.DeleteQueue(queue)) return AssertionFailure() << client_.last_error();
         return AssertionSuccess();
       },
       kRefused},
      // Refused at several pauses: still logged once (not as a loss at
      // every reopen).
      {"declared as a quorum queue while the agent is disconnected, then deleted",
       [&](const std::string& queue, TcpRelay& relay) -> AssertionResult {
         auto redeclared = while_away(queue, relay, [&] {
           return client_.DeleteQueue(queue) &&
                  client_.DeclareQueue(
                      queue,
                      {.durable = true, .arguments = {{"x-queue-type", std::string("quorum")}}});
         });
         if (!redeclared) return redeclared;
         if (!Logged(kRefused, kRecovery)) {
           return AssertionFailure() << "the agent's declaration was not refused";
         }
         std::this_thread::sleep_for(8 * options_.retry_pause);
         if (!client_.DeleteQueue(queue)) return AssertionFailure() << client_.last_error();
         return AssertionSuccess();
       },
       kRefused},
  };
  // A case that fails ends there, and the next one still runs.
  auto check = [this](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::size_t from = log_.records().size();
    TcpRelay relay("127.0.0.1", Broker()->amqp_port);
    const std::string queue =
        StartService(Action, Broker()->UrlFor("amqp", "127.0.0.1", relay.port()));
    ASSERT_TRUE(Consumed(queue, 10s));
    ASSERT_TRUE(c.remove(queue, relay));
    ASSERT_TRUE(Consumed(queue, kRecovery)) << "not declared again";
    EXPECT_TRUE(client_.DeclareQueue(
        queue, {.durable = true, .arguments = {{"x-queue-type", std::string("classic")}}}))
        << "declared otherwise than before";
    Request(queue, "version", c.name);
    auto reply = Reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, version);
    EXPECT_EQ(reply->correlation_id, c.name);
    if (c.logged_once != nullptr) {
      EXPECT_EQ(CountLoggedSince(from, c.logged_once), 1) << log_.records();
    }
    services_.clear();  // before its relay goes
  };
  for (const auto& c : cases) check(c);
}

// A request whose handler ran while the connection was lost comes again,
// flagged as redelivered: it is answered from the journal, not run again
// (a second receipt, a second drawer opening).
TEST_F(ServeTest, AHandlerHeldAcrossTwoConnectionLossesRunsOnce) {
  std::atomic<int> calls{0};
  std::latch release(1);
  auto held = [&](const std::string&) -> std::pair<std::string, support::Status> {
    ++calls;
    release.wait();
    return {"printed", {}};
  };
  const std::string queue = StartService(held);
  Request(queue, "receipt", "receipt-1");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return calls.load() == 1; }, 10s));
  const int own[] = {client_.LocalPort()};
  for (int loss = 0; loss < 2; ++loss) {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !AgentConnections().empty(); }, kRecovery));
    ASSERT_TRUE(testing_support::CloseConnections("test", own));
  }
  release.count_down();
  // The reply may come twice (once from the handler, once from the journal
  // for the redelivery); the receipt is printed once.
  auto reply = Reply(kRecovery);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "printed");
  EXPECT_EQ(reply->correlation_id, "receipt-1");
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        auto counts = client_.QueueCounts(queue);
        return counts && counts->messages == 0;
      },
      kRecovery));
  while (auto again = Reply(2s)) EXPECT_EQ(again->body, "printed");
  EXPECT_EQ(calls.load(), 1);
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 0u) << "acknowledged";
}

// A receipt printer whose spooler queue is `printer`'s ("<vendor>-<product>"),
// spooling in `spool`.
peripheral::Peripheral PrinterRecord(const testing_support::CapturePrinter& printer,
                                     const testing_support::TempDir& spool) {
  const std::string& name = printer.name();
  peripheral::Peripheral record;
  record.SetDeviceLP(17, name.substr(0, name.find('-')), name.substr(name.find('-') + 1), "");
  record.SpoolDirectory = spool.path().string();
  return record;
}

// The same with a real print through the spooler into a capture printer:
// the receipt comes out once.
TEST_F(ServeTest, APrintWhoseConnectionIsKilledWhileItPrintsComesOutOnce) {
  KELBIX_REQUIRE_ROOT();
  auto spooler = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(spooler) << spooler.error().message;
  auto printer = (*spooler)->AddPrinter();
  ASSERT_TRUE(printer) << printer.error().message;
  testing_support::TempDir spool;
  const peripheral::Peripheral record = PrinterRecord(**printer, spool);
  std::latch printed(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  auto print = [&](const std::string& payload) {
    ++calls;
    auto result = record.Print(payload);
    printed.count_down();
    release.wait();
    return result;
  };
  const std::string queue = StartService(print);
  Request(queue, "receipt 1\n", "receipt-1");
  printed.wait();
  const int own[] = {client_.LocalPort()};
  for (int loss = 0; loss < 2; ++loss) {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !AgentConnections().empty(); }, kRecovery));
    ASSERT_TRUE(testing_support::CloseConnections("test", own));
  }
  release.count_down();
  ASSERT_TRUE(Reply(kRecovery));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        auto counts = client_.QueueCounts(queue);
        return counts && counts->messages == 0;
      },
      kRecovery));
  while (Reply(2s)) {
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE((*printer)->WaitUntilIdle(20s));
  EXPECT_EQ((*printer)->Jobs(), std::vector<std::string>{"receipt 1\n"});
}

// The agent killed after the spooler took a receipt but before it could
// journal it: the request comes again, redelivered, to a service whose
// journal knows nothing of it. Its job at the spooler says it came out:
// "OK", journalled, nothing printed. A redelivered request the spooler has
// no job of is printed, once.
TEST_F(ServeTest, ARedeliveredPrintWhoseJobTheSpoolerHasIsAnsweredOkAndNotPrintedAgain) {
  KELBIX_REQUIRE_ROOT();
  auto spooler = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(spooler) << spooler.error().message;
  auto printer = (*spooler)->AddPrinter();
  ASSERT_TRUE(printer) << printer.error().message;
  testing_support::TempDir spool;
  const peripheral::Peripheral record = PrinterRecord(**printer, spool);
  const auto serve = [&](const std::string& body, const RequestIdentity& identity) {
    return record.Action(body, identity);
  };
  const auto key = [&](const std::string& id, const std::string& body) {
    return JournalKey(std::nullopt, id, reply_queue_, body);
  };
  const std::string queue = StartService(serve);
  services_.clear();  // the agent goes away

  // What the killed run did: the job handed over with the request's uuid.
  ASSERT_EQ(
      record.Print("receipt 1", {JobUuid(record.GetQueue(), key("receipt-1", "receipt 1"))}).first,
      "OK");
  for (const auto& [id, body] : {std::pair<std::string, std::string>{"receipt-1", "receipt 1"},
                                 {"receipt-2", "receipt 2"}}) {
    Request(queue, body, id);
    ASSERT_TRUE(client_.TakeAndGiveBack(queue));
    ServeQueue(queue, serve);
    auto reply = Reply(kRecovery);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->body, "OK") << id;
    EXPECT_EQ(reply->correlation_id, id);
    services_.clear();
  }
  EXPECT_TRUE((*printer)->WaitUntilIdle(20s));
  EXPECT_EQ((*printer)->Jobs(), (std::vector<std::string>{"receipt 1", "receipt 2"}));
  EXPECT_EQ(log_.Count("not repeated"), 1) << log_.records();
  const std::string journal =
      testing_support::ReadFile(journal_dir_ / RequestJournal::FileName(queue));
  EXPECT_NE(journal.find("receipt-1"), std::string::npos) << "answered, so journalled";
}

// A spooler that takes the connection and never answers holds a printer's
// queue only until the print's time limit: the print is answered "ERROR"
// and the status request behind it is answered too, the spooler's part
// given up within its own bound. The hung spooler lets go after 30 s, so
// that without the limits the replies are missed rather than the test hung.
TEST_F(ServeTest, AHungSpoolerHoldsThePrintersQueueOnlyUntilThePrintTimeout) {
  auto hung = testing_support::SilentServer::Start(30s);
  ASSERT_TRUE(hung) << hung.error().message;
  const testing_support::ScopedEnv server("CUPS_SERVER", (*hung)->address());
  peripheral::Peripheral record;
  record.SetDeviceLP(17, "04b8", "0e15", "");
  testing_support::TempDir spool;
  record.SpoolDirectory = spool.path().string();
  record.PrintTimeout = 1s;
  const std::string queue =
      StartService([&](const std::string& request) { return record.Action(request); },
                   Broker()->amqp_url, [&] { return record.PrinterStatus(); });
  ASSERT_TRUE(client_.Publish(queue, "receipt",
                              PublishOptions{reply_queue_, "receipt-1", {}, {}, std::nullopt}));
  ASSERT_TRUE(
      client_.Publish(queue, "", PublishOptions{reply_queue_, "status-1", {}, {}, "status"}));

  auto printed = Reply();
  ASSERT_TRUE(printed) << "the print was not answered";
  EXPECT_EQ(printed->correlation_id, "receipt-1");
  EXPECT_EQ(printed->body, "ERROR");
  auto status = Reply();
  ASSERT_TRUE(status) << "the status request was not answered";
  EXPECT_EQ(status->correlation_id, "status-1");
  // No such printer on this machine's bus; the spooler told nothing.
  EXPECT_EQ(status->body, R"({"state":"unplugged","online":false,"jobs":null,"spooler":null})");
  EXPECT_FALSE((*hung)->GaveUp());
}

// A requester whose correlation ids repeat (a counter that starts again):
// a new request that comes redelivered must run, not get the reply of an
// older request that had the same id.
TEST_F(ServeTest, ARedeliveredRequestIsNotTakenForAnOlderOneWithTheSameCorrelationId) {
  std::mutex mutex;
  std::vector<std::string> handled;
  auto print = [&](const std::string& body) -> std::pair<std::string, support::Status> {
    std::lock_guard lock(mutex);
    handled.push_back(body);
    return {"printed " + body, {}};
  };
  const std::string queue = StartService(print);
  Request(queue, "receipt A", "1");
  auto first = Reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "printed receipt A");

  services_.clear();  // the agent goes away; "receipt B" comes back redelivered
  Request(queue, "receipt B", "1");
  ASSERT_TRUE(client_.TakeAndGiveBack(queue));
  ServeQueue(queue, print);
  auto second = Reply(kRecovery);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "printed receipt B");
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"receipt A", "receipt B"}));
}

// Replies go out mandatory on a confirming channel. One whose reply queue is
// gone comes back from the broker: its queue is named in the log once, and
// the request is acknowledged all the same (its requester is gone), so the
// queue goes on to the next request. A request that asks for no reply gets
// its reply dropped without a word.
TEST_F(ServeTest, RepliesToAQueueThatIsGoneAreLoggedOncePerQueueAndTheirRequestsAcknowledged) {
  const std::string queue = StartService(Action);
  const std::string gone = queue + "-requester-gone";
  for (const std::string id : {"a", "b"}) {
    ASSERT_TRUE(client_.Publish(queue, "version", PublishOptions{gone, id, {}, {}, {}}));
  }
  ASSERT_TRUE(client_.Publish(queue, "version"));
  Request(queue, "version", "c");
  auto reply = Reply();
  ASSERT_TRUE(reply) << "the queue went on past the returned replies";
  EXPECT_EQ(reply->correlation_id, "c");
  EXPECT_EQ(
      CountLoggedSince(0, "Reply returned by the broker, its request acknowledged: no queue \"" +
                              gone + "\" (312 NO_ROUTE)\n"),
      1)
      << log_.records();
  EXPECT_EQ(CountLoggedSince(0, "Reply returned"), 1) << "nothing for the request without reply-to";
  services_.clear();  // a request not acknowledged would be ready again now
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 0u);
}

// A reply the broker refuses (basic.nack; here its reply queue is full and
// rejects what is published to it) leaves its request unacknowledged: the
// request is handed back a pause later and comes again, answered from the
// journal without running the handler again, until a reply is taken; only
// then is the request acknowledged.
TEST_F(ServeTest, ARefusedReplyBringsItsRequestBackAnsweredFromTheJournalUntilOneIsTaken) {
  std::atomic<int> calls{0};
  const std::string queue = StartService([&](const std::string&) -> ActionReply {
    ++calls;
    return {"printed", {}};
  });
  const std::string replies = queue + "-replies";
  queues_.push_back(replies);
  ASSERT_TRUE(client_.DeclareQueue(replies,
                                   {.arguments = {{"x-max-length", std::int64_t{0}},
                                                  {"x-overflow", std::string("reject-publish")}}}));
  // Confirms hold on the channel the agent reopens after a loss as well.
  const int own[] = {client_.LocalPort()};
  ASSERT_TRUE(testing_support::CloseConnections("test", own));
  ASSERT_TRUE(Logged("Broker connection restored", kRecovery));
  ASSERT_TRUE(Consumed(queue, kRecovery));
  ASSERT_TRUE(client_.Publish(queue, "receipt", PublishOptions{replies, "r-1", {}, {}, {}}));
  // Refused at least twice: the second time to a request redelivered.
  const std::string refused = "Broker refused a reply (basic.nack)";
  ASSERT_TRUE(Logged(refused, kRecovery));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        auto counts = client_.QueueCounts(queue);
        return counts && counts->messages == 0;  // delivered again, unacknowledged
      },
      kRecovery));
  std::this_thread::sleep_for(3 * kShortPause);
  EXPECT_EQ(CountLoggedSince(0, refused), 1) << "logged once while it lasts";

  // The requester's queue takes replies again.
  ASSERT_TRUE(client_.DeleteQueue(replies));
  ASSERT_TRUE(client_.DeclareQueue(replies));
  auto reply = client_.Receive(replies, kRecovery);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "printed");
  EXPECT_EQ(reply->correlation_id, "r-1");
  EXPECT_EQ(calls.load(), 1) << "the redeliveries were answered from the journal";
  services_.clear();
  auto counts = client_.QueueCounts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 0u) << "acknowledged once a reply was taken";
}

// The deployment's queue type: exactly "classic" or "quorum"; anything else
// ends the start with an error that quotes it.
TEST(QueueTypeSettingTest, ValuesAndRefusals) {
  struct Case {
    std::optional<std::string> value;
    std::optional<QueueType> type;  // none when refused
  };
  const Case cases[] = {
      {std::nullopt, QueueType::kClassic},
      {"classic", QueueType::kClassic},
      {"quorum", QueueType::kQuorum},
      {"", std::nullopt},
      {"Quorum", std::nullopt},
      {"quorum ", std::nullopt},
      {" classic", std::nullopt},
      {"stream", std::nullopt},
      {"x-queue-type=quorum", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      return name == "KELBIX_QUEUE_TYPE" ? c.value : std::nullopt;
    };
    const std::string shown = c.value.value_or("(unset)");
    const auto type = QueueTypeSetting(lookup);
    if (c.type) {
      ASSERT_TRUE(type) << shown << ": " << type.error().message;
      EXPECT_EQ(*type, *c.type) << shown;
    } else {
      ASSERT_FALSE(type) << shown;
      EXPECT_EQ(type.error().message, "assigning KELBIX_QUEUE_TYPE to a queue type: '" + *c.value +
                                          "' is neither \"classic\" nor \"quorum\"")
          << shown;
    }
  }
}

TEST_F(ServeTest, ABoxSetToQuorumServesAQuorumQueueWithASingleActiveConsumer) {
  options_.queue_type = QueueType::kQuorum;
  const std::string queue = StartService(Action);
  auto listed = testing_support::FindQueue(queue);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_TRUE(*listed) << "no queue " << queue;
  EXPECT_EQ((*listed)->type, "quorum");
  EXPECT_NE((*listed)->arguments.find("{\"x-single-active-consumer\",true}"), std::string::npos)
      << (*listed)->arguments;
  Request(queue, "version", "quorum-1");
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, version);
  EXPECT_EQ(reply->correlation_id, "quorum-1");
}

// The box's node hangs: the broker keeps the box's old consumer, with the
// request it was running, until it notices, while the box has redialled
// another node. An exclusive consume of a queue without a single active
// consumer would be refused until then; with one, the new consume is taken
// at once, waits its turn and gets the held request as soon as the old one
// goes. The old box is served through a relay that goes silent, as a hung
// node does.
TEST_F(ServeTest, AQuorumQueueHeldByAHungConsumerIsServedOnceThatOneGoes) {
  options_.queue_type = QueueType::kQuorum;
  std::latch release(1);
  std::atomic<int> held{0};
  auto hung = [&](const std::string&) -> std::pair<std::string, support::Status> {
    ++held;
    release.wait();
    return {"too late", {}};
  };
  testing_support::TcpRelay relay("127.0.0.1", Broker()->amqp_port);
  const std::string queue = StartService(hung, Broker()->UrlFor("amqp", "127.0.0.1", relay.port()));
  Request(queue, "version", "held");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return held.load() == 1; }, 10s));
  relay.GoSilent();
  ServeQueue(queue, Action);
  auto consumers = [&] {
    auto listed = testing_support::ListConsumers(queue);
    return listed ? *listed : std::vector<testing_support::BrokerConsumer>{};
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return consumers().size() == 2; }, 10s, 100ms))
      << "the new consume was not taken beside the old one\n"
      << log_.records();
  EXPECT_EQ(std::ranges::count_if(consumers(), [](const auto& c) { return c.active; }), 1)
      << "one consumer at a time";
  relay.CloseAll();  // the broker drops the old consumer; its redials are held
  auto reply = Reply(kRecovery);
  ASSERT_TRUE(reply) << log_.records();
  EXPECT_EQ(reply->correlation_id, "held");
  EXPECT_EQ(reply->body, version);
  const auto left = consumers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().active);
  release.count_down();
  services_.clear();  // before its relay goes
}

// The cloud or an earlier setting made the queue a quorum queue and this box
// still declares it classic: refused at every attempt. Logged once, with
// what to do, and served as soon as the queue or the setting is mended.
TEST_F(ServeTest, AClassicBoxAgainstAQuorumQueueSaysWhatToDoOnceAndServesOnceMended) {
  using ::testing::AssertionFailure;
  using ::testing::AssertionResult;
  using ::testing::AssertionSuccess;
  const std::string guidance =
      "; the queue exists with other arguments: set KELBIX_QUEUE_TYPE to the queue's type "
      "(\"classic\" or \"quorum\"";
  struct Case {
    const char* name;
    // Mends the refusal; the classic service runs in services_.
    std::function<AssertionResult(const std::string& queue)> mend;
    const char* type;  // of the queue served afterwards
  };
  const Case cases[] = {
      {"the queue deleted",
       [this](const std::string& queue) -> AssertionResult {
         if (!client_.DeleteQueue(queue)) return AssertionFailure() << client_.last_error();
         return AssertionSuccess();
       },
       "classic"},
      {"the box set to quorum and restarted",
       [this](const std::string& queue) -> AssertionResult {
         services_.clear();
         options_.queue_type = QueueType::kQuorum;
         ServeQueue(queue, Action);
         return AssertionSuccess();
       },
       "quorum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = log_.records().size();
    auto count = [&](std::string_view text) { return CountLoggedSince(from, text); };
    options_.queue_type = QueueType::kClassic;
    const std::string queue = DeclareQuorumQueue();
    ASSERT_FALSE(queue.empty()) << client_.last_error();
    services_.emplace_back([queue, options = Options()](std::stop_token stop) {
      Serve(Broker()->amqp_url, queue, Action, options, stop);
    });
    ASSERT_TRUE(Logged("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED"))
        << log_.records();
    // Refused again at several more pauses.
    std::this_thread::sleep_for(8 * options_.retry_pause);
    EXPECT_EQ(count("Exception (406)"), 1) << log_.records();
    EXPECT_EQ(count(guidance), 1) << log_.records();
    EXPECT_EQ(count("Broker channel"), 0) << "no loss of the agent's own\n" << log_.records();
    ASSERT_TRUE(c.mend(queue));
    ASSERT_TRUE(Logged("Open queue: " + queue + "\n", kRecovery)) << log_.records();
    auto listed = testing_support::FindQueue(queue);
    ASSERT_TRUE(listed && *listed) << log_.records();
    EXPECT_EQ((*listed)->type, c.type);
    Request(queue, "version", c.name);
    auto reply = Reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->correlation_id, c.name);
    EXPECT_EQ(reply->body, version);
    services_.clear();
  }
}

TEST(MainQueue, NameIsTheDecimalIdAndMain) {
  Config config;
  for (auto [id, name] :
       {std::pair<apispec::KelbixId, const char*>{42, "42-main"}, {0, "0-main"}, {-7, "-7-main"}}) {
    config.KelbixId = id;
    EXPECT_EQ(GetQueue(config), name);
  }
}

// A request typed "status" asks without acting: the status handler answers
// it in JSON, it is kept out of the journal, and only the type counts, not
// the body. Where there is no state to tell, it is an ordinary request.
TEST_F(ServeTest, RequestsTypedStatusAreAnsweredByTheStatusHandler) {
  std::atomic<bool> has_state = true;
  std::atomic<int> asked = 0;
  std::mutex mutex;
  std::vector<std::string> acted;
  const std::string queue = StartService(
      [&](const std::string& request) {
        std::lock_guard lock(mutex);
        acted.push_back(request);
        return std::pair<std::string, support::Status>{"OK", {}};
      },
      Broker()->amqp_url,
      [&]() -> std::optional<std::string> {
        ++asked;
        if (!has_state) return std::nullopt;
        return R"({"state":"ready"})";
      });
  const auto send = [&](const std::string& body, const std::string& id,
                        std::optional<std::string> type) {
    ASSERT_TRUE(client_.Publish(queue, body, PublishOptions{reply_queue_, id, {}, {}, type}, id));
  };

  send("status", "query-1", "status");
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"state":"ready"})");
  EXPECT_EQ(reply->content_type, "application/json");
  EXPECT_EQ(reply->correlation_id, "query-1");

  for (const auto& [id, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"untyped", std::nullopt}, {"other-type", "print"}, {"capital", "Status"}}) {
    send("status", id, type);
    reply = Reply();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->body, "OK") << id << ": printed like any request";
    EXPECT_EQ(reply->content_type, "text/plain") << id;
  }

  has_state = false;
  send("open", "no-state", "status");
  reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(reply->content_type, "text/plain");

  EXPECT_EQ(asked, 2);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(acted, (std::vector<std::string>{"status", "status", "status", "open"}));
  }
  const std::string journal =
      testing_support::ReadFile(journal_dir_ / RequestJournal::FileName(queue));
  EXPECT_EQ(journal.find("query-1"), std::string::npos) << "a status request is not journalled";
  EXPECT_NE(journal.find("untyped"), std::string::npos);
}

// The main queue has no state to tell: a typed request is a request.
TEST_F(ServeTest, TheMainQueueAnswersTypedRequestsByTheirBody) {
  const std::string queue = StartService(Action);
  ASSERT_TRUE(
      client_.Publish(queue, "version", PublishOptions{reply_queue_, "v", {}, {}, "status"}));
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");
  EXPECT_EQ(reply->content_type, "text/plain");
}

}  // namespace
}  // namespace kelbix
