// A soak of the built kelbix program with faults, driven from outside as a
// shop's system drives it: a steady stream of print requests to a remembered
// printer, whose spooler queue feeds a capture printer, while the broker
// drops the agent's connections or restarts, the agent is killed and started
// again on the same box directory, the printer's add event comes again, and
// a few times the spooler is restarted (SIGTERM, then the same cupsd on the
// same configuration, spool directory and socket, its job history kept).
// At the end every request must have been printed exactly once: any
// duplicate, any request never printed that was not answered with an
// error, and any printed that was, fails the run. Duplicates within 0.2 s of
// a kill (the kill window: the agent killed between handing a job to the
// spooler and journalling it, which the spooler's job-uuid now closes) are
// also counted apart, so that runs before and after can be compared. So are
// copies on either side of a spooler restart that began as the first was
// sent: cupsd sends such a job again once it is back, which the agent cannot
// prevent; they are reported but do not fail the run.
//
//   scripts/bench                      (starts a private broker, soaks 120 s)
//   soak_bench [--seconds N] [--seed N] [--agent-log FILE] AMQP_URL [KELBIX_BINARY]
//                                      (needs root; 600 s unless told)
#include <amqp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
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
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/spooler.hpp"
#include "testing/uevent_sender.hpp"
#include "udev/uevent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Box;
using bench::Bytes;
using bench::Clock;
using bench::ConfirmingPublisher;
using bench::Output;
using bench::PrintClock;
using bench::Publication;
using bench::RequestNumber;
using bench::Seconds;
using support::Fail;
using support::Result;
using support::Status;
using testing_support::AmqpTestClient;
using testing_support::ChildProcess;

constexpr std::chrono::seconds kDefaultSoak = 600s;
// Well above the time a request takes to be printed and answered (under
// 0.1 s here), so that outside faults a request finds none waiting before
// it: a backlog would have many requests "in flight" at a kill.
constexpr auto kSendInterval = 200ms;
// The agent takes a few seconds to serve again after most faults; gaps of
// this size leave it time to work through what queued up meanwhile.
constexpr auto kFaultGapMin = 5s;
constexpr auto kFaultGapMax = 15s;
constexpr auto kBrokerDownMax = 3s;
constexpr auto kAgentDownMax = 2s;
constexpr auto kSpoolerDownMax = 2s;
// A few spooler restarts per 10 minutes, at least one in any soak, none in
// its first or last seconds.
constexpr auto kSoakPerSpoolerRestart = 150s;
constexpr auto kSpoolerRestartMargin = 10s;
// A duplicate one of whose copies reached the printer this close to a
// kill of the agent is in the kill window.
constexpr auto kKillWindow = 200ms;
constexpr std::chrono::seconds kRpcTimeout = 10s;
constexpr auto kWatchInterval = 100ms;
constexpr auto kServeTimeout = 60s;
constexpr auto kDrainTimeout = 180s;
constexpr auto kDrainPoll = 500ms;
// No reply for this long, nothing ready in the queue and the printer idle:
// nothing more is coming.
constexpr auto kQuiet = 10s;
constexpr auto kPrinterIdleTimeout = 60s;
constexpr auto kStopGrace = 10s;
constexpr std::size_t kDetailLines = 10;
const std::string kKelbixId = "4243";
const std::string kVendor = "04b8";
const std::string kProduct = "0e15";
const std::string kPrinterQueue = kKelbixId + "-" + kVendor + "-" + kProduct;
const std::string kReplyQueue = "soak-bench-replies";
const std::string kPublisherName = "soak bench publisher";

std::string Body(std::size_t n) { return "soak " + std::to_string(n) + "\n"; }
std::string CorrelationId(std::size_t n) { return "c" + std::to_string(n); }
std::string MessageId(std::size_t n) { return "soak-" + std::to_string(n); }

enum class Fault {
  kConnectionsClosed,
  kBrokerRestarted,
  kAgentKilled,
  kAddEventReplayed,
  kSpoolerRestarted
};
// Drawn one after another at random gaps; spooler restarts come at moments
// of their own (Soak::SpoolerRestarts).
constexpr std::array kDrawnFaults{Fault::kConnectionsClosed, Fault::kBrokerRestarted,
                                  Fault::kAgentKilled, Fault::kAddEventReplayed};
