#include <string>

#include "peripheral/peripheral.hpp"
#include "peripheral/printer_status.hpp"

namespace peripheral {

std::pair<std::string, support::Status> Peripheral::Action(
    const std::string& request, const kelbix::RequestIdentity& identity) const {
  // A drawer never prints, whatever CanPrint says.
  if (IsCashDrawer) {
    if (request == "open") return CashDrawerOpen(request);
    if (request == "status") return CashDrawerStatus(request);
    return {"", {}};
  }
  if (CanPrint) {
    return Print(request, {kelbix::JobUuid(GetQueue(), identity.key),
                           identity.redelivered && AskSpoolerOnRedelivery});
  }
  return {"", {}};
}

std::optional<std::string> Peripheral::PrinterStatus() const {
  if (IsCashDrawer || !CanPrint) return std::nullopt;
  return DescribePrinterStatus(ReadPrinterPort(VendorId, ProductId),
                               ReadSpoolerQueue(PrintQueueName()));
}

}  // namespace peripheral
