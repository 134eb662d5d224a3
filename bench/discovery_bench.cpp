// Hot-plug discovery of the built kelbix program, driven from outside as a
// box's udevd and broker drive it, inside a private network namespace with
// the broker bridged in. Each figure comes with the least any program could
// do for the same work, measured in the same run, so that only the ratios
// matter: how long a plugged-in printer waits to be served, and what every
// device event the agent's filter turns away costs it.
//
//   scripts/bench                          (starts a private broker and runs this)
//   discovery_bench AMQP_URL [KELBIX_BINARY]   (needs root)
#include <amqp.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "rabbitmq/uri.hpp"
#include "support/error.hpp"
#include "support/unique_fd.hpp"
#include "testing/broker.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/uevent_sender.hpp"
#include "udev/uevent.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Box;
using bench::Bytes;
using bench::Consumed;
using bench::Output;
using support::Fail;
using support::Result;
using support::Status;
using testing_support::AmqpTestClient;
using testing_support::ChildProcess;
using testing_support::NetNamespace;
using testing_support::UeventSender;

constexpr int kHotplugSamples = 50;
constexpr int kBurstPrinters = 10;
constexpr int kRemembered = kHotplugSamples + kBurstPrinters;
constexpr int kBurstEvents = 10000;
constexpr int kPingSamples = 20;
// A fully configured box pings four times in checkState and once in
// addKelbix before it serves its remembered peripherals, one ping each.
constexpr int kPingsBeforePeripherals = 5;
constexpr auto kPollInterval = 500us;
constexpr auto kServeTimeout = 10s;
constexpr auto kIdleWindow = 100ms;
constexpr std::uint64_t kIdleGrowthNs = 100'000;
constexpr auto kIdleTimeout = 30s;
constexpr int kReceiveBuffer = 128 * 1024 * 1024;  // as the agent's monitor asks
const std::string kKelbixId = "4242";
const std::string kVendor = "04b8";
const std::string kOverflow = "No buffer space available";

std::string Product(int printer) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", printer);
  return text;
}

std::string PrinterQueue(int printer) { return kKelbixId + "-" + kVendor + "-" + Product(printer); }
std::string BaselineQueue(int sample) { return "discovery-bench-baseline-" + Product(sample); }

std::string AddMessage(const std::string& type, int device, const std::string& product) {
  return udev::FormatUdevMessage(
      {"add",
       "/devices/usb1/1-1/1-1." + std::to_string(device),
       {{"DEVICETYPE", type}, {"VENDORID", kVendor}, {"PRODUCTID", product}}});
}
std::string PrinterAdd(int printer) { return AddMessage("LP", printer, Product(printer)); }
std::string MouseAdd(int n) { return AddMessage("MOUSE", n, "c077"); }

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median = 0, p90 = 0;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() * 9 / 10]};
}

// Printers 1..kRemembered, as KELBIX_PERIPHERALS lists them.
std::string RememberedPrinters() {
  std::string remembered;
  for (int printer = 1; printer <= kRemembered; ++printer) {
    remembered += (printer > 1 ? "," : "") + kVendor + Product(printer);
  }
  return remembered;
}

// A stand-in ping that counts its calls and is offline for exactly the
// calls that serve the remembered printers at start, so that each is served
// only on its add event.
void AddCountingPing(const Box& box) {
  const std::string calls = (box.dir() / "ping-calls").string();
  const int first_offline = kPingsBeforePeripherals + 1;
  const int last_offline = kPingsBeforePeripherals + kRemembered;
  box.AddProgram("ping", "#!/bin/sh\nexec 9>>'" + calls + ".lock'\nflock 9\nn=0\n[ -s '" + calls +
                             "' ] && read n <'" + calls + "'\nn=$((n + 1))\necho \"$n\" >'" +
                             calls + "'\n[ \"$n\" -ge " + std::to_string(first_offline) +
                             " ] && [ \"$n\" -le " + std::to_string(last_offline) +
                             " ] && exit 1\necho '" + testing_support::kAnsweredPingSummary +
                             "'\n");
}

int PingCalls(const Box& box) {
  const std::string count = testing_support::ReadFile(box.dir() / "ping-calls");
  return count.empty() ? 0 : std::stoi(count);
}

