#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "peripheral/peripheral.hpp"
#include "support/hex.hpp"
#include "support/io.hpp"
#include "support/logger.hpp"
#include "support/parse_int.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace peripheral {
namespace {

using support::UniqueFd;

constexpr int kMaxSpoolAttempts = 100;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct SpoolFile {
  std::string path;
  UniqueFd fd;
};

// The spool directory may be world-writable (/tmp by default; the unit gives
// the agent, user kelbix, a private one): a link planted at the next name
// would have the agent write the receipt into a file of its own, kelbix.conf
// say. The file must be a new regular file of ours, so a planted link or
// file is never followed or reused. A name already taken (by a job in the
// same millisecond or by anything else) gets a suffix.
support::Result<SpoolFile> CreateSpoolFile(const std::string& directory) {
  const std::string base = directory + "/" + std::to_string(NowMillis());
  int error = 0;
  for (int attempt = 0; attempt < kMaxSpoolAttempts; ++attempt) {
    std::string path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return SpoolFile{std::move(path), std::move(fd)};
    error = errno;
    if (error != EEXIST) return support::SystemError("open " + path, error);
  }
  return support::SystemError("open " + base, error);
}

// Whole seconds for the texts; a limit below one second is a test's.
std::string SecondsText(std::chrono::milliseconds time) {
  const auto seconds = std::chrono::duration<double>(time).count();
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The spooler's client finds its server through CUPS_SERVER and reads its
// other settings from CUPS_*; nothing else of the agent's environment is
// its business. lpr has no time limit of its own: a spooler that takes the
// connection and never answers would hold the printer's queue, status
// requests included, for good.
// The spooler keeps a job-uuid given as an option (CUPS 2.4) and tells it
// with the job's state for as long as it keeps the job's history.
support::Status Submit(const std::string& queue, const std::string& path, const std::string& uuid,
                       std::chrono::milliseconds timeout) {
  support::CommandOptions options;
  options.also_keep = {"CUPS_*"};
  options.time_limit = timeout;
  std::vector<std::string> args = {"-P", queue};
  if (!uuid.empty()) args.insert(args.end(), {"-o", "job-uuid=" + uuid});
  args.push_back(path);
  auto lpr = support::RunCommand("lpr", args, options);
  if (!lpr) return std::unexpected(lpr.error());
  if (lpr->timed_out) {
    auto error = support::Fail("lpr: no answer from the spooler within " + SecondsText(timeout));
    support::log::Printf("Print to %s given up: %s", queue, error.error());
    return error;
  }
  if (lpr->exit_status != 0) {
    return support::Fail(lpr->exit_status < 0
                             ? "lpr: killed by a signal"
                             : "lpr: exit status " + std::to_string(lpr->exit_status));
  }
  return {};
}

// Whether `job` was submitted before: then it is not printed again. A
// spooler that cannot be asked is no reason to lose a receipt.
bool SubmittedBefore(const std::string& queue, const SpoolerJob& job) {
  if (!job.ask_first || job.uuid.empty()) return false;
  auto found = SpoolerHasJob(queue, job.uuid);
  if (!found) {
    support::log::Printf("Print to %s: the spooler could not be asked for job %s, printing: %s",
                         queue, job.uuid, found.error());
    return false;
  }
  if (*found) {
    support::log::Printf("Print to %s not repeated: the spooler has job %s already", queue,
                         job.uuid);
  }
  return *found;
}

// The bytes of a command given in hexadecimal; none for text that does not
// decode (a feed of two digits).
std::string Command(std::string_view hex) { return support::DecodeHex(hex).value_or(""); }

std::string FeedCommand(int lines) { return "1B640" + std::to_string(lines); }
std::string FontSizeCommand(int size) {
  return size == 2 ? "1D2120" : size == 3 ? "1D2130" : "1D2110";
}
constexpr const char* kInitCommand = "1B40";
constexpr const char* kCutCommand = "0A1B69";
constexpr std::string_view kSlipScope = "activation slip";

}  // namespace

std::string ActivationSlip(const std::string& code) {
  const auto line = [](const std::string& text) { return text + Command(FeedCommand(1)); };
  return Command(kInitCommand) + Command(FeedCommand(5)) + Command(FontSizeCommand(1)) +
         line("Aktiveringskode") + Command(FontSizeCommand(3)) + line(code) +
         Command(FeedCommand(8)) + Command(kCutCommand);
}

std::string ActivationSlipUuid(std::string_view code, std::string_view plug_in) {
  if (plug_in.empty()) return {};
  std::string slip(code);
  slip += '\n';
  slip += plug_in;
  return kelbix::JobUuid(kSlipScope, slip);
}

support::Result<std::chrono::seconds> PrintTimeoutSetting(const kelbix::EnvLookup& lookup) {
  const auto value = lookup(kPrintTimeoutVariable);
  if (!value) return kPrintTimeout;
  // The integer forms of every other number in the configuration, and its
  // way with a value that cannot be used: the start ends, naming it.
  const std::string name = kPrintTimeoutVariable;
  auto seconds = support::ParseInt64(*value);
  if (!seconds) {
    return support::Fail("assigning " + name + " to seconds: converting '" + *value +
                         "': " + seconds.error().message);
  }
  if (*seconds < 1 || *seconds > kMaxPrintTimeout.count()) {
    return support::Fail("assigning " + name + " to seconds: '" + *value + "' is not from 1 to " +
                         std::to_string(kMaxPrintTimeout.count()));
  }
  return std::chrono::seconds(*seconds);
}

void removeFile(const std::string& fileName) {
  if (::unlink(fileName.c_str()) != 0) {
    auto error = support::SystemError("remove " + fileName, errno);
    support::log::Line("unable to remove tmp print file");
    support::log::Line(error.error());
  }
}

std::pair<std::string, support::Status> Peripheral::Print(const std::string& payload,
                                                          const SpoolerJob& job) const {
  if (!CanPrint()) return {"", support::Fail("unable to print to this peripheral")};
  if (!PluggedIn()) {
    return {"ERROR", support::Fail("printer " + PrintQueueName() +
                                   " is unplugged: the receipt is not sent to the spooler")};
  }
  const std::string queue = SpoolerQueue();
  if (SubmittedBefore(queue, job)) return {"OK", {}};
  auto spool = CreateSpoolFile(SpoolDirectory);
  if (!spool) return {"ERROR", std::unexpected(spool.error())};
  // A receipt cut short is no success: a file that could not be written
  // whole never reaches the spooler.
  support::Status result = support::WriteAll(spool->fd.get(), payload, spool->path);
  if (result) result = Submit(queue, spool->path, job.uuid, PrintTimeout);
  spool->fd.reset();
  removeFile(spool->path);
  if (!result) return {"ERROR", result};
  return {"OK", {}};
}

support::Status Peripheral::sendCommand(std::string_view hex) const {
  if (auto bytes = support::DecodeHex(hex)) return Print(*bytes).second;
  return {};
}

support::Status Peripheral::Println(const std::string& text) const {
  if (auto printed = Print(text).second; !printed) return printed;
  return Feed(1);
}

support::Status Peripheral::InitPrint() const { return sendCommand(kInitCommand); }

support::Status Peripheral::Feed(int lines) const { return sendCommand(FeedCommand(lines)); }

support::Status Peripheral::SetFontSize(int size) const {
  return sendCommand(FontSizeCommand(size));
}

support::Status Peripheral::CutPaper() const { return sendCommand(kCutCommand); }

// One job: through the USB backend each job costs seconds, and a slip cut
// short between jobs came out in part and then again whole.
support::Status Peripheral::PrintActivationCode(const std::string& code,
                                                std::string_view plug_in) const {
  const std::string uuid = ActivationSlipUuid(code, plug_in);
  return Print(ActivationSlip(code), {uuid, !uuid.empty()}).second;
}

}  // namespace peripheral
