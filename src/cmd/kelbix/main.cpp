#include <malloc.h>

#include "cmd/kelbix/app.hpp"

namespace {

// The agent runs two threads per served queue, nearly all idle. glibc would
// give most of them a malloc arena of their own, each holding on to the
// broker client's frame-sized buffers: one arena serves them all without
// contention worth the name. Blocks of 64 KiB and more (those buffers) are
// mapped on their own, so that only the pages in use are resident and a
// freed one goes back to the system.
void TuneMalloc() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  TuneMalloc();
  return app::Run(argc, argv);
}
