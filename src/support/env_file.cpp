#include "support/env_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "support/environment.hpp"
#include "support/io.hpp"
#include "support/logger.hpp"
#include "support/unique_fd.hpp"

namespace support::envfile {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kExportWord = "export";

// Why a file is not read. A missing file is an optional one left out, not a
// fault. A file over a size limit is damaged rather than missing or
// unfinished, and is the one refusal worth a log line of its own.
struct Refusal {
  enum class Kind { kMissing, kUnreadable, kTooLarge };
  std::string message;
  Kind kind = Kind::kUnreadable;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

std::unexpected<Refusal> Refuse(std::string message,
                                Refusal::Kind kind = Refusal::Kind::kUnreadable) {
  return std::unexpected(Refusal{std::move(message), kind});
}

std::string InMiB(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// Entries in order of first appearance, with a lookup by key for the
// in-place replacement and for references to earlier lines.
class EntryTable {
 public:
  void Set(std::string key, std::string value) {
    if (auto found = index_.find(key); found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  std::string_view Get(std::string_view key) const {
    auto found = index_.find(key);
    if (found == index_.end()) return {};
    return entries_[found->second].second;
  }

  Entries Take() { return std::move(entries_); }

 private:
  Entries entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

std::string LineError(std::size_t line_number, std::string_view problem) {
  return "line " + std::to_string(line_number) + " " + std::string(problem);
}

// Lines without their line end, numbered from 1. The length limit counts the
// raw bytes, line end included, so a CRLF line is one byte shorter in content.
Outcome<std::vector<std::string_view>> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t newline = content.find('\n', start);
    const std::size_t content_end = newline == std::string_view::npos ? content.size() : newline;
    const std::size_t raw_end = newline == std::string_view::npos ? content.size() : newline + 1;
    if (raw_end - start >= kMaxLineBytes) {
      return Refuse(
          LineError(lines.size() + 1, "is " + std::to_string(kMaxLineBytes) + " bytes or longer"));
    }
    std::string_view line = content.substr(start, content_end - start);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = raw_end;
  }
  return lines;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool IsSkipped(std::string_view line) {
  const std::string_view trimmed = TrimWhiteSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

bool TogglesQuote(std::string_view segment) {
  return std::ranges::count(segment, '"') == 1 || std::ranges::count(segment, '\'') == 1;
}

// A "#" opens a comment unless it stands inside quotes; "inside" is judged
// per "#"-separated segment by whether the segment opens or closes a quote.
std::string StripComment(std::string_view line) {
  std::string kept;
  bool quoted = false;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = line.find('#', start);
    const std::string_view segment = line.substr(start, hash - start);
    const bool toggles = TogglesQuote(segment);
    if (first || quoted || toggles) {
      if (!first) kept += '#';
      kept += segment;
    }
    if (toggles) quoted = !quoted;
    if (hash == std::string_view::npos) return kept;
    first = false;
    start = hash + 1;
  }
}

// A ":" ahead of the first "=" wins, so "KEY: a=b" keeps "a=b" as its value.
std::optional<std::size_t> SeparatorPosition(std::string_view line) {
  const std::size_t equals = line.find('=');
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals)) {
    return colon;
  }
  if (equals != std::string_view::npos) return equals;
  return std::nullopt;
}

std::string_view CleanKey(std::string_view raw) {
  std::string_view key = TrimWhiteSpace(raw);
  if (key.size() > kExportWord.size() && key.starts_with(kExportWord) &&
      kWhiteSpace.contains(key[kExportWord.size()])) {
    key = TrimWhiteSpace(key.substr(kExportWord.size()));
  }
  return key;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool IsEnclosedIn(std::string_view text, char quote) {
  return text.size() >= 2 && text.front() == quote && text.back() == quote;
}

std::string_view Unquote(std::string_view text) { return text.substr(1, text.size() - 2); }

// First scan of a double-quoted value: only \n and \r turn into their
// characters; every other pair is left for the second scan.
std::string TranslateLineEndEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      out += text[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Second scan: a backslash stands for the character after it, except before
// "$", where it must survive to stop the reference expansion.
std::string DropEscapingBackslashes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$') ++i;
    out += text[i];
  }
  return out;
}

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Reference {
  std::string_view name;
  std::size_t length = 0;  // from the "$" through the optional "}"
};

// `text` starts at a "$": matches $NAME, ${NAME}, $(NAME and their mixes.
std::optional<Reference> MatchReference(std::string_view text) {
  std::size_t end = 1;
  if (end < text.size() && text[end] == '(') ++end;
  if (end < text.size() && text[end] == '{') ++end;
  const std::size_t name_start = end;
  while (end < text.size() && IsNameCharacter(text[end])) ++end;
  if (end == name_start) return std::nullopt;
  const std::string_view name = text.substr(name_start, end - name_start);
  if (end < text.size() && text[end] == '}') ++end;
  return Reference{name, end};
}

// Gives nullopt as soon as the result would grow past `limit` bytes: each
// reference can bring in a whole earlier value, so the size is checked before
// anything is appended.
std::optional<std::string> ExpandReferences(std::string_view text, const EntryTable& earlier,
                                            std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view piece;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
      piece = "$";
      i += 2;
    } else if (std::optional<Reference> reference =
                   text[i] == '$' ? MatchReference(text.substr(i)) : std::nullopt) {
      piece = earlier.Get(reference->name);
      i += reference->length;
    } else {
      piece = text.substr(i, 1);
      ++i;
    }
    if (piece.size() > limit - out.size()) return std::nullopt;
    out += piece;
  }
  return out;
}

// nullopt when the value would be longer than `limit` bytes.
std::optional<std::string> DecodeValue(std::string_view raw, const EntryTable& earlier,
                                       std::size_t limit) {
  const std::string_view value = TrimBlanks(raw);
  std::optional<std::string> decoded;
  if (value.size() < 2) {
    decoded = std::string(value);
  } else if (IsEnclosedIn(value, '\'')) {
    decoded = std::string(Unquote(value));
  } else if (IsEnclosedIn(value, '"')) {
    decoded = ExpandReferences(DropEscapingBackslashes(TranslateLineEndEscapes(Unquote(value))),
                               earlier, limit);
  } else {
    decoded = ExpandReferences(value, earlier, limit);
  }
  if (decoded && decoded->size() > limit) return std::nullopt;
  return decoded;
}

// `file_left`: how many bytes the values of this file may still take.
Outcome<void> ParseLine(std::string_view line, std::size_t line_number, EntryTable& table,
                        std::size_t& file_left) {
  if (IsSkipped(line)) return {};
  const std::string uncommented = StripComment(line);
  const std::optional<std::size_t> separator = SeparatorPosition(uncommented);
  if (!separator) return Refuse(LineError(line_number, "has neither \"=\" nor \":\""));
  const std::string_view text = uncommented;
  const std::size_t limit = std::min(kMaxValueBytes, file_left);
  std::optional<std::string> value = DecodeValue(text.substr(*separator + 1), table, limit);
  if (!value) {
    return Refuse(
        LineError(line_number, limit < kMaxValueBytes
                                   ? "brings the file's values over " + InMiB(kMaxFileBytes)
                                   : "has a value that expands to over " + InMiB(kMaxValueBytes)),
        Refusal::Kind::kTooLarge);
  }
  file_left -= value->size();
  table.Set(std::string(CleanKey(text.substr(0, *separator))), std::move(*value));
  return {};
}

Outcome<Entries> ParseContent(std::string_view content) {
  const Outcome<std::vector<std::string_view>> lines = SplitLines(content);
  if (!lines) return std::unexpected(lines.error());
  EntryTable table;
  std::size_t file_left = kMaxFileBytes;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (auto parsed = ParseLine((*lines)[i], i + 1, table, file_left); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  return table.Take();
}

// Reads at most kMaxFileBytes: a configuration file is small, and a path that
// leads somewhere endless (a device, a pipe) must not hold the reader.
Outcome<std::string> ReadWhole(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    return Refuse(SystemError("open " + file.string(), error).error().message,
                  error == ENOENT ? Refusal::Kind::kMissing : Refusal::Kind::kUnreadable);
  }
  std::string content;
  if (auto read = ReadAll(fd.get(), content, file.string(), kMaxFileBytes); !read) {
    return Refuse(read.error().message);
  }
  if (content.size() > kMaxFileBytes) {
    return Refuse(file.string() + " is larger than " + InMiB(kMaxFileBytes),
                  Refusal::Kind::kTooLarge);
  }
  return content;
}

Outcome<Entries> ReadAndParse(const std::filesystem::path& file) {
  Outcome<std::string> content = ReadWhole(file);
  if (!content) return std::unexpected(content.error());
  Outcome<Entries> entries = ParseContent(*content);
  if (!entries) {
    return Refuse(file.string() + ": " + entries.error().message, entries.error().kind);
  }
  return entries;
}

bool EnvironmentCanHold(const std::string& key, const std::string& value) {
  constexpr std::string_view kForbiddenInKey("=\0", 2);
  return !key.empty() && key.find_first_of(kForbiddenInKey) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

std::string PlainForm(std::string_view value) { return std::string(value); }

std::string SingleQuotedForm(std::string_view value) { return "'" + std::string(value) + "'"; }

std::string DoubleQuotedForm(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string LineOf(std::string_view key, std::string_view encoded) {
  return std::string(key) + "=" + std::string(encoded) + "\n";
}

bool ReadsBackAs(const std::string& line, std::string_view key, std::string_view value) {
  const Result<Entries> parsed = Parse(line);
  return parsed && parsed->size() == 1 && parsed->front().first == key &&
         parsed->front().second == value;
}

}  // namespace

Result<Entries> Parse(std::string_view content) {
  Outcome<Entries> entries = ParseContent(content);
  if (!entries) return Fail(std::move(entries.error().message));
  return std::move(*entries);
}

Result<Entries> ReadFile(const std::filesystem::path& file) {
  Outcome<Entries> entries = ReadAndParse(file);
  if (!entries) return Fail(std::move(entries.error().message));
  return std::move(*entries);
}

void Apply(const Entries& entries) {
  for (const auto& [key, value] : entries) {
    if (EnvironmentCanHold(key, value)) SetProcessEnv(key, value);
  }
}

Status ApplyFiles(std::span<const std::filesystem::path> files) {
  for (const std::filesystem::path& file : files) {
    Outcome<Entries> entries = ReadAndParse(file);
    if (!entries) {
      const Refusal::Kind kind = entries.error().kind;
      if (kind == Refusal::Kind::kTooLarge) log::Line("Ignoring", entries.error().message);
      if (kind == Refusal::Kind::kMissing) return {};
      return Fail(std::move(entries.error().message));
    }
    Apply(*entries);
  }
  return {};
}

Result<std::string> FormatLine(std::string_view key, std::string_view value) {
  // The empty value is the plainest probe of whether the reader returns the key.
  if (!EnvironmentCanHold(std::string(key), "") || !ReadsBackAs(LineOf(key, ""), key, "")) {
    return Fail("key \"" + std::string(key) + "\" cannot be stored in the configuration file");
  }
  // The file could hold a NUL, but the environment it is applied to cannot.
  if (value.find('\0') == std::string_view::npos) {
    for (auto encode : {PlainForm, SingleQuotedForm, DoubleQuotedForm}) {
      std::string line = LineOf(key, encode(value));
      // A form that spans lines can read back right alone and still differ
      // in the file, where its later line sees earlier keys' values through
      // references. A one-line form cannot: the quoted forms expand nothing,
      // and a plain one with a reference loses the reference's text alone and
      // so is never taken.
      if (line.find('\n') != line.size() - 1) continue;
      if (ReadsBackAs(line, key, value)) return line;
    }
  }
  // Values can be credentials: the message names the key only.
  return Fail("value of " + std::string(key) + " cannot be stored in the configuration file");
}

}  // namespace support::envfile