constexpr std::array kFaults{Fault::kConnectionsClosed, Fault::kBrokerRestarted,
                             Fault::kAgentKilled, Fault::kAddEventReplayed,
                             Fault::kSpoolerRestarted};

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::kConnectionsClosed:
      return "connections closed by the broker";
    case Fault::kBrokerRestarted:
      return "broker restarted";
    case Fault::kAgentKilled:
      return "agent killed (SIGKILL) and started again";
    case Fault::kAddEventReplayed:
      return "printer's add event replayed";
    case Fault::kSpoolerRestarted:
      return "spooler restarted (SIGTERM, same spool)";
  }
  return "?";
}

// What became of each request, as the sender and the reply reader see it.
class Ledger {
 public:
  struct Request {
    Clock::time_point sent;
    bool confirmed = false;
    std::optional<Clock::time_point> answered;  // the first reply
    bool refused = false;                       // the first reply was not "OK"
  };

  std::size_t Open(Clock::time_point sent) {
    std::lock_guard lock(mutex_);
    Request request;
    request.sent = sent;
    requests_.push_back(request);
    return requests_.size() - 1;
  }

  void Confirm(std::size_t n, bool confirmed) {
    std::lock_guard lock(mutex_);
    requests_[n].confirmed = confirmed;
  }

  void Answer(const testing_support::Message& reply, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    ++replies_;
    last_reply_ = at;
    if (reply.body != "OK") ++not_ok_;
    auto n = RequestNumber(reply.correlation_id.value_or(""), "c");
    if (!n || *n >= requests_.size()) {
      ++strays_;
      return;
    }
    if (!requests_[*n].answered) {
      requests_[*n].answered = at;
      requests_[*n].refused = reply.body != "OK";
    }
  }

  // Whether every request the broker took has its reply.
  bool AllAnswered() const {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(requests_,
                               [](const Request& r) { return !r.confirmed || r.answered; });
  }

  std::optional<Clock::time_point> LastReply() const {
    std::lock_guard lock(mutex_);
    return last_reply_;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t replies() const { return Locked(replies_); }
  std::size_t not_ok() const { return Locked(not_ok_); }
  std::size_t strays() const { return Locked(strays_); }

 private:
  std::size_t Locked(const std::size_t& count) const {
    std::lock_guard lock(mutex_);
    return count;
  }

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<Clock::time_point> last_reply_;
  std::size_t replies_ = 0;
  std::size_t not_ok_ = 0;
  std::size_t strays_ = 0;
};

// One request every kSendInterval while the broker takes connections, each
// with a body, message id and correlation id of its own. A publish that is
// not confirmed is never sent again: a second copy would be a first
// delivery, which the agent rightly prints.
void SendRequests(const rabbitmq::Uri& uri, Ledger& ledger, const std::stop_token& stop) {
  // Named, so that the connection-closing fault can leave it alone.
  ConfirmingPublisher publisher(uri, {kPublisherName, kRpcTimeout});
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    std::this_thread::sleep_until(next);
    next = std::max(next + kSendInterval, Clock::now());
    if (!publisher.connected() && !publisher.Open()) continue;  // the broker is away
    const std::size_t n = ledger.Open(Clock::now());
    const std::string body = Body(n), message_id = MessageId(n), correlation = CorrelationId(n);
    const auto properties = bench::RequestProperties(message_id, correlation, kReplyQueue);
    ledger.Confirm(n, publisher.Publish(kPrinterQueue, body, properties) == Publication::kTaken);
  }
}

using Options = bench::SoakOptions;

struct Figures {
  std::size_t sent = 0, unconfirmed = 0, unconfirmed_printed = 0;
  std::size_t answered = 0, once = 0, twice = 0, twice_kill_window = 0, lost = 0;
  std::size_t twice_resent_by_spooler = 0;
  std::size_t lost_answered = 0, refused = 0, refused_printed = 0, other_jobs = 0;
  std::string answer_times;          // from sending to the first reply
  std::vector<std::string> details;  // of the requests that fail the run
  std::string trace;                 // every request, for --agent-log
  std::size_t spool_files_left = 0;
};

