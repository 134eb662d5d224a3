#include "cmd/kelbix/slip_record.hpp"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/io.hpp"

namespace app {
namespace {

std::string RecordLine(std::string_view code, std::string_view plug_in) {
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  using support::Fnv1a;
  const auto digest = Fnv1a(plug_in, Fnv1a("\n", Fnv1a(code)));
  char line[32];
  std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(digest));
  return line;
}

}  // namespace

std::string plugInOf(std::string_view devpath, std::string_view usec_initialized) {
  if (usec_initialized.empty()) return {};
  return std::string(devpath) + " " + std::string(usec_initialized);
}

bool slipPrintedFor(std::string_view code, std::string_view plug_in,
                    const std::filesystem::path& file) {
  if (plug_in.empty()) return false;
  auto fd = support::OpenRegularFile(file, O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  std::string content;
  if (!support::ReadAll(fd->get(), content, file.string(), 64)) return false;
  return content == RecordLine(code, plug_in);
}

support::Status rememberSlip(std::string_view code, std::string_view plug_in,
                             const std::filesystem::path& file) {
  if (plug_in.empty()) return {};
  auto replaced = support::ReplaceFileAtomically(file, RecordLine(code, plug_in));
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

}  // namespace app
