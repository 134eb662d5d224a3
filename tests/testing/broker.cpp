/*
 * Reaches the test broker in two ways: as a blocking AMQP client over rabbitmq-c, and through
 * rabbitmqctl processes whose tab-separated listings are parsed into structs. Broker settings come
 * from environment variables, read once and cached. In the client, synchronous requests hand their
 * reply to Check(), which turns it into a Status and decides whether the channel is replaced or
 * the connection dropped. After a drop connection_ is null, and queue operations fail with "not
 * connected" until Connect() succeeds again.
 */
#include "testing/broker.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "testing/environment.hpp"
#include "testing/relay.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Fail;
using support::Result;
using support::Status;

// Bounds every broker round trip, so that a test whose network went silent
// fails instead of hanging.
constexpr std::chrono::milliseconds kRpcTimeout = 10s;
constexpr std::chrono::milliseconds kReceivePollInterval = 20ms;

// Reads the leading digits and ignores what follows, so "5672x" gives 5672. Empty, non-numeric or
// overflowing text leaves the port at 0, since from_chars() then does not write to it.
int ParsePort(std::string_view text) {
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port;
}

// amqp_parse_url() parses in place and points into its argument.
struct ParsedUrl {
  std::string buffer;
  amqp_connection_info info{};
};

// The struct lives on the heap so that handing the result on moves just a pointer. Moving the
// struct itself could relocate the characters of a short string and leave the pointers in info
// dangling.
Result<std::unique_ptr<ParsedUrl>> ParseUrl(std::string_view url) {
  auto parsed = std::make_unique<ParsedUrl>();
  parsed->buffer = url;
  amqp_default_connection_info(&parsed->info);
  if (amqp_parse_url(parsed->buffer.data(), &parsed->info) != AMQP_STATUS_OK) {
    return Fail("not an AMQP URL");
  }
  // "amqp://host/" names the vhost "", which the agent, like most clients,
  // takes as the default one.
  if (*parsed->info.vhost == '\0') parsed->info.vhost = const_cast<char*>("/");
  return parsed;
}

// The URL alone decides whether there is a broker. One that does not parse still yields an
// environment, with amqp_port 0, and the error shows up when a client connects with it.
std::optional<BrokerEnv> LoadBrokerEnv() {
  BrokerEnv env;
  env.amqp_url = GetEnv("KELBIX_TEST_AMQP_URL");
  if (env.amqp_url.empty()) return std::nullopt;
  if (auto parsed = ParseUrl(env.amqp_url)) env.amqp_port = (*parsed)->info.port;
  env.amqps_port = ParsePort(GetEnv("KELBIX_TEST_AMQPS_PORT"));
  env.ca_file = GetEnv("KELBIX_TEST_CA_FILE");
  env.password = GetEnv("KELBIX_TEST_BROKER_PASSWORD");
  env.rabbitmqctl = GetEnv("KELBIX_TEST_RABBITMQCTL");
  if (env.rabbitmqctl.empty()) env.rabbitmqctl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
  env.node = GetEnv("KELBIX_TEST_RABBITMQCTL_NODE");
  return env;
}

