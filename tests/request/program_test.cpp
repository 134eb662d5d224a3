// Runs the built kelbix-request against the test broker, with a thread of
// the test playing the agent's side of the queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "request/command_line.hpp"
#include "testing/broker.hpp"
#include "testing/process.hpp"
#include "testing/relay.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::AmqpTestClient;
using testing_support::Message;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

const std::string kBinary = KELBIX_REQUEST_BINARY;

std::string NewQueueName() {
  static int count = 0;
  return "kelbix-request-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

ProcessResult RunRequest(const std::string& url, const std::string& queue, const std::string& body,
                         const std::string& timeout = "10") {
  ProcessOptions options;
  options.program = kBinary;
  options.args = {"--url", url, "--queue", queue, "--body", body, "--timeout", timeout};
  return testing_support::RunProcess(options);
}

struct Reply {
  std::string body;
  std::optional<std::string> correlation_id;
};

// The agent's side of a queue: each request is answered on its reply-to
// queue with the replies `answer` makes of it, in order. The thread owns its
// client from the start on and looks at the stop flag at least every 100 ms,
// so the fixture always ends.
class FakeAgent {
 public:
  using Answer = std::function<std::vector<Reply>(const Message&)>;

  FakeAgent(std::string queue, Answer answer) : queue_(std::move(queue)) {
    auto connected = client_.Connect(testing_support::Broker()->amqp_url);
    if (connected) connected = client_.DeclareQueue(queue_);
    ready_ = connected.has_value();
    EXPECT_TRUE(connected) << connected.error().message;
    if (ready_) thread_ = std::thread([this, answer = std::move(answer)] { Serve(answer); });
  }
  ~FakeAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_.connected()) (void)client_.DeleteQueue(queue_);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool ready() const { return ready_; }
  std::vector<Message> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve(const Answer& answer) {
    while (!stop_) {
      auto request = client_.Receive(queue_, 100ms);
      if (!request) {
        if (!client_.connected()) return;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      for (const Reply& reply : answer(*request)) {
        testing_support::PublishOptions options;
        options.correlation_id = reply.correlation_id;
        auto sent = client_.Publish(request->reply_to.value_or(""), reply.body, options);
        EXPECT_TRUE(sent) << sent.error().message;
      }
    }
  }

  const std::string queue_;
  AmqpTestClient client_;
  bool ready_ = false;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<Message> requests_;
  std::thread thread_;
};

class RequestProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    url_ = testing_support::Broker()->amqp_url;
  }
  std::string url_;
};

// Replies that are not ours come first: another correlation id, none at
// all. Only the one with the request's id is printed, byte for byte.
TEST_F(RequestProgramTest, PrintsExactlyTheReplyWithItsCorrelationId) {
  const std::string queue = NewQueueName();
  FakeAgent agent(queue, [](const Message& request) {
    return std::vector<Reply>{{"stale", "not-yours"},
                              {"anonymous", std::nullopt},
                              {"answer to: " + request.body, request.correlation_id}};
  });
  ASSERT_TRUE(agent.ready());
  const std::vector<std::string> bodies = {"version",
                                           "Sm\xC3\xB8rrebr\xC3\xB8"
                                           "d\n\x1b@\n",
                                           ""};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    ProcessResult result = RunRequest(url_, queue, body);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "answer to: " + body);
    EXPECT_EQ(result.err, "");
  }

  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), bodies.size());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Message& request = requests[i];
    EXPECT_EQ(request.body, bodies[i]);
    EXPECT_EQ(request.exchange, "");
    EXPECT_EQ(request.routing_key, queue);
    EXPECT_TRUE(request.reply_to && request.reply_to->starts_with("amq.gen-"));
    ASSERT_TRUE(request.correlation_id);
    EXPECT_EQ(request.correlation_id->size(), 32u);
    ids.push_back(*request.correlation_id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "correlation ids repeat";
}

// An empty reply is a reply: the agent gives one for a request it cannot
// carry out, and that must not look like a timeout.
TEST_F(RequestProgramTest, AnEmptyReplyIsPrintedAsNothingWithStatusZero) {
  const std::string queue = NewQueueName();
  FakeAgent agent(queue, [](const Message& request) {
    return std::vector<Reply>{{"", request.correlation_id}};
  });
  ASSERT_TRUE(agent.ready());
  ProcessResult result = RunRequest(url_, queue, "open");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(RequestProgramTest, NoReplyInTimeEndsItWithStatusOne) {
  // A queue that nobody consumes: the request waits there.
  const std::string queue = NewQueueName();
  AmqpTestClient owner;
  ASSERT_TRUE(owner.Connect(url_));
  ASSERT_TRUE(owner.DeclareQueue(queue));
  ProcessResult result = RunRequest(url_, queue, "version", "0.5");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kelbix-request: no reply from \"" + queue + "\" within 0.5 s\n");
  auto counts = owner.QueueCounts(queue);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->messages, 1u);
  EXPECT_TRUE(owner.DeleteQueue(queue));
}

struct FailureCase {
  const char* name;
  std::string url;
  std::string queue;
  std::string err;  // how the complaint starts
};

TEST_F(RequestProgramTest, FailuresEndItWithStatusOneAndNeverShowThePassword) {
  const auto* broker = testing_support::Broker();
  int closed_port = 0;
  {
    // A port that was just free: nothing listens there now.
    auto listener = testing_support::ListenOnLoopback("probe", closed_port);
    ASSERT_TRUE(listener) << listener.error().message;
  }
  const std::string wrong_password = "wrong-pw-" + std::to_string(::getpid());
  const std::string amqp_port = std::to_string(broker->amqp_port);
  const std::string missing_queue = NewQueueName();
  const FailureCase cases[] = {
      {"no queue of that name", url_, missing_queue,
       "kelbix-request: no queue named \"" + missing_queue + "\": nobody serves it\n"},
      {"wrong password", "amqp://kelbix:" + wrong_password + "@127.0.0.1:" + amqp_port + "/", "q",
       "kelbix-request: login"},
      {"unknown vhost", url_ + "no-such-vhost", "q", "kelbix-request: login"},
      {"nothing listens",
       "amqp://kelbix:" + broker->password + "@127.0.0.1:" + std::to_string(closed_port) + "/", "q",
       "kelbix-request: dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": "},
      {"not an AMQP URI", "http://kelbix:" + broker->password + "@127.0.0.1/", "q",
       "kelbix-request: AMQP scheme must be either 'amqp://' or 'amqps://'\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = RunRequest(c.url, c.queue, "version", "5");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n") && result.err.find('\n') == result.err.size() - 1)
        << result.err;
    EXPECT_EQ(result.err.find(broker->password), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(wrong_password), std::string::npos) << result.err;
  }
}

TEST(RequestProgramCommandLineTest, ABadCommandLineEndsItWithStatusTwo) {
  ProcessOptions options;
  options.program = kBinary;
  options.args = {"--url", "amqp://kelbix:s3cret@127.0.0.1/", "--queue", "q"};
  ProcessResult result = testing_support::RunProcess(options);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kelbix-request: --body is required\n\n" + request::Usage());
}

}  // namespace
