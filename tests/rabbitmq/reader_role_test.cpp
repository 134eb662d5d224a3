// The reading's roles without a broker: every (role, event) pair that the
// engine meets, with the role it leads to and what the engine must do.
#include "rabbitmq/reader_role.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace rabbitmq::detail {
namespace {

using namespace std::chrono_literals;

// Stands for a consumer's stream; the role only compares addresses.
struct Waiter final : DeliverySink {
  // The bodies are empty because the tests judge the role by its return values and its state, so a
  // call on a sink would leave no trace.
  void Push(Delivery) override {}
  void Drop(std::uint64_t) override {}
  void OfferReading() override {}
};

// Gives a failed row a readable role instead of a number.
const char* Name(Role role) {
  switch (role) {
    case Role::kOwner:
      return "owner";
    case Role::kOffered:
      return "offered";
    case Role::kHandler:
      return "handler";
    case Role::kBusy:
      return "busy";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler that checks
  // switches can point out a newly added role.
  return "?";
}

// A fixed instant rather than a reading of the clock, so the time differences below come out exact
// in every run.
const Clock::time_point kStart = Clock::time_point{} + 1h;

// The role keeps the addresses of a and b, so a World is used in place and passed by reference;
// the role in a copy would still point at the first one's waiters.
struct World {
  ReaderRole role;
  Waiter a;
  Waiter b;
};

// The starting roles, reached through the transitions themselves.
using Start = std::function<void(World&)>;
// A fresh role already has the owner reading, so there is nothing to do.
const Start owner = [](World&) {};
const Start owner_asked_by_a = [](World& w) { w.role.HandlerAsks(w.a); };
const Start offered_to_a = [](World& w) {
  w.role.HandlerAsks(w.a);
  w.role.Offer();
};
// The second ask by the same waiter is what takes the offer: owner, offered, handler.
const Start a_reads = [](World& w) {
  offered_to_a(w);
  w.role.HandlerAsks(w.a);
};
// The request starts at kStart, the same instant from which Looks counts its offset.
const Start a_busy = [](World& w) {
  a_reads(w);
  w.role.HandlerRuns(kStart, false);
};

std::string Describe(ReaderRole::Ask ask) {
  switch (ask) {
    case ReaderRole::Ask::kRead:
      return "read";
    case ReaderRole::Ask::kWakeOwnerAndWait:
      return "wake owner, wait";
    case ReaderRole::Ask::kWait:
      return "wait";
  }
  return "?";
}

// Both parts can be present, joined by a comma. A timer due 20 ms after kStart with the owner to
// be woken gives "wake owner, arm +20ms"; neither gives "nothing".
std::string Describe(const ReaderRole::Busy& busy) {
  std::string done = busy.wake_owner ? "wake owner" : "";
  if (busy.arm_timer_at) {
    done += std::string(done.empty() ? "" : ", ") + "arm +" +
            std::to_string((*busy.arm_timer_at - kStart) / 1ms) + "ms";
  }
  return done.empty() ? "nothing" : done;
}

// The sleep is counted from now, not from kStart: with the hand-off due at +20 ms, a look at +5 ms
// gives "sleep 15ms". When the owner reads, the other fields are left out of the text, so such a
// row does not check them.
std::string Describe(const ReaderRole::Follow& follow, Clock::time_point now) {
  if (follow.owner_reads) return "owner reads";
  std::string done = "sleep";
  if (follow.wake_by) done += " " + std::to_string((*follow.wake_by - now) / 1ms) + "ms";
  if (follow.arm_timer_at) done += ", arm";
  return done;
}

// An event returns what the engine is to do, in words.
using Event = std::function<std::string(World&)>;
const Event a_asks = [](World& w) { return Describe(w.role.HandlerAsks(w.a)); };
const Event b_asks = [](World& w) { return Describe(w.role.HandlerAsks(w.b)); };
const Event a_leaves = [](World& w) {
  return std::string(w.role.HandlerLeaves(w.a) ? "wake owner" : "nothing");
};
const Event b_leaves = [](World& w) {
  return std::string(w.role.HandlerLeaves(w.b) ? "wake owner" : "nothing");
};
// Only a and b ever ask in these tests, so a non-null sink that is not a must be b.
const Event offer = [](World& w) {
  const DeliverySink* told = w.role.Offer();
  return std::string(told == nullptr ? "nobody" : told == &w.a ? "tell a" : "tell b");
};
const Event runs = [](World& w) { return Describe(w.role.HandlerRuns(kStart, false)); };
const Event runs_with_work = [](World& w) { return Describe(w.role.HandlerRuns(kStart, true)); };
// HandlerStops gives no answer to describe, so the words are fixed and the row rests on the role
// that follows.
const Event stops = [](World& w) {
  w.role.HandlerStops();
  return std::string("wake owner");
};
const Event work_posted = [](World& w) {
  return std::string(w.role.WorkPosted() ? "wake owner" : "nothing");
};
// Captures by value, since the returned event runs after these parameters are gone. The same now
// goes to the role and to Describe, which keeps the printed sleep relative to the moment of the
// look.
Event Looks(Clock::duration after_busy, bool posted, bool expired) {
  return [=](World& w) {
    const auto now = kStart + after_busy;
    return Describe(w.role.OwnerLooks(now, posted, expired), now);
  };
}

TEST(ReaderRoleTest, EachEventInEachRoleLeadsWhereItShould) {
  struct Row {
    const char* name;
    Start from;
    Event event;
    Role to;
    std::string action;
  };
  const Row rows[] = {
      // The owner thread reads.
      {"a asks the owner", owner, a_asks, Role::kOwner, "wake owner, wait"},
      {"nobody asked: no offer", owner, offer, Role::kOwner, "nobody"},
      {"a asked: offered to a", owner_asked_by_a, offer, Role::kOffered, "tell a"},
      {"a asked, then left: no offer", owner_asked_by_a,
       [](World& w) {
         // The answer to leaving is dropped here; the row checks that the later offer finds
         // nobody.
         w.role.HandlerLeaves(w.a);
         return offer(w);
       },
       Role::kOwner, "nobody"},
      {"b leaving withdraws nothing of a", owner_asked_by_a,
       [](World& w) {
         b_leaves(w);
         return offer(w);
       },
       Role::kOffered, "tell a"},
      {"work posted while the owner reads", owner, work_posted, Role::kOwner, "nothing"},
      {"the owner looks while it reads", owner, Looks(0ms, false, false), Role::kOwner,
       "owner reads"},

      // Offered to a.
      {"a takes its offer", offered_to_a, a_asks, Role::kHandler, "read"},
      {"b cannot take a's offer", offered_to_a, b_asks, Role::kOffered, "wait"},
      {"a leaves its offer: back to the owner", offered_to_a, a_leaves, Role::kOwner, "wake owner"},
      {"b leaving does not end a's offer", offered_to_a, b_leaves, Role::kOffered, "nothing"},
      {"no second offer while offered", offered_to_a, offer, Role::kOffered, "nobody"},
      {"the owner sleeps while offered", offered_to_a, Looks(1s, true, true), Role::kOffered,
       "sleep"},

      // a reads.
      {"b waits while a reads", a_reads, b_asks, Role::kHandler, "wait"},
      {"a leaving after reading changes nothing", a_reads, a_leaves, Role::kHandler, "nothing"},
      {"a runs its request: the busy timer is set", a_reads, runs, Role::kBusy, "arm +20ms"},
      {"a runs while work waits", a_reads, runs_with_work, Role::kBusy, "wake owner, arm +20ms"},
      {"a stops reading", a_reads, stops, Role::kOwner, "wake owner"},
      {"work posted while a reads waits for its pass", a_reads, work_posted, Role::kHandler,
       "nothing"},
      {"the owner sleeps while a reads", a_reads, Looks(1s, true, false), Role::kHandler, "sleep"},

      // a runs a request it read.
      {"b takes the reading from busy a", a_busy, b_asks, Role::kHandler, "read"},
      {"a, back, takes the reading again", a_busy, a_asks, Role::kHandler, "read"},
      {"work posted while a is busy", a_busy, work_posted, Role::kBusy, "wake owner"},
      {"the owner looks early: sleeps until the hand-off", a_busy, Looks(5ms, false, false),
       Role::kBusy, "sleep 15ms"},
      {"the owner takes back a long request's reading", a_busy, Looks(20ms, false, true),
       Role::kOwner, "owner reads"},
      {"the owner takes the reading back for posted work", a_busy, Looks(5ms, true, false),
       Role::kOwner, "owner reads"},
      {"an earlier request's expiry: the timer is set for this one", a_busy,
       Looks(5ms, false, true), Role::kBusy, "sleep 15ms, arm"},
      {"a second request does not set the running timer again", a_busy,
       [](World& w) {
         // Asking again turns busy back into handler, and running makes it busy once more. The
         // timer set by the first run is still pending, so the second run has nothing to arm.
         w.role.HandlerAsks(w.a);
         return runs(w);
       },
       Role::kBusy, "nothing"},
  };
  for (const auto& row : rows) {
    // Each row gets its own World, so no request, offer or pending timer carries over from the row
    // before.
    World world;
    row.from(world);
    // The event must run before the role is read below, as it is what changes the role.
    const std::string action = row.event(world);
    // One side is made a std::string so that the texts are compared, not two char pointers.
    EXPECT_EQ(Name(world.role.role()), std::string(Name(row.to))) << row.name;
    EXPECT_EQ(action, row.action) << row.name;
  }
}

// What the role remembers of the waiters: a request is consumed by the offer
// it leads to, and an offer by its taking, so that neither is handed twice.
TEST(ReaderRoleTest, ARequestAndAnOfferAreEachUsedOnce) {
  World w;
  EXPECT_EQ(w.role.HandlerAsks(w.a), ReaderRole::Ask::kWakeOwnerAndWait);
  EXPECT_EQ(w.role.wanted_by(), &w.a);
  ASSERT_EQ(w.role.Offer(), &w.a);
  // The offer has used up the request; were it still held, the same waiter could be offered the
  // reading again without asking.
  EXPECT_EQ(w.role.wanted_by(), nullptr);
  EXPECT_EQ(w.role.offered_to(), &w.a);
  EXPECT_EQ(w.role.HandlerAsks(w.a), ReaderRole::Ask::kRead);
  EXPECT_EQ(w.role.offered_to(), nullptr);
  // Puts the owner back to reading, the role in which an offer can be made, so the null below
  // comes from the missing request and not from the role.
  w.role.HandlerStops();
  EXPECT_EQ(w.role.Offer(), nullptr) << "nobody asked since";
}

}  // namespace
}  // namespace rabbitmq::detail
