// The owner thread of one broker connection. It alone calls into the AMQP
// client library on the open connection: it reads frames and keeps
// heartbeats going while handlers run elsewhere, runs the work other threads
// post to it, and after a loss redials, reopens channels and resumes
// consumers once the retry pause has passed. A redial runs on a short-lived
// thread of its own with a connection of its own, so that callers meanwhile
// get an answer at once. Between events it sleeps in poll() on the socket
// and an eventfd.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rabbitmq/connection.hpp"
#include "rabbitmq/uri.hpp"
#include "support/unique_fd.hpp"

namespace rabbitmq::detail {

using Clock = std::chrono::steady_clock;

struct AmqpConnectionDeleter {
  void operator()(amqp_connection_state_t connection) const;
};
using AmqpConnection = std::unique_ptr<amqp_connection_state_t_, AmqpConnectionDeleter>;

// Connects and logs in with the agent's connection settings; the connect
// timeout bounds TCP connect, TLS handshake and AMQP handshake together.
support::Result<AmqpConnection> OpenConnection(const Uri& uri, const DialOptions& options);

struct ConsumerSpec {
  std::string queue;
  std::string tag;
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  Table args;
  std::shared_ptr<DeliveryStream> stream;
};

// Shared so that a redial's thread can hand its result back only while the
// engine is still there.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(Uri uri, DialOptions options, AmqpConnection first);
  ~Engine();
  // Starts the owner thread; once the engine is owned by a shared_ptr, which
  // the owner thread hands out as a weak one.
  void Start();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Each runs on the owner thread; the caller waits for the result.
  support::Result<int> OpenChannel(std::shared_ptr<std::atomic<std::int32_t>> closed);
  support::Result<std::string> QueueDeclare(int id, const std::string& name, bool passive,
                                            bool durable, bool exclusive, bool auto_delete,
                                            const Table& args);
  support::Status Qos(int id, std::uint16_t prefetch_count, std::uint32_t prefetch_size,
                      bool global);
  support::Status Publish(int id, const std::string& exchange, const std::string& routing_key,
                          bool mandatory, bool immediate, const Publishing& message);
  support::Status Ack(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple);
  support::Status PublishAndAck(int id, const std::string& exchange, const std::string& routing_key,
                                bool mandatory, bool immediate, const Publishing& message,
                                std::uint64_t generation, std::uint64_t delivery_tag);
  void Consume(int id, ConsumerSpec spec);
  support::Status CloseChannel(int id);
  support::Status CloseConnection();

 private:
  // A channel's life, under the id its wrapper keeps while inner channels
  // come and go:
  //   kOpen       an inner channel is open; a consumer, if any, starts at `due`
  //   kConsuming  an inner channel is open and its consumer runs
  //   kReopening  the inner channel is gone; a new one is opened at `due`, its
  //               set-up replayed, and then consumption resumes
  //   kFinished   closed by the program; never reopened
  enum class Phase { kOpen, kConsuming, kReopening, kFinished };

  // A set-up step of a channel, replayed on each new inner channel before
  // its consumer starts. Queue declarations are not kept: they outlive the
  // channel on the broker.
  struct QosStep {
    std::uint16_t prefetch_count = 0;
    std::uint32_t prefetch_size = 0;
    bool global = false;
  };

  struct ChannelState {
    Phase phase = Phase::kOpen;
    std::shared_ptr<std::atomic<std::int32_t>> closed;  // the wrapper's flag
    amqp_channel_t number = 0;                          // while kOpen or kConsuming
    std::uint64_t generation = 0;                       // which inner channel
    Clock::time_point due{};                            // see Phase
    std::vector<QosStep> setup;
    std::optional<ConsumerSpec> consumer;
    std::optional<Delivery> incoming;  // delivery whose content is still arriving
    std::uint64_t body_left = 0;
    std::optional<std::string> failure;  // logged, and no recovery logged since

    bool HasInner() const { return phase == Phase::kOpen || phase == Phase::kConsuming; }
    bool ConsumeWanted() const { return phase == Phase::kOpen && consumer.has_value(); }
    // When this channel's next step is due, if it waits for one.
    std::optional<Clock::time_point> NextStep() const;
  };

