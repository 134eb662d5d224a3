// Runs the built kelbix-escpos-text as a person or the demo does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "support/io.hpp"
#include "support/unique_fd.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kBinary = KELBIX_ESCPOS_TEXT_BINARY;
using namespace std::string_literals;

// The s suffix keeps the NUL that ends the second size command: as a plain C string the literal
// would stop there and lose it. The receipt sets double size for the heading, returns to normal,
// carries a terminal's clear-screen sequence as text to be shown in hex, and ends with a cut.
const std::string kReceipt = "\x1b@\x1d!\x11Kelbix\n\x1d!\x00"s + "Coffee 25.00\n\x1b[2J\n\n\x1bi";
const std::string kRendered = "[x2] Kelbix\nCoffee 25.00\n<1b>[2J\n\n-------- cut --------\n";

ProcessOptions Options(std::vector<std::string> args) {
  ProcessOptions options;
  options.program = kBinary;
  options.args = std::move(args);
  return options;
}

TEST(EscposTextProgramTest, RendersAFileOrStandardInput) {
  TempDir dir;
  WriteFile(dir / "receipt.bin", kReceipt);
  const std::string file = (dir / "receipt.bin").string();
  ProcessOptions from_stdin = Options({"-c", "exec \"$0\" \"$@\" <\"$1\"", kBinary, file});
  from_stdin.program = "/bin/sh";
  for (const ProcessOptions& options : {Options({file}), from_stdin}) {
    ProcessResult result = testing_support::RunProcess(options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, kRendered);
    EXPECT_EQ(result.err, "");
  }
}

// One run that has to fail. The cases use exit status 2 for a wrong command line and 1 for a file
// or directory that cannot be read. err_start is only the beginning of standard error, since a
// usage text may follow the message.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  std::string err_start;
};

TEST(EscposTextProgramTest, BadCommandLinesAndMissingFilesFail) {
  const FailureCase cases[] = {
      {"missing file",
       {"/nonexistent/receipt.bin"},
       1,
       "kelbix-escpos-text: /nonexistent/receipt.bin: No such file or directory\n"},
      {"two files", {"a", "b"}, 2, "kelbix-escpos-text: one file at most\n\nUsage:"},
      {"unknown option", {"--bogus"}, 2, "kelbix-escpos-text: unknown option --bogus\n\nUsage:"},
      {"listen without jobs",
       {"--listen", "0"},
       2,
       "kelbix-escpos-text: --listen and --jobs go together\n"},
      {"bad port",
       {"--listen", "http", "--jobs", "/tmp"},
       2,
       "kelbix-escpos-text: --listen needs a port from 0 to 65535, not \"http\"\n"},
      {"listen with a file",
       {"--listen", "0", "--jobs", "/tmp", "f"},
       2,
       "kelbix-escpos-text: no file with --listen\n"},
      {"jobs directory missing",
       {"--listen", "0", "--jobs", "/nonexistent/jobs"},
       1,
       "kelbix-escpos-text: read /nonexistent/jobs: No such file or directory\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = testing_support::RunProcess(Options(c.args));
    EXPECT_EQ(result.exit_status, c.exit_status);
    // A failed run keeps standard output empty, so a caller that pipes it gets no half result.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
  }
}

// Connects to the loopback address and returns an empty descriptor when that fails, which the
// caller has to check. The socket opened before a failed connect is closed when fd goes out of
// scope.
support::UniqueFd Connect(int port) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

// The announced lines, once `count` lines (the address included) are there.
std::vector<std::string> Lines(ChildProcess& child, std::size_t count) {
  // Filled from inside the wait condition and returned even if the wait ends early, so callers
  // check how many lines came before indexing.
  std::vector<std::string> lines;
  child.WaitUntil([&] {
    const std::string out = child.out();
    // The output is split again from its start on each poll. Without the clear, lines found
    // earlier would be counted twice. A last line that has no line feed yet is left out.
    lines.clear();
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines.size() >= count;
  });
  return lines;
}

// Each connection is a job, kept whole under the next free number; one that
// sends nothing is none. A termination signal ends the printer with status 0.
TEST(EscposTextProgramTest, ListeningItKeepsEveryJob) {
  TempDir jobs;
  WriteFile(jobs / "job-0007.bin", "from an earlier run");
  // Both runs share one jobs directory, so the second also shows that numbering goes on from the
  // files of the first.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // Port 0 lets the system choose a free port, so the real one has to be read from the address
    // line the program prints first.
    ChildProcess child(Options({"--listen", "0", "--jobs", jobs.path().string()}));
    auto lines = Lines(child, 1);
    ASSERT_EQ(lines.size(), 1u) << child.err();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, std::regex(R"(127\.0\.0\.1:(\d+))"))) << lines[0];
    const int port = std::stoi(match[1].str());

    const std::string big(100000, 'x');
    for (const std::string& job : {kReceipt, std::string(), big}) {
      // The descriptor lives for one pass of the loop. Closing it at the end of the pass tells the
      // printer that the job is complete, before the next connection is made.
      support::UniqueFd connection = Connect(port);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(support::WriteAll(connection.get(), job, "job"));
    }
    // job-0007.bin exists beforehand, so the SIGTERM run stores 8 and 9 and the SIGINT run 10 and
    // 11. The empty job between the two others takes no number.
    const int first = signal_number == SIGTERM ? 8 : 10;
    // Three lines are the address and the two stored jobs. Waiting for them before the signal
    // keeps the program from being ended while a job is still arriving.
    lines = Lines(child, 3);
    child.Signal(signal_number);
    ProcessResult result = child.Wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    char name[2][16];
    std::snprintf(name[0], sizeof name[0], "job-%04d.bin", first);
    std::snprintf(name[1], sizeof name[1], "job-%04d.bin", first + 1);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  lines[0], std::string(name[0]) + " " + std::to_string(kReceipt.size()) + " bytes",
                  std::string(name[1]) + " 100000 bytes"}));
    EXPECT_EQ(ReadFile(jobs / name[0]), kReceipt);
    EXPECT_EQ(ReadFile(jobs / name[1]), big);
  }
  EXPECT_EQ(ReadFile(jobs / "job-0007.bin"), "from an earlier run");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(jobs.path())) {
    (void)entry;
    ++files;
  }
  // One earlier file plus two jobs in each of two runs.
  EXPECT_EQ(files, 5u);  // no incomplete job left behind
}

}  // namespace
