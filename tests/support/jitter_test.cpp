#include "support/jitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::vector<milliseconds> Draws(PauseRng& rng, milliseconds pause, int count, double spread = 0.5) {
  std::vector<milliseconds> drawn;
  for (int i = 0; i < count; ++i) drawn.push_back(Jittered(pause, rng, spread));
  return drawn;
}

// Every draw falls within half the pause either side, and over many draws
// both ends of that range are reached: a fleet spreads over the whole of it.
TEST(JitterTest, PausesSpreadOverHalfTheirValueEitherSide) {
  struct Case {
    milliseconds pause;
    milliseconds low;
    milliseconds high;
  };
  const Case cases[] = {
      {5s, 2500ms, 7500ms},
      {2s, 1000ms, 3000ms},
      {300ms, 150ms, 450ms},
      {1ms, 0ms, 2ms},
  };
  PauseRng rng = SeededPauseRng();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pause.count()) + " ms");
    const auto drawn = Draws(rng, c.pause, 2000);
    const auto [low, high] = std::ranges::minmax(drawn);
    EXPECT_GE(low, c.low);
    EXPECT_LE(high, c.high);
    // Within a tenth of the range of each end: a draw stuck at the pause,
    // or on one side of it, fails here.
    const auto tenth = (c.high - c.low) / 10;
    EXPECT_LE(low, c.low + tenth);
    EXPECT_GE(high, c.high - tenth);
  }
}

TEST(JitterTest, NothingToSpreadGivesThePauseAsItIs) {
  PauseRng rng = SeededPauseRng();
  for (const auto drawn : Draws(rng, 0ms, 100)) EXPECT_EQ(drawn, 0ms) << "a zero pause";
  for (const auto drawn : Draws(rng, 5s, 100, 0.0)) EXPECT_EQ(drawn, 5s) << "a spread of 0";
  for (const auto drawn : Draws(rng, 5s, 100, -1.0)) EXPECT_EQ(drawn, 5s) << "held to 0";
  for (const auto drawn : Draws(rng, 5s, 100, 3.0)) {
    EXPECT_GE(drawn, 0ms) << "held to 1";
    EXPECT_LE(drawn, 10s) << "held to 1";
  }
}

// Two boxes that lost their broker at the same moment draw different pauses;
// a generator seeded by hand (a test's seam) draws the same ones every time.
TEST(JitterTest, EachGeneratorDrawsItsOwnSequence) {
  PauseRng first = SeededPauseRng();
  PauseRng second = SeededPauseRng();
  EXPECT_NE(Draws(first, 5s, 16), Draws(second, 5s, 16));

  PauseRng fixed(42);
  PauseRng same(42);
  EXPECT_EQ(Draws(fixed, 5s, 16), Draws(same, 5s, 16));
}

}  // namespace
}  // namespace support
