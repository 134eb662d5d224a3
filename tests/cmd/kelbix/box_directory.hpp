// The directory of a box under test: the program keeps its files in a fresh
// directory whose bin/ping stands in for the connectivity check (the run's
// ping hook), so nothing leaves the machine, and CUPS_SERVER names a socket
// there that nothing listens on, so that a slip the flow prints fails (lpr
// exits 1) instead of reaching the machine's scheduler; a test that wants it
// printed gives the box a spooler of its own (testing_support::OwnSpooler).
// CUPS_SERVER is put back when it ends, whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/kelbix/program.hpp"
#include "kelbix/config_store.hpp"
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

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  std::filesystem::path conf() const { return dir_ / "kelbix.conf"; }

  // Whether the stand-in ping reports an answered echo request.
  void SetOnline(bool online) const {
    testing_support::InstallStandInPing(
        dir_ / "bin",
        online ? testing_support::PingAnswer::kAnswered : testing_support::PingAnswer::kUnanswered);
  }

  // The hooks of a run in this directory: its stand-in ping.
  ProgramHooks Hooks() const {
    ProgramHooks hooks;
    hooks.ping = (dir_ / "bin" / "ping").string();
    return hooks;
  }

  // The configuration as the program loads it at start; a test that cannot
  // load it fails here.
  kelbix::ConfigStore Load() const {
    auto store = kelbix::ConfigStore::Load(dir_.path());
    if (!store) {
      ADD_FAILURE() << "configuration not loaded: " << store.error().message;
      std::abort();
    }
    return std::move(*store);
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv no_spooler_{"CUPS_SERVER", (dir_ / "no-spooler.sock").string()};
};

}  // namespace app
