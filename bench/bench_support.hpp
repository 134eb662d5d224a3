// Pieces both benchmarks use to run the agent against the broker: queue
// clean-up that holds on every way out, the consumed-queue probe, and the
// rabbitmq-c byte view of a text.
#pragma once

#include <amqp.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/broker.hpp"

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

}  // namespace bench
