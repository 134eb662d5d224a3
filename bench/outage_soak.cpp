// A box's whole life under outages, driven from outside: the built kelbix
// program starts as a new box (no kelbix.conf) and is run as its systemd unit
// runs it: started again a RestartSec after every exit, with udev's replay
// of the plugged printers' add events after each READY=1. It registers with
// the cloud simulator, prints its activation slip on the first printer (the
// only one plugged in while it waits), is attached by the back office a
// while after the slip is out, and serves its queues; the second printer is
// plugged in once it serves. Meanwhile, at random moments of a seeded
// generator, the cloud goes away, answers 500 or a body that does not
// decode, or forgets the box (while it waits for the staff), the broker
// loses the served queues, and the spooler stops answering. Numbered requests (prints and status to
// the printers, "version" to the main queue) run from the moment the box serves.
//
// The figures: starts; exits the bench did not cause (goal none); slips per
// plug-in of the first printer (goal 1; the slip of a new code after the
// cloud forgot the box counts apart); for each outage the time from its end
// until the box is attached and every queue it served answers again, the
// staff's part left out (goal: within one poll and one set-up retry);
// requests lost or run twice (goal 0).
//
//   scripts/bench                      (starts a private broker, 120 s)
//   outage_soak [--seconds N] [--seed N] [--without KIND,...] [--agent-log FILE]
//               AMQP_URL [KELBIX_BINARY]
//                                      (needs root; 120 s unless told)
#include <amqp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "cloud-sim/cloud_simulator.hpp"
#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/netns.hpp"
#include "testing/notify_socket.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/spooler.hpp"
#include "testing/udevd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Box;
using bench::Bytes;
using bench::Clock;
using bench::ConfirmingPublisher;
using bench::Publication;
using bench::RequestNumber;
using bench::Seconds;
using cloudsim::KelbixId;
using support::Fail;
using support::Status;
using testing_support::AmqpTestClient;
using testing_support::ChildProcess;
using Millis = std::chrono::milliseconds;

constexpr std::chrono::seconds kDefaultSoak = 120s;
// The unit's RestartSec, and systemd's default TimeoutStartSec for READY=1.
constexpr auto kRestartPause = 5s;
constexpr auto kReadyTimeout = 90s;
// The agent polls the cloud every 10 s and sets a queue up again every 5 s:
// an outage should be over for the box within one of each.
constexpr auto kPollPause = 10s;
constexpr auto kRetryPause = 5s;
constexpr auto kRecoveryGoal = kPollPause + kRetryPause;
// A forgotten box needs a poll to learn it, and another to learn that the
// staff attached its new code.
constexpr auto kForgottenGoal = 2 * kPollPause + kRetryPause;
constexpr auto kSendInterval = 200ms;
constexpr auto kTick = 100ms;
// The staff type the slip's code into the back office this long after it
// came out of the printer: outages meet the box while it waits for them.
constexpr Millis kStaffDelayMin = 10s;
constexpr Millis kStaffDelayMax = 25s;
constexpr Millis kFirstOutageMin = 5s;
constexpr Millis kFirstOutageMax = 15s;
// From the end of one outage to the beginning of the next, and at most how
// long the next one waits for the box to be over the last: room for the
// recovery to show, a forgotten box's new slip and the staff included.
constexpr Millis kOutageGapMin = 20s;
constexpr Millis kOutageGapMax = 30s;
constexpr auto kRecoveryWait = 60s;
constexpr Millis kOutageMin = 5s;
constexpr Millis kOutageMax = 20s;
// A queue counts as served when an outage begins if it answered within this
// (the stream reaches each queue at least every 2 s).
constexpr auto kServingWindow = 10s;
constexpr auto kRpcTimeout = 10s;
constexpr auto kDrainTimeout = 90s;
constexpr auto kQuiet = 15s;
constexpr auto kPrinterIdleTimeout = 60s;
constexpr auto kStopGrace = 10s;
constexpr std::size_t kDetailLines = 10;
// More box ids than a run hands out: their queues are swept before the run.
constexpr KelbixId kSweptIds = 32;
const std::string kReplyQueue = "outage-soak-replies";
const std::string kPublisherName = "outage soak publisher";
const std::string kSlipTitle = "Aktiveringskode";
// The cloud's activation codes: letters and digits that do not read alike.
const std::regex kActivationCode("[A-HJ-NP-Z2-9]{8}");

struct Printer {
  std::string vendor, product, manufacturer, model;
  std::string Key() const { return vendor + "-" + product; }  // also its spooler queue
};
const std::array<Printer, 2> kPrinters{
    {{"04b8", "0e15", "EPSON", "TMT20"}, {"0519", "0003", "STAR", "TSP143"}}};

// The box's queues: its main queue, then one per printer.
enum class Target { kMain, kFirstPrinter, kSecondPrinter };
constexpr std::array kTargets{Target::kMain, Target::kFirstPrinter, Target::kSecondPrinter};

std::string QueueOf(KelbixId box, Target target) {
  const std::string id = std::to_string(box);
  switch (target) {
    case Target::kMain:
      return id + "-main";
    case Target::kFirstPrinter:
      return id + "-" + kPrinters[0].Key();
    case Target::kSecondPrinter:
      return id + "-" + kPrinters[1].Key();
  }
  return id;
}

const char* Name(Target target) {
  switch (target) {
    case Target::kMain:
      return "main";
    case Target::kFirstPrinter:
      return "first printer";
    case Target::kSecondPrinter:
      return "second printer";
  }
  return "?";
}

enum class Kind { kPrint, kStatus, kVersion };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kPrint:
      return "print";
    case Kind::kStatus:
      return "status";
    case Kind::kVersion:
      return "version";
  }
  return "?";
}

// One cycle of the stream, a slot every kSendInterval: prints to both
// printers, a printer's "status" to each in turn and the main queue's
// "version".
struct Slot {
  Kind kind;
  Target target;
};
constexpr std::array<Slot, 10> kCycle{{{Kind::kPrint, Target::kFirstPrinter},
                                       {Kind::kPrint, Target::kSecondPrinter},
                                       {Kind::kPrint, Target::kFirstPrinter},
                                       {Kind::kStatus, Target::kFirstPrinter},
                                       {Kind::kVersion, Target::kMain},
                                       {Kind::kPrint, Target::kSecondPrinter},
                                       {Kind::kPrint, Target::kFirstPrinter},
                                       {Kind::kPrint, Target::kSecondPrinter},
                                       {Kind::kStatus, Target::kSecondPrinter},
                                       {Kind::kVersion, Target::kMain}}};

