// A printer's status reply: the decision from its port status and its
// spooler queue, the printer found on the USB bus (a sysfs tree made by the
// test: real USB printers are the bottle's, scripts/boxtest), and the
// spooler's queue read from a real scheduler, the test's own.
#include "peripheral/printer_status.hpp"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using Source = PortReading::Source;
using Spooler = SpoolerReading::State;

// The no-error bit works the other way round from an error flag: set means fine, so a status
// without it is a fault.
constexpr std::uint8_t kReady = kPortNoError | kPortSelected;

// One row: the two readings and the exact JSON, key order included, that they must combine into.
struct StatusCase {
  const char* name;
  PortReading port;
  SpoolerReading spooler;
  const char* reply;
};

TEST(PrinterStatusTest, PortAndSpoolerGiveTheReply) {
  const SpoolerReading idle{Spooler::kIdle, 0};
  const StatusCase cases[] = {
      {"ready",
       {Source::kPort, kReady},
       idle,
       R"({"state":"ready","online":true,"jobs":0,"spooler":"idle"})"},
      {"printing while the driver still has it",
       {Source::kPort, kReady},
       {Spooler::kProcessing, 1},
       R"({"state":"busy","online":true,"jobs":1,"spooler":"processing"})"},
      {"paper out: before the error and deselection it comes with",
       {Source::kPort, 0x20},
       {Spooler::kProcessing, 2},
       R"({"state":"paper-out","online":false,"jobs":2,"spooler":"processing"})"},
      {"paper out, still selected",
       {Source::kPort, kReady | kPortPaperEmpty},
       idle,
       R"({"state":"paper-out","online":false,"jobs":0,"spooler":"idle"})"},
      {"deselected",
       {Source::kPort, kPortNoError},
       idle,
       R"({"state":"offline","online":false,"jobs":0,"spooler":"idle"})"},
      {"fault",
       {Source::kPort, kPortSelected},
       idle,
       R"({"state":"error","online":false,"jobs":0,"spooler":"idle"})"},
      {"a fine printer behind a stopped queue",
       {Source::kPort, kReady},
       {Spooler::kStopped, 3},
       R"({"state":"error","online":true,"jobs":3,"spooler":"stopped"})"},
      {"bits the driver adds are not ours",
       {Source::kPort, kReady | 0x47},
       idle,
       R"({"state":"ready","online":true,"jobs":0,"spooler":"idle"})"},
      {"the backend has it",
       {Source::kHeld},
       {Spooler::kProcessing, 1},
       R"({"state":"busy","online":null,"jobs":1,"spooler":"processing"})"},
      {"the backend hands it back",
       {Source::kHeld},
       idle,
       R"({"state":"busy","online":null,"jobs":0,"spooler":"idle"})"},
      {"unreadable port, stopped queue",
       {Source::kUnknown},
       {Spooler::kStopped, 0},
       R"({"state":"error","online":null,"jobs":0,"spooler":"stopped"})"},
      {"unreadable port, idle queue",
       {Source::kUnknown},
       idle,
       R"({"state":"unknown","online":null,"jobs":0,"spooler":"idle"})"},
      {"unplugged, with jobs waiting",
       {Source::kUnplugged},
       {Spooler::kProcessing, 4},
       R"({"state":"unplugged","online":false,"jobs":4,"spooler":"processing"})"},
      // Every print is answered "ERROR" while the spooler has no queue for
      // the printer or cannot be asked: never "ready", whatever the printer.
      {"a fine printer without a spooler queue",
       {Source::kPort, kReady},
       {Spooler::kMissing},
       R"({"state":"error","online":true,"jobs":null,"spooler":"missing"})"},
      {"a fine printer, the spooler not answering",
       {Source::kPort, kReady},
       {Spooler::kUnreachable},
       R"({"state":"error","online":true,"jobs":null,"spooler":null})"},
      {"unreadable port, no spooler queue",
       {Source::kUnknown},
       {Spooler::kMissing},
       R"({"state":"error","online":null,"jobs":null,"spooler":"missing"})"},
      {"unreadable port, no spooler at all",
       {Source::kUnknown},
       {},
       R"({"state":"error","online":null,"jobs":null,"spooler":null})"},
      {"held by a backend, the spooler not answering",
       {Source::kHeld},
       {Spooler::kUnreachable},
       R"({"state":"error","online":null,"jobs":null,"spooler":null})"},
      {"a printer out of paper tells that first, queue or none",
       {Source::kPort, kPortPaperEmpty},
       {Spooler::kMissing},
       R"({"state":"paper-out","online":false,"jobs":null,"spooler":"missing"})"},
      {"unplugged, no spooler queue",
       {Source::kUnplugged},
       {Spooler::kMissing},
       R"({"state":"unplugged","online":false,"jobs":null,"spooler":"missing"})"},
      {"the printer's own word on its cover and paper",
       {Source::kPort, kReady, false, true},
       idle,
       R"({"state":"ready","online":true,"jobs":0,"spooler":"idle","cover_open":false,)"
       R"("paper_near_end":true})"},
      {"cover open",
       {Source::kPort, kReady, true, false},
       idle,
       R"({"state":"error","online":false,"jobs":0,"spooler":"idle","cover_open":true,)"
       R"("paper_near_end":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describePrinterStatus(c.port, c.spooler), c.reply) << c.name;
  }
}

// A sysfs tree as the kernel lays out a USB printer: the device with its
// ids, its interfaces beside it, the driver as a link, usblp's node named
// in its uevent.
class PrinterPortTest : public ::testing::Test {
 protected:
  fs::path AddDevice(const std::string& name, const std::string& vendor,
                     const std::string& product) {
    const fs::path device = Bus() / name;
    fs::create_directories(device);
    testing_support::WriteFile(device / "idVendor", vendor + "\n");
    testing_support::WriteFile(device / "idProduct", product + "\n");
    return device;
  }
  fs::path AddInterface(const std::string& name, const std::string& interface_class,
                        const std::string& driver = "") {
    const fs::path interface = Bus() / name;
    fs::create_directories(interface);
    testing_support::WriteFile(interface / "bInterfaceClass", interface_class + "\n");
    if (!driver.empty()) Bind(interface, driver);
    return interface;
  }
  // Binds `driver` to the interface in place of the one it has, if any.
  void Bind(const fs::path& interface, const std::string& driver) {
    fs::remove(interface / "driver");
    fs::create_directories(sysfs_ / "bus/usb/drivers" / driver);
    fs::create_directory_symlink(sysfs_ / "bus/usb/drivers" / driver, interface / "driver");
  }
  void AddDriverNode(const fs::path& interface, const std::string& lp) {
    fs::create_directories(interface / "usbmisc" / lp);
    testing_support::WriteFile(interface / "usbmisc" / lp / "uevent",
                               "MAJOR=180\nMINOR=0\nDEVNAME=usb/" + lp + "\n");
  }
  PortReading Read(const std::string& vendor = "04b8", const std::string& product = "0e15") {
    return readPrinterPort(vendor, product, sysfs_.path(), dev_.path());
  }
  fs::path Bus() const { return sysfs_ / "bus/usb/devices"; }

  testing_support::TempDir sysfs_;
  testing_support::TempDir dev_;
};

// The steps build on one another: each adds one thing to the tree and reads again, so they cannot
// be reordered.
TEST_F(PrinterPortTest, WhereThePrinterIsAndWhoHasIt) {
  EXPECT_EQ(Read().source, Source::kUnplugged) << "no USB bus at all";

  // Class 03 is HID and 07 is printer in the USB standard. The ids match here, but this interface
  // must not be taken for the printer.
  AddDevice("1-1", "04b8", "0e15");
  AddInterface("1-1:1.0", "03", "usbhid");
  EXPECT_EQ(Read().source, Source::kUnplugged) << "the model, but no printer interface";

  // A printer of another model with a driver bound. If the ids were ignored, its usblp binding
  // would give kHeld instead of kUnknown below.
  AddDevice("1-2", "1209", "0001");
  AddInterface("1-2:1.0", "07", "usblp");
  // The printer interface is the second one of the device, so the search must go past the HID
  // interface.
  const fs::path printer = AddInterface("1-1:1.1", "07");
  EXPECT_EQ(Read().source, Source::kUnknown) << "no driver bound";
  EXPECT_EQ(Read("04B8", "0E15").source, Source::kUnknown) << "ids in either case";

  // The driver name that shows when a program has claimed the interface from user space, as the
  // spooler's USB backend does.
  Bind(printer, "usbfs");
  EXPECT_EQ(Read().source, Source::kHeld) << "claimed by the spooler's backend";

  Bind(printer, "usblp");
  // With usblp bound but no usbmisc entry, the answer is still "held", not "unknown": the state is
  // expected to pass.
  EXPECT_EQ(Read().source, Source::kHeld) << "bound, its node still to come";

  AddDriverNode(printer, "lp3");
  // The name is now known from the uevent, but `usb/lp3` does not exist under `dev_`.
  EXPECT_EQ(Read().source, Source::kHeld) << "the node not yet made (or just gone)";

  // A node that is no printer driver's: it cannot tell a port status.
  fs::create_directories(dev_ / "usb");
  // A regular file where the device node belongs: it exists and can be opened, so this step gets
  // past the missing-node case above.
  testing_support::WriteFile(dev_ / "usb/lp3", "");
  EXPECT_EQ(Read().source, Source::kUnknown);
}

// Two printers of one model: each unit's status is its own interface's,
// found by its event's sysfs path, else by its serial.
TEST_F(PrinterPortTest, EachUnitOfAModelReadsItsOwnInterface) {
  AddDevice("1-1", "04b8", "0e15");
  testing_support::WriteFile(Bus() / "1-1/serial", "KBXA0001\n");
  AddInterface("1-1:1.0", "07", "usbfs");
  AddDevice("2-1", "04b8", "0e15");
  testing_support::WriteFile(Bus() / "2-1/serial", "KBXB0002\n");
  AddInterface("2-1:1.0", "07");
  auto read = [&](PrinterUnit unit) {
    return readPrinterPort("04b8", "0e15", sysfs_.path(), dev_.path(), unit).source;
  };
  EXPECT_EQ(read({"/bus/usb/devices/1-1:1.0", ""}), Source::kHeld);
  EXPECT_EQ(read({"/bus/usb/devices/2-1:1.0", "KBXA0001"}), Source::kUnknown)
      << "the path before the serial";
  EXPECT_EQ(read({"", "KBXB0002"}), Source::kUnknown);
  EXPECT_EQ(read({"", "KBXA0001"}), Source::kHeld);
  EXPECT_EQ(read({"", ""}), Source::kHeld) << "a record that names no unit: the first";
  EXPECT_EQ(read({"", "KBXC0003"}), Source::kUnplugged);
  // Unplugged: another unit of the model is no stand-in.
  fs::remove_all(Bus() / "2-1:1.0");
  EXPECT_EQ(read({"/bus/usb/devices/2-1:1.0", ""}), Source::kUnplugged);
}

// Points this thread's spooler client at `server` for the guard's life, and
// back at the default when it ends.
class ScopedCupsServer {
 public:
  // The setting belongs to the calling thread and would otherwise leak into later tests, hence the
  // reset in the destructor. Copying is disabled because each copy would reset it again.
  explicit ScopedCupsServer(const std::string& server) { cupsSetServer(server.c_str()); }
  ~ScopedCupsServer() { cupsSetServer(nullptr); }
  ScopedCupsServer(const ScopedCupsServer&) = delete;
  ScopedCupsServer& operator=(const ScopedCupsServer&) = delete;
};

// The spooler's word, from a scheduler of the test's own.
TEST(SpoolerQueueTest, StateAndJobsOfARealQueue) {
  KELBIX_REQUIRE_ROOT();
  auto own = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(own) << own.error().message;
  auto printer = (*own)->AddPrinter();
  ASSERT_TRUE(printer) << printer.error().message;
  const ScopedCupsServer server((*own)->spooler().server());
  const std::string& name = (*printer)->name();

  SpoolerReading idle = readSpoolerQueue(name);
  EXPECT_EQ(idle.state, Spooler::kIdle);
  EXPECT_EQ(idle.jobs, 0);

  // A stopped queue keeps what is sent to it.
  ASSERT_EQ((*own)->Run("cupsdisable", {name}).exit_status, 0);
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "job", "receipt");
  ASSERT_EQ((*own)->Run("lpr", {"-P", name, (dir / "job").string()}).exit_status, 0);
  SpoolerReading stopped = readSpoolerQueue(name);
  EXPECT_EQ(stopped.state, Spooler::kStopped);
  EXPECT_EQ(stopped.jobs, 1);

  SpoolerReading missing = readSpoolerQueue(name + "-none");
  EXPECT_EQ(missing.state, Spooler::kMissing);
  EXPECT_EQ(missing.jobs, std::nullopt);
}

