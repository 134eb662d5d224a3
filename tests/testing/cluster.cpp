/*
 * Steers the nodes of a test cluster, addressed by zero-based index, and reads their state.
 * Processes are killed, frozen and thawed by signal, the RabbitMQ app inside them is stopped and
 * started through rabbitmqctl, and a dead node comes back through the cluster script. StopApp()
 * and Freeze() record what they did in process-wide sets, from which Heal() works out how to make
 * the cluster whole again. Calls that reach Env() need a loaded cluster, so RequireCluster() comes
 * first.
 */
#include "testing/cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/broker.hpp"
#include "testing/environment.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Fail;
using support::Result;
using support::Status;

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::optional<ClusterEnv> LoadClusterEnv() {
  ClusterEnv env;
  env.url = GetEnv("KELBIX_TEST_CLUSTER_URL");
  if (env.url.empty()) return std::nullopt;
  env.password = GetEnv("KELBIX_TEST_CLUSTER_PASSWORD");
  env.dir = GetEnv("KELBIX_TEST_CLUSTER_DIR");
  env.home = GetEnv("KELBIX_TEST_CLUSTER_HOME");
  env.script = GetEnv("KELBIX_TEST_CLUSTER_SCRIPT");
  env.rabbitmqctl = GetEnv("KELBIX_TEST_RABBITMQCTL");
  if (env.rabbitmqctl.empty()) env.rabbitmqctl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
  const auto names = Words(GetEnv("KELBIX_TEST_CLUSTER_NODES"));
  const auto endpoints = Words(GetEnv("KELBIX_TEST_CLUSTER_ENDPOINTS"));
  if (names.size() != endpoints.size()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ClusterNode node;
    node.name = names[i];
    const auto colon = endpoints[i].rfind(':');
    node.host = endpoints[i].substr(0, colon);
    const std::string_view port = std::string_view(endpoints[i]).substr(colon + 1);
    std::from_chars(port.data(), port.data() + port.size(), node.port);
    node.pid_file = env.dir / ("n" + std::to_string(i + 1)) / "node.pid";
    env.nodes.push_back(std::move(node));
  }
  return env;
}

const ClusterEnv& Env() { return *Cluster(); }

// The nodes whose app a test stopped, for Heal(). A node that paused itself
// as the minority (pause_minority) starts its app on its own once it sees
// the others, and must not be started by hand meanwhile.
std::set<int>& AppsStopped() {
  static std::set<int> stopped;
  return stopped;
}

// The nodes a test froze, for Heal(): the others may have given one up
// meanwhile, and a network partition is then recorded once it is thawed.
std::set<int>& Frozen() {
  static std::set<int> frozen;
  return frozen;
}

// Read anew each time, as a restart brings a new pid. Values of 0 or below are refused because
// kill() would take them for process groups.
std::optional<pid_t> NodePid(int i) {
  std::ifstream in(Env().nodes.at(static_cast<std::size_t>(i)).pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Alive and not a zombie waiting for its parent.
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads like "123 (name) S 1 ...". The name may itself contain spaces and parentheses,
  // so the last ')' marks its end, and the state letter follows two characters on.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
         line[end_of_name + 2] != 'Z' && line[end_of_name + 2] != 'X';
}

Status SignalNode(int i, int signal_number) {
  const auto pid = NodePid(i);
  if (!pid) return Fail("node " + std::to_string(i) + " has no pid file");
  if (kill(*pid, signal_number) != 0) {
    return Fail("signal " + std::to_string(signal_number) + " to node " + std::to_string(i) +
                " failed");
  }
  return {};
}

Status CtlStatus(int i, std::vector<std::string> args) {
  // Copied before args is moved away; the list must not be empty.
  const std::string command = args.front();
  const ProcessResult result = ClusterCtl(i, std::move(args), 60s);
  if (result.exit_status == 0) return {};
  return Fail(ExitFailure("rabbitmqctl -n node " + std::to_string(i) + " " + command, result));
}

// What node i says of itself, in one call: its app runs, it sees every
// node running and no partition.
bool NodeReportsPartition(int i) {
  const ProcessResult result =
      ClusterCtl(i, {"eval", "rabbit_node_monitor:partitions() =/= []."}, 15s);
  // A command that fails or times out counts as no partition.
  return result.exit_status == 0 && result.out.find("true") != std::string::npos;
}

// Each node is asked for its own view, as the two sides of a partition see different clusters. A
// node that cannot answer counts as not whole.
bool NodeWhole(int i) {
  const std::string expression =
      "rabbit:is_running() andalso length(rabbit_nodes:all_running()) =:= " +
      std::to_string(Env().nodes.size()) + " andalso rabbit_node_monitor:partitions() =:= [].";
  const ProcessResult result = ClusterCtl(i, {"eval", expression}, 15s);
  return result.exit_status == 0 && result.out.find("true") != std::string::npos;
}

}  // namespace

