// One broker connection and the reading of it. Each pass of the reader's
// loop runs the work other threads post to it, then the steps that are due
// (a redial, a reopen, a renewed consume), reads the frames that have
// arrived, hands the deliveries they completed to their consumers, and
// sleeps in poll() on the socket, an eventfd for posted work and the dial's
// eventfd. The reader keeps heartbeats going, and after a loss redials
// once the retry pause has passed, then reopens the channels and resumes
// their consumers in the pass that sees the redial succeed; a channel lost
// on its own is reopened a pause after its loss. Every pause is jittered.
// Replies and acknowledgements are sent by the handler's own thread, under
// the lock that the reader releases only while it sleeps, so that answering
// a request wakes nobody.
//
// Who reads (leader and followers): a consumer's thread that waits for a
// delivery asks for the reading and the owner thread hands it over between
// requests. The waiting thread then reads the next request itself and runs
// it at once, as a bare consumer would, without a wake of another thread on
// the request's way. While it runs the request nobody reads; the owner
// thread, asleep on a timer and an eventfd of its own, takes the reading
// back when the request takes longer than ReaderRole::kBusyHandOff (a print:
// heartbeats keep going) or work is posted. Any waiting consumer's thread
// may take the reading from a busy one. The roles are one ReaderRole.
//
// The connection's lifecycle is one ConnectionState, each channel's one
// ChannelState. A redial runs on the Dialer's thread with a connection of
// its own, so that callers meanwhile get an answer at once.
//
// The engine knows its consumers only as DeliverySinks: the wrappers in
// connection.hpp use the engine, never the other way round.
//
// engine.cpp holds the reader's loop and the hand-over of the reading;
// engine_dispatch.cpp what is done with the frames read; engine_recovery.cpp
// the steps after a loss; engine_calls.cpp the calls the wrappers make.
#pragma once

#include <amqp.h>
#include <poll.h>

#include <array>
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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rabbitmq/channel_state.hpp"
#include "rabbitmq/connection_state.hpp"
#include "rabbitmq/dial.hpp"
#include "rabbitmq/reader_role.hpp"
#include "rabbitmq/uri.hpp"
#include "rabbitmq/values.hpp"
#include "support/jitter.hpp"
#include "support/unique_fd.hpp"

namespace rabbitmq::detail {

class Engine {
 public:
  // Starts the owner thread.
  Engine(Uri uri, DialOptions options, AmqpConnection first);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The calls that wait for a broker's answer run on the reading thread;
  // sends (Publish, Ack, PublishAndAck) run on the caller's, while the reader
  // sleeps.
  support::Result<int> OpenChannel(std::shared_ptr<std::atomic<std::int32_t>> closed);
  support::Result<std::string> QueueDeclare(int id, const std::string& name,
                                            const QueueOptions& options);
  support::Status Qos(int id, std::uint16_t prefetch_count, std::uint32_t prefetch_size,
                      bool global);
  support::Status Publish(int id, const std::string& exchange, const std::string& routing_key,
                          bool mandatory, bool immediate, const Publishing& message);
  support::Status Ack(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple);
  support::Status PublishAndAck(int id, const std::string& exchange, const std::string& routing_key,
                                bool mandatory, bool immediate, const Publishing& message,
                                std::uint64_t generation, std::uint64_t delivery_tag);
  // Confirm mode for the channel, now and on every later inner channel; see
  // Channel::SelectConfirms.
  support::Status SelectConfirms(int id, ReturnHandler on_returned);
  void Consume(int id, ConsumerSpec spec);
  support::Status CloseChannel(int id);
  support::Status CloseConnection();

  // Called by a thread waiting on `stream` (holding no lock of it): reads
  // the connection on this thread until a delivery for `stream` arrives,
  // `stop` is requested or `deadline` passes, and returns true; or, when
  // another thread reads, asks for the reading and returns false: the
  // thread then waits on the stream for a delivery or the offer.
  bool ReadFor(DeliverySink& stream, std::stop_token stop,
               std::optional<Clock::time_point> deadline);
  // The thread leaves the stream's wait: an offer it did not take, or a
  // request for one, is withdrawn.
  void StopWaiting(const DeliverySink& stream);

