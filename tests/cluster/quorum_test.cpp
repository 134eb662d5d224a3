// The queue service with quorum queues on the cluster: a node going away
// (the queue's leader's, the agent's own) or hanging costs the agent a
// reconnection to another node, and no request is lost or answered twice.
// The requester is a plain client on a node the next fault spares; the
// requests are numbered, their correlation id is the number.
#include <algorithm>
#include <latch>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "cluster/cluster_fixture.hpp"
#include "kelbix/serve.hpp"
#include "testing/broker.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace cluster_test {
namespace {

using namespace std::chrono_literals;
using testing_support::AmqpTestClient;
using testing_support::PublishOptions;

// Bounds a batch of requests through a fault: the agent's heartbeat
// (2 s, so lost within about 4 s), its redial and the broker's giving up
// on the old consumer (net_ticktime 10 s in cluster.sh) fit well within it.
constexpr auto kBatchLimit = 90s;

class ClusterQuorumTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::mt19937 rng(std::random_device{}());
    queue_ = "cluster-" + std::to_string(rng()) + "-main";
  }

  void TearDown() override {
    service_ = {};  // stops and joins the agent
    if (!queue_.empty() && requester_.connected()) (void)requester_.DeleteQueue(queue_);
  }

  void StartAgent() {
    kelbix::ServeOptions options;
    options.queue_type = kelbix::QueueType::kQuorum;
    options.journal_directory = journal_.path();
    options.retry_pause = 500ms;
    options.dial.heartbeat = 2s;
    options.dial.endpoint_timeout = 1s;
    options.dial.retry_pause = 500ms;
    options.dial.retry_jitter = 0;
    kelbix::ActionHandler action = [this](const std::string& body) {
      {
        std::lock_guard lock(mutex_);
        ++runs_[body];
      }
      if (hold_) hold_->wait();
      return kelbix::ActionReply{"answer to " + body, {}};
    };
    service_ = std::jthread([url = cluster().url, queue = queue_, action,
                             options](std::stop_token stop) {
      kelbix::Serve(url, queue, action, options, stop);
    });
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return log_.Count("Open queue: " + queue_ + "\n") > 0; }, 60s))
        << "the agent did not open its queue within 60 s:\n"
        << log_.records();
  }

  // The node the agent is connected to: the one its last redial reached
  // (always logged), or before any, that of the only connection not the
  // requester's.
  std::optional<int> AgentNode() const {
    if (auto redialled = LastNodeReached(log_.records())) return redialled;
    auto listed = testing_support::ListClusterConnections(requester_node_.value_or(0));
    if (!listed) return std::nullopt;
    std::optional<int> node;
    for (const auto& connection : *listed) {
      if (requester_.connected() && connection.peer_port == requester_.LocalPort()) continue;
      if (node) return std::nullopt;  // more than one
      node = connection.node;
    }
    return node;
  }

  // Moves the requester to a node other than those given, with a fresh
  // reply queue, unless it is on one already.
  void PlaceRequester(std::initializer_list<int> spare_these) {
    const auto avoided = [&](int node) {
      return std::ranges::find(spare_these, node) != spare_these.end();
    };
    if (requester_node_ && !avoided(*requester_node_) && requester_.connected()) return;
    for (int node = 0; node < size(); ++node) {
      if (avoided(node) || !testing_support::NodeAlive(node)) continue;
      ASSERT_TRUE(requester_.Connect(cluster().UrlOf(node))) << requester_.last_error();
      auto reply_queue = requester_.DeclareReplyQueue();
      ASSERT_TRUE(reply_queue) << requester_.last_error();
      reply_queue_ = *reply_queue;
      requester_node_ = node;
      return;
    }
    FAIL() << "no node left for the requester";
  }

  // The queue as the requester's node lists it.
  std::optional<testing_support::ClusterQueue> Queue() const {
    auto listed = testing_support::FindClusterQueue(queue_, requester_node_.value_or(0));
    return listed ? *listed : std::nullopt;
  }

  // Until the queue has a leader on a node other than `gone`, as the
  // requester's node sees it: publishing meanwhile is the requester's risk,
  // not the agent's.
  void AwaitLeaderOtherThan(int gone) {
    const bool elected = testing_support::WaitUntil(
        [&] {
          const auto queue = Queue();
          return queue && queue->leader && *queue->leader != gone;
        },
        60s, 250ms);
    ASSERT_TRUE(elected) << "the queue had no leader but node " << gone << " within 60 s";
  }

  // Until the queue holds no message, not even one whose acknowledgement is
  // still on its way after its reply: a fault then finds nothing in flight,
  // and a request answered twice is the agent's doing.
  void AwaitAllAcknowledged() {
    const bool settled = testing_support::WaitUntil(
        [&] {
          const auto queue = Queue();
          return queue && queue->messages == 0;
        },
        30s, 250ms);
    ASSERT_TRUE(settled) << "the queue still held messages 30 s after their replies";
  }

  // Sends requests [from, to) and waits until each one's reply came.
  void RequestAndCollect(int from, int to) {
    for (int n = from; n < to; ++n) {
      ASSERT_TRUE(requester_.Publish(queue_, "request " + std::to_string(n),
                                     PublishOptions{reply_queue_, std::to_string(n), {}, {}, {}}))
          << requester_.last_error();
    }
    const auto deadline = std::chrono::steady_clock::now() + kBatchLimit;
    const auto missing = [&] {
      for (int n = from; n < to; ++n) {
        if (!replies_.contains(std::to_string(n))) return true;
      }
      return false;
    };
    while (missing() && std::chrono::steady_clock::now() < deadline) {
      auto reply = requester_.Receive(
          reply_queue_, std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
      if (!reply) break;
      const std::string id = reply->correlation_id.value_or("none");
      ++replies_[id];
      EXPECT_EQ(reply->body, "answer to request " + id);
    }
    ASSERT_FALSE(missing()) << "requests " << from << "-" << to - 1 << " not all answered within "
                            << kBatchLimit.count() << " s (" << requester_.last_error() << "):\n"
                            << log_.records();
  }

  // Every request in [0, count) answered once, and its handler run once:
  // each batch was answered before the next fault, so none was in flight.
  void ExpectEachAnsweredOnce(int count) {
    while (auto late = requester_.Receive(reply_queue_, 1s)) {
      ++replies_[late->correlation_id.value_or("none")];
    }
    std::lock_guard lock(mutex_);
    for (int n = 0; n < count; ++n) {
      EXPECT_EQ(replies_[std::to_string(n)], 1) << "replies to request " << n;
      EXPECT_EQ(runs_["request " + std::to_string(n)], 1) << "runs of request " << n;
    }
    EXPECT_EQ(replies_.size(), static_cast<std::size_t>(count)) << "replies to nothing sent";
  }

  testing_support::LogCapture log_;
  testing_support::TempDir journal_;
  AmqpTestClient requester_;
  std::optional<int> requester_node_;
  std::string reply_queue_;
  std::string queue_;
  std::map<std::string, int> replies_;  // by correlation id
  std::mutex mutex_;
  std::map<std::string, int> runs_;  // of the handler, by body
  // When set before StartAgent(), each request's handler waits for it.
  std::unique_ptr<std::latch> hold_;
  std::jthread service_;
};

