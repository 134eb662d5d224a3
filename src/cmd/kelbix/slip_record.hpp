// Which plug-in of the receipt printer the activation slip came out for,
// kept beside kelbix.conf so that a restart of the agent (whose start
// replays the printer's add event) does not print the same code again.
//
// A plug-in is told by the printer's device path and the moment udev first
// initialised the device (USEC_INITIALIZED): a replayed add event keeps
// both, while a printer unplugged and plugged in again, or a reboot, gives a
// new moment. The file holds a digest of the code and the plug-in, not the
// code itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace app {

inline const std::filesystem::path kSlipRecordFile = ".kelbix-slip";

// "<devpath> <usec initialised>", or empty when the event does not tell the
// moment (then every start is a new plug-in).
std::string plugInOf(std::string_view devpath, std::string_view usec_initialized);

// Whether the slip with `code` came out for `plug_in` (never for an empty one).
// A missing or unreadable record is "no".
bool slipPrintedFor(std::string_view code, std::string_view plug_in,
                    const std::filesystem::path& file = kSlipRecordFile);

// Records that it did, replacing the record of an earlier one. Nothing is
// written for an empty plug-in.
support::Status rememberSlip(std::string_view code, std::string_view plug_in,
                             const std::filesystem::path& file = kSlipRecordFile);

}  // namespace app
