#include "cmd/kelbix/activation_state.hpp"

namespace app {

std::string_view PhaseName(ActivationPhase phase) {
  switch (phase) {
    case ActivationPhase::kNew:
      return "new";
    case ActivationPhase::kRegistered:
      return "registered";
    case ActivationPhase::kAttached:
      return "attached";
    case ActivationPhase::kAuthorised:
      return "authorised";
  }
  return "?";
}

ActivationState ActivationState::FromConfig(const kelbix::Config& config) {
  if (config.Identifier.empty()) return ActivationState(ActivationPhase::kNew);
  if (config.ConnectionString.empty()) return ActivationState(ActivationPhase::kRegistered);
  if (config.Token.empty()) return ActivationState(ActivationPhase::kAttached);
  return ActivationState(ActivationPhase::kAuthorised);
}

ActivationStep ActivationState::Next() const {
  switch (phase_) {
    case ActivationPhase::kNew:
      return ActivationStep::kRegister;
    case ActivationPhase::kRegistered:
      return printer_ ? ActivationStep::kPoll : ActivationStep::kNone;
    case ActivationPhase::kAttached:
      return ActivationStep::kFetchToken;
    case ActivationPhase::kAuthorised:
      return ActivationStep::kNone;
  }
  return ActivationStep::kNone;
}

bool ActivationState::PrinterPluggedIn() {
  if (phase_ != ActivationPhase::kNew && phase_ != ActivationPhase::kRegistered) return false;
  printer_ = true;
  slip_due_ = true;
  return true;
}

bool ActivationState::Registered() {
  if (phase_ != ActivationPhase::kNew) return false;
  phase_ = ActivationPhase::kRegistered;
  slip_due_ = printer_;
  unconfirmed_ = true;
  return true;
}

bool ActivationState::SlipPrinted() {
  if (!SlipDue()) return false;
  slip_due_ = false;
  return true;
}

bool ActivationState::Pending() {
  if (phase_ != ActivationPhase::kRegistered) return false;
  unconfirmed_ = false;
  return true;
}

bool ActivationState::Attached() {
  if (phase_ != ActivationPhase::kRegistered) return false;
  phase_ = ActivationPhase::kAttached;
  slip_due_ = false;
  unconfirmed_ = false;
  return true;
}

bool ActivationState::Authorised() {
  if (phase_ != ActivationPhase::kAttached) return false;
  phase_ = ActivationPhase::kAuthorised;
  return true;
}

bool ActivationState::Forgotten() {
  if (phase_ != ActivationPhase::kRegistered || unconfirmed_) return false;
  phase_ = ActivationPhase::kNew;
  slip_due_ = false;
  return true;
}

}  // namespace app
