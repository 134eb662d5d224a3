#include "cmd/kelbix/program.hpp"

namespace app {
namespace {

kelbix::ServeOptions ServeOptionsFrom(const support::Environment& environment,
                                      std::filesystem::path journal_directory) {
  kelbix::ServeOptions options;
  options.dial = kelbix::BrokerDialOptions(
      [&environment](const std::string& name) { return environment.Get(name); });
  if (!journal_directory.empty()) options.journal_directory = std::move(journal_directory);
  return options;
}

}  // namespace

Program::Program(kelbix::ConfigStore loaded, ProgramHooks given, support::Environment started_with)
    : hooks(std::move(given)),
      store(std::move(loaded)),
      environment(std::move(started_with)),
      probe{hooks.ping, &environment},
      services(hooks.serve, ServeOptionsFrom(environment, directory())),
      activation{ActivationState::FromConfig(store.config()), {}, {}, {}, {}, {}, {}} {}

std::filesystem::path Program::directory() const { return store.file().parent_path(); }

}  // namespace app
