#include "rabbitmq/engine.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "rabbitmq/errors.hpp"
#include "support/logger.hpp"

namespace rabbitmq::detail {
namespace {

using support::Fail;
using support::Result;
using support::Status;

constexpr int kChannelMax = 2047;  // used when the broker proposes no limit
constexpr int kFrameMax = 131072;  // the broker's usual proposal
constexpr auto kRpcTimeout = std::chrono::seconds(30);
// Bounds every write: a socket whose data stays unacknowledged this long is
// dead, so a publish on a network that went silent fails instead of hanging.
constexpr unsigned kTcpUserTimeoutMs = 30000;
constexpr auto kReplySpin = std::chrono::microseconds(200);
// Beyond the connect timeout, which does not bound the name lookup.
constexpr auto kDialGrace = std::chrono::seconds(5);

amqp_bytes_t Bytes(const std::string& text) {
  return {text.size(), const_cast<char*>(text.data())};
}

std::string Text(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

timeval ToTimeval(std::chrono::microseconds duration) {
  duration = std::max(duration, std::chrono::microseconds(1000));
  return {static_cast<time_t>(duration.count() / 1000000),
          static_cast<suseconds_t>(duration.count() % 1000000)};
}

// Owns the entries an amqp_table_t points into.
class AmqpTable {
 public:
  explicit AmqpTable(const Table& entries) {
    for (const auto& [key, value] : entries) {
      amqp_table_entry_t entry{};
      entry.key = Bytes(key);
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = Bytes(value);
      entries_.push_back(entry);
    }
  }
  amqp_table_t get() {
    return {static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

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

// The error that the broker's connection.close or channel.close stands for.
support::Error MethodError(const amqp_method_t& method) {
  return ReplyError({AMQP_RESPONSE_SERVER_EXCEPTION, method, 0});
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

Engine::Engine(Uri uri, DialOptions options, AmqpConnection first)
    : uri_(std::move(uri)),
      options_(std::move(options)),
      connection_(std::move(first)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  MarkSent();
  MarkReceived();
}

void Engine::Start() {
  owner_ = std::thread([this] { Run(); });
}

Engine::~Engine() {
  stopping_ = true;
  Wake();
  if (owner_.joinable()) owner_.join();
}

template <class F>
auto Engine::Call(F work) -> decltype(work()) {
  using R = decltype(work());
  std::packaged_task<R()> task(std::move(work));
  auto result = task.get_future();
  Post(std::move(task));
  return result.get();
}

void Engine::Post(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.emplace_back(std::move(work));
    has_posted_.store(true, std::memory_order_release);
  }
  Wake();
}

void Engine::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void Engine::Run() {
  while (!stopping_) {
    RunPostedWork();
    RunDueWork();
    ReadAvailableFrames();
    WaitForWork();
  }
}

void Engine::RunPostedWork() {
  std::deque<std::move_only_function<void()>> work;
  {
    std::lock_guard lock(posted_mutex_);
    work.swap(posted_);
    has_posted_.store(false, std::memory_order_relaxed);
  }
  for (auto& item : work) item();
}

std::optional<Clock::time_point> Engine::ChannelState::NextStep() const {
  if (phase == Phase::kReopening || ConsumeWanted()) return due;
  return std::nullopt;
}

void Engine::RunDueWork() {
  const auto now = Clock::now();
  if (dialing_ && now >= dial_deadline_) {
    dialing_.reset();
    RedialFailed(support::Error{"dial did not finish in time"});
  }
  if (RedialWanted() && now >= redial_at_) StartRedial();
  for (auto& [id, channel] : channels_) {
    if (channel.phase == Phase::kReopening && now >= channel.due) Reopen(channel);
    // A reopened channel consumes in the same pass.
    if (channel.ConsumeWanted() && now >= channel.due) StartConsume(channel);
  }
}

void Engine::ReadAvailableFrames() {
  while (connection_) {
    amqp_frame_t frame;
    timeval immediately{0, 0};
    const int status = amqp_simple_wait_frame_noblock(connection_.get(), &frame, &immediately);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      ConnectionLost(StatusError(status));
      return;
    }
    MarkReceived();
    HandleFrame(frame);
  }
  if (!connection_) return;
  amqp_maybe_release_buffers(connection_.get());
  // The library sends a due heartbeat, and gives up on a silent broker, only
  // while it is being called; these estimates say when to call it next.
  const auto now = Clock::now();
  const auto interval = options_.heartbeat;
  if (interval.count() == 0) return;
  if (now >= last_sent_ + interval) last_sent_ = now;
  if (now >= last_received_ + 2 * interval)
    last_received_ = now - 2 * interval + std::chrono::seconds(1);
}

std::optional<Clock::time_point> Engine::NextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (RedialWanted()) consider(redial_at_);
  if (dialing_) consider(dial_deadline_);
  for (const auto& [id, channel] : channels_) {
    if (auto step = channel.NextStep()) consider(*step);
  }
  if (connection_ && options_.heartbeat.count() > 0) {
    consider(last_sent_ + options_.heartbeat);
    consider(last_received_ + 2 * options_.heartbeat + std::chrono::milliseconds(10));
  }
  return next;
}

void Engine::WaitForWork() {
  if (stopping_) return;
  if (handed_over_) {
    // A handler is running on a delivery just handed over, and its reply is
    // usually posted within microseconds: waiting for it here saves the
    // wake-up of a sleeping owner on every request.
    handed_over_ = false;
    const auto until = Clock::now() + kReplySpin;
    while (!has_posted_.load(std::memory_order_acquire) && Clock::now() < until) {
      std::this_thread::yield();
    }
    if (has_posted_.load(std::memory_order_acquire)) return;
  }
  std::array<pollfd, 2> fds{{{wake_fd_.get(), POLLIN, 0},
                             {connection_ ? amqp_get_sockfd(connection_.get()) : -1, POLLIN, 0}}};
  int timeout_ms = -1;
  if (auto deadline = NextDeadline()) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  if (fds[0].revents != 0) {
    std::uint64_t count;
    (void)!::read(wake_fd_.get(), &count, sizeof count);
  }
  if (fds[1].revents != 0) MarkReceived();
}

void Engine::StartRedial() {
  const std::uint64_t attempt = ++last_dial_;
  dialing_ = attempt;
  dial_deadline_ = Clock::now() + options_.connect_timeout + kDialGrace;
  // The thread holds no reference that keeps the engine alive: an engine
  // closed or destroyed meanwhile simply drops the result.
  auto dial = [engine = weak_from_this(), uri = uri_, options = options_, attempt] {
    auto opened = OpenConnection(uri, options);
    if (auto alive = engine.lock()) {
      Engine* owner = alive.get();
      owner->Post([owner, attempt, opened = std::move(opened)]() mutable {
        owner->RedialFinished(attempt, std::move(opened));
      });
    }
  };
  try {
    std::thread(std::move(dial)).detach();
  } catch (const std::system_error& error) {
    dialing_.reset();
    RedialFailed(support::Error{std::string("cannot start a dial: ") + error.what()});
  }
}

void Engine::RedialFinished(std::uint64_t attempt, Result<AmqpConnection> opened) {
  if (dialing_ != attempt) return;  // given up, or the program closed the connection
  dialing_.reset();
  if (!opened) {
    RedialFailed(opened.error());
    return;
  }
  connection_ = std::move(*opened);
  MarkSent();
  MarkReceived();
  NoteConnectionRestored();
}

void Engine::RedialFailed(const support::Error& error) {
  redial_at_ = Clock::now() + options_.retry_pause;
  NoteConnectionFailure("Broker reconnect failed: ", error);
}

amqp_channel_t Engine::FreeChannelNumber() const {
  amqp_channel_t number = 1;
  while (std::ranges::any_of(channels_, [number](const auto& entry) {
    return entry.second.HasInner() && entry.second.number == number;
  })) {
    ++number;
  }
  return number;
}

Result<amqp_channel_t> Engine::OpenChannelNumber() {
  const amqp_channel_t number = FreeChannelNumber();
  amqp_channel_open_ok_t* ok = amqp_channel_open(connection_.get(), number);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(number));
  return number;
}

void Engine::Reopen(ChannelState& channel) {
  // Being closed by the program: its close is on the way.
  if (channel.closed->load() == 1) return;
  channel.due = Clock::now() + options_.retry_pause;
  if (!connection_) return;
  auto number = OpenChannelNumber();
  if (!number) {
    NoteChannelFailure(channel, "Broker channel reopen failed: ", number.error());
    return;
  }
  EnterOpen(channel, *number);
  // Without a consumer the channel is back once set up; with one, once it consumes.
  if (ReplaySetup(channel) && !channel.consumer) NoteChannelRestored(channel);
}

bool Engine::ReplaySetup(ChannelState& channel) {
  for (const QosStep& step : channel.setup) {
    if (!SetQos(channel, step)) return false;
  }
  return true;
}

Status Engine::SetQos(ChannelState& channel, const QosStep& step) {
  amqp_basic_qos_ok_t* ok = amqp_basic_qos(connection_.get(), channel.number, step.prefetch_size,
                                           step.prefetch_count, step.global);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number));
  return {};
}

void Engine::StartConsume(ChannelState& channel) {
  const ConsumerSpec& spec = *channel.consumer;
  AmqpTable args(spec.args);
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(connection_.get(), channel.number, Bytes(spec.queue), Bytes(spec.tag),
                         spec.no_local, spec.auto_ack, spec.exclusive, args.get());
  MarkSent();
  if (ok == nullptr) {
    // A refused consume closes the channel: it is reopened after the pause.
    RpcFailed(channel.number);
    return;
  }
  channel.phase = Phase::kConsuming;
  NoteChannelRestored(channel);
}

void Engine::HandleFrame(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD &&
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      ConnectionClosedByBroker(MethodError(frame.payload.method));
    }
    return;  // connection.blocked and unblocked need no action
  }
  ChannelState* channel = ChannelByNumber(frame.channel);
  if (channel == nullptr) return;  // a channel already given up
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    HandleChannelMethod(*channel, frame.payload.method);
  } else {
    HandleContent(*channel, frame);
  }
}

