// Value types of the cloud core API shared by every package.
#pragma once

#include <cstdint>

namespace apispec {

// The box's identifier in the cloud; written in decimal wherever it forms a
// name, a path or a configuration value.
using KelbixId = std::int64_t;

}  // namespace apispec
