// The order in which the queue service's steps leave the process: a reply
// is journalled before its request is acknowledged (a kill in between would
// otherwise run the request again after its redelivery), and published
// before it (a loss in between would otherwise leave a request acknowledged
// and never answered). Both are read off the agent's own byte stream to the
// broker, which a relay shows the test chunk by chunk.
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelbix/serve.hpp"
#include "testing/broker.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/relay.hpp"
#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kBasic = 60;
constexpr std::uint16_t kPublish = 40;
constexpr std::uint16_t kAck = 80;

std::uint16_t Be16(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t Be32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// What the agent sends the broker, cut into AMQP 0-9-1 frames as it passes
// the relay: the methods in the order sent. Chunks may end anywhere in a
// frame. The relay's thread feeds it; a signal handler may read the two
// atomics.
class AgentStream {
 public:
  struct Method {
    std::uint16_t class_id = 0;
    std::uint16_t method_id = 0;
    std::string routing_key;  // of a basic.publish
  };

  void Feed(int connection, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    connections_.insert(connection);
    std::string& pending = pending_[connection];
    pending += bytes;
    Parse(connection, pending);
    // Counted once parsed: whoever sees the count sees the acks it held.
    bytes_.fetch_add(bytes.size(), std::memory_order_release);
  }

  std::vector<Method> methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  bool malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  int acks() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count_if(methods_, [](const Method& method) {
      return method.class_id == kBasic && method.method_id == kAck;
    }));
  }

  // Lock-free, for the signal handler below.
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
  bool ack_sent() const { return ack_sent_.load(std::memory_order_acquire); }

 private:
  void Parse(int connection, std::string& pending) {
    static constexpr std::string_view kProtocolHeader("AMQP\0\0\x09\x01", 8);
    std::size_t at = 0;
    if (!past_header_.contains(connection)) {
      if (pending.size() < kProtocolHeader.size()) return;
      if (pending.compare(0, kProtocolHeader.size(), kProtocolHeader) != 0) malformed_ = true;
      past_header_.insert(connection);
      at = kProtocolHeader.size();
    }
    // type (1), channel (2), size (4), payload, frame end 0xCE
    while (!malformed_ && pending.size() - at >= 7) {
      const auto* frame = reinterpret_cast<const unsigned char*>(pending.data() + at);
      const std::size_t size = Be32(frame + 3);
      if (pending.size() - at < 7 + size + 1) break;
      if (frame[7 + size] != 0xCE) {
        malformed_ = true;
        break;
      }
      if (frame[0] == 1) AddMethod(frame + 7, size);
      at += 7 + size + 1;
    }
    pending.erase(0, at);
  }

  void AddMethod(const unsigned char* payload, std::size_t size) {
    if (size < 4) {
      malformed_ = true;
      return;
    }
    Method method{Be16(payload), Be16(payload + 2), {}};
    if (method.class_id == kBasic && method.method_id == kPublish) {
      // reserved short, exchange and routing key as short strings
      std::size_t at = 6;
      if (size > at) at += 1 + payload[at];
      if (size <= at || size < at + 1 + payload[at]) {
        malformed_ = true;
        return;
      }
      method.routing_key.assign(reinterpret_cast<const char*>(payload + at + 1), payload[at]);
    }
    methods_.push_back(method);
    if (method.class_id == kBasic && method.method_id == kAck) {
      ack_sent_.store(true, std::memory_order_release);
    }
  }

  mutable std::mutex mutex_;
  std::map<int, std::string> pending_;  // an unfinished frame per connection
  std::set<int> past_header_;
  std::set<int> connections_;
  std::vector<Method> methods_;
  bool malformed_ = false;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> ack_sent_{false};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The test process's sockets connected to 127.0.0.1:`port`: with a relay
// there, the agent's ends of its connections through it.
std::vector<int> SocketsConnectedTo(int port) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

