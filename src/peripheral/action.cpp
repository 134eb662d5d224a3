/*
 * Answers a queue request by the record's kind, as a drawer command or a print job, and joins port
 * and spooler state into a printer's status text.
 */
#include <string>

#include "peripheral/peripheral.hpp"
#include "peripheral/printer_status.hpp"

namespace peripheral {

std::pair<std::string, support::Status> Peripheral::Action(
    const std::string& request, const kelbix::RequestIdentity& identity) const {
  switch (Kind) {
    case PeripheralKind::kDrawer:
      if (request == "open") return CashDrawerOpen(request);
      if (request == "status") return CashDrawerStatus(request);
      break;
    case PeripheralKind::kPrinter:
      // The uuid is made from the queue name and the request's key; the spooler is asked first
      // only when both flags hold.
      return Print(request, {kelbix::JobUuid(GetQueue(), identity.key),
                             identity.redelivered && AskSpoolerOnRedelivery});
    case PeripheralKind::kNone:
      break;
  }
  // Reached for other drawer words, "Open" included, and for kNone.
  return {"", {}};
}

std::optional<std::string> Peripheral::PrinterStatus() const {
  if (!CanPrint()) return std::nullopt;
  const PrinterUnit unit{DevPath, Unit.BySerial() ? std::string_view(Unit.Serial) : ""};
  return describePrinterStatus(readPrinterPort(VendorId, ProductId, Sysfs, "/dev", unit),
                               readSpoolerQueue(SpoolerQueue()));
}

}  // namespace peripheral
