/*
 * Runs the agent as a child process and talks to RabbitMQ around it, reporting most failures as a
 * Status or Result with a short text instead of throwing. A RawConnection is opened first and
 * always uses channel 1; ServeLikeTheAgent and ConfirmingPublisher then issue their methods on it,
 * and its destructor decides whether to say goodbye to the broker. StartAgent builds on
 * LaunchAgent and adds the waiting. The loops that read replies or watch a printer run until a
 * stop token is set, while the signal handler only sets a flag that callers have to poll.
 */
#include "bench_support.hpp"

#include <amqp_tcp_socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace bench {

using support::Fail;
using support::Result;
using support::Status;

namespace {

// Reduces any reply that is not normal, whether a library error or a close by the broker, to one
// text such as "client: login failed"; the broker's own reason is not kept.
Status Normal(amqp_rpc_reply_t reply, const std::string& client, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Fail(client + ": " + what + " failed");
  return {};
}

}  // namespace

// The fields have fixed width and run from year to second, so two results can be compared as
// strings, as FirstLoss does to pick log lines in a time window. The time is local.
std::string LogDate(std::chrono::system_clock::time_point at) {
  const std::time_t wall = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", ::localtime_r(&wall, &local));
  return date;
}

// With prefix "k", "k42" gives 42, while "k", "k4x" and "k-1" give nothing, because ParseNumber
// wants at least one digit, no sign for an unsigned type, and no characters left over. A number
// too large for size_t gives nothing too.
std::optional<std::size_t> RequestNumber(std::string_view text, std::string_view prefix,
                                         std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return std::nullopt;
  text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  std::size_t n = 0;
  if (!ParseNumber(text, n)) return std::nullopt;
  return n;
}

Result<RawConnection> RawConnection::Open(const rabbitmq::Uri& uri, std::chrono::seconds timeout,
                                          const std::string& name) {
  RawConnection connection;
  connection.state_.reset(amqp_new_connection());
  amqp_connection_state_t c = connection.get();
  const std::string client = name.empty() ? "client" : name;
  timeval wait{static_cast<time_t>(timeout.count()), 0};
  // The socket belongs to the connection state and is freed with it, so the early returns below
  // need no clean-up of their own.
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (socket == nullptr ||
      amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &wait) != AMQP_STATUS_OK) {
    return Fail(client + ": connect failed");
  }
  amqp_set_rpc_timeout(c, &wait);
  // The entry only borrows the bytes of `name`, which is enough because the table is used just for
  // the login call.
  amqp_table_entry_t entry{amqp_cstring_bytes("connection_name"), {}};
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes(name.c_str());
  const amqp_table_t properties = name.empty() ? amqp_empty_table : amqp_table_t{1, &entry};
  // The zero after the frame size asks for no heartbeats, so a silent peer is noticed only through
  // a timeout. A URI without user or password logs in as guest.
  if (auto login =
          Normal(amqp_login_with_properties(
                     c, uri.vhost.c_str(), 0, 131072, 0, &properties, AMQP_SASL_METHOD_PLAIN,
                     uri.user.value_or("guest").c_str(), uri.password.value_or("guest").c_str()),
                 client, "login");
      !login) {
    return std::unexpected(login.error());
  }
  // Set before the channel is opened: if that fails, the destructor still closes the logged-in
  // connection properly.
  connection.logged_in_ = true;
  amqp_channel_open(c, 1);
  if (auto opened = Normal(amqp_get_rpc_reply(c), client, "channel.open"); !opened) {
    return std::unexpected(opened.error());
  }
  return connection;
}

RawConnection::~RawConnection() {
  // A moved-from connection keeps its flag but has a null state, hence both tests. The state
  // itself is destroyed afterwards by the unique_ptr.
  if (state_ && logged_in_) amqp_connection_close(state_.get(), AMQP_REPLY_SUCCESS);
}

