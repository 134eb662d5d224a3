// A fault soak of the built kelbix program against the private three-node
// RabbitMQ cluster (scripts/lib/cluster.sh): the agent runs with quorum
// queues (KELBIX_QUEUE_TYPE=quorum) and the connection string that names all
// three nodes, serving its main queue and two remembered printers' queues,
// each printer a capture printer of a private spooler. A steady stream of
// numbered requests, round robin over the three queues (a print with a body
// of its own to each printer, a request to the main queue whose handler logs
// its body), is published with publisher confirms and `mandatory` by a
// requester on a node the fault spares, replies coming back to a durable
// quorum queue read on that node too. Each node in turn is killed (SIGKILL,
// then started again), then each has its app stopped (stop_app, then
// start_app), then each is frozen (SIGSTOP, then SIGCONT: a hung node whose
// kernel still takes TCP connections), each fault for a drawn 60-120 s
// unless told, and the cluster is made whole between faults.
//
// The figures: requests confirmed and answered; unanswered (confirmed, no
// reply: goal 0); run twice (printed or logged twice: goal 0); replies lost
// while the reply queue lived (the request ran, no reply came and the reply
// queue was never found gone after it: goal 0); and per fault the longest
// gap between replies of any one queue, from the fault to the next one
// (goal: at most one retry pause with its jitter, 7.5 s, plus 2 s; for a
// frozen node first the heartbeat's two missed beats, 20 s, and one
// endpoint's deadline, 5 s, should the redial try the frozen node first:
// neither the agent nor the other nodes can tell a hung node sooner). The
// run exits non-zero when a goal is missed.
//
//   scripts/bench                   (starts a private cluster, 20 s per fault)
//   cluster_soak [--fault-seconds N] [--seed N] [--agent-log FILE] [AMQP_URL [KELBIX_BINARY]]
//                                   (needs root and the cluster's environment,
//                                   cluster_start; faults of 60-120 s unless told)
#include <amqp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/cluster.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/spooler.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Box;
using bench::Clock;
using bench::ConfirmingPublisher;
using bench::Output;
using bench::PrintClock;
using bench::Publication;
using bench::RequestNumber;
using bench::Seconds;
using support::Fail;
using support::Status;
using testing_support::AmqpTestClient;
using testing_support::ChildProcess;
using Millis = std::chrono::milliseconds;

constexpr Millis kFaultMin = 60s;
constexpr Millis kFaultMax = 120s;
constexpr auto kSendInterval = 100ms;
// The requester and the reply reader settle on their node before a fault,
// and the agent shows how it came through the mending after one.
constexpr auto kMoveSettle = 2s;
constexpr auto kAfterWhole = 10s;
// The agent's retry pause (5 s) at the top of its jitter (half of it either
// side), and room for the dial and the queue's set-up.
constexpr auto kGapGoal = 7500ms + 2s;
// A hung node is seen only once two heartbeats (10 s) are missed, and a
// redial may try it first and wait out its endpoint deadline (5 s).
constexpr auto kFrozenGapGoal = 20s + 5s + kGapGoal;

constexpr std::chrono::milliseconds GapGoal(bool frozen) {
  return frozen ? std::chrono::milliseconds(kFrozenGapGoal) : kGapGoal;
}
constexpr std::chrono::seconds kRpcTimeout = 10s;
constexpr auto kServeTimeout = 90s;
constexpr auto kDrainTimeout = 120s;
constexpr auto kDrainPoll = 500ms;
// No reply for this long and nothing ready in the served queues: nothing
// more is coming.
constexpr auto kQuiet = 15s;
constexpr auto kPrinterIdleTimeout = 60s;
constexpr auto kStopGrace = 10s;
constexpr auto kReaderPoll = 200ms;
constexpr auto kReconnectPause = 250ms;
constexpr std::size_t kDetailLines = 10;

const std::string kKelbixId = "4344";
const std::string kReplyQueue = "cluster-soak-replies";
const std::string kPublisherName = "cluster soak publisher";
// What the main queue's handler logs of a request: its body, a line.
const std::string kMainPrefix = "cluster soak main ";
const std::string kPrintPrefix = "cluster soak ";