// Borrows the text without copying: the caller keeps it alive until the library call returns. The
// cast is needed because amqp_bytes_t holds a non-const pointer for input and output alike.
amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string String(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string LibraryError(int status) { return amqp_error_string2(status); }

// The entries point into `table`, which must outlive the result's use.
std::vector<amqp_table_entry_t> TableEntries(const Table& table) {
  std::vector<amqp_table_entry_t> entries;
  for (const auto& [key, value] : table) {
    amqp_table_entry_t entry{};
    entry.key = Bytes(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = Bytes(*text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = *number;
    } else {
      entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      entry.value.value.boolean = std::get<bool>(value) ? 1 : 0;
    }
    entries.push_back(entry);
  }
  return entries;
}

// The flag and not the value tells whether the sender set the property: one set to "" comes back
// as an empty string, one left out as nullopt.
std::optional<std::string> Property(amqp_flags_t flags, amqp_flags_t flag, amqp_bytes_t value) {
  if ((flags & flag) == 0) return std::nullopt;
  return String(value);
}

// Copies all it takes, so the caller may destroy `raw` afterwards. Exchange and routing key arrive
// outside the message, and GetOnce() adds them.
Message ToMessage(const amqp_message_t& raw) {
  const amqp_basic_properties_t& props = raw.properties;
  Message message;
  message.body = String(raw.body);
  message.property_flags = props._flags;
  message.correlation_id =
      Property(props._flags, AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id);
  message.content_type = Property(props._flags, AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type);
  message.reply_to = Property(props._flags, AMQP_BASIC_REPLY_TO_FLAG, props.reply_to);
  if ((props._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) != 0) {
    message.delivery_mode = props.delivery_mode;
  }
  message.has_headers = (props._flags & AMQP_BASIC_HEADERS_FLAG) != 0;
  return message;
}

// Splits off whole seconds first, because tv_usec has to stay below one million: 1500 ms becomes 1
// s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration - seconds);
  return timeval{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
}

Status CtlStatus(const ProcessResult& result, std::string_view command) {
  if (result.exit_status == 0) return {};
  return Fail(ExitFailure("rabbitmqctl " + std::string(command), result));
}

}  // namespace

// The trailing slash names an empty vhost, which ParseUrl() turns into "/". The password goes in
// without percent-encoding, so it must consist of characters that stand for themselves in a URL.
std::string BrokerEnv::UrlFor(std::string_view scheme, std::string_view host, int port) const {
  std::ostringstream url;
  url << scheme << "://kelbix:" << password << '@' << host << ':' << port << '/';
  return url.str();
}

const BrokerEnv* Broker() {
  static const std::optional<BrokerEnv> env = LoadBrokerEnv();
  return env ? &*env : nullptr;
}

bool RequireBroker() {
  return RequireService(Broker() != nullptr,
                        "no test broker: KELBIX_TEST_AMQP_URL is unset (scripts/lib/broker.sh)");
}

// Frees the connection and its socket without the AMQP closing handshake, so resetting connection_
// cuts the line at once. Close() does the handshake first.
void AmqpTestClient::ConnectionDeleter::operator()(amqp_connection_state_t connection) const {
  amqp_destroy_connection(connection);
}

AmqpTestClient::AmqpTestClient() = default;

AmqpTestClient::~AmqpTestClient() { Close(); }

Status AmqpTestClient::Connect(std::string_view url, std::string_view ca_file) {
  Close();
  if (auto status = Login(url, ca_file); !status) {
    // Login() can fail with connection_ already set, for instance when the socket does not open.
    // Dropping it keeps connected() from reporting a connection that never logged in.
    connection_.reset();
    return status;
  }
  return OpenChannel();
}

Status AmqpTestClient::Login(std::string_view url, std::string_view ca_file) {
  // Has to stay in scope until the login is done, as host, user, password and vhost in info point
  // into it.
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  const amqp_connection_info& info = (*parsed)->info;
  connection_.reset(amqp_new_connection());
  if (!connection_) return Fail("amqp_new_connection failed");

  amqp_socket_t* socket =
      info.ssl ? amqp_ssl_socket_new(connection_.get()) : amqp_tcp_socket_new(connection_.get());
  if (socket == nullptr) return Fail("no socket");
  if (info.ssl) {
    std::string ca(ca_file);
    // The TLS handshake runs while the socket is opened, so the CA file and both verification
    // settings have to be in place before that.
    if (int status = amqp_ssl_socket_set_cacert(socket, ca.c_str()); status != AMQP_STATUS_OK) {
      return Fail("CA file " + ca + ": " + LibraryError(status));
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  timeval open_timeout = ToTimeval(kRpcTimeout);
  if (int status = amqp_socket_open_noblock(socket, info.host, info.port, &open_timeout);
      status != AMQP_STATUS_OK) {
    return Fail("connecting: " + LibraryError(status));
  }
  // This bound covers the login; the RPC timeout set next covers the requests after it.
  amqp_set_handshake_timeout(connection_.get(), &open_timeout);
  SetRpcTimeout(kRpcTimeout);

  amqp_table_entry_t name{};
  name.key = amqp_cstring_bytes("connection_name");
  name.value.kind = AMQP_FIELD_KIND_UTF8;
  name.value.value.bytes = amqp_cstring_bytes("kelbix test client");
  amqp_table_t properties{1, &name};
  // The first 0 sets no channel limit from this side, the second turns heartbeats off. The login
  // runs on channel 0, the connection's own.
  return Check(
      amqp_login_with_properties(connection_.get(), info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                 &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password),
      "login", 0);
}

void AmqpTestClient::Close() {
  if (!connection_) return;
  // Closing waits for the broker's answer; the shorter bound limits what a silent network costs.
  // The connection is dropped whatever the outcome.
  SetRpcTimeout(1s);
  amqp_connection_close(connection_.get(), AMQP_REPLY_SUCCESS);
  connection_.reset();
}

int AmqpTestClient::LocalPort() const {
  // The qualified name picks the free function of the namespace, which the member would otherwise
  // hide.
  return connection_ ? testing_support::LocalPort(amqp_get_sockfd(connection_.get())) : 0;
}

void AmqpTestClient::SetRpcTimeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval tv = ToTimeval(timeout.value_or(0ms));
  amqp_set_rpc_timeout(connection_.get(), timeout ? &tv : nullptr);
}

// A channel error closes only that channel: it is acknowledged, and the
// main one opened anew, so that a test can go on after an expected refusal.
// Any other error leaves the connection unusable and drops it.
Status AmqpTestClient::Check(amqp_rpc_reply_t reply, std::string_view what,
                             amqp_channel_t channel) {
  std::string prefix = std::string(what) + ": ";
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      connection_.reset();
      return Fail(prefix + "no reply");
    // Timeouts and socket errors end up here. With connection_ reset, callers have to return on a
    // failed Check() before they touch the connection again.
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      connection_.reset();
      return Fail(prefix + LibraryError(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // `close` points into library memory, so the text is copied before anything else is sent.
    // Purging a missing queue "jobs" gives "queue.purge jobs: 404 " and the broker's explanation.
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    std::string error =
        prefix + std::to_string(close->reply_code) + " " + String(close->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(connection_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    // A refusal on a held consumer's channel leaves the main channel as it is. If reopening fails,
    // that error replaces the first one.
    if (channel == channel_) {
      if (auto reopened = OpenChannel(); !reopened) return reopened;
    }
    return Fail(error);
  }
  std::string error = prefix + "connection closed by the broker";
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    error += ": " + std::to_string(close->reply_code) + " " + String(close->reply_text);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(connection_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  connection_.reset();
  return Fail(error);
}

// Each open takes a new number, across reconnects too, so late frames of a closed channel cannot
// be taken for the new one's. The first Connect() opens channel 1, a held consumer takes 2, and a
// refused declaration on 1 moves the client to 3.
Status AmqpTestClient::OpenChannel() {
  channel_ = ++last_channel_;
  amqp_channel_open(connection_.get(), channel_);
  return Check(amqp_get_rpc_reply(connection_.get()), "channel.open", channel_);
}

Status AmqpTestClient::DeclareQueue(std::string_view name, const QueueOptions& options) {
  if (!connection_) return Fail("not connected");
  // Keeps the entries alive for the declaration: `arguments` points into this vector, and the
  // entries into options.arguments.
  auto entries = TableEntries(options.arguments);
  amqp_table_t arguments{static_cast<int>(entries.size()), entries.data()};
  amqp_queue_declare(connection_.get(), channel_, Bytes(name), 0, options.durable,
                     options.exclusive, options.auto_delete, arguments);
  return Check(amqp_get_rpc_reply(connection_.get()), "queue.declare " + std::string(name),
               channel_);
}

Result<std::string> AmqpTestClient::DeclareReplyQueue() {
  if (!connection_) return Fail("not connected");
  // The empty name asks the broker to make one up, which comes back in the declare-ok. Being
  // exclusive, the queue is open to this connection alone and disappears with it.
  auto* ok = amqp_queue_declare(connection_.get(), channel_, amqp_empty_bytes, 0, 0, 1, 1,
                                amqp_empty_table);
  if (auto status = Check(amqp_get_rpc_reply(connection_.get()), "queue.declare", channel_);
      !status) {
    return std::unexpected(status.error());
  }
  return String(ok->queue);
}

Status AmqpTestClient::PurgeQueue(std::string_view name) {
  if (!connection_) return Fail("not connected");
  amqp_queue_purge(connection_.get(), channel_, Bytes(name));
  return Check(amqp_get_rpc_reply(connection_.get()), "queue.purge " + std::string(name), channel_);
}

Status AmqpTestClient::DeleteQueue(std::string_view name) {
  if (!connection_) return Fail("not connected");
  amqp_queue_delete(connection_.get(), channel_, Bytes(name), 0, 0);
  return Check(amqp_get_rpc_reply(connection_.get()), "queue.delete " + std::string(name),
               channel_);
}

Result<QueueState> AmqpTestClient::QueueCounts(std::string_view name) {
  if (!connection_) return Fail("not connected");
  // Passive, so nothing is created. For a missing queue the broker closes the channel, and Check()
  // opens a new one, so the client stays usable after the failure.
  auto* ok =
      amqp_queue_declare(connection_.get(), channel_, Bytes(name), 1, 0, 0, 0, amqp_empty_table);
  if (auto status = Check(amqp_get_rpc_reply(connection_.get()),
                          "queue.declare passive " + std::string(name), channel_);
      !status) {
    return std::unexpected(status.error());
  }
  return QueueState{ok->message_count, ok->consumer_count};
}

Status AmqpTestClient::Publish(std::string_view queue, std::string_view body,
                               const PublishOptions& options) {
  return PublishWith(queue, body, options, std::nullopt);
}

Status AmqpTestClient::Publish(std::string_view queue, std::string_view body,
                               const PublishOptions& options, std::string_view message_id) {
  return PublishWith(queue, body, options, message_id);
}

Status AmqpTestClient::PublishWith(std::string_view queue, std::string_view body,
                                   const PublishOptions& options,
                                   std::optional<std::string_view> message_id) {
  if (!connection_) return Fail("not connected");
  amqp_basic_properties_t props{};
  if (message_id) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = Bytes(*message_id);
  }
  if (options.reply_to) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = Bytes(*options.reply_to);
  }
  if (options.correlation_id) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(*options.correlation_id);
  }
  if (options.content_type) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(*options.content_type);
  }
  if (options.delivery_mode) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = *options.delivery_mode;
  }
  if (options.type) {
    props._flags |= AMQP_BASIC_TYPE_FLAG;
    props.type = Bytes(*options.type);
  }
  // Publishing has no reply, so success means the message was handed to the socket. With the
  // mandatory flag at 0, the broker silently drops a message for a queue that does not exist.
  int status = amqp_basic_publish(connection_.get(), channel_, amqp_empty_bytes, Bytes(queue), 0, 0,
                                  &props, Bytes(body));
  if (status != AMQP_STATUS_OK) {
    connection_.reset();
    return Fail("basic.publish: " + LibraryError(status));
  }
  return {};
}

// Has three outcomes: an error, nullopt for an empty queue, or a message. The get runs without
// acknowledgement, so a message lost while it is being read is gone.
Result<std::optional<Message>> AmqpTestClient::GetOnce(std::string_view queue,
                                                       std::chrono::milliseconds timeout) {
  if (!connection_) return Fail("not connected");
  SetRpcTimeout(timeout);
  amqp_rpc_reply_t reply = amqp_basic_get(connection_.get(), channel_, Bytes(queue), 1);
  // Put back before Check(), which may drop the connection or open a new channel under the normal
  // bound.
  if (connection_) SetRpcTimeout(kRpcTimeout);
  if (auto status = Check(reply, "basic.get " + std::string(queue), channel_); !status) {
    return std::unexpected(status.error());
  }
  if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
  auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
  std::string exchange = String(ok->exchange);
  std::string routing_key = String(ok->routing_key);

  amqp_message_t raw{};
  if (auto status =
          Check(amqp_read_message(connection_.get(), channel_, &raw, 0), "message", channel_);
      !status) {
    return std::unexpected(status.error());
  }
  // The order matters: copy out of `raw`, free it, then let the library recycle its buffers, which
  // would otherwise grow from message to message.
  Message message = ToMessage(raw);
  amqp_destroy_message(&raw);
  amqp_maybe_release_buffers(connection_.get());
  message.exchange = std::move(exchange);
  message.routing_key = std::move(routing_key);
  return message;
}

// `left` is measured before the get, so even a timeout of 0 gets one try, and a last try follows
// once the time is up. With 50 ms and quick replies the pauses are about 20, 20 and 10 ms. A get
// without an answer can outlast the timeout.
std::optional<Message> AmqpTestClient::Receive(std::string_view queue,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each get gets the full round-trip bound: a timed-out RPC costs the
    // library its socket.
    auto got = GetOnce(queue, kRpcTimeout);
    if (!got) {
      last_error_ = got.error().message;
      return std::nullopt;
    }
    if (*got) {
      last_error_.clear();
      return std::move(**got);
    }
    if (left <= 0ms) {
      last_error_ = "nothing in " + std::string(queue) + " within the timeout";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::min(left, kReceivePollInterval));
  }
}

