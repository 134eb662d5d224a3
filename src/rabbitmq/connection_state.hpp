// What the owner thread knows of its broker connection, and the transitions
// between its phases: the connection's lifecycle as one value, as
// ChannelState is each channel's.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rabbitmq/channel_state.hpp"
#include "rabbitmq/dial.hpp"

namespace rabbitmq::detail {

//   kOpen             logged in; `connection` is the broker's
//   kWaitingToRedial  lost; a dial starts at `due`
//   kDialing          a dial runs on the dial thread; given up at `due`
//   kClosed           closed by the program; never dialled again
enum class ConnectionPhase { kOpen, kWaitingToRedial, kDialing, kClosed };

struct ConnectionState {
  ConnectionPhase phase = ConnectionPhase::kOpen;
  AmqpConnection connection;           // only while kOpen
  Clock::time_point due{};             // see ConnectionPhase
  std::optional<std::string> failure;  // logged, and no recovery logged since

  explicit ConnectionState(AmqpConnection opened);

  bool IsOpen() const { return phase == ConnectionPhase::kOpen; }
  bool RedialDue(Clock::time_point now) const {
    return phase == ConnectionPhase::kWaitingToRedial && now >= due;
  }
  bool DialOverdue(Clock::time_point now) const {
    return phase == ConnectionPhase::kDialing && now >= due;
  }
  // When this connection's next step is due, if it waits for one.
  std::optional<Clock::time_point> NextStep() const;

  // The connection is gone (dropped, closed by the broker, silent); a dial
  // starts at `redial_at`. Nothing changes once closed.
  void Lose(Clock::time_point redial_at);
  // A dial started; it is given up at `deadline`.
  void BeginDial(Clock::time_point deadline);
  // The dial under way failed or was given up; the next starts at `redial_at`.
  void DialFailed(Clock::time_point redial_at);
  // The dial under way opened `opened`.
  void EnterOpen(AmqpConnection opened);
  // Closed for good by the program; any connection is dropped.
  void Close();
};

}  // namespace rabbitmq::detail