class Soak {
 public:
  explicit Soak(Options options) : options_(std::move(options)), rng_(options_.seed) {}

  Status Run() {
    std::printf("soak: %lld s, seed %llu\n", static_cast<long long>(options_.soak.count()),
                static_cast<unsigned long long>(options_.seed));
    if (auto set_up = SetUp(); !set_up) return set_up;
    start_ = Clock::now();
    PrintClock print_clock(*printer_);
    {
      std::jthread sender([this](std::stop_token stop) { SendRequests(uri_, ledger_, stop); });
      std::jthread reader([this](std::stop_token stop) {
        bench::ReadReplies(
            options_.url, kReplyQueue,
            [this](const testing_support::Message& reply, Clock::time_point at) {
              ledger_.Answer(reply, at);
            },
            stop);
      });
      if (auto soaked = InjectFaults(); !soaked) return soaked;
      end_ = Clock::now();
      sender.request_stop();
      sender.join();
      if (auto drained = Drain(); !drained) return drained;
    }
    if (auto idle = printer_->WaitUntilIdle(kPrinterIdleTimeout); !idle) return idle;
    auto ended = agent_->Stop(SIGTERM, kStopGrace);
    clean_end_ = ended.exit_status == 0;
    logs_ += "--- last run, ended by SIGTERM with status " + std::to_string(ended.exit_status) +
             "\n" + ended.out + ended.err;
    const auto [jobs, arrivals] = print_clock.Stop();
    Figures figures = Count(jobs, arrivals);
    figures.spool_files_left = bench::RemoveLeftSpoolFiles("soak ", ledger_.requests().size());
    if (!options_.agent_log.empty()) {
      std::ofstream(options_.agent_log) << logs_ << Timeline() << figures.trace;
    }
    Report(figures);
    return {};
  }

  bool failed() const { return failed_; }

 private:
  Status SetUp() {
    auto uri = rabbitmq::ParseUri(options_.url);
    if (!uri) return std::unexpected(uri.error());
    uri_ = *uri;
    auto ns = testing_support::NetNamespace::Create();
    if (!ns) return std::unexpected(ns.error());
    ns_ = std::move(*ns);
    auto bridge = ns_->Bridge(uri_.port);
    if (!bridge) return std::unexpected(bridge.error());
    bridge_ = std::move(*bridge);
    auto events = testing_support::UeventSender::Open(*ns_);
    if (!events) return std::unexpected(events.error());
    events_.emplace(std::move(*events));
    auto spooler = testing_support::PrivateSpooler::Start(ns_.get());
    if (!spooler) return std::unexpected(spooler.error());
    spooler_ = std::move(*spooler);
    auto printer =
        testing_support::CapturePrinter::Create(kVendor + "-" + kProduct, spooler_.get());
    if (!printer) return std::unexpected(printer.error());
    printer_ = std::move(*printer);
    sweeper_.emplace(options_.url,
                     std::vector<std::string>{kKelbixId + "-main", kPrinterQueue, kReplyQueue});
    box_.emplace(options_.url, kKelbixId, kVendor + kProduct);
    if (auto started = StartAgent(); !started) return started;
    AmqpTestClient poller;
    if (!testing_support::WaitUntil(
            [&] { return bench::Consumed(poller, options_.url, kPrinterQueue); }, kServeTimeout)) {
      return Fail(kPrinterQueue + " is not served:\n" + Output(*agent_));
    }
    return {};
  }

  Status StartAgent() {
    ++runs_;
    auto agent =
        bench::StartAgent(options_.binary, *box_, ns_.get(), {"CUPS_SERVER=" + spooler_->server()},
                          options_.soak + kDrainTimeout + 10min);
    if (!agent) return std::unexpected(agent.error());
    agent_ = std::move(*agent);
    return {};
  }

  // The agent's output of a run that ended, kept for --agent-log.
  void KeepLog(const testing_support::ProcessResult& ended, const std::string& how) {
    logs_ += "--- run " + std::to_string(runs_) + ", " + how + "\n" + ended.out + ended.err;
  }