 private:
  // Runs work on the reading thread; the caller waits for the result.
  template <class F>
  auto Call(F work) -> decltype(work());
  // Runs work on the calling thread, holding the reader off meanwhile: a
  // reply goes out without waking the reader.
  template <class F>
  auto Direct(F work) -> decltype(work());
  // Hands work to the reading thread without waiting for it; a busy
  // consumer's reading is taken back for it.
  void Post(std::move_only_function<void()> work);
  void Wake();

  struct AssembledDelivery {
    std::shared_ptr<DeliverySink> stream;
    Delivery delivery;
  };
  // What the reader sleeps on, chosen while it holds the lock.
  struct SleepPlan {
    std::array<pollfd, 3> fds;
    int timeout_ms;
  };

  void Run();
  // The reading of a consumer's thread, see ReadFor.
  void Lead(DeliverySink& stream, std::stop_token stop, std::optional<Clock::time_point> deadline);
  void RunPostedWork();
  void RunDueWork();
  // Reads until none is left, or until a delivery for `until_delivery_for`
  // is complete: its request is not kept waiting for the rest.
  void ReadAvailableFrames(const DeliverySink* until_delivery_for = nullptr);
  // Frames read ahead, or bytes not yet parsed, in the library's buffers.
  bool LibraryHoldsInput() const;
  SleepPlan PlanSleep(std::optional<Clock::time_point> until = std::nullopt) const;
  // Run with the lock released, so that a handler that answers at once does
  // not find the reader still holding it.
  static void HandOverDeliveries(std::vector<AssembledDelivery> complete);
  static int Sleep(SleepPlan& plan);
  void Woken(const SleepPlan& plan);
  std::optional<Clock::time_point> NextDeadline() const;

  // role_mutex_ held. The locks taken while it is held are taken through
  // it, so that their order is kept here: the role's lock first, then
  // posted_mutex_ or a stream's (an offer is told under the role's lock, so
  // that the stream's thread, which withdraws under it before it leaves,
  // is still there); never the other way round, and never with
  // state_mutex_ held: the reading thread lets go of it before it changes
  // roles.
  class RoleLock {
   public:
    explicit RoleLock(Engine& engine) : engine_(engine), lock_(engine.role_mutex_) {}
    ReaderRole* operator->() { return &engine_.role_; }
    bool WorkPosted() {
      std::lock_guard posted(engine_.posted_mutex_);
      return !engine_.posted_.empty();
    }
    void Tell(DeliverySink& offered_to) { offered_to.OfferReading(); }

   private:
    Engine& engine_;
    std::lock_guard<std::mutex> lock_;
  };

  // Hands the owner thread's reading to a thread that asked; false if none.
  bool OfferReading();
  // Sleeps while a consumer's thread reads; returns once the reading is the
  // owner thread's again or the engine stops.
  void Follow();
  void BecomeBusy();
  void GiveBackReading();
  void WakeFollower();
  // Sets the busy timer to expire at `at`.
  void ArmBusyTimer(Clock::time_point at);

  // The work of Publish and Ack, run on the caller's thread.
  support::Status PublishNow(int id, const std::string& exchange, const std::string& routing_key,
                             bool mandatory, bool immediate, const Publishing& message);
  support::Status AckNow(int id, std::uint64_t generation, std::uint64_t delivery_tag,
                         bool multiple);

