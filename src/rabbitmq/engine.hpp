// The owner thread of one broker connection. It alone calls into the AMQP
// client library: it reads frames and keeps heartbeats going while handlers
// run elsewhere, runs the work other threads post to it, and after a loss
// redials, reopens channels and resumes consumers once the retry pause has
// passed. Between events it sleeps in poll() on the socket and an eventfd.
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
#include <thread>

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

class Engine {
 public:
  Engine(Uri uri, DialOptions options, AmqpConnection first);
  ~Engine();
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
  struct ChannelState {
    std::shared_ptr<std::atomic<std::int32_t>> closed;  // the wrapper's flag
    amqp_channel_t number = 0;                          // 0: no inner channel now
    std::uint64_t generation = 0;                       // which inner channel
    Clock::time_point reopen_at{};
    std::optional<ConsumerSpec> consumer;
    bool consuming = false;
    Clock::time_point consume_at{};
    std::optional<Delivery> incoming;  // delivery whose content is still arriving
    std::uint64_t body_left = 0;

    // Closed by the program and gone: never reopened again.
    bool Finished() const { return number == 0 && closed->load() == 1; }
    bool ConsumeWanted() const { return number != 0 && consumer && !consuming; }
  };

  template <class F>
  auto Call(F work) -> decltype(work());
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

  void Redial();
  void Reopen(ChannelState& channel);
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
  void ConnectionClosedByBroker();
  void ConnectionLost();
  void ChannelLost(ChannelState& channel);
  void SendCloseOk(amqp_channel_t number);

  ChannelState* OpenChannelById(int id);
  ChannelState* ChannelByNumber(amqp_channel_t number);
  amqp_channel_t FreeChannelNumber() const;
  // Opens a channel at the lowest free number.
  support::Result<amqp_channel_t> OpenChannelNumber();
  bool RedialWanted() const { return !connection_ && !closed_by_program_; }
  void MarkSent() { last_sent_ = Clock::now(); }
  void MarkReceived() { last_received_ = Clock::now(); }

  const Uri uri_;
  const DialOptions options_;
  AmqpConnection connection_;
  bool closed_by_program_ = false;
  Clock::time_point redial_at_{};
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
