// A fleet of boxes against the three-node cluster of scripts/lib/cluster.sh:
// N simulated boxes, each the agent's real queue service (kelbix::Serve, a
// connection of its own serving a quorum main queue), spread over a few
// processes. Each fault is run twice, with the agent's jittered pauses and
// with exact ones:
//   - the node that holds the most boxes killed (SIGKILL), then started again;
//   - the whole cluster killed and started again.
// For each it prints the time until every box's queue answered a request
// again, the peak of broker connections made per second (the boxes' own
// log lines), and the connections per node afterwards. Before the first
// fault it prints what the fleet costs each node: memory, file
// descriptors and Erlang processes per connection and queue.
//
//   fleet_bench [--boxes N] [--processes P] [--logs DIR]  (the cluster exported;
//                                                    DIR keeps the boxes' logs)
//   fleet_bench --boxes-child FIRST COUNT JITTER  (one process of boxes, which
//                                                 dials KELBIX_FLEET_URL)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kelbix/serve.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/cluster.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using support::Fail;
using support::Result;
using support::Status;
using testing_support::Cluster;

constexpr auto kServedBound = 300s;   // for every queue to answer once after a fault
constexpr auto kAskAgain = 10s;       // a request sent while its queue had no leader may be lost
constexpr auto kRetryPause = 5000ms;  // the agent's own
constexpr const char* kUrlVariable = "KELBIX_FLEET_URL";  // a process of boxes dials it

std::string QueueOf(int box) { return "fleet-" + std::to_string(box) + "-main"; }

// One process of boxes: serves queues FIRST..FIRST+COUNT-1 until SIGTERM.
int RunBoxes(int first, int count, const std::string& url, double jitter) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  // Blocked before any thread starts, so that only sigwait below takes it.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  testing_support::TempDir journals;
  kelbix::ServeOptions options;
  options.queue_type = kelbix::QueueType::kQuorum;
  options.journal_directory = journals.path();
  options.retry_pause = kRetryPause;
  options.dial.retry_pause = kRetryPause;
  options.dial.retry_jitter = jitter;
  std::vector<std::jthread> boxes;
  boxes.reserve(static_cast<std::size_t>(count));
  for (int box = first; box < first + count; ++box) {
    boxes.emplace_back([url, box, options](std::stop_token stop) {
      kelbix::Serve(url, QueueOf(box), kelbix::Action, options, stop);
    });
  }
  int signal_number = 0;
  sigwait(&term, &signal_number);
  return 0;  // the boxes stop and close their connections as they go
}

// The fleet's processes, started with the agent's jitter or without.
class Fleet {
 public:
  // The processes' logs go to `log_dir`, kept, when given.
  Fleet(const fs::path& self, int boxes, int processes, double jitter, const fs::path& log_dir) {
    const fs::path dir = log_dir.empty() ? logs_.path() : log_dir;
    const int per = (boxes + processes - 1) / processes;
    for (int p = 0, first = 0; first < boxes; ++p, first += per) {
      const int count = std::min(per, boxes - first);
      testing_support::ProcessOptions options;
      options.program = self;
      options.args = {"--boxes-child", std::to_string(first), std::to_string(count),
                      std::to_string(jitter)};
      // Not on the command line, which every user of the machine may read.
      options.env = {"PATH=/usr/bin:/bin", "LANG=C",
                     std::string(kUrlVariable) + "=" + Cluster()->url};
      options.timeout = std::chrono::hours(2);
      options.output_file =
          dir / ("boxes-" + std::to_string(jitter > 0 ? 1 : 0) + "-" + std::to_string(p) + ".log");
      options.dies_with_runner = true;
      files_.push_back(options.output_file);
      children_.push_back(std::make_unique<testing_support::ChildProcess>(options));
    }
  }
  ~Fleet() {
    for (auto& child : children_) child->Signal(SIGTERM);
    for (auto& child : children_) child->Stop(SIGTERM, 60s);
  }

