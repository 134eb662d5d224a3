// The working directory of a box under test: the process moves into a fresh
// directory whose bin/ping (first on PATH) stands in for the connectivity
// check, so nothing leaves the machine; both are put back afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace app {

class BoxDirectory {
 public:
  BoxDirectory()
      : previous_dir_(std::filesystem::current_path()), previous_path_(::getenv("PATH")) {
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directory("bin");
    SetOnline(true);
    std::filesystem::permissions("bin/ping", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + "/bin:" + previous_path_).c_str(), 1);
  }
  ~BoxDirectory() {
    ::setenv("PATH", previous_path_.c_str(), 1);
    std::filesystem::current_path(previous_dir_);
  }
  BoxDirectory(const BoxDirectory&) = delete;
  BoxDirectory& operator=(const BoxDirectory&) = delete;

  // Whether the stand-in ping reports an answered echo request.
  static void SetOnline(bool online) {
    testing_support::WriteFile(
        "bin/ping",
        online ? "#!/bin/sh\necho '1 packets transmitted, 1 received'\n" : "#!/bin/sh\nexit 1\n");
  }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path previous_dir_;
  std::string previous_path_;
};

}  // namespace app
