// The activation's lifecycle as a value: which step comes next and which
// transitions apply from which phase, without the cloud.
#include "cmd/kelbix/activation_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace app {
namespace {

using P = ActivationPhase;
using S = ActivationStep;

kelbix::Config Stored(std::string identifier, std::string connection, std::string token) {
  kelbix::Config config;
  config.Identifier = std::move(identifier);
  config.ConnectionString = std::move(connection);
  config.Token = std::move(token);
  return config;
}

TEST(ActivationStateTest, ThePhaseFollowsWhatIsStored) {
  const struct {
    kelbix::Config config;
    P phase;
    S next;
  } cases[] = {
      {Stored("", "", ""), P::kNew, S::kRegister},
      // A connection string without identifier is not an attached box.
      {Stored("", "amqp://h/", "t"), P::kNew, S::kRegister},
      {Stored("dev", "", ""), P::kRegistered, S::kNone},
      {Stored("dev", "", "t"), P::kRegistered, S::kNone},
      {Stored("dev", "amqp://h/", ""), P::kAttached, S::kFetchToken},
      {Stored("dev", "amqp://h/", "t"), P::kAuthorised, S::kNone},
  };
  for (const auto& c : cases) {
    const auto state = ActivationState::FromConfig(c.config);
    EXPECT_EQ(state.Phase(), c.phase) << PhaseName(c.phase);
    EXPECT_EQ(state.Next(), c.next) << PhaseName(c.phase);
    EXPECT_FALSE(state.SlipDue()) << "no printer yet";
  }
}

// Each case starts from a phase, applies transitions in order and checks
// which of them applied and where the state ends.
using Transition = bool (ActivationState::*)();
struct Step {
  Transition transition;
  bool applies;
};
constexpr Step Plug(bool applies = true) { return {&ActivationState::PrinterPluggedIn, applies}; }
constexpr Step Register(bool applies = true) { return {&ActivationState::Registered, applies}; }
constexpr Step Slip(bool applies = true) { return {&ActivationState::SlipPrinted, applies}; }
constexpr Step Pend(bool applies = true) { return {&ActivationState::Pending, applies}; }
constexpr Step Attach(bool applies = true) { return {&ActivationState::Attached, applies}; }
constexpr Step Authorise(bool applies = true) { return {&ActivationState::Authorised, applies}; }
constexpr Step Forget(bool applies = true) { return {&ActivationState::Forgotten, applies}; }

TEST(ActivationStateTest, Transitions) {
  const struct {
    const char* name;
    P from;
    std::vector<Step> steps;
    P phase;
    S next;
    bool slip_due;
  } cases[] = {
      {"a new box registers and waits for a printer", P::kNew, {Register()}, P::kRegistered,
       S::kNone, false},
      {"a printer before registration: its slip is due once registered",
       P::kNew,
       {Plug(), Register()},
       P::kRegistered,
       S::kPoll,
       true},
      {"a printer of a registered box: slip, then polls", P::kRegistered, {Plug()}, P::kRegistered,
       S::kPoll, true},
      {"the slip comes out once", P::kRegistered, {Plug(), Slip(), Slip(false)}, P::kRegistered,
       S::kPoll, false},
      {"a second plug-in prints it again", P::kRegistered, {Plug(), Slip(), Plug()},
       P::kRegistered, S::kPoll, true},
      {"not attached yet changes nothing", P::kRegistered, {Plug(), Slip(), Pend()},
       P::kRegistered, S::kPoll, false},
      {"attached: the token next, no slip", P::kRegistered, {Plug(), Attach()}, P::kAttached,
       S::kFetchToken, false},
      {"authorised: nothing left", P::kAttached, {Authorise()}, P::kAuthorised, S::kNone, false},
      {"the whole way", P::kNew, {Plug(), Register(), Slip(), Pend(), Attach(), Authorise()},
       P::kAuthorised, S::kNone, false},
      {"no slip once attached", P::kAttached, {Plug(false)}, P::kAttached, S::kFetchToken, false},
      {"phases are not skipped",
       P::kNew,
       {Attach(false), Authorise(false), Pend(false), Slip(false)},
       P::kNew,
       S::kRegister,
       false},
      {"attached boxes are not registered again", P::kAttached, {Register(false), Forget(false)},
       P::kAttached, S::kFetchToken, false},
      {"forgotten: registers anew, and prints the new code once",
       P::kRegistered,
       {Plug(), Slip(), Forget(), Register()},
       P::kRegistered,
       S::kPoll,
       true},
      {"a registration no poll has confirmed is not dropped", P::kNew,
       {Plug(), Register(), Slip(), Forget(false)}, P::kRegistered, S::kPoll, false},
      {"once a poll confirmed it, it may be forgotten", P::kNew,
       {Plug(), Register(), Pend(), Forget()}, P::kNew, S::kRegister, false},
  };
  for (const auto& c : cases) {
    ActivationState state(c.from);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(std::invoke(c.steps[i].transition, state), c.steps[i].applies)
          << c.name << ", step " << i;
    }
    EXPECT_EQ(state.Phase(), c.phase) << c.name << ": " << PhaseName(state.Phase());
    EXPECT_EQ(state.Next(), c.next) << c.name;
    EXPECT_EQ(state.SlipDue(), c.slip_due) << c.name;
  }
}

}  // namespace
}  // namespace app
