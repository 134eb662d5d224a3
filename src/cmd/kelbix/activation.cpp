#include "cmd/kelbix/activation.hpp"

#include <algorithm>

#include "cmd/kelbix/discovery.hpp"
#include "cmd/kelbix/predicates.hpp"
#include "cmd/kelbix/program.hpp"
#include "cmd/kelbix/slip_record.hpp"
#include "kelbix/cloud_calls.hpp"
#include "support/logger.hpp"

namespace app {
namespace {

namespace log = support::log;

// The store has logged why (WriteConfig's own message) when it fails.
support::Status StoreOrFail(Program& program, kelbix::Config next) {
  if (!program.store.Store(std::move(next))) {
    return support::Fail("configuration not stored in kelbix.conf");
  }
  return {};
}

void LogIfNew(support::FailureLog& failures, const support::Error& error) {
  if (failures.IsNew(error)) log::Line(error);
}

std::optional<Pause> Sooner(std::optional<Pause> a, std::optional<Pause> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The slip goes out before each poll until it has come out once: on the box
// the printer's spooler queue is made a moment after its add event.
void PrintSlip(Program& program) {
  auto& flow = program.activation;
  const std::string& code = program.config().ActivationCode;
  const auto record = program.directory() / kSlipRecordFile;
  if (slipPrintedFor(code, flow.plug_in, record)) {
    flow.state.SlipPrinted();
    log::Line(
        "The activation slip came out for this printer before the restart: not printed again");
    return;
  }
  auto printed = flow.lineprint.PrintActivationCode(code, flow.plug_in);
  if (!printed) {
    if (flow.slip_failures.IsNew(printed.error())) {
      log::Printf("%s: %s", "Failed to print the activation slip", printed.error());
    }
    return;
  }
  flow.state.SlipPrinted();
  if (flow.slip_failures.Cleared()) log::Line("Printed the activation slip");
  // Without the record a restart prints it again: more paper, nothing lost.
  if (auto remembered = rememberSlip(code, flow.plug_in, record); !remembered) {
    log::Printf("%s: %s", "The activation slip's record was not stored", remembered.error());
  }
}

// Asks whether the back office has attached the box and stores the
// connection string when it has. Gives the pause before the next try, or
// none when the flow can go on at once.
std::optional<Pause> PollConnection(Program& program) {
  auto& flow = program.activation;
  auto polled = kelbix::PollingConnectionString(program.config());
  if (!polled) {
    LogIfNew(flow.poll_failures, polled.error());
    return program.hooks.pauses.poll;
  }
  switch (polled->Outcome) {
    case kelbix::PollOutcome::kPending:
      flow.poll_failures.Cleared();
      flow.state.Pending();
      return program.hooks.pauses.poll;
    case kelbix::PollOutcome::kUnknownBox:
      if (!flow.state.Forgotten()) {
        LogIfNew(flow.poll_failures,
                 support::Error{"the cloud does not know this box (HTTP 404) right after its "
                                "registration; polling on"});
        return program.hooks.pauses.poll;
      }
      flow.poll_failures.Cleared();
      log::Line("The cloud does not know this box (HTTP 404): registering it anew");
      return std::nullopt;
    case kelbix::PollOutcome::kAttached:
      flow.poll_failures.Cleared();
      break;
  }
  kelbix::Config next = program.config();
  next.ConnectionString = polled->ConnectionString;
  // A failed write (full disk, read-only file) rarely heals at once: without
  // the pause the loop would poll the cloud and log as fast as it can.
  if (!program.store.Store(std::move(next))) return program.hooks.pauses.poll;
  flow.state.Attached();
  return std::nullopt;
}

// Takes the activation's steps until one has to wait. Gives the pause
// before the next pass, or none when nothing is due until a printer is
// plugged in.
std::optional<Pause> AdvanceActivation(Program& program) {
  auto& flow = program.activation;
  for (;;) {
    switch (flow.state.Next()) {
      case ActivationStep::kNone:
        return std::nullopt;
      case ActivationStep::kRegister:
        if (auto code = activateKelbix(program); !code) {
          LogIfNew(flow.register_failures, code.error());
          return program.hooks.pauses.retry;
        }
        flow.register_failures.Cleared();
        flow.state.Registered();
        break;
      case ActivationStep::kPoll:
        if (flow.state.SlipDue()) PrintSlip(program);
        if (auto pause = PollConnection(program)) return pause;
        break;
      case ActivationStep::kFetchToken:
        if (auto fetched = fetchToken(program); !fetched) {
          LogIfNew(flow.token_failures, fetched.error());
          return program.hooks.pauses.retry;
        }
        flow.token_failures.Cleared();
        // The cloud may answer without a token; it is asked again.
        if (!isAuthed(program.config())) return program.hooks.pauses.retry;
        flow.state.Authorised();
        break;
    }
  }
}

// Whether a pass has anything to do, so that a box with nothing left to do
// runs no connectivity check.
bool PassDue(const Program& program) {
  if (program.activation.state.Next() != ActivationStep::kNone) return true;
  return isActivated(program.config()) && isConnected(program.config()) &&
         (!program.services.MainQueueServed() || !program.pending.empty());
}

}  // namespace

void ActivationFlow::PrinterPluggedIn(const peripheral::Peripheral& printer,
                                      std::string plug_in_of_printer) {
  // The slip goes to the first printer while it is plugged in: a second one
  // plugged in meanwhile (a second unit beside it) must not take it over,
  // half printed. The first one plugged in again takes its new plug-in.
  if (lineprint.CanPrint() && lineprint.Key() != printer.Key() && lineprint.PluggedIn()) return;
  if (!state.PrinterPluggedIn()) return;
  lineprint = printer;
  plug_in = std::move(plug_in_of_printer);
}

std::optional<Pause> checkState(Program& program) {
  if (!PassDue(program)) return std::nullopt;
  if (!program.isOnline()) {
    log::Line("No internet connection");
    return program.hooks.pauses.offline;
  }
  auto pause = AdvanceActivation(program);
  if (isActivated(program.config()) && isConnected(program.config())) {
    program.services.addKelbix(program.config());
    pause = Sooner(pause, servePending(program));
  }
  return pause;
}

void runPass(Program& program) {
  const auto pause = checkState(program);
  program.next_pass.reset();
  if (pause) program.next_pass = std::chrono::steady_clock::now() + *pause;
}

support::Result<std::string> activateKelbix(Program& program) {
  auto registered = kelbix::RegisterKelbix(program.config());
  if (!registered) return std::unexpected(registered.error());
  if (registered->ActivationCode.empty()) return support::Fail("unable to fetch new auth token");
  kelbix::Config next = program.config();
  next.Identifier = registered->DeviceIdentifier;
  next.ActivationCode = registered->ActivationCode;
  next.KelbixId = registered->KelbixId;
  next.ConnectionString.clear();
  if (auto stored = StoreOrFail(program, std::move(next)); !stored) {
    return std::unexpected(stored.error());
  }
  return registered->ActivationCode;
}

support::Status fetchToken(Program& program) {
  auto token = kelbix::KelbixToken(program.config());
  if (!token) return std::unexpected(token.error());
  kelbix::Config next = program.config();
  next.Token = std::move(*token);
  return StoreOrFail(program, std::move(next));
}

}  // namespace app