std::string ClusterEnv::UrlOf(int i) const {
  return "amqp://kelbix:" + password + "@" + nodes.at(static_cast<std::size_t>(i)).Endpoint() + "/";
}

std::optional<int> ClusterEnv::NodeAt(std::string_view endpoint) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].Endpoint() == endpoint) return static_cast<int>(i);
  }
  return std::nullopt;
}

const ClusterEnv* Cluster() {
  static const std::optional<ClusterEnv> env = LoadClusterEnv();
  return env ? &*env : nullptr;
}

bool RequireCluster() {
  return RequireService(
      Cluster() != nullptr,
      "no test cluster: KELBIX_TEST_CLUSTER_URL is unset (scripts/lib/cluster.sh)");
}

ProcessResult ClusterCtl(int i, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.program = Env().rabbitmqctl;
  options.args = {"-n", Env().nodes.at(static_cast<std::size_t>(i)).name};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The assignment yields options.env itself, so the loop edits it in place. Erlang tools look for
  // their cookie under HOME, and it must match that of the nodes.
  for (std::string& variable : options.env = CurrentEnvironment()) {
    if (variable.starts_with("HOME=")) variable = "HOME=" + Env().home.string();
  }
  options.timeout = timeout;
  return RunProcess(options);
}

Status Kill(int i) {
  // Taken before the signal, so that the wait below watches the process that was killed. A zombie
  // counts as gone.
  const auto pid = NodePid(i);
  if (auto status = SignalNode(i, SIGKILL); !status) return status;
  if (!WaitUntil([&] { return !ProcessAlive(*pid); }, 20s)) {
    return Fail("node " + std::to_string(i) + " still runs 20 s after SIGKILL");
  }
  return {};
}

Status Restart(int i) {
  ProcessOptions options;
  options.program = "/bin/bash";
  // The script gets node numbers that start at 1, so index 0 becomes "start-node" with 1.
  options.args = {Env().script.string(), "start-node", Env().dir.string(), std::to_string(i + 1)};
  options.env = CurrentEnvironment();
  options.timeout = 120s;
  const ProcessResult result = RunProcess(options);
  if (result.exit_status == 0) return {};
  return Fail(ExitFailure("cluster.sh start-node " + std::to_string(i + 1), result));
}

Status StopApp(int i) {
  // Noted before the command runs, so that Heal() also starts the app again after a stop that
  // failed halfway. StartApp() removes the note only on success.
  AppsStopped().insert(i);
  return CtlStatus(i, {"stop_app"});
}

Status StartApp(int i) {
  auto status = CtlStatus(i, {"start_app"});
  if (status) AppsStopped().erase(i);
  return status;
}

Status Freeze(int i) {
  Frozen().insert(i);
  return SignalNode(i, SIGSTOP);
}

// Leaves the node in Frozen(), so that Heal() looks for a partition even when the test thawed it
// itself.
Status Thaw(int i) { return SignalNode(i, SIGCONT); }

// A frozen node counts as alive: its process is stopped, not gone.
bool NodeAlive(int i) {
  const auto pid = NodePid(i);
  return pid && ProcessAlive(*pid);
}

