// Hot-plug discovery in the process: device events through the listener's
// handling, against the cloud simulator over real HTTP, in a box directory
// of the test's own with a stand-in ping (online). Which queues
// get served is recorded instead of served here; the binary tests serve them
// on the real broker.
#include "cmd/kelbix/discovery.hpp"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <mutex>
#include <sstream>

#include "cloud-sim/cloud_simulator.hpp"
#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/box_directory.hpp"
#include "cmd/kelbix/services.hpp"
#include "peripheral/fake_hid.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/uevent_sender.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The device path is the same for every event built here, so it is the path the log lines name.
// The action can be overridden to try values that merely resemble "add".
udev::Event Add(std::map<std::string, std::string, std::less<>> properties,
                std::string action = "add") {
  return udev::Event{std::move(action), "/devices/usb1/1-1", std::move(properties)};
}

// The maker and product texts end up joined as the name in the cloud, "EPSON - TM-T20". Tests that
// need a printer without a spooler queue pass other ids, such as fffe and 0001.
udev::Event Printer(std::string vendor = "04b8", std::string product = "0e15") {
  return Add({{"DEVICETYPE", "LP"},
              {"VENDORID", std::move(vendor)},
              {"PRODUCTID", std::move(product)},
              {"MANUFACTURER", "EPSON"},
              {"PRODUCT", "TM-T20"}});
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start(0));
    WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=" + cloud_.url() + "\n");
  }

  // Queues are recorded, not served; the flow does not wait; drawers are
  // the fake's.
  ProgramHooks Hooks() {
    ProgramHooks hooks = dir_.Hooks();
    hooks.serve = [this](const std::string& host, const std::string& queue,
                         kelbix::ActionHandler action, kelbix::StatusHandler status) {
      std::lock_guard lock(mutex_);
      served_.push_back(host + " " + queue);
      if (queue.ends_with("-main")) return;
      handlers_.push_back(std::move(action));
      statuses_.push_back(std::move(status));
    };
    hooks.hid = &hid_;
    hooks.sysfs = sysfs_.path();
    return hooks;
  }

  // A box that the cloud knows, attached, with its token; `remembered` is
  // the configuration's peripheral list.
  void AttachedBox(const std::string& remembered) {
    WriteFile(dir_.conf(),
              "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
              "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n");
    {
      // An earlier run that got the box this far; the test's run starts
      // from what it stored.
      Program earlier(dir_.Load(), Hooks());
      ASSERT_TRUE(activateKelbix(earlier));
      ASSERT_TRUE(cloud_.Attach(earlier.config().ActivationCode));
      kelbix::Config attached = earlier.config();
      attached.ConnectionString = kHost;
      ASSERT_TRUE(earlier.store.Store(attached));
      ASSERT_TRUE(fetchToken(earlier));
      ASSERT_FALSE(earlier.config().Token.empty());
      kelbix::Config next = earlier.config();
      next.Peripherals.clear();
      if (!remembered.empty()) next.Peripherals = Split(remembered);
      ASSERT_TRUE(earlier.store.Store(next));
    }
  }

  // Parts are not trimmed or checked, and a comma at the end adds no empty part: "a,b," gives a
  // and b.
  static std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
  }

  // The peripherals' queues served, in order; the main queue apart.
  std::vector<std::string> Served() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> peripherals;
    for (const auto& queue : served_) {
      if (!queue.ends_with("-main")) peripherals.push_back(queue);
    }
    return peripherals;
  }
  bool MainServed() {
    std::lock_guard lock(mutex_);
    return std::ranges::count(served_, Queue("main")) == 1;
  }
  std::string Queue(const std::string& ids) {
    return kHost + " " + std::to_string(config().KelbixId) + "-" + ids;
  }
  int Registrations() const { return cloud_.State().requests.post_kelbixes_peripherals; }

  static inline const std::string kHost = "amqp://kelbix:pw@127.0.0.1:5672/";
  BoxDirectory dir_;
  testing_support::LogCapture log_;
  testing_support::TempDir sysfs_;  // no USB devices unless a test makes some
  cloudsim::CloudSimulator cloud_{kHost};
  std::mutex mutex_;
  std::vector<std::string> served_;
  std::vector<kelbix::ActionHandler> handlers_;
  std::vector<kelbix::StatusHandler> statuses_;
  peripheral::fake::FakeHid hid_;
  std::optional<Program> run_;
  // The run, made on first use from the configuration as it is then.
  Program& program() {
    if (!run_) run_.emplace(dir_.Load(), Hooks());
    return *run_;
  }
  const kelbix::Config& config() { return program().config(); }
};

