// The journal of recently answered requests of one queue. At-least-once
// delivery means a request being handled when the connection drops comes
// again, flagged as redelivered; the queue service then answers it from
// here instead of running it again (a second receipt, a second drawer
// opening). The journal lives in a file beside kelbix.conf, so it also
// outlives a restart of the agent.
//
// A request is known by its message id (else its correlation id) together
// with a digest of its reply-to and body: requesters that reuse ids (a
// counter that restarts) never get an older request's reply for a new one.
//
// Entries are appended with one write each and never synced: a killed
// process loses none (they are in the page cache), a power cut may lose the
// last ones. An append cut short (a full disk) is cut off again before
// anything else is written, so no torn record ever sits before a whole one. Once the file holds at least 2 x kEntries records and
// kCompactBytes, it is rewritten with the newest kEntries (temporary file,
// sync, rename): rarely enough that the sync costs a request next to nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace kelbix {

class RequestJournal {
 public:
  static constexpr std::size_t kEntries = 64;
  // Larger keys or replies are not journalled (an AMQP id is a short text
  // of 255 bytes at most, and a key adds a line feed and a 64-digit digest;
  // every reply of this agent is a few bytes).
  static constexpr std::size_t kMaxKey = 255 + 1 + 64;
  static constexpr std::size_t kMaxReply = 4096;
  static constexpr std::size_t kCompactBytes = 64 * 1024;

  // Opens (or creates, owner read/write only) the journal of `queue` in
  // `directory` and reads what it holds; a torn last record is dropped.
  static support::Result<RequestJournal> Open(const std::filesystem::path& directory,
                                              std::string_view queue);

  // The reply recorded for `key`, if it is among the newest entries.
  std::optional<std::string> Find(std::string_view key) const;
  // Records the reply sent for `key`. An empty key, or one or a reply past
  // the limits, is not recorded. After a failed write the file is brought
  // back to its last whole record first; while that fails, nothing is
  // appended.
  support::Status Record(std::string_view key, std::string_view reply);

  // The file's name for a queue: ".kelbix-journal-<queue>", with bytes other
  // than letters, digits, "-", "_" and "." written as %XX.
  static std::string FileName(std::string_view queue);

 private:
  struct Entry {
    std::string key;
    std::string reply;
  };
  RequestJournal(std::filesystem::path path, support::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  support::Status Compact();
  support::Status CutBackToWholeRecords();

  std::filesystem::path path_;
  support::UniqueFd fd_;       // opened for appending
  std::deque<Entry> entries_;  // oldest first, at most kEntries
  std::size_t records_in_file_ = 0;
  std::size_t bytes_in_file_ = 0;  // whole records only
  bool torn_ = false;              // an append failed and was not cut off yet
};

// The journal's key of a request: empty when it has neither message id nor
// correlation id (it is then not journalled), else the id, a line feed and
// the hexadecimal SHA-256 of the reply-to's length, reply-to and body.
std::string JournalKey(const std::optional<std::string>& message_id,
                       const std::optional<std::string>& correlation_id,
                       std::string_view reply_to, std::string_view body);

// One record as it is stored: "J <key length> <reply length>\n", the key,
// the reply, "\n". Lengths let keys and replies hold any bytes.
std::string FormatJournalRecord(std::string_view key, std::string_view reply);

}  // namespace kelbix
