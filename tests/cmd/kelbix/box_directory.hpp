// The working directory of a box under test: the process moves into a fresh
// directory whose bin/ping (first on PATH) stands in for the connectivity
// check, so nothing leaves the machine, and CUPS_SERVER names a socket there
// that nothing listens on, so that a slip the flow prints fails (lpr exits
// 1) instead of reaching the machine's scheduler; a test that wants it
// printed gives the box a spooler of its own (testing_support::OwnSpooler).
// All three are put back when it ends, whatever the test did.
#pragma once

#include <filesystem>

#include "testing/environment.hpp"
#include "testing/standin_ping.hpp"
#include "testing/temp_dir.hpp"

namespace app {

class BoxDirectory {
 public:
  BoxDirectory() {
    std::filesystem::create_directory(dir_ / "bin");
    SetOnline(true);
  }
  BoxDirectory(const BoxDirectory&) = delete;
  BoxDirectory& operator=(const BoxDirectory&) = delete;

  // Whether the stand-in ping reports an answered echo request.
  static void SetOnline(bool online) {
    testing_support::InstallStandInPing("bin", online ? testing_support::PingAnswer::kAnswered
                                                      : testing_support::PingAnswer::kUnanswered);
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedWorkingDirectory working_directory_{dir_.path()};
  testing_support::ScopedEnv path_{"PATH", testing_support::PathWithFirst(dir_ / "bin")};
  testing_support::ScopedEnv no_spooler_{"CUPS_SERVER", (dir_ / "no-spooler.sock").string()};
};

}  // namespace app
