#include "rabbitmq/dial.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "rabbitmq/errors.hpp"
#include "support/logger.hpp"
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
// Less time than this left of a dial is too little to try one more
// endpoint; it also absorbs the library's rounding of its timeouts, which
// leaves a dial that waited out an endpoint a moment short of its deadline.
constexpr auto kLeastTry = std::chrono::milliseconds(10);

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

// `target` names the broker for errors of the transport. `refused` tells
// that the broker refused the credentials.
Result<AmqpConnection> Login(AmqpConnection connection, const Uri& uri, const DialOptions& options,
                             const std::string& target, bool& refused) {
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
      refused = true;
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

std::string Target(const Uri& uri, const Endpoint& endpoint) {
  return std::string(uri.tls ? "dial tls " : "dial tcp ") + EndpointName(endpoint) + ": ";
}

// The addresses of one broker; one endpoint of its name for TLS.
Result<std::vector<Endpoint>> ResolveHost(const Uri& uri, const std::string& host, int port) {
  if (uri.tls) return std::vector<Endpoint>{{.host = host, .port = port, .address = host}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return Fail(Target(uri, {.host = host, .port = port, .address = host}) +
                amqp_error_string2(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED));
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    std::array<char, NI_MAXHOST> address{};
    if (::getnameinfo(at->ai_addr, at->ai_addrlen, address.data(), address.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    endpoints.push_back({.host = host, .port = port, .address = address.data()});
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// Connects and logs in to one endpoint; `deadline` bounds TCP connect, TLS
// handshake and AMQP handshake together.
Result<AmqpConnection> OpenEndpoint(const Uri& uri, const Endpoint& endpoint,
                                    const DialOptions& options, Clock::time_point deadline,
                                    bool& refused) {
  const auto left = [deadline] {
    return ToTimeval(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
  };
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
  const std::string target = Target(uri, endpoint);
  timeval timeout = left();
  errno = 0;
  int status = amqp_socket_open_noblock(socket, endpoint.address.c_str(), endpoint.port, &timeout);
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

  timeval handshake = left();
  amqp_set_handshake_timeout(connection.get(), &handshake);
  amqp_set_rpc_timeout(connection.get(), &handshake);
  auto logged_in = Login(std::move(connection), uri, options, target, refused);
  if (!logged_in) return logged_in;
  // The deadline is lifted once the connection is open; RPCs get their own bound.
  timeval rpc_timeout = ToTimeval(kRpcTimeout);
  amqp_set_rpc_timeout(logged_in->get(), &rpc_timeout);
  return logged_in;
}

// std::shuffle's view of an EndpointRandom.
struct Draws {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return random(); }
  const EndpointRandom& random;
};

}  // namespace

void AmqpConnectionDeleter::operator()(amqp_connection_state_t connection) const {
  amqp_destroy_connection(connection);
}

std::string EndpointName(const Endpoint& endpoint) {
  const bool bracket = endpoint.host.contains(':');  // an IPv6 literal
  std::string name = (bracket ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
                     std::to_string(endpoint.port);
  if (endpoint.address != endpoint.host) name += " (" + endpoint.address + ")";
  return name;
}

Result<std::vector<Endpoint>> ResolveEndpoints(const Uri& uri) {
  std::vector<UriHost> hosts{{.host = uri.host, .port = uri.port}};
  hosts.insert(hosts.end(), uri.more_hosts.begin(), uri.more_hosts.end());
  std::vector<Endpoint> endpoints;
  std::string errors;
  for (const UriHost& host : hosts) {
    auto resolved = ResolveHost(uri, host.host, host.port);
    if (!resolved) {
      errors += (errors.empty() ? "" : "; ") + resolved.error().message;
      continue;
    }
    for (Endpoint& endpoint : *resolved) {
      if (std::ranges::find(endpoints, endpoint) == endpoints.end())
        endpoints.push_back(std::move(endpoint));
    }
  }
  if (endpoints.empty()) return Fail(std::move(errors));
  return endpoints;
}

EndpointRandom ProcessEndpointRandom() {
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return [] {
    std::lock_guard lock(mutex);
    return engine();
  };
}

Result<AmqpConnection> OpenConnection(const Uri& uri, const DialOptions& options,
                                      const EndpointRandom& random, DialLog log) {
  const auto deadline = Clock::now() + options.connect_timeout;
  auto endpoints = ResolveEndpoints(uri);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::shuffle(endpoints->begin(), endpoints->end(), Draws{random});
  std::string failures;
  int failed = 0;
  for (const Endpoint& endpoint : *endpoints) {
    if (failed > 0 && deadline - Clock::now() < kLeastTry) {
      const auto untried = endpoints->size() - static_cast<std::size_t>(failed);
      failures += "; " + std::to_string(untried) + " more not tried within the connect timeout";
      break;
    }
    bool refused = false;
    auto opened = OpenEndpoint(uri, endpoint, options,
                               std::min(deadline, Clock::now() + options.endpoint_timeout), refused);
    if (opened) {
      if (failed > 0) {
        support::log::Printf("Broker endpoint reached: %s after %d failed (%s)",
                             EndpointName(endpoint), failed, failures);
      } else if (log == DialLog::kAlways) {
        support::log::Printf("Broker endpoint reached: %s", EndpointName(endpoint));
      }
      return opened;
    }
    if (refused) return opened;
    failures += (failures.empty() ? "" : "; ") + opened.error().message;
    ++failed;
  }
  return Fail(std::move(failures));
}

Status Dialer::Start(const Uri& uri, const DialOptions& options) {
  Abandon();
  auto slot = std::make_shared<Slot>();
  slot->ready.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!slot->ready) return support::SystemError("cannot start a dial: eventfd", errno);
  auto dial = [slot, uri, options] {
    auto opened = OpenConnection(uri, options, ProcessEndpointRandom(), DialLog::kAlways);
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
