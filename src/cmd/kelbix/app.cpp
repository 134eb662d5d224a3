#include "cmd/kelbix/app.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/discovery.hpp"
#include "cmd/kelbix/program.hpp"
#include "cmd/kelbix/shutdown.hpp"
#include "kelbix/config.hpp"
#include "kelbix/config_store.hpp"
#include "kelbix/serve.hpp"
#include "peripheral/peripheral.hpp"
#include "support/flags.hpp"
#include "support/logger.hpp"
#include "support/syslog_client.hpp"

namespace app {
namespace {

namespace log = support::log;

constexpr int kSyslogPriority = 5;  // kernel facility, notice

struct CommandLine {
  bool verbose = false;
};

// The exit status when the command line ends the process.
std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv) {
  std::vector<support::BoolFlag> flags{{"v", "output log to stdout", false}};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = support::ParseFlags(argc > 0 ? argv[0] : "kelbix", args, flags);
  if (!parsed.diagnostics.empty()) {
    (void)!::write(STDERR_FILENO, parsed.diagnostics.data(), parsed.diagnostics.size());
  }
  switch (parsed.outcome) {
    case support::FlagOutcome::kHelp:
      return 0;
    case support::FlagOutcome::kError:
      return 2;
    case support::FlagOutcome::kParsed:
      break;
  }
  return CommandLine{flags.front().value};
}

// Records go to the system log, or to standard output with -v; standard error
// stays the destination when the system log cannot be reached.
void DirectLogger(bool verbose) {
  auto syslog = support::SyslogClient::Open(kSyslogPriority, "kelbix");
  if (!syslog) return;
  log::SetSink(verbose ? log::StdoutSink() : log::SyslogSink(std::move(*syslog)));
}

// The configuration of the working directory, kelbix.conf made first when
// it is missing. Writes the process environment: before any thread but the
// signal watcher runs.
kelbix::ConfigStore loadEnvConfig() {
  if (auto created = kelbix::CreateConfig(); !created) {
    log::Fatalf("Failed to create config file: %s\n", created.error());
  }
  auto store = kelbix::ConfigStore::Load();
  if (!store) log::Fatalf("Failed to load environment variable: %s\n", store.error());
  return std::move(*store);
}

// Never returns: the process ends through a termination signal or a fatal
// record.
[[noreturn]] void MainFlow(Program& program, SignalWatcher& watcher) {
  auto monitor = openUdevMonitor();
  auto matcher = getUdevMatcher();
  if (!matcher) log::FatalLine(matcher.error());
  addRegisteredPeripherals(program);
  // The activation as far as it goes now, the main queue and the remembered
  // peripherals; what has to wait is taken up by later passes, between
  // device events.
  runPass(program);
  listenUdev(program, watcher, *monitor, std::move(*matcher));
}

}  // namespace

int Run(int argc, char** argv, ProgramHooks hooks) {
  const auto command_line = ParseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&command_line)) return *status;
  DirectLogger(std::get<CommandLine>(command_line).verbose);
  // Before the first thread starts, so that only the watcher sees them (one
  // that comes before it runs waits for it), and before anything that can
  // wait for the network or the back office: a stop request ends the process
  // at any moment.
  BlockTerminationSignals();
  SignalWatcher watcher;
  // The environment the run keeps is taken once the files are applied.
  kelbix::ConfigStore store = loadEnvConfig();
  support::Environment environment = support::Environment::OfProcess();
  auto settings = Deployment::From(environment);
  if (!settings) log::Fatalf("Failed to load environment variable: %s\n", settings.error());
  Program program(std::move(store), std::move(hooks), std::move(environment), *settings);
  MainFlow(program, watcher);
}

}  // namespace app
