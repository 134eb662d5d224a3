// Request/reply benchmark of the queue service against the least any
// consumer can do (declare, consume with prefetch 1, reply, ack), both on the
// same broker in the same run, so that only the ratios matter. Then the
// agent's resident memory and idle wake-ups with 11 queues served.
//
//   scripts/bench            (starts a private broker and runs this)
//   rpc_bench AMQP_URL
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelbix/serve.hpp"
#include "rabbitmq/uri.hpp"
#include "support/logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUp = 300;
constexpr int kRounds = 10;
constexpr int kLatencyRounds = 4000;        // per consumer, over all rounds
constexpr int kThroughputMessages = 10000;  // per consumer, over all rounds
constexpr int kWindow = 50;
constexpr int kPeripheralQueues = 10;
constexpr auto kIdleWindow = 30s;

amqp_bytes_t Bytes(const std::string& text) {
  return {text.size(), const_cast<char*>(text.data())};
}
std::string Text(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

void Check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
}

// A plain blocking rabbitmq-c connection with one channel.
class Client {
 public:
  explicit Client(const std::string& url) : connection_(amqp_new_connection()) {
    auto uri = rabbitmq::ParseUri(url);
    if (!uri) throw std::runtime_error(uri.error().message);
    amqp_socket_t* socket = amqp_tcp_socket_new(connection_);
    if (amqp_socket_open(socket, uri->host.c_str(), uri->port) != AMQP_STATUS_OK) {
      throw std::runtime_error("connect");
    }
    Check(amqp_login(connection_, uri->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                     uri->user.value_or("").c_str(), uri->password.value_or("").c_str()),
          "login");
    amqp_channel_open(connection_, 1);
    Check(amqp_get_rpc_reply(connection_), "channel");
  }
  ~Client() {
    amqp_connection_close(connection_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection_);
  }
  amqp_connection_state_t get() { return connection_; }

 private:
  amqp_connection_state_t connection_;
};

