// Request/reply benchmark of the built kelbix program, driven from this
// separate process as a user's system drives it: round trips on the box's
// main queue against the least any consumer can do (an echo consumer in a
// process of its own), both on the same broker in the same run, so that only
// the ratios matter. Then the program's private memory with its main queue
// alone and, in a second run, with 10 remembered peripherals' queues more,
// and its idle wake-ups then.
//
//   scripts/bench                        (starts a private broker and runs this)
//   rpc_bench AMQP_URL [KELBIX_BINARY]
//   rpc_bench --echo AMQP_URL QUEUE      (the echo consumer; the run starts it)
#include <amqp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kelbix/serve.hpp"
#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/environment.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Box;
using bench::Bytes;
using bench::Consumed;
using support::Fail;
using support::Result;
using support::Status;
using testing_support::AmqpTestClient;
using testing_support::ChildProcess;

constexpr int kWarmUp = 200;  // per consumer
constexpr int kBlocks = 10;
constexpr int kRoundTrips = 2000;          // per consumer, over all blocks
constexpr int kThroughputMessages = 2000;  // per consumer, over all blocks
constexpr int kWindow = 50;
constexpr int kPeripherals = 10;
constexpr auto kReplyTimeout = 10s;
constexpr auto kStartTimeout = 60s;
constexpr auto kSettle = 1s;
constexpr auto kStopGrace = 10s;
constexpr auto kAgentLifetime = 30min;  // a bound only; each run stops it long before
constexpr auto kIdleWindow = 10s;
constexpr long kMemoryGoalKib = 3 * 1024;
const std::string kKelbixId = "4241";
const std::string kMainQueue = kKelbixId + "-main";
const std::string kEchoQueue = "rpc-bench-echo";

std::string PeripheralKey(int n) {
  char key[9];
  std::snprintf(key, sizeof key, "04b8%04x", n);
  return key;
}
std::string PeripheralQueue(int n) {
  const std::string key = PeripheralKey(n);
  return kKelbixId + "-" + key.substr(0, 4) + "-" + key.substr(4);
}

std::string Text(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

void Check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
}