void Engine::HandleChannelMethod(ChannelState& channel, const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
      channel.incoming = Delivery{};
      channel.incoming->consumer_tag = Text(deliver->consumer_tag);
      channel.incoming->delivery_tag = deliver->delivery_tag;
      channel.incoming->redelivered = deliver->redelivered != 0;
      channel.incoming->channel_generation = channel.generation;
      channel.body_left = 0;
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      SendCloseOk(channel.number);
      ChannelLost(channel, MethodError(method));
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted): the
      // channel stays open and consumption is tried again after the pause.
      const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      if (cancel->nowait == 0) {
        amqp_basic_cancel_ok_t ok{cancel->consumer_tag};
        amqp_send_method(connection_.get(), channel.number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        MarkSent();
      }
      channel.phase = Phase::kOpen;
      channel.due = Clock::now() + options_.retry_pause;
      NoteChannelFailure(
          channel, "Broker channel lost: ", support::Error{"consumer cancelled by the broker"});
      break;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* flow = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{flow->active};
      amqp_send_method(connection_.get(), channel.number, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      MarkSent();
      break;
    }
    default:
      break;
  }
}

void Engine::HandleContent(ChannelState& channel, const amqp_frame_t& frame) {
  if (!channel.incoming) return;
  Delivery& delivery = *channel.incoming;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    const auto* properties =
        static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    const auto property = [properties](amqp_flags_t flag,
                                       amqp_bytes_t value) -> std::optional<std::string> {
      if ((properties->_flags & flag) == 0) return std::nullopt;
      return Text(value);
    };
    delivery.reply_to = property(AMQP_BASIC_REPLY_TO_FLAG, properties->reply_to);
    delivery.correlation_id = property(AMQP_BASIC_CORRELATION_ID_FLAG, properties->correlation_id);
    delivery.content_type = property(AMQP_BASIC_CONTENT_TYPE_FLAG, properties->content_type);
    delivery.message_id = property(AMQP_BASIC_MESSAGE_ID_FLAG, properties->message_id);
    channel.body_left = frame.payload.properties.body_size;
  } else if (frame.frame_type == AMQP_FRAME_BODY) {
    const amqp_bytes_t fragment = frame.payload.body_fragment;
    delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    channel.body_left -= std::min<std::uint64_t>(channel.body_left, fragment.len);
  } else {
    return;
  }
  if (channel.body_left == 0) {
    if (channel.consumer) {
      channel.consumer->stream->Push(std::move(delivery));
      handed_over_ = true;
    }
    channel.incoming.reset();
  }
}

