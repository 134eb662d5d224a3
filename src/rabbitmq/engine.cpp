#include "rabbitmq/engine.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "rabbitmq/amqp_values.hpp"
#include "rabbitmq/errors.hpp"
#include "support/logger.hpp"

namespace rabbitmq::detail {
namespace {

using support::Result;
using support::Status;

// Beyond the connect timeout, which does not bound the name lookup.
constexpr auto kDialGrace = std::chrono::seconds(5);

// The error that the broker's connection.close or channel.close stands for.
support::Error MethodError(const amqp_method_t& method) {
  return ReplyError({AMQP_RESPONSE_SERVER_EXCEPTION, method, 0});
}

}  // namespace

Engine::Engine(Uri uri, DialOptions options, AmqpConnection first)
    : uri_(std::move(uri)),
      options_(std::move(options)),
      connection_(std::move(first)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      follower_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      busy_timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  MarkSent();
  MarkReceived();
  owner_ = std::thread([this] { Run(); });
}

Engine::~Engine() {
  stopping_ = true;
  Wake();
  WakeFollower();
  if (owner_.joinable()) owner_.join();
}

void Engine::Post(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.emplace_back(std::move(work));
  }
  Wake();
  std::lock_guard role(role_mutex_);
  if (reader_ == Reader::kBusy) WakeFollower();
}

void Engine::WakeFollower() {
  const std::uint64_t one = 1;
  (void)!::write(follower_fd_.get(), &one, sizeof one);
}

void Engine::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void Engine::Run() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_) {
    RunPostedWork();
    RunDueWork();
    ReadAvailableFrames();
    if (stopping_) break;
    SleepPlan plan = PlanSleep();
    std::vector<AssembledDelivery> complete;
    complete.swap(assembled_);
    lock.unlock();
    HandOverDeliveries(std::move(complete));
    if (OfferReading()) {
      Follow();
      lock.lock();
      continue;
    }
    const int ready = Sleep(plan);
    lock.lock();
    if (ready > 0) Woken(plan);
  }
}

bool Engine::ReadFor(DeliveryStream& stream, std::stop_token stop,
                     std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard role(role_mutex_);
    const bool offered = reader_ == Reader::kOffered && offered_to_ == &stream;
    if (reader_ == Reader::kOwner) wanted_by_ = &stream;
    if (!offered && reader_ != Reader::kBusy) {
      if (reader_ == Reader::kOwner) Wake();
      return false;
    }
    reader_ = Reader::kConsumer;
    offered_to_ = nullptr;
  }
  Lead(stream, std::move(stop), deadline);
  return true;
}

void Engine::StopWaiting(DeliveryStream& stream) {
  std::lock_guard role(role_mutex_);
  if (wanted_by_ == &stream) wanted_by_ = nullptr;
  if (reader_ == Reader::kOffered && offered_to_ == &stream) {
    offered_to_ = nullptr;
    reader_ = Reader::kOwner;
    WakeFollower();
  }
}

void Engine::Lead(DeliveryStream& stream, std::stop_token stop,
                  std::optional<Clock::time_point> deadline) {
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  std::unique_lock lock(state_mutex_);
  // The thread comes here back from a request, or from the owner thread's
  // pass that read the socket dry, and the socket is then most often empty:
  // reading it would try it and poll it before the sleep polls it again. So
  // the first pass leaves it to the sleep's poll, which returns at once when
  // a frame is there, unless the library holds input the socket will not
  // signal.
  bool first_pass = true;
  for (;;) {
    RunPostedWork();
    RunDueWork();
    if (!first_pass || LibraryHoldsInput()) ReadAvailableFrames(&stream);
    first_pass = false;
    SleepPlan plan = PlanSleep(deadline);
    std::vector<AssembledDelivery> complete;
    complete.swap(assembled_);
    lock.unlock();
    const bool mine = std::ranges::any_of(complete, [&stream](const AssembledDelivery& item) {
      return item.stream.get() == &stream;
    });
    HandOverDeliveries(std::move(complete));
    // Its own request is run by this thread, now; the reading waits meanwhile.
    if (mine) {
      BecomeBusy();
      return;
    }
    if (stopping_ || stop.stop_requested() || (deadline && Clock::now() >= *deadline)) {
      GiveBackReading();
      return;
    }
    const int ready = Sleep(plan);
    lock.lock();
    if (ready > 0) Woken(plan);
  }
}