// Stops the agent's thread at its journal write and records, right there,
// whether the request's acknowledgement has left the process yet.
//
// The request's handler, as its last step, sets the file size limit to 0:
// the next regular-file write of the process fails with EFBIG and raises
// SIGXFSZ on the writing thread, which runs the signal handler below before
// the write returns. The window is the agent's own few steps from the
// request handler's return to its journal write, and no child is started in
// it. The signal handler first puts the limit back, then waits until the
// relay's tap has counted as many bytes as the agent has written to its
// socket: from then on an acknowledgement written before the journal write
// has been seen, and one written after it cannot have been, whatever the
// threads' timing. Only lock-free atomics and plain system calls there.
struct TrapState {
  std::atomic<bool> installed{false};
  std::atomic<bool> armed{false};
  std::atomic<pid_t> thread{0};  // the agent's, which armed the trap
  std::atomic<int> agent_socket{-1};
  std::atomic<const AgentStream*> stream{nullptr};
  rlimit limit{};  // to put back; written before `installed`

  std::atomic<bool> sprung{false};
  std::atomic<bool> caught_up{false};
  std::atomic<bool> ack_sent{false};
};
TrapState trap_state;

// Whether the tap has counted every byte the agent has written to its
// socket: those sent (once; a retransmission is counted again) and those
// still queued. One TCP_INFO is one snapshot of the socket.
bool RelaySawAllTheAgentWrote() {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(trap_state.agent_socket.load(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
    return false;  // a kernel without these counts: never caught up, the test fails
  }
  const std::uint64_t written =
      info.tcpi_bytes_sent - info.tcpi_bytes_retrans + info.tcpi_notsent_bytes;
  return trap_state.stream.load()->bytes() >= written;
}

void OnFileTooLarge(int) {
  const int saved_errno = errno;
  if (::gettid() == trap_state.thread.load() && trap_state.armed.exchange(false)) {
    ::setrlimit(RLIMIT_FSIZE, &trap_state.limit);
    bool caught_up = false;
    for (int waited_ms = 0; !caught_up && waited_ms < 10'000; ++waited_ms) {
      caught_up = RelaySawAllTheAgentWrote();
      if (!caught_up) {
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
      }
    }
    trap_state.ack_sent = trap_state.stream.load()->ack_sent();
    trap_state.caught_up = caught_up;
    trap_state.sprung = true;
  }
  errno = saved_errno;
}

// Installs the handler for as long as it lives and puts the file size limit
// and the former handler back at its end.
class JournalWriteTrap {
 public:
  JournalWriteTrap(const AgentStream& stream, int agent_socket) {
    ::getrlimit(RLIMIT_FSIZE, &trap_state.limit);
    trap_state.stream = &stream;
    trap_state.agent_socket = agent_socket;
    trap_state.sprung = trap_state.caught_up = trap_state.ack_sent = false;
    struct sigaction action {};
    action.sa_handler = OnFileTooLarge;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, &previous_);
    trap_state.installed = true;
  }
  ~JournalWriteTrap() {
    trap_state.installed = false;
    trap_state.armed = false;
    ::setrlimit(RLIMIT_FSIZE, &trap_state.limit);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  JournalWriteTrap(const JournalWriteTrap&) = delete;
  JournalWriteTrap& operator=(const JournalWriteTrap&) = delete;

  // On the agent's thread, as a handler's last step.
  static void Arm() {
    if (!trap_state.installed) return;
    trap_state.thread = ::gettid();
    trap_state.armed = true;
    rlimit none = trap_state.limit;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }

 private:
  struct sigaction previous_ {};
};

class ServeOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireBroker()) return;
    ASSERT_TRUE(client_.Connect(Broker()->amqp_url));
    auto reply_queue = client_.DeclareReplyQueue();
    ASSERT_TRUE(reply_queue);
    reply_queue_ = *reply_queue;
    relay_.emplace("127.0.0.1", Broker()->amqp_port);
    relay_->SetClientTap(
        [this](int connection, std::string_view bytes) { stream_.Feed(connection, bytes); });
  }
  void TearDown() override {
    for (auto& service : services_) service.request_stop();
    services_.clear();
    for (const auto& queue : queues_) (void)client_.DeleteQueue(queue);
  }

  static const testing_support::BrokerEnv* Broker() { return testing_support::Broker(); }

  // Serves a fresh queue through the relay; its name once it is open.
  std::string StartService(ActionHandler action) {
    static std::mt19937 rng(std::random_device{}());
    const std::string queue = std::to_string(rng()) + "-main";
    queues_.push_back(queue);
    ServeOptions options;
    options.journal_directory = journal_dir_.path();
    services_.emplace_back(
        [url = Broker()->UrlFor("amqp", "127.0.0.1", relay_->port()), queue, action,
         options](std::stop_token stop) { Serve(url, queue, action, options, stop); });
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return log_.records().find("Open queue: " + queue + "\n") != std::string::npos; },
        10s));
    return queue;
  }

  void Request(const std::string& queue, const std::string& body, const std::string& id) {
    ASSERT_TRUE(
        client_.Publish(queue, body, testing_support::PublishOptions{reply_queue_, id, {}, {}, {}}));
  }

  testing_support::TempDir journal_dir_;
  testing_support::LogCapture log_;
  testing_support::AmqpTestClient client_;
  std::string reply_queue_;
  std::vector<std::string> queues_;
  AgentStream stream_;
  std::optional<testing_support::TcpRelay> relay_;  // feeds stream_
  std::vector<std::jthread> services_;
};