struct Printer {
  std::string vendor, product;
  std::string Key() const { return vendor + "-" + product; }  // its spooler queue
};
const std::array<Printer, 2> kPrinters{{{"04b8", "0e15"}, {"0519", "0003"}}};

// The box's queues: the main queue, then one per printer; the stream takes
// them in this order.
constexpr std::size_t kTargets = 3;
std::string QueueOf(std::size_t target) {
  return target == 0 ? kKelbixId + "-main" : kKelbixId + "-" + kPrinters[target - 1].Key();
}
const char* TargetName(std::size_t target) {
  static constexpr std::array<const char*, kTargets> names{"main", "first printer",
                                                           "second printer"};
  return names[target];
}

std::string Body(std::size_t n) {
  return n % kTargets == 0 ? kMainPrefix + std::to_string(n)
                           : kPrintPrefix + std::to_string(n) + "\n";
}
std::string CorrelationId(std::size_t n) { return "k" + std::to_string(n); }
std::string MessageId(std::size_t n) { return "cluster-soak-" + std::to_string(n); }

enum class Fault { kKilled, kAppStopped, kFrozen };
constexpr std::array kFaults{Fault::kKilled, Fault::kAppStopped, Fault::kFrozen};

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::kKilled:
      return "killed";
    case Fault::kAppStopped:
      return "app stopped";
    case Fault::kFrozen:
      return "frozen";
  }
  return "?";
}

// Every request sent, and what came of it as the requester and the reply
// reader see it.
class Ledger {
 public:
  struct Request {
    Clock::time_point sent;
    Publication publication = Publication::kNotConfirmed;
    std::optional<Clock::time_point> answered;  // the first reply
    std::size_t replies = 0;
  };

  std::size_t Open(Clock::time_point sent) {
    std::lock_guard lock(mutex_);
    Request request;
    request.sent = sent;
    requests_.push_back(request);
    return requests_.size() - 1;
  }

  void Published(std::size_t n, Publication publication) {
    std::lock_guard lock(mutex_);
    requests_[n].publication = publication;
  }

  void Answer(const testing_support::Message& reply, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    last_reply_ = at;
    auto n = RequestNumber(reply.correlation_id.value_or(""), "k");
    if (!n || *n >= requests_.size()) {
      ++strays_;
      return;
    }
    Request& r = requests_[*n];
    ++r.replies;
    if (!r.answered) {
      r.answered = at;
      replies_[*n % kTargets].push_back(at);
    }
  }

  // The reply queue was found gone (and declared again) at `at`.
  void ReplyQueueGone(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    reply_queue_gone_.push_back(at);
  }

  bool AllAnswered() const {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(requests_, [](const Request& r) {
      return r.publication != Publication::kTaken || r.answered;
    });
  }

