// One device attached to the box: a receipt printer reached through the
// print spooler, or a cash drawer attached as a USB HID device. A record is
// filled once, registered with the cloud, remembered in the configuration
// and then served, read-only, for the rest of the process's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "apispec/client.hpp"
#include "apispec/types.hpp"
#include "kelbix/config.hpp"
#include "kelbix/job_uuid.hpp"
#include "peripheral/unit.hpp"
#include "support/error.hpp"

namespace peripheral {

// What HID enumeration tells about a device.
struct HidDeviceInfo {
  std::string Path;
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t ReleaseNumber = 0;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string Product;
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  int InterfaceNumber = 0;
};

class HidAccess;
// The system's HID access (hidapi, hidapi_access.cpp): the one a record
// reaches its drawer through unless it is given another.
HidAccess& SystemHidAccess();

// Where printers' spool files are made unless a record names another place.
inline constexpr const char* kSpoolDirectory = "/tmp";

// How long a print job may take to reach the spooler unless the deployment
// sets another time (KELBIX_PRINT_TIMEOUT). A working spooler takes well
// under a second, a slow one a few; this is for one that hangs.
inline constexpr std::chrono::seconds kPrintTimeout{60};
inline constexpr std::chrono::seconds kMaxPrintTimeout{3600};
inline constexpr const char* kPrintTimeoutVariable = "KELBIX_PRINT_TIMEOUT";

// KELBIX_PRINT_TIMEOUT: whole seconds, 1 to kMaxPrintTimeout, in the
// configuration's integer forms; kPrintTimeout when unset. Any other value
// is an error that quotes it.
support::Result<std::chrono::seconds> PrintTimeoutSetting(
    const kelbix::EnvLookup& lookup = kelbix::ProcessEnv);

// A print job's name at the spooler (its job-uuid, kelbix::JobUuid; none:
// the spooler names it) and whether the spooler is asked first whether it
// has a job of that name already (then nothing is printed).
struct SpoolerJob {
  std::string uuid;
  bool ask_first = false;
};

// The activation slip's bytes: ESC @, ESC d 5, GS ! 0x10, "Aktiveringskode",
// ESC d 1, GS ! 0x30, the code, ESC d 1, ESC d 8, LF ESC i. The same bytes,
// in the same order, as the commands below print one job each.
std::string ActivationSlip(const std::string& code);

// The slip's job-uuid: the code and the plug-in of the printer it comes out
// for (the slip record's words, cmd/kelbix/slip_record.hpp); empty for an
// empty plug-in, which is a new one at every start.
std::string ActivationSlipUuid(std::string_view code, std::string_view plug_in);

inline constexpr const char* kReceiptPrinter = "receipt_printer";
inline constexpr const char* kCashDrawer = "cash_drawer";

// What a record serves: a receipt printer, a cash drawer, or nothing (a
// record not made one or the other, which prints nothing and answers every
// request empty).
enum class PeripheralKind { kNone, kPrinter, kDrawer };

// The vendor and product ids of a device, four hexadecimal digits each as
// the device event gives them.
struct UsbIds {
  std::string VendorId;
  std::string ProductId;
};

// The ids of a configuration list entry (Peripheral::Key): its first four
// characters and the four after them, taken as they are (hexadecimal or
// not); what follows the eighth is not read. Nothing for an entry shorter
// than eight characters.
std::optional<UsbIds> ParseKey(std::string_view entry);

struct Peripheral {
  PeripheralKind Kind = PeripheralKind::kNone;
  HidDeviceInfo Device;  // drawers only
  apispec::KelbixId KelbixId = 0;
  std::string VendorId;   // four hex digits, as the device event gives them
  std::string ProductId;  // four hex digits, as the device event gives them
  std::string Name;
  std::string Destination;
  std::string DevName;
  // Which unit of the model the record is (unit.hpp): what it told of
  // itself, the suffix of the names it holds (empty: the model's plain
  // names), and its device's sysfs path as its last event gave it (empty for
  // a remembered unit whose event has not come yet). A printer's status
  // reads that device's port; a drawer of a named unit is opened at
  // DevName only.
  UnitIdentity Unit;
  std::string Suffix;
  std::string DevPath;
  std::filesystem::path Sysfs = "/sys";
  // How the record reaches its device: a drawer through this HID access, a
  // printer's spool files in this directory, each handed to the spooler
  // within PrintTimeout. Tests hand in a fake, a directory of their own and
  // a short time.
  HidAccess* Hid = &SystemHidAccess();
  std::string SpoolDirectory = kSpoolDirectory;
  std::chrono::milliseconds PrintTimeout = kPrintTimeout;
  // Whether a request delivered again is looked for at the spooler before
  // it is printed (Action). Off only to measure what the question costs.
  bool AskSpoolerOnRedelivery = true;