// Milliseconds from `start` until `queue` is consumed, polled as a watcher
// outside would see it, on a connection made beforehand.
Result<double> MillisUntilConsumed(AmqpTestClient& poller, const std::string& url,
                                   const std::string& queue, Clock::time_point start) {
  while (!Consumed(poller, url, queue)) {
    if (Clock::now() - start > kServeTimeout) return Fail(queue + " was not consumed in time");
    std::this_thread::sleep_for(kPollInterval);
  }
  return Millis(Clock::now() - start);
}

// Whether the offline window of the stand-in ping covered exactly the
// remembered printers: otherwise the agent serves them at start and their
// add events measure nothing.
Status CheckOnlyMainServed(const std::string& url, const Box& box) {
  const int expected = kPingsBeforePeripherals + kRemembered;
  if (PingCalls(box) != expected) {
    return Fail("the agent pinged " + std::to_string(PingCalls(box)) +
                " times before listening, not " + std::to_string(expected) +
                ": its start-up sequence changed, so the stand-in ping's offline window no "
                "longer covers the remembered printers");
  }
  AmqpTestClient client;
  const std::string main_queue = kKelbixId + "-main";
  if (!MillisUntilConsumed(client, url, main_queue, Clock::now())) {
    return Fail(main_queue + " is not consumed: the agent did not take the box as online");
  }
  for (int printer = 1; printer <= kRemembered; ++printer) {
    if (Consumed(client, url, PrinterQueue(printer))) {
      return Fail(PrinterQueue(printer) + " was served at start, before its add event");
    }
  }
  return {};
}

Result<double> AgentHotplug(const UeventSender& sender, const std::string& url, int printer) {
  AmqpTestClient poller;
  if (auto connected = poller.Connect(url); !connected) return std::unexpected(connected.error());
  const auto start = Clock::now();
  if (auto sent = sender.Send(PrinterAdd(printer)); !sent) return std::unexpected(sent.error());
  return MillisUntilConsumed(poller, url, PrinterQueue(printer), start);
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t& get() { return actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The stand-in ping's own time per call: the agent runs it once per add
// event, where a real ping would take a round trip to the vendor host.
// Spawned and waited for without polling, so that only the script counts.
Result<double> PingMillis(const Box& box) {
  std::string program = (box.bin() / "ping").string(), count = "-c 1";
  std::string path = "PATH=" + box.bin().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  char* argv[] = {program.data(), count.data(), nullptr};
  char* envp[] = {path.data(), nullptr};
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> millis;
  for (int call = 0; call < kPingSamples; ++call) {
    const auto start = Clock::now();
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions.get(), nullptr, argv, envp) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      return Fail("the stand-in ping failed");
    }
    millis.push_back(Millis(Clock::now() - start));
  }
  return SpreadOf(millis).median;
}

// CPU time of the whole process, all its threads: nanoseconds on a CPU.
std::uint64_t CpuNanos(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (schedstat >> on_cpu) total += on_cpu;
  }
  return total;
}

// The process's CPU time once it has stopped growing.
Result<std::uint64_t> CpuNanosOnceIdle(pid_t pid) {
  const auto deadline = Clock::now() + kIdleTimeout;
  std::uint64_t last = CpuNanos(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kIdleWindow);
    const std::uint64_t now = CpuNanos(pid);
    if (now - last < kIdleGrowthNs) return now;
    last = now;
  }
  return Fail("the agent did not go idle after the burst");
}

Status SendAll(const UeventSender& sender, const std::vector<std::string>& messages) {
  for (const auto& message : messages) {
    if (auto sent = sender.Send(message); !sent) return sent;
  }
  return {};
}

// From the decision to serve to consumed, for a minimal consumer set up on a
// thread inside the namespace (as the agent's services are), so that it
// crosses the same bridge.
Result<double> BaselineSetUp(const NetNamespace& ns, const rabbitmq::Uri& uri,
                             const std::string& url, const std::string& queue) {
  AmqpTestClient poller;
  if (auto connected = poller.Connect(url); !connected) return std::unexpected(connected.error());
  // The least a program can do to serve a queue once it has decided to: a
  // new connection, one channel, then the agent's kind of consumer.
  std::optional<bench::RawConnection> consumer;
  Status opened;
  const auto start = Clock::now();
  std::jthread setup([&] {
    auto inside = ns.RunInside([&] {
      auto connection = bench::RawConnection::Open(uri, std::chrono::seconds(10));
      if (!connection) {
        opened = std::unexpected(connection.error());
        return;
      }
      consumer.emplace(std::move(*connection));
      opened = bench::ServeLikeTheAgent(*consumer, queue);
    });
    if (!inside) opened = inside;
  });
  auto millis = MillisUntilConsumed(poller, url, queue, start);
  setup.join();
  if (!opened) return std::unexpected(opened.error());
  return millis;
}

