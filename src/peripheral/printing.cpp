#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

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

// The spool directory is world-writable and the agent runs as root: the file
// must be a new regular file of ours, so a planted link or file is never
// followed or reused. A name already taken (by a job in the same millisecond
// or by anything else) gets a suffix.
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
support::Status Submit(const std::string& queue, const std::string& path,
                       std::chrono::milliseconds timeout) {
  support::CommandOptions options;
  options.also_keep = {"CUPS_*"};
  options.time_limit = timeout;
  auto lpr = support::RunCommand("lpr", {"-P", queue, path}, options);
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

}  // namespace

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

std::pair<std::string, support::Status> Peripheral::Print(const std::string& payload) const {
  if (!CanPrint) return {"", support::Fail("unable to print to this peripheral")};
  const std::string queue = PrintQueueName();
  auto spool = CreateSpoolFile(SpoolDirectory);
  if (!spool) return {"ERROR", std::unexpected(spool.error())};
  // A receipt cut short is no success: a file that could not be written
  // whole never reaches the spooler.
  support::Status result = support::WriteAll(spool->fd.get(), payload, spool->path);
  if (result) result = Submit(queue, spool->path, PrintTimeout);
  spool->fd.reset();
  removeFile(spool->path);
  if (!result) return {"ERROR", result};
  return {"OK", {}};
}

support::Status Peripheral::SendCommand(std::string_view hex) const {
  if (auto bytes = support::DecodeHex(hex)) return Print(*bytes).second;
  return {};
}

support::Status Peripheral::Println(const std::string& text) const {
  if (auto printed = Print(text).second; !printed) return printed;
  return Feed(1);
}

support::Status Peripheral::InitPrint() const { return SendCommand("1B40"); }

support::Status Peripheral::Feed(int lines) const {
  return SendCommand("1B640" + std::to_string(lines));
}

support::Status Peripheral::SetFontSize(int size) const {
  return SendCommand(size == 2 ? "1D2120" : size == 3 ? "1D2130" : "1D2110");
}

support::Status Peripheral::CutPaper() const { return SendCommand("0A1B69"); }

support::Status Peripheral::PrintActivationCode(const std::string& code) const {
  const std::function<support::Status()> steps[] = {
      [&] { return InitPrint(); },
      [&] { return Feed(5); },
      [&] { return SetFontSize(1); },
      [&] { return Println("Aktiveringskode"); },
      [&] { return SetFontSize(3); },
      [&] { return Println(code); },
      [&] { return Feed(8); },
      [&] { return CutPaper(); },
  };
  for (const auto& step : steps) {
    if (auto printed = step(); !printed) return printed;
  }
  return {};
}

}  // namespace peripheral