  // The kind's texts: kReceiptPrinter, kCashDrawer, or empty for no kind
  // (the cloud's type, getPeripheralType, is made from it when registering).
  std::string TypeIndicator() const;
  bool CanPrint() const { return Kind == PeripheralKind::kPrinter; }
  bool IsCashDrawer() const { return Kind == PeripheralKind::kDrawer; }

  // Makes the record a receipt printer.
  void SetDeviceLP(apispec::KelbixId kelbixId, const std::string& vendorId,
                   const std::string& productId, const std::string& name);
  // Makes the record a cash drawer, keeping the description of the HID
  // device with these ids (the first one Hid finds; for a record that names
  // its Unit, the one at `devName`, its node). Fails, the record untouched,
  // on ids that do not parse or when no such device is attached.
  support::Status SetDeviceHID(apispec::KelbixId kelbixId, const std::string& vendorId,
                               const std::string& productId, const std::string& name,
                               const std::string& devName);

  // "<KelbixId>-<VendorId>-<ProductId>": the cloud's identifier of the
  // peripheral and the name of its request queue.
  std::string GetQueue() const;
  // "<VendorId><ProductId>": its entry in the configuration's list.
  std::string Key() const;
  // "<VendorId>-<ProductId>": the spooler queue of a printer.
  std::string PrintQueueName() const;
  // Each of the three ends in "-<Suffix>" for a further unit of the model.

  // Whether the record's device is there: false only when the sysfs path of
  // its last event (DevPath) is known and gone.
  bool PluggedIn() const;

  // The spooler queue the printer's unit is printed through: the queue of
  // the model whose description (SpoolerTag) is this unit's, as the box's
  // queue helper made it; PrintQueueName() when none is (or the record
  // names no unit, or the spooler cannot be asked).
  std::string SpoolerQueue() const;

  // Prints `payload` byte for byte through the spooler queue named
  // SpoolerQueue(): "OK", or "ERROR" with the error; an empty reply and an
  // error when the record cannot print. A printer that is not PluggedIn()
  // gets nothing: "ERROR" at once, rather than "OK" for a receipt that would
  // wait in the spooler for the printer to come back. A submission still running at
  // PrintTimeout is ended (logged) and answered "ERROR".
  // The job gets `job.uuid`. With `job.ask_first`, a queue that has a job
  // of that uuid already, in any state, with its document, prints nothing
  // and answers "OK" (logged); a spooler that cannot be asked is logged and
  // the payload printed.
  std::pair<std::string, support::Status> Print(const std::string& payload,
                                                const SpoolerJob& job = {}) const;
  // Print, then a line feed command (ESC d 1).
  support::Status Println(const std::string& text) const;
  // ESC/POS commands, one print job each, giving the job's outcome.
  support::Status InitPrint() const;            // ESC @
  support::Status Feed(int lines) const;        // ESC d n, n of one digit
  support::Status SetFontSize(int size) const;  // GS ! n: width x2, x3 (size 2) or x4 (size 3)
  support::Status CutPaper() const;             // LF, ESC i
  // The activation slip: heading and code (ActivationSlip), one job named
  // ActivationSlipUuid(code, plug_in). For a known plug-in the spooler is
  // asked first, so that a slip submitted just before the agent was killed
  // (before its record was written) is not printed again; a failure is
  // returned, and the caller prints the slip again, whole, once the
  // printer's spooler queue is there.
  support::Status PrintActivationCode(const std::string& code, std::string_view plug_in = {}) const;

