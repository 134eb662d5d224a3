/*
 * Fills a record's identity, derives its names from it and registers it with the cloud. The
 * setters store ids, name and kind through setKind; the queue, spooler and configuration names are
 * built afresh from those fields and Suffix on each call. RegisterDevice sends the queue name, so
 * the identity must be set before it is called.
 */
#include "peripheral/peripheral.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>

#include "peripheral/sysfs.hpp"

namespace peripheral {

namespace {

constexpr std::size_t kIdLength = 4;

}  // namespace

// Undoes Key by position, as no separator stands between the ids: "0a1b0c2d-2" gives "0a1b" and
// "0c2d".
std::optional<UsbIds> ParseKey(std::string_view entry) {
  // Without this check a short entry would give a cut id, or make substr throw when under four
  // characters.
  if (entry.size() < 2 * kIdLength) return std::nullopt;
  return UsbIds{std::string(entry.substr(0, kIdLength)),
                std::string(entry.substr(kIdLength, kIdLength))};
}

std::string Peripheral::TypeIndicator() const {
  switch (Kind) {
    case PeripheralKind::kPrinter:
      return kReceiptPrinter;
    case PeripheralKind::kDrawer:
      return kCashDrawer;
    case PeripheralKind::kNone:
      break;
  }
  return "";
}

// Leaves Unit, Suffix, DevPath and DevName as they are. SetDeviceHID calls it only after its
// device is found, so a failure changes nothing.
void Peripheral::setKind(apispec::KelbixId kelbixId, const std::string& vendorId,
                         const std::string& productId, const std::string& name,
                         PeripheralKind kind) {
  KelbixId = kelbixId;
  VendorId = vendorId;
  ProductId = productId;
  Name = name;
  Kind = kind;
}

void Peripheral::SetDeviceLP(apispec::KelbixId kelbixId, const std::string& vendorId,
                             const std::string& productId, const std::string& name) {
  setKind(kelbixId, vendorId, productId, name, PeripheralKind::kPrinter);
}

// With KelbixId 7, ids "0a1b" and "0c2d" and suffix "2" this is "7-0a1b-0c2d-2".
std::string Peripheral::GetQueue() const {
  return std::to_string(KelbixId) + "-" + PrintQueueName();
}

std::string Peripheral::Key() const {
  return VendorId + ProductId + (Suffix.empty() ? "" : "-" + Suffix);
}

std::string Peripheral::PrintQueueName() const {
  return VendorId + "-" + ProductId + (Suffix.empty() ? "" : "-" + Suffix);
}

// An empty DevPath counts as plugged in, as nothing tells otherwise. The error_code overload does
// not throw: a failed check gives false.
bool Peripheral::PluggedIn() const {
  if (DevPath.empty()) return true;
  std::error_code error;
  return std::filesystem::exists(SysfsPath(Sysfs, DevPath), error);
}

std::string getPeripheralType(const std::string& typeIndicator) {
  static const std::array<std::pair<const char*, const char*>, 4> kTypes{{
      {"cash_drawer", "CASH_DRAWER"},
      {"barcode_printer", "BARCODE_PRINTER"},
      {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"},
  }};
  for (const auto& [indicator, type] : kTypes) {
    if (typeIndicator == indicator) return type;
  }
  return "unknown_type";
}

support::Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token) {
  // The token is captured by value because the client keeps this editor and runs it after
  // NewClient has returned.
  auto bearer = [token](const apispec::Context&, apispec::HttpRequest& request) -> support::Status {
    request.Header.Set("Authorization", "Bearer " + token);
    return {};
  };
  return apispec::NewClient(baseUrl, {apispec::WithRequestEditorFn(std::move(bearer))});
}

support::Result<apispec::KelbixPeripheralResponse> Peripheral::RegisterDevice(
    const kelbix::Config& config) const {
  // Only an activated box registers its peripherals; the caller decides what
  // a box without an identifier does.
  if (config.Identifier.empty()) return support::Fail("No device identifier found.");
  auto client = NewClient(config.CoreApiUrl, config.Token);
  if (!client) return std::unexpected(client.error());
  apispec::PostKelbixesPeripheralsJSONRequestBody body{GetQueue(), Name,
                                                       getPeripheralType(TypeIndicator())};
  auto reply = client->PostKelbixesPeripherals({}, config.KelbixId, body);
  if (!reply) return std::unexpected(reply.error());
  apispec::KelbixPeripheralResponse response;
  // Decoding comes before the status check, so a refusal whose body does not decode returns the
  // decoding error, not the HTTP status.
  if (auto decoded = apispec::DecodeKelbixPeripheralResponse(reply->Body, response); !decoded) {
    return std::unexpected(decoded.error());
  }
  // A refusal (a wrong token, say) must not count as registered, or the
  // peripheral would be remembered and never registered again.
  if (reply->StatusCode < 200 || reply->StatusCode > 299) {
    return support::Fail("peripheral registration refused: HTTP " +
                         std::to_string(reply->StatusCode));
  }
  return response;
}

}  // namespace peripheral
