#include "rabbitmq/dial.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "rabbitmq/errors.hpp"
#include "support/version.hpp"

namespace rabbitmq::detail {
namespace {

using Clock = std::chrono::steady_clock;
using support::Fail;
using support::Result;
using support::Status;

constexpr int kChannelMax = 2047;  // used when the broker proposes no limit
// The broker's usual proposal; the library takes the smaller of the two.
constexpr int kFrameMax = 131072;
constexpr auto kRpcTimeout = std::chrono::seconds(30);
// Bounds every write: a socket whose data stays unacknowledged this long is
// dead, so a publish on a network that went silent fails instead of hanging.
constexpr unsigned kTcpUserTimeoutMs = 30000;

timeval ToTimeval(std::chrono::microseconds duration) {
  duration = std::max(duration, std::chrono::microseconds(1000));
  return {static_cast<time_t>(duration.count() / 1000000),
          static_cast<suseconds_t>(duration.count() % 1000000)};
}

amqp_table_entry_t TextEntry(const char* key, const char* value) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes(value);
  return entry;
}

amqp_table_entry_t TrueEntry(const char* key) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  entry.value.value.boolean = 1;
  return entry;
}

// `target` names the broker for errors of the transport.
Result<AmqpConnection> Login(AmqpConnection connection, const Uri& uri, const DialOptions& options,
                             const std::string& target) {
  // authentication_failure_close: the broker says that it refuses the
  // credentials (connection.close 403) instead of dropping the socket, so
  // that a drop can be told apart from a refusal.
  std::array<amqp_table_entry_t, 3> capabilities{TrueEntry("connection.blocked"),
                                                 TrueEntry("consumer_cancel_notify"),
                                                 TrueEntry("authentication_failure_close")};
  std::array<amqp_table_entry_t, 3> properties{
      TextEntry("product", "kelbix"), TextEntry("version", KELBIX_VERSION), {}};
  properties[2].key = amqp_cstring_bytes("capabilities");
  properties[2].value.kind = AMQP_FIELD_KIND_TABLE;
  properties[2].value.value.table = {static_cast<int>(capabilities.size()), capabilities.data()};
  amqp_table_t table{static_cast<int>(properties.size()), properties.data()};

  const std::string user = uri.user.value_or(options.default_user);
  const std::string password = uri.password.value_or(options.default_password);
  amqp_rpc_reply_t reply =
      amqp_login_with_properties(connection.get(), uri.vhost.c_str(), kChannelMax, kFrameMax,
                                 static_cast<int>(options.heartbeat.count()), &table,
                                 AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return connection;
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    if (close->reply_code == AMQP_ACCESS_REFUSED) {
      return std::unexpected(BrokerException(403, "username or password not allowed"));
    }
    if (close->reply_code == AMQP_NOT_ALLOWED) {
      return std::unexpected(BrokerException(403, "no access to this vhost"));
    }
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) return std::unexpected(ReplyError(reply));
  // Anything else is the transport's: a drop, a timeout, bytes that are no AMQP.
  return Fail(target + "AMQP handshake: " + ReplyError(reply).message);
}

}  // namespace

void AmqpConnectionDeleter::operator()(amqp_connection_state_t connection) const {
  amqp_destroy_connection(connection);
}

Result<AmqpConnection> OpenConnection(const Uri& uri, const DialOptions& options) {
  const auto deadline = Clock::now() + options.connect_timeout;
  AmqpConnection connection(amqp_new_connection());
  if (!connection) return Fail("cannot allocate a connection");
  amqp_socket_t* socket =
      uri.tls ? amqp_ssl_socket_new(connection.get()) : amqp_tcp_socket_new(connection.get());
  if (socket == nullptr) return Fail("cannot create a socket");
  if (uri.tls) {
    // Verify the broker against the system's trust store and its host name.
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  const std::string target = std::string(uri.tls ? "dial tls " : "dial tcp ") + uri.host + ":" +
                             std::to_string(uri.port) + ": ";
  timeval timeout = ToTimeval(options.connect_timeout);
  errno = 0;
  int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &timeout);
  if (status != AMQP_STATUS_OK) {
    const int error = errno;
    std::string message = target + amqp_error_string2(status);
    // A refused non-blocking connect leaves EINPROGRESS behind, which would mislead.
    if (status == AMQP_STATUS_SOCKET_ERROR && error != 0 && error != EINPROGRESS)
      return support::SystemError(message, error);
    return Fail(std::move(message));
  }
  const int fd = amqp_socket_get_sockfd(socket);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs, sizeof kTcpUserTimeoutMs);

  timeval left =
      ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
  amqp_set_handshake_timeout(connection.get(), &left);
  amqp_set_rpc_timeout(connection.get(), &left);
  auto logged_in = Login(std::move(connection), uri, options, target);
  if (!logged_in) return logged_in;
  // The deadline is lifted once the connection is open; RPCs get their own bound.
  timeval rpc_timeout = ToTimeval(kRpcTimeout);
  amqp_set_rpc_timeout(logged_in->get(), &rpc_timeout);
  return logged_in;
}

Status Dialer::Start(const Uri& uri, const DialOptions& options) {
  Abandon();
  auto slot = std::make_shared<Slot>();
  slot->ready.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!slot->ready) return support::SystemError("cannot start a dial: eventfd", errno);
  auto dial = [slot, uri, options] {
    auto opened = OpenConnection(uri, options);
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(opened);
    const std::uint64_t one = 1;
    (void)!::write(slot->ready.get(), &one, sizeof one);
  };
  try {
    thread_ = std::thread(std::move(dial));
  } catch (const std::system_error& error) {
    return Fail(std::string("cannot start a dial: ") + error.what());
  }
  slot_ = std::move(slot);
  return {};
}

std::optional<Result<AmqpConnection>> Dialer::TakeResult() {
  if (!slot_) return std::nullopt;
  std::optional<Result<AmqpConnection>> result;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->result) return std::nullopt;
    result = std::move(slot_->result);
  }
  // The thread ends right after it has reported.
  thread_.join();
  slot_.reset();
  return result;
}

void Dialer::Abandon() {
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard lock(slot_->mutex);
    finished = slot_->result.has_value();
  }
  // A dial still under way may be stuck in a name lookup for as long as the
  // resolver takes: it is let go, and ends with its own copies and slot.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  slot_.reset();
}

}  // namespace rabbitmq::detail