bool Engine::OfferReading() {
  std::lock_guard role(role_mutex_);
  if (wanted_by_ == nullptr || stopping_) return false;
  offered_to_ = std::exchange(wanted_by_, nullptr);
  reader_ = Reader::kOffered;
  // Under the role's lock: the stream's thread withdraws its request under
  // it before it leaves, so the stream is still there.
  offered_to_->OfferReading();
  return true;
}

void Engine::Follow() {
  bool expired = false;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard role(role_mutex_);
      if (expired) busy_timer_armed_ = false;
      expired = false;
      if (stopping_ || reader_ == Reader::kOwner) return;
      if (reader_ == Reader::kBusy) {
        bool posted;
        {
          std::lock_guard lock(posted_mutex_);
          posted = !posted_.empty();
        }
        const auto hand_off = busy_since_ + kBusyHandOff;
        if (posted || Clock::now() >= hand_off) {
          reader_ = Reader::kOwner;
          return;
        }
        // The expiry of an earlier request's timer: this one's is set now.
        if (!busy_timer_armed_) ArmBusyTimer(hand_off);
        // The timer says so too; this only guards against a lost expiry.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(hand_off - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 1));
      }
    }
    std::array<pollfd, 2> fds{{{follower_fd_.get(), POLLIN, 0}, {busy_timer_.get(), POLLIN, 0}}};
    (void)::poll(fds.data(), fds.size(), timeout_ms);
    std::uint64_t count;
    if (fds[0].revents != 0) (void)!::read(follower_fd_.get(), &count, sizeof count);
    if (fds[1].revents != 0) {
      (void)!::read(busy_timer_.get(), &count, sizeof count);
      expired = true;
    }
  }
}

void Engine::BecomeBusy() {
  std::lock_guard role(role_mutex_);
  reader_ = Reader::kBusy;
  busy_since_ = Clock::now();
  if (!busy_timer_armed_) ArmBusyTimer(busy_since_ + kBusyHandOff);
  std::lock_guard lock(posted_mutex_);
  if (!posted_.empty()) WakeFollower();
}

void Engine::GiveBackReading() {
  std::lock_guard role(role_mutex_);
  reader_ = Reader::kOwner;
  WakeFollower();
}

void Engine::ArmBusyTimer(Clock::time_point at) {
  // The steady clock is CLOCK_MONOTONIC, the timer's clock.
  const auto since_boot = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_boot);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
  spec.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot - seconds).count());
  (void)::timerfd_settime(busy_timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  busy_timer_armed_ = true;
}

void Engine::RunPostedWork() {
  std::unique_lock lock(posted_mutex_);
  // Most passes find nothing: no deque is made for them.
  if (posted_.empty()) return;
  auto work = std::exchange(posted_, {});
  lock.unlock();
  for (auto& item : work) item();
}

void Engine::RunDueWork() {
  const auto now = Clock::now();
  if (connection_.phase == ConnectionPhase::kDialing) {
    if (auto opened = dialer_.TakeResult()) {
      RedialFinished(std::move(*opened));
    } else if (connection_.DialOverdue(now)) {
      dialer_.Abandon();
      RedialFailed(support::Error{"dial did not finish in time"});
    }
  }
  if (connection_.RedialDue(now)) StartRedial();
  for (auto& [id, channel] : channels_) {
    if (channel.phase == Phase::kReopening && now >= channel.due) Reopen(channel);
    // A reopened channel consumes in the same pass.
    if (channel.ConsumeWanted() && now >= channel.due) StartConsume(channel);
  }
}