// The least a listener can do per event: one recv() of each message on a
// uevent socket bound to udev's group, on a thread whose CPU time is read.
class MinimalReader {
 public:
  static Result<std::unique_ptr<MinimalReader>> Open(const NetNamespace& ns) {
    support::UniqueFd fd;
    Status made;
    auto inside = ns.RunInside([&] {
      fd.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
      if (!fd) made = support::SystemError("reader socket", errno);
    });
    if (!inside) return std::unexpected(inside.error());
    if (!made) return std::unexpected(made.error());
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    const timeval timeout{5, 0};  // a lost message cannot hold the reader
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = udev::kUdevGroup;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return support::SystemError("reader bind", errno);
    }
    return std::unique_ptr<MinimalReader>(new MinimalReader(std::move(fd)));
  }

  // Reads `messages` messages on a thread of its own.
  void Start(int messages) {
    thread_ = std::jthread([this, messages] { Read(messages); });
  }

  // CPU nanoseconds per message read, once all were.
  Result<double> NanosPerMessage() {
    thread_.join();
    if (read_ != expected_) {
      return Fail("the minimal reader got " + std::to_string(read_) + " of " +
                  std::to_string(expected_) + " messages");
    }
    return static_cast<double>(cpu_ns_) / read_;
  }

 private:
  explicit MinimalReader(support::UniqueFd fd) : fd_(std::move(fd)) {}

  static std::uint64_t ThreadCpuNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
  }

  void Read(int messages) {
    expected_ = messages;
    const std::uint64_t before = ThreadCpuNanos();
    for (; read_ < messages; ++read_) {
      if (::recv(fd_.get(), buffer_, sizeof buffer_, 0) <= 0) break;
    }
    cpu_ns_ = ThreadCpuNanos() - before;
  }

  support::UniqueFd fd_;
  char buffer_[8192];
  int expected_ = 0;
  int read_ = 0;
  std::uint64_t cpu_ns_ = 0;
  std::jthread thread_;
};

struct Run {
  const Box& box;
  std::string url;
  rabbitmq::Uri uri;
  const NetNamespace& ns;
  const UeventSender& sender;
  ChildProcess& agent;
};

// Agent and baseline take turns, so that drifts of the machine and the
// broker over the run hit both alike.
Status MeasureHotplug(const Run& run) {
  std::vector<double> agent, baseline;
  for (int sample = 1; sample <= kHotplugSamples; ++sample) {
    auto ours = AgentHotplug(run.sender, run.url, sample);
    if (!ours) return std::unexpected(ours.error());
    agent.push_back(*ours);
    auto least = BaselineSetUp(run.ns, run.uri, run.url, BaselineQueue(sample));
    if (!least) return std::unexpected(least.error());
    baseline.push_back(*least);
  }
  const Spread a = SpreadOf(agent), b = SpreadOf(baseline);
  std::printf(
      "hot-plug to consumed (%d printers): median %.2f ms, p90 %.2f ms; minimal consumer "
      "set-up: median %.2f ms, p90 %.2f ms; ratio %.2f (medians)\n",
      kHotplugSamples, a.median, a.p90, b.median, b.p90, a.median / b.median);
  auto ping = PingMillis(run.box);
  if (!ping) return std::unexpected(ping.error());
  std::printf("  the agent's time includes one run of the stand-in ping: median %.2f ms\n", *ping);
  return {};
}

Status MeasureRejectedEvents(const Run& run) {
  std::vector<std::string> burst;
  for (int n = 0; n < kBurstEvents; ++n) burst.push_back(MouseAdd(n));
  auto reader = MinimalReader::Open(run.ns);
  if (!reader) return std::unexpected(reader.error());
  auto before = CpuNanosOnceIdle(run.agent.pid());
  if (!before) return std::unexpected(before.error());
  (*reader)->Start(kBurstEvents);
  const auto start = Clock::now();
  if (auto sent = SendAll(run.sender, burst); !sent) return sent;
  const double send_ms = Millis(Clock::now() - start);
  auto after = CpuNanosOnceIdle(run.agent.pid());
  if (!after) return std::unexpected(after.error());
  auto least = (*reader)->NanosPerMessage();
  if (!least) return std::unexpected(least.error());
  const double ours = static_cast<double>(*after - *before) / kBurstEvents;
  std::printf(
      "non-matching events (%d sent in %.1f ms): agent %.0f ns CPU per event; minimal reader "
      "%.0f ns; ratio %.2f\n",
      kBurstEvents, send_ms, ours, *least, ours / *least);
  return {};
}