TEST_F(ClusterQuorumTest, ServedOnWhenTheLeadersNodeAndThenTheAgentsNodeAreKilled) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto first_node = AgentNode();
  ASSERT_TRUE(first_node) << log_.records();
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({*first_node}));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(0, 10));

  ASSERT_NO_FATAL_FAILURE(AwaitAllAcknowledged());
  const auto listed = Queue();
  ASSERT_TRUE(listed && listed->leader) << "the quorum queue has no leader";
  const int leader = *listed->leader;
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({leader}));
  ASSERT_TRUE(testing_support::Kill(leader));
  ASSERT_NO_FATAL_FAILURE(AwaitLeaderOtherThan(leader));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(10, 20));

  auto restarted = testing_support::Restart(leader);
  ASSERT_TRUE(restarted) << restarted.error().message;
  auto whole = testing_support::AwaitWhole();
  ASSERT_TRUE(whole) << whole.error().message;

  const auto agent_node = AgentNode();
  ASSERT_TRUE(agent_node);
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({*agent_node}));
  ASSERT_NO_FATAL_FAILURE(AwaitAllAcknowledged());
  const int reached_before = log_.Count(kReached);
  ASSERT_TRUE(testing_support::Kill(*agent_node));
  ASSERT_NO_FATAL_FAILURE(AwaitLeaderOtherThan(*agent_node));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(20, 30));
  EXPECT_GT(log_.Count(kReached), reached_before) << "the agent did not dial again";
  EXPECT_NE(AgentNode(), agent_node) << "the agent is on the killed node";
  ExpectEachAnsweredOnce(30);
}

