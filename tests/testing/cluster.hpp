// The private three-node RabbitMQ cluster that scripts/test starts
// (scripts/lib/cluster.sh), as tests see it: the URL that names all three
// nodes, each node's endpoint, rabbitmqctl per node, and the faults a node
// can suffer: killed and started again, its app stopped, frozen (SIGSTOP:
// a hung node whose kernel still takes TCP connections). Nodes are numbered
// from 0 here (node i is cluster.sh's n<i+1>, listening on 127.0.0.<i+1>).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "testing/process.hpp"

namespace testing_support {

struct ClusterNode {
  std::string name;  // kelbix-cluster-<pid>-<i>@localhost
  std::string host;  // 127.0.0.<i>
  int port = 0;
  std::filesystem::path pid_file;  // of the node's VM (beam)

  std::string Endpoint() const { return host + ":" + std::to_string(port); }
};

struct ClusterEnv {
  std::string url;  // amqp://kelbix:<password>@<every endpoint>/
  std::string password;
  std::vector<ClusterNode> nodes;
  std::filesystem::path dir;     // the cluster's state
  std::filesystem::path home;    // HOME for rabbitmqctl: the cluster's cookie
  std::filesystem::path script;  // cluster.sh, whose start-node starts a node again
  std::string rabbitmqctl;

  // The URL of the same user and vhost at node `i` alone.
  std::string UrlOf(int i) const;
  // The node whose endpoint is "host:port"; nothing for another.
  std::optional<int> NodeAt(std::string_view endpoint) const;
};

// The cluster from the environment; nullptr when none was started.
const ClusterEnv* Cluster();

// For SetUp(): without the cluster the test is skipped, or fails when CI
// is set. Returns whether the cluster is there.
bool RequireCluster();

// rabbitmqctl -n <node i> <args>, with the cluster's cookie, bounded by
// `timeout` (then killed). Output in .out/.err.
ProcessResult ClusterCtl(int i, std::vector<std::string> args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Faults of node i. Kill: SIGKILL of its VM, returning once the VM is gone.
// Restart: after a Kill, starts the node again with its state (it rejoins
// the others) and returns once it runs. StopApp/StartApp: rabbitmqctl's,
// the VM stays. Freeze/Thaw: SIGSTOP/SIGCONT of the VM.
support::Status Kill(int i);
support::Status Restart(int i);
support::Status StopApp(int i);
support::Status StartApp(int i);
support::Status Freeze(int i);
support::Status Thaw(int i);

// Whether node i's VM runs (frozen or not).
bool NodeAlive(int i);

// Waits until every node runs its app, sees all the others running and
// reports no partition; the error says which node was not there yet.
support::Status AwaitWhole(std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Mends whatever a test did to the cluster: thaws every node, starts again
// those killed and the apps stopped, then waits until it is whole. For
// TearDown(), or the guard below.
support::Status Heal();

// Heals the cluster when it goes, whatever the test did before it failed.
class HealOnExit {
 public:
  HealOnExit() = default;
  ~HealOnExit();
  HealOnExit(const HealOnExit&) = delete;
  HealOnExit& operator=(const HealOnExit&) = delete;
};

struct ClusterConnection {
  int peer_port = 0;  // the client's own port
  int node = -1;      // the node it reached
};

// Every client connection of the cluster, as node `asking` lists them.
support::Result<std::vector<ClusterConnection>> ListClusterConnections(int asking);

struct ClusterQueue {
  std::optional<int> leader;  // the node of a quorum queue's leader; none during an election
  int messages = 0;           // ready and delivered but not acknowledged
};

// The queue of that name as node `asking` lists it; nothing when there is none.
support::Result<std::optional<ClusterQueue>> FindClusterQueue(std::string_view queue, int asking);

}  // namespace testing_support