  // When a retry pause that starts now ends: every pause (redial, reopen,
  // renewed consume) is jittered, see DialOptions::retry_jitter.
  Clock::time_point AfterPause();
  void StartRedial();
  // An opened connection's channels are reopened at once, in this pass.
  void RedialFinished(support::Result<AmqpConnection> opened);
  void RedialFailed(const support::Error& error);
  void Reopen(ChannelState& channel);
  // Runs the channel's recorded set-up on its inner channel; false when that
  // channel or the connection was lost meanwhile.
  bool ReplaySetup(ChannelState& channel);
  support::Status SetQos(ChannelState& channel, const QosStep& step);
  // The name the broker declared. The program's own declaration returns
  // its failure to the caller, who reports it (`caller_reports`): the lost
  // channel is then not logged here as well.
  support::Result<std::string> DeclareQueue(ChannelState& channel, const DeclareStep& step,
                                            bool passive, bool caller_reports = false);
  void StartConsume(ChannelState& channel);
  // confirm.select on the channel's inner channel.
  support::Status ConfirmPublishes(ChannelState& channel);
  // The broker's confirm (basic.ack) or refusal (basic.nack) of publish
  // `seq`, or of every one up to it when `multiple`: the acknowledgements
  // held for them are sent, or their deliveries handed back after the pause.
  void Confirmed(ChannelState& channel, std::uint64_t seq, bool multiple);
  void Refused(ChannelState& channel, std::uint64_t seq, bool multiple);
  // Refused replies' deliveries whose pause is over go back to the broker.
  void HandBackRefused(ChannelState& channel, Clock::time_point now);
  template <class Which, class Send>
  void SettleHeld(ChannelState& channel, const Which& which, const Send& send);
  void HandleFrame(const amqp_frame_t& frame);
  // connection.close, blocked and unblocked.
  void ConnectionMethod(const amqp_method_t& method);
  void HandleChannelMethod(ChannelState& channel, const amqp_method_t& method);
  void HandleContent(ChannelState& channel, const amqp_frame_t& frame);

  // Brings the bookkeeping in line with the RPC that just failed (close-ok
  // sent, lost channel or connection recorded) and returns the failure as
  // an error.
  support::Error RpcFailed(amqp_channel_t number, bool log_channel_loss = true);
  support::Error SendFailed(int status);
  // Answers the broker's connection.close and records the loss.
  void ConnectionClosedByBroker(const support::Error& error);
  void ConnectionLost(const support::Error& error);
  void ChannelLost(ChannelState& channel, const support::Error& error, bool logged = true);
  // The log of outages and recoveries.
  void NoteConnectionFailure(std::string_view what, const support::Error& error);
  void NoteConnectionRestored();
  void NoteChannelFailure(ChannelState& channel, std::string_view what,
                          const support::Error& error);
  void NoteChannelRestored(ChannelState& channel);
  // The inner channel is gone: its deliveries not yet taken are dropped
  // (the broker hands them out again), and a new one is tried after the pause.
  void LoseInner(ChannelState& channel);
  // The same when the connection is gone: a new one is tried once a redial
  // succeeds.
  void LoseWithConnection(ChannelState& channel);
  void ForgetDeliveries(ChannelState& channel);
  void Finish(ChannelState& channel);
  void SendCloseOk(amqp_channel_t number);

  ChannelState* OpenChannelById(int id);
  ChannelState* ChannelByNumber(amqp_channel_t number);
  amqp_channel_t FreeChannelNumber() const;
  // Opens a channel at the lowest free number.
  support::Result<amqp_channel_t> OpenChannelNumber();
  amqp_connection_state_t amqp() const { return connection_.connection.get(); }
  void MarkSent() { last_sent_ = Clock::now(); }
  void MarkReceived() { last_received_ = Clock::now(); }

  const Uri uri_;
  const DialOptions options_;
  support::PauseRng pause_rng_ = support::SeededPauseRng();
  ConnectionState connection_;
  Dialer dialer_;
  Clock::time_point last_sent_{};
  Clock::time_point last_received_{};
  std::map<int, ChannelState> channels_;
  // Complete deliveries read in this pass, handed to their consumers before
  // the reader sleeps.
  std::vector<AssembledDelivery> assembled_;
  int next_channel_id_ = 1;
  std::uint64_t next_generation_ = 1;

  // Held by the reading thread except while it sleeps, and by a caller that
  // sends directly: it guards every field above.
  std::mutex state_mutex_;
  support::UniqueFd wake_fd_;

  // Guards role_; see RoleLock for what may be taken under it.
  std::mutex role_mutex_;
  ReaderRole role_;
  support::UniqueFd follower_fd_;  // an eventfd: wakes the owner thread while it follows
  support::UniqueFd busy_timer_;   // a timerfd: ReaderRole::kBusyHandOff after kBusy began

  std::mutex posted_mutex_;
  std::deque<std::move_only_function<void()>> posted_;
  std::atomic<bool> stopping_{false};
  std::thread owner_;
};

}  // namespace rabbitmq::detail