  std::optional<Clock::time_point> LastReply() const {
    std::lock_guard lock(mutex_);
    return last_reply_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When each first reply of the target's requests came, in order.
  std::vector<Clock::time_point> replies(std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto times = replies_[target];
    std::ranges::sort(times);
    return times;
  }
  std::vector<Clock::time_point> reply_queue_gone() const {
    std::lock_guard lock(mutex_);
    return reply_queue_gone_;
  }
  std::size_t strays() const {
    std::lock_guard lock(mutex_);
    return strays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::array<std::vector<Clock::time_point>, kTargets> replies_;
  std::vector<Clock::time_point> reply_queue_gone_;
  std::optional<Clock::time_point> last_reply_;
  std::size_t strays_ = 0;
};

// The node the requester and the reply reader use: one the fault spares.
struct Requester {
  std::atomic<int> node{0};
};

// One request every kSendInterval through the requester's node, moving to
// another node when told. Mandatory: a request that finds no queue comes
// back and is not counted. A publish that is not confirmed is never sent
// again: a second copy would be a first delivery, which the agent rightly
// runs.
void SendRequests(const Requester& requester, Ledger& ledger, const std::stop_token& stop) {
  std::optional<ConfirmingPublisher> publisher;
  int node = -1;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    std::this_thread::sleep_until(next);
    next = std::max(next + kSendInterval, Clock::now());
    if (const int wanted = requester.node.load(); wanted != node || !publisher) {
      auto uri = rabbitmq::ParseUri(testing_support::Cluster()->UrlOf(wanted));
      if (!uri) return;
      node = wanted;
      publisher.emplace(*uri, bench::PublisherOptions{kPublisherName, kRpcTimeout, true});
    }
    if (!publisher->connected() && !publisher->Open()) continue;
    const std::size_t n = ledger.Open(Clock::now());
    const std::string body = Body(n), message_id = MessageId(n), correlation = CorrelationId(n);
    const auto properties = bench::RequestProperties(message_id, correlation, kReplyQueue);
    ledger.Published(n, publisher->Publish(QueueOf(n % kTargets), body, properties));
  }
}

testing_support::QueueOptions ReplyQueueOptions() {
  testing_support::QueueOptions options;
  options.durable = true;
  options.arguments = {{"x-queue-type", std::string("quorum")}};
  return options;
}

// Takes the replies off the durable quorum reply queue through the
// requester's node, moving with it. At every connection the queue is looked
// up first: one that is gone (and then declared again) is recorded, as the
// replies sent to it meanwhile went nowhere.
void ReadReplies(const Requester& requester, Ledger& ledger, const std::stop_token& stop) {
  AmqpTestClient client;
  int node = -1;
  while (!stop.stop_requested()) {
    if (const int wanted = requester.node.load(); wanted != node) {
      client.Close();
      node = wanted;
    }
    if (!client.connected()) {
      if (!client.Connect(testing_support::Cluster()->UrlOf(node))) {
        client.Close();
        std::this_thread::sleep_for(kReconnectPause);
        continue;
      }
      const bool there = client.QueueCounts(kReplyQueue).has_value();
      if (!client.DeclareQueue(kReplyQueue, ReplyQueueOptions())) {
        client.Close();
        std::this_thread::sleep_for(kReconnectPause);
        continue;
      }
      // A passive declaration refused on a connection that then declares
      // the queue: it was not there.
      if (!there) ledger.ReplyQueueGone(Clock::now());
    }
    if (auto reply = client.Receive(kReplyQueue, kReaderPoll)) ledger.Answer(*reply, Clock::now());
  }
}

// How many times each request number appears as a whole line of `log`
// after `prefix` (the main queue's handler logs the body after the date).
std::map<std::size_t, std::size_t> LoggedRuns(const std::string& log) {
  std::map<std::size_t, std::size_t> runs;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(kMainPrefix);
    if (at == std::string::npos) continue;
    if (auto n = RequestNumber(std::string_view(line).substr(at), kMainPrefix)) ++runs[*n];
  }
  return runs;
}

struct FaultRecord {
  Fault fault = Fault::kKilled;
  int node = 0;
  int requester = 0;
  Millis length{};
  Clock::time_point begin, undone, whole, end;
  std::chrono::system_clock::time_point wall;  // to match the agent's log
  std::string leaders;                         // of the three queues before it
  int agent_connections = -1;                  // the agent's on the node before it
  std::string error;                           // of the mending, when it failed
};

// When the agent first logged a lost broker connection between `from` and
// `to`, in whole seconds after `from` (its log's dates have no finer
// grain); nothing when it lost none.
std::optional<long> FirstLoss(const std::string& log, std::chrono::system_clock::time_point from,
                              std::chrono::system_clock::time_point to) {
  const std::string first = bench::LogDate(from), last = bench::LogDate(to);
  constexpr std::string_view kLost = "Broker connection lost: ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < first.size() || line.find(kLost) == std::string::npos) continue;
    const std::string date = line.substr(0, first.size());
    if (date < first || date > last) continue;
    std::tm parsed{};
    if (::strptime(date.c_str(), "%Y/%m/%d %H:%M:%S", &parsed) == nullptr) continue;
    parsed.tm_isdst = -1;
    return static_cast<long>(std::mktime(&parsed) - std::chrono::system_clock::to_time_t(from));
  }
  return std::nullopt;
}

