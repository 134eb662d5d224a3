// The event monitor on real netlink sockets, inside a private network
// namespace of the test's own, so that no other program on the machine sees
// the events it sends (and the test sees none of theirs).
#include "udev/monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "testing/environment.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/uevent_sender.hpp"

namespace udev {
namespace {

using namespace std::string_literals;

constexpr std::string_view kRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

Event Device(std::string action, std::string type, std::string devpath = "/devices/usb1/1-1") {
  return Event{std::move(action), std::move(devpath), {{"DEVICETYPE", std::move(type)}}};
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELBIX_REQUIRE_ROOT();
    auto ns = testing_support::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message;
    ns_ = std::move(*ns);
    auto sender = testing_support::UeventSender::Open(*ns_);
    ASSERT_TRUE(sender) << sender.error().message;
    sender_ = std::move(*sender);
  }

  std::unique_ptr<Monitor> OpenMonitor(std::optional<int> receive_buffer = {}) {
    support::Result<std::unique_ptr<Monitor>> monitor = support::Fail("not run");
    EXPECT_TRUE(ns_->RunInside([&] { monitor = Monitor::Open(kUdevGroup, receive_buffer); }));
    EXPECT_TRUE(monitor) << monitor.error().message;
    if (!monitor) return nullptr;
    auto matcher = Matcher::Parse(kRules);
    EXPECT_TRUE(matcher);
    (*monitor)->Start(std::move(*matcher));
    return std::move(*monitor);
  }

  void Send(const std::string& message, std::optional<uid_t> uid = {}) {
    auto sent = sender_->Send(message, uid);
    ASSERT_TRUE(sent) << sent.error().message;
  }

  // The next item, or a failure when none comes in time.
  static Monitor::Item Take(Monitor& monitor) {
    auto next = std::async(std::launch::async, [&] { return monitor.Next(); });
    if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      monitor.Stop();
      ADD_FAILURE() << "no event within 10 s";
      return support::Error{"timeout"};
    }
    auto item = next.get();
    if (!item) return support::Error{"stopped"};
    return std::move(*item);
  }

  static std::string DevpathOf(const Monitor::Item& item) {
    if (const auto* event = std::get_if<Event>(&item)) return event->devpath;
    return "error: " + std::get<support::Error>(item).message;
  }

  std::unique_ptr<testing_support::NetNamespace> ns_;
  std::optional<testing_support::UeventSender> sender_;
};

TEST_F(MonitorTest, HandsOverAdmittedEventsOfBothFormsInOrderAndGoesOnAfterBadOnes) {
  auto monitor = OpenMonitor();
  ASSERT_TRUE(monitor);
  Send(FormatUdevMessage(Device("add", "LP", "/devices/1")));
  Send(FormatUdevMessage(Device("remove", "LP", "/devices/ignored")));
  Send("not an event at all");
  Send(FormatKernelMessage(Device("add", "HIDRAW", "/devices/2")));
  Send(FormatUdevMessage(Device("add", "MOUSE", "/devices/ignored")));
  Send("explode@/devices/x\0"s);
  Send(FormatUdevMessage(Device("add", "HID", "/devices/3")));

  EXPECT_EQ(DevpathOf(Take(*monitor)), "/devices/1");
  auto error = Take(*monitor);
  ASSERT_TRUE(std::holds_alternative<support::Error>(error));
  EXPECT_TRUE(std::get<support::Error>(error).message.starts_with("Unable to parse uevent, err: "))
      << DevpathOf(error);
  EXPECT_EQ(DevpathOf(Take(*monitor)), "/devices/2");
  error = Take(*monitor);
  EXPECT_EQ(DevpathOf(error), "error: Unable to parse uevent, err: unknown action \"explode\"");
  EXPECT_EQ(DevpathOf(Take(*monitor)), "/devices/3");
}

