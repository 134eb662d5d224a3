/*
 * Each transition checks the phase it starts from, so an event that comes too late changes
 * nothing; Close alone is taken in every phase, and no transition leaves kClosed.
 */
#include "rabbitmq/connection_state.hpp"

namespace rabbitmq::detail {

ConnectionState::ConnectionState(AmqpConnection opened) : connection(std::move(opened)) {}

std::optional<Clock::time_point> ConnectionState::NextStep() const {
  // In the other phases `due` is the clock's epoch, long past: returned, it would cut the engine's
  // poll timeout to 0 and keep it spinning.
  if (phase == ConnectionPhase::kWaitingToRedial || phase == ConnectionPhase::kDialing) return due;
  return std::nullopt;
}

void ConnectionState::Lose(Clock::time_point redial_at) {
  if (phase == ConnectionPhase::kClosed) return;
  connection.reset();
  phase = ConnectionPhase::kWaitingToRedial;
  due = redial_at;
}

void ConnectionState::BeginDial(Clock::time_point deadline) {
  if (phase != ConnectionPhase::kWaitingToRedial) return;
  phase = ConnectionPhase::kDialing;
  due = deadline;
}

void ConnectionState::DialFailed(Clock::time_point redial_at) {
  // A dial that could not even start also ends here, so BeginDial has to come first.
  if (phase != ConnectionPhase::kDialing) return;
  phase = ConnectionPhase::kWaitingToRedial;
  due = redial_at;
}

void ConnectionState::EnterOpen(AmqpConnection opened) {
  if (phase != ConnectionPhase::kDialing) return;  // closed meanwhile: dropped here
  connection = std::move(opened);
  phase = ConnectionPhase::kOpen;
  due = {};
}

void ConnectionState::Close() {
  connection.reset();
  phase = ConnectionPhase::kClosed;
  due = {};
}

}  // namespace rabbitmq::detail
