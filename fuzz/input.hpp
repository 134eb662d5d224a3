// Helpers shared by the fuzz targets: several texts out of one input, and the
// check that turns a broken invariant into a crash libFuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelbix_fuzz {

// Reads texts one after another. A text ends at a backslash followed by any
// byte but another backslash ("\|" reads well in seed files); "\\" stands for
// one backslash. Every byte value can so appear in every text, and inputs
// stay readable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string Text();
  // Everything not read yet, unescaped.
  std::string_view Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Aborts with `what` on standard error when `holds` is false.
void Require(bool holds, std::string_view what);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kelbix_fuzz