TEST(SpoolerQueueTest, NoSchedulerIsUnreachable) {
  testing_support::TempDir dir;
  const ScopedCupsServer server((dir / "no-such-socket").string());
  SpoolerReading reading = readSpoolerQueue("04b8-0e15");
  EXPECT_EQ(reading.state, Spooler::kUnreachable);
  EXPECT_EQ(reading.jobs, std::nullopt);
}

// A scheduler that takes the connection and never answers is given up by
// the status request itself, not waited for until it lets go (after 30 s).
TEST(SpoolerQueueTest, AHungSchedulerIsUnreachable) {
  using namespace std::chrono_literals;
  auto hung = testing_support::SilentServer::Start(30s);
  ASSERT_TRUE(hung) << hung.error().message;
  const ScopedCupsServer server((*hung)->address());
  SpoolerReading reading = readSpoolerQueue("04b8-0e15");
  EXPECT_FALSE((*hung)->GaveUp());
  EXPECT_GE((*hung)->Accepted(), 1) << "the request never reached the hung scheduler";
  EXPECT_EQ(reading.state, Spooler::kUnreachable);
  EXPECT_EQ(reading.jobs, std::nullopt);
}

// A fine printer is told "ready" only when the spooler would take its print:
// the reply from what a scheduler of the test's own, a hung one and none at
// all tell of its queue. A queue stopped by hand (cupsdisable) keeps its
// jobs and prints none of them: not ready.
TEST(SpoolerQueueTest, AFinePrinterIsReadyOnlyWhenTheSpoolerTakesPrints) {
  KELBIX_REQUIRE_ROOT();
  using namespace std::chrono_literals;
  auto own = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(own) << own.error().message;
  auto printer = (*own)->AddPrinter();
  ASSERT_TRUE(printer) << printer.error().message;
  const std::string& name = (*printer)->name();
  auto stopped = (*own)->AddPrinter();
  ASSERT_TRUE(stopped) << stopped.error().message;
  ASSERT_EQ((*own)->Run("cupsdisable", {(*stopped)->name()}).exit_status, 0);
  auto hung = testing_support::SilentServer::Start(30s);
  ASSERT_TRUE(hung) << hung.error().message;
  testing_support::TempDir dir;
  const PortReading fine{Source::kPort, kReady};
  struct Case {
    const char* name;
    std::string server;
    std::string queue;
    const char* reply;
  };
  const std::string& own_server = (*own)->spooler().server();
  const Case cases[] = {
      {"an idle queue", own_server, name,
       R"({"state":"ready","online":true,"jobs":0,"spooler":"idle"})"},
      {"a stopped queue", own_server, (*stopped)->name(),
       R"({"state":"error","online":true,"jobs":0,"spooler":"stopped"})"},
      {"no queue for the printer", own_server, name + "-none",
       R"({"state":"error","online":true,"jobs":null,"spooler":"missing"})"},
      {"a scheduler that never answers", (*hung)->address(), name,
       R"({"state":"error","online":true,"jobs":null,"spooler":null})"},
      {"no scheduler", (dir / "no-such-socket").string(), name,
       R"({"state":"error","online":true,"jobs":null,"spooler":null})"},
  };
  for (const auto& c : cases) {
    const ScopedCupsServer server(c.server);
    EXPECT_EQ(describePrinterStatus(fine, readSpoolerQueue(c.queue)), c.reply) << c.name;
  }
  EXPECT_FALSE((*hung)->GaveUp()) << "the status request waited for the hung scheduler";
}

}  // namespace
}  // namespace peripheral
