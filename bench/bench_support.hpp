// Pieces the benchmarks share to run the agent against the broker: queue
// clean-up that holds on every way out, the consumed-queue probe, the
// rabbitmq-c byte view of a text, the box directory and start of an agent
// (in a private network namespace or this one), the plain rabbitmq-c
// connection the baselines and publishers are made of, a publisher that
// knows which requests the broker took, and the clock of a capture
// printer's jobs.
#pragma once

#include <amqp.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/netns.hpp"
#include "testing/notify_socket.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/standin_ping.hpp"
#include "testing/temp_dir.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The whole of `text` as a number of type T.
template <class T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A duration drawn evenly from [low, high].
template <class Duration>
Duration Uniform(std::mt19937_64& rng, Duration low, Duration high) {
  std::uniform_int_distribution<std::int64_t> pick(low.count(), high.count());
  return Duration(pick(rng));
}

// A wall-clock time as the agent's log lines begin: "2027/01/01 00:28:09".
std::string LogDate(std::chrono::system_clock::time_point at);

// The request number in `text` when it is `prefix`, digits, `suffix`.
std::optional<std::size_t> RequestNumber(std::string_view text, std::string_view prefix,
                                         std::string_view suffix = {});

// Deletes the run's queues when made and again when it ends, whichever way
// it ends: a run that stopped half-way leaves nothing for the next one.
class QueueSweeper {
 public:
  QueueSweeper(std::string url, std::vector<std::string> queues)
      : url_(std::move(url)), queues_(std::move(queues)) {
    Sweep();
  }
  ~QueueSweeper() { Sweep(); }
  QueueSweeper(const QueueSweeper&) = delete;
  QueueSweeper& operator=(const QueueSweeper&) = delete;

 private:
  void Sweep() const {
    testing_support::AmqpTestClient client;
    if (!client.Connect(url_)) return;
    for (const auto& queue : queues_) (void)client.DeleteQueue(queue);
  }

  std::string url_;
  std::vector<std::string> queues_;
};

// Whether `queue` has its one consumer now. A missing queue closes the
// channel, which the client opens again; a connection that ran out of
// channel numbers is made anew.
inline bool Consumed(testing_support::AmqpTestClient& client, const std::string& url,
                     const std::string& queue) {
  if (!client.connected()) (void)client.Connect(url);
  auto counts = client.QueueCounts(queue);
  return counts && counts->consumers == 1;
}

inline amqp_bytes_t Bytes(const std::string& text) {
  return {text.size(), const_cast<char*>(text.data())};
}

// The agent's working directory: a box that is registered, attached and
// authed, remembers `peripherals` (comma-separated keys) and finds the
// programs of bin() first on its PATH, where a stand-in ping answers
// unless replaced, so that nothing leaves the machine. The cloud is never
// called: the box is attached and its peripherals are remembered.
class Box {
 public:
  Box(const std::string& url, const std::string& kelbix_id, const std::string& peripherals) {
    testing_support::WriteFile(dir_ / "kelbix.conf",
                               "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\n"
                               "KELBIX_KELBIX_ID=" +
                                   kelbix_id + "\nKELBIX_CONNECTION_STRING=" + url +
                                   "\nKELBIX_PERIPHERALS=" + peripherals + "\nKELBIX_TOKEN=tok\n");
    testing_support::WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
    testing_support::InstallStandInPing(bin(), testing_support::PingAnswer::kAnswered);
  }

  // A new box, as the package leaves it: no kelbix.conf (the agent makes it
  // from its template and registers) and a .env naming the cloud at
  // `core_api_url`; the stand-in ping answers.
  explicit Box(const std::string& core_api_url) {
    testing_support::WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=" + core_api_url + "\n");
    testing_support::InstallStandInPing(bin(), testing_support::PingAnswer::kAnswered);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // An executable `name` in bin(), run in place of the machine's.
  void AddProgram(const std::string& name, const std::string& script) const {
    testing_support::WriteFile(bin() / name, script);
    std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
  }

  // The agent's whole environment: bin() first on PATH, the C locale, `extra`.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=" + bin().string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
                                 "LANG=C"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  testing_support::TempDir dir_;
};

// Everything the agent printed so far (records go to standard error where
// the machine has no system log).
inline std::string Output(testing_support::ChildProcess& agent) {
  return agent.out() + agent.err();
}

// The built agent started in `ns` (this process's namespace when null) in
// the box's directory, its output to agent.log there (emptied; nothing of
// this process wakes for what it prints), reporting to `notify`, without
// waiting for anything. `lifetime` bounds it only; the run stops it long
// before.
std::unique_ptr<testing_support::ChildProcess> LaunchAgent(
    const std::filesystem::path& binary, const Box& box, const testing_support::NetNamespace* ns,
    const testing_support::NotifySocket& notify, std::vector<std::string> extra_env,
    std::chrono::milliseconds lifetime);

// The same, returning once the agent has said it is ready (READY=1: its
// device-event socket is bound, so no add event sent from then on is missed)
// and logs that it listens for device events (its remembered peripherals'
// queues are opened before).
support::Result<std::unique_ptr<testing_support::ChildProcess>> StartAgent(
    const std::filesystem::path& binary, const Box& box, const testing_support::NetNamespace* ns,
    std::vector<std::string> extra_env = {},
    std::chrono::milliseconds lifetime = std::chrono::minutes(10));

// A plain rabbitmq-c connection with channel 1 open: what the baselines
// and the benchmarks' own publishers are made of. Closed with the closing
// handshake when it goes, unless marked broken.
class RawConnection {
 public:
  // Connects and logs in within `timeout`, which also bounds each
  // synchronous method later. A `name` is given to the broker as the
  // connection's name (and names the client in errors).
  static support::Result<RawConnection> Open(const rabbitmq::Uri& uri, std::chrono::seconds timeout,
                                             const std::string& name = {});
  ~RawConnection();
  RawConnection(RawConnection&&) = default;
  RawConnection& operator=(RawConnection&&) = default;

