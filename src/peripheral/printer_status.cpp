#include "peripheral/printer_status.hpp"

#include <nlohmann/json.hpp>

namespace peripheral {
namespace {

using Source = PortReading::Source;
using SpoolerState = SpoolerReading::State;

struct Verdict {
  const char* state;
  std::optional<bool> online;
};

// Whether the spooler would take no print at all: it has no queue for the
// printer, or it could not be asked (down, or not answering in time), and
// then every print is answered "ERROR".
bool SpoolerRefusesPrints(const SpoolerReading& spooler) {
  return spooler.state == SpoolerState::kMissing || spooler.state == SpoolerState::kUnreachable;
}

// The spooler's word when the printer itself cannot be asked.
Verdict FromSpooler(const SpoolerReading& spooler, const char* otherwise) {
  if (spooler.state == SpoolerState::kProcessing) return {"busy", std::nullopt};
  if (spooler.state == SpoolerState::kStopped || SpoolerRefusesPrints(spooler)) {
    return {"error", std::nullopt};
  }
  return {otherwise, std::nullopt};
}

Verdict Decide(const PortReading& port, const SpoolerReading& spooler) {
  switch (port.source) {
    case Source::kUnplugged:
      return {"unplugged", false};
    case Source::kHeld:
      // The backend has it while it prints and for a few seconds after.
      return FromSpooler(spooler, "busy");
    case Source::kUnknown:
      return FromSpooler(spooler, "unknown");
    case Source::kPort:
      break;
  }
  // A printer out of paper usually reports an error and may deselect
  // itself as well: the paper is the cause to tell.
  if ((port.status & kPortPaperEmpty) != 0) return {"paper-out", false};
  if ((port.status & kPortSelected) == 0) return {"offline", false};
  if ((port.status & kPortNoError) == 0) return {"error", false};
  if (port.cover_open.value_or(false)) return {"error", false};
  // The printer is fine; a stopped queue, a missing one or a spooler that
  // cannot be asked still prints nothing.
  if (spooler.state == SpoolerState::kStopped || SpoolerRefusesPrints(spooler)) {
    return {"error", true};
  }
  if (spooler.state == SpoolerState::kProcessing) return {"busy", true};
  return {"ready", true};
}

const char* SpoolerName(SpoolerState state) {
  switch (state) {
    case SpoolerState::kIdle:
      return "idle";
    case SpoolerState::kProcessing:
      return "processing";
    case SpoolerState::kStopped:
      return "stopped";
    case SpoolerState::kMissing:
      return "missing";
    case SpoolerState::kUnreachable:
      break;
  }
  return nullptr;
}

template <class T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string describePrinterStatus(const PortReading& port, const SpoolerReading& spooler) {
  const Verdict verdict = Decide(port, spooler);
  nlohmann::ordered_json reply;
  reply["state"] = verdict.state;
  reply["online"] = OrNull(verdict.online);
  reply["jobs"] = OrNull(spooler.jobs);
  const char* spooler_name = SpoolerName(spooler.state);
  reply["spooler"] = spooler_name ? nlohmann::ordered_json(spooler_name) : nullptr;
  if (port.source == Source::kPort) {
    if (port.cover_open) reply["cover_open"] = *port.cover_open;
    if (port.paper_near_end) reply["paper_near_end"] = *port.paper_near_end;
  }
  return reply.dump();
}

}  // namespace peripheral