std::string Body(std::size_t n) { return "outage " + std::to_string(n) + "\n"; }
std::string CorrelationId(std::size_t n) { return "o" + std::to_string(n); }
std::string MessageId(std::size_t n) { return "outage-" + std::to_string(n); }

enum class Outage {
  kCloudStopped,
  kStatus500,
  kUndecodable,
  kForgotten,
  kQueuesDeleted,
  kSpoolerStalled,
};
constexpr std::array kOutages{Outage::kCloudStopped,  Outage::kStatus500,
                              Outage::kUndecodable,   Outage::kForgotten,
                              Outage::kQueuesDeleted, Outage::kSpoolerStalled};

const char* Name(Outage outage) {
  switch (outage) {
    case Outage::kCloudStopped:
      return "cloud stopped";
    case Outage::kStatus500:
      return "cloud answers 500";
    case Outage::kUndecodable:
      return "cloud answers a body that does not decode";
    case Outage::kForgotten:
      return "cloud forgets the box";
    case Outage::kQueuesDeleted:
      return "served queues deleted on the broker";
    case Outage::kSpoolerStalled:
      return "spooler stops answering (SIGSTOP)";
  }
  return "?";
}

// The outage's name for --without and the machine-readable lines.
const char* Key(Outage outage) {
  switch (outage) {
    case Outage::kCloudStopped:
      return "cloud-stopped";
    case Outage::kStatus500:
      return "500";
    case Outage::kUndecodable:
      return "undecodable";
    case Outage::kForgotten:
      return "forget";
    case Outage::kQueuesDeleted:
      return "queues-deleted";
    case Outage::kSpoolerStalled:
      return "spooler-stalled";
  }
  return "?";
}

// Whether the outage lasts a while, or is done the moment it is made.
bool Lasting(Outage outage) {
  return outage != Outage::kForgotten && outage != Outage::kQueuesDeleted;
}

// Whether the cloud answers the box otherwise than the API describes while
// the outage lasts.
bool OfTheCloud(Outage outage) {
  return outage == Outage::kCloudStopped || outage == Outage::kStatus500 ||
         outage == Outage::kUndecodable;
}

// Every request sent, and what came of it as the sender and the reply
// reader see it.
class Ledger {
 public:
  struct Request {
    Kind kind;
    Target target;
    KelbixId box;
    Clock::time_point sent;
    Publication publication = Publication::kNotConfirmed;
    std::optional<Clock::time_point> answered = std::nullopt;  // the first reply
    std::size_t replies = 0;
    bool expected_reply = true;  // every reply as its kind should be
  };

  std::size_t Open(const Slot& slot, KelbixId box, Clock::time_point sent) {
    std::lock_guard lock(mutex_);
    requests_.push_back({slot.kind, slot.target, box, sent});
    return requests_.size() - 1;
  }

  void Published(std::size_t n, Publication publication) {
    std::lock_guard lock(mutex_);
    requests_[n].publication = publication;
  }

  void Answer(const testing_support::Message& reply, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    last_reply_ = at;
    auto n = RequestNumber(reply.correlation_id.value_or(""), "o");
    if (!n || *n >= requests_.size()) {
      ++strays_;
      return;
    }
    Request& r = requests_[*n];
    ++r.replies;
    if (!r.answered) r.answered = at;
    if (!Expected(r.kind, reply.body)) r.expected_reply = false;
  }

  // The first reply to a request to `box`'s `target` sent at `since` or
  // later.
  std::optional<Clock::time_point> FirstAnswer(KelbixId box, Target target,
                                               Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> first;
    for (const Request& r : requests_) {
      if (r.box != box || r.target != target || r.sent < since || !r.answered) continue;
      if (!first || *r.answered < *first) first = r.answered;
    }
    return first;
  }

  // Whether `box`'s `target` answered a request between `from` and `to`.
  bool AnsweredWithin(KelbixId box, Target target, Clock::time_point from,
                      Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(requests_, [&](const Request& r) {
      return r.box == box && r.target == target && r.answered && *r.answered >= from &&
             *r.answered <= to;
    });
  }