  // An agent that ended by itself is a finding, not the end of the soak.
  Status RestartIfEnded() {
    if (agent_->Running()) return {};
    ++unexpected_exits_;
    auto ended = agent_->Wait();
    KeepLog(ended, "ended by itself with status " + std::to_string(ended.exit_status) +
                       ", signal " + std::to_string(ended.signal));
    return StartAgent();
  }

  template <class Duration>
  Duration Uniform(Duration low, Duration high) {
    return bench::Uniform(rng_, low, high);
  }

  // When the spooler is restarted: one moment per kSoakPerSpoolerRestart of
  // the soak (at least one), each anywhere in it but its margins, drawn
  // first so that the seed repeats them.
  std::vector<Clock::time_point> SpoolerRestarts() {
    using std::chrono::milliseconds;
    const auto count = std::max<std::int64_t>(1, options_.soak / kSoakPerSpoolerRestart);
    const auto last =
        std::max<milliseconds>(kSpoolerRestartMargin, options_.soak - kSpoolerRestartMargin);
    std::vector<Clock::time_point> moments;
    for (std::int64_t i = 0; i < count; ++i) {
      moments.push_back(start_ + Uniform<milliseconds>(kSpoolerRestartMargin, last));
    }
    std::ranges::sort(moments);
    return moments;
  }