Status ServeLikeTheAgent(RawConnection& connection, const std::string& queue) {
  amqp_connection_state_t c = connection.get();
  amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {}};
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  amqp_queue_declare(c, 1, Bytes(queue), 0, 1, 0, 0, {1, &type});
  if (auto declared = Normal(amqp_get_rpc_reply(c), queue, "queue.declare"); !declared) {
    return declared;
  }
  // The prefetch limit has to be in place before the consumer starts, since it applies to
  // consumers begun after it on the channel.
  amqp_basic_qos(c, 1, 0, 1, 0);
  if (auto qos = Normal(amqp_get_rpc_reply(c), queue, "basic.qos"); !qos) return qos;
  amqp_basic_consume(c, 1, Bytes(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
  return Normal(amqp_get_rpc_reply(c), queue, "basic.consume");
}

std::unique_ptr<testing_support::ChildProcess> LaunchAgent(
    const std::filesystem::path& binary, const Box& box, const testing_support::NetNamespace* ns,
    const testing_support::NotifySocket& notify, std::vector<std::string> extra_env,
    std::chrono::milliseconds lifetime) {
  extra_env.push_back(notify.env());
  testing_support::ProcessOptions options{binary, {"-v"}, box.dir(), box.Env(extra_env)};
  // Left unset for a null `ns`, so the child stays in this process's namespace.
  if (ns != nullptr) options.netns_fd = ns->fd();
  options.timeout = lifetime;
  options.output_file = box.dir() / "agent.log";
  options.dies_with_runner = true;
  return std::make_unique<testing_support::ChildProcess>(options);
}

Result<std::unique_ptr<testing_support::ChildProcess>> StartAgent(
    const std::filesystem::path& binary, const Box& box, const testing_support::NetNamespace* ns,
    std::vector<std::string> extra_env, std::chrono::milliseconds lifetime) {
  auto notify = testing_support::NotifySocket::Bind();
  if (!notify) return std::unexpected(notify.error());
  auto agent = LaunchAgent(binary, box, ns, **notify, std::move(extra_env), lifetime);
  // Two waits follow one another, each of up to 60 s: first the readiness notice, then the log
  // line.
  if (auto ready = (*notify)->AwaitReady(*agent, std::chrono::seconds(60)); !ready) {
    return std::unexpected(ready.error());
  }
  const bool listening = agent->WaitUntil(
      [&] {
        // An agent that exits also ends the wait, so a crash at start is reported at once with its
        // output; that is why Running() is asked again below.
        return !agent->Running() ||
               Output(*agent).find("Monitoring UEvent kernel message to user-space...") !=
                   std::string::npos;
      },
      std::chrono::seconds(60));
  if (!listening || !agent->Running()) {
    return Fail("the agent did not start listening:\n" + Output(*agent));
  }
  return agent;
}

Status ConfirmingPublisher::Open() {
  auto connection = RawConnection::Open(uri_, options_.timeout, options_.name);
  if (!connection) return std::unexpected(connection.error());
  amqp_confirm_select(connection->get(), 1);
  if (amqp_get_rpc_reply(connection->get()).reply_type != AMQP_RESPONSE_NORMAL) {
    return Fail(options_.name + ": confirm.select failed");
  }
  // Stored only after confirm.select succeeded, so connected() implies that publishes will be
  // confirmed. Delivery tags count from 1 on each new channel, so the counter restarts with it.
  connection_.emplace(std::move(*connection));
  next_tag_ = 1;
  return {};
}

// Needs an open connection: call Open() first whenever connected() is false. Waits for this
// message's own answer until the timeout, which covers all frames together rather than each one.
Publication ConfirmingPublisher::Publish(const std::string& queue, const std::string& body,
                                         const amqp_basic_properties_t& properties) {
  amqp_connection_state_t c = connection_->get();
  if (amqp_basic_publish(c, 1, amqp_empty_bytes, Bytes(queue), options_.mandatory ? 1 : 0, 0,
                         &properties, Bytes(body)) != AMQP_STATUS_OK) {
    Drop();
    return Publication::kNotConfirmed;
  }
  const std::uint64_t tag = next_tag_++;
  const auto deadline = Clock::now() + options_.timeout;
  bool returned = false;
  for (;;) {
    // Clamped at zero so that a passed deadline never becomes a negative timeval; 2.5 s left
    // becomes 2 s and 500000 us.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now()));
    timeval wait{static_cast<time_t>(left.count() / 1'000'000),
                 static_cast<suseconds_t>(left.count() % 1'000'000)};
    amqp_frame_t frame;
    if (amqp_simple_wait_frame_noblock(c, &frame, &wait) != AMQP_STATUS_OK) break;
    // A returned message's header and body frames come between its
    // basic.return and the confirmation.
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_number_t method = frame.payload.method.id;
    if (method == AMQP_BASIC_RETURN_METHOD) {
      // Only noted here, because the broker still confirms a returned message; leaving now would
      // let that confirmation be read during the next publish.
      returned = true;
      continue;
    }
    // One message at a time: an answer for an earlier tag is stale.
    if (method == AMQP_BASIC_ACK_METHOD) {
      if (static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded)->delivery_tag < tag)
        continue;
      // The decoded method lives in the connection's buffers, so they are released only after its
      // tag has been read.
      amqp_maybe_release_buffers(c);
      return returned ? Publication::kUnroutable : Publication::kTaken;
    }
    if (method == AMQP_BASIC_NACK_METHOD) {
      if (static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded)->delivery_tag < tag)
        continue;
      amqp_maybe_release_buffers(c);
      return Publication::kNotConfirmed;
    }
    break;  // the channel or the connection was closed
  }
  // Reached on a timeout too: the answer might still arrive, and dropping the connection keeps it
  // from being mixed up with later ones.
  Drop();
  return Publication::kNotConfirmed;
}

