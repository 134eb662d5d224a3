#include "kelbix/config.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <variant>

#include "support/env_file.hpp"
#include "support/files.hpp"
#include "support/logger.hpp"
#include "support/parse_int.hpp"
#include "support/unique_fd.hpp"

namespace kelbix {
namespace {

using support::Fail;
using support::Result;
using support::Status;
using support::SystemError;
using support::UniqueFd;

constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

// Holds the same six keys as BuildContent writes. KELBIX_CORE_API_URL is in neither, yet
// ConfigFromEnvironment requires it, so its value has to reach the environment from elsewhere.
constexpr std::string_view kTemplate =
    "KELBIX_IDENTIFIER=\n"
    "KELBIX_ACTIVATION_CODE=\n"
    "KELBIX_KELBIX_ID=0\n"
    "KELBIX_CONNECTION_STRING=\n"
    "KELBIX_PERIPHERALS=\n"
    "KELBIX_TOKEN=\n";

// Blank text means no peripherals, not one blank key. Otherwise every comma separates and nothing
// is trimmed or dropped: "a, b" gives "a" and " b", and "a,,b" gives "a", "" and "b".
std::vector<std::string> SplitPeripherals(const std::string& value) {
  if (value.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return {};
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (std::size_t comma; (comma = value.find(',', start)) != std::string::npos;
       start = comma + 1) {
    keys.push_back(value.substr(start, comma - start));
  }
  // The piece after the last comma is kept even when empty, so "a," gives "a" and ""; a value
  // without commas arrives here whole.
  keys.push_back(value.substr(start));
  return keys;
}

using FieldRef = std::variant<std::string*, apispec::KelbixId*, std::vector<std::string>*>;

// Converts one variable's value into the field it feeds.
struct AssignField {
  const std::string& name;
  const std::string& value;

  Status operator()(std::string* field) const {
    *field = value;
    return {};
  }
  // On a failed parse the field keeps its old value, and the message carries both the variable
  // name and the rejected text.
  Status operator()(apispec::KelbixId* field) const {
    auto id = support::ParseInt64(value);
    if (!id) {
      return Fail("assigning " + name + " to KelbixId: converting '" + value +
                  "' to type apispec::KelbixId: " + id.error().message);
    }
    *field = *id;
    return {};
  }
  Status operator()(std::vector<std::string>* field) const {
    *field = SplitPeripherals(value);
    return {};
  }
};

std::string JoinPeripherals(const std::vector<std::string>& keys) {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) joined += ',';
    joined += keys[i];
  }
  return joined;
}

struct OpenedFile {
  UniqueFd fd;
  off_t size = 0;
};

// The mode matters only when `flags` has O_CREAT and the file is new. The size is taken from the
// open descriptor, not from the path, so it belongs to the very file that was opened.
Result<OpenedFile> OpenConfigFile(const std::filesystem::path& file, int flags) {
  auto fd = support::OpenRegularFile(file, flags, kOwnerReadWrite);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return SystemError("stat " + file.string(), errno);
  return OpenedFile{std::move(*fd), info.st_size};
}

Result<std::string> BuildContent(const std::string& deviceIdentifier,
                                 const std::string& activationCode, const std::string& kelbixId,
                                 const std::string& connectionString,
                                 const std::vector<std::string>& peripherals,
                                 const std::string& token) {
  std::string joined = JoinPeripherals(peripherals);
  // Splitting the joined text must give the list back. {"a,b"} would return as two keys and {""}
  // as an empty list, so both are refused; {"a", ""} becomes "a," and passes.
  if (SplitPeripherals(joined) != peripherals) {
    return Fail(
        "peripheral list cannot be stored in the configuration file: "
        "a key is blank or contains \",\"");
  }
  const support::envfile::Entries settings{
      {"KELBIX_IDENTIFIER", deviceIdentifier}, {"KELBIX_ACTIVATION_CODE", activationCode},
      {"KELBIX_KELBIX_ID", kelbixId},          {"KELBIX_CONNECTION_STRING", connectionString},
      {"KELBIX_PERIPHERALS", joined},          {"KELBIX_TOKEN", token},
  };
  std::string content;
  for (const auto& [key, value] : settings) {
    auto line = support::envfile::FormatLine(key, value);
    if (!line) return std::unexpected(line.error());
    content += *line;
  }
  // Judged as the reader will read it: the whole file, where each line comes
  // after the others, not each line alone.
  if (auto read_back = support::envfile::Parse(content); !read_back || *read_back != settings) {
    return Fail("configuration would not read back as written");
  }
  return content;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The table points into the local `config`, so it must not leave this call. An error discards the
// partly filled record: callers get all seven fields or none.
Result<Config> ConfigFromEnvironment(const EnvLookup& lookup) {
  Config config;
  // In the record's order: the first missing or unconvertible variable is the
  // one reported.
  const std::array<std::pair<std::string, FieldRef>, 7> fields{{
      {"KELBIX_CONNECTION_STRING", &config.ConnectionString},
      {"KELBIX_KELBIX_ID", &config.KelbixId},
      {"KELBIX_IDENTIFIER", &config.Identifier},
      {"KELBIX_ACTIVATION_CODE", &config.ActivationCode},
      {"KELBIX_PERIPHERALS", &config.Peripherals},
      {"KELBIX_TOKEN", &config.Token},
      {"KELBIX_CORE_API_URL", &config.CoreApiUrl},
  }};
  for (const auto& [name, field] : fields) {
    auto value = lookup(name);
    if (!value) return Fail("required key " + name + " missing value");
    if (auto assigned = std::visit(AssignField{name, *value}, field); !assigned) {
      return std::unexpected(assigned.error());
    }
  }
  return config;
}

Status CreateConfig(const std::filesystem::path& file) {
  auto fail = [](support::Error error) -> Status {
    support::log::Line(error);
    return std::unexpected(std::move(error));
  };
  auto opened = OpenConfigFile(file, O_RDWR | O_CREAT);
  if (!opened) return fail(opened.error());
  // Credentials live here: owner only, whatever the umask or an older
  // version left behind.
  ::fchmod(opened->fd.get(), kOwnerReadWrite);
  // Zero covers both a file just created by the open above and one that was already there but
  // empty.
  if (opened->size > 0) return {};
  // A torn template would make every later start fail; when it cannot be
  // written whole, the start fails now and the empty file gets it next time.
  if (auto written = support::ReplaceFileAtomically(file, kTemplate, kOwnerReadWrite); !written) {
    return fail({"write template of " + file.string() + ": " + written.error().message});
  }
  return {};
}

Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& kelbixId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const std::filesystem::path& file) {
  auto fail = [](support::Error error) -> Status {
    support::log::Line(error);
    return std::unexpected(std::move(error));
  };
  // Only an existing, writable file is replaced; this is never where it is created.
  if (auto existing = OpenConfigFile(file, O_RDWR); !existing) return fail(existing.error());
  // Rendered from the arguments alone, not merged with the old file: a line there beyond the six
  // settings does not survive the replacement.
  auto content = BuildContent(deviceIdentifier, activationCode, kelbixId, connectionString,
                              peripherals, token);
  if (!content) return fail(content.error());
  if (auto replaced = support::ReplaceFileAtomically(file, *content, kOwnerReadWrite); !replaced) {
    return fail(replaced.error());
  }
  return {};
}

}  // namespace kelbix
