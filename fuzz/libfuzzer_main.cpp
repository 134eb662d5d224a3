// The libFuzzer entry of one target; KELBIX_FUZZ_ENTRY names the target's
// function (set per program by fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kelbix_fuzz::KELBIX_FUZZ_ENTRY(data, size);
}
