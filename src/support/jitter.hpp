// Pauses drawn at random around their value. Boxes that lost the same broker
// at the same moment (a node's death, a cluster's restart) would otherwise
// redial, reopen and retry on the same tick, the whole fleet at once, for
// as long as the broker keeps refusing them.
#pragma once

#include <chrono>
#include <random>

namespace support {

// The generator a pause is drawn with. Each user (an engine, a service
// loop) keeps its own and draws on one thread: nothing is shared or locked.
using PauseRng = std::minstd_rand;

// Seeded from std::random_device: every process, and every generator in
// it, draws its own sequence.
PauseRng SeededPauseRng();

// `pause` drawn uniformly from [(1 - spread) pause, (1 + spread) pause], to
// the millisecond; `spread` is held to [0, 1]. A spread of 0, and a zero
// pause, give `pause` as it is without drawing.
std::chrono::milliseconds Jittered(std::chrono::milliseconds pause, PauseRng& rng,
                                   double spread = 0.5);

}  // namespace support