TEST_F(DiscoveryTest, ThePlannedRulesParse) { EXPECT_TRUE(getUdevMatcher()); }

TEST_F(DiscoveryTest, RuleTextThatDoesNotParseIsReportedAsSuch) {
  // The JSON stops inside its array. Only the start of the message is compared, since what follows
  // describes the particular error.
  auto matcher = getUdevMatcher(R"({"rules": [)");
  ASSERT_FALSE(matcher);
  EXPECT_TRUE(matcher.error().message.starts_with("wrong udev rule syntax, err: "))
      << matcher.error().message;
}

TEST_F(DiscoveryTest, APluggedInPrinterIsRegisteredRememberedAndServedOnce) {
  AttachedBox("");
  handleEvent(program(), Printer());
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_EQ(config().Peripherals, std::vector<std::string>{"04b80e15"});
  const auto state = cloud_.State();
  const auto* box = state.Find(config().KelbixId);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->peripherals.size(), 1u);
  EXPECT_EQ(box->peripherals[0].identifier, std::to_string(config().KelbixId) + "-04b8-0e15");
  EXPECT_EQ(box->peripherals[0].name, "EPSON - TM-T20");
  EXPECT_EQ(box->peripherals[0].type, "RECEIPT_PRINTER");

  // Plugged in again (a replug, a power cycle, udev's replay at start): the
  // queue keeps its one service, and the printer is not registered again.
  handleEvent(program(), Printer());
  handleEvent(program(), Printer());
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(
      log_.Count("Already serving queue: " + std::to_string(config().KelbixId) + "-04b8-0e15\n"),
      2);
}

