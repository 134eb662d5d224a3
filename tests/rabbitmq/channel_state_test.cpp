/*
 * Drives ChannelState by hand through opening, consuming, loss, reopening and closing, and checks
 * what it then holds; no broker takes part. The state keeps the set-up steps to replay on a new
 * inner channel, the phase it is in, and the time its next work is due. NextStep joins these into
 * one answer: a time to wait for, or nullopt when there is nothing to wait for. The larger tests
 * run lists of small steps over a fresh channel and compare the end state with a table. Times are
 * passed in and compared as values, so no test sleeps.
 */
#include "rabbitmq/channel_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace rabbitmq::detail {
namespace {

// The closed flag has to exist before Finish is called, as Finish reports through it. The second
// argument of EnterOpen is the generation of the inner channel, here 1.
ChannelState OpenChannel() {
  ChannelState channel;
  channel.closed = std::make_shared<std::atomic<std::int32_t>>(0);
  channel.EnterOpen(3, 1);
  return channel;
}

using Step = std::function<void(ChannelState&)>;

// An open channel with a consumer, after `steps`.
ChannelState ConsumerAfter(const std::vector<Step>& steps) {
  ChannelState channel = OpenChannel();
  // A consumer is wanted from here on, but the phase is still open: consuming starts when a step
  // sets it.
  channel.consumer.emplace();
  for (const Step& step : steps) step(channel);
  return channel;
}

// The last flag of a QosStep is its scope, and each scope keeps one limit. The third call drops
// the 10 recorded first and goes to the end, so the replay is 5 for the whole channel, then 1 per
// consumer.
TEST(ChannelStateTest, TheLatestLimitOfEachScopeIsReplayed) {
  ChannelState channel = OpenChannel();
  channel.RecordQos({10, 0, false});
  channel.RecordQos({5, 0, true});
  channel.RecordQos({1, 0, false});
  ASSERT_EQ(channel.setup.size(), 2u);
  const auto& global = std::get<QosStep>(channel.setup[0]);
  EXPECT_EQ(global.prefetch_count, 5);
  EXPECT_TRUE(global.global);
  const auto& per_consumer = std::get<QosStep>(channel.setup[1]);
  EXPECT_EQ(per_consumer.prefetch_count, 1);
  EXPECT_FALSE(per_consumer.global);
}

// A queue deleted on the broker is declared again as it was last declared,
// once, in the order the set-up was made.
TEST(ChannelStateTest, TheLatestDeclarationOfEachQueueIsReplayed) {
  ChannelState channel = OpenChannel();
  channel.RecordDeclare({"42-main", false, false, false, {}});
  channel.RecordQos({1, 0, false});
  channel.RecordDeclare({"replies", false, true, true, {}});
  channel.RecordDeclare({"42-main", true, false, false, {{"x-queue-type", "classic"}}});
  // Four calls leave three steps. The second declaration of 42-main removes the first and takes
  // its place at the end, after replies, with the durable flag and the arguments it was last
  // given.
  ASSERT_EQ(channel.setup.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<QosStep>(channel.setup[0]));
  EXPECT_EQ(std::get<DeclareStep>(channel.setup[1]).queue, "replies");
  const auto& main = std::get<DeclareStep>(channel.setup[2]);
  EXPECT_EQ(main.queue, "42-main");
  EXPECT_TRUE(main.durable);
  EXPECT_EQ(main.args, (Table{{"x-queue-type", "classic"}}));
}

// Walks one channel through its phases in order; each block starts from the state the one before
// it left.
TEST(ChannelStateTest, EachPhaseWaitsForWhatItShould) {
  ChannelState channel = OpenChannel();
  EXPECT_TRUE(channel.HasInner());
  EXPECT_EQ(channel.NextStep(), std::nullopt) << "open, nothing to consume";

  channel.consumer.emplace();
  EXPECT_TRUE(channel.ConsumeWanted());
  // With a consumer wanted and the channel open, the next step is the consume itself, at the time
  // held in due.
  EXPECT_EQ(channel.NextStep(), channel.due);

  channel.phase = Phase::kConsuming;
  EXPECT_EQ(channel.NextStep(), std::nullopt);

  const auto retry_at = Clock::now() + std::chrono::seconds(5);
  // Losing the inner channel resets its number to 0 and makes the retry time the next step. The
  // consumer is kept, which is why consumption is wanted again after EnterOpen below.
  channel.EnterReopening(retry_at);
  EXPECT_FALSE(channel.HasInner());
  EXPECT_EQ(channel.number, 0);
  EXPECT_EQ(channel.NextStep(), retry_at);

  channel.EnterOpen(4, 2);
  EXPECT_EQ(channel.generation, 2u);
  EXPECT_TRUE(channel.ConsumeWanted()) << "consumption resumes on the new inner channel";

  // Finishing sets the shared flag to 1, which whoever else holds the pointer can read, and leaves
  // nothing to wait for.
  channel.Finish();
  EXPECT_EQ(channel.closed->load(), 1);
  EXPECT_FALSE(channel.HasInner());
  EXPECT_EQ(channel.NextStep(), std::nullopt);
}

// Acknowledgements held for confirms belong to their inner channel: any
// loss forgets them (their deliveries come again), and a refused reply's
// hand-back is a step the channel waits for, also beside a consume it retries.
TEST(ChannelStateTest, HeldAcknowledgementsGoWithTheirInnerChannelAndHandBacksAreWaitedFor) {
  using namespace std::chrono_literals;
  // Two distinct times, 5 s and 1 s ahead, show by value which of two waiting steps NextStep
  // picked.
  const auto later = Clock::now() + 5s;
  const auto sooner = Clock::now() + 1s;
  ChannelState channel = ConsumerAfter({[](ChannelState& c) { c.phase = Phase::kConsuming; }});
  channel.RecordConfirms();
  channel.RecordConfirms();
  EXPECT_EQ(std::ranges::count_if(
                channel.setup,
                [](const SetupStep& step) { return std::holds_alternative<ConfirmStep>(step); }),
            1)
      << "confirm mode is selected once per inner channel";
  channel.confirming = true;
  channel.published = 2;
  // The first entry has no time and adds nothing to wait for. The second is a hand-back due at
  // later, so a consuming channel, which otherwise waits for nothing, now has a next step.
  channel.held = {{1, 10, std::nullopt}, {2, 11, later}};
  EXPECT_EQ(channel.NextStep(), later);
  channel.RetryConsume(sooner);
  EXPECT_EQ(channel.NextStep(), sooner) << "the sooner of the consume and the hand-back";
  // The consume moves to 6 s ahead, behind the hand-back at 5 s. The pair of checks covers both
  // orders, so returning one of the two times regardless would fail.
  channel.due = later + 1s;
  EXPECT_EQ(channel.NextStep(), later);

  // EnterOpen belongs here too: a new inner channel numbers its publishes afresh, so anything held
  // under the old numbers must not outlive the change.
  const std::vector<Step> losses{
      [](ChannelState& c) { c.EnterReopening(Clock::now()); },
      [](ChannelState& c) { c.ConnectionLost(); },
      [](ChannelState& c) { c.EnterOpen(5, 9); },
      [](ChannelState& c) { c.Finish(); },
  };
  for (std::size_t i = 0; i < losses.size(); ++i) {
    ChannelState lost = channel;
    // Copying the state copies the pointer and not the flag. Without a flag of its own, the copy
    // that runs Finish would also mark the original as closed.
    lost.closed = std::make_shared<std::atomic<std::int32_t>>(0);
    losses[i](lost);
    EXPECT_TRUE(lost.held.empty()) << "loss " << i;
    EXPECT_FALSE(lost.confirming) << "loss " << i << ": the new inner channel selects again";
    EXPECT_EQ(lost.published, 0u) << "loss " << i;
  }
}

// A consumer the broker cancelled has most likely lost its queue: the set-up
// (its declaration) is made again before it consumes, on the inner channel
// there is, unless a new inner channel comes first, whose opening replays
// the set-up anyway.
TEST(ChannelStateTest, ACancelledConsumerReplaysTheSetUpBeforeItConsumesAgain) {
  // One retry time serves all the steps below, so a row can expect exactly this value. The steps
  // take it by reference, and it outlives them.
  const auto retry_at = Clock::now() + std::chrono::seconds(5);
  const Step consuming = [](ChannelState& c) { c.phase = Phase::kConsuming; };
  const Step cancelled = [&](ChannelState& c) { c.ConsumerCancelled(retry_at); };
  const Step lost = [&](ChannelState& c) { c.EnterReopening(retry_at); };
  const Step reopened = [](ChannelState& c) { c.EnterOpen(4, 2); };
  // Asking to consume again after a cancel moves the due time but must not drop the pending
  // replay; the second row checks this.
  const Step consumed_again = [&](ChannelState& c) { c.RetryConsume(retry_at); };
  const Step closed = [](ChannelState& c) { c.Finish(); };
  enum class Next { kAtOnce, kAtRetry, kNothing };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Phase phase;
    Next next;
    // Compared for rows that end in kOpen; in the other rows the default says nothing.
    bool replays_first = false;  // kOpen: the set-up is made before the consume
  };
  const Case cases[] = {
      {"cancelled while consuming", {consuming, cancelled}, Phase::kOpen, Next::kAtRetry, true},
      {"cancelled, then the program consumes again",
       {consuming, cancelled, consumed_again},
       Phase::kOpen,
       Next::kAtRetry,
       true},
      {"cancelled, then the inner channel lost",
       {consuming, cancelled, lost},
       Phase::kReopening,
       Next::kAtRetry},
      {"cancelled, lost and reopened",
       {consuming, cancelled, lost, reopened},
       Phase::kOpen,
       Next::kAtOnce,
       false},
      {"lost and reopened without a cancel",
       {consuming, lost, reopened},
       Phase::kOpen,
       Next::kAtOnce,
       false},
      {"cancelled, then closed by the program",
       {consuming, cancelled, closed},
       Phase::kFinished,
       Next::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelState channel = ConsumerAfter(c.steps);
    EXPECT_EQ(channel.phase, c.phase);
    // Reopening replays the set-up by itself, so the cancelled, lost and reopened row expects the
    // flag cleared. Left set, it would have the same set-up made twice.
    if (c.phase == Phase::kOpen) {
      EXPECT_TRUE(channel.ConsumeWanted());
      EXPECT_EQ(channel.replay_before_consume, c.replays_first);
    }
    const auto next = channel.NextStep();
    switch (c.next) {
      case Next::kAtOnce:
        ASSERT_TRUE(next.has_value());
        // The due time was fixed while the steps ran, a moment before this line, so it can be
        // bounded by the present but not matched exactly.
        EXPECT_LE(*next, Clock::now());
        break;
      case Next::kAtRetry:
        EXPECT_EQ(next, retry_at);
        break;
      case Next::kNothing:
        EXPECT_EQ(next, std::nullopt);
        break;
    }
  }
}

// A channel lost with its connection waits for the redial, not for a pause
// of its own: once the dial succeeds it is reopened at once, and its
// consumer starts on the new inner channel, so a failover costs the redial's
// pause plus the dial. A channel lost alone keeps its own pause.
TEST(ChannelStateTest, AChannelLostWithItsConnectionReopensAsSoonAsTheRedialSucceeds) {
  // All times derive from one reading of the clock. The dial succeeds 5.2 s after it and the
  // channel's own pause ends at 5 s, so the two outcomes cannot be mistaken for each other.
  const auto base = Clock::now();
  const auto retry_at = base + std::chrono::seconds(5);
  // The redial's pause and the dial after it.
  const auto dial_opened = base + std::chrono::milliseconds(5200);
  const Step consuming = [](ChannelState& c) { c.phase = Phase::kConsuming; };
  const Step consume_later = [&](ChannelState& c) { c.RetryConsume(retry_at); };
  const Step connection_lost = [](ChannelState& c) { c.ConnectionLost(); };
  // Takes effect on a channel that awaits its connection. One that was lost alone, is consuming or
  // is finished must come through unchanged, and the table has a row for each.
  const Step redialled = [&](ChannelState& c) { c.ConnectionRestored(dial_opened); };
  const Step lost_alone = [&](ChannelState& c) { c.EnterReopening(retry_at); };
  const Step reopened = [](ChannelState& c) { c.EnterOpen(4, 2); };
  const Step closed = [](ChannelState& c) { c.Finish(); };
  // Stands for "due now" in the table, where the exact time cannot be known beforehand. The
  // largest time point is no real due time, and it differs from nullopt, which means nothing to
  // wait for.
  constexpr auto kAtOnce = Clock::time_point::max();  // due by the time it is looked at
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Phase phase;
    std::optional<Clock::time_point> next;
  };
  // A connection loss also cancels a time already set: a channel waiting for its retry at 5 s goes
  // to nullopt, since a reopen or consume cannot work before the redial. Closing wins over both
  // events, so neither a redial nor a connection loss brings a finished channel back.
  const Case cases[] = {
      {"consuming when the connection goes",
       {consuming, connection_lost},
       Phase::kAwaitingConnection,
       std::nullopt},
      {"waiting to consume when the connection goes",
       {consume_later, connection_lost},
       Phase::kAwaitingConnection,
       std::nullopt},
      {"waiting its own pause when the connection goes",
       {consuming, lost_alone, connection_lost},
       Phase::kAwaitingConnection,
       std::nullopt},
      {"the redial succeeds",
       {consuming, connection_lost, redialled},
       Phase::kReopening,
       dial_opened},
      {"the redial succeeds and the channel opens",
       {consuming, connection_lost, redialled, reopened},
       Phase::kOpen,
       kAtOnce},
      {"lost alone: a redial does not cut its pause",
       {consuming, lost_alone, redialled},
       Phase::kReopening,
       retry_at},
      {"open: a redial changes nothing", {consuming, redialled}, Phase::kConsuming, std::nullopt},
      {"closed while waiting for the redial",
       {consuming, connection_lost, closed, redialled},
       Phase::kFinished,
       std::nullopt},
      {"closed, then the connection goes",
       {consuming, closed, connection_lost},
       Phase::kFinished,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelState channel = ConsumerAfter(c.steps);
    EXPECT_EQ(channel.phase, c.phase);
    // An inner channel exists in exactly these two phases, and in the others the number must be 0,
    // so that a stale one is not used.
    EXPECT_EQ(channel.HasInner(), c.phase == Phase::kOpen || c.phase == Phase::kConsuming);
    if (!channel.HasInner()) {
      EXPECT_EQ(channel.number, 0);
    }
    const auto next = channel.NextStep();
    // A row that expects nullopt does not equal the marker, so it goes to the exact comparison, as
    // do the rows with a fixed time.
    if (c.next == kAtOnce) {
      ASSERT_TRUE(next.has_value());
      EXPECT_LE(*next, Clock::now());
      EXPECT_TRUE(channel.ConsumeWanted());
    } else {
      EXPECT_EQ(next, c.next);
    }
  }
}

}  // namespace
}  // namespace rabbitmq::detail
