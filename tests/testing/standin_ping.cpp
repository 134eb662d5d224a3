/*
 * Imitates one outcome of ping with a tiny shell script and puts it on disk as an executable. The
 * requested answer decides what the script prints, on which stream, and its exit status;
 * installing it writes that text first and sets the file's mode afterwards.
 */
#include "testing/standin_ping.hpp"

#include "testing/temp_dir.hpp"

namespace testing_support {

std::string StandInPingScript(PingAnswer answer) {
  const std::string head = "#!/bin/sh\n# A stand-in for ping: it never reaches the network.\n";
  switch (answer) {
    case PingAnswer::kAnswered:
      return head + "echo '" + kAnsweredPingSummary + "'\n";
    case PingAnswer::kUnanswered:
      return head +
             "echo '1 packets transmitted, 0 received, 100% packet loss, time 0ms'\nexit 1\n";
    case PingAnswer::kUnreachable:
      return head + "echo 'connect: Network is unreachable' >&2\nexit 2\n";
  }
  return head + "exit 2\n";
}

void InstallStandInPing(const std::filesystem::path& bin_dir, PingAnswer answer) {
  namespace fs = std::filesystem;
  fs::create_directories(bin_dir);
  const auto program = bin_dir / "ping";
  WriteFile(program, StandInPingScript(answer));
  // A newly written file has no execute bit, and without one a PATH search passes it over.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace testing_support