// A drawer that is remembered but away at start is served as a printer; when
// it comes, its queue must answer as a drawer from then on, without a second
// service.
TEST_F(DiscoveryTest, ARememberedDrawerAwayAtStartIsADrawerOnceItIsAdded) {
  AttachedBox("0922001b");
  addRegisteredPeripherals(program());
  runPass(program());
  ASSERT_EQ(handlers_.size(), 1u);
  EXPECT_EQ(handlers_[0]("open").first, "ERROR") << "served as a printer, with no spooler queue";
  EXPECT_TRUE(statuses_[0]()) << "a printer tells its state";

  peripheral::HidDeviceInfo drawer;
  drawer.Path = "/dev/hidraw3";
  drawer.VendorId = 0x0922;
  drawer.ProductId = 0x001b;
  hid_.devices.push_back(drawer);
  handleEvent(program(), Add({{"DEVICETYPE", "HID"},
                              {"VENDORID", "0922"},
                              {"PRODUCTID", "001b"},
                              {"DEVNAME", "/dev/hidraw3"}}));
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("0922-001b")});
  EXPECT_EQ(handlers_[0]("open").first, "OK");
  EXPECT_EQ(hid_.writes.size(), 1u);
  EXPECT_FALSE(statuses_[0]()) << "a drawer's typed requests are ordinary ones";
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(DiscoveryTest, EventsThatAreNotAddsOfPrintersOrDrawersAreLeftAlone) {
  AttachedBox("");
  const udev::Event cases[] = {
      Add({{"DEVICETYPE", "HIDRAW"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}),
      Add({{"DEVICETYPE", "LPX"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}),
      Add({{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}, "ADD"),
      Add({{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}, "readd"),
  };
  for (const auto& event : cases) handleEvent(program(), event);
  EXPECT_EQ(Served(), std::vector<std::string>{});
  EXPECT_EQ(Registrations(), 0);
  EXPECT_EQ(log_.records(), "");
}

TEST_F(DiscoveryTest, EventsWithoutProperUsbIdsAreDroppedWithOneLine) {
  AttachedBox("");
  const std::pair<std::string, std::string> ids[] = {
      {"", ""},         {"04b8", ""},     {"4b8", "0e15"},  {"04b8", "0e15a"},
      {"04g8", "0e15"}, {"../x", "0e15"}, {"04b8", "0e 1"}, {"104b8", "0e15"},
  };
  for (const auto& [vendor, product] : ids) handleEvent(program(), Printer(vendor, product));
  // Drawers too, with ids that are an attached drawer's when cut to four digits.
  peripheral::HidDeviceInfo drawer;
  drawer.Path = "/dev/hidraw3";
  drawer.VendorId = 0x04b8;
  drawer.ProductId = 0x0e15;
  hid_.devices.push_back(drawer);
  const std::pair<std::string, std::string> drawer_ids[] = {
      {"104b8", "0e15"}, {"04b8", "10e15"}, {"4b8", "0e15"}, {"000004b8", "0e15"}};
  for (const auto& [vendor, product] : drawer_ids) {
    handleEvent(program(), Add({{"DEVICETYPE", "HID"},
                                {"VENDORID", vendor},
                                {"PRODUCTID", product},
                                {"DEVNAME", "/dev/hidraw3"}}));
  }
  EXPECT_EQ(Served(), std::vector<std::string>{});
  EXPECT_EQ(Registrations(), 0);
  EXPECT_TRUE(hid_.enumerated.empty()) << "no drawer is looked for under ids that are not USB ids";
  EXPECT_EQ(log_.Count("Ignoring device \"/devices/usb1/1-1\": VENDORID and PRODUCTID must be "
                       "four hexadecimal digits\n"),
            std::size(ids) + std::size(drawer_ids));
}

TEST_F(DiscoveryTest, RememberedPeripheralsAreServedInListOrderWithoutRegistration) {
  AttachedBox("04b80e15,abc,0922001b");
  addRegisteredPeripherals(program());
  runPass(program());
  EXPECT_EQ(Served(), (std::vector<std::string>{Queue("04b8-0e15"), Queue("0922-001b")}));
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(DiscoveryTest, ALongerRememberedEntryIsRegisteredAgainUnderItsOwnKey) {
  AttachedBox("04b80e15XYZ");
  addRegisteredPeripherals(program());
  runPass(program());
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(config().Peripherals, (std::vector<std::string>{"04b80e15XYZ", "04b80e15"}));
}

TEST_F(DiscoveryTest, ADrawerThatCannotBeFoundIsDroppedWithItsError) {
  AttachedBox("");
  handleEvent(program(), Add({{"DEVICETYPE", "HID"}, {"VENDORID", "fffe"}, {"PRODUCTID", "0001"}}));
  EXPECT_EQ(Served(), std::vector<std::string>{});
  EXPECT_EQ(log_.Count("device not found\n"), 1) << log_.records();
}

TEST_F(DiscoveryTest, AFailedRegistrationIsLoggedOnceAndTriedAgainUntilItGoesThrough) {
  AttachedBox("");
  const std::string token = config().Token;
  kelbix::Config next = config();
  next.Token = "not-the-token";
  ASSERT_TRUE(program().store.Store(next));
  handleEvent(program(), Printer());
  EXPECT_EQ(Served(), std::vector<std::string>{});
  EXPECT_TRUE(MainServed());
  EXPECT_EQ(config().Peripherals, std::vector<std::string>{});
  EXPECT_EQ(checkState(program()), program().hooks.pauses.retry);
  EXPECT_EQ(checkState(program()), program().hooks.pauses.retry);
  EXPECT_EQ(log_.Count("peripheral registration refused: HTTP 401\n"), 1);
  EXPECT_EQ(Registrations(), 3);

  next.Token = token;  // the cloud takes it again
  ASSERT_TRUE(program().store.Store(next));
  EXPECT_EQ(checkState(program()), std::nullopt);
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_EQ(config().Peripherals, std::vector<std::string>{"04b80e15"});
  EXPECT_EQ(checkState(program()), std::nullopt) << "nothing left to do";
  EXPECT_EQ(Registrations(), 4);
}

// A device added while the box was offline, or whose registration failed,
// used to be dropped until it was plugged in again.
TEST_F(DiscoveryTest, AnOfflineBoxServesThePrinterOnceItIsOnlineAgain) {
  AttachedBox("");
  dir_.SetOnline(false);
  handleEvent(program(), Printer());
  EXPECT_EQ(Served(), std::vector<std::string>{});
  EXPECT_EQ(Registrations(), 0);
  EXPECT_EQ(log_.Count("No internet connection\n"), 1) << log_.records();
  ASSERT_TRUE(program().next_pass) << "a pass is due after the offline pause";
  dir_.SetOnline(true);
  EXPECT_EQ(checkState(program()), std::nullopt);
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_TRUE(MainServed());
  EXPECT_EQ(Registrations(), 1);
}

TEST_F(DiscoveryTest, APrinterBeforeAttachmentStartsActivationThenIsRegisteredAndServed) {
  WriteFile(dir_.conf(),
            "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
            "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n");
  // The new box registers; nothing to print on yet, nothing due.
  EXPECT_EQ(checkState(program()), std::nullopt);
  ASSERT_FALSE(config().ActivationCode.empty());
  // A printer without a spooler queue: the slip fails at every poll. The
  // event is handled at once; the box waits for the back office in passes.
  program().print_timeout = std::chrono::seconds(7);
  handleEvent(program(), Printer("fffe", "0001"));
  EXPECT_TRUE(program().activation.lineprint.CanPrint());
  EXPECT_EQ(program().activation.lineprint.PrintQueueName(), "fffe-0001");
  EXPECT_EQ(program().activation.lineprint.PrintTimeout, std::chrono::seconds(7))
      << "the deployment's time limit";
  EXPECT_EQ(Served(), std::vector<std::string>{});
  ASSERT_TRUE(program().next_pass);
  EXPECT_EQ(checkState(program()), program().hooks.pauses.poll);
  ASSERT_TRUE(cloud_.Attach(config().ActivationCode));
  EXPECT_EQ(checkState(program()), std::nullopt);
  EXPECT_EQ(config().ConnectionString, kHost);
  EXPECT_FALSE(config().Token.empty());
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("fffe-0001")});
  EXPECT_TRUE(MainServed()) << "in the same run";
  EXPECT_EQ(config().Peripherals, std::vector<std::string>{"fffe0001"});
  EXPECT_EQ(Registrations(), 1);
}

TEST_F(DiscoveryTest, TheServedHandlerIsThePeripheralsOwn) {
  AttachedBox("");
  handleEvent(program(), Add({{"DEVICETYPE", "LP"}, {"VENDORID", "fffe"}, {"PRODUCTID", "0002"}}));
  ASSERT_EQ(handlers_.size(), 1u);
  // No spooler queue of that name: the printer's own failure reply.
  EXPECT_EQ(handlers_[0]("receipt").first, "ERROR");
  // Nor such a printer on this machine's USB bus.
  auto status = statuses_[0]();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with(R"({"state":"unplugged","online":false,)")) << *status;
}

// The listener's loop on a real netlink socket in a private network
// namespace: events and errors from the monitor, one at a time.
TEST_F(DiscoveryTest, TheListenerHandlesMonitorEventsAndLogsItsErrors) {
  KELBIX_REQUIRE_ROOT();
  AttachedBox("");
  auto ns = testing_support::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message;
  support::Result<std::unique_ptr<udev::Monitor>> monitor = support::Fail("not opened");
  ASSERT_TRUE((*ns)->RunInside([&] { monitor = udev::Monitor::Open(); }));
  ASSERT_TRUE(monitor) << monitor.error().message;
  auto sender = testing_support::UeventSender::Open(**ns);
  ASSERT_TRUE(sender) << sender.error().message;
  auto matcher = getUdevMatcher();
  ASSERT_TRUE(matcher);
  (*monitor)->Start(std::move(*matcher));
  auto send = [&](const std::string& message) { ASSERT_TRUE(sender->Send(message)); };
  auto listening = std::async(std::launch::async, [&] { handleEvents(program(), **monitor); });
  send("garbage");
  send(udev::FormatUdevMessage(Add({{"DEVICETYPE", "LP"}}, "remove")));
  send(udev::FormatUdevMessage(Printer()));
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return !Served().empty(); }, std::chrono::seconds(20)));
  (*monitor)->Stop();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Served(), std::vector<std::string>{Queue("04b8-0e15")});
  EXPECT_EQ(log_.Count("Error in netlink udev detection: Unable to parse uevent, err: message is "
                       "neither udev's nor the kernel's form\n"),
            1);
}