  // Whether every request the broker took for `box` has its reply.
  bool AllAnswered(KelbixId box) const {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(requests_, [&](const Request& r) {
      return r.box != box || r.publication != Publication::kTaken || r.answered;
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
  std::size_t strays() const {
    std::lock_guard lock(mutex_);
    return strays_;
  }

 private:
  static bool Expected(Kind kind, const std::string& body) {
    switch (kind) {
      case Kind::kPrint:
        return body == "OK";
      case Kind::kStatus:
        return body.starts_with("{\"state\":");
      case Kind::kVersion:
        return body.starts_with("v") && body.ends_with("\n");
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<Clock::time_point> last_reply_;
  std::size_t strays_ = 0;
};

// One request every kSendInterval to the box that serves (none while
// `serving` is 0: the cloud sends nothing to a box that it has not
// attached), each with a message id and correlation id of its own.
// Mandatory: a request for a queue the broker does not have comes back and
// is not counted.
void SendRequests(const rabbitmq::Uri& uri, Ledger& ledger, const std::atomic<KelbixId>& serving,
                  const std::stop_token& stop) {
  ConfirmingPublisher publisher(uri, {kPublisherName, kRpcTimeout, true});
  auto next = Clock::now();
  std::size_t slot = 0;
  while (!stop.stop_requested()) {
    std::this_thread::sleep_until(next);
    next = std::max(next + kSendInterval, Clock::now());
    const KelbixId box = serving.load();
    if (box == 0) continue;
    if (!publisher.connected() && !publisher.Open()) continue;
    const Slot& what = kCycle[slot++ % kCycle.size()];
    const std::size_t n = ledger.Open(what, box, Clock::now());
    const std::string message_id = MessageId(n), correlation = CorrelationId(n);
    const std::string body = what.kind == Kind::kVersion  ? "version"
                             : what.kind == Kind::kStatus ? ""
                                                          : Body(n);
    auto properties = bench::RequestProperties(message_id, correlation, kReplyQueue);
    const std::string status = "status";
    if (what.kind == Kind::kStatus) {
      properties._flags |= AMQP_BASIC_TYPE_FLAG;
      properties.type = Bytes(status);
    }
    ledger.Published(n, publisher.Publish(QueueOf(box, what.target), body, properties));
  }
}

// The last line of a run's log that says something, for the report.
std::string LastLine(const std::string& log) {
  auto end = log.find_last_not_of("\n ");
  if (end == std::string::npos) return "";
  auto start = log.rfind('\n', end);
  const std::size_t first = start == std::string::npos ? 0 : start + 1;
  return log.substr(first, end - first + 1);
}

// The service manager's part, on a thread of its own as systemd is a process
// of its own: starts the agent, waits for READY=1 (a start that sends none
// in time is stopped), has udev replay the plugged printers' add events,
// and after any exit starts it again once kRestartPause has passed.
class Unit {
 public:
  struct Exit {
    Clock::time_point at;
    std::size_t run = 0;
    int status = 0;
    int signal = 0;
    std::string last_line;
  };

  struct PlugIn {
    std::size_t printer;
    Clock::time_point at;
  };

  struct Params {
    fs::path binary;
    const Box* box;
    const testing_support::NetNamespace* ns;
    testing_support::PrivateUdevd* udevd;
    std::vector<std::string> env;
    std::chrono::milliseconds lifetime;
  };

  explicit Unit(Params params) : params_(std::move(params)) {}

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  // The printer is plugged in: its add event goes out now when the agent
  // is ready, and with every start's replay from then on.
  void Plug(std::size_t printer) {
    std::lock_guard lock(udev_mutex_);
    if (plugged_[printer]) return;
    plugged_[printer] = true;
    if (ready_) SendAdd(printer);
  }

  // As `systemctl stop`: no further start, SIGTERM to the agent that runs,
  // from the unit's thread (the agent dies with the thread that started
  // it). Its end, or nothing when none ran.
  std::optional<testing_support::ProcessResult> Stop() {
    thread_.request_stop();
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return stopped_;
  }

  std::size_t starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<Exit> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  // Every add event sent, replayed or hot-plugged.
  std::vector<PlugIn> plug_ins() const {
    std::lock_guard lock(udev_mutex_);
    return plug_ins_;
  }
  // Every run's output; read once Stop() has returned.
  const std::string& logs() const { return logs_; }

 private:
  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      RunOnce(stop);
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, kRestartPause, [] { return false; });
    }
  }

  void RunOnce(const std::stop_token& stop) {
    auto notify = testing_support::NotifySocket::Bind();
    if (!notify) return Problem("notify socket: " + notify.error().message);
    auto agent = bench::LaunchAgent(params_.binary, *params_.box, params_.ns, **notify, params_.env,
                                    params_.lifetime);
    {
      std::lock_guard lock(mutex_);
      ++starts_;
      agent_ = std::move(agent);
    }
    auto ready = (*notify)->AwaitReady(agent_->pid(), kReadyTimeout,
                                       [&] { return agent_->Running() && !stop.stop_requested(); });
    if (ready && !stop.stop_requested()) {
      // The unit's ExecStartPost: udevadm trigger --action=add.
      std::lock_guard lock(udev_mutex_);
      ready_ = true;
      for (std::size_t p = 0; p < kPrinters.size(); ++p) {
        if (plugged_[p]) SendAdd(p);
      }
    } else if (!ready && agent_->Running() && !stop.stop_requested()) {
      Problem("run " + std::to_string(starts_) + ": no READY=1 within " +
              std::to_string(kReadyTimeout.count()) + " s: stopped");
      auto ended = agent_->Stop(SIGTERM, kStopGrace);
      logs_ +=
          "--- run " + std::to_string(starts_) + ", no READY=1: stopped\n" + ended.out + ended.err;
      return;
    }
    while (!stop.stop_requested() && agent_->Running()) std::this_thread::sleep_for(kTick);
    {
      std::lock_guard lock(udev_mutex_);
      ready_ = false;
    }
    if (stop.stop_requested() && agent_->Running()) {
      stopped_ = agent_->Stop(SIGTERM, kStopGrace);
      logs_ += "--- run " + std::to_string(starts_) + ", stopped by SIGTERM: status " +
               std::to_string(stopped_->exit_status) + ", signal " +
               std::to_string(stopped_->signal) + "\n" + stopped_->out + stopped_->err;
      return;
    }
    auto ended = agent_->Wait();
    std::lock_guard lock(mutex_);
    exits_.push_back(
        {Clock::now(), starts_, ended.exit_status, ended.signal, LastLine(ended.out + ended.err)});
    logs_ += "--- run " + std::to_string(starts_) + ", ended by itself: status " +
             std::to_string(ended.exit_status) + ", signal " + std::to_string(ended.signal) + "\n" +
             ended.out + ended.err;
  }

  // With udev_mutex_ held.
  void SendAdd(std::size_t printer) {
    const Printer& p = kPrinters[printer];
    auto sent = params_.udevd->SynthesizeAdd({{"DEVICETYPE", "LP"},
                                              {"VENDORID", p.vendor},
                                              {"PRODUCTID", p.product},
                                              {"MANUFACTURER", p.manufacturer},
                                              {"PRODUCT", p.model}});
    if (!sent) return Problem("add event of " + p.Key() + ": " + sent.error().message);
    plug_ins_.push_back({printer, Clock::now()});
  }

  void Problem(const std::string& text) {
    std::lock_guard lock(mutex_);
    problems_.push_back(text);
  }

  Params params_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::unique_ptr<ChildProcess> agent_;  // the thread's until Stop() joined it
  std::size_t starts_ = 0;
  std::vector<Exit> exits_;
  std::vector<std::string> problems_;
  std::string logs_;                                       // the thread's until Stop() joined it
  std::optional<testing_support::ProcessResult> stopped_;  // likewise
  // The printers present, and whether the running agent has said READY=1.
  mutable std::mutex udev_mutex_;
  std::array<bool, kPrinters.size()> plugged_{true, false};
  bool ready_ = false;
  std::vector<PlugIn> plug_ins_;
  std::jthread thread_;
};

// An activation slip as it came out of a printer.
struct Slip {
  std::size_t printer;
  std::string code;
  Clock::time_point printed;
  Clock::time_point attach_due;
  std::optional<Clock::time_point> attached = std::nullopt;
  bool attachable = true;  // the cloud knew its code when the staff typed it
};

struct OutageRecord {
  Outage outage;
  Clock::time_point begin, end;
  std::chrono::system_clock::time_point wall;  // to match the agent's log
  KelbixId box = 0;        // the box that served when it began; 0: in activation
  KelbixId forgotten = 0;  // for kForgotten
  // The queues that must answer again: those that answered just before it,
  // every one for a box in activation.
  std::vector<Target> watched = {};
  // For a box in activation: the slip of the code that was attached in the
  // end, when it came out after the end, and the staff's attach, when after
  // the end. Their wait is the staff's part, left out of the agent's.
  std::optional<Clock::time_point> slip = std::nullopt;
  std::optional<Clock::time_point> attached = std::nullopt;
  // Set once the box is over it: attached, and every watched queue answered
  // a request sent after its end (or the staff's attach).
  std::optional<Clock::time_point> recovered = std::nullopt;
  std::map<Target, Clock::time_point> answering = {};
  bool given_up = false;  // not over before the next outage or the run's end

  // The part of the recovery that is the agent's: the staff's time between
  // a slip and its attach is left out.
  std::optional<Clock::duration> AgentsPart() const {
    if (!recovered) return std::nullopt;
    if (slip && attached) return (*slip - end) + (*recovered - *attached);
    if (attached) return *recovered - *attached;
    return *recovered - end;
  }
  // Whether anything was served before it to answer again.
  bool Measured() const { return box == 0 || !watched.empty(); }
  Clock::duration Goal() const {
    return outage == Outage::kForgotten ? Clock::duration(kForgottenGoal)
                                        : Clock::duration(kRecoveryGoal);
  }
  bool OverTheGoal() const {
    const auto part = AgentsPart();
    return Measured() && (!part || *part > Goal());
  }
};

struct Options {
  bench::SoakOptions common;
  std::set<Outage> without;  // the kinds of outage left out
};

class OutageSoak {
 public:
  explicit OutageSoak(Options options)
      : options_(std::move(options)),
        rng_(options_.common.seed),
        cloud_(std::make_unique<cloudsim::CloudSimulator>(options_.common.url)) {
    for (Outage o : kOutages) {
      if (!options_.without.contains(o)) enabled_.push_back(o);
    }
  }
  // A spooler left stopped would not end with its fixture.
  ~OutageSoak() {
    if (stalled_) ::kill(spooler_->pid(), SIGCONT);
  }
  OutageSoak(const OutageSoak&) = delete;
  OutageSoak& operator=(const OutageSoak&) = delete;

  Status Run() {
    std::printf("outage soak: %lld s, seed %llu, outages: %s\n",
                static_cast<long long>(options_.common.soak.count()),
                static_cast<unsigned long long>(options_.common.seed), EnabledKeys().c_str());
    if (auto set_up = SetUp(); !set_up) return set_up;
    start_ = Clock::now();
    unit_->Start();
    {
      std::jthread sender(
          [this](std::stop_token stop) { SendRequests(uri_, ledger_, serving_, stop); });
      std::jthread reader([this](std::stop_token stop) {
        bench::ReadReplies(
            options_.common.url, kReplyQueue,
            [this](const testing_support::Message& reply, Clock::time_point at) {
              ledger_.Answer(reply, at);
            },
            stop);
      });
      if (auto soaked = Soak(); !soaked) return soaked;
      end_ = Clock::now();
      Settle();
      sender.request_stop();
      sender.join();
      last_request_ = Clock::now();
      Drain();
    }
    last_stop_ = unit_->Stop();
    for (auto& printer : printers_) (void)printer->WaitUntilIdle(kPrinterIdleTimeout);
    spool_files_left_ = bench::RemoveLeftSpoolFiles("outage ", ledger_.requests().size());
    Report();
    if (!options_.common.agent_log.empty()) {
      std::ofstream(options_.common.agent_log) << unit_->logs() << Timeline();
    }
    SweepQueues();
    return {};
  }

  bool failed() const { return failed_; }

 private:
  std::string EnabledKeys() const {
    std::string keys;
    for (Outage o : enabled_) keys += (keys.empty() ? "" : ",") + std::string(Key(o));
    return keys.empty() ? "none" : keys;
  }

  Status SetUp() {
    auto uri = rabbitmq::ParseUri(options_.common.url);
    if (!uri) return std::unexpected(uri.error());
    uri_ = *uri;
    SweepQueues();
    auto ns = testing_support::NetNamespace::Create();
    if (!ns) return std::unexpected(ns.error());
    ns_ = std::move(*ns);
    auto bridge = ns_->Bridge(uri_.port);
    if (!bridge) return std::unexpected(bridge.error());
    bridge_ = std::move(*bridge);
    auto udevd = testing_support::PrivateUdevd::Start(*ns_, testing_support::SynthArgRules());
    if (!udevd) return std::unexpected(udevd.error());
    udevd_ = std::move(*udevd);
    auto spooler = testing_support::PrivateSpooler::Start(ns_.get());
    if (!spooler) return std::unexpected(spooler.error());
    spooler_ = std::move(*spooler);
    for (const Printer& p : kPrinters) {
      auto printer = testing_support::CapturePrinter::Create(p.Key(), spooler_.get());
      if (!printer) return std::unexpected(printer.error());
      printers_.push_back(std::move(*printer));
    }
    scanned_.assign(printers_.size(), 0);
    if (auto started = StartCloud(0); !started) return started;
    cloud_port_ = cloud_->port();
    box_.emplace(cloud_->url());
    unit_ = std::make_unique<Unit>(Unit::Params{options_.common.binary,
                                                &*box_,
                                                ns_.get(),
                                                udevd_.get(),
                                                {"CUPS_SERVER=" + spooler_->server()},
                                                options_.common.soak + kDrainTimeout + 10min});
    return {};
  }

  // The cloud's listener is made inside the namespace, where the agent is.
  Status StartCloud(int port) {
    Status started = Fail("not run");
    if (auto inside = ns_->RunInside([&] { started = cloud_->Start(port); }); !inside) {
      return inside;
    }
    return started;
  }

  void SweepQueues() const {
    AmqpTestClient client;
    if (!client.Connect(options_.common.url)) return;
    (void)client.DeleteQueue(kReplyQueue);
    for (KelbixId id = 1; id <= std::max(kSweptIds, last_box_); ++id) {
      for (Target t : kTargets) (void)client.DeleteQueue(QueueOf(id, t));
    }
  }

  template <class Duration>
  Duration Uniform(Duration low, Duration high) {
    return bench::Uniform(rng_, low, high);
  }

  // The main loop: the back office, the box the cloud sends to, the
  // outages and their recoveries, one tick at a time. The next outage
  // waits for the box to be over the last one, kRecoveryWait at most.
  Status Soak() {
    const auto end = start_ + options_.common.soak;
    next_outage_ = start_ + Uniform(kFirstOutageMin, kFirstOutageMax);
    while (Clock::now() < end && bench::interrupted == 0) {
      std::this_thread::sleep_for(kTick);
      Watch();
      const auto now = Clock::now();
      if (running_) {
        if (now >= running_->end) {
          if (auto ended = EndOutage(); !ended) return ended;
        }
        continue;
      }
      if (now < next_outage_ || enabled_.empty()) continue;
      if (!outages_.empty()) {
        OutageRecord& last = outages_.back();
        if (Pending(last) && now < last.end + kRecoveryWait) continue;
        if (Pending(last)) last.given_up = true;
      }
      if (auto begun = BeginOutage(); !begun) return begun;
    }
    if (running_) return EndOutage();
    return {};
  }

  // What every tick looks at, during the soak and the drain.
  void Watch() {
    BackOffice();
    FollowTheBox();
    MeasureRecoveries();
  }

  // Reads the slips off the printers and, a while after each, attaches its
  // code as the staff do; a cloud that is down takes no attach.
  void BackOffice() {
    for (std::size_t p = 0; p < printers_.size(); ++p) {
      const auto jobs = printers_[p]->Jobs();
      std::size_t& at = scanned_[p];
      while (at < jobs.size()) {
        if (jobs[at] != kSlipTitle) {
          ++at;
          continue;
        }
        auto code = std::find_if(
            jobs.begin() + static_cast<std::ptrdiff_t>(at) + 1, jobs.end(),
            [](const std::string& job) { return std::regex_match(job, kActivationCode); });
        if (code == jobs.end()) break;  // the rest of the slip is on its way
        const auto now = Clock::now();
        slips_.push_back({p, *code, now, now + Uniform(kStaffDelayMin, kStaffDelayMax)});
        at = static_cast<std::size_t>(code - jobs.begin()) + 1;
      }
    }
    const bool cloud_down = running_ && running_->outage == Outage::kCloudStopped;
    for (Slip& slip : slips_) {
      if (slip.attached || !slip.attachable || cloud_down || Clock::now() < slip.attach_due) {
        continue;
      }
      if (cloud_->Attach(slip.code)) {
        slip.attached = Clock::now();
      } else {
        slip.attachable = false;
      }
    }
  }

  // The box the cloud has attached, once its first printer's queue is
  // consumed, is the one the stream goes to; none while the cloud knows no
  // attached box. Also notes whether the newest box has had a poll answered
  // as the API describes (so that the cloud may forget it: the agent only
  // takes a 404 for a box the cloud has confirmed).
  void FollowTheBox() {
    const auto state = cloud_->State();
    KelbixId attached = 0;
    std::string code;
    bool newest_attached = false;
    for (const auto& box : state.boxes) {
      last_box_ = std::max(last_box_, box.kelbix_id);
      if (box.attached) {
        attached = box.kelbix_id;
        code = box.activation_code;
      }
      if (box.kelbix_id == last_box_) newest_attached = box.attached;
    }
    const bool healthy = !running_ || !OfTheCloud(running_->outage);
    const auto polls = static_cast<std::size_t>(state.requests.post_kelbixes_token);
    if (healthy && healthy_before_ && polls > polls_before_ && !newest_attached) {
      confirmed_box_ = last_box_;
    }
    polls_before_ = polls;
    healthy_before_ = healthy;
    if (attached == serving_.load()) return;
    if (attached != 0 &&
        !bench::Consumed(probe_, options_.common.url, QueueOf(attached, Target::kFirstPrinter))) {
      return;
    }
    serving_.store(attached);
    serving_code_ = code;
    if (attached != 0 && !first_served_) {
      first_served_ = Clock::now();
      unit_->Plug(1);
    }
  }

  // The forget is made while the box waits for the staff, once the cloud
  // has answered one of its polls: a box that serves asks the cloud nothing
  // about itself and would never learn. The deletion needs a box whose
  // queues answer.
  bool Possible(Outage outage) const {
    const KelbixId serving = serving_.load();
    switch (outage) {
      case Outage::kForgotten:
        return serving == 0 && confirmed_box_ != 0 && confirmed_box_ == last_box_;
      case Outage::kQueuesDeleted:
        return serving != 0 && std::ranges::any_of(kTargets, [&](Target t) {
                 const auto now = Clock::now();
                 return ledger_.AnsweredWithin(serving, t, now - kServingWindow, now);
               });
      default:
        return true;
    }
  }

  // The next outage from a shuffled bag of the kinds left in: the forget as
  // soon as it is possible (the box's wait for the staff is short), else
  // the first kind possible now. The bag is filled again when nothing in it
  // is.
  std::optional<Outage> Pick() {
    for (int round = 0; round < 2; ++round) {
      auto pick = std::ranges::find_if(
          bag_, [&](Outage o) { return o == Outage::kForgotten && Possible(o); });
      if (pick == bag_.end())
        pick = std::ranges::find_if(bag_, [&](Outage o) { return Possible(o); });
      if (pick != bag_.end()) {
        const Outage outage = *pick;
        bag_.erase(pick);
        return outage;
      }
      std::vector<Outage> more;
      for (Outage o : enabled_) {
        if (std::ranges::find(bag_, o) == bag_.end()) more.push_back(o);
      }
      std::ranges::shuffle(more, rng_);
      bag_.insert(bag_.end(), more.begin(), more.end());
    }
    return std::nullopt;
  }

  Status BeginOutage() {
    const auto picked = Pick();
    if (!picked) {
      next_outage_ = Clock::now() + kTick;
      return {};
    }
    const Outage outage = *picked;
    const KelbixId serving = serving_.load();
    const auto now = Clock::now();
    OutageRecord record{outage, now, now, std::chrono::system_clock::now()};
    record.box = serving;
    for (Target t : kTargets) {
      if (serving == 0 || ledger_.AnsweredWithin(serving, t, now - kServingWindow, now)) {
        record.watched.push_back(t);
      }
    }
    if (Lasting(outage)) record.end = record.begin + Uniform(kOutageMin, kOutageMax);
    switch (outage) {
      case Outage::kCloudStopped:
        cloud_->Stop();
        break;
      case Outage::kStatus500:
        cloud_->SetFault(cloudsim::Fault::kStatus500);
        break;
      case Outage::kUndecodable:
        cloud_->SetFault(cloudsim::Fault::kUndecodable);
        break;
      case Outage::kForgotten:
        record.forgotten = last_box_;
        (void)cloud_->Forget(record.forgotten);
        break;
      case Outage::kQueuesDeleted: {
        AmqpTestClient client;
        if (auto connected = client.Connect(options_.common.url); !connected) return connected;
        for (Target t : kTargets) {
          if (auto deleted = client.DeleteQueue(QueueOf(serving, t)); !deleted) return deleted;
        }
        deletions_.push_back({serving, Clock::now()});
        break;
      }
      case Outage::kSpoolerStalled:
        ::kill(spooler_->pid(), SIGSTOP);
        stalled_ = true;
        break;
    }
    running_ = record;
    if (!Lasting(outage)) return EndOutage();
    return {};
  }

  Status EndOutage() {
    OutageRecord record = *running_;
    running_.reset();
    switch (record.outage) {
      case Outage::kCloudStopped:
        if (auto started = StartCloud(cloud_port_); !started) return started;
        break;
      case Outage::kStatus500:
      case Outage::kUndecodable:
        cloud_->SetFault(cloudsim::Fault::kNone);
        break;
      case Outage::kSpoolerStalled:
        ::kill(spooler_->pid(), SIGCONT);
        stalled_ = false;
        break;
      case Outage::kForgotten:
      case Outage::kQueuesDeleted:
        break;
    }
    record.end = Clock::now();
    outages_.push_back(record);
    next_outage_ = record.end + Uniform(kOutageGapMin, kOutageGapMax);
    return {};
  }

  // The first slip of the code the cloud attached in the end, and the
  // staff's first attach of it.
  std::pair<std::optional<Clock::time_point>, std::optional<Clock::time_point>> ServingSlip()
      const {
    std::optional<Clock::time_point> printed, attached;
    for (const Slip& slip : slips_) {
      if (slip.code != serving_code_) continue;
      if (!printed) printed = slip.printed;
      if (slip.attached && (!attached || *slip.attached < *attached)) attached = slip.attached;
    }
    return {printed, attached};
  }

  // An outage is over for the box once it is attached and each watched
  // queue answers a request sent after the end, or after the staff's attach
  // when that came later.
  void MeasureRecoveries() {
    const KelbixId box = serving_.load();
    if (box == 0) return;
    for (OutageRecord& r : outages_) {
      if (r.recovered || r.given_up || !r.Measured()) continue;
      if (r.box != 0 && r.box != box) continue;
      auto since = r.end;
      if (r.box == 0) {
        const auto [printed, attached] = ServingSlip();
        if (!attached) continue;
        if (printed && *printed > r.end) r.slip = printed;
        if (*attached > r.end) {
          r.attached = attached;
          since = *attached;
        }
      }
      bool all = true;
      for (Target t : r.watched) {
        if (auto at = ledger_.FirstAnswer(box, t, since)) {
          r.answering[t] = *at;
        } else {
          all = false;
        }
      }
      if (!all) continue;
      Clock::time_point last = since;
      for (const auto& [t, at] : r.answering) last = std::max(last, at);
      r.recovered = last;
    }
  }

  // Whether the box may still get over the outage, as far as it has been
  // watched.
  static bool Pending(const OutageRecord& r) { return r.Measured() && !r.recovered && !r.given_up; }

  // With the stream still running, until the box is over every outage or
  // has had kRecoveryWait after its end.
  void Settle() {
    while (bench::interrupted == 0 && std::ranges::any_of(outages_, Pending)) {
      std::this_thread::sleep_for(kTick);
      Watch();
      for (auto& r : outages_) {
        if (Pending(r) && Clock::now() >= r.end + kRecoveryWait) r.given_up = true;
      }
    }
  }

  // Until every request the broker took for the serving box is answered,
  // or no reply came for a while.
  void Drain() {
    const auto deadline = Clock::now() + kDrainTimeout;
    while (Clock::now() < deadline && bench::interrupted == 0) {
      std::this_thread::sleep_for(kTick);
      Watch();
      const KelbixId box = serving_.load();
      if (box == 0 || ledger_.AllAnswered(box)) break;
      const auto last = std::max(ledger_.LastReply().value_or(last_request_), last_request_);
      if (Clock::now() - last > kQuiet) break;
    }
    drain_ = Clock::now() - last_request_;
    for (auto& r : outages_) r.given_up = r.given_up || !r.recovered;
  }

  std::string At(Clock::time_point at) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", Seconds(at - start_));
    return text;
  }

  static std::string After(Clock::time_point from, Clock::time_point to) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", Seconds(to - from));
    return text;
  }