void Engine::ReadAvailableFrames(const DeliveryStream* until_delivery_for) {
  while (connection_.IsOpen()) {
    amqp_frame_t frame;
    timeval immediately{0, 0};
    const int status = amqp_simple_wait_frame_noblock(amqp(), &frame, &immediately);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      ConnectionLost(StatusError(status));
      return;
    }
    MarkReceived();
    HandleFrame(frame);
    // The rest waits in the library's buffer for the next pass.
    if (until_delivery_for != nullptr && !assembled_.empty() &&
        assembled_.back().stream.get() == until_delivery_for) {
      break;
    }
  }
  if (!connection_.IsOpen()) return;
  amqp_maybe_release_buffers(amqp());
  // The library sends a due heartbeat, and gives up on a silent broker, only
  // while it is being called; these estimates say when to call it next.
  const auto now = Clock::now();
  const auto interval = options_.heartbeat;
  if (interval.count() == 0) return;
  if (now >= last_sent_ + interval) last_sent_ = now;
  if (now >= last_received_ + 2 * interval)
    last_received_ = now - 2 * interval + std::chrono::seconds(1);
}

bool Engine::LibraryHoldsInput() const {
  return connection_.IsOpen() &&
         (amqp_frames_enqueued(amqp()) != 0 || amqp_data_in_buffer(amqp()) != 0);
}

std::optional<Clock::time_point> Engine::NextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (auto step = connection_.NextStep()) consider(*step);
  for (const auto& [id, channel] : channels_) {
    if (auto step = channel.NextStep()) consider(*step);
  }
  if (connection_.IsOpen() && options_.heartbeat.count() > 0) {
    consider(last_sent_ + options_.heartbeat);
    consider(last_received_ + 2 * options_.heartbeat + std::chrono::milliseconds(10));
  }
  return next;
}

Engine::SleepPlan Engine::PlanSleep(std::optional<Clock::time_point> until) const {
  SleepPlan plan{{{{wake_fd_.get(), POLLIN, 0},
                   {connection_.IsOpen() ? amqp_get_sockfd(amqp()) : -1, POLLIN, 0},
                   {dialer_.ready_fd(), POLLIN, 0}}},
                 -1};
  auto deadline = NextDeadline();
  if (until && (!deadline || *until < *deadline)) deadline = until;
  if (deadline) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    plan.timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
  }
  return plan;
}

// Should a handler's send lose the channel meanwhile, the stream refuses
// these late ones.
void Engine::HandOverDeliveries(std::vector<AssembledDelivery> complete) {
  for (auto& [stream, delivery] : complete) stream->Push(std::move(delivery));
}

int Engine::Sleep(SleepPlan& plan) {
  return ::poll(plan.fds.data(), plan.fds.size(), plan.timeout_ms);
}

void Engine::Woken(const SleepPlan& plan) {
  if (plan.fds[0].revents != 0) {
    std::uint64_t count;
    (void)!::read(wake_fd_.get(), &count, sizeof count);
  }
  if (plan.fds[1].revents != 0) MarkReceived();
  // The dial's eventfd is left as it is: its result is taken in the next pass.
}

void Engine::StartRedial() {
  connection_.BeginDial(Clock::now() + options_.connect_timeout + kDialGrace);
  if (auto started = dialer_.Start(uri_, options_); !started) RedialFailed(started.error());
}

void Engine::RedialFinished(Result<AmqpConnection> opened) {
  if (!opened) {
    RedialFailed(opened.error());
    return;
  }
  connection_.EnterOpen(std::move(*opened));
  MarkSent();
  MarkReceived();
  NoteConnectionRestored();
}

void Engine::RedialFailed(const support::Error& error) {
  connection_.DialFailed(Clock::now() + options_.retry_pause);
  NoteConnectionFailure("Broker reconnect failed: ", error);
}