support::Error Engine::RpcFailed(amqp_channel_t number) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection_.get());
  support::Error error = ReplyError(reply);
  const bool server_exception = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
  if (server_exception && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    SendCloseOk(number);
    if (ChannelState* channel = ChannelByNumber(number)) ChannelLost(*channel, error);
  } else if (server_exception && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    ConnectionClosedByBroker(error);
  } else {
    // Timeouts and socket errors leave the connection unusable.
    ConnectionLost(error);
  }
  return error;
}

support::Error Engine::SendFailed(int status) {
  support::Error error = StatusError(status);
  ConnectionLost(error);
  return error;
}

void Engine::SendCloseOk(amqp_channel_t number) {
  amqp_channel_close_ok_t ok{};
  amqp_send_method(connection_.get(), number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  MarkSent();
}

void Engine::ConnectionClosedByBroker(const support::Error& error) {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(connection_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  ConnectionLost(error);
}

void Engine::ConnectionLost(const support::Error& error) {
  connection_.reset();
  redial_at_ = Clock::now() + options_.retry_pause;
  NoteConnectionFailure("Broker connection lost: ", error);
  // Their loss is the connection's, logged once above.
  for (auto& [id, channel] : channels_) {
    if (channel.HasInner()) EnterReopening(channel);
  }
}

void Engine::ChannelLost(ChannelState& channel, const support::Error& error) {
  if (channel.phase == Phase::kFinished) return;
  EnterReopening(channel);
  NoteChannelFailure(channel, "Broker channel lost: ", error);
}

// A failure that repeats every retry pause is logged once, until it changes
// or the recovery is logged.
void Engine::NoteConnectionFailure(std::string_view what, const support::Error& error) {
  if (connection_failure_ == error.message) return;
  connection_failure_ = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteConnectionRestored() {
  if (!connection_failure_) return;
  connection_failure_.reset();
  support::log::Printf("Broker connection restored");
}

void Engine::NoteChannelFailure(ChannelState& channel, std::string_view what,
                                const support::Error& error) {
  if (channel.failure == error.message) return;
  channel.failure = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteChannelRestored(ChannelState& channel) {
  if (!channel.failure) return;
  channel.failure.reset();
  support::log::Printf("Broker channel restored");
}

void Engine::EnterOpen(ChannelState& channel, amqp_channel_t number) {
  channel.phase = Phase::kOpen;
  channel.number = number;
  channel.generation = next_generation_++;
  channel.due = Clock::now();
}

void Engine::ForgetDeliveries(ChannelState& channel) {
  channel.incoming.reset();
  // Unacknowledged deliveries come again from the broker; automatically
  // acknowledged ones would not, so the handler still gets those.
  if (!channel.HasInner() || !channel.consumer || channel.consumer->auto_ack) return;
  channel.consumer->stream->Drop(channel.generation);
}

void Engine::EnterReopening(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.phase = Phase::kReopening;
  channel.number = 0;
  channel.due = Clock::now() + options_.retry_pause;
}

void Engine::Finish(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.phase = Phase::kFinished;
  channel.number = 0;
  channel.closed->store(1);
}

Engine::ChannelState* Engine::OpenChannelById(int id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.HasInner() || !connection_) return nullptr;
  return &it->second;
}

Engine::ChannelState* Engine::ChannelByNumber(amqp_channel_t number) {
  for (auto& [id, channel] : channels_) {
    if (channel.HasInner() && channel.number == number) return &channel;
  }
  return nullptr;
}

Result<int> Engine::OpenChannel(std::shared_ptr<std::atomic<std::int32_t>> closed) {
  return Call([this, closed = std::move(closed)]() -> Result<int> {
    if (!connection_) return std::unexpected(NotOpenError());
    auto number = OpenChannelNumber();
    if (!number) return std::unexpected(number.error());
    const int id = next_channel_id_++;
    ChannelState& channel = channels_[id];
    channel.closed = closed;
    EnterOpen(channel, *number);
    return id;
  });
}

Result<std::string> Engine::QueueDeclare(int id, const std::string& name, bool passive,
                                         bool durable, bool exclusive, bool auto_delete,
                                         const Table& args) {
  return Call([&]() -> Result<std::string> {
    ChannelState* channel = OpenChannelById(id);
    if (channel == nullptr) return std::unexpected(NotOpenError());
    AmqpTable table(args);
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(connection_.get(), channel->number, Bytes(name), passive, durable,
                           exclusive, auto_delete, table.get());
    MarkSent();
    if (ok == nullptr) {
      return std::unexpected(RpcFailed(channel->number));
    }
    return Text(ok->queue);
  });
}

Status Engine::Qos(int id, std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global) {
  return Call([&]() -> Status {
    ChannelState* channel = OpenChannelById(id);
    if (channel == nullptr) return std::unexpected(NotOpenError());
    const QosStep step{prefetch_count, prefetch_size, global};
    if (auto set = SetQos(*channel, step); !set) return set;
    // The latest limit of each scope holds; every new inner channel gets it.
    std::erase_if(channel->setup, [&](const QosStep& kept) { return kept.global == global; });
    channel->setup.push_back(step);
    return {};
  });
}

Status Engine::PublishNow(int id, const std::string& exchange, const std::string& routing_key,
                          bool mandatory, bool immediate, const Publishing& message) {
  ChannelState* channel = OpenChannelById(id);
  if (channel == nullptr) return std::unexpected(NotOpenError());
  amqp_basic_properties_t properties{};
  if (message.content_type) {
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = Bytes(*message.content_type);
  }
  if (message.correlation_id) {
    properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = Bytes(*message.correlation_id);
  }
  const int status =
      amqp_basic_publish(connection_.get(), channel->number, Bytes(exchange), Bytes(routing_key),
                         mandatory, immediate, &properties, Bytes(message.body));
  MarkSent();
  if (status != AMQP_STATUS_OK) return std::unexpected(SendFailed(status));
  return {};
}

Status Engine::AckNow(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple) {
  ChannelState* channel = OpenChannelById(id);
  if (channel == nullptr || channel->generation != generation) {
    return std::unexpected(NotOpenError());
  }
  const int status = amqp_basic_ack(connection_.get(), channel->number, delivery_tag, multiple);
  MarkSent();
  if (status != AMQP_STATUS_OK) return std::unexpected(SendFailed(status));
  return {};
}

Status Engine::Publish(int id, const std::string& exchange, const std::string& routing_key,
                       bool mandatory, bool immediate, const Publishing& message) {
  return Call([&] { return PublishNow(id, exchange, routing_key, mandatory, immediate, message); });
}

Status Engine::Ack(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple) {
  return Call([&] { return AckNow(id, generation, delivery_tag, multiple); });
}

Status Engine::PublishAndAck(int id, const std::string& exchange, const std::string& routing_key,
                             bool mandatory, bool immediate, const Publishing& message,
                             std::uint64_t generation, std::uint64_t delivery_tag) {
  return Call([&] {
    auto published = PublishNow(id, exchange, routing_key, mandatory, immediate, message);
    (void)AckNow(id, generation, delivery_tag, false);
    return published;
  });
}

void Engine::Consume(int id, ConsumerSpec spec) {
  Call([&] {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ChannelState& channel = it->second;
    channel.consumer = std::move(spec);
    if (!channel.HasInner()) return;  // consumes once reopened
    channel.phase = Phase::kOpen;
    channel.due = Clock::now();
  });
}

Status Engine::CloseChannel(int id) {
  return Call([&]() -> Status {
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::unexpected(NotOpenError());
    ChannelState& channel = it->second;
    if (!channel.HasInner() || !connection_) {
      Finish(channel);
      return std::unexpected(NotOpenError());
    }
    amqp_channel_close_t request{};
    request.reply_code = AMQP_REPLY_SUCCESS;
    request.reply_text = amqp_empty_bytes;
    void* ok = amqp_simple_rpc_decoded(connection_.get(), channel.number, AMQP_CHANNEL_CLOSE_METHOD,
                                       AMQP_CHANNEL_CLOSE_OK_METHOD, &request);
    MarkSent();
    Status result;
    if (ok == nullptr) result = std::unexpected(RpcFailed(channel.number));
    Finish(channel);
    return result;
  });
}

Status Engine::CloseConnection() {
  return Call([&]() -> Status {
    Status result;
    if (!connection_) {
      result = std::unexpected(NotOpenError());
    } else {
      amqp_connection_close_t request{};
      request.reply_code = AMQP_REPLY_SUCCESS;
      request.reply_text = amqp_cstring_bytes("kthxbai");
      void* ok = amqp_simple_rpc_decoded(connection_.get(), 0, AMQP_CONNECTION_CLOSE_METHOD,
                                         AMQP_CONNECTION_CLOSE_OK_METHOD, &request);
      if (ok == nullptr)
        result = std::unexpected(ReplyError(amqp_get_rpc_reply(connection_.get())));
      connection_.reset();
    }
    closed_by_program_ = true;
    dialing_.reset();  // a redial under way is abandoned
    // A clean close of the connection closes its channels for good.
    for (auto& [channel_id, channel] : channels_) Finish(channel);
    return result;
  });
}

}  // namespace rabbitmq::detail