  static std::string Secs(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", Seconds(d));
    return text;
  }

  std::string Describe(const OutageRecord& r) const {
    std::string text = At(r.begin) + ": " + Key(r.outage) + " (" + Name(r.outage) + ")";
    if (Lasting(r.outage)) text += " for " + After(r.begin, r.end);
    text += r.box == 0 ? ", box in activation: " : ", box " + std::to_string(r.box) + " serving: ";
    if (!r.Measured()) return text + "no queue answered before it, not measured";
    if (r.slip) text += "slip " + After(r.end, *r.slip) + " after its end, ";
    if (r.attached) {
      text += "attached by the staff " + After(r.slip.value_or(r.end), *r.attached) + " after " +
              (r.slip ? "that" : "its end") + ", ";
    }
    const auto since = r.attached.value_or(r.end);
    text += r.recovered ? "every queue answering " + After(since, *r.recovered) + " after " +
                              (r.attached ? "the attach" : "its end")
                        : "not every queue answered again";
    text += " (";
    for (std::size_t i = 0; i < r.watched.size(); ++i) {
      auto found = r.answering.find(r.watched[i]);
      text += std::string(i ? ", " : "") + Name(r.watched[i]) + " " +
              (found == r.answering.end() ? "never" : After(since, found->second));
    }
    text += ")";
    if (const auto part = r.AgentsPart()) text += "; the agent's part " + Secs(*part) + " s";
    if (r.OverTheGoal()) text += "  [over the goal of " + Secs(r.Goal()) + " s]";
    return text;
  }