  Status InjectFaults() {
    const auto end = start_ + options_.soak;
    auto restarts = SpoolerRestarts();
    auto next_restart = restarts.begin();
    auto next = Clock::now() + Uniform<std::chrono::milliseconds>(kFaultGapMin, kFaultGapMax);
    std::uniform_int_distribution<std::size_t> kind(0, kDrawnFaults.size() - 1);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(kWatchInterval);
      if (bench::interrupted != 0) break;
      if (auto alive = RestartIfEnded(); !alive) return alive;
      const bool restart_due = next_restart != restarts.end() && Clock::now() >= *next_restart;
      if (!restart_due && Clock::now() < next) continue;
      const Fault fault = restart_due ? Fault::kSpoolerRestarted : kDrawnFaults[kind(rng_)];
      const auto wall = std::chrono::system_clock::now();
      const auto begin = Clock::now();
      if (auto injected = Inject(fault); !injected) return injected;
      faults_.push_back({fault, begin, Clock::now(), wall});
      if (restart_due) {
        ++next_restart;
      } else {
        next = Clock::now() + Uniform<std::chrono::milliseconds>(kFaultGapMin, kFaultGapMax);
      }
    }
    return {};
  }

  Status Inject(Fault fault) {
    switch (fault) {
      case Fault::kConnectionsClosed: {
        // The agent's connections only: this process's own are named.
        auto closed = testing_support::CloseConnections(
            "soak bench", [](const testing_support::BrokerConnection& connection) {
              return connection.client_properties.find("kelbix test client") == std::string::npos &&
                     connection.client_properties.find(kPublisherName) == std::string::npos;
            });
        if (!closed) return std::unexpected(closed.error());
        connections_closed_ += static_cast<std::size_t>(*closed);
        return {};
      }
      case Fault::kBrokerRestarted:
        if (auto stopped = testing_support::StopApp(); !stopped) return stopped;
        std::this_thread::sleep_for(Uniform<std::chrono::milliseconds>(0ms, kBrokerDownMax));
        return testing_support::StartApp();
      case Fault::kAgentKilled: {
        kills_.push_back(Clock::now());
        agent_->Signal(SIGKILL);
        KeepLog(agent_->Wait(), "killed");
        std::this_thread::sleep_for(Uniform<std::chrono::milliseconds>(0ms, kAgentDownMax));
        return StartAgent();
      }
      case Fault::kAddEventReplayed:
        return events_->Send(udev::FormatUdevMessage({"add",
                                                      "/devices/usb1/1-1/1-1:1.0",
                                                      {{"DEVICETYPE", "LP"},
                                                       {"VENDORID", kVendor},
                                                       {"PRODUCTID", kProduct},
                                                       {"MANUFACTURER", "EPSON"},
                                                       {"PRODUCT", "TMT20"}}}));
      case Fault::kSpoolerRestarted:
        return spooler_->Restart(Uniform<std::chrono::milliseconds>(0ms, kSpoolerDownMax));
    }
    return {};
  }

  // Until every request the broker took is answered, or nothing more is
  // coming: no request ready in the queue, the printer idle and no reply
  // for a while (a reply can be lost with a restarted broker).
  Status Drain() {
    const auto deadline = Clock::now() + kDrainTimeout;
    AmqpTestClient poller;
    while (!ledger_.AllAnswered() && Clock::now() < deadline && bench::interrupted == 0) {
      if (auto alive = RestartIfEnded(); !alive) return alive;
      std::this_thread::sleep_for(kDrainPoll);
      if (!poller.connected()) (void)poller.Connect(options_.url);
      auto counts = poller.QueueCounts(kPrinterQueue);
      const auto last = ledger_.LastReply().value_or(end_);
      if (counts && counts->messages == 0 && Clock::now() - std::max(last, end_) > kQuiet &&
          testing_support::WaitForQueueIdle(printer_->name(), 0ms, spooler_.get())) {
        break;
      }
    }
    drained_ = ledger_.AllAnswered();
    drain_ = Clock::now() - end_;
    return {};
  }

  // Whether a copy of a request reached the printer within kKillWindow of
  // a kill of the agent: the job handed over as the agent was killed,
  // before its journal entry.
  bool InKillWindow(const std::vector<Clock::time_point>& prints) const {
    return std::ranges::any_of(kills_, [&](Clock::time_point kill) {
      return std::ranges::any_of(prints, [&](Clock::time_point print) {
        return print - kill <= kKillWindow && kill - print <= kKillWindow;
      });
    });
  }

  // Whether the copies straddle a restart of the spooler that began while
  // the first was on its way to the printer: cupsd sends a job it was
  // sending when it was stopped again, whole, once it is back. The agent
  // handed the job over once; the second copy is the spooler's.
  bool ResentBySpooler(const std::vector<Clock::time_point>& prints) const {
    return std::ranges::any_of(faults_, [&](const FaultRecord& f) {
      return f.fault == Fault::kSpoolerRestarted && prints.front() - f.begin <= kKillWindow &&
             f.begin - prints.front() <= kKillWindow && prints.back() >= f.begin;
    });
  }

  // The faults as the agent's log dates its lines.
  std::string Timeline() const {
    std::string text = "--- faults injected\n";
    for (const auto& f : faults_) {
      text += bench::LogDate(f.wall) + " " + Name(f.fault) + " (" + At(f.begin) + " to " +
              At(f.end) + " into the soak)\n";
    }
    return text;
  }

  // How long the spooler was away, from the SIGTERM to taking connections
  // again, over all its restarts.
  std::string SpoolerDownTime() const {
    Clock::duration down{};
    for (const auto& f : faults_) {
      if (f.fault == Fault::kSpoolerRestarted) down += f.end - f.begin;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f s away in all", Seconds(down));
    return text;
  }

  std::string At(Clock::time_point at) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", Seconds(at - start_));
    return text;
  }

  // The faults under way between the request's sending and its answer (or
  // the end). Closing connections and restarting the broker take seconds.
  std::string FaultsDuring(const Ledger::Request& r) const {
    std::string text;
    const auto until = r.answered.value_or(Clock::time_point::max());
    for (const auto& f : faults_) {
      if (f.end < r.sent || f.begin > until) continue;
      text += (text.empty() ? "" : ", ") + std::string(Name(f.fault)) + " at " + At(f.begin);
    }
    return text.empty() ? "none" : text;
  }

  std::string Detail(std::size_t n, const Ledger::Request& r,
                     const std::vector<Clock::time_point>& prints) const {
    std::string printed;
    for (auto at : prints) printed += (printed.empty() ? "" : ", ") + At(at);
    return "request " + std::to_string(n) + ": sent at " + At(r.sent) + ", " +
           (r.answered ? (r.refused ? "answered not \"OK\" at " : "answered at ") + At(*r.answered)
                       : std::string("never answered")) +
           (printed.empty() ? ", never printed" : ", printed at " + printed) +
           "; faults meanwhile: " + FaultsDuring(r);
  }

  static std::string AnswerTimes(const std::vector<Ledger::Request>& requests) {
    std::vector<double> seconds;
    for (const auto& r : requests) {
      if (r.answered) seconds.push_back(Seconds(*r.answered - r.sent));
    }
    if (seconds.empty()) return "none answered";
    std::ranges::sort(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "median %.2f s, p99 %.2f s, max %.1f s",
                  seconds[seconds.size() / 2], seconds[seconds.size() * 99 / 100], seconds.back());
    return text;
  }

  Figures Count(const std::vector<std::string>& jobs,
                const std::vector<Clock::time_point>& arrivals) const {
    std::map<std::size_t, std::vector<Clock::time_point>> printed;
    Figures f;
    for (std::size_t job = 0; job < jobs.size(); ++job) {
      if (auto n = RequestNumber(jobs[job], "soak ", "\n")) {
        printed[*n].push_back(arrivals[job]);
      } else {
        ++f.other_jobs;
      }
    }
    const auto requests = ledger_.requests();
    const std::vector<Clock::time_point> none;
    f.trace = "--- requests the broker took (times into the soak)\n";
    for (std::size_t n = 0; n < requests.size(); ++n) {
      const auto& r = requests[n];
      const auto found = printed.find(n);
      const auto& prints = found == printed.end() ? none : found->second;
      if (!r.confirmed) {
        ++f.unconfirmed;
        if (!prints.empty()) ++f.unconfirmed_printed;
        continue;
      }
      ++f.sent;
      if (r.answered) ++f.answered;
      f.trace += Detail(n, r, prints) + "\n";
      if (r.refused) {
        // The requester was told: nothing printed is no loss, a print is
        // one it would make again.
        ++f.refused;
        if (!prints.empty()) {
          ++f.refused_printed;
          f.details.push_back("answered not \"OK\", printed: " + Detail(n, r, prints));
        }
      } else if (prints.empty()) {
        ++f.lost;
        if (r.answered) ++f.lost_answered;
        f.details.push_back("lost: " + Detail(n, r, prints));
      }
      if (prints.size() == 1) {
        ++f.once;
      } else if (prints.size() > 1) {
        ++f.twice;
        const bool kill_window = InKillWindow(prints);
        const bool resent = !kill_window && ResentBySpooler(prints);
        if (kill_window) ++f.twice_kill_window;
        if (resent) ++f.twice_resent_by_spooler;
        f.details.push_back(std::string(kill_window ? "twice, kill window: "
                                        : resent    ? "twice, sent again by the restarted spooler: "
                                                    : "twice: ") +
                            Detail(n, r, prints));
      }
    }
    f.answer_times = AnswerTimes(requests);
    for (const auto& [n, prints] : printed) {
      if (n >= requests.size()) f.other_jobs += prints.size();
    }
    return f;
  }

  void Report(const Figures& f) {
    std::map<Fault, std::size_t> injected;
    for (const auto& record : faults_) ++injected[record.fault];
    auto row = [](const char* what, std::size_t value, const std::string& note = {}) {
      std::printf("  %-48s %6zu%s%s\n", what, value, note.empty() ? "" : "  ", note.c_str());
    };
    std::printf(
        "soak of the built agent: %.0f s with faults, seed %llu, one print request every %lld ms "
        "to %s\n",
        Seconds(end_ - start_), static_cast<unsigned long long>(options_.seed),
        static_cast<long long>(kSendInterval.count()), kPrinterQueue.c_str());
    row("requests sent (confirmed by the broker)", f.sent);
    row("publishes not confirmed (not counted)", f.unconfirmed,
        std::to_string(f.unconfirmed_printed) + " of them printed");
    row("faults injected", faults_.size());
    for (Fault fault : kFaults) {
      row((std::string("  ") + Name(fault)).c_str(), injected[fault],
          fault == Fault::kConnectionsClosed  ? std::to_string(connections_closed_) + " connections"
          : fault == Fault::kSpoolerRestarted ? SpoolerDownTime()
                                              : "");
    }
    row("answered", f.answered,
        std::to_string(ledger_.replies()) + " replies, " + std::to_string(ledger_.not_ok()) +
            " not \"OK\", " + std::to_string(ledger_.strays()) + " to no request sent");
    std::printf("  %-48s %s\n", "  from sending to the first reply", f.answer_times.c_str());
    std::printf("  %-48s %4.0f s, %s\n", "  waited after the last request", Seconds(drain_),
                drained_ ? "until every request was answered"
                         : "until nothing more came (not every request was answered)");
    row("printed once", f.once);
    row("printed twice (or more)", f.twice);
    row("  of them in the kill window (0.2 s of a kill)", f.twice_kill_window);
    row("  of them sent again by the spooler after its restart", f.twice_resent_by_spooler);
    row("lost (never printed, not answered with an error)", f.lost,
        std::to_string(f.lost_answered) + " of them answered \"OK\"");
    row("answered with an error (not \"OK\")", f.refused,
        std::to_string(f.refused_printed) + " of them printed");
    row("other jobs on the printer", f.other_jobs);
    row("spool files the agent left in /tmp", f.spool_files_left, "removed by the soak");
    row("agent ends not caused by the soak", unexpected_exits_);
    row("agent runs", static_cast<std::size_t>(runs_),
        clean_end_ ? "the last ended cleanly on SIGTERM"
                   : "the last did NOT end cleanly on SIGTERM");
    for (std::size_t i = 0; i < f.details.size() && i < kDetailLines; ++i) {
      std::printf("  %s\n", f.details[i].c_str());
    }
    if (f.details.size() > kDetailLines) {
      std::printf("  ... and %zu more\n", f.details.size() - kDetailLines);
    }
    // The spooler's own second copies are reported but do not fail the run:
    // nothing the agent does can keep a stopped cupsd from sending again.
    failed_ = f.lost > 0 || f.twice > f.twice_resent_by_spooler || f.refused_printed > 0;
    std::printf(
        "soak: %s (goal: 0 printed twice by the agent, kill window included; 0 lost; 0 printed of "
        "those answered with an error)\n",
        failed_ ? "FAILED" : "passed");
  }

  Options options_;
  std::mt19937_64 rng_;
  rabbitmq::Uri uri_;
  // Declared in the order they must be made; ended in reverse, the agent first.
  std::unique_ptr<testing_support::NetNamespace> ns_;
  std::unique_ptr<testing_support::TcpBridge> bridge_;
  std::optional<testing_support::UeventSender> events_;
  std::unique_ptr<testing_support::PrivateSpooler> spooler_;
  std::unique_ptr<testing_support::CapturePrinter> printer_;
  std::optional<bench::QueueSweeper> sweeper_;
  std::optional<Box> box_;
  std::unique_ptr<ChildProcess> agent_;

  Ledger ledger_;
  Clock::time_point start_, end_;
  struct FaultRecord {
    Fault fault;
    Clock::time_point begin, end;
    std::chrono::system_clock::time_point wall;  // to match the agent's log
  };
  std::vector<FaultRecord> faults_;
  std::vector<Clock::time_point> kills_;
  std::size_t connections_closed_ = 0;
  std::size_t unexpected_exits_ = 0;
  int runs_ = 0;
  bool drained_ = false;
  Clock::duration drain_{};
  bool clean_end_ = false;
  bool failed_ = false;
  std::string logs_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = bench::ParseSoakOptions(argc, argv, {kDefaultSoak, 0, {}, {}, KELBIX_BINARY});
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--seed N] [--agent-log FILE] AMQP_URL [KELBIX_BINARY]\n",
                 argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("soak skipped: it needs root (network namespace, udev's netlink, cupsd)\n");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::CatchInterrupts();
  Soak soak(std::move(*options));
  if (auto ran = soak.Run(); !ran) {
    std::fprintf(stderr, "soak_bench: %s\n", ran.error().message.c_str());
    return 1;
  }
  return soak.failed() ? 1 : 0;
}
