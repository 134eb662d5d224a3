/*
 * Writes fuzzed values to kelbix.conf and checks what comes back by two routes, the env file
 * parser and the record filled from its entries. One Workspace serves all runs in the process, so
 * a run starts from the file that earlier runs left. A refused write must leave that file byte for
 * byte as it was. An accepted one must read back as the same keys and values in the same order.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "kelbix/config.hpp"
#include "support/env_file.hpp"
#include "support/logger.hpp"

namespace kelbix_fuzz {
namespace {

// Caps the list in one run; input left after the sixteenth text is not used.
constexpr std::size_t kMaxPeripherals = 16;

class DiscardingSink final : public support::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// A private directory holding the kelbix.conf that every run rewrites; on
// tmpfs where there is one, as each write syncs the file and the directory.
class Workspace {
 public:
  Workspace() {
    const std::filesystem::path shm = "/dev/shm";
    std::filesystem::path parent =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    std::string dir = (parent / "kelbix-fuzz-config.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and dir
    // holds the real name only after the call.
    Require(::mkdtemp(dir.data()) != nullptr, "cannot make a working directory");
    dir_ = dir;
    file_ = dir_ / "kelbix.conf";
    // Must come before the first run, which reads this file as its "before" text.
    Require(kelbix::CreateConfig(file_).has_value(), "cannot create kelbix.conf");
    // Refused values are logged; thousands of lines a second say nothing here.
    support::log::SetSink(std::make_unique<DiscardingSink>());
  }
  ~Workspace() {
    // The error_code overload reports failure without throwing, which a destructor must not do. A
    // failed Require aborts and skips this, so the directory then stays on disk.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Nothing is escaped: {"a", "b"} and {"a,b"} both give "a,b", and an empty list gives "". That is
// why the record's list is compared item by item at the end as well.
std::string Join(const std::vector<std::string>& keys) {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) joined += (i > 0 ? "," : "") + keys[i];
  return joined;
}

}  // namespace

int FuzzConfigWrite(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  Input input(data, size);
  const std::string identifier = input.Text();
  const std::string activation_code = input.Text();
  const std::string kelbix_id = input.Text();
  const std::string connection_string = input.Text();
  const std::string token = input.Text();
  std::vector<std::string> peripherals;
  // Text() takes at least one byte from input that is not empty, so the loop ends even when the
  // texts it yields are empty.
  while (!input.Empty() && peripherals.size() < kMaxPeripherals)
    peripherals.push_back(input.Text());

  const std::string before = ReadWhole(workspace.file());
  auto written = kelbix::WriteConfig(identifier, activation_code, kelbix_id, connection_string,
                                     peripherals, token, workspace.file());
  const std::string after = ReadWhole(workspace.file());
  if (!written) {
    Require(after == before, "a refused write changed kelbix.conf");
    return 0;
  }

  auto entries = support::envfile::Parse(after);
  Require(entries.has_value(), "kelbix.conf as written cannot be read");
  const support::envfile::Entries expected = {
      {"KELBIX_IDENTIFIER", identifier},         {"KELBIX_ACTIVATION_CODE", activation_code},
      {"KELBIX_KELBIX_ID", kelbix_id},           {"KELBIX_CONNECTION_STRING", connection_string},
      {"KELBIX_PERIPHERALS", Join(peripherals)}, {"KELBIX_TOKEN", token},
  };
  Require(*entries == expected, "kelbix.conf reads back other keys or values than were written");

  // The record the agent fills from those values; the id is any text here,
  // so the record gets a valid one and the text was compared above.
  auto config = kelbix::ConfigFromEnvironment([&](const std::string& name) {
    if (name == "KELBIX_KELBIX_ID") return std::optional<std::string>("0");
    // Not among the keys written above, so it is answered here as set but empty, unlike other
    // unknown names, which get nullopt.
    if (name == "KELBIX_CORE_API_URL") return std::optional<std::string>("");
    for (const auto& [key, value] : *entries) {
      if (key == name) return std::optional<std::string>(value);
    }
    return std::optional<std::string>();
  });
  Require(config.has_value(), "kelbix.conf as written does not fill the record");
  Require(config->Identifier == identifier && config->ActivationCode == activation_code &&
              config->ConnectionString == connection_string && config->Token == token &&
              config->Peripherals == peripherals,
          "the record filled from kelbix.conf differs from what was written");
  return 0;
}

}  // namespace kelbix_fuzz