  // A request to a queue that an outage deleted, not answered before then:
  // the broker dropped it with the queue.
  bool DroppedWithItsQueue(const Ledger::Request& r) const {
    return std::ranges::any_of(deletions_, [&](const auto& deletion) {
      return deletion.first == r.box && r.sent <= deletion.second &&
             (!r.answered || *r.answered > deletion.second);
    });
  }

  struct Counts {
    std::size_t taken = 0, unroutable = 0, unconfirmed = 0, answered = 0, unexpected = 0;
    std::size_t once = 0, twice = 0, lost = 0, lost_prints = 0, lost_answers = 0;
    std::size_t dropped_with_queue = 0;
    std::vector<std::string> details;
  };

  Counts Count() const {
    Counts counts;
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> printed;  // (printer, n)
    for (std::size_t p = 0; p < printers_.size(); ++p) {
      for (const auto& job : printers_[p]->Jobs()) {
        if (auto n = RequestNumber(job, "outage ", "\n")) ++printed[{p, *n}];
      }
    }
    const auto requests = ledger_.requests();
    for (std::size_t n = 0; n < requests.size(); ++n) {
      const auto& r = requests[n];
      if (r.publication == Publication::kUnroutable) {
        ++counts.unroutable;
        continue;
      }
      if (r.publication == Publication::kNotConfirmed) {
        ++counts.unconfirmed;
        continue;
      }
      ++counts.taken;
      if (r.answered) ++counts.answered;
      if (r.answered && !r.expected_reply) ++counts.unexpected;
      const std::size_t printer = r.target == Target::kSecondPrinter ? 1 : 0;
      // A print runs once per copy on its printer; the others once per reply.
      const std::size_t runs = r.kind == Kind::kPrint ? printed[{printer, n}] : r.replies;
      const std::string what = "request " + std::to_string(n) + " (" + Name(r.kind) + " to " +
                               QueueOf(r.box, r.target) + ", sent at " + At(r.sent) +
                               (r.answered ? ", answered at " + At(*r.answered) : ", unanswered") +
                               ")";
      if (runs == 1) {
        ++counts.once;
      } else if (runs > 1) {
        ++counts.twice;
        counts.details.push_back("run " + std::to_string(runs) + " times: " + what);
      } else if (DroppedWithItsQueue(r)) {
        ++counts.dropped_with_queue;
      } else {
        ++counts.lost;
        ++(r.kind == Kind::kPrint ? counts.lost_prints : counts.lost_answers);
        counts.details.push_back("lost: " + what);
      }
    }
    return counts;
  }

