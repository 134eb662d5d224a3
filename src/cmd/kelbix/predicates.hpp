// How far the box has come: activated (registered with the cloud),
// connected (has a broker connection string) and authed (has an API token).
// Whether it is online is the connectivity probe's (kelbix/connectivity.hpp).
#pragma once

#include "kelbix/config.hpp"

namespace app {

inline bool isActivated(const kelbix::Config& config) { return !config.Identifier.empty(); }
inline bool isConnected(const kelbix::Config& config) { return !config.ConnectionString.empty(); }
inline bool isAuthed(const kelbix::Config& config) { return !config.Token.empty(); }

}  // namespace app
