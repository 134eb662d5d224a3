// The files the agent keeps beside kelbix.conf (the configuration, request
// journals): opened only when they are regular files, and replaced whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace support {

// Opens `file` with `flags` (O_CREAT makes it with `mode`). These files hold
// credentials and the agent may run as root: a symbolic link is refused,
// never followed ("<file> is a symbolic link; refusing to follow it"), and
// so is anything but a regular file ("<file> is not a regular file"). A FIFO
// or a device under the name is refused without blocking on it.
Result<UniqueFd> OpenRegularFile(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// The one temporary name of `file`'s replacements: ".<name>.tmp" beside it
// (a name that already starts with a dot keeps its one dot). A writer killed
// half-way leaves at most this file behind, and the next write replaces it.
std::filesystem::path TemporaryOf(const std::filesystem::path& file);

// Replaces `file` with `content`: a fresh file of `mode` under the temporary
// name, written, synced and renamed over `file`, then the directory synced,
// so a crash at any moment leaves the old content or the new one, never a
// mix. On failure the temporary file is removed and `file` is untouched.
// Gives the new file, open for reading and writing.
Result<UniqueFd> ReplaceFileAtomically(const std::filesystem::path& file, std::string_view content,
                                       mode_t mode = 0600);

}  // namespace support