void ConfirmingPublisher::Drop() {
  // Must precede the reset, whose destructor would otherwise attempt the closing handshake.
  connection_->MarkBroken();
  connection_.reset();
}

amqp_basic_properties_t RequestProperties(const std::string& message_id,
                                          const std::string& correlation_id,
                                          const std::string& reply_to) {
  amqp_basic_properties_t properties{};
  // Only fields whose flag is set are sent, so a property added below needs its flag here as well.
  properties._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                      AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.message_id = Bytes(message_id);
  properties.correlation_id = Bytes(correlation_id);
  properties.reply_to = Bytes(reply_to);
  properties.delivery_mode = 2;
  return properties;
}

// Blocks the calling thread, and `take` runs on it. The stop token is looked at between receives
// and reconnect attempts, so a stop takes effect after the current one.
void ReadReplies(
    const std::string& url, const std::string& queue,
    const std::function<void(const testing_support::Message&, Clock::time_point)>& take,
    const std::stop_token& stop) {
  constexpr auto kReconnectPause = std::chrono::milliseconds(250);
  constexpr auto kPoll = std::chrono::milliseconds(500);
  testing_support::AmqpTestClient client;
  testing_support::QueueOptions durable;
  durable.durable = true;
  while (!stop.stop_requested()) {
    if (!client.connected() && (!client.Connect(url) || !client.DeclareQueue(queue, durable))) {
      client.Close();
      std::this_thread::sleep_for(kReconnectPause);
      continue;
    }
    if (auto reply = client.Receive(queue, kPoll)) take(*reply, Clock::now());
  }
}

std::size_t RemoveLeftSpoolFiles(std::string_view prefix, std::size_t requests) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    const bool spool_name =
        !name.empty() && name.find_first_not_of("0123456789-") == std::string::npos;
    // A file that vanished meanwhile is skipped: file_size then returns the largest value, which
    // is above 32. A body such as "cluster soak 41\n" is well below that limit, so large files are
    // never read.
    if (!spool_name || !entry.is_regular_file(error) || entry.file_size(error) > 32) continue;
    auto n = RequestNumber(testing_support::ReadFile(entry.path()), prefix, "\n");
    if (n && *n < requests && std::filesystem::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

// Call it once: joining a second time throws, and the times are moved out. The join comes first
// because `times_` is unguarded and the thread writes it.
std::pair<std::vector<std::string>, std::vector<Clock::time_point>> PrintClock::Stop() {
  thread_.request_stop();
  thread_.join();
  auto jobs = printer_.Jobs();
  times_.resize(jobs.size(), Clock::now());
  return {std::move(jobs), std::move(times_)};
}

void PrintClock::Run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Waits for one job more than already timed. With 3 timed and 5 now present, the fourth and
    // fifth get the same time, so a time says when a job was noticed here.
    if (printer_.WaitForJobs(times_.size() + 1, poll_)) {
      times_.resize(printer_.Jobs().size(), Clock::now());
    }
  }
}

std::optional<SoakOptions> ParseSoakOptions(
    int argc, char** argv, SoakOptions defaults,
    const std::function<bool(std::string_view option, std::string_view value)>& extra) {
  SoakOptions options = std::move(defaults);
  options.seed = std::random_device()();
  // The URL is settled by increasing priority: the defaults, then the environment, then the first
  // positional argument.
  if (const char* url = std::getenv("KELBIX_TEST_AMQP_URL")) options.url = url;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) {
      long long seconds = 0;
      if (!ParseNumber(argv[++i], seconds) || seconds <= 0) return std::nullopt;
      options.soak = std::chrono::seconds(seconds);
    } else if (arg == "--seed" && has_value) {
      if (!ParseNumber(argv[++i], options.seed)) return std::nullopt;
    } else if (arg == "--agent-log" && has_value) {
      options.agent_log = argv[++i];
    } else if (arg.starts_with("--")) {
      // Also catches a known option given last without its value, which makes the whole line
      // invalid.
      if (!extra || !has_value || !extra(arg, argv[++i])) return std::nullopt;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() > 2) return std::nullopt;
  if (!positional.empty()) options.url = positional[0];
  if (positional.size() > 1) options.binary = positional[1];
  if (options.url.empty()) return std::nullopt;
  return options;
}

volatile std::sig_atomic_t interrupted = 0;

void CatchInterrupts() {
  for (int signal_number : {SIGINT, SIGTERM}) {
    // The handler does nothing but store a sig_atomic_t, which is allowed at any point of the
    // program; the process no longer ends by itself on these signals, so long loops must check the
    // flag.
    std::signal(signal_number, [](int) { interrupted = 1; });
  }
}

}  // namespace bench
