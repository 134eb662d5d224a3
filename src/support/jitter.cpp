#include "support/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace support {

PauseRng SeededPauseRng() { return PauseRng(std::random_device{}()); }

std::chrono::milliseconds Jittered(std::chrono::milliseconds pause, PauseRng& rng,
                                   double spread) {
  spread = std::clamp(spread, 0.0, 1.0);
  const auto width = static_cast<std::int64_t>(std::llround(static_cast<double>(pause.count()) * spread));
  if (width <= 0) return pause;
  std::uniform_int_distribution<std::int64_t> draw(pause.count() - width, pause.count() + width);
  return std::chrono::milliseconds(draw(rng));
}

}  // namespace support