TEST_F(ServeOrderTest, EachReplyIsPublishedBeforeItsRequestIsAcknowledged) {
  const std::string queue = StartService(Action);
  for (const std::string id : {"r1", "r2", "r3"}) {
    Request(queue, "version", id);
    auto reply = client_.Receive(reply_queue_, 10s);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->correlation_id, id);
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stream_.acks() == 3; }, 10s))
      << stream_.acks() << " acknowledgements";
  // Both go out on the agent's one connection, so the stream's order is the
  // order the agent sent them in.
  std::vector<std::string> sent;
  for (const auto& method : stream_.methods()) {
    if (method.class_id != kBasic) continue;
    if (method.method_id == kPublish) sent.push_back("publish to " + method.routing_key);
    if (method.method_id == kAck) sent.push_back("ack");
  }
  const std::string reply = "publish to " + reply_queue_;
  EXPECT_EQ(sent, (std::vector<std::string>{reply, "ack", reply, "ack", reply, "ack"}));
  EXPECT_FALSE(stream_.malformed());
  EXPECT_EQ(stream_.connections(), 1u);
}

TEST_F(ServeOrderTest, TheReplyIsJournalledBeforeTheRequestIsAcknowledged) {
  const std::string queue =
      StartService([](const std::string&) -> std::pair<std::string, support::Status> {
        JournalWriteTrap::Arm();
        return {"printed", {}};
      });
  const auto agent = SocketsConnectedTo(relay_->port());
  ASSERT_EQ(agent.size(), 1u) << "the agent's one connection through the relay";
  {
    JournalWriteTrap journal_write(stream_, agent[0]);
    Request(queue, "receipt", "receipt-1");
    ASSERT_TRUE(testing_support::WaitUntil([] { return trap_state.sprung.load(); }, 20s))
        << "the reply was never journalled";
  }
  auto reply = client_.Receive(reply_queue_, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "printed");
  EXPECT_TRUE(trap_state.caught_up) << "the relay did not get all the agent had sent";
  EXPECT_FALSE(trap_state.ack_sent)
      << "the request was acknowledged before its reply was journalled";
  // The acknowledgement does come, and the tap would have seen it.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return stream_.acks() == 1; }, 10s));
  EXPECT_FALSE(stream_.malformed());
  EXPECT_EQ(stream_.connections(), 1u);
}

}  // namespace
}  // namespace kelbix