// The agent's node hangs: its heartbeat gives the connection up, it dials
// another node and consumes there beside its old consumer, which the hung
// node still holds; the queue is handed to the new one once the others give
// up on that node, long before it is thawed.
TEST_F(ClusterQuorumTest, ServedAgainWhileTheAgentsNodeIsFrozen) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const auto frozen = AgentNode();
  ASSERT_TRUE(frozen) << log_.records();
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({*frozen}));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(0, 5));
  ASSERT_NO_FATAL_FAILURE(AwaitAllAcknowledged());

  ASSERT_TRUE(testing_support::Freeze(*frozen));
  ASSERT_NO_FATAL_FAILURE(AwaitLeaderOtherThan(*frozen));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(5, 10));
  EXPECT_TRUE(testing_support::NodeAlive(*frozen));
  EXPECT_NE(AgentNode(), frozen) << "served through the frozen node?";
  ExpectEachAnsweredOnce(10);
}

// Sets every node's memory high watermark to `fraction` of its memory: 0
// raises the memory alarm, and the broker blocks every connection that
// publishes until it is lowered again. Put back to the default when it goes.
class MemoryAlarm {
 public:
  explicit MemoryAlarm(int nodes) : nodes_(nodes) { Set("0"); }
  ~MemoryAlarm() { Set("0.4"); }
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;
  void Clear() { Set("0.4"); }

 private:
  void Set(const std::string& fraction) {
    for (int node = 0; node < nodes_; ++node) {
      const auto set = testing_support::ClusterCtl(node, {"set_vm_memory_high_watermark", fraction});
      EXPECT_EQ(set.exit_status, 0) << set.err;
    }
  }
  int nodes_;
};

// A broker low on memory blocks the agent's connection as its reply goes
// out: the block is logged with the broker's reason, the reply waits in the
// connection (no failure, no second run, the connection kept through
// heartbeats), and once the alarm clears it arrives and the request is
// acknowledged.
TEST_F(ClusterQuorumTest, ABlockedConnectionsReplyWaitsAndArrivesOnceUnblocked) {
  hold_ = std::make_unique<std::latch>(1);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({}));
  ASSERT_TRUE(requester_.Publish(queue_, "request 0", PublishOptions{reply_queue_, "0", {}, {}, {}}));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return runs_["request 0"] == 1;
      },
      30s))
      << "the request did not reach the handler within 30 s";
  {
    MemoryAlarm alarm(size());
    hold_->count_down();
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return log_.Count("Broker connection blocked: low on memory\n") == 1; }, 30s))
        << "no block logged within 30 s:\n"
        << log_.records();
    // Several heartbeat intervals (2 s) blocked.
    EXPECT_FALSE(requester_.Receive(reply_queue_, 8s)) << "a reply while blocked";
    alarm.Clear();
    auto reply = requester_.Receive(reply_queue_, 30s);
    ASSERT_TRUE(reply) << "no reply within 30 s of the alarm's end:\n" << log_.records();
    EXPECT_EQ(reply->correlation_id, "0");
    ++replies_["0"];
  }
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return log_.Count("Broker connection unblocked\n") == 1; }, 10s));
  EXPECT_EQ(log_.Count("Broker connection lost"), 0) << log_.records();
  auto counts = requester_.QueueCounts(queue_);
  service_ = {};  // a request left unacknowledged would be ready again now
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        auto now = requester_.QueueCounts(queue_);
        return now && now->consumers == 0;
      },
      30s));
  counts = requester_.QueueCounts(queue_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 0u) << "the request was acknowledged";
  ExpectEachAnsweredOnce(1);
}

// Across nodes, a reply to a queue on another node is confirmed and its
// request acknowledged; one to a queue that is gone is returned, logged once
// and acknowledged as well.
TEST_F(ClusterQuorumTest, RepliesAreConfirmedAcrossNodesAndReturnedOnesAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const auto agent_node = AgentNode();
  ASSERT_TRUE(agent_node) << log_.records();
  ASSERT_NO_FATAL_FAILURE(PlaceRequester({*agent_node}));
  const std::string gone = queue_ + "-gone";
  ASSERT_TRUE(requester_.Publish(queue_, "to nobody", PublishOptions{gone, "x", {}, {}, {}}));
  ASSERT_NO_FATAL_FAILURE(RequestAndCollect(0, 5));
  EXPECT_EQ(log_.Count("Reply returned by the broker, its request acknowledged: no queue \"" +
                       gone + "\""),
            1)
      << log_.records();
  ExpectEachAnsweredOnce(5);
}

}  // namespace
}  // namespace cluster_test