  void Report() {
    auto row = [](const std::string& what, const std::string& value, const std::string& note = {}) {
      std::printf("  %-58s %8s%s%s\n", what.c_str(), value.c_str(), note.empty() ? "" : "  ",
                  note.c_str());
    };
    auto count = [&](const std::string& what, std::size_t value, const std::string& note = {}) {
      row(what, std::to_string(value), note);
    };
    auto list = [](const std::vector<std::string>& lines) {
      for (std::size_t i = 0; i < lines.size() && i < kDetailLines; ++i) {
        std::printf("    %s\n", lines[i].c_str());
      }
      if (lines.size() > kDetailLines)
        std::printf("    ... and %zu more\n", lines.size() - kDetailLines);
    };
    std::string left_out;
    for (Outage o : options_.without)
      left_out += (left_out.empty() ? "" : ",") + std::string(Key(o));
    std::printf(
        "outage soak of the built agent: %.0f s, seed %llu, outages %s%s, a request every "
        "%lld ms once the box serves\n",
        Seconds(end_ - start_), static_cast<unsigned long long>(options_.common.seed),
        EnabledKeys().c_str(), left_out.empty() ? "" : (" (left out: " + left_out + ")").c_str(),
        static_cast<long long>(kSendInterval.count()));
    // Starts and exits.
    const auto exits = unit_->exits();
    count("starts", unit_->starts());
    count("exits other than the bench's own stop (goal 0)", exits.size());
    std::vector<std::string> lines;
    for (const auto& e : exits) {
      lines.push_back(At(e.at) + ": run " + std::to_string(e.run) + " ended with status " +
                      std::to_string(e.status) +
                      (e.signal ? ", signal " + std::to_string(e.signal) : "") + ": " +
                      e.last_line);
    }
    for (const auto& problem : unit_->problems()) lines.push_back("unit: " + problem);
    list(lines);
    // Slips: each plug-in of the first printer while the box waits for the
    // staff brings one; each new code one more.
    std::size_t first_printer = 0, second_printer = 0, attached = 0;
    std::set<std::string> codes;
    for (const Slip& slip : slips_) {
      ++(slip.printer == 0 ? first_printer : second_printer);
      if (slip.printer == 0) codes.insert(slip.code);
      if (slip.attached) ++attached;
    }
    std::size_t plug_ins = 0;
    for (const auto& p : unit_->plug_ins()) {
      if (p.printer == 0 && (!first_served_ || p.at < *first_served_)) ++plug_ins;
    }
    const std::size_t new_codes = codes.empty() ? 0 : codes.size() - 1;
    const std::size_t plug_in_slips = first_printer - std::min(first_printer, new_codes);
    const double per_plug_in =
        plug_ins == 0 ? 0.0 : static_cast<double>(plug_in_slips) / static_cast<double>(plug_ins);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", per_plug_in);
    row("slips per plug-in of the first printer (goal 1.00)", ratio,
        std::to_string(first_printer) + " slips, " + std::to_string(codes.size()) + " codes, " +
            std::to_string(plug_ins) + " plug-ins before the box served");
    count("slips on the second printer (goal 0)", second_printer);
    count("slips the staff attached", attached);
    row("box first served", first_served_ ? At(*first_served_) : "never");
    // Outages.
    std::map<Outage, std::size_t> made;
    std::vector<double> parts;
    std::size_t not_over = 0, unmeasured = 0, over = 0;
    for (const auto& r : outages_) {
      ++made[r.outage];
      if (r.OverTheGoal()) ++over;
      if (!r.Measured()) {
        ++unmeasured;
      } else if (const auto part = r.AgentsPart()) {
        parts.push_back(Seconds(*part));
      } else {
        ++not_over;
      }
    }
    std::string kinds;
    for (const auto& [o, n] : made) {
      kinds += (kinds.empty() ? "" : ", ") + std::string(Key(o)) + " " + std::to_string(n);
    }
    count("outages", outages_.size(), kinds);
    lines.clear();
    for (const auto& r : outages_) lines.push_back(Describe(r));
    list(lines);
    std::ranges::sort(parts);
    char max[32] = "-", median[32] = "-";
    if (!parts.empty()) {
      std::snprintf(max, sizeof max, "%.1f s", parts.back());
      const std::size_t mid = parts.size() / 2;
      std::snprintf(median, sizeof median, "%.1f s",
                    parts.size() % 2 ? parts[mid] : (parts[mid - 1] + parts[mid]) / 2);
    }
    const std::string goal = std::to_string(kRecoveryGoal.count()) + " s, " +
                             std::to_string(kForgottenGoal.count()) + " s for a forget";
    row("recovery: outage end to every queue served, max", max,
        "of " + std::to_string(parts.size()) + " recovered, the staff's part left out");
    row("recovery: outage end to every queue served, median", median);
    count("outages over the goal (goal 0)", over,
          std::to_string(not_over) + " never over, the goal " + goal);
    count("outages with no queue served before them (not measured)", unmeasured);
    // Requests.
    const Counts counts = Count();
    count("requests the broker took", counts.taken,
          std::to_string(counts.unroutable) + " for a queue it did not have, " +
              std::to_string(counts.unconfirmed) + " not confirmed: not counted");
    count("answered", counts.answered,
          std::to_string(counts.unexpected) + " answered otherwise than expected, " +
              std::to_string(ledger_.strays()) + " replies to no request sent");
    row("waited after the last request", Secs(drain_) + " s");
    count("requests run once", counts.once);
    count("requests lost (goal 0)", counts.lost,
          std::to_string(counts.lost_prints) + " prints never printed, " +
              std::to_string(counts.lost_answers) + " status or version never answered");
    count("requests run twice or more (goal 0)", counts.twice);
    count("dropped with a queue the broker deleted", counts.dropped_with_queue);
    count("spool files the agent left in /tmp", spool_files_left_, "removed by the bench");
    list(counts.details);
    const bool clean_stop = last_stop_ && last_stop_->exit_status == 0;
    row("the last run ended on SIGTERM with status 0", clean_stop ? "yes" : "NO",
        !last_stop_  ? "no run was left to stop"
        : clean_stop ? ""
        : last_stop_->signal != 0
            ? "ended by signal " + std::to_string(last_stop_->signal) + " (killed after " +
                  std::to_string(kStopGrace.count()) + " s when still running)"
            : "status " + std::to_string(last_stop_->exit_status));
    failed_ = !exits.empty() || plug_in_slips != plug_ins || second_printer != 0 || over > 0 ||
              not_over > 0 || counts.lost > 0 || counts.twice > 0 || !clean_stop || !first_served_;
    std::printf(
        "outage soak: %s (goals: no exit, 1 slip per plug-in, every outage over within "
        "%s, 0 requests lost or run twice)\n",
        failed_ ? "FAILED" : "passed", goal.c_str());
  }

