#include "cloud-sim/cloud_simulator.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "cloud-sim/api_description.hpp"
#include "cloud-sim/registry.hpp"
#include "cloud-sim/routes.hpp"
#include "support/logger.hpp"

namespace cloudsim {
namespace {

using support::Fail;

constexpr const char* kHost = "127.0.0.1";
// Boxes and tests send a request at a time; a few threads leave room for a
// back-office call beside a box's.
constexpr std::size_t kServerThreads = 4;
// No body of the API comes near this; anything larger is not a box talking.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

constexpr std::array<std::string_view, 3> kOperations = {"PostKelbixes", "PostKelbixesToken",
                                                         "PostKelbixesPeripherals"};

support::Result<ApiDescription> LoadDescription() {
  auto description = ApiDescription::Parse(EmbeddedApiDescription());
  if (!description) return description;
  for (std::string_view operation : kOperations) {
    if (!description->HasRequestSchema(operation)) {
      return Fail("API description has no request schema for " + std::string(operation));
    }
  }
  return description;
}

// Parsed once per process: every simulator serves the same built-in text,
// and its routes keep a reference to the result.
const support::Result<ApiDescription>& Description() {
  static const support::Result<ApiDescription> kept = LoadDescription();
  return kept;
}

// Set once the listener thread counts as running (so that stop() reaches it)
// or has given up.
class ListenerStarted {
 public:
  void Signal() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void Wait() { future_.wait(); }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

}  // namespace

struct CloudSimulator::Impl {
  Impl(std::string connection_string_in, RequestLog log_in)
      : connection_string(std::move(connection_string_in)), log(log_in) {}

  void Configure(httplib::Server& target, std::shared_ptr<ListenerStarted> started);
  support::Result<int> Bind(httplib::Server& target, int requested_port);

  const std::string connection_string;
  const RequestLog log;
  Registry registry;
  std::atomic<Fault> fault{Fault::kNone};
  std::unique_ptr<Routes> routes;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
};

void CloudSimulator::Impl::Configure(httplib::Server& target,
                                     std::shared_ptr<ListenerStarted> started) {
  routes->Install(target);
  target.set_payload_max_length(kMaxBodyBytes);
  // httplib's default adds SO_REUSEPORT, with which a second simulator on the
  // same port would silently share the requests with the first. Reusing
  // the address only lets a restart bind while old connections linger.
  target.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The server makes its task queue only once it counts as running: from
  // then on stop() ends the listener, so Start may return.
  target.new_task_queue = [started] {
    started->Signal();
    return new httplib::ThreadPool(kServerThreads);
  };
  if (log == RequestLog::kLogged) {
    // Method, path and status only: the bodies and headers carry the
    // connection string and tokens.
    target.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      support::log::Printf("%s %s %d", req.method, req.path, res.status);
    });
  }
}

support::Result<int> CloudSimulator::Impl::Bind(httplib::Server& target, int requested_port) {
  if (requested_port < 0 || requested_port > 65535) {
    return Fail("port " + std::to_string(requested_port) + " is out of range");
  }
  int bound = requested_port == 0
                  ? target.bind_to_any_port(kHost)
                  : (target.bind_to_port(kHost, requested_port) ? requested_port : -1);
  if (bound <= 0) {
    return Fail("cannot listen on " + std::string(kHost) + ":" + std::to_string(requested_port));
  }
  return bound;
}

CloudSimulator::CloudSimulator(std::string connection_string, RequestLog log)
    : impl_(std::make_unique<Impl>(std::move(connection_string), log)) {}

CloudSimulator::~CloudSimulator() { Stop(); }

support::Status CloudSimulator::Start(int port) {
  if (impl_->server) return Fail("the cloud simulator is already serving");
  if (!impl_->routes) {
    const auto& description = Description();
    if (!description) return std::unexpected(description.error());
    impl_->routes = std::make_unique<Routes>(*description, impl_->registry, impl_->fault,
                                             impl_->connection_string);
  }
  auto server = std::make_unique<httplib::Server>();
  auto started = std::make_shared<ListenerStarted>();
  impl_->Configure(*server, started);
  auto bound = impl_->Bind(*server, port);
  if (!bound) return std::unexpected(bound.error());
  impl_->listener = std::thread([target = server.get(), started] {
    target->listen_after_bind();
    started->Signal();
  });
  started->Wait();
  impl_->server = std::move(server);
  impl_->port = *bound;
  if (!impl_->server->is_running()) {
    Stop();
    return Fail("the HTTP listener ended at once");
  }
  return {};
}

int CloudSimulator::port() const { return impl_->port; }

std::string CloudSimulator::url() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(impl_->port);
}

void CloudSimulator::Stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  impl_->listener.join();
  impl_->server.reset();
  impl_->port = 0;
}

support::Result<KelbixId> CloudSimulator::Attach(std::string_view activation_code) {
  auto kelbix_id = impl_->registry.Attach(activation_code);
  if (!kelbix_id) return Fail("no box has activation code " + std::string(activation_code));
  return *kelbix_id;
}

void CloudSimulator::SetFault(Fault fault) { impl_->fault.store(fault); }

bool CloudSimulator::Forget(KelbixId kelbix_id) { return impl_->registry.Forget(kelbix_id); }

StateView CloudSimulator::State() const { return impl_->registry.Snapshot(); }

std::optional<std::string> CloudSimulator::TokenOf(KelbixId kelbix_id) const {
  return impl_->registry.TokenOf(kelbix_id);
}

}  // namespace cloudsim