struct Gap {
  Clock::duration length{};
  std::size_t target = 0;
  Clock::time_point from;
};

struct Figures {
  std::size_t confirmed = 0, answered = 0, unanswered = 0, unconfirmed = 0, unconfirmed_ran = 0;
  std::size_t unroutable = 0, twice = 0, lost_living = 0, lost_with_queue = 0, other_jobs = 0;
  std::size_t answered_again = 0;
  std::vector<std::string> details;
};

class Soak {
 public:
  struct Options {
    bench::SoakOptions common;
    std::optional<Millis> fault_length;
  };

  explicit Soak(Options options) : options_(std::move(options)), rng_(options_.common.seed) {}

  Status Run() {
    std::printf("cluster soak: seed %llu, faults of %s\n",
                static_cast<unsigned long long>(options_.common.seed),
                options_.fault_length
                    ? (std::to_string(options_.fault_length->count() / 1000) + " s").c_str()
                    : "60-120 s");
    if (auto set_up = SetUp(); !set_up) return set_up;
    start_ = Clock::now();
    std::optional<PrintClock> first_clock(std::in_place, *printers_[0]);
    std::optional<PrintClock> second_clock(std::in_place, *printers_[1]);
    {
      std::jthread sender(
          [this](std::stop_token stop) { SendRequests(requester_, ledger_, stop); });
      std::jthread reader([this](std::stop_token stop) { ReadReplies(requester_, ledger_, stop); });
      if (auto soaked = InjectFaults(); !soaked) return soaked;
      end_ = Clock::now();
      sender.request_stop();
      sender.join();
      Drain();
    }
    for (const auto& printer : printers_) {
      if (auto idle = printer->WaitUntilIdle(kPrinterIdleTimeout); !idle) return idle;
    }
    auto ended = agent_->Stop(SIGTERM, kStopGrace);
    logs_ += "--- last run, ended by SIGTERM with status " + std::to_string(ended.exit_status) +
             "\n" + ended.out + ended.err;
    const auto first = first_clock->Stop();
    const auto second = second_clock->Stop();
    Figures figures = Count({first.first, second.first});
    (void)bench::RemoveLeftSpoolFiles(kPrintPrefix, ledger_.requests().size());
    if (!options_.common.agent_log.empty()) {
      std::ofstream(options_.common.agent_log) << logs_ << Timeline();
    }
    Report(figures);
    return {};
  }

  bool failed() const { return failed_; }

 private:
  const testing_support::ClusterEnv& cluster() const { return *testing_support::Cluster(); }

  std::vector<std::string> Queues() const {
    std::vector<std::string> queues{kReplyQueue};
    for (std::size_t t = 0; t < kTargets; ++t) queues.push_back(QueueOf(t));
    return queues;
  }

  Status SetUp() {
    if (auto whole = testing_support::AwaitWhole(); !whole) return whole;
    auto spooler = testing_support::PrivateSpooler::Start(nullptr);
    if (!spooler) return std::unexpected(spooler.error());
    spooler_ = std::move(*spooler);
    for (const auto& p : kPrinters) {
      auto printer = testing_support::CapturePrinter::Create(p.Key(), spooler_.get());
      if (!printer) return std::unexpected(printer.error());
      printers_.push_back(std::move(*printer));
    }
    sweeper_.emplace(cluster().UrlOf(0), Queues());
    {
      AmqpTestClient client;
      if (auto connected = client.Connect(cluster().UrlOf(0)); !connected) return connected;
      if (auto declared = client.DeclareQueue(kReplyQueue, ReplyQueueOptions()); !declared) {
        return declared;
      }
    }
    box_.emplace(options_.common.url, kKelbixId,
                 kPrinters[0].vendor + kPrinters[0].product + "," + kPrinters[1].vendor +
                     kPrinters[1].product);
    if (auto started = StartAgent(); !started) return started;
    AmqpTestClient poller;
    for (std::size_t t = 0; t < kTargets; ++t) {
      if (!testing_support::WaitUntil(
              [&] { return bench::Consumed(poller, cluster().UrlOf(0), QueueOf(t)); },
              kServeTimeout)) {
        return Fail(QueueOf(t) + " is not served:\n" + Output(*agent_));
      }
    }
    return {};
  }