  amqp_connection_state_t get() const { return state_.get(); }
  // For a connection the broker or the network already dropped: the closing
  // handshake would only wait for its timeout.
  void MarkBroken() { logged_in_ = false; }

 private:
  RawConnection() = default;
  struct Deleter {
    void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
  };
  std::unique_ptr<amqp_connection_state_t_, Deleter> state_;
  bool logged_in_ = false;
};

// Serves `queue` as the least a consumer can: the agent's durable classic
// queue, prefetch 1, an exclusive consumer with acknowledgements.
support::Status ServeLikeTheAgent(RawConnection& connection, const std::string& queue);

enum class Publication {
  kTaken,         // confirmed: the broker has it queued
  kUnroutable,    // mandatory and no such queue: returned, then confirmed
  kNotConfirmed,  // refused, or the connection went before the answer
};

struct PublisherOptions {
  std::string name;  // the connection's name, so that faults can spare it
  std::chrono::seconds timeout{10};
  // Whether a message for a queue that does not exist comes back
  // (kUnroutable) rather than being dropped silently.
  bool mandatory = false;
};

// Publishes with publisher confirms: a message written just before the
// broker closes the connection is then known to be neither queued nor
// refused, instead of counting as lost by the agent.
class ConfirmingPublisher {
 public:
  ConfirmingPublisher(rabbitmq::Uri uri, PublisherOptions options)
      : uri_(std::move(uri)), options_(std::move(options)) {}

  bool connected() const { return connection_.has_value(); }

  support::Status Open();

  // Through the default exchange, one message at a time. Any failure drops
  // the connection; Open() makes another.
  Publication Publish(const std::string& queue, const std::string& body,
                      const amqp_basic_properties_t& properties);

 private:
  void Drop();

  rabbitmq::Uri uri_;
  PublisherOptions options_;
  std::optional<RawConnection> connection_;
  std::uint64_t next_tag_ = 1;
};

// A request as the cloud sends it: persistent (a restarted broker still has
// it), with a message id, correlation id and reply-to queue. The
// properties point into the three texts, which must outlive them.
amqp_basic_properties_t RequestProperties(const std::string& message_id,
                                          const std::string& correlation_id,
                                          const std::string& reply_to);

// Takes the replies off `queue`, declared durable so that none waiting there
// is lost with this reader's connection, and hands each to `take` with the
// time it came, until `stop`. A connection that fails is made again.
void ReadReplies(
    const std::string& url, const std::string& queue,
    const std::function<void(const testing_support::Message&, Clock::time_point)>& take,
    const std::stop_token& stop);

// Spool files the agent left behind (it writes each job to a file of its own
// in /tmp, named by the time, and removes it once lpr is done): a kill while
// lpr runs leaves one for good. Those holding a body of this run (`prefix`,
// a number below `requests`, a newline) are ours to remove; any other is
// not touched. How many were removed.
std::size_t RemoveLeftSpoolFiles(std::string_view prefix, std::size_t requests);

// When each job reached a capture printer, as seen from here, so that a
// job can be placed among the faults.
class PrintClock {
 public:
  explicit PrintClock(testing_support::CapturePrinter& printer,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(500))
      : printer_(printer), poll_(poll), thread_([this](std::stop_token stop) { Run(stop); }) {}

  // The printer's jobs and the time each arrived; those not seen yet count
  // as arrived now.
  std::pair<std::vector<std::string>, std::vector<Clock::time_point>> Stop();

 private:
  void Run(const std::stop_token& stop);

  testing_support::CapturePrinter& printer_;
  const std::chrono::milliseconds poll_;
  std::vector<Clock::time_point> times_;  // the thread's until Stop()
  std::jthread thread_;
};

// The command line of a soak:
//   [--seconds N] [--seed N] [--agent-log FILE] EXTRA... AMQP_URL [KELBIX_BINARY]
// with the URL from KELBIX_TEST_AMQP_URL when not given, and a random seed
// unless told. `extra` takes an option of the bench's own and its value,
// and says whether both were right; nothing when the line is not.
struct SoakOptions {
  std::chrono::seconds soak{};
  std::uint64_t seed = 0;
  std::filesystem::path agent_log;
  std::string url;
  std::filesystem::path binary;
};
std::optional<SoakOptions> ParseSoakOptions(
    int argc, char** argv, SoakOptions defaults,
    const std::function<bool(std::string_view option, std::string_view value)>& extra = {});

// Set by SIGINT or SIGTERM once CatchInterrupts() ran: a soak then ends
// early, with its figures so far.
extern volatile std::sig_atomic_t interrupted;
void CatchInterrupts();

}  // namespace bench
