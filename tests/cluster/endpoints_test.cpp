// Dials with the URL that names the three nodes: each dial tries them in an
// order of its own, and a node that refuses or hangs costs a dial one
// endpoint's deadline, not the dial.
#include <algorithm>
#include <set>
#include <vector>

#include "cluster/cluster_fixture.hpp"
#include "testing/log_capture.hpp"

namespace cluster_test {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

constexpr auto kDialLimit = 60s;

class ClusterEndpointsTest : public ClusterTest {
 protected:
  // Dials the cluster's URL and opens a channel on the connection. Only a
  // dial that met a failed endpoint first logs the one it reached.
  std::shared_ptr<rabbitmq::Connection> DialOnce(const rabbitmq::DialOptions& options = {}) {
    auto connection = DialWithin(cluster().url, options, kDialLimit);
    if (!connection) {
      ADD_FAILURE() << connection.error().message << "\n" << log_.records();
      return nullptr;
    }
    EXPECT_TRUE((*connection)->Channel()) << "no channel on the connection";
    return *connection;
  }

  std::vector<int> NodesLogged() const {
    auto nodes = NodesReached(log_.records());
    EXPECT_EQ(std::ranges::count(nodes, -1), 0) << "an endpoint not of the cluster reached";
    return nodes;
  }

  testing_support::LogCapture log_;
};

TEST_F(ClusterEndpointsTest, DialsReachMoreThanOneNode) {
  // In a fixed order every dial would reach the first node: the chance that
  // 16 dials in random orders all reach the same one is 3^-15.
  std::vector<std::shared_ptr<rabbitmq::Connection>> connections;
  for (int dial = 0; dial < 16; ++dial) {
    connections.push_back(DialOnce());
    ASSERT_TRUE(connections.back());
  }
  auto listed = testing_support::ListClusterConnections(0);
  ASSERT_TRUE(listed) << listed.error().message;
  std::set<int> reached;
  for (const auto& connection : *listed) reached.insert(connection.node);
  EXPECT_EQ(listed->size(), connections.size());
  EXPECT_FALSE(reached.contains(-1)) << "a connection to no node of the cluster";
  EXPECT_GE(reached.size(), 2u);
  for (const auto& connection : connections) EXPECT_TRUE(connection->Close());
}

// With one node's app stopped its listener refuses: every dial goes on to a
// live node, whichever comes first in its order, and names the node it
// reached when it met the stopped one first (a third of the dials; in 36,
// none does with a chance of (2/3)^36).
TEST_F(ClusterEndpointsTest, EveryDialConnectsToALiveNodeWhileOneNodeIsStopped) {
  for (int stopped = 0; stopped < size(); ++stopped) {
    SCOPED_TRACE("app stopped on node " + std::to_string(stopped));
    ASSERT_TRUE(testing_support::StopApp(stopped));
    const std::size_t logged_before = NodesLogged().size();
    for (int dial = 0; dial < 12; ++dial) {
      auto connection = DialOnce();
      ASSERT_TRUE(connection);
      EXPECT_TRUE(connection->Close());
    }
    const auto logged = NodesLogged();
    for (auto node = logged.begin() + static_cast<std::ptrdiff_t>(logged_before);
         node != logged.end(); ++node) {
      EXPECT_NE(*node, stopped) << "logged as reached: the stopped node";
    }
    ASSERT_TRUE(testing_support::StartApp(stopped));
  }
  EXPECT_GT(log_.Count(std::string(kReached)), 0) << log_.records();
  EXPECT_GT(log_.Count("after 1 failed ("), 0) << log_.records();
}

// A frozen node's kernel still takes the TCP connection and nothing answers
// the handshake: the endpoint's deadline moves the dial on to the next one.
// A dial that succeeds has reached a node that answers, not the frozen one.
TEST_F(ClusterEndpointsTest, EveryDialConnectsThroughAnotherNodeWhileOneIsFrozen) {
  const int frozen = 1;
  ASSERT_TRUE(testing_support::Freeze(frozen));
  rabbitmq::DialOptions options;
  options.endpoint_timeout = 1s;
  for (int dial = 0; dial < 10; ++dial) {
    auto connection = DialOnce(options);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->Close());
  }
  for (const int node : NodesLogged()) EXPECT_NE(node, frozen) << "logged as reached: the frozen node";
}

}  // namespace
}  // namespace cluster_test