  Status StartAgent() {
    ++runs_;
    auto agent =
        bench::StartAgent(options_.common.binary, *box_, nullptr,
                          {"CUPS_SERVER=" + spooler_->server(), "KELBIX_QUEUE_TYPE=quorum"}, 3h);
    if (!agent) return std::unexpected(agent.error());
    agent_ = std::move(*agent);
    return {};
  }

  // An agent that ended by itself is a finding, not the end of the soak.
  Status RestartIfEnded() {
    if (agent_->Running()) return {};
    ++unexpected_exits_;
    auto ended = agent_->Wait();
    logs_ += "--- run " + std::to_string(runs_) + ", ended by itself with status " +
             std::to_string(ended.exit_status) + ", signal " + std::to_string(ended.signal) + "\n" +
             ended.out + ended.err;
    return StartAgent();
  }

  Millis FaultLength() {
    return options_.fault_length.value_or(bench::Uniform(rng_, kFaultMin, kFaultMax));
  }

  // Sleeps `length` in steps, minding the agent and an interrupt.
  Status Wait(Clock::duration length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until && bench::interrupted == 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
      if (auto alive = RestartIfEnded(); !alive) return alive;
    }
    return {};
  }

  std::string Leaders(int asking) const {
    std::string text;
    for (std::size_t t = 0; t < kTargets; ++t) {
      auto queue = testing_support::FindClusterQueue(QueueOf(t), asking);
      const bool known = queue && *queue && (*queue)->leader;
      text += std::string(text.empty() ? "" : ", ") + TargetName(t) + " on " +
              (known ? "node " + std::to_string(*(*queue)->leader) : std::string("?"));
    }
    return text;
  }

  // The client connections of `node` as `asking` lists them: the agent's
  // (one per queue it serves), as the requester and the reply reader are on
  // another node; -1 when they could not be listed.
  static int ConnectionsOn(int node, int asking) {
    auto listed = testing_support::ListClusterConnections(asking);
    if (!listed) return -1;
    return static_cast<int>(std::ranges::count_if(
        *listed, [&](const testing_support::ClusterConnection& c) { return c.node == node; }));
  }

  // Every node killed, one after another, then every node's app stopped,
  // then every node frozen; the requester on the next node meanwhile. In
  // this order most faults meet some of the agent's connections: those a
  // fault drove off its node went to the others, the next in turn among
  // them (node by node, a node's second fault would find none there).
  Status InjectFaults() {
    const int nodes = static_cast<int>(cluster().nodes.size());
    for (Fault fault : kFaults) {
      for (int node = 0; node < nodes && bench::interrupted == 0; ++node) {
        if (bench::interrupted != 0) break;
        FaultRecord record;
        record.fault = fault;
        record.node = node;
        record.requester = (node + 1) % nodes;
        record.length = FaultLength();
        requester_.node = record.requester;
        if (auto settled = Wait(kMoveSettle); !settled) return settled;
        record.leaders = Leaders(record.requester);
        record.agent_connections = ConnectionsOn(node, record.requester);
        record.wall = std::chrono::system_clock::now();
        record.begin = Clock::now();
        std::printf(
            "  %s node %d for %.0f s (requester on node %d; agent's connections there: %d; "
            "leaders: %s)\n",
            Name(fault), node, Seconds(record.length), record.requester, record.agent_connections,
            record.leaders.c_str());
        if (auto injected = Inject(fault, node); !injected) return injected;
        if (auto waited = Wait(record.length); !waited) return waited;
        if (auto undone = Undo(fault, node); !undone) record.error = undone.error().message;
        record.undone = Clock::now();
        // Whatever the undoing left (a partition after a freeze) is mended
        // as an operator would.
        if (auto healed = testing_support::Heal(); !healed) {
          record.error += (record.error.empty() ? "" : "; ") + healed.error().message;
        }
        record.whole = Clock::now();
        if (auto waited = Wait(kAfterWhole); !waited) return waited;
        record.end = Clock::now();
        faults_.push_back(record);
        if (!record.error.empty()) return Fail("the cluster was not mended: " + record.error);
      }
    }
    return {};
  }

  static Status Inject(Fault fault, int node) {
    switch (fault) {
      case Fault::kKilled:
        return testing_support::Kill(node);
      case Fault::kAppStopped:
        return testing_support::StopApp(node);
      case Fault::kFrozen:
        return testing_support::Freeze(node);
    }
    return {};
  }

  static Status Undo(Fault fault, int node) {
    switch (fault) {
      case Fault::kKilled:
        return testing_support::Restart(node);
      case Fault::kAppStopped:
        return testing_support::StartApp(node);
      case Fault::kFrozen:
        return testing_support::Thaw(node);
    }
    return {};
  }

  // Until every request the broker took is answered, or nothing more is
  // coming: no request ready in the served queues and no reply for a while.
  void Drain() {
    const auto deadline = Clock::now() + kDrainTimeout;
    AmqpTestClient poller;
    const std::string url = cluster().UrlOf(requester_.node.load());
    while (!ledger_.AllAnswered() && Clock::now() < deadline && bench::interrupted == 0) {
      if (!RestartIfEnded()) break;
      std::this_thread::sleep_for(kDrainPoll);
      if (!poller.connected()) (void)poller.Connect(url);
      bool ready = false;
      for (std::size_t t = 0; t < kTargets; ++t) {
        auto counts = poller.QueueCounts(QueueOf(t));
        ready = ready || !counts || counts->messages > 0;
      }
      const auto last = std::max(ledger_.LastReply().value_or(end_), end_);
      if (!ready && Clock::now() - last > kQuiet) break;
    }
    drained_ = ledger_.AllAnswered();
    drain_ = Clock::now() - end_;
  }

  // The longest time, from the fault's beginning to its record's end, that
  // one of the queues went without a reply (a queue silent throughout counts
  // from its last reply before).
  Gap LongestGap(const FaultRecord& f) const {
    Gap longest;
    for (std::size_t t = 0; t < kTargets; ++t) {
      const auto times = ledger_.replies(t);
      auto before = std::ranges::upper_bound(times, f.begin);
      Clock::time_point last = before == times.begin() ? f.begin : *std::prev(before);
      auto consider = [&](Clock::time_point at) {
        if (at - last > longest.length) longest = {at - last, t, last};
        last = at;
      };
      for (auto it = before; it != times.end() && *it <= f.end; ++it) consider(*it);
      consider(f.end);
    }
    return longest;
  }

  std::string At(Clock::time_point at) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", Seconds(at - start_));
    return text;
  }

  std::string Timeline() const {
    std::string text = "--- faults (times into the soak)\n";
    for (const auto& f : faults_) {
      text += bench::LogDate(f.wall) + " node " + std::to_string(f.node) + " " + Name(f.fault) +
              " at " + At(f.begin) + ", undone " + At(f.undone) + ", whole " + At(f.whole) +
              "; requester on node " + std::to_string(f.requester) +
              "; agent's connections there " + std::to_string(f.agent_connections) + "; leaders " +
              f.leaders + "\n";
    }
    return text;
  }

  std::string FaultsDuring(Clock::time_point from, Clock::time_point to) const {
    std::string text;
    for (const auto& f : faults_) {
      if (f.whole < from || f.begin > to) continue;
      text += (text.empty() ? "" : ", ") + std::string("node ") + std::to_string(f.node) + " " +
              Name(f.fault) + " at " + At(f.begin);
    }
    return text.empty() ? "none" : text;
  }

  std::string Detail(std::size_t n, const Ledger::Request& r, std::size_t runs) const {
    return "request " + std::to_string(n) + " to " + TargetName(n % kTargets) + ": sent at " +
           At(r.sent) + ", " + (r.answered ? "answered at " + At(*r.answered) : "never answered") +
           ", run " + std::to_string(runs) +
           " time(s); faults meanwhile: " + FaultsDuring(r.sent, r.answered.value_or(end_));
  }

  Figures Count(const std::array<std::vector<std::string>, 2>& jobs) {
    // Every run's log, the last one's included, is in logs_ by now.
    std::map<std::size_t, std::size_t> runs = LoggedRuns(logs_);
    Figures f;
    for (const auto& printer_jobs : jobs) {
      for (const auto& job : printer_jobs) {
        if (auto n = RequestNumber(job, kPrintPrefix, "\n"); n && *n % kTargets != 0) {
          ++runs[*n];
        } else {
          ++f.other_jobs;
        }
      }
    }
    const auto requests = ledger_.requests();
    const auto gone = ledger_.reply_queue_gone();
    for (std::size_t n = 0; n < requests.size(); ++n) {
      const auto& r = requests[n];
      const std::size_t ran = runs.contains(n) ? runs[n] : 0;
      if (r.publication == Publication::kUnroutable) {
        ++f.unroutable;
        continue;
      }
      if (r.publication != Publication::kTaken) {
        ++f.unconfirmed;
        if (ran > 0) ++f.unconfirmed_ran;
        if (ran > 1) {
          ++f.twice;
          f.details.push_back("run twice (not confirmed): " + Detail(n, r, ran));
        }
        continue;
      }
      ++f.confirmed;
      if (r.answered) {
        ++f.answered;
        if (r.replies > 1) ++f.answered_again;
      } else {
        ++f.unanswered;
        f.details.push_back("unanswered: " + Detail(n, r, ran));
        if (ran > 0) {
          // Its reply went to a reply queue that was declared again later:
          // lost with the queue; else while the queue lived.
          const bool queue_went =
              std::ranges::any_of(gone, [&](Clock::time_point at) { return at > r.sent; });
          ++(queue_went ? f.lost_with_queue : f.lost_living);
        }
      }
      if (ran > 1) {
        ++f.twice;
        f.details.push_back("run twice: " + Detail(n, r, ran));
      }
    }
    return f;
  }

  void Report(const Figures& f) {
    auto row = [](const std::string& what, std::size_t value, const std::string& note = {}) {
      std::printf("  %-52s %6zu%s%s\n", what.c_str(), value, note.empty() ? "" : "  ",
                  note.c_str());
    };
    std::printf(
        "cluster soak of the built agent (quorum queues): %.0f s, seed %llu, one request every "
        "%lld ms over %s, %s and %s\n",
        Seconds(end_ - start_), static_cast<unsigned long long>(options_.common.seed),
        static_cast<long long>(kSendInterval.count()), QueueOf(0).c_str(), QueueOf(1).c_str(),
        QueueOf(2).c_str());
    row("requests confirmed by the broker", f.confirmed);
    row("publishes not confirmed (not counted)", f.unconfirmed,
        std::to_string(f.unconfirmed_ran) + " of them ran");
    row("publishes returned unroutable (not counted)", f.unroutable);
    row("answered", f.answered,
        std::to_string(f.answered_again) + " answered more than once, " +
            std::to_string(ledger_.strays()) + " replies to no request sent");
    std::printf("  %-52s %4.0f s, %s\n", "  waited after the last request", Seconds(drain_),
                drained_ ? "until every request was answered"
                         : "until nothing more came (not every request was answered)");
    row("unanswered (confirmed, no reply; goal 0)", f.unanswered);
    row("run twice (printed or logged twice; goal 0)", f.twice);
    row("replies lost while the reply queue lived (goal 0)", f.lost_living);
    row("replies lost with the reply queue (gone, declared again)", f.lost_with_queue,
        std::to_string(ledger_.reply_queue_gone().size()) + " times found gone");
    row("other jobs on the printers", f.other_jobs);
    row("agent ends not caused by the soak", unexpected_exits_);
    bool gaps_met = true;
    std::printf(
        "  longest gap between replies of one queue, per fault (goal: at most %.1f s, %.1f s for "
        "a frozen node)\n",
        Seconds(kGapGoal), Seconds(kFrozenGapGoal));
    for (const auto& fault : faults_) {
      const Gap gap = LongestGap(fault);
      const bool met = gap.length <= GapGoal(fault.fault == Fault::kFrozen);
      gaps_met = gaps_met && met;
      const auto loss =
          FirstLoss(logs_, fault.wall,
                    fault.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     fault.whole - fault.begin));
      std::printf(
          "    node %d %-12s at %7s for %3.0f s, agent's connections %d (loss seen %s), whole "
          "again %4.1f s after: %5.1f s (%s, from %+.1f s)%s\n",
          fault.node, Name(fault.fault), At(fault.begin).c_str(), Seconds(fault.length),
          fault.agent_connections, loss ? ("+" + std::to_string(*loss) + " s").c_str() : "never",
          Seconds(fault.whole - fault.undone), Seconds(gap.length), TargetName(gap.target),
          Seconds(gap.from - fault.begin), met ? "" : "  MISSED");
    }
    for (std::size_t i = 0; i < f.details.size() && i < kDetailLines; ++i) {
      std::printf("  %s\n", f.details[i].c_str());
    }
    if (f.details.size() > kDetailLines) {
      std::printf("  ... and %zu more\n", f.details.size() - kDetailLines);
    }
    failed_ = f.unanswered > 0 || f.twice > 0 || f.lost_living > 0 || !gaps_met ||
              faults_.size() != kFaults.size() * cluster().nodes.size();
    std::printf(
        "cluster soak: %s (goals: 0 unanswered, 0 run twice, 0 replies lost while the reply "
        "queue lived, every gap within %.1f s, %.1f s for a frozen node, every fault made)\n",
        failed_ ? "FAILED" : "passed", Seconds(kGapGoal), Seconds(kFrozenGapGoal));
  }

  Options options_;
  std::mt19937_64 rng_;
  // Declared in the order they must be made; ended in reverse, the agent first.
  std::unique_ptr<testing_support::PrivateSpooler> spooler_;
  std::vector<std::unique_ptr<testing_support::CapturePrinter>> printers_;
  std::optional<bench::QueueSweeper> sweeper_;
  std::optional<Box> box_;
  std::unique_ptr<ChildProcess> agent_;

  Requester requester_;
  Ledger ledger_;
  Clock::time_point start_, end_;
  std::vector<FaultRecord> faults_;
  std::size_t unexpected_exits_ = 0;
  int runs_ = 0;
  bool drained_ = false;
  Clock::duration drain_{};
  bool failed_ = false;
  std::string logs_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: %s [--fault-seconds N] [--seed N] [--agent-log FILE] [AMQP_URL [KELBIX_BINARY]]\n";
  if (testing_support::Cluster() == nullptr) {
    std::printf("cluster soak skipped: no cluster (. scripts/lib/cluster.sh && cluster_start)\n");
    return 0;
  }
  // The agent dials the cluster's URL unless told another, whatever single
  // broker this shell also runs.
  ::unsetenv("KELBIX_TEST_AMQP_URL");
  std::optional<Millis> fault_length;
  auto common = bench::ParseSoakOptions(
      argc, argv, {{}, 0, {}, testing_support::Cluster()->url, KELBIX_BINARY},
      [&](std::string_view option, std::string_view value) {
        long long seconds = 0;
        if (option != "--fault-seconds" || !bench::ParseNumber(value, seconds) || seconds <= 0) {
          return false;
        }
        fault_length = std::chrono::seconds(seconds);
        return true;
      });
  if (!common) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("cluster soak skipped: it needs root (cupsd)\n");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::CatchInterrupts();
  Soak soak({std::move(*common), fault_length});
  auto ran = soak.Run();
  // Whatever the run left of its faults is mended before the cluster is
  // left to the next bench.
  if (auto healed = testing_support::Heal(); !healed) {
    std::fprintf(stderr, "cluster_soak: %s\n", healed.error().message.c_str());
  }
  if (!ran) {
    std::fprintf(stderr, "cluster_soak: %s\n", ran.error().message.c_str());
    return 1;
  }
  return soak.failed() ? 1 : 0;
}