  // The outages and slips at the times the agent's log uses, for --agent-log.
  std::string Timeline() const {
    std::string text = "--- outages\n";
    for (const auto& r : outages_) {
      text += bench::LogDate(r.wall) + " " + Describe(r) + "\n";
    }
    text += "--- slips\n";
    for (const Slip& slip : slips_) {
      text += At(slip.printed) + " on the " + (slip.printer == 0 ? "first" : "second") +
              " printer, code " + slip.code +
              (slip.attached     ? ", attached at " + At(*slip.attached)
               : slip.attachable ? ", not attached"
                                 : ", unknown to the cloud") +
              "\n";
    }
    text += "--- add events\n";
    for (const auto& p : unit_->plug_ins()) {
      text += At(p.at) + " " + kPrinters[p.printer].Key() + "\n";
    }
    return text;
  }

  Options options_;
  std::vector<Outage> enabled_;
  std::mt19937_64 rng_;
  rabbitmq::Uri uri_;
  // Made in this order, ended in reverse: the agent before what it uses.
  std::unique_ptr<testing_support::NetNamespace> ns_;
  std::unique_ptr<testing_support::TcpBridge> bridge_;
  std::unique_ptr<testing_support::PrivateUdevd> udevd_;
  std::unique_ptr<testing_support::PrivateSpooler> spooler_;
  std::vector<std::unique_ptr<testing_support::CapturePrinter>> printers_;
  std::unique_ptr<cloudsim::CloudSimulator> cloud_;
  std::optional<Box> box_;
  std::unique_ptr<Unit> unit_;

