// The activation flow: from a new box to one that is registered, attached to
// a store (broker connection string) and holds its API token. Every step is
// written to kelbix.conf at once, so a restart resumes where it stopped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "peripheral/peripheral.hpp"
#include "support/error.hpp"

namespace app {

// The receipt printer the activation slip goes to; empty (cannot print)
// until a printer is plugged in while the box is not attached.
extern peripheral::Peripheral lineprint;

// How the flow waits: SleepFor in the program, a recorder in tests that
// run the flow in milliseconds.
using WaitFunction = std::function<void(std::chrono::seconds)>;

// Sleeps on the calling thread.
void SleepFor(std::chrono::seconds pause);

// Takes the box through activation as far as the configuration, the cloud
// and lineprint allow. Waits (through `wait`) while the box is offline and
// while it waits for the back office to attach it.
void checkState(const WaitFunction& wait);

// Registers a new box and stores what the cloud answered. Fails when either
// step fails: a code that was not stored is of no use, as the box would not
// know it after a restart.
support::Result<std::string> activateKelbix();
// Polls every 10 seconds until the box is attached and the connection string
// is stored; a failed store is retried after the same pause as a poll. With
// `print_slip`, the activation slip is printed on lineprint before the first
// poll and, while that fails (the printer's spooler queue is made a moment
// after its add event), again before each poll until it goes through; a
// failure is logged the first time and whenever its text changes.
void awaitConnection(const WaitFunction& wait, bool print_slip = false);
// Fetches and stores the API token; fails when it could not be stored.
support::Status fetchToken();

}  // namespace app
