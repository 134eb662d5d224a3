// What the cluster suite's tests share: the cluster is required and left
// whole, dials are bounded, and the log tells which node a dial reached.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/connection.hpp"
#include "testing/cluster.hpp"

namespace cluster_test {

inline constexpr std::string_view kReached = "Broker endpoint reached: ";

// The nodes that the "Broker endpoint reached: host:port" lines of `records`
// name, in order; -1 for an endpoint not of the cluster.
inline std::vector<int> NodesReached(const std::string& records) {
  std::vector<int> nodes;
  for (auto at = records.find(kReached); at != std::string::npos;
       at = records.find(kReached, at + 1)) {
    const auto start = at + kReached.size();
    const auto end = records.find_first_of(" \n", start);
    const auto endpoint = std::string_view(records).substr(start, end - start);
    nodes.push_back(testing_support::Cluster()->NodeAt(endpoint).value_or(-1));
  }
  return nodes;
}

// The node of the last such line; nothing when there is none.
inline std::optional<int> LastNodeReached(const std::string& records) {
  const auto nodes = NodesReached(records);
  if (nodes.empty()) return std::nullopt;
  return nodes.back();
}

// Connection::Dial on a thread of its own, waited for at most `limit`: a
// dial that hangs fails the test with what it waited for instead of
// hanging it (the thread is then left behind).
inline support::Result<std::shared_ptr<rabbitmq::Connection>> DialWithin(
    const std::string& url, const rabbitmq::DialOptions& options, std::chrono::seconds limit) {
  using Dialled = support::Result<std::shared_ptr<rabbitmq::Connection>>;
  auto promise = std::make_shared<std::promise<Dialled>>();
  auto dialled = promise->get_future();
  std::thread([promise, url, options] {
    promise->set_value(rabbitmq::Connection::Dial(url, options));
  }).detach();
  if (dialled.wait_for(limit) != std::future_status::ready) {
    return support::Fail("the dial through the cluster's URL did not return within " +
                         std::to_string(limit.count()) + " s");
  }
  return dialled.get();
}

// Skips without the cluster; mends whatever a test did to it when the test
// ends, failed or not.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireCluster()) return;
    const auto whole = testing_support::AwaitWhole();
    ASSERT_TRUE(whole) << whole.error().message;
  }

  const testing_support::ClusterEnv& cluster() const { return *testing_support::Cluster(); }
  int size() const { return static_cast<int>(cluster().nodes.size()); }

 private:
  testing_support::HealOnExit heal_;
};

}  // namespace cluster_test
