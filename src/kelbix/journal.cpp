#include "kelbix/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "support/files.hpp"
#include "support/hex.hpp"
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

// The journal is only ever a regular file of ours: a link or a FIFO under
// its name would redirect the writes or hold the queue's set-up for ever.
support::Result<support::UniqueFd> OpenForAppend(const std::filesystem::path& path) {
  auto fd = support::OpenRegularFile(path, O_RDWR | O_CREAT | O_APPEND, kOwnerOnly);
  if (!fd) return std::unexpected(fd.error());
  if (::fchmod(fd->get(), kOwnerOnly) != 0)
    return support::SystemError("chmod " + path.string(), errno);
  return fd;
}

// Every request digests its key: looking SHA-256 up by name and making a
// context on each call cost several times the digest of a short request, so
// the algorithm is fetched once for the process (never freed: a serving
// thread may still digest while the process exits) and each thread keeps
// its context.
const EVP_MD* Sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string Sha256Hex(std::string_view data) {
  thread_local const DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = Sha256();
  if (md == nullptr || context == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return {};
  }
  return support::EncodeHex({reinterpret_cast<const char*>(digest), size});
}

}  // namespace

std::string JournalKey(const std::optional<std::string>& message_id,
                       const std::optional<std::string>& correlation_id,
                       std::string_view reply_to, std::string_view body) {
  const std::string& id = message_id && !message_id->empty()
                              ? *message_id
                              : correlation_id ? *correlation_id : std::string();
  if (id.empty()) return {};
  // The reply-to's length first, so that no two (reply-to, body) pairs give
  // the same bytes.
  std::string request = std::to_string(reply_to.size()) + ":";
  request += reply_to;
  request += body;
  const std::string digest = Sha256Hex(request);
  if (digest.empty()) return {};
  return id + "\n" + digest;
}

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
  auto fd = OpenForAppend(path);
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
  if (auto whole = CutBackToWholeRecords(); !whole) return whole;
  const std::string record = FormatJournalRecord(key, reply);
  if (auto written = support::WriteAll(fd_.get(), record, path_.string()); !written) {
    // Part of the record may be in the file: later appends behind it would
    // be lost to the next reader.
    torn_ = true;
    (void)CutBackToWholeRecords();
    return written;
  }
  entries_.push_back({std::string(key), std::string(reply)});
  if (entries_.size() > kEntries) entries_.pop_front();
  ++records_in_file_;
  bytes_in_file_ += record.size();
  if (records_in_file_ >= 2 * kEntries && bytes_in_file_ >= kCompactBytes) return Compact();
  return {};
}

support::Status RequestJournal::CutBackToWholeRecords() {
  if (!torn_) return {};
  if (::ftruncate(fd_.get(), static_cast<off_t>(bytes_in_file_)) != 0) {
    return support::SystemError("truncate " + path_.string(), errno);
  }
  torn_ = false;
  return {};
}

support::Status RequestJournal::Compact() {
  std::string content;
  for (const auto& entry : entries_) content += FormatJournalRecord(entry.key, entry.reply);
  auto fd = support::ReplaceFileAtomically(path_, content, kOwnerOnly);
  if (!fd) return std::unexpected(fd.error());
  // Appends go to the new file from now on.
  const int status = ::fcntl(fd->get(), F_GETFL);
  if (status < 0 || ::fcntl(fd->get(), F_SETFL, status | O_APPEND) != 0) {
    return support::SystemError("fcntl " + path_.string(), errno);
  }
  fd_ = std::move(*fd);
  records_in_file_ = entries_.size();
  bytes_in_file_ = content.size();
  torn_ = false;
  return {};
}

}  // namespace kelbix