// A round ends at the first node that is not whole, and waiting_for keeps the last such node for
// the message.
Status AwaitWhole(std::chrono::milliseconds timeout) {
  int waiting_for = 0;
  const bool whole = WaitUntil(
      [&] {
        for (int i = 0; i < static_cast<int>(Env().nodes.size()); ++i) {
          if (!NodeWhole(i)) {
            waiting_for = i;
            return false;
          }
        }
        return true;
      },
      timeout, 500ms);
  if (whole) return {};
  return Fail("the cluster was not whole again within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
              " s: node " + std::to_string(waiting_for) + " (" +
              Env().nodes[static_cast<std::size_t>(waiting_for)].name +
              ") was not running with all the others");
}

Status Heal() {
  if (Cluster() == nullptr) return {};
  const int count = static_cast<int>(Env().nodes.size());
  for (int i = 0; i < count; ++i) {
    // Thawing comes first, since a frozen node cannot answer rabbitmqctl. SIGCONT does not disturb
    // a running process, and a node that died meanwhile is caught by the next loop.
    if (NodeAlive(i)) (void)Thaw(i);
  }
  for (int i = 0; i < count; ++i) {
    if (!NodeAlive(i)) {
      AppsStopped().erase(i);
      if (auto status = Restart(i); !status) return status;
    } else if (AppsStopped().contains(i)) {
      if (auto status = StartApp(i); !status) return status;
    }
  }
  if (!Frozen().empty()) {
    // pause_minority heals nothing here: every node sees a majority. When
    // the others had given a thawed node up, a partition is recorded soon
    // after it comes back, and the thawed node's app is restarted, as an
    // operator would, so that it takes the others' state.
    const auto settled = [&] {
      // Ends the wait on either outcome: some node reports a partition, or all are whole. If
      // neither comes within 30 s, the scan below decides.
      bool whole = true;
      for (int i = 0; i < count; ++i) {
        if (NodeReportsPartition(i)) return true;
        whole = whole && NodeWhole(i);
      }
      return whole;
    };
    (void)WaitUntil(settled, 30s, 500ms);
    bool partitioned = false;
    for (int i = 0; i < count; ++i) partitioned = partitioned || NodeReportsPartition(i);
    if (partitioned) {
      for (const int i : Frozen()) {
        // Goes past StopApp() and StartApp(), so AppsStopped() is not touched. An early return
        // keeps Frozen() filled, and the next Heal() looks at these nodes again.
        if (auto status = CtlStatus(i, {"stop_app"}); !status) return status;
        if (auto status = CtlStatus(i, {"start_app"}); !status) return status;
      }
    }
    Frozen().clear();
  }
  return AwaitWhole();
}

HealOnExit::~HealOnExit() {
  // A destructor cannot return the error, so it is reported as a failure of the running test.
  if (auto status = Heal(); !status) ADD_FAILURE() << status.error().message;
}

Result<std::vector<ClusterConnection>> ListClusterConnections(int asking) {
  // A connection's name is "<client address>:<port> -> <node address>:<port>".
  const ProcessResult result = ClusterCtl(asking, {"list_connections", "--silent", "name"});
  if (result.exit_status != 0) return Fail(ExitFailure("rabbitmqctl list_connections", result));
  std::vector<ClusterConnection> connections;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string_view client = std::string_view(line).substr(0, arrow);
    const std::string_view port = client.substr(client.rfind(':') + 1);
    ClusterConnection connection;
    std::from_chars(port.data(), port.data() + port.size(), connection.peer_port);
    connection.node = Env().NodeAt(std::string_view(line).substr(arrow + 4)).value_or(-1);
    connections.push_back(connection);
  }
  return connections;
}

Result<std::optional<ClusterQueue>> FindClusterQueue(std::string_view queue, int asking) {
  const ProcessResult result =
      ClusterCtl(asking, {"list_queues", "--silent", "name", "leader", "messages"});
  if (result.exit_status != 0) return Fail(ExitFailure("rabbitmqctl list_queues", result));
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto fields = ListingFields(line);  // a leader may be empty
    if (fields.size() < 3 || fields[0] != queue) continue;
    ClusterQueue found;
    // The leader comes as a node name and is turned into an index. An empty or unknown name leaves
    // the default of ClusterQueue.
    for (std::size_t i = 0; i < Env().nodes.size(); ++i) {
      if (Env().nodes[i].name == fields[1]) found.leader = static_cast<int>(i);
    }
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), found.messages);
    return found;
  }
  return std::nullopt;
}

}  // namespace testing_support