// Units of one model: each printer below is an EPSON TM-T20 (04b8:0e15) in
// its own port of the dummy host controllers a test box has.
std::string PortOf(int unit) {
  return "platform-dummy_hcd." + std::to_string(unit) + "-usb-0:1:1.0";
}
std::string DevpathOf(int unit) {
  const std::string bus = std::to_string(unit + 1);
  return "/devices/platform/dummy_hcd." + std::to_string(unit) + "/usb" + bus + "/" + bus + "-1/" +
         bus + "-1:1.0";
}

udev::Event UnitPrinter(const std::string& serial, int port) {
  udev::Event event = Printer();
  event.devpath = DevpathOf(port);
  event.properties["ID_PATH"] = PortOf(port);
  if (!serial.empty()) event.properties["ID_SERIAL_SHORT"] = serial;
  return event;
}

class UnitsTest : public DiscoveryTest {
 protected:
  // The USB device in `port`, as sysfs shows it, reporting `serial`.
  void Plugged(int port, const std::string& serial) {
    const fs::path interface = sysfs_.path() / fs::path(DevpathOf(port)).relative_path();
    const fs::path device = interface.parent_path();
    fs::create_directories(interface);
    WriteFile(device / "idVendor", "04b8\n");
    WriteFile(device / "idProduct", "0e15\n");
    WriteFile(device / "serial", serial + "\n");
    fs::create_directories(sysfs_.path() / "bus/usb/devices");
    fs::create_symlink(device, sysfs_.path() / "bus/usb/devices" / device.filename());
  }
  std::string Id() { return std::to_string(config().KelbixId); }
  std::vector<std::string> Identifiers() {
    std::vector<std::string> identifiers;
    const auto state = cloud_.State();
    if (const auto* box = state.Find(config().KelbixId)) {
      for (const auto& registered : box->peripherals) identifiers.push_back(registered.identifier);
    }
    return identifiers;
  }
  std::vector<std::string> Remembered() {
    std::vector<std::string> entries;
    for (const auto& entry : config().Peripherals) {
      entries.push_back(entry.substr(0, entry.find('@')) +
                        (entry.find('@') == std::string::npos ? "" : "@owner"));
    }
    return entries;
  }
  void Restart() {
    run_.reset();
    addRegisteredPeripherals(program());
    runPass(program());
  }
};

