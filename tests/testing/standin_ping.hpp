// The agent's connectivity check runs `ping` from its PATH. Tests, benches
// and the demo put this stand-in first on that PATH, so that nothing leaves
// the machine and the check's answer is theirs to choose.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

enum class PingAnswer {
  kAnswered,     // one echo request sent and answered: the box is online
  kUnanswered,   // nothing came back: offline
  kUnreachable,  // no route at all, as on a box without a network
};

// The summary line an answered ping prints, which the check looks for.
inline constexpr const char* kAnsweredPingSummary =
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms";

// The stand-in's text, a shell script with its #! line.
std::string StandInPingScript(PingAnswer answer);

// Writes the stand-in as `bin_dir`/ping, executable by anyone (the demo's
// agent and the spooler's helpers may run as other users); replaces the one
// there, so a test can change its answer between runs.
void InstallStandInPing(const std::filesystem::path& bin_dir, PingAnswer answer);

}  // namespace testing_support