Status AmqpTestClient::TakeAndGiveBack(std::string_view queue) {
  if (!connection_) return Fail("not connected");
  amqp_rpc_reply_t reply = amqp_basic_get(connection_.get(), channel_, Bytes(queue), 0);
  if (auto status = Check(reply, "basic.get " + std::string(queue), channel_); !status) {
    return status;
  }
  if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return Fail("nothing in " + std::string(queue));
  // Saved before the message is read, as the reply is in library memory. The content has to be
  // read off the channel even though it is thrown away.
  const auto tag = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded)->delivery_tag;
  amqp_message_t raw{};
  if (auto status =
          Check(amqp_read_message(connection_.get(), channel_, &raw, 0), "message", channel_);
      !status) {
    return status;
  }
  amqp_destroy_message(&raw);
  // The 1 requeues the message. A reject gets no reply, so just a failure to send it shows here.
  if (amqp_basic_reject(connection_.get(), channel_, tag, 1) != AMQP_STATUS_OK) {
    return Fail("basic.reject " + std::string(queue));
  }
  return {};
}

Status AmqpTestClient::HoldConsumer(std::string_view queue, bool exclusive) {
  if (!connection_) return Fail("not connected");
  // On a channel of its own, a refused consumer leaves the main one alone. The number is not kept:
  // the consumer ends with the connection.
  amqp_channel_t channel = ++last_channel_;
  amqp_channel_open(connection_.get(), channel);
  if (auto status = Check(amqp_get_rpc_reply(connection_.get()), "channel.open", channel);
      !status) {
    return status;
  }
  // One unacknowledged delivery at most: the rest stay in the queue, and
  // that one goes back to it when the connection closes.
  amqp_basic_qos(connection_.get(), channel, 0, 1, 0);
  if (auto status = Check(amqp_get_rpc_reply(connection_.get()), "basic.qos", channel); !status) {
    return status;
  }
  // The empty tag lets the broker choose one. Acknowledgements stay on, as the prefetch limit
  // above counts unacknowledged deliveries and would have no effect without them.
  amqp_basic_consume(connection_.get(), channel, Bytes(queue), amqp_empty_bytes, 0, 0,
                     exclusive ? 1 : 0, amqp_empty_table);
  return Check(amqp_get_rpc_reply(connection_.get()), "basic.consume " + std::string(queue),
               channel);
}