TEST_F(UnitsTest, TwoUnitsOfOneModelAreEachRegisteredAndServedUnderTheirOwnNamesAcrossReplugs) {
  AttachedBox("");
  handleEvent(program(), UnitPrinter("KBXA0001", 0));
  handleEvent(program(), UnitPrinter("KBXB0002", 1));
  // The first keeps the names a single printer of the model always had.
  const std::vector<std::string> queues{Queue("04b8-0e15"), Queue("04b8-0e15-b02af2a6")};
  EXPECT_EQ(Served(), queues);
  EXPECT_EQ(Identifiers(),
            (std::vector<std::string>{Id() + "-04b8-0e15", Id() + "-04b8-0e15-b02af2a6"}));
  EXPECT_EQ(Remembered(),
            (std::vector<std::string>{"04b80e15@owner", "04b80e15", "04b80e15-b02af2a6@owner",
                                      "04b80e15-b02af2a6"}));
  EXPECT_EQ(log_.Count("Unit 04b8:0e15 identified by serial KBXB0002: names 04b8-0e15-b02af2a6\n"),
            1);

  // Both unplugged and plugged back in, in the other order and each in the
  // other's port: their serials take their names with them.
  handleEvent(program(), UnitPrinter("KBXB0002", 0));
  handleEvent(program(), UnitPrinter("KBXA0001", 1));
  EXPECT_EQ(Served(), queues);
  EXPECT_EQ(Registrations(), 2);
  EXPECT_EQ(log_.Count("Already serving queue: " + Id() + "-04b8-0e15-b02af2a6\n"), 1);

  // A restart serves both from what was remembered, registering nothing.
  const auto remembered = config().Peripherals;
  Restart();
  EXPECT_EQ(Served(), (std::vector<std::string>{queues[0], queues[1], queues[0], queues[1]}));
  EXPECT_EQ(Registrations(), 2);
  EXPECT_EQ(config().Peripherals, remembered);
}

