// Remembers the last failure of a step that is retried, so that an outage of
// hours writes a line per distinct fault instead of one per attempt.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace support {

class FailureLog {
 public:
  // Whether `error` is worth a log line: the first failure, or one whose
  // text differs from the last.
  bool IsNew(const Error& error) {
    if (last_ == error.message) return false;
    last_ = error.message;
    return true;
  }
  // The step went through; a later failure is new again. Gives whether it
  // had failed since it last went through.
  bool Cleared() { return std::exchange(last_, std::nullopt).has_value(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace support
