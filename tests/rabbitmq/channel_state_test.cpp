#include "rabbitmq/channel_state.hpp"

#include <gtest/gtest.h>

namespace rabbitmq::detail {
namespace {

ChannelState OpenChannel() {
  ChannelState channel;
  channel.closed = std::make_shared<std::atomic<std::int32_t>>(0);
  channel.EnterOpen(3, 1);
  return channel;
}

TEST(ChannelStateTest, TheLatestLimitOfEachScopeIsReplayed) {
  ChannelState channel = OpenChannel();
  channel.RecordQos({10, 0, false});
  channel.RecordQos({5, 0, true});
  channel.RecordQos({1, 0, false});
  ASSERT_EQ(channel.setup.size(), 2u);
  EXPECT_EQ(channel.setup[0].prefetch_count, 5);
  EXPECT_TRUE(channel.setup[0].global);
  EXPECT_EQ(channel.setup[1].prefetch_count, 1);
  EXPECT_FALSE(channel.setup[1].global);
}

TEST(ChannelStateTest, EachPhaseWaitsForWhatItShould) {
  ChannelState channel = OpenChannel();
  EXPECT_TRUE(channel.HasInner());
  EXPECT_EQ(channel.NextStep(), std::nullopt) << "open, nothing to consume";

  channel.consumer.emplace();
  EXPECT_TRUE(channel.ConsumeWanted());
  EXPECT_EQ(channel.NextStep(), channel.due);

  channel.phase = Phase::kConsuming;
  EXPECT_EQ(channel.NextStep(), std::nullopt);

  const auto retry_at = Clock::now() + std::chrono::seconds(5);
  channel.EnterReopening(retry_at);
  EXPECT_FALSE(channel.HasInner());
  EXPECT_EQ(channel.number, 0);
  EXPECT_EQ(channel.NextStep(), retry_at);

  channel.EnterOpen(4, 2);
  EXPECT_EQ(channel.generation, 2u);
  EXPECT_TRUE(channel.ConsumeWanted()) << "consumption resumes on the new inner channel";

  channel.Finish();
  EXPECT_EQ(channel.closed->load(), 1);
  EXPECT_FALSE(channel.HasInner());
  EXPECT_EQ(channel.NextStep(), std::nullopt);
}

}  // namespace
}  // namespace rabbitmq::detail