  // The broker connections the boxes made from `since` on (wall clock, to
  // the second, as their log lines tell it): how many in each second.
  std::map<std::time_t, int> DialsPerSecond(std::time_t since) const {
    std::map<std::time_t, int> per_second;
    for (const auto& file : files_) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        if (line.find("Broker endpoint reached") == std::string::npos) continue;
        std::tm at{};
        if (line.size() < 19 || strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &at) == nullptr) {
          continue;
        }
        at.tm_isdst = -1;
        const std::time_t when = std::mktime(&at);
        if (when >= since) ++per_second[when];
      }
    }
    return per_second;
  }

 private:
  testing_support::TempDir logs_;
  std::vector<fs::path> files_;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> children_;
};

// Sends "version" to every box's queue through node `via` and waits until
// each has answered; asks again, on a fresh connection, those that have not
// every kAskAgain. A request published while its queue elects a leader may
// be dropped, and the publishing channel may stay stuck on the old leader
// (the broker's client of that queue in the channel does not always learn
// of the new one): a new channel starts afresh. The time from `from` until
// each queue's first answer: the median and the last.
struct Served {
  double median = 0, last = 0;
};

Result<Served> AwaitEveryQueue(int boxes, int via, Clock::time_point from) {
  const auto deadline = from + kServedBound;
  std::set<int> waiting;
  for (int box = 0; box < boxes; ++box) waiting.insert(box);
  std::vector<double> answered;
  std::string trouble;
  while (!waiting.empty()) {
    if (Clock::now() > deadline) {
      return Fail(std::to_string(waiting.size()) + " queues unanswered after " +
                  std::to_string(kServedBound.count()) + " s, e.g. " + QueueOf(*waiting.begin()) +
                  (trouble.empty() ? "" : "; the requester: " + trouble));
    }
    testing_support::AmqpTestClient requester;
    const auto ask_again = Clock::now() + kAskAgain;
    support::Result<std::string> replies = std::unexpected(support::Error{"not connected"});
    if (auto connected = requester.Connect(Cluster()->UrlOf(via)); !connected) {
      replies = std::unexpected(connected.error());
    } else {
      replies = requester.DeclareReplyQueue();
    }
    if (!replies) {
      trouble = replies.error().message;
      std::this_thread::sleep_for(500ms);
      continue;
    }
    for (int box : waiting) {
      (void)requester.Publish(
          QueueOf(box), "version",
          {*replies, std::to_string(box), std::nullopt, std::nullopt, std::nullopt});
    }
    while (!waiting.empty() && Clock::now() < ask_again && requester.connected()) {
      auto reply = requester.Receive(*replies, 1s);
      int box = -1;
      if (reply && reply->correlation_id && bench::ParseNumber(*reply->correlation_id, box) &&
          waiting.erase(box) == 1) {
        answered.push_back(bench::Seconds(Clock::now() - from));
      }
    }
  }
  std::ranges::sort(answered);
  return Served{answered[answered.size() / 2], answered.back()};
}

// Box connections per node, the benchmark's own requesters left out.
std::vector<int> ConnectionsPerNode(int asking) {
  std::vector<int> per_node(Cluster()->nodes.size(), 0);
  auto listed = testing_support::ListClusterConnections(asking);
  if (!listed) return per_node;
  for (const auto& connection : *listed) {
    if (connection.node >= 0) ++per_node[static_cast<std::size_t>(connection.node)];
  }
  return per_node;
}

std::string Joined(const std::vector<int>& counts) {
  std::string text;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    text += (i ? " / " : "") + std::to_string(counts[i]);
  }
  return text;
}

struct Dials {
  int peak = 0;
  int total = 0;
  long spread_s = 0;  // from the first to the last second with a dial
};