// The second unit brings the shared serial: from then on the ports tell
// the two apart, and the first keeps its names.
TEST_F(UnitsTest, UnitsSharingASerialAreToldApartByTheirPortsWithAWarning) {
  AttachedBox("");
  Plugged(0, "SAME");
  handleEvent(program(), UnitPrinter("SAME", 0));
  Plugged(1, "SAME");
  handleEvent(program(), UnitPrinter("SAME", 1));
  handleEvent(program(), UnitPrinter("SAME", 0));  // replugged where it was
  EXPECT_EQ(Served(), (std::vector<std::string>{Queue("04b8-0e15"), Queue("04b8-0e15-822d0af5")}));
  EXPECT_EQ(Registrations(), 2);
  EXPECT_EQ(log_.Count("Warning: units of 04b8:0e15 share serial SAME; each is told apart by its "
                       "USB port\n"),
            2);
  EXPECT_EQ(log_.Count("Unit 04b8:0e15 identified by port " + PortOf(0) + ": names 04b8-0e15\n"),
            1);
  // Units without serial numbers are told apart by port the same way.
  handleEvent(program(), UnitPrinter("", 2));
  handleEvent(program(), UnitPrinter("", 2));
  EXPECT_EQ(Served().size(), 3u);
  EXPECT_EQ(Registrations(), 3);
}

TEST_F(UnitsTest, UnitsBeyondTheBoundOrWithUnsafeIdentitiesAreLoggedAndNotServed) {
  AttachedBox("");
  for (int unit = 0; unit < 8; ++unit)
    handleEvent(program(), UnitPrinter("U" + std::to_string(unit), unit));
  ASSERT_EQ(Served().size(), 8u);
  const auto remembered = config().Peripherals;
  handleEvent(program(), UnitPrinter("U8", 8));
  handleEvent(program(), UnitPrinter("KBX 1", 0));
  handleEvent(program(), UnitPrinter("KBX\x01", 0));
  EXPECT_EQ(Served().size(), 8u);
  EXPECT_EQ(Registrations(), 8);
  EXPECT_EQ(config().Peripherals, remembered);
  EXPECT_EQ(log_.Count("Not serving a unit of 04b8:0e15 at " + PortOf(8) +
                       ": this box has 8 units of that model already\n"),
            1);
  EXPECT_EQ(log_.Count("Not serving a unit of 04b8:0e15: its serial or port is not printable "
                       "text of at most 64 characters\n"),
            2);
  // The eight are still theirs.
  handleEvent(program(), UnitPrinter("U3", 3));
  EXPECT_EQ(Served().size(), 8u);
}