  template <class F>
  auto Call(F work) -> decltype(work());
  // Hands work to the owner thread without waiting for it.
  void Post(std::move_only_function<void()> work);
  void Wake();

  void Run();
  void RunPostedWork();
  void RunDueWork();
  void ReadAvailableFrames();
  void WaitForWork();
  std::optional<Clock::time_point> NextDeadline() const;

  // The work of Publish and Ack, run on the owner thread.
  support::Status PublishNow(int id, const std::string& exchange, const std::string& routing_key,
                             bool mandatory, bool immediate, const Publishing& message);
  support::Status AckNow(int id, std::uint64_t generation, std::uint64_t delivery_tag,
                         bool multiple);

  // Dials on a thread of its own, so that the owner thread goes on answering
  // callers (at once, with the not-open error) while the dial takes its time.
  void StartRedial();
  void RedialFinished(std::uint64_t attempt, support::Result<AmqpConnection> opened);
  void RedialFailed(const support::Error& error);
  void Reopen(ChannelState& channel);
  // Runs the channel's recorded set-up on its new inner channel; false when
  // that channel or the connection was lost meanwhile.
  bool ReplaySetup(ChannelState& channel);
  support::Status SetQos(ChannelState& channel, const QosStep& step);
  void StartConsume(ChannelState& channel);
  void HandleFrame(const amqp_frame_t& frame);
  void HandleChannelMethod(ChannelState& channel, const amqp_method_t& method);
  void HandleContent(ChannelState& channel, const amqp_frame_t& frame);

  // Brings the bookkeeping in line with the RPC that just failed (close-ok
  // sent, lost channel or connection recorded) and returns the failure as
  // an error.
  support::Error RpcFailed(amqp_channel_t number);
  support::Error SendFailed(int status);
  // Answers the broker's connection.close and records the loss.
  void ConnectionClosedByBroker(const support::Error& error);
  void ConnectionLost(const support::Error& error);
  void ChannelLost(ChannelState& channel, const support::Error& error);
  // The log of outages and recoveries.
  void NoteConnectionFailure(std::string_view what, const support::Error& error);
  void NoteConnectionRestored();
  void NoteChannelFailure(ChannelState& channel, std::string_view what,
                          const support::Error& error);
  void NoteChannelRestored(ChannelState& channel);
  // The transitions of Phase.
  void EnterOpen(ChannelState& channel, amqp_channel_t number);
  void EnterReopening(ChannelState& channel);
  void ForgetDeliveries(ChannelState& channel);
  void Finish(ChannelState& channel);
  void SendCloseOk(amqp_channel_t number);

  ChannelState* OpenChannelById(int id);
  ChannelState* ChannelByNumber(amqp_channel_t number);
  amqp_channel_t FreeChannelNumber() const;
  // Opens a channel at the lowest free number.
  support::Result<amqp_channel_t> OpenChannelNumber();
  bool RedialWanted() const { return !connection_ && !closed_by_program_ && !dialing_; }
  void MarkSent() { last_sent_ = Clock::now(); }
  void MarkReceived() { last_received_ = Clock::now(); }

  const Uri uri_;
  const DialOptions options_;
  AmqpConnection connection_;
  bool closed_by_program_ = false;
  std::optional<std::string> connection_failure_;  // logged, and no recovery logged since
  Clock::time_point redial_at_{};
  // The redial under way; a result of any other attempt is dropped.
  std::optional<std::uint64_t> dialing_;
  std::uint64_t last_dial_ = 0;
  // A dial that has not answered by then (a name lookup that hangs) is given up.
  Clock::time_point dial_deadline_{};
  Clock::time_point last_sent_{};
  Clock::time_point last_received_{};
  std::map<int, ChannelState> channels_;
  int next_channel_id_ = 1;
  std::uint64_t next_generation_ = 1;

  support::UniqueFd wake_fd_;
  std::mutex posted_mutex_;
  std::deque<std::move_only_function<void()>> posted_;
  std::atomic<bool> has_posted_{false};
  bool handed_over_ = false;  // a delivery went to a consumer in this pass
  std::atomic<bool> stopping_{false};
  std::thread owner_;
};

}  // namespace rabbitmq::detail