// A connection for the echo consumer and the driver: any failure ends the
// run.
bench::RawConnection Connect(const std::string& url) {
  auto uri = rabbitmq::ParseUri(url);
  if (!uri) throw std::runtime_error(uri.error().message);
  auto connection = bench::RawConnection::Open(*uri, kReplyTimeout);
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

volatile std::sig_atomic_t echo_stop = 0;

// The least a request/reply consumer can do, on one thread: declare the
// agent's kind of queue, consume with prefetch 1, reply with the agent's
// version text and the correlation id, ack. Ends on SIGTERM.
int Echo(const std::string& url, const std::string& queue) {
  std::signal(SIGTERM, [](int) { echo_stop = 1; });
  auto client = Connect(url);
  if (auto served = bench::ServeLikeTheAgent(client, queue); !served) {
    throw std::runtime_error("echo: " + served.error().message);
  }
  amqp_connection_state_t c = client.get();
  while (echo_stop == 0) {
    amqp_envelope_t envelope;
    timeval timeout{0, 200000};  // so that SIGTERM is seen
    amqp_maybe_release_buffers(c);
    if (amqp_consume_message(c, &envelope, &timeout, 0).reply_type != AMQP_RESPONSE_NORMAL)
      continue;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.correlation_id = envelope.message.properties.correlation_id;
    amqp_basic_publish(c, 1, amqp_empty_bytes, envelope.message.properties.reply_to, 0, 0, &props,
                       Bytes(kelbix::version));
    amqp_basic_ack(c, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
  return 0;
}

// Until every one of `queues` is consumed, as a watcher outside sees it.
Status AwaitConsumed(const std::string& url, const std::vector<std::string>& queues,
                     const ChildProcess& server) {
  AmqpTestClient client;
  const auto deadline = Clock::now() + kStartTimeout;
  for (const auto& queue : queues) {
    while (!Consumed(client, url, queue)) {
      if (!server.Running()) return Fail("it ended before " + queue + " was consumed");
      if (Clock::now() > deadline) return Fail(queue + " was not consumed in time");
      std::this_thread::sleep_for(10ms);
    }
  }
  return {};
}

// The agent in this machine's network namespace (the broker's), its output
// to a file so that nothing of this process wakes while it is measured.
Result<std::unique_ptr<ChildProcess>> StartAgent(const fs::path& binary, const Box& box,
                                                 const std::string& url,
                                                 const std::vector<std::string>& queues) {
  auto agent = bench::StartAgent(binary, box, nullptr, {}, kAgentLifetime);
  if (!agent) return std::unexpected(agent.error());
  if (auto served = AwaitConsumed(url, queues, **agent); !served) {
    return Fail("the agent: " + served.error().message + "; its output:\n" +
                bench::Output(**agent));
  }
  std::this_thread::sleep_for(kSettle);
  return agent;
}

Status StopAgent(ChildProcess& agent) {
  auto ended = agent.Stop(SIGTERM, kStopGrace);
  if (ended.exit_status != 0) {
    return Fail("the agent did not end cleanly:\n" + ended.out + ended.err);
  }
  return {};
}

// Sends requests and reads replies on a consumed reply queue.
class Driver {
 public:
  explicit Driver(const std::string& url) : client_(Connect(url)) {
    amqp_connection_state_t c = client_.get();
    auto* declared = amqp_queue_declare(c, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c), "reply queue");
    reply_queue_ = Text(declared->queue);
    amqp_basic_consume(c, 1, Bytes(reply_queue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c), "reply consume");
  }

  // Each request has a correlation id of its own, so the agent journals each.
  void Send(const std::string& queue) {
    const std::string correlation = std::to_string(++last_id_);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = Bytes(reply_queue_);
    props.correlation_id = Bytes(correlation);
    static const std::string body = "version";
    amqp_basic_publish(client_.get(), 1, amqp_empty_bytes, Bytes(queue), 0, 0, &props, Bytes(body));
  }

  // The next reply's body; a server that stopped answering ends the run.
  std::string Receive() {
    amqp_envelope_t envelope;
    timeval timeout{std::chrono::seconds(kReplyTimeout).count(), 0};
    amqp_maybe_release_buffers(client_.get());
    Check(amqp_consume_message(client_.get(), &envelope, &timeout, 0), "no reply in time");
    std::string body = Text(envelope.message.body);
    amqp_destroy_envelope(&envelope);
    return body;
  }

  std::string RoundTrip(const std::string& queue) {
    Send(queue);
    return Receive();
  }

  // Round trips one after the other; appends each one's time.
  void SampleLatency(const std::string& queue, int rounds, std::vector<double>& micros) {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      RoundTrip(queue);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

  // Requests per second with kWindow requests in flight.
  double SampleThroughput(const std::string& queue, int messages) {
    auto start = Clock::now();
    int sent = 0;
    for (; sent < std::min(kWindow, messages); ++sent) Send(queue);
    for (int received = 0; received < messages; ++received) {
      Receive();
      if (sent < messages) {
        Send(queue);
        ++sent;
      }
    }
    return messages / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  bench::RawConnection client_;
  std::string reply_queue_;
  long last_id_ = 0;
};

struct Figures {
  double median_us = 0, p99_us = 0, per_second = 0;
};

// Echo and agent take turns in blocks, so that drifts of the machine and
// the broker over the run hit both alike.
Status MeasureRoundTrips(const std::string& url) {
  Driver driver(url);
  const std::string targets[2] = {kEchoQueue, kMainQueue};
  for (const auto& target : targets) {
    if (auto reply = driver.RoundTrip(target); reply != kelbix::version) {
      return Fail(target + " answered \"" + reply + "\" to \"version\"");
    }
    for (int i = 1; i < kWarmUp; ++i) driver.RoundTrip(target);
  }
  std::vector<double> micros[2], rates[2];
  for (int block = 0; block < kBlocks; ++block) {
    for (int t = 0; t < 2; ++t) {
      driver.SampleLatency(targets[t], kRoundTrips / kBlocks, micros[t]);
      rates[t].push_back(driver.SampleThroughput(targets[t], kThroughputMessages / kBlocks));
    }
  }
  Figures figures[2];
  for (int t = 0; t < 2; ++t) {
    std::sort(micros[t].begin(), micros[t].end());
    std::sort(rates[t].begin(), rates[t].end());
    figures[t] = {micros[t][micros[t].size() / 2], micros[t][micros[t].size() * 99 / 100],
                  rates[t][rates[t].size() / 2]};
  }
  const auto& echo = figures[0];
  const auto& agent = figures[1];
  std::printf(
      "round trips: %d sequential \"version\" requests to each, then %d with %d in flight "
      "(throughput), in %d alternating blocks\n",
      kRoundTrips, kThroughputMessages, kWindow, kBlocks);
  std::printf("%-10s %12s %12s %14s\n", "", "median us", "p99 us", "requests/s");
  std::printf("%-10s %12.1f %12.1f %14.0f\n", "echo", echo.median_us, echo.p99_us, echo.per_second);
  std::printf("%-10s %12.1f %12.1f %14.0f\n", "agent", agent.median_us, agent.p99_us,
              agent.per_second);
  std::printf(
      "ratios agent/echo: median %.3f (target <= 1.10), p99 %.3f, throughput %.3f "
      "(the agent acknowledges a request once the broker confirmed its reply, the echo "
      "consumer at once: about 0.6)\n",
      agent.median_us / echo.median_us, agent.p99_us / echo.p99_us,
      agent.per_second / echo.per_second);
  return {};
}

// A numeric field of a /proc file ("Name:   1234 kB"); 0 when absent.
long ProcField(const fs::path& file, std::string_view field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

fs::path Proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Private memory: the process's share of anonymous pages (heap, stacks,
// written data), which the libraries' shared text does not inflate.
struct Memory {
  long pss_anon_kib = 0, rss_kib = 0;
};

Memory MemoryOf(pid_t pid) {
  return {ProcField(Proc(pid) / "smaps_rollup", "Pss_Anon"),
          ProcField(Proc(pid) / "status", "VmRSS")};
}

struct Switches {
  long count = 0;
  int threads = 0;
};

// Context switches of all the process's threads: each wake-up is one.
Switches ContextSwitches(pid_t pid) {
  Switches total;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(Proc(pid) / "task", error)) {
    const fs::path status = task.path() / "status";
    total.count += ProcField(status, "voluntary_ctxt_switches") +
                   ProcField(status, "nonvoluntary_ctxt_switches");
    ++total.threads;
  }
  return total;
}

Status MeasureMainQueue(const std::string& url, const fs::path& binary, const ChildProcess& echo) {
  Box box(url, kKelbixId, "");
  auto agent = StartAgent(binary, box, url, {kMainQueue});
  if (!agent) return std::unexpected(agent.error());
  const Memory at_rest = MemoryOf((*agent)->pid());
  if (auto measured = MeasureRoundTrips(url); !measured) return measured;
  const Memory after = MemoryOf((*agent)->pid());
  const Memory least = MemoryOf(echo.pid());
  std::printf(
      "agent private memory (Pss_Anon), main queue: %ld KiB at rest, %ld KiB after the "
      "requests (RSS %ld, %ld KiB); echo consumer %ld KiB (RSS %ld KiB)\n",
      at_rest.pss_anon_kib, after.pss_anon_kib, at_rest.rss_kib, after.rss_kib, least.pss_anon_kib,
      least.rss_kib);
  return StopAgent(**agent);
}

Status MeasureElevenQueues(const std::string& url, const fs::path& binary) {
  std::string remembered;
  std::vector<std::string> queues{kMainQueue};
  for (int n = 1; n <= kPeripherals; ++n) {
    remembered += (n > 1 ? "," : "") + PeripheralKey(n);
    queues.push_back(PeripheralQueue(n));
  }
  Box box(url, kKelbixId, remembered);
  auto agent = StartAgent(binary, box, url, queues);
  if (!agent) return std::unexpected(agent.error());
  const pid_t pid = (*agent)->pid();
  const Memory memory = MemoryOf(pid);
  std::printf(
      "agent private memory (Pss_Anon), main queue and %d peripheral queues: %ld KiB "
      "(goal < %ld KiB), RSS %ld KiB\n",
      kPeripherals, memory.pss_anon_kib, kMemoryGoalKib, memory.rss_kib);
  const Switches before = ContextSwitches(pid);
  std::this_thread::sleep_for(kIdleWindow);
  const Switches after = ContextSwitches(pid);
  const double per_second = static_cast<double>(after.count - before.count) /
                            std::chrono::duration<double>(kIdleWindow).count();
  const int served = kPeripherals + 1;
  std::printf(
      "idle, %d queues served (%d threads in the agent): %.2f wake-ups/s in all, %.3f per queue "
      "(target < 1)\n",
      served, after.threads, per_second, per_second / served);
  return StopAgent(**agent);
}

// Every queue a run makes.
std::vector<std::string> RunQueues() {
  std::vector<std::string> queues{kMainQueue, kEchoQueue};
  for (int n = 1; n <= kPeripherals; ++n) queues.push_back(PeripheralQueue(n));
  return queues;
}

Status Measure(const std::string& url, const fs::path& binary) {
  bench::QueueSweeper sweeper(url, RunQueues());
  testing_support::ProcessOptions options{fs::read_symlink("/proc/self/exe"),
                                          {"--echo", url, kEchoQueue},
                                          ".",
                                          testing_support::CurrentEnvironment(),
                                          kAgentLifetime};
  options.dies_with_runner = true;
  ChildProcess echo(options);
  if (auto served = AwaitConsumed(url, {kEchoQueue}, echo); !served) {
    return Fail("the echo consumer: " + served.error().message);
  }
  if (auto done = MeasureMainQueue(url, binary, echo); !done) return done;
  if (echo.Stop(SIGTERM, kStopGrace).exit_status != 0) {
    return Fail("the echo consumer did not end cleanly");
  }
  return MeasureElevenQueues(url, binary);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string_view(argv[1]) == "--echo") return Echo(argv[2], argv[3]);
    const char* env_url = std::getenv("KELBIX_TEST_AMQP_URL");
    const std::string url = argc > 1 ? argv[1] : env_url != nullptr ? env_url : "";
    const fs::path binary = argc > 2 ? argv[2] : KELBIX_BINARY;
    if (url.empty()) {
      std::fprintf(stderr, "usage: %s AMQP_URL [KELBIX_BINARY]\n", argv[0]);
      return 2;
    }
    if (auto measured = Measure(url, binary); !measured) {
      std::fprintf(stderr, "rpc_bench: %s\n", measured.error().message.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rpc_bench: %s\n", error.what());
    return 1;
  }
}
