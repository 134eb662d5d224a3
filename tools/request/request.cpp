#include "request/request.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "rabbitmq/errors.hpp"
#include "rabbitmq/uri.hpp"
#include "support/hex.hpp"

namespace request {
namespace {

using Clock = std::chrono::steady_clock;
using support::Fail;
using support::Result;
using support::Status;

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
// A polite close must not hold up the answer when the broker went quiet.
constexpr std::chrono::milliseconds kCloseTimeout{1000};

amqp_bytes_t Bytes(std::string_view text) { return {text.size(), const_cast<char*>(text.data())}; }

std::string Text(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

timeval ToTimeval(std::chrono::milliseconds duration) {
  duration = std::max(duration, std::chrono::milliseconds(1));
  return {static_cast<time_t>(duration.count() / 1000),
          static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

// "10 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (const auto millis = duration.count() % 1000; millis != 0) {
    std::string fraction = std::to_string(1000 + millis).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

Status Check(amqp_rpc_reply_t reply, std::string_view what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return Fail(std::string(what) + ": " + rabbitmq::detail::ReplyError(reply).message);
}

// A connection from creation to close: once logged in, it is closed
// politely, so that the broker sees a client that left rather than one that
// vanished.
class Session {
 public:
  Session() : connection_(amqp_new_connection()) {}
  ~Session() {
    if (!connection_) return;
    if (logged_in_) {
      timeval close_timeout = ToTimeval(kCloseTimeout);
      amqp_set_rpc_timeout(connection_.get(), &close_timeout);
      amqp_connection_close(connection_.get(), AMQP_REPLY_SUCCESS);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  amqp_connection_state_t get() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }
  void LoggedIn() { logged_in_ = true; }
  // After the broker closed the connection there is nothing left to close.
  void Gone() { logged_in_ = false; }

 private:
  struct Deleter {
    void operator()(amqp_connection_state_t connection) const {
      amqp_destroy_connection(connection);
    }
  };
  std::unique_ptr<amqp_connection_state_t_, Deleter> connection_;
  bool logged_in_ = false;
};

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : end_(Clock::now() + timeout) {}
  std::chrono::milliseconds Left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
  }
  // The time left, as the library takes it.
  timeval LeftTimeval() const { return ToTimeval(Left()); }

 private:
  Clock::time_point end_;
};

Status Connect(Session& session, const rabbitmq::Uri& uri, const Deadline& deadline) {
  amqp_socket_t* socket =
      uri.tls ? amqp_ssl_socket_new(session.get()) : amqp_tcp_socket_new(session.get());
  if (socket == nullptr) return Fail("cannot create a socket");
  if (uri.tls) {
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  const std::string address = uri.host + ":" + std::to_string(uri.port);
  const std::string target = (uri.tls ? "dial tls " : "dial tcp ") + address;
  timeval left = deadline.LeftTimeval();
  errno = 0;
  if (int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &left);
      status != AMQP_STATUS_OK) {
    // A refused non-blocking connect leaves errno at EINPROGRESS: only the
    // library's own word is known then.
    const int error = errno;
    if (status == AMQP_STATUS_SOCKET_ERROR && error != 0 && error != EINPROGRESS) {
      return support::SystemError(target, error);
    }
    return Fail(target + ": " + amqp_error_string2(status));
  }
  left = deadline.LeftTimeval();
  amqp_set_handshake_timeout(session.get(), &left);
  amqp_set_rpc_timeout(session.get(), &left);
  // A URI without user information logs in as AMQP's default user.
  const std::string user = uri.user.value_or("guest");
  const std::string password = uri.password.value_or("guest");
  amqp_rpc_reply_t login = amqp_login(session.get(), uri.vhost.c_str(), 0, kFrameMax, 0,
                                      AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  // A broker that refuses the login without saying so drops the socket.
  if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      login.library_error == AMQP_STATUS_CONNECTION_CLOSED) {
    return Fail("login to " + address + " refused: user name or password not allowed");
  }
  if (auto checked = Check(login, "login"); !checked) return checked;
  session.LoggedIn();
  amqp_channel_open(session.get(), kChannel);
  return Check(amqp_get_rpc_reply(session.get()), "open a channel");
}

// A server-named, exclusive queue that this connection consumes, without
// acknowledgements: the broker removes it when we leave.
Result<std::string> ListenForReplies(Session& session) {
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(session.get(), kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (auto checked = Check(amqp_get_rpc_reply(session.get()), "declare the reply queue");
      !checked) {
    return std::unexpected(checked.error());
  }
  std::string name = Text(declared->queue);
  amqp_basic_consume(session.get(), kChannel, Bytes(name), amqp_empty_bytes, 0, 1, 1,
                     amqp_empty_table);
  if (auto checked = Check(amqp_get_rpc_reply(session.get()), "consume the reply queue");
      !checked) {
    return std::unexpected(checked.error());
  }
  return name;
}

// What came instead of a delivery: a returned request means the default
// exchange found no queue of that name; a close or a cancel ends waiting.
Status OtherFrame(Session& session, std::string_view queue, const Deadline& deadline) {
  amqp_frame_t frame{};
  timeval left = deadline.LeftTimeval();
  if (int status = amqp_simple_wait_frame_noblock(session.get(), &frame, &left);
      status != AMQP_STATUS_OK) {
    if (status == AMQP_STATUS_TIMEOUT) return {};
    return Fail(std::string("waiting for the reply: ") + amqp_error_string2(status));
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return {};
  switch (frame.payload.method.id) {
    case AMQP_BASIC_RETURN_METHOD: {
      amqp_message_t returned{};
      amqp_rpc_reply_t read = amqp_read_message(session.get(), frame.channel, &returned, 0);
      if (read.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&returned);
      return Fail("no queue named \"" + std::string(queue) + "\": nobody serves it");
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      return std::unexpected(
          rabbitmq::detail::BrokerException(close->reply_code, Text(close->reply_text)));
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      session.Gone();
      const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      return std::unexpected(
          rabbitmq::detail::BrokerException(close->reply_code, Text(close->reply_text)));
    }
    case AMQP_BASIC_CANCEL_METHOD:
      return Fail("the broker cancelled the wait for the reply");
    default:
      return {};
  }
}

Result<std::string> AwaitReply(Session& session, std::string_view queue,
                               std::string_view correlation_id, std::chrono::milliseconds timeout,
                               const Deadline& deadline) {
  for (;;) {
    amqp_maybe_release_buffers(session.get());
    amqp_envelope_t envelope{};
    timeval left = deadline.LeftTimeval();
    amqp_rpc_reply_t got = amqp_consume_message(session.get(), &envelope, &left, 0);
    if (got.reply_type == AMQP_RESPONSE_NORMAL) {
      const amqp_basic_properties_t& properties = envelope.message.properties;
      const bool ours = (properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0 &&
                        Text(properties.correlation_id) == correlation_id;
      std::string body = Text(envelope.message.body);
      amqp_destroy_envelope(&envelope);
      if (ours) return body;
      continue;
    }
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        got.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      if (auto other = OtherFrame(session, queue, deadline); !other) {
        return std::unexpected(other.error());
      }
      if (deadline.Left().count() > 0) continue;
    }
    if (deadline.Left().count() == 0 || (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                                         got.library_error == AMQP_STATUS_TIMEOUT)) {
      return Fail("no reply from \"" + std::string(queue) + "\" within " + Seconds(timeout));
    }
    return std::unexpected(Check(got, "waiting for the reply").error());
  }
}

}  // namespace

std::string NewCorrelationId() {
  std::array<unsigned char, 16> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return support::EncodeHex({reinterpret_cast<const char*>(random.data()), random.size()});
}

Result<std::string> Ask(std::string_view url, std::string_view queue, std::string_view body,
                        std::chrono::milliseconds timeout, std::string_view type) {
  const Deadline deadline(timeout);
  auto uri = rabbitmq::ParseUri(url);
  if (!uri) return std::unexpected(uri.error());
  Session session;
  if (!session) return Fail("cannot allocate a connection");
  if (auto connected = Connect(session, *uri, deadline); !connected) {
    return std::unexpected(connected.error());
  }
  auto reply_queue = ListenForReplies(session);
  if (!reply_queue) return std::unexpected(reply_queue.error());

  const std::string correlation_id = NewCorrelationId();
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  properties.reply_to = Bytes(*reply_queue);
  properties.correlation_id = Bytes(correlation_id);
  if (!type.empty()) {
    properties._flags |= AMQP_BASIC_TYPE_FLAG;
    properties.type = Bytes(type);
  }
  // Mandatory: a request no queue takes comes back at once instead of
  // leaving us waiting for the whole timeout.
  if (int status = amqp_basic_publish(session.get(), kChannel, amqp_empty_bytes, Bytes(queue), 1, 0,
                                      &properties, Bytes(body));
      status != AMQP_STATUS_OK) {
    return Fail("publish to \"" + std::string(queue) + "\": " + amqp_error_string2(status));
  }
  return AwaitReply(session, queue, correlation_id, timeout, deadline);
}

}  // namespace request