// Returns at least one field: an empty line gives one empty field, and two tabs in a row give an
// empty field between them. Callers check the count before indexing.
std::vector<std::string> ListingFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find('\t', start)) != std::string_view::npos; start = at + 1) {
    fields.emplace_back(line.substr(start, at - start));
  }
  fields.emplace_back(line.substr(start));
  return fields;
}

ProcessResult Rabbitmqctl(std::vector<std::string> args) {
  const BrokerEnv* env = Broker();
  if (env == nullptr) {
    ProcessResult none;
    none.err = "no test broker";
    return none;
  }
  ProcessOptions options;
  options.program = env->rabbitmqctl;
  options.args = {"-n", env->node};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = CurrentEnvironment();
  options.timeout = 60s;
  return RunProcess(options);
}

Result<std::vector<BrokerConnection>> ListConnections() {
  ProcessResult result = Rabbitmqctl(
      {"list_connections", "--silent", "pid", "peer_port", "user", "name", "client_properties"});
  if (auto status = CtlStatus(result, "list_connections"); !status) {
    return std::unexpected(status.error());
  }
  std::vector<BrokerConnection> connections;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto fields = ListingFields(line);
    if (fields.size() < 5) continue;
    // The struct's order differs from that of the columns, hence the indices 0, 3, 1, 2, 4. A
    // change to the column list above has to be carried over here.
    connections.push_back(
        BrokerConnection{fields[0], fields[3], ParsePort(fields[1]), fields[2], fields[4]});
  }
  return connections;
}

