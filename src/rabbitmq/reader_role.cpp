#include "rabbitmq/reader_role.hpp"

namespace rabbitmq::detail {

ReaderRole::Ask ReaderRole::HandlerAsks(DeliverySink& waiter) {
  if ((role_ == Role::kOffered && offered_to_ == &waiter) || role_ == Role::kBusy) {
    role_ = Role::kHandler;
    offered_to_ = nullptr;
    return Ask::kRead;
  }
  if (role_ == Role::kOwner) {
    wanted_by_ = &waiter;
    return Ask::kWakeOwnerAndWait;
  }
  return Ask::kWait;
}

bool ReaderRole::HandlerLeaves(const DeliverySink& waiter) {
  if (wanted_by_ == &waiter) wanted_by_ = nullptr;
  if (role_ != Role::kOffered || offered_to_ != &waiter) return false;
  offered_to_ = nullptr;
  role_ = Role::kOwner;
  return true;
}

DeliverySink* ReaderRole::Offer() {
  if (role_ != Role::kOwner || wanted_by_ == nullptr) return nullptr;
  offered_to_ = wanted_by_;
  wanted_by_ = nullptr;
  role_ = Role::kOffered;
  return offered_to_;
}

ReaderRole::Busy ReaderRole::HandlerRuns(Clock::time_point now, bool work_posted) {
  role_ = Role::kBusy;
  busy_since_ = now;
  Busy busy;
  busy.wake_owner = work_posted;
  if (!timer_armed_) {
    busy.arm_timer_at = now + kBusyHandOff;
    timer_armed_ = true;
  }
  return busy;
}

void ReaderRole::HandlerStops() { role_ = Role::kOwner; }

ReaderRole::Follow ReaderRole::OwnerLooks(Clock::time_point now, bool work_posted,
                                          bool timer_expired) {
  if (timer_expired) timer_armed_ = false;
  Follow follow;
  if (role_ == Role::kOwner) {
    follow.owner_reads = true;
    return follow;
  }
  if (role_ != Role::kBusy) return follow;  // kOffered, kHandler: until woken
  const auto hand_off = busy_since_ + kBusyHandOff;
  if (work_posted || now >= hand_off) {
    role_ = Role::kOwner;
    follow.owner_reads = true;
    return follow;
  }
  // The expiry was an earlier request's: this one's timer is set now.
  if (!timer_armed_) {
    follow.arm_timer_at = hand_off;
    timer_armed_ = true;
  }
  // The timer says so too; this only guards against a lost expiry.
  follow.wake_by = hand_off;
  return follow;
}

}  // namespace rabbitmq::detail
