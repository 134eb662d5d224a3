// The libFuzzer entry of one target; KELBIX_FUZZ_TARGET names it (set per
// program by fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelbix_fuzz::Entry entry = kelbix_fuzz::EntryOf(KELBIX_FUZZ_TARGET);
  return entry(data, size);
}