amqp_channel_t Engine::FreeChannelNumber() const {
  amqp_channel_t number = 1;
  while (std::ranges::any_of(channels_, [number](const auto& entry) {
    return entry.second.HasInner() && entry.second.number == number;
  })) {
    ++number;
  }
  return number;
}

Result<amqp_channel_t> Engine::OpenChannelNumber() {
  const amqp_channel_t number = FreeChannelNumber();
  amqp_channel_open_ok_t* ok = amqp_channel_open(amqp(), number);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(number));
  return number;
}

void Engine::Reopen(ChannelState& channel) {
  // Being closed by the program: its close is on the way.
  if (channel.closed->load() == 1) return;
  channel.due = Clock::now() + options_.retry_pause;
  if (!connection_.IsOpen()) return;
  auto number = OpenChannelNumber();
  if (!number) {
    NoteChannelFailure(channel, "Broker channel reopen failed: ", number.error());
    return;
  }
  channel.EnterOpen(*number, next_generation_++);
  // Without a consumer the channel is back once set up; with one, once it consumes.
  if (ReplaySetup(channel) && !channel.consumer) NoteChannelRestored(channel);
}

bool Engine::ReplaySetup(ChannelState& channel) {
  for (const SetupStep& step : channel.setup) {
    const bool done = std::holds_alternative<QosStep>(step)
                          ? SetQos(channel, std::get<QosStep>(step)).has_value()
                          : DeclareQueue(channel, std::get<DeclareStep>(step), false).has_value();
    if (!done) return false;
  }
  return true;
}

Status Engine::SetQos(ChannelState& channel, const QosStep& step) {
  amqp_basic_qos_ok_t* ok =
      amqp_basic_qos(amqp(), channel.number, step.prefetch_size, step.prefetch_count, step.global);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number));
  return {};
}

Result<std::string> Engine::DeclareQueue(ChannelState& channel, const DeclareStep& step,
                                         bool passive) {
  AmqpTable args(step.args);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(amqp(), channel.number, Bytes(step.queue), passive, step.durable,
                         step.exclusive, step.auto_delete, args.get());
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number));
  return Text(ok->queue);
}

void Engine::StartConsume(ChannelState& channel) {
  // Consuming a queue that is gone would be refused: it is declared again
  // first. A failure here has lost the channel or the connection, whose
  // recovery replays the set-up anyway.
  if (channel.replay_before_consume) {
    if (!ReplaySetup(channel)) return;
    channel.replay_before_consume = false;
  }
  const ConsumerSpec& spec = *channel.consumer;
  AmqpTable args(spec.args);
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(amqp(), channel.number, Bytes(spec.queue), Bytes(spec.tag), spec.no_local,
                         spec.auto_ack, spec.exclusive, args.get());
  MarkSent();
  if (ok == nullptr) {
    // A refused consume closes the channel: it is reopened after the pause.
    RpcFailed(channel.number);
    return;
  }
  channel.phase = Phase::kConsuming;
  NoteChannelRestored(channel);
}

void Engine::HandleFrame(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD &&
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      ConnectionClosedByBroker(MethodError(frame.payload.method));
    }
    return;  // connection.blocked and unblocked need no action
  }
  ChannelState* channel = ChannelByNumber(frame.channel);
  if (channel == nullptr) return;  // a channel already given up
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    HandleChannelMethod(*channel, frame.payload.method);
  } else {
    HandleContent(*channel, frame);
  }
}

