// Who reads the broker connection, as one value: the owner thread, or a
// consumer's thread that waits for a delivery and reads in its place, so
// that a request is run by the thread that read it (see Engine). Each named
// transition returns what the engine must do next; the value does no I/O
// and takes no lock: the engine holds it under its role lock.
#pragma once

#include <chrono>
#include <optional>

#include "rabbitmq/values.hpp"

namespace rabbitmq::detail {

//   kOwner    the owner thread reads
//   kOffered  the owner thread stopped reading; the thread waiting on
//             offered_to() takes the reading over
//   kHandler  a consumer's thread reads, in Engine::Lead
//   kBusy     that thread runs a delivery it read; nobody reads until it is
//             back, another waiting consumer's thread takes over, or the
//             owner thread does (kBusyHandOff passed, work posted)
enum class Role { kOwner, kOffered, kHandler, kBusy };

class ReaderRole {
 public:
  // A request that runs longer gives the reading back to the owner thread:
  // heartbeats keep going while a print runs.
  static constexpr auto kBusyHandOff = std::chrono::milliseconds(20);

  Role role() const { return role_; }
  // A waiter whose thread asked for the reading while the owner thread had it.
  const DeliverySink* wanted_by() const { return wanted_by_; }
  // While kOffered.
  DeliverySink* offered_to() const { return offered_to_; }
  // The busy timer runs, or its expiry is not read yet.
  bool timer_armed() const { return timer_armed_; }

  enum class Ask {
    kRead,              // the asking thread reads now (it was offered, or took a busy one's)
    kWakeOwnerAndWait,  // asked: the owner thread is woken to offer it between requests
    kWait,              // another thread reads or was offered it: wait for a delivery
  };
  // A consumer's thread waiting on `waiter` wants to read.
  Ask HandlerAsks(DeliverySink& waiter);

  // The thread waiting on `waiter` leaves: its request, or an offer it did
  // not take, is withdrawn. True when the owner thread must be woken: the
  // offer came back to it.
  bool HandlerLeaves(const DeliverySink& waiter);

  // The owner thread, between two passes, hands its reading to the thread
  // that asked. Returns that waiter, to be told under the role lock; nullptr
  // when nobody asked, and the owner thread sleeps as usual.
  DeliverySink* Offer();

  struct Busy {
    bool wake_owner = false;                        // work waits: take the reading back
    std::optional<Clock::time_point> arm_timer_at;  // set the busy timer
  };
  // The reading thread read a delivery of its own and runs it now.
  Busy HandlerRuns(Clock::time_point now, bool work_posted);

  // The reading thread stops reading (stopped, deadline passed) and the
  // reading is the owner thread's again, which is to be woken.
  void HandlerStops();

  // Work was posted for the reading thread: true when the owner thread must
  // be woken to take the reading back from a busy handler.
  bool WorkPosted() const { return role_ == Role::kBusy; }

  struct Follow {
    bool owner_reads = false;                       // back to the reading loop
    std::optional<Clock::time_point> arm_timer_at;  // set the busy timer
    std::optional<Clock::time_point> wake_by;       // else sleep until woken
  };
  // The owner thread, which handed its reading over, looks again: after an
  // offer, a wake-up or the busy timer's expiry (`timer_expired`).
  Follow OwnerLooks(Clock::time_point now, bool work_posted, bool timer_expired);

 private:
  Role role_ = Role::kOwner;
  DeliverySink* wanted_by_ = nullptr;
  DeliverySink* offered_to_ = nullptr;
  Clock::time_point busy_since_{};  // while kBusy
  // The timer is not stopped when a request ends early: setting and stopping
  // it on every request would cost two system calls on the request's way,
  // where an expiry left running costs the owner thread one wake-up, after
  // which it sets the timer for the request then running, if any.
  bool timer_armed_ = false;
};

}  // namespace rabbitmq::detail
