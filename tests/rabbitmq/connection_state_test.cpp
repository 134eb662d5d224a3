/*
 * Drives ConnectionState through its phases by hand, with no broker and no waiting, since the
 * times are fixed offsets from one base and passed in as arguments. The first test brings a fresh
 * state to a starting phase, applies one event and compares the result with a table row. The
 * second takes a single state through loss, dial and close and probes its due times on both sides
 * of the limit.
 */
#include "rabbitmq/connection_state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace rabbitmq::detail {
namespace {

using namespace std::chrono_literals;
using P = ConnectionPhase;

// A connection state that is never dialled: enough to see who owns it.
AmqpConnection Unconnected() { return AmqpConnection(amqp_new_connection()); }

// The instants differ so that NextStep() shows which call set it: a late connection while waiting
// must leave kBase in place, not kRedialAt.
const auto kBase = Clock::now();
const auto kRedialAt = kBase + 5s;
const auto kDeadline = kBase + 35s;

// A state in `phase`, reached the way the engine reaches it.
ConnectionState StateIn(P phase) {
  ConnectionState state(Unconnected());
  if (phase == P::kOpen) return state;
  if (phase == P::kClosed) {
    state.Close();
    return state;
  }
  // A dial begins only from the waiting phase, so the loss has to come first even for kDialing; on
  // an open state BeginDial changes nothing.
  state.Lose(kBase);
  if (phase == P::kDialing) state.BeginDial(kBase + 1s);
  return state;
}

const char* Name(P phase) {
  // Indexed by the enumerator's value, so the order must match ConnectionPhase.
  constexpr const char* kNames[] = {"open", "waiting to redial", "dialing", "closed"};
  return kNames[static_cast<int>(phase)];
}

TEST(ConnectionStateTest, TransitionsFromEachPhase) {
  struct Case {
    P from;
    const char* event;
    std::function<void(ConnectionState&)> apply;
    P to;
    std::optional<Clock::time_point> next_step;
  };
  const auto lose = [](ConnectionState& s) { s.Lose(kRedialAt); };
  const auto begin_dial = [](ConnectionState& s) { s.BeginDial(kDeadline); };
  const auto dial_failed = [](ConnectionState& s) { s.DialFailed(kRedialAt); };
  const auto opened = [](ConnectionState& s) { s.EnterOpen(Unconnected()); };
  const auto close = [](ConnectionState& s) { s.Close(); };
  const Case cases[] = {
      {P::kOpen, "lost", lose, P::kWaitingToRedial, kRedialAt},
      {P::kOpen, "closed", close, P::kClosed, std::nullopt},
      {P::kOpen, "a dial begins", begin_dial, P::kOpen, std::nullopt},
      {P::kWaitingToRedial, "a dial begins", begin_dial, P::kDialing, kDeadline},
      {P::kWaitingToRedial, "a late dial's connection", opened, P::kWaitingToRedial, kBase},
      {P::kWaitingToRedial, "closed", close, P::kClosed, std::nullopt},
      {P::kDialing, "the dial fails", dial_failed, P::kWaitingToRedial, kRedialAt},
      {P::kDialing, "the dial opens", opened, P::kOpen, std::nullopt},
      {P::kDialing, "closed", close, P::kClosed, std::nullopt},
      // Closed is for good: nothing a late dial or loss does opens it again.
      {P::kClosed, "lost", lose, P::kClosed, std::nullopt},
      {P::kClosed, "a dial begins", begin_dial, P::kClosed, std::nullopt},
      {P::kClosed, "a late dial's connection", opened, P::kClosed, std::nullopt},
      {P::kClosed, "a late dial's failure", dial_failed, P::kClosed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.from)) + ", " + c.event);
    ConnectionState state = StateIn(c.from);
    c.apply(state);
    EXPECT_EQ(state.phase, c.to) << Name(state.phase);
    EXPECT_EQ(state.NextStep(), c.next_step);
    EXPECT_EQ(state.IsOpen(), c.to == P::kOpen);
    // For a late dial this also shows that the connection handed to EnterOpen was not kept.
    EXPECT_EQ(state.connection != nullptr, c.to == P::kOpen) << "a connection only while open";
  }
}

TEST(ConnectionStateTest, RedialAndDeadlineFallDueAtTheirTime) {
  ConnectionState state(Unconnected());
  state.Lose(kRedialAt);
  EXPECT_FALSE(state.RedialDue(kRedialAt - 1ms));
  EXPECT_TRUE(state.RedialDue(kRedialAt));
  EXPECT_FALSE(state.DialOverdue(kDeadline)) << "no dial under way";

  state.BeginDial(kDeadline);
  // The redial time passed 30 s before kDeadline, so only the dialing phase can make this false.
  EXPECT_FALSE(state.RedialDue(kDeadline)) << "one dial at a time";
  EXPECT_FALSE(state.DialOverdue(kDeadline - 1ms));
  EXPECT_TRUE(state.DialOverdue(kDeadline));

  state.Close();
  // Both are asked at the instant where the dial was just overdue, so Close() alone makes the
  // difference.
  EXPECT_FALSE(state.RedialDue(kDeadline));
  EXPECT_FALSE(state.DialOverdue(kDeadline));
}

}  // namespace
}  // namespace rabbitmq::detail