Dials Summarise(const std::map<std::time_t, int>& per_second) {
  Dials dials;
  for (const auto& [second, count] : per_second) {
    dials.peak = std::max(dials.peak, count);
    dials.total += count;
  }
  if (!per_second.empty()) dials.spread_s = per_second.rbegin()->first - per_second.begin()->first;
  return dials;
}

// What node `i` holds now: bytes of memory, open file descriptors and Erlang
// processes.
struct NodeCost {
  double memory = 0, fds = 0, processes = 0;
};

NodeCost CostOf(int i) {
  NodeCost cost;
  auto number = [&](const std::string& expression) {
    auto result = testing_support::ClusterCtl(i, {"eval", expression}, 30s);
    double value = 0;
    (void)bench::ParseNumber(std::string_view(result.out).substr(0, result.out.find('\n')), value);
    return value;
  };
  cost.memory = number("erlang:memory(total).");
  cost.processes = number("erlang:system_info(process_count).");
  std::ifstream pid_file(Cluster()->nodes[static_cast<std::size_t>(i)].pid_file);
  std::string pid;
  pid_file >> pid;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++cost.fds;
  }
  return cost;
}

std::vector<NodeCost> CostOfEach() {
  std::vector<NodeCost> costs;
  for (std::size_t i = 0; i < Cluster()->nodes.size(); ++i)
    costs.push_back(CostOf(static_cast<int>(i)));
  return costs;
}

Status KillAndRestart(const std::vector<int>& nodes) {
  for (int i : nodes) {
    if (auto killed = testing_support::Kill(i); !killed) return killed;
  }
  // Nodes killed together wait for each other as they boot: started side by side.
  std::vector<Status> restarted(nodes.size());
  {
    std::vector<std::jthread> starters;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      starters.emplace_back([&, n] { restarted[n] = testing_support::Restart(nodes[n]); });
    }
  }
  for (const auto& status : restarted) {
    if (!status) return status;
  }
  return testing_support::AwaitWhole(180s);
}

