// Client of the local system log service. libc's syslog(3) cannot send
// facility 0 (kernel), which the agent's priority value 5 needs, so the
// messages are formed and sent here.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace support {

inline const std::vector<std::string> kSyslogPaths = {"/dev/log", "/var/run/syslog",
                                                      "/var/run/log"};

// "Mmm dd hh:mm:ss" with the English month abbreviation and the day padded
// with a blank, e.g. "Dec  4 09:05:01": the time stamp of a message.
std::string SyslogTimestamp(const std::tm& local);

class SyslogClient {
 public:
  // Tries datagram sockets on every path in order, then stream sockets on
  // every path in order, and keeps the first connection that succeeds.
  static Result<SyslogClient> Open(int priority, std::string tag,
                                   std::vector<std::string> paths = kSyslogPaths);

  SyslogClient(SyslogClient&&) noexcept;
  SyslogClient& operator=(SyslogClient&&) noexcept;
  ~SyslogClient();

  // Sends one record as "<priority>Mmm dd hh:mm:ss tag[pid]: record", with a
  // newline added only when the record lacks one and the record's control
  // bytes escaped as log::EscapeRecord does. On a failed send the client
  // reconnects once and sends again; a second failure loses the record silently.
  void Send(std::string_view record);

  // The message Send would transmit for `record` at the current local time.
  std::string Format(std::string_view record) const;

 private:
  SyslogClient(int priority, std::string tag, std::vector<std::string> paths);
  Status Connect();

  int priority_;
  std::string tag_;
  std::vector<std::string> paths_;
  UniqueFd fd_;
  mutable std::mutex mutex_;
};

}  // namespace support
