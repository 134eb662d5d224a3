// Pieces the benchmarks share to run the agent against the broker: queue
// clean-up that holds on every way out, the consumed-queue probe, the
// rabbitmq-c byte view of a text, and the box directory and start of an
// agent in a private network namespace.
#pragma once

#include <amqp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "testing/broker.hpp"
#include "testing/netns.hpp"
#include "testing/notify_socket.hpp"
#include "testing/process.hpp"
#include "testing/standin_ping.hpp"
#include "testing/temp_dir.hpp"

namespace bench {

// Deletes the run's queues when made and again when it ends, whichever way
// it ends: a run that stopped half-way leaves nothing for the next one.
class QueueSweeper {
 public:
  QueueSweeper(std::string url, std::vector<std::string> queues)
      : url_(std::move(url)), queues_(std::move(queues)) {
    Sweep();
  }
  ~QueueSweeper() { Sweep(); }
  QueueSweeper(const QueueSweeper&) = delete;
  QueueSweeper& operator=(const QueueSweeper&) = delete;

 private:
  void Sweep() const {
    testing_support::AmqpTestClient client;
    if (!client.Connect(url_)) return;
    for (const auto& queue : queues_) (void)client.DeleteQueue(queue);
  }

  std::string url_;
  std::vector<std::string> queues_;
};

// Whether `queue` has its one consumer now. A missing queue closes the
// channel, which the client opens again; a connection that ran out of
// channel numbers is made anew.
inline bool Consumed(testing_support::AmqpTestClient& client, const std::string& url,
                     const std::string& queue) {
  if (!client.connected()) (void)client.Connect(url);
  auto counts = client.QueueCounts(queue);
  return counts && counts->consumers == 1;
}

inline amqp_bytes_t Bytes(const std::string& text) {
  return {text.size(), const_cast<char*>(text.data())};
}

// The agent's working directory: a box that is registered, attached and
// authed, remembers `peripherals` (comma-separated keys) and finds the
// programs of bin() first on its PATH, where a stand-in ping answers
// unless replaced, so that nothing leaves the machine. The cloud is never
// called: the box is attached and its peripherals are remembered.
class Box {
 public:
  Box(const std::string& url, const std::string& kelbix_id, const std::string& peripherals) {
    testing_support::WriteFile(dir_ / "kelbix.conf",
                               "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\n"
                               "KELBIX_KELBIX_ID=" +
                                   kelbix_id + "\nKELBIX_CONNECTION_STRING=" + url +
                                   "\nKELBIX_PERIPHERALS=" + peripherals + "\nKELBIX_TOKEN=tok\n");
    testing_support::WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
    testing_support::InstallStandInPing(bin(), testing_support::PingAnswer::kAnswered);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // An executable `name` in bin(), run in place of the machine's.
  void AddProgram(const std::string& name, const std::string& script) const {
    testing_support::WriteFile(bin() / name, script);
    std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
  }

  // The agent's whole environment: bin() first on PATH, the C locale, `extra`.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=" + bin().string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
                                 "LANG=C"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  testing_support::TempDir dir_;
};

// Everything the agent printed so far (records go to standard error where
// the machine has no system log).
inline std::string Output(testing_support::ChildProcess& agent) {
  return agent.out() + agent.err();
}

// The built agent started in `ns` (this process's namespace when null) in
// the box's directory, its output to a file there (nothing of this process
// wakes for what it prints), once it has said
// it is ready (READY=1: its device-event socket is bound, so no add event
// sent from then on is missed) and logs that it listens for device events
// (its remembered peripherals' queues are opened before).
// `lifetime` bounds it only; the run stops it long before.
inline support::Result<std::unique_ptr<testing_support::ChildProcess>> StartAgent(
    const std::filesystem::path& binary, const Box& box, const testing_support::NetNamespace* ns,
    std::vector<std::string> extra_env = {},
    std::chrono::milliseconds lifetime = std::chrono::minutes(10)) {
  auto notify = testing_support::NotifySocket::Bind();
  if (!notify) return std::unexpected(notify.error());
  extra_env.push_back((*notify)->env());
  testing_support::ProcessOptions options{binary, {"-v"}, box.dir(), box.Env(extra_env)};
  if (ns != nullptr) options.netns_fd = ns->fd();
  options.timeout = lifetime;
  options.output_file = box.dir() / "agent.log";
  options.dies_with_runner = true;
  auto agent = std::make_unique<testing_support::ChildProcess>(options);
  if (auto ready = (*notify)->AwaitReady(*agent, std::chrono::seconds(60)); !ready) {
    return std::unexpected(ready.error());
  }
  const bool listening = agent->WaitUntil(
      [&] {
        return !agent->Running() ||
               Output(*agent).find("Monitoring UEvent kernel message to user-space...") !=
                   std::string::npos;
      },
      std::chrono::seconds(60));
  if (!listening || !agent->Running()) {
    return support::Fail("the agent did not start listening:\n" + Output(*agent));
  }
  return agent;
}

}  // namespace bench
