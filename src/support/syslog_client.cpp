/*
 * Keeps one connection to a local log socket and sends formatted records over it. Open hands out a
 * client only once Connect has succeeded; later, Send calls Connect again when the descriptor is
 * missing or a send fails. Sending and reconnecting happen under one lock, so concurrent senders
 * share the descriptor without mixing their messages.
 */
#include "support/syslog_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/logger.hpp"

namespace support {
namespace {

// Fixed English names: the locale of the process must not change the stamp.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Result<UniqueFd> ConnectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, to leave room for the terminating zero that the zeroed address
  // supplies: a 108-byte sun_path takes at most 107 characters.
  if (path.size() >= sizeof address.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SystemError("connect " + path, errno);
  }
  return fd;
}

// MSG_NOSIGNAL: a syslog daemon that went away must not kill the agent with SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  // A stream socket may accept only part of the data, so the loop goes on with the remainder.
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string SyslogTimestamp(const std::tm& local) {
  const bool known_month = local.tm_mon >= 0 && local.tm_mon < 12;
  const char* month = known_month ? kMonths[static_cast<size_t>(local.tm_mon)] : "???";
  char rest[32];
  size_t length = std::strftime(rest, sizeof rest, " %e %H:%M:%S", &local);
  return month + std::string(rest, length);
}

Result<SyslogClient> SyslogClient::Open(int priority, std::string tag,
                                        std::vector<std::string> paths) {
  SyslogClient client(priority, std::move(tag), std::move(paths));
  if (Status connected = client.Connect(); !connected) return std::unexpected(connected.error());
  return client;
}

SyslogClient::SyslogClient(int priority, std::string tag, std::vector<std::string> paths)
    : priority_(priority), tag_(std::move(tag)), paths_(std::move(paths)) {}

// A mutex cannot be moved, so the new client starts with its own; only the source needs locking,
// as no other thread can see this object yet.
SyslogClient::SyslogClient(SyslogClient&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  priority_ = other.priority_;
  tag_ = std::move(other.tag_);
  paths_ = std::move(other.paths_);
  fd_ = std::move(other.fd_);
}

SyslogClient& SyslogClient::operator=(SyslogClient&& other) noexcept {
  // Self-assignment must return here, since the next line would otherwise lock the same mutex
  // twice.
  if (this == &other) return *this;
  // Taking both locks together avoids a deadlock when two threads assign in opposite directions.
  std::scoped_lock lock(mutex_, other.mutex_);
  priority_ = other.priority_;
  tag_ = std::move(other.tag_);
  paths_ = std::move(other.paths_);
  fd_ = std::move(other.fd_);
  return *this;
}

SyslogClient::~SyslogClient() = default;

Status SyslogClient::Connect() {
  // The old descriptor goes first, so a failed Connect leaves `fd_` empty and the next Send goes
  // straight to reconnecting.
  fd_.reset();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      if (Result<UniqueFd> fd = ConnectUnix(path, type)) {
        fd_ = std::move(*fd);
        return {};
      }
    }
  }
  return Fail("no system log socket could be reached");
}

void SyslogClient::Send(std::string_view record) {
  std::string message = Format(record);
  std::lock_guard lock(mutex_);
  // After a failure the whole message is sent again on the new connection, even if part of it had
  // already left.
  if (fd_ && SendAll(fd_.get(), message)) return;
  if (!Connect()) return;
  SendAll(fd_.get(), message);  // a second failure loses the record, by design
}

std::string SyslogClient::Format(std::string_view record) const {
  std::string message = "<" + std::to_string(priority_) + ">" + SyslogTimestamp(LocalNow()) + " " +
                        tag_ + "[" + std::to_string(::getpid()) + "]: ";
  // On a stream socket a line break is where the daemon starts a new message:
  // the record's own breaks must not reach it raw.
  message += log::EscapeRecord(record);
  // EscapeRecord keeps a final newline, so testing the original record also tells how the message
  // ends.
  if (!record.ends_with('\n')) message += '\n';
  return message;
}

}  // namespace support