// Works on a snapshot, with one rabbitmqctl run per connection. The first failure ends the loop,
// while connections closed by then remain closed.
Result<int> CloseConnections(std::string_view reason,
                             const std::function<bool(const BrokerConnection&)>& which) {
  auto connections = ListConnections();
  if (!connections) return std::unexpected(connections.error());
  int closed = 0;
  for (const auto& connection : *connections) {
    if (!which(connection)) continue;
    auto result = Rabbitmqctl({"close_connection", connection.pid, std::string(reason)});
    if (auto status = CtlStatus(result, "close_connection"); !status) {
      return std::unexpected(status.error());
    }
    ++closed;
  }
  return closed;
}

// With the default empty list, every connection listed is closed. Given {40001}, one from port
// 40001 stays and one from 40002 goes.
Result<int> CloseConnections(std::string_view reason, std::span<const int> except_peer_ports) {
  return CloseConnections(reason, [&](const BrokerConnection& connection) {
    return std::ranges::find(except_peer_ports, connection.peer_port) == except_peer_ports.end();
  });
}

Result<std::optional<BrokerQueue>> FindQueue(std::string_view name) {
  auto result = Rabbitmqctl({"list_queues", "--silent", "name", "type", "arguments"});
  if (auto status = CtlStatus(result, "list_queues"); !status) {
    return std::unexpected(status.error());
  }
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto fields = ListingFields(line);
    if (fields.size() >= 3 && fields[0] == name) return BrokerQueue{fields[1], fields[2]};
  }
  return std::nullopt;
}

// Lists the consumers of all queues and filters here, so an unknown queue and one without
// consumers both give an empty vector.
Result<std::vector<BrokerConsumer>> ListConsumers(std::string_view queue) {
  auto result = Rabbitmqctl({"list_consumers", "--silent", "queue_name", "consumer_tag", "active"});
  if (auto status = CtlStatus(result, "list_consumers"); !status) {
    return std::unexpected(status.error());
  }
  std::vector<BrokerConsumer> consumers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto fields = ListingFields(line);
    if (fields.size() >= 3 && fields[0] == queue) {
      consumers.push_back({fields[1], fields[2] == "true"});
    }
  }
  return consumers;
}

// Stops RabbitMQ inside the Erlang node while the node itself keeps running, which is why
// rabbitmqctl can still reach it for start_app.
Status StopApp() { return CtlStatus(Rabbitmqctl({"stop_app"}), "stop_app"); }

Status StartApp() { return CtlStatus(Rabbitmqctl({"start_app"}), "start_app"); }

}  // namespace testing_support
