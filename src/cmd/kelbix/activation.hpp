// The activation flow: from a new box to one that is registered, attached to
// a store (broker connection string) and holds its API token. Every step is
// written to kelbix.conf at once, so a restart resumes where it stopped. The
// main thread takes the steps in passes, between device events: a step that
// fails (the cloud away, a reply that does not decode) is logged once per
// distinct failure and tried again after a pause, and nothing ends the
// process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cmd/kelbix/activation_state.hpp"
#include "peripheral/peripheral.hpp"
#include "support/error.hpp"
#include "support/failure_log.hpp"

namespace app {

struct Program;

using Pause = std::chrono::milliseconds;

// The pauses between passes: fixed in the program, short in tests.
struct ActivationPauses {
  Pause offline{std::chrono::seconds(3)};  // between connectivity checks while offline
  Pause poll{std::chrono::seconds(10)};    // between polls while the box waits to be attached
  Pause retry{std::chrono::seconds(10)};   // after a cloud call or a store that failed
};

// The activation's own state in a run: where it stands, the printer the slip
// goes to, and the failures it has logged.
struct ActivationFlow {
  ActivationState state;
  // The receipt printer the activation slip goes to; empty (cannot print)
  // until a printer is plugged in while the box is not attached.
  peripheral::Peripheral lineprint;
  // Which plug-in of that printer it is (plugInOf); empty when unknown.
  std::string plug_in;
  support::FailureLog register_failures;
  support::FailureLog slip_failures;
  support::FailureLog poll_failures;
  support::FailureLog token_failures;

  // A receipt printer was plugged in before the box was attached: its slip
  // is due, unless it came out for this plug-in before a restart.
  void PrinterPluggedIn(const peripheral::Peripheral& printer, std::string plug_in = {});
};

// One pass of the main thread: a connectivity check (only when something is
// due), then the activation as far as the configuration, the cloud and the
// plugged-in printer allow, the box's own queue once the box is attached,
// and the peripherals waiting to be registered and served. Gives the pause
// until the next pass, or none when nothing is due until a device event.
// Offline: "No internet connection" and the offline pause.
std::optional<Pause> checkState(Program& program);

// Runs a pass now and sets when the next one is due.
void runPass(Program& program);

// Registers a new box and stores what the cloud answered. Fails when either
// step fails: a code that was not stored is of no use, as the box would not
// know it after a restart.
support::Result<std::string> activateKelbix(Program& program);

// Fetches and stores the API token. Fails when the cloud cannot be asked or
// the token cannot be stored; an empty token is stored and is no failure.
support::Status fetchToken(Program& program);

}  // namespace app
