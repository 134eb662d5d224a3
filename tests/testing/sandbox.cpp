/*
 * Turns one line of text into a checked SandboxCommand, and starts and drives the services such
 * commands act on. Start brings them up one after another inside a Sandbox that owns them, so a
 * failure partway returns the error and destroys what was already made. Describe and Execute reach
 * the services through those owning pointers and so need a Sandbox that Start returned. Execute
 * passes a plug to the udev daemon and an await-ready to the notify socket; detach and stop are
 * left to the caller's loop.
 */
#include "testing/sandbox.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/printer.hpp"
#include "testing/standin_ping.hpp"

namespace testing_support {
namespace {

using support::Fail;
using support::Result;

// from_chars takes no leading blank or plus sign and reports a value too large for int. Comparing
// `end` with the end of the word refuses trailing text: "3s" reads as 3 but stops before the s.
// "-1" is read whole and fails only the last test.
Result<int> PositiveNumber(std::string_view word, std::string_view what) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value <= 0) {
    return Fail(std::string(what) + " must be a positive number, not \"" + std::string(word) +
                "\"");
  }
  return value;
}

// Whether process `pid` has not ended: it exists and is not a zombie that
// its parent has yet to reap.
bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold blanks and parentheses, so only the last ')' surely
  // ends it. In "42 (a) b) S 1" that is index 8, and the state letter is at index 10.
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

}  // namespace

Result<SandboxCommand> ParseSandboxCommand(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string verb;
  words >> verb;
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  SandboxCommand command{};
  if (verb == "plug") {
    command.kind = SandboxCommand::Kind::kPlug;
    for (const auto& arg : args) {
      const auto equals = arg.find('=');
      if (equals == std::string::npos) return Fail("plug takes KEY=VALUE, not \"" + arg + "\"");
      // Only the first '=' divides, so A=b=c gives the key A and the value b=c. An empty side is
      // not refused here.
      command.properties.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    }
    if (command.properties.empty()) return Fail("plug needs the device's KEY=VALUE properties");
    return command;
  }
  if (verb == "await-ready") {
    if (args.size() != 2) return Fail("usage: await-ready PID SECONDS");
    command.kind = SandboxCommand::Kind::kAwaitReady;
    auto pid = PositiveNumber(args[0], "PID");
    if (!pid) return std::unexpected(pid.error());
    auto seconds = PositiveNumber(args[1], "SECONDS");
    if (!seconds) return std::unexpected(seconds.error());
    command.pid = *pid;
    command.seconds = *seconds;
    return command;
  }
  // With extra words, as in "stop now", the line falls through to the unknown-command error, as an
  // empty line does.
  if ((verb == "detach" || verb == "stop") && args.empty()) {
    command.kind = verb == "stop" ? SandboxCommand::Kind::kStop : SandboxCommand::Kind::kDetach;
    return command;
  }
  return Fail("unknown command \"" + std::string(line) +
              "\" (plug KEY=VALUE..., await-ready PID SECONDS, detach, stop)");
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

Result<std::unique_ptr<Sandbox>> Sandbox::Start(const SandboxOptions& options) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  auto ns = NetNamespace::Current();
  if (!ns) return std::unexpected(ns.error());
  sandbox->ns_ = std::move(*ns);
  InstallStandInPing(sandbox->bin_.path(), PingAnswer::kAnswered);
  auto notify = NotifySocket::Bind();
  if (!notify) return std::unexpected(notify.error());
  sandbox->notify_ = std::move(*notify);
  // The spooler keeps this raw pointer; ns_ is declared before spooler_ and is therefore destroyed
  // after it.
  auto spooler = PrivateSpooler::Start(sandbox->ns_.get());
  if (!spooler) return std::unexpected(spooler.error());
  sandbox->spooler_ = std::move(*spooler);
  for (const auto& [name, uri] : options.raw_queues) {
    // After -p, -E enables the queue and makes it accept jobs; ahead of -p it would ask for
    // encryption instead.
    auto added = RunCupsProgram("lpadmin", {"-p", name, "-E", "-v", uri}, sandbox->spooler_.get());
    if (added.exit_status != 0) return Fail(ExitFailure("lpadmin -p " + name, added));
  }
  auto udevd = PrivateUdevd::Start(*sandbox->ns_, SynthArgRules());
  if (!udevd) return std::unexpected(udevd.error());
  sandbox->udevd_ = std::move(*udevd);
  return sandbox;
}

std::string Sandbox::Describe() const {
  auto line = [](const char* key, const std::string& value) {
    return std::string(key) + "=" + ShellQuote(value) + "\n";
  };
  return line("CUPS_SERVER", spooler_->server()) + line("NOTIFY_SOCKET", notify_->path()) +
         line("KELBIX_SANDBOX_BIN", bin_.path().string()) +
         line("KELBIX_SANDBOX_UDEV_RULES", udevd_->rules_file().string()) +
         line("KELBIX_SANDBOX_UDEVD_PID", std::to_string(udevd_->pid()));
}

Result<std::string> Sandbox::Execute(const SandboxCommand& command) {
  switch (command.kind) {
    case SandboxCommand::Kind::kPlug:
      if (auto plugged = udevd_->SynthesizeAdd(command.properties); !plugged) {
        return std::unexpected(plugged.error());
      }
      return "plugged";
    case SandboxCommand::Kind::kAwaitReady: {
      const int pid = command.pid;
      auto ready = notify_->AwaitReady(pid, std::chrono::seconds(command.seconds),
                                       [pid] { return Alive(pid); });
      if (!ready) return std::unexpected(ready.error());
      return "ready";
    }
    case SandboxCommand::Kind::kDetach:
    case SandboxCommand::Kind::kStop:
      break;
  }
  return Fail("not a command for the services");
}

}  // namespace testing_support
