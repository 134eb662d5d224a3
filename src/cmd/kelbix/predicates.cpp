/*
 * Apart from isOnline, each stage is a non-empty field of the global config, so loadEnvConfig can
 * change the answers.
 */
#include "cmd/kelbix/predicates.hpp"

#include "cmd/kelbix/env_config.hpp"
#include "kelbix/connectivity.hpp"

namespace app {

bool isOnline() { return kelbix::CanPhoneHome(); }
bool isActivated() { return !config.Identifier.empty(); }
bool isConnected() { return !config.ConnectionString.empty(); }
bool isAuthed() { return !config.Token.empty(); }

}  // namespace app
