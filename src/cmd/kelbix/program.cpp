#include "cmd/kelbix/program.hpp"

namespace app {
namespace {

kelbix::ServeOptions ServeOptionsFrom(const support::Environment& environment,
                                      std::filesystem::path journal_directory) {
  kelbix::ServeOptions options;
  const kelbix::EnvLookup lookup = [&environment](const std::string& name) {
    return environment.Get(name);
  };
  options.dial = kelbix::BrokerDialOptions(lookup);
  // A value that cannot be used ends the start in Run, before any queue is served.
  options.queue_type = kelbix::QueueTypeSetting(lookup).value_or(kelbix::QueueType::kClassic);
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
