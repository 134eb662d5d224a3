// How far the box has come from its first start to a fully provisioned one,
// and which step the main thread takes next. A value with named transitions
// and no I/O: the flow (activation.hpp) makes the cloud calls and reports
// their outcomes here.
#pragma once

#include <string_view>

#include "kelbix/config.hpp"

namespace app {

enum class ActivationPhase {
  kNew,         // no device identifier: the box must register
  kRegistered,  // identifier and activation code, no connection string yet
  kAttached,    // the back office attached the box: its connection string is stored
  kAuthorised,  // and its API token
};

enum class ActivationStep {
  kNone,        // nothing to do until something changes (a printer is plugged in)
  kRegister,    // announce the box to the cloud
  kPoll,        // print the slip if it is due, then ask whether the box is attached
  kFetchToken,  // fetch the API token
};

std::string_view PhaseName(ActivationPhase phase);

class ActivationState {
 public:
  // The phase that the stored configuration shows.
  static ActivationState FromConfig(const kelbix::Config& config);
  explicit ActivationState(ActivationPhase phase = ActivationPhase::kNew) : phase_(phase) {}

  ActivationPhase Phase() const { return phase_; }
  // A registered box polls only once a receipt printer has been plugged in:
  // without the slip the staff never learn the code.
  ActivationStep Next() const;
  // Whether the slip with the current code still has to come out: once
  // per plug-in of a printer, and once for each new code.
  bool SlipDue() const { return phase_ == ActivationPhase::kRegistered && slip_due_; }

  // The transitions; each gives whether it applied (false leaves the state
  // as it was).
  // A receipt printer was plugged in before the box was attached.
  bool PrinterPluggedIn();
  // The cloud gave the box its identifier and code, and they are stored.
  bool Registered();
  bool SlipPrinted();
  // A poll said "not attached yet": the cloud knows the box.
  bool Pending();
  // The connection string is stored.
  bool Attached();
  // The API token is stored.
  bool Authorised();
  // A poll said that the cloud does not know the box: it registers anew.
  // Not taken for a registration of this run that no poll has confirmed,
  // so that a cloud that keeps forgetting cannot make the box register
  // and print a slip in a loop.
  bool Forgotten();

 private:
  ActivationPhase phase_;
  bool printer_ = false;      // a receipt printer for the slip has been plugged in
  bool slip_due_ = false;
  bool unconfirmed_ = false;  // registered in this run, not yet seen by a poll
};

}  // namespace app