  int cloud_port_ = 0;
  Ledger ledger_;
  std::atomic<KelbixId> serving_{0};
  std::string serving_code_;
  AmqpTestClient probe_;
  KelbixId last_box_ = 0;
  KelbixId confirmed_box_ = 0;  // the newest box, once a poll of it was answered
  std::size_t polls_before_ = 0;
  bool healthy_before_ = false;
  std::vector<std::size_t> scanned_;
  std::vector<Slip> slips_;
  std::vector<Outage> bag_;
  std::optional<OutageRecord> running_;
  bool stalled_ = false;
  std::vector<OutageRecord> outages_;
  std::vector<std::pair<KelbixId, Clock::time_point>> deletions_;
  Clock::time_point start_, end_, last_request_, next_outage_;
  std::optional<Clock::time_point> first_served_;
  Clock::duration drain_{};
  std::optional<testing_support::ProcessResult> last_stop_;
  std::size_t spool_files_left_ = 0;
  bool failed_ = false;
};

// "--without cloud-stopped,500": the kinds left out.
bool ParseWithout(std::string_view list, std::set<Outage>& without) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view key = list.substr(0, comma);
    auto found = std::ranges::find_if(kOutages, [&](Outage o) { return key == Key(o); });
    if (found == kOutages.end()) return false;
    without.insert(*found);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return true;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  std::set<Outage> without;
  auto common =
      bench::ParseSoakOptions(argc, argv, {kDefaultSoak, 0, {}, {}, KELBIX_BINARY},
                              [&](std::string_view option, std::string_view value) {
                                return option == "--without" && ParseWithout(value, without);
                              });
  if (!common) return std::nullopt;
  return Options{std::move(*common), std::move(without)};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::string kinds;
    for (Outage o : kOutages) kinds += (kinds.empty() ? "" : ",") + std::string(Key(o));
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--seed N] [--without KIND,...] [--agent-log FILE] "
                 "AMQP_URL [KELBIX_BINARY]\n  KIND: %s\n",
                 argv[0], kinds.c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("outage soak skipped: it needs root (network namespace, udevd, cupsd)\n");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::CatchInterrupts();
  OutageSoak soak(std::move(*options));
  if (auto ran = soak.Run(); !ran) {
    std::fprintf(stderr, "outage_soak: %s\n", ran.error().message.c_str());
    return 1;
  }
  return soak.failed() ? 1 : 0;
}