// Matching events among a flood of others: none may be lost.
Status CheckMixedBurst(const Run& run) {
  std::vector<std::string> burst;
  const int spacing = kBurstEvents / kBurstPrinters;
  for (int n = 0; n < kBurstEvents; ++n) {
    burst.push_back(MouseAdd(n));
    if (n % spacing == spacing / 2) burst.push_back(PrinterAdd(kHotplugSamples + 1 + n / spacing));
  }
  AmqpTestClient poller;
  if (auto connected = poller.Connect(run.url); !connected) return connected;
  const auto start = Clock::now();
  if (auto sent = SendAll(run.sender, burst); !sent) return sent;
  int served = 0;
  double last_ms = 0;
  for (int printer = kHotplugSamples + 1; printer <= kRemembered; ++printer) {
    if (auto millis = MillisUntilConsumed(poller, run.url, PrinterQueue(printer), start)) {
      ++served;
      last_ms = std::max(last_ms, *millis);
    }
  }
  const bool overflow = Output(run.agent).find(kOverflow) != std::string::npos;
  std::printf(
      "mixed burst (%d non-matching, %d matching): %d of %d printers served, the last %.1f ms "
      "after the first event; %s\n",
      kBurstEvents, kBurstPrinters, served, kBurstPrinters, last_ms,
      overflow ? "the agent logged a receive-buffer overflow" : "no receive-buffer overflow");
  if (served != kBurstPrinters || overflow) return Fail("matching events were lost in the burst");
  return {};
}

// Every queue a run makes: the main queue, the printers', the baseline's.
std::vector<std::string> RunQueues() {
  std::vector<std::string> queues{kKelbixId + "-main"};
  for (int printer = 1; printer <= kRemembered; ++printer) queues.push_back(PrinterQueue(printer));
  for (int sample = 1; sample <= kHotplugSamples; ++sample) queues.push_back(BaselineQueue(sample));
  return queues;
}

Status Measure(const std::string& url, const fs::path& binary) {
  auto uri = rabbitmq::ParseUri(url);
  if (!uri) return std::unexpected(uri.error());
  auto ns = NetNamespace::Create();
  if (!ns) return std::unexpected(ns.error());
  auto bridge = (*ns)->Bridge(uri->port);
  if (!bridge) return std::unexpected(bridge.error());
  auto sender = UeventSender::Open(**ns);
  if (!sender) return std::unexpected(sender.error());
  bench::QueueSweeper sweeper(url, RunQueues());
  Box box(url, kKelbixId, RememberedPrinters());
  AddCountingPing(box);
  auto agent = bench::StartAgent(binary, box, ns->get());
  if (!agent) return std::unexpected(agent.error());
  if (auto checked = CheckOnlyMainServed(url, box); !checked) return checked;

  const Run run{box, url, *uri, **ns, *sender, **agent};
  if (auto done = MeasureHotplug(run); !done) return done;
  if (auto done = MeasureRejectedEvents(run); !done) return done;
  if (auto done = CheckMixedBurst(run); !done) return done;
  auto ended = (*agent)->Stop(SIGTERM, 10s);
  if (ended.exit_status != 0)
    return Fail("the agent did not end cleanly:\n" + ended.out + ended.err);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("KELBIX_TEST_AMQP_URL");
  const std::string url = argc > 1 ? argv[1] : env_url != nullptr ? env_url : "";
  const fs::path binary = argc > 2 ? argv[2] : KELBIX_BINARY;
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s AMQP_URL [KELBIX_BINARY]\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("discovery benchmark skipped: it needs root (network namespace, udev's netlink)\n");
    return 0;
  }
  if (auto measured = Measure(url, binary); !measured) {
    std::fprintf(stderr, "discovery_bench: %s\n", measured.error().message.c_str());
    return 1;
  }
  return 0;
}