// A box that served one printer of the model before units were told apart:
// the first unit it sees keeps the names, unregistered again.
TEST_F(UnitsTest, AnUpgradedBoxsFirstUnitKeepsTheModelsNames) {
  AttachedBox("04b80e15");
  addRegisteredPeripherals(program());
  runPass(program());
  handleEvent(program(), UnitPrinter("KBXB0002", 1));
  handleEvent(program(), UnitPrinter("KBXA0001", 0));
  EXPECT_EQ(Served(), (std::vector<std::string>{Queue("04b8-0e15"), Queue("04b8-0e15-a4936f71")}));
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(Remembered(),
            (std::vector<std::string>{"04b80e15", "04b80e15@owner", "04b80e15-a4936f71@owner",
                                      "04b80e15-a4936f71"}));
}

// Both units plugged in before the upgrade, the other one's event first:
// the plain names stay with the unit the model's spooler queue was made
// for, whether the queue helper has tagged it already or it still points at
// the unit's USB address.
TEST_F(UnitsTest, AfterAnUpgradeThePlainNamesStayWithTheSpoolerQueuesUnit) {
  KELBIX_REQUIRE_ROOT();
  auto own = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(own) << own.error().message;
  cupsSetServer(nullptr);  // this thread's client library reads CUPS_SERVER again
  auto queue = (*own)->AddPrinter("04b8-0e15");
  ASSERT_TRUE(queue) << queue.error().message;
  const std::vector<std::vector<std::string>> made_for_a{
      {"-v", "usb://EPSON/TM-T20?serial=KBXA%30001"},
      {"-D", peripheral::SpoolerTag({"KBXA0001", PortOf(0)})},
  };
  for (const auto& how : made_for_a) {
    SCOPED_TRACE(how.back());
    std::vector<std::string> args{"-p", "04b8-0e15"};
    args.insert(args.end(), how.begin(), how.end());
    const auto set = (*own)->Run("lpadmin", args);
    ASSERT_EQ(set.exit_status, 0) << set.err;
    run_.reset();
    served_.clear();
    AttachedBox("04b80e15");
    handleEvent(program(), UnitPrinter("KBXB0002", 1));
    handleEvent(program(), UnitPrinter("KBXA0001", 0));
    EXPECT_EQ(Served(),
              (std::vector<std::string>{Queue("04b8-0e15-b02af2a6"), Queue("04b8-0e15")}));
  }
  EXPECT_EQ(Registrations(), 2);
  cupsSetServer(nullptr);
}

TEST_F(UnitsTest, TheActivationSlipStaysWithTheFirstPrinterWhileItIsPluggedIn) {
  WriteFile(dir_.conf(),
            "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
            "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n");
  EXPECT_EQ(checkState(program()), std::nullopt);
  Plugged(0, "KBXA0001");
  handleEvent(program(), UnitPrinter("KBXA0001", 0));
  handleEvent(program(), UnitPrinter("KBXB0002", 1));
  EXPECT_EQ(program().activation.lineprint.PrintQueueName(), "04b8-0e15");
  // Gone: the next printer takes the slip.
  fs::remove_all(sysfs_.path() / fs::path(DevpathOf(0)).relative_path());
  handleEvent(program(), UnitPrinter("KBXB0002", 1));
  EXPECT_EQ(program().activation.lineprint.PrintQueueName(), "04b8-0e15-b02af2a6");
}

}  // namespace
}  // namespace app
