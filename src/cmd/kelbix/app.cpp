#include "cmd/kelbix/app.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/discovery.hpp"
#include "cmd/kelbix/env_config.hpp"
#include "cmd/kelbix/program.hpp"
#include "cmd/kelbix/services.hpp"
#include "kelbix/config.hpp"
#include "support/flags.hpp"
#include "support/logger.hpp"
#include "support/syslog_client.hpp"

namespace app {
namespace {

namespace log = support::log;

constexpr int kSyslogPriority = 5;  // kernel facility, notice

bool verbose = false;

// Returns the exit status when the command line ends the process.
std::optional<int> ParseCommandLine(int argc, char** argv) {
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
  verbose = flags.front().value;
  return std::nullopt;
}

// Records go to the system log, or to standard output with -v; standard error
// stays the destination when the system log cannot be reached.
void DirectLogger() {
  auto syslog = support::SyslogClient::Open(kSyslogPriority, "kelbix");
  if (!syslog) return;
  log::SetSink(verbose ? log::StdoutSink() : log::SyslogSink(std::move(*syslog)));
}

void Prepare() {
  if (auto created = kelbix::CreateConfig(); !created) {
    log::Fatalf("Failed to create config file: %s\n", created.error());
  }
  loadEnvConfig();
}

// Never returns: the process ends through a termination signal or a fatal
// record.
[[noreturn]] void MainFlow(Program& program) {
  auto monitor = openUdevMonitor();
  auto matcher = getUdevMatcher();
  if (!matcher) log::FatalLine(matcher.error());
  addRegisteredPeripherals(program);
  // The activation as far as it goes now, the main queue and the remembered
  // peripherals; what has to wait is taken up by later passes, between
  // device events.
  runPass(program);
  listenUdev(program, *monitor, std::move(*matcher));
}

}  // namespace

int Run(int argc, char** argv, ProgramHooks hooks) {
  if (auto status = ParseCommandLine(argc, argv)) return *status;
  DirectLogger();
  // Before the first thread starts, so that only the watcher sees them (one
  // that comes before it runs waits for it), and before anything that can
  // wait for the network or the back office: a stop request ends the process
  // at any moment.
  BlockTerminationSignals();
  StartSignalWatcher();
  Prepare();
  Program program(std::move(hooks));
  MainFlow(program);
}

}  // namespace app