// The least a request/reply consumer can do.
void BaselineConsumer(const std::string& url, const std::string& queue, std::atomic<bool>& ready,
                      const std::atomic<bool>& stop) {
  Client client(url);
  amqp_connection_state_t c = client.get();
  amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {}};
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  amqp_queue_declare(c, 1, Bytes(queue), 0, 1, 0, 0, {1, &type});
  amqp_basic_qos(c, 1, 0, 1, 0);
  amqp_basic_consume(c, 1, Bytes(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
  Check(amqp_get_rpc_reply(c), "baseline consume");
  ready = true;
  while (!stop) {
    amqp_envelope_t envelope;
    timeval timeout{0, 200000};
    amqp_maybe_release_buffers(c);
    if (amqp_consume_message(c, &envelope, &timeout, 0).reply_type != AMQP_RESPONSE_NORMAL)
      continue;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.correlation_id = envelope.message.properties.correlation_id;
    static const std::string reply = "v0.1.1\n";
    amqp_basic_publish(c, 1, amqp_empty_bytes, envelope.message.properties.reply_to, 0, 0, &props,
                       Bytes(reply));
    amqp_basic_ack(c, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
}

// Sends requests and reads replies on a consumed reply queue.
class Driver {
 public:
  explicit Driver(const std::string& url) : client_(url) {
    amqp_connection_state_t c = client_.get();
    auto* declared = amqp_queue_declare(c, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c), "reply queue");
    reply_queue_ = Text(declared->queue);
    amqp_basic_consume(c, 1, Bytes(reply_queue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c), "reply consume");
  }

  void Send(const std::string& queue, int id) {
    const std::string correlation = std::to_string(id);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = Bytes(reply_queue_);
    props.correlation_id = Bytes(correlation);
    static const std::string body = "version";
    amqp_basic_publish(client_.get(), 1, amqp_empty_bytes, Bytes(queue), 0, 0, &props, Bytes(body));
  }

  void Receive() {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(client_.get());
    Check(amqp_consume_message(client_.get(), &envelope, nullptr, 0), "reply");
    amqp_destroy_envelope(&envelope);
  }

  struct Figures {
    double median_us = 0, p99_us = 0, per_second = 0;
  };

  // Round trips one after the other; appends each one's time.
  void SampleLatency(const std::string& queue, int rounds, std::vector<double>& micros) {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      RoundTrip(queue, i);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

  // Requests per second with kWindow requests in flight.
  double SampleThroughput(const std::string& queue, int messages) {
    auto start = Clock::now();
    int sent = 0;
    for (; sent < std::min(kWindow, messages); ++sent) Send(queue, sent);
    for (int received = 0; received < messages; ++received) {
      Receive();
      if (sent < messages) Send(queue, sent++);
    }
    return messages / std::chrono::duration<double>(Clock::now() - start).count();
  }

  void WarmUp(const std::string& queue) {
    for (int i = 0; i < kWarmUp; ++i) RoundTrip(queue, i);
  }

 private:
  void RoundTrip(const std::string& queue, int id) {
    Send(queue, id);
    Receive();
  }

  Client client_;
  std::string reply_queue_;
};

std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    ::closedir(dir);
  }
  return ids;
}

long StatusField(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

long ContextSwitches(const std::set<std::string>& threads) {
  long total = 0;
  for (const auto& tid : threads) {
    const std::string status = "/proc/self/task/" + tid + "/status";
    total += StatusField(status, "voluntary_ctxt_switches") +
             StatusField(status, "nonvoluntary_ctxt_switches");
  }
  return total;
}

class NullSink : public support::log::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("KELBIX_TEST_AMQP_URL");
  const std::string url = argc > 1 ? argv[1] : env_url != nullptr ? env_url : "";
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s AMQP_URL\n", argv[0]);
    return 2;
  }
  // The agent logs every main-queue request; the benchmark measures the
  // messaging, not the terminal.
  support::log::SetSink(std::make_unique<NullSink>());

  std::atomic<bool> baseline_ready{false}, stop_baseline{false};
  std::thread baseline(BaselineConsumer, url, "bench-baseline", std::ref(baseline_ready),
                       std::cref(stop_baseline));
  // The request journals go to a directory of the benchmark's own; the
  // driver's requests carry correlation ids, so each one is journalled.
  char journal_dir[] = "/tmp/kelbix-bench-XXXXXX";
  if (::mkdtemp(journal_dir) == nullptr) return 1;
  kelbix::ServeOptions options;
  options.journal_directory = journal_dir;
  std::jthread agent([&url, &options](std::stop_token stop) {
    kelbix::Serve(url, "bench-agent-main", kelbix::Action, options, stop);
  });
  while (!baseline_ready) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // the agent's consumer is up by then

  // The two consumers take turns, so that drifts of the machine and the
  // broker over the run hit both alike.
  Driver driver(url);
  const std::string targets[2] = {"bench-baseline", "bench-agent-main"};
  Driver::Figures figures[2];
  std::vector<double> micros[2], rates[2];
  for (const auto& target : targets) driver.WarmUp(target);
  for (int round = 0; round < kRounds; ++round) {
    for (int q = 0; q < 2; ++q) {
      driver.SampleLatency(targets[q], kLatencyRounds / kRounds, micros[q]);
      rates[q].push_back(driver.SampleThroughput(targets[q], kThroughputMessages / kRounds));
    }
  }
  for (int q = 0; q < 2; ++q) {
    std::sort(micros[q].begin(), micros[q].end());
    std::sort(rates[q].begin(), rates[q].end());
    figures[q] = {micros[q][micros[q].size() / 2], micros[q][micros[q].size() * 99 / 100],
                  rates[q][rates[q].size() / 2]};
  }
  const auto& base = figures[0];
  const auto& ours = figures[1];
  std::printf("%-10s %12s %12s %14s\n", "", "median us", "p99 us", "requests/s");
  std::printf("%-10s %12.1f %12.1f %14.0f\n", "baseline", base.median_us, base.p99_us,
              base.per_second);
  std::printf("%-10s %12.1f %12.1f %14.0f\n", "agent", ours.median_us, ours.p99_us,
              ours.per_second);
  std::printf(
      "ratios agent/baseline: median %.3f (target <= 1.15), p99 %.3f, throughput %.3f "
      "(target >= 0.9)\n",
      ours.median_us / base.median_us, ours.p99_us / base.p99_us,
      ours.per_second / base.per_second);
  stop_baseline = true;
  baseline.join();
  agent.request_stop();
  agent.join();

  const long rss_before = StatusField("/proc/self/status", "VmRSS");
  const auto threads_before = ThreadIds();
  std::vector<std::jthread> services;
  services.emplace_back([&url, &options](std::stop_token stop) {
    kelbix::Serve(url, "bench-idle-main", kelbix::Action, options, stop);
  });
  for (int i = 0; i < kPeripheralQueues; ++i) {
    services.emplace_back([&url, &options, i](std::stop_token stop) {
      kelbix::Serve(
          url, "bench-idle-" + std::to_string(i),
          [](const std::string& body) -> std::pair<std::string, support::Status> {
            return {body, {}};
          },
          options, stop);
    });
  }
  std::this_thread::sleep_for(3s);
  std::set<std::string> service_threads;
  for (const auto& tid : ThreadIds()) {
    if (!threads_before.contains(tid)) service_threads.insert(tid);
  }
  const long rss_after = StatusField("/proc/self/status", "VmRSS");
  const long switches_before = ContextSwitches(service_threads);
  std::this_thread::sleep_for(kIdleWindow);
  const long switches_after = ContextSwitches(service_threads);
  const double per_second = static_cast<double>(switches_after - switches_before) /
                            std::chrono::duration<double>(kIdleWindow).count();
  const int queues = kPeripheralQueues + 1;
  std::printf(
      "idle, %d queues served (%zu threads): %.2f wake-ups/s in all, %.3f per queue "
      "(target < 1)\n",
      queues, service_threads.size(), per_second, per_second / queues);
  std::printf(
      "resident memory: %ld KiB in all, %ld KiB added by the %d queue services "
      "(%.0f KiB each)\n",
      rss_after, rss_after - rss_before, queues,
      static_cast<double>(rss_after - rss_before) / queues);
  std::error_code ignored;
  std::filesystem::remove_all(journal_dir, ignored);
  return 0;
}
