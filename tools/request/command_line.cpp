#include "request/command_line.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "common/options.hpp"

namespace request {
namespace {

using tools::Option;
using tools::SplitOption;

using support::Fail;

// A day: long enough for any person waiting at a terminal.
constexpr double kMaxTimeoutSeconds = 86400;

std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (error != std::errc() || stop != end || !(seconds > 0) || seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  // At least a millisecond, so that a tiny timeout still waits a little.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

bool Known(std::string_view name) {
  return name == "--url" || name == "--queue" || name == "--body" || name == "--type" ||
         name == "--timeout";
}

}  // namespace

support::Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine command_line;
  bool have_url = false;
  bool have_queue = false;
  bool have_body = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Option option = SplitOption(args[i]);
    if (option.name == "-h" || option.name == "--help") {
      command_line.help = true;
      return command_line;
    }
    if (!Known(option.name)) {
      if (!option.name.starts_with('-')) {
        return Fail("unexpected argument " + std::to_string(i + 1));
      }
      return Fail("unknown option " + std::string(option.name));
    }
    if (!option.value) {
      if (i + 1 == args.size()) return Fail(std::string(option.name) + " needs a value");
      option.value = args[++i];
    }
    const std::string_view value = *option.value;
    if (option.name == "--url") {
      if (value.empty()) return Fail("--url must not be empty");
      command_line.url = value;
      have_url = true;
    } else if (option.name == "--queue") {
      if (value.empty()) return Fail("--queue must not be empty");
      command_line.queue = value;
      have_queue = true;
    } else if (option.name == "--body") {
      command_line.body = value;
      have_body = true;
    } else if (option.name == "--type") {
      command_line.type = value;
    } else {
      auto timeout = ParseTimeout(value);
      if (!timeout) {
        return Fail("--timeout needs a number of seconds above 0 and at most 86400, not \"" +
                    std::string(value) + "\"");
      }
      command_line.timeout = *timeout;
    }
  }
  if (!have_url) return Fail("--url is required");
  if (!have_queue) return Fail("--queue is required");
  if (!have_body) return Fail("--body is required");
  return command_line;
}

std::string Usage() {
  return "Usage: kelbix-request --url AMQP_URI --queue NAME --body TEXT [--type TYPE]\n"
         "                      [--timeout SECONDS]\n"
         "\n"
         "Asks the queue NAME as the cloud does: publishes TEXT to it on the default\n"
         "exchange with a reply queue of its own and a fresh correlation id, waits for\n"
         "the reply with that id and prints its body exactly as it came. Exit status 0\n"
         "on a reply, 1 when none came in time or anything failed, 2 for a bad\n"
         "command line.\n"
         "\n"
         "  --url AMQP_URI     broker, amqp://user:password@host:port/vhost (amqps://\n"
         "                     for TLS, verified against the system's trust store)\n"
         "  --queue NAME       the queue to ask, e.g. <KelbixId>-main\n"
         "  --body TEXT        the request, e.g. version; may be empty\n"
         "  --type TYPE        the request's type property, e.g. status (a printer's\n"
         "                     state instead of a print); none by default\n"
         "  --timeout SECONDS  how long to wait for everything (default 10)\n"
         "  -h, --help         print this help\n";
}

}  // namespace request
