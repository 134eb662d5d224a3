// kelbix-escpos-text: shows receipt printer bytes readably in a terminal,
// and plays a network receipt printer that keeps every job it is sent.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.hpp"
#include "escpos-text/capture_printer.hpp"
#include "escpos-text/render.hpp"
#include "support/io.hpp"
#include "support/unique_fd.hpp"

namespace {

using tools::ParsePort;

// 1 is for work that failed, 2 for a command line that could not be understood.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::string_view kUsage =
    "Usage: kelbix-escpos-text [FILE]\n"
    "       kelbix-escpos-text --listen PORT --jobs DIR\n"
    "\n"
    "Renders the ESC/POS bytes of FILE (standard input when there is none, or\n"
    "FILE is -) as readable text: enlarged lines marked, cuts drawn as a line,\n"
    "other control bytes shown in hex.\n"
    "\n"
    "With --listen it is a receipt printer on 127.0.0.1:PORT (0 picks a free\n"
    "port) for a spooler's socket:// queue: the first output line is the\n"
    "address, then one line per job, each kept as DIR/job-NNNN.bin, until\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  -h, --help  print this help\n";

// After a successful Parse, listen_port and jobs are either both set or both unset, unless help is
// set: then the rest may be half filled and must not be used.
struct CommandLine {
  bool help = false;
  std::string file = "-";
  std::optional<int> listen_port;
  std::string jobs;
};

support::Result<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine command_line;
  bool have_file = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the parsing at once, so what follows it is not checked; a mistake before it is
    // still reported first.
    if (arg == "-h" || arg == "--help") {
      command_line.help = true;
      return command_line;
    }
    if (arg == "--listen" || arg == "--jobs") {
      if (i + 1 == args.size()) return support::Fail(arg + " needs a value");
      // Takes the next argument whatever it looks like, even one that starts with a dash, and
      // moves past it.
      const std::string& value = args[++i];
      if (arg == "--jobs") {
        command_line.jobs = value;
        continue;
      }
      command_line.listen_port = ParsePort(value);
      if (!command_line.listen_port) {
        return support::Fail("--listen needs a port from 0 to 65535, not \"" + value + "\"");
      }
      continue;
    }
    if (arg.starts_with('-') && arg != "-") return support::Fail("unknown option " + arg);
    // A flag is needed because a "-" given by hand looks the same as the default.
    if (have_file) return support::Fail("one file at most");
    command_line.file = arg;
    have_file = true;
  }
  // True when just one of the two is there. An empty --jobs value counts as not given.
  if (command_line.listen_port.has_value() != !command_line.jobs.empty()) {
    return support::Fail("--listen and --jobs go together");
  }
  if (command_line.listen_port && have_file) return support::Fail("no file with --listen");
  return command_line;
}

int Render(const std::string& file) {
  support::UniqueFd owned;
  // Standard input is used through its bare number, so it is not closed here, while an opened file
  // belongs to owned and is closed on every return.
  int fd = 0;
  if (file != "-") {
    owned.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) {
      std::cerr << "kelbix-escpos-text: " << support::SystemError(file, errno).error().message
                << "\n";
      return kExitFailure;
    }
    fd = owned.get();
  }
  std::string bytes;
  auto status = support::ReadAll(fd, bytes, file == "-" ? "standard input" : file);
  // Rendering starts once all the input is in, so a failed read prints no partial receipt; either
  // failure ends up in the one status reported below.
  if (status) status = support::WriteAll(1, escpos::RenderText(bytes), "standard output");
  if (!status) {
    std::cerr << "kelbix-escpos-text: " << status.error().message << "\n";
    return kExitFailure;
  }
  return 0;
}

int Listen(int port, const std::string& jobs) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Serve needs these signals blocked. Doing it before the port is opened and announced means that
  // a stop sent early stays pending for Serve and does not kill the process.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  auto printer = escpos::CapturePrinter::Listen(port, jobs);
  support::Status served;
  if (printer) {
    // Whoever started the printer waits for this line to learn the port.
    std::cout << "127.0.0.1:" << printer->port() << std::endl;
    served = printer->Serve(stop, std::cout);
  }
  // Without a printer, served still has its initial success, so the printer's own error must be
  // tested and shown first.
  if (!printer || !served) {
    std::cerr << "kelbix-escpos-text: "
              << (printer ? served.error().message : printer.error().message) << "\n";
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command_line = Parse(args);
  if (!command_line) {
    std::cerr << "kelbix-escpos-text: " << command_line.error().message << "\n\n" << kUsage;
    return kExitUsage;
  }
  // Must come before the other fields are looked at, as Parse leaves them unchecked when help is
  // asked for.
  if (command_line->help) {
    std::cout << kUsage;
    return 0;
  }
  // Tests whether a port was given, not its value, so port 0 also starts the printer.
  if (command_line->listen_port) return Listen(*command_line->listen_port, command_line->jobs);
  return Render(command_line->file);
}
