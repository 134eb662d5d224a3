#include "support/flags.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace support {
namespace {

constexpr std::array<std::string_view, 6> kTrueSpellings = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalseSpellings = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};

// Why parsing of one argument ended the whole parse.
struct Stop {
  FlagOutcome outcome;
  std::string complaint;  // empty for a help request
};

std::optional<bool> ParseBool(std::string_view text) {
  if (std::ranges::find(kTrueSpellings, text) != kTrueSpellings.end()) return true;
  if (std::ranges::find(kFalseSpellings, text) != kFalseSpellings.end()) return false;
  return std::nullopt;
}

// A lone "-" is an ordinary argument, like a file name meaning standard input.
bool IsFlag(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

std::string_view WithoutDashes(std::string_view arg) {
  arg.remove_prefix(1);
  if (arg.starts_with('-')) arg.remove_prefix(1);
  return arg;
}

BoolFlag* FindFlag(std::span<BoolFlag> flags, std::string_view name) {
  auto it = std::ranges::find(flags, name, &BoolFlag::name);
  return it == flags.end() ? nullptr : &*it;
}

std::string Usage(std::string_view program, std::span<const BoolFlag> flags) {
  std::string usage = "Usage of " + std::string(program) + ":\n";
  for (const BoolFlag& flag : flags) usage += "  -" + flag.name + "\t" + flag.usage + "\n";
  return usage;
}

Stop Complaint(std::string text) { return {FlagOutcome::kError, std::move(text) + "\n"}; }

std::optional<Stop> ApplyFlag(std::string_view arg, std::span<BoolFlag> flags) {
  std::string_view name = WithoutDashes(arg);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Complaint("bad flag syntax: " + std::string(arg));
  }
  std::optional<std::string_view> value;
  if (auto equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  BoolFlag* flag = FindFlag(flags, name);
  if (flag == nullptr) {
    if (name == "h" || name == "help") return Stop{FlagOutcome::kHelp, ""};
    return Complaint("flag provided but not defined: -" + std::string(name));
  }
  if (!value) {
    flag->value = true;
    return std::nullopt;
  }
  std::optional<bool> parsed = ParseBool(*value);
  if (!parsed) {
    return Complaint("invalid boolean value \"" + std::string(*value) + "\" for -" +
                     std::string(name) + ": parse error");
  }
  flag->value = *parsed;
  return std::nullopt;
}

}  // namespace

FlagParse ParseFlags(std::string_view program, std::span<const std::string> args,
                     std::span<BoolFlag> flags) {
  FlagParse parse;
  size_t next = 0;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (!IsFlag(arg)) break;
    if (arg == "--") {
      ++next;
      break;
    }
    if (std::optional<Stop> stop = ApplyFlag(arg, flags)) {
      parse.outcome = stop->outcome;
      parse.diagnostics = stop->complaint + Usage(program, flags);
      return parse;
    }
  }
  parse.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parse;
}

}  // namespace support
