#include "kelbix/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>

#include "support/io.hpp"

namespace kelbix {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// Reads one length followed by `end`; advances `text` past both.
std::optional<std::size_t> ReadLength(std::string_view& text, char end) {
  std::size_t value = 0;
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || stop == text.data() + text.size() || *stop != end)
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()) + 1);
  return value;
}

bool Journalable(std::string_view key, std::string_view reply) {
  return !key.empty() && key.size() <= RequestJournal::kMaxKey &&
         reply.size() <= RequestJournal::kMaxReply;
}

support::Result<support::UniqueFd> OpenForAppend(const std::filesystem::path& path, int extra) {
  support::UniqueFd fd(::open(
      path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra, kOwnerOnly));
  if (!fd) return support::SystemError("open " + path.string(), errno);
  if (::fchmod(fd.get(), kOwnerOnly) != 0)
    return support::SystemError("chmod " + path.string(), errno);
  return fd;
}

}  // namespace

std::string FormatJournalRecord(std::string_view key, std::string_view reply) {
  std::string record =
      "J " + std::to_string(key.size()) + " " + std::to_string(reply.size()) + "\n";
  record += key;
  record += reply;
  record += '\n';
  return record;
}

std::string RequestJournal::FileName(std::string_view queue) {
  std::string name = ".kelbix-journal-";
  for (const char byte : queue) {
    const auto c = static_cast<unsigned char>(byte);
    const bool plain = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name;
}

support::Result<RequestJournal> RequestJournal::Open(const std::filesystem::path& directory,
                                                     std::string_view queue) {
  const auto path = directory / FileName(queue);
  auto fd = OpenForAppend(path, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  if (auto read = support::ReadAll(fd->get(), content, path.string()); !read) {
    return std::unexpected(read.error());
  }
  RequestJournal journal(path, std::move(*fd));
  journal.bytes_in_file_ = content.size();
  std::string_view rest = content;
  while (rest.starts_with("J ")) {
    rest.remove_prefix(2);
    const auto key_size = ReadLength(rest, ' ');
    const auto reply_size = key_size ? ReadLength(rest, '\n') : std::nullopt;
    if (!reply_size || *key_size > kMaxKey || *reply_size > kMaxReply ||
        rest.size() < *key_size + *reply_size + 1 || rest[*key_size + *reply_size] != '\n') {
      break;  // a record cut short by a crash, or not ours: what follows is dropped
    }
    journal.entries_.push_back(
        {std::string(rest.substr(0, *key_size)), std::string(rest.substr(*key_size, *reply_size))});
    if (journal.entries_.size() > kEntries) journal.entries_.pop_front();
    ++journal.records_in_file_;
    rest.remove_prefix(*key_size + *reply_size + 1);
  }
  // A damaged tail would hide every later append from the next reader.
  if (!rest.empty()) {
    if (auto compacted = journal.Compact(); !compacted) return std::unexpected(compacted.error());
  }
  return journal;
}

std::optional<std::string> RequestJournal::Find(std::string_view key) const {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->key == key) return entry->reply;
  }
  return std::nullopt;
}

support::Status RequestJournal::Record(std::string_view key, std::string_view reply) {
  if (!Journalable(key, reply)) return {};
  const std::string record = FormatJournalRecord(key, reply);
  if (auto written = support::WriteAll(fd_.get(), record, path_.string()); !written) {
    return written;
  }
  entries_.push_back({std::string(key), std::string(reply)});
  if (entries_.size() > kEntries) entries_.pop_front();
  ++records_in_file_;
  bytes_in_file_ += record.size();
  if (records_in_file_ >= 2 * kEntries && bytes_in_file_ >= kCompactBytes) return Compact();
  return {};
}

support::Status RequestJournal::Compact() {
  std::string content;
  for (const auto& entry : entries_) content += FormatJournalRecord(entry.key, entry.reply);
  auto temporary = path_;
  temporary += ".new";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  auto fd = OpenForAppend(temporary, O_EXCL);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = support::WriteAll(fd->get(), content, temporary.string()); !written) {
    return written;
  }
  if (::fsync(fd->get()) != 0) return support::SystemError("fsync " + temporary.string(), errno);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    return support::SystemError("rename " + temporary.string(), errno);
  }
  fd_ = std::move(*fd);
  records_in_file_ = entries_.size();
  bytes_in_file_ = content.size();
  return {};
}

}  // namespace kelbix
