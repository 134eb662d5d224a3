// The reader's loop, and the hand-over of the reading between the owner
// thread and the consumers' threads that wait for a delivery: what a pass
// reads, how long it sleeps in poll() and what wakes it. What the frames
// read mean is in engine_dispatch.cpp, the steps after a loss in
// engine_recovery.cpp.
#include "rabbitmq/engine.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "rabbitmq/errors.hpp"

namespace rabbitmq::detail {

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
  RoleLock role(*this);
  if (role->WorkPosted()) WakeFollower();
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

bool Engine::ReadFor(DeliverySink& stream, std::stop_token stop,
                     std::optional<Clock::time_point> deadline) {
  {
    RoleLock role(*this);
    switch (role->HandlerAsks(stream)) {
      case ReaderRole::Ask::kRead:
        break;
      case ReaderRole::Ask::kWakeOwnerAndWait:
        Wake();
        return false;
      case ReaderRole::Ask::kWait:
        return false;
    }
  }
  Lead(stream, std::move(stop), deadline);
  return true;
}

void Engine::StopWaiting(const DeliverySink& stream) {
  RoleLock role(*this);
  if (role->HandlerLeaves(stream)) WakeFollower();
}

void Engine::Lead(DeliverySink& stream, std::stop_token stop,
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
  if (stopping_) return false;
  RoleLock role(*this);
  DeliverySink* waiter = role->Offer();
  if (waiter == nullptr) return false;
  role.Tell(*waiter);
  return true;
}

void Engine::Follow() {
  bool expired = false;
  for (;;) {
    ReaderRole::Follow next;
    {
      RoleLock role(*this);
      if (stopping_) return;
      // Posted work counts only against a busy handler: no lock for it else.
      const bool posted = role->role() == Role::kBusy && role.WorkPosted();
      next = role->OwnerLooks(Clock::now(), posted, std::exchange(expired, false));
      if (next.arm_timer_at) ArmBusyTimer(*next.arm_timer_at);
    }
    if (next.owner_reads) return;
    int timeout_ms = -1;
    if (next.wake_by) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next.wake_by - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 1));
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
  RoleLock role(*this);
  const auto busy = role->HandlerRuns(Clock::now(), role.WorkPosted());
  if (busy.arm_timer_at) ArmBusyTimer(*busy.arm_timer_at);
  if (busy.wake_owner) WakeFollower();
}

void Engine::GiveBackReading() {
  RoleLock role(*this);
  role->HandlerStops();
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
}

void Engine::RunPostedWork() {
  std::unique_lock lock(posted_mutex_);
  // Most passes find nothing: no deque is made for them.
  if (posted_.empty()) return;
  auto work = std::exchange(posted_, {});
  lock.unlock();
  for (auto& item : work) item();
}

void Engine::ReadAvailableFrames(const DeliverySink* until_delivery_for) {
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

}  // namespace rabbitmq::detail