void Engine::HandleChannelMethod(ChannelState& channel, const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD:
      channel.assembler.Begin(*static_cast<const amqp_basic_deliver_t*>(method.decoded),
                              channel.generation);
      break;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      SendCloseOk(channel.number);
      ChannelLost(channel, MethodError(method));
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted): the
      // channel stays open, and after the pause the queue is declared again
      // and consumed.
      const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      if (cancel->nowait == 0) {
        amqp_basic_cancel_ok_t ok{cancel->consumer_tag};
        amqp_send_method(amqp(), channel.number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        MarkSent();
      }
      channel.ConsumerCancelled(Clock::now() + options_.retry_pause);
      NoteChannelFailure(
          channel, "Broker channel lost: ", support::Error{"consumer cancelled by the broker"});
      break;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* flow = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{flow->active};
      amqp_send_method(amqp(), channel.number, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      MarkSent();
      break;
    }
    default:
      break;
  }
}

void Engine::HandleContent(ChannelState& channel, const amqp_frame_t& frame) {
  auto delivery = channel.assembler.Take(frame);
  if (delivery && channel.consumer) {
    assembled_.push_back({channel.consumer->stream, std::move(*delivery)});
  }
}

support::Error Engine::RpcFailed(amqp_channel_t number) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(amqp());
  support::Error error = ReplyError(reply);
  const bool server_exception = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
  if (server_exception && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    SendCloseOk(number);
    if (ChannelState* channel = ChannelByNumber(number)) ChannelLost(*channel, error);
  } else if (server_exception && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    ConnectionClosedByBroker(error);
  } else {
    // Timeouts and socket errors leave the connection unusable.
    ConnectionLost(error);
  }
  return error;
}

support::Error Engine::SendFailed(int status) {
  support::Error error = StatusError(status);
  ConnectionLost(error);
  return error;
}

void Engine::SendCloseOk(amqp_channel_t number) {
  amqp_channel_close_ok_t ok{};
  amqp_send_method(amqp(), number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  MarkSent();
}

void Engine::ConnectionClosedByBroker(const support::Error& error) {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(amqp(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  ConnectionLost(error);
}

void Engine::ConnectionLost(const support::Error& error) {
  connection_.Lose(Clock::now() + options_.retry_pause);
  NoteConnectionFailure("Broker connection lost: ", error);
  // Their loss is the connection's, logged once above.
  for (auto& [id, channel] : channels_) {
    if (channel.HasInner()) LoseInner(channel);
  }
}

void Engine::ChannelLost(ChannelState& channel, const support::Error& error) {
  if (channel.phase == Phase::kFinished) return;
  LoseInner(channel);
  NoteChannelFailure(channel, "Broker channel lost: ", error);
}

// A failure that repeats every retry pause is logged once, until it changes
// or the recovery is logged.
void Engine::NoteConnectionFailure(std::string_view what, const support::Error& error) {
  if (connection_.failure == error.message) return;
  connection_.failure = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteConnectionRestored() {
  if (!connection_.failure) return;
  connection_.failure.reset();
  support::log::Printf("Broker connection restored");
}

void Engine::NoteChannelFailure(ChannelState& channel, std::string_view what,
                                const support::Error& error) {
  if (channel.failure == error.message) return;
  channel.failure = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteChannelRestored(ChannelState& channel) {
  if (!channel.failure) return;
  channel.failure.reset();
  support::log::Printf("Broker channel restored");
}

void Engine::ForgetDeliveries(ChannelState& channel) {
  // Unacknowledged deliveries come again from the broker; automatically
  // acknowledged ones would not, so the handler still gets those.
  if (!channel.HasInner() || !channel.consumer || channel.consumer->auto_ack) return;
  // Those assembled but not handed over yet are refused by the stream then.
  channel.consumer->stream->Drop(channel.generation);
}

void Engine::LoseInner(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.EnterReopening(Clock::now() + options_.retry_pause);
}

void Engine::Finish(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.Finish();
}

ChannelState* Engine::OpenChannelById(int id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.HasInner() || !connection_.IsOpen()) return nullptr;
  return &it->second;
}

ChannelState* Engine::ChannelByNumber(amqp_channel_t number) {
  for (auto& [id, channel] : channels_) {
    if (channel.HasInner() && channel.number == number) return &channel;
  }
  return nullptr;
}

}  // namespace rabbitmq::detail
