// How far the box has come: online, activated (registered with the cloud),
// connected (has a broker connection string) and authed (has an API token).
#pragma once

namespace app {

// Runs a fresh connectivity check on every call.
bool isOnline();
bool isActivated();
bool isConnected();
bool isAuthed();

}  // namespace app
