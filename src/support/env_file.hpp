// Reader of KEY=value environment files (.env, kelbix.conf) and the inverse
// writer of single lines. Parsing is pure; applying touches the process
// environment.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace support::envfile {

// Keys in order of first appearance; a later line for the same key replaces
// the value in place.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Lines of this many bytes or more, counting their line end, make a file
// unreadable.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// References let a short file name a long value many times over; these bound
// what one file can make the reader build, so that a bad file is refused with
// an error instead of exhausting memory at every start. A value may expand to
// at most kMaxValueBytes, and the values of one file, every line counted,
// together to at most kMaxFileBytes. A file larger than kMaxFileBytes is not
// read at all.
inline constexpr std::size_t kMaxValueBytes = 1024 * 1024;
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Parses a whole file's content. Any bad line (no separator, too long, a
// value over the limits above) makes the whole content unreadable.
Result<Entries> Parse(std::string_view content);

// Reads and parses one file.
Result<Entries> ReadFile(const std::filesystem::path& file);

// Sets every key in the process environment, replacing earlier values; keys
// the environment cannot hold (empty, containing "=") are skipped.
void Apply(const Entries& entries);

// Applies the files in order; the first file that cannot be opened or read
// stops the applying, so neither it nor any later file contributes. A missing
// file stops it without an error: it is an optional file left out. Any other
// stop gives the reader's error, which names the file and, for a bad line, its
// number but never its content, so that a load left short of a variable can
// report what hid it. Only a file refused for its size or the size of its
// values is also logged: that is a damaged file, not an unfinished one.
Status ApplyFiles(std::span<const std::filesystem::path> files);

// Returns the line "KEY=<value>\n" that Parse turns back into exactly `value`
// for `key`: the value as it is when it reads back unchanged, otherwise a
// quoted form. Fails with a clear message when no form reads back unchanged.
// The line is one line of the file and expands no reference, so it reads back
// the same whatever lines come before it.
Result<std::string> FormatLine(std::string_view key, std::string_view value);

}  // namespace support::envfile
