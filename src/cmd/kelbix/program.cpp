#include "cmd/kelbix/program.hpp"

namespace app {
namespace {

kelbix::ServeOptions ServeOptionsFrom(const Deployment& settings,
                                      std::filesystem::path journal_directory) {
  kelbix::ServeOptions options;
  options.dial = settings.dial;
  options.queue_type = settings.queue_type;
  if (!journal_directory.empty()) options.journal_directory = std::move(journal_directory);
  return options;
}

}  // namespace

support::Result<Deployment> Deployment::From(const support::Environment& environment) {
  const kelbix::EnvLookup lookup = [&environment](const std::string& name) {
    return environment.Get(name);
  };
  Deployment settings;
  auto print_timeout = peripheral::PrintTimeoutSetting(lookup);
  if (!print_timeout) return std::unexpected(print_timeout.error());
  settings.print_timeout = *print_timeout;
  auto queue_type = kelbix::QueueTypeSetting(lookup);
  if (!queue_type) return std::unexpected(queue_type.error());
  settings.queue_type = *queue_type;
  settings.dial = kelbix::BrokerDialOptions(lookup);
  return settings;
}

Program::Program(kelbix::ConfigStore loaded, ProgramHooks given, support::Environment started_with,
                 const Deployment& settings)
    : hooks(std::move(given)),
      store(std::move(loaded)),
      environment(std::move(started_with)),
      probe{hooks.ping, &environment},
      print_timeout(settings.print_timeout),
      services(hooks.serve, ServeOptionsFrom(settings, directory())),
      activation{ActivationState::FromConfig(store.config()), {}, {}, {}, {}, {}, {}} {}

std::filesystem::path Program::directory() const { return store.file().parent_path(); }

}  // namespace app
