// Value types of the cloud core API shared by every package.
#pragma once

#include <cstdint>
#include <string>

namespace apispec {

// The box's identifier in the cloud; written in decimal wherever it forms a
// name, a path or a configuration value.
using KelbixId = std::int64_t;

// Texts of the API. The cloud knows fixed lists of values for them, but the
// box never compares a value with those lists: a value the cloud adds later
// must pass through unchanged.

// "CASH_DRAWER", "RECEIPT_PRINTER", "REGULAR_PRINTER", "BARCODE_PRINTER".
using KelbixPeripheralTypeENUM = std::string;
// "PAPERJAM", "BONG_OUT_OF_PAPER", "A4_OUT_OF_PAPER", "NO_REPLY_FROM_DEVICE".
using KelbixPeripheralErrorENUM = std::string;
// "AVAILABLE", "UNAVAILABLE", "ERROR", "DISABLED".
using KelbixPeripheralStatusENUM = std::string;

}  // namespace apispec