TEST_F(MonitorTest, TakesMessagesOnlyFromRoot) {
  auto monitor = OpenMonitor();
  ASSERT_TRUE(monitor);
  Send(FormatUdevMessage(Device("add", "LP", "/devices/forged")), 1000);
  Send(FormatUdevMessage(Device("add", "LP", "/devices/forged-too")), 65534);
  Send(FormatUdevMessage(Device("add", "LP", "/devices/from-root")), 0);
  EXPECT_EQ(DevpathOf(Take(*monitor)), "/devices/from-root");
}

TEST_F(MonitorTest, LargeMessagesAreReadWhole) {
  auto monitor = OpenMonitor();
  ASSERT_TRUE(monitor);
  Event big = Device("add", "LP", "/devices/big");
  big.properties["LONG"] = std::string(100'000, 'x');
  Send(FormatUdevMessage(big));
  auto item = Take(*monitor);
  ASSERT_EQ(DevpathOf(item), "/devices/big");
  EXPECT_EQ(std::get<Event>(item).Property("LONG").size(), 100'000u);
}

TEST_F(MonitorTest, AnOverflowIsReportedAndMonitoringGoesOn) {
  // A small buffer, and a listener that takes nothing while the burst comes:
  // the kernel drops what does not fit and tells the socket once.
  auto monitor = OpenMonitor(4096);
  ASSERT_TRUE(monitor);
  for (int i = 0; i < 200; ++i) {
    Send(FormatUdevMessage(Device("add", "LP", "/devices/burst" + std::to_string(i))));
  }
  std::mutex mutex;
  std::vector<std::string> taken;
  auto listening = std::async(std::launch::async, [&] {
    while (auto item = monitor->Next()) {
      std::lock_guard lock(mutex);
      taken.push_back(DevpathOf(*item));
    }
  });
  auto seen = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    return std::ranges::count(taken, what);
  };
  // Until the rest of the burst is read the buffer may still be full, so
  // the event after it is sent until it gets through.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        Send(FormatUdevMessage(Device("add", "LP", "/devices/after")));
        return seen("/devices/after") > 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)));
  monitor->Stop();
  listening.get();
  // The overflow shows on whichever receive comes next: the size check, or
  // the read when the burst was still arriving between the two.
  EXPECT_EQ(seen("error: Unable to check available uevent, err: No buffer space available") +
                seen("error: Unable to read uevent, err: No buffer space available"),
            1);
  EXPECT_EQ(seen("/devices/burst0"), 1) << "what fitted is kept";
  EXPECT_LT(taken.size(), 200u) << "the burst did not overflow the buffer";
}

TEST_F(MonitorTest, StopWakesTheListenerAndTheReader) {
  auto monitor = OpenMonitor();
  ASSERT_TRUE(monitor);
  auto waiting = std::async(std::launch::async, [&] { return monitor->Next(); });
  monitor->Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A reader blocked handing over an event is released too.
  auto second = OpenMonitor();
  ASSERT_TRUE(second);
  Send(FormatUdevMessage(Device("add", "LP")));
  Send(FormatUdevMessage(Device("add", "LP")));
  second->Stop();
  EXPECT_FALSE(second->Next());
  second.reset();  // joins the reader
}

// The main thread waits for an event or for its next pass, whichever comes
// first.
TEST_F(MonitorTest, AWaitWithADeadlineEndsAtItOrAtTheEventBeforeIt) {
  auto monitor = OpenMonitor();
  ASSERT_TRUE(monitor);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  EXPECT_FALSE(monitor->Next(soon())) << "nothing came before the deadline";
  EXPECT_FALSE(monitor->Stopped());
  Send(FormatUdevMessage(Device("add", "LP", "/devices/usb1/1-2")));
  std::optional<Monitor::Item> item;
  // Bounded: the event is on its way, 10 s is far more than it needs.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!item && std::chrono::steady_clock::now() < bound) item = monitor->Next(soon());
  ASSERT_TRUE(item) << "no event within 10 s";
  EXPECT_EQ(DevpathOf(*item), "/devices/usb1/1-2");
  monitor->Stop();
  EXPECT_FALSE(monitor->Next(soon()));
  EXPECT_TRUE(monitor->Stopped());
}

}  // namespace
}  // namespace udev