Status RunRound(const fs::path& self, int boxes, int processes, double jitter, bool report_cost,
                const fs::path& log_dir) {
  std::printf("--- %d boxes in %d processes, pauses %s\n", boxes, processes,
              jitter > 0 ? "jittered (5 s +- 50%)" : "exact (5 s)");
  const auto idle = report_cost ? CostOfEach() : std::vector<NodeCost>{};
  const auto started = Clock::now();
  std::optional<Fleet> running(std::in_place, self, boxes, processes, jitter, log_dir);

  auto first = AwaitEveryQueue(boxes, 0, started);
  if (!first) return std::unexpected(first.error());
  std::printf("fleet start: every queue answered after %.1f s; connections per node %s\n",
              first->last, Joined(ConnectionsPerNode(0)).c_str());
  if (report_cost) {
    const auto loaded = CostOfEach();
    const auto per_node = ConnectionsPerNode(0);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      std::printf(
          "node %zu: %d connections; memory %.0f MiB (%.0f MiB idle), %.0f fds (%.0f), %.0f Erlang "
          "processes (%.0f)\n",
          i + 1, per_node[i], loaded[i].memory / 1048576, idle[i].memory / 1048576, loaded[i].fds,
          idle[i].fds, loaded[i].processes, idle[i].processes);
    }
    // The boxes go, their queues stay; then they come back for the faults.
    running.reset();
    std::this_thread::sleep_for(5s);
    const auto queues_only = CostOfEach();
    const auto per_box = [&](double NodeCost::*field, const std::vector<NodeCost>& from,
                             const std::vector<NodeCost>& to) {
      double sum = 0;
      for (std::size_t i = 0; i < from.size(); ++i) sum += to[i].*field - from[i].*field;
      return sum / boxes;
    };
    std::printf(
        "cluster-wide, per connection (one channel, one consumer): %.0f KiB of memory, %.2f fds, "
        "%.1f Erlang processes; per quorum queue (three members): %.0f KiB, %.1f processes\n",
        per_box(&NodeCost::memory, queues_only, loaded) / 1024,
        per_box(&NodeCost::fds, queues_only, loaded),
        per_box(&NodeCost::processes, queues_only, loaded),
        per_box(&NodeCost::memory, idle, queues_only) / 1024,
        per_box(&NodeCost::processes, idle, queues_only));
    running.emplace(self, boxes, processes, jitter, log_dir);
    if (auto again = AwaitEveryQueue(boxes, 0, Clock::now()); !again) {
      return std::unexpected(again.error());
    }
  }

  // The node with the most boxes, never node 1: the requester's.
  const auto per_node = ConnectionsPerNode(0);
  const int victim = per_node[1] >= per_node[2] ? 1 : 2;
  std::time_t since = std::time(nullptr);
  auto fault = Clock::now();
  if (auto killed = testing_support::Kill(victim); !killed) return killed;
  auto served = AwaitEveryQueue(boxes, 0, fault);
  if (!served) return std::unexpected(served.error());
  auto dials = Summarise(running->DialsPerSecond(since));
  std::printf(
      "node %d (%d boxes) killed: every queue answered after %.1f s (half of them after %.1f s); "
      "%d redials over %ld s, peak %d per second; connections per node %s\n",
      victim + 1, per_node[static_cast<std::size_t>(victim)], served->last, served->median,
      dials.total, dials.spread_s, dials.peak, Joined(ConnectionsPerNode(0)).c_str());
  if (auto back = testing_support::Restart(victim); !back) return back;
  if (auto whole = testing_support::AwaitWhole(180s); !whole) return whole;

  since = std::time(nullptr);
  fault = Clock::now();
  if (auto restarted = KillAndRestart({0, 1, 2}); !restarted) return restarted;
  const auto back = Clock::now();
  served = AwaitEveryQueue(boxes, 0, back);
  if (!served) return std::unexpected(served.error());
  dials = Summarise(running->DialsPerSecond(since));
  std::printf(
      "whole cluster killed and started (back after %.1f s): every queue answered %.1f s after "
      "that (half of them after %.1f s); %d redials over %ld s, peak %d per second; connections "
      "per node %s\n",
      bench::Seconds(back - fault), served->last, served->median, dials.total, dials.spread_s,
      dials.peak, Joined(ConnectionsPerNode(0)).c_str());
  return {};
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--boxes N] [--processes P] [--logs DIR]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--boxes-child") {
    int first = 0, count = 0;
    double jitter = 0;
    const char* url = std::getenv(kUrlVariable);
    if (args.size() != 4 || url == nullptr || !bench::ParseNumber(args[1], first) ||
        !bench::ParseNumber(args[2], count)) {
      return Usage(argv[0]);
    }
    jitter = std::stod(args[3]);
    return RunBoxes(first, count, url, jitter);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  int boxes = 500, processes = 4;
  fs::path log_dir;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage(argv[0]);
    if (args[i] == "--logs") {
      log_dir = args[i + 1];
      continue;
    }
    int* target = args[i] == "--boxes" ? &boxes : args[i] == "--processes" ? &processes : nullptr;
    if (target == nullptr || !bench::ParseNumber(args[i + 1], *target) || *target <= 0) {
      return Usage(argv[0]);
    }
  }
  if (Cluster() == nullptr) {
    std::printf("fleet_bench: no cluster exported (scripts/lib/cluster.sh); skipped\n");
    return 0;
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  std::vector<std::string> queues;
  for (int box = 0; box < boxes; ++box) queues.push_back(QueueOf(box));
  bench::QueueSweeper sweeper(Cluster()->UrlOf(0), queues);
  for (const double jitter : {0.5, 0.0}) {
    if (auto round = RunRound(self, boxes, processes, jitter, jitter > 0, log_dir); !round) {
      std::fprintf(stderr, "fleet_bench: %s\n", round.error().message.c_str());
      (void)testing_support::Heal();
      return 1;
    }
  }
  return 0;
}