  // Drawer requests; the request text is not used. Each finds and opens the
  // drawer afresh and closes it again. Open writes the open command: "OK".
  // Status reads the drawer's state byte: "open" or "closed", or an empty
  // reply and "unknown status". Failures give an empty reply and the error.
  std::pair<std::string, support::Status> CashDrawerOpen(const std::string& request) const;
  std::pair<std::string, support::Status> CashDrawerStatus(const std::string& request) const;

  // A printer's status reply: its port status and its spooler queue's state
  // and jobs, as one line of JSON (printer_status.hpp). Never prints.
  // Nothing for a record that Action does not print with (a drawer).
  std::optional<std::string> PrinterStatus() const;

  // Answers one request of the peripheral's queue: a drawer takes exactly
  // "open" and "status", a printer prints the whole request, anything else
  // gets an empty reply and no error. A printer's job is named
  // JobUuid(GetQueue(), identity.key); a redelivered request is looked for
  // at the spooler first (AskSpoolerOnRedelivery): its first delivery may
  // have been submitted just before the agent was killed, before the
  // journal could say so.
  std::pair<std::string, support::Status> Action(
      const std::string& request, const kelbix::RequestIdentity& identity = {}) const;

  // Registers the peripheral with the cloud, with the box's token. A box
  // without a device identifier ("No device identifier found.") and a reply
  // that is not a success (status outside 2xx) are errors too.
  support::Result<apispec::KelbixPeripheralResponse> RegisterDevice(
      const kelbix::Config& config) const;

 private:
  // Sets the ids, the name and the kind.
  void setKind(apispec::KelbixId kelbixId, const std::string& vendorId,
               const std::string& productId, const std::string& name, PeripheralKind kind);
  // Decodes the hexadecimal command text and prints its bytes; text that
  // does not decode sends nothing.
  support::Status sendCommand(std::string_view hex) const;
};

// The description of the HID device of `hid` with these ids (each four
// hexadecimal digits at most) at `path` (its node, as hidraw devices are
// reached; the first one enumerated when `path` is empty), or "can't find
// hid. vendor id: <id>".
support::Result<HidDeviceInfo> FindDeviceInfo(HidAccess& hid, const std::string& vendorId,
                                              const std::string& productId,
                                              const std::string& path = {});

// The output report that opens a drawer, as set at build time.
std::span<const std::uint8_t> DrawerOpenCommand();

// Whether the spooler queue `queue` has a job with this job-uuid, in any
// state, whose document reached the spooler (a job whose document never
// came printed nothing); a queue it does not have has none. Asked with one
// IPP Get-Jobs (which-jobs all), with the status request's short timeouts;
// an error when the spooler cannot be asked or refuses.
support::Result<bool> SpoolerHasJob(const std::string& queue, const std::string& uuid);

// Which unit the spooler queue `name` was made for: the one its description
// (SpoolerTag) names, else, for a queue on the spooler's own USB address
// with a serial number (one made before units were told apart), a unit with
// that serial and no port. Nothing when the queue names no unit, is not
// there, or the spooler cannot be asked.
std::optional<UnitOwner> SpoolerQueueOwner(const std::string& name);

// Removes a spool file; a failure is logged in two records.
void removeFile(const std::string& fileName);

// The cloud's type for a TypeIndicator; "unknown_type" for anything unknown.
std::string getPeripheralType(const std::string& typeIndicator);

// A cloud API client that sends `token` as a bearer token on every request.
support::Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token);

}  // namespace peripheral
