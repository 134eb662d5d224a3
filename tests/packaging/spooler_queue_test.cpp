// The spooler queue helper run against a real scheduler of the test's own,
// whose USB discovery is a stand-in backend offering made-up printers, for
// printers whose sysfs attributes are files in a temporary directory and
// whose udev records (serial number and port) a stand-in udevadm tells; and
// the package's kelbix backend run on such a tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/spooler.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::PrivateSpooler;
using testing_support::RunCupsProgram;

const fs::path kHelper = fs::path(KELBIX_PACKAGING_DIR) / "kelbix-spooler-queue";
const fs::path kBackend = fs::path(KELBIX_PACKAGING_DIR) / "kelbix-backend";

// FNV-1a 64 of `text`, as 16 lowercase hex digits.
std::string Fnv1a64(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The queue name of a further unit of a model: `plain` with the suffix of
// its identity text.
std::string Suffixed(const std::string& plain, const std::string& identity) {
  return plain + "-" + Fnv1a64(identity).substr(0, 8);
}

// USB devices as sysfs shows them under `root`/sys (bus/usb/devices: each
// device with its printer-class interface, and a link to the interface), and
// a stand-in udevadm in `root`/bin that tells an interface's ID_SERIAL_SHORT
// (the device's serial attribute) and ID_PATH (its port) as udev's record
// would.
class FakeUsb {
 public:
  explicit FakeUsb(const fs::path& root) : root_(root) {
    fs::create_directories(devices());
    fs::create_directories(root_ / "bin");
    testing_support::WriteFile(root_ / "bin/udevadm",
                               "#!/bin/sh\nfor last; do :; done\ncat \"$last/udev-properties\"\n");
    fs::permissions(root_ / "bin/udevadm", fs::perms::owner_all);
  }

  fs::path sysfs() const { return root_ / "sys"; }
  fs::path devices() const { return sysfs() / "bus/usb/devices"; }
  std::string path() const { return (root_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }

  // Plugs in a unit with these attributes (idVendor, serial, ...) in
  // `port`; returns its interface's directory, which udev hands the helper.
  fs::path Plug(const std::map<std::string, std::string>& attributes, const std::string& port) {
    const std::string name = "1-" + std::to_string(++devices_);
    const fs::path device = devices() / name;
    const fs::path interface = device / (name + ":1.0");
    fs::create_directories(interface);
    std::string properties = "ID_PATH=" + port + "\n";
    for (const auto& [attribute, value] : attributes) {
      testing_support::WriteFile(device / attribute, value + "\n");
      if (attribute == "serial") properties += "ID_SERIAL_SHORT=" + value + "\n";
    }
    testing_support::WriteFile(interface / "bInterfaceClass", "07\n");
    testing_support::WriteFile(interface / "udev-properties", properties);
    fs::create_directory_symlink(fs::path(name) / interface.filename(),
                                 devices() / interface.filename());
    return interface;
  }

  // Gives the interface a usblp node, a file under `dev` as the kernel's
  // DEVNAME names it; returns the file.
  fs::path AddNode(const fs::path& interface, const fs::path& dev) {
    const std::string lp = "lp" + std::to_string(nodes_++);
    fs::create_directories(interface / "usbmisc" / lp);
    fs::create_directories(dev / "usb");
    testing_support::WriteFile(interface / "usbmisc" / lp / "uevent",
                               "MAJOR=180\nMINOR=0\nDEVNAME=usb/" + lp + "\n");
    testing_support::WriteFile(dev / "usb" / lp, "");
    return dev / "usb" / lp;
  }

  void Unplug(const fs::path& interface) {
    fs::remove(devices() / interface.filename());
    fs::remove_all(interface.parent_path());
  }

 private:
  fs::path root_;
  int devices_ = 0;
  int nodes_ = 0;
};

// What lpinfo -v shows: two units of one model told apart by serial number,
// two models of one make, without serial numbers, whose make and model need
// decoding, two identical printers without serial numbers, another make's
// printer with a serial number that a Kelbix unit may have too, and a make
// with a "+" in it.
constexpr const char* kUsbBackend = R"sh(#!/bin/sh
[ $# -eq 0 ] || exit 1
cat <<'EOF'
direct usb://Kelbix/TM-R1?serial=KX0001 "Kelbix TM-R1" "Kelbix TM-R1 (KX0001)" "MFG:Kelbix;MDL:TM-R1;SN:KX0001;" ""
direct usb://Kelbix/TM-R1?serial=KX0002 "Kelbix TM-R1" "Kelbix TM-R1 (KX0002)" "MFG:Kelbix;MDL:TM-R1;SN:KX0002;" ""
direct usb://Acme%20Print/Receipt%20One "Acme Print Receipt One" "Acme Receipt One" "MFG:Acme Print;MDL:Receipt One;" ""
direct usb://Acme%20Print/Receipt%20Two "Acme Print Receipt Two" "Acme Receipt Two" "MFG:Acme Print;MDL:Receipt Two;" ""
direct usb://Twin/P1?interface=0 "Twin P1" "Twin P1" "MFG:Twin;MDL:P1;" ""
direct usb://Twin/P1?interface=1 "Twin P1" "Twin P1" "MFG:Twin;MDL:P1;" ""
direct usb://Zeta/Z1?serial=SAME1 "Zeta Z1" "Zeta Z1 (SAME1)" "MFG:Zeta;MDL:Z1;SN:SAME1;" ""
direct usb://Plus+Co/R%2B1?serial=PC1 "Plus+Co R+1" "Plus+Co R+1" "MFG:Plus+Co;MDL:R+1;" ""
EOF
)sh";

// A network backend, for a queue set up by hand: it finds no device.
constexpr const char* kNoDevices = "#!/bin/sh\nexit 0\n";

class SpoolerQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing_support::RequireRoot()) return;
    // lpadmin takes a kelbix: device only where the backend is.
    auto started =
        PrivateSpooler::Start(nullptr, {{"usb", kUsbBackend},
                                        {"socket", kNoDevices},
                                        {"kelbix", testing_support::ReadFile(kBackend)}});
    ASSERT_TRUE(started) << started.error().message;
    spooler_ = std::move(*started);
  }
  static void TearDownTestSuite() { spooler_.reset(); }

  void SetUp() override {
    if (!spooler_) GTEST_SKIP() << "needs root for a scheduler of its own";
  }

  // A unit plugged in with these attributes (idVendor, serial, ...), in a
  // port of its own unless told one; its interface's directory.
  fs::path Printer(const std::map<std::string, std::string>& attributes, std::string port = "") {
    if (port.empty()) port = "pci-0000:00:14.0-usb-0:" + std::to_string(++ports_) + ":1.0";
    return usb_.Plug(attributes, port);
  }

  testing_support::ProcessResult RunHelper(const fs::path& interface,
                                           const std::string& lock_wait = "20") {
    return testing_support::RunProcess(
        {kHelper,
         {interface.string()},
         ".",
         {"PATH=" + usb_.path(), "LC_ALL=C", "CUPS_SERVER=" + spooler_->server(),
          "KELBIX_SPOOLER_QUEUE_ATTEMPTS=1", "KELBIX_SYSFS=" + usb_.sysfs().string(),
          "KELBIX_SPOOLER_QUEUE_LOCK=" + lock().string(),
          "KELBIX_SPOOLER_QUEUE_LOCK_WAIT=" + lock_wait}});
  }

  fs::path lock() const { return dir_ / "lock"; }

  // The queue's device URI, or "" when there is no such queue.
  static std::string DeviceOf(const std::string& queue) {
    auto shown = RunCupsProgram("lpstat", {"-v", queue}, spooler_.get());
    const std::string prefix = "device for " + queue + ": ";
    if (shown.exit_status != 0 || shown.out.rfind(prefix, 0) != 0) return "";
    return shown.out.substr(prefix.size(), shown.out.find('\n') - prefix.size());
  }

  // The queue's description (printer-info), or "" when it has none.
  static std::string DescriptionOf(const std::string& queue) {
    auto shown = RunCupsProgram("lpstat", {"-l", "-p", queue}, spooler_.get());
    const std::string label = "\tDescription: ";
    const auto at = shown.out.find(label);
    if (at == std::string::npos) return "";
    const auto from = at + label.size();
    return shown.out.substr(from, shown.out.find('\n', from) - from);
  }

  struct Queue {
    std::string device;
    std::string description;
    bool operator==(const Queue&) const = default;
    friend void PrintTo(const Queue& queue, std::ostream* out) {
      *out << "{" << queue.device << ", \"" << queue.description << "\"}";
    }
  };
  // Every queue whose name starts with `prefix`: device and description.
  static std::map<std::string, Queue> QueuesOf(const std::string& prefix) {
    std::map<std::string, Queue> queues;
    auto shown = RunCupsProgram("lpstat", {"-v"}, spooler_.get());
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string head = "device for " + prefix;
      if (line.rfind(head, 0) != 0) continue;
      const std::string name = line.substr(11, line.find(": ") - 11);
      queues[name] = {DeviceOf(name), DescriptionOf(name)};
    }
    return queues;
  }

  static inline std::unique_ptr<PrivateSpooler> spooler_;
  testing_support::TempDir dir_;
  FakeUsb usb_{dir_.path()};
  int ports_ = 0;
};

struct Found {
  const char* what;
  std::map<std::string, std::string> attributes;
  const char* queue;
  const char* uri;  // "" when no queue may be made
};

TEST_F(SpoolerQueueTest, MakesARawQueueForTheOneOfferedDeviceThatIsThePrinter) {
  const Found cases[] = {
      {"by serial number, beside a unit of the same model",
       {{"idVendor", "04b8"},
        {"idProduct", "0e01"},
        {"serial", "KX0002"},
        {"manufacturer", "Kelbix"},
        {"product", "TM-R1"}},
       "04b8-0e01",
       "usb://Kelbix/TM-R1?serial=KX0002"},
      {"by make and model, decoded and in any case, when the offered device tells no serial "
       "number",
       {{"idVendor", "0dd4"},
        {"idProduct", "0195"},
        {"serial", "AC1"},
        {"manufacturer", "ACME PRINT"},
        {"product", "receipt one"}},
       "0dd4-0195",
       "usb://Acme%20Print/Receipt%20One"},
      {"by model too: the other model of the make gets a queue of its own",
       {{"idVendor", "0dd4"},
        {"idProduct", "0196"},
        {"serial", "AC2"},
        {"manufacturer", "Acme Print"},
        {"product", "Receipt Two"}},
       "0dd4-0196",
       "usb://Acme%20Print/Receipt%20Two"},
      {"not by make alone: another model of a make with one printer offered",
       {{"idVendor", "0416"},
        {"idProduct", "5011"},
        {"serial", "Z9-1"},
        {"manufacturer", "Zeta"},
        {"product", "Z9"}},
       "0416-5011",
       ""},
      {"not by make and model when two units of the model are offered",
       {{"idVendor", "04b8"},
        {"idProduct", "0e02"},
        {"serial", "KX0009"},
        {"manufacturer", "Kelbix"},
        {"product", "TM-R1"}},
       "04b8-0e02",
       ""},
      {"not when two identical printers without serial numbers are offered",
       {{"idVendor", "1fc9"},
        {"idProduct", "2016"},
        {"serial", "TW1"},
        {"manufacturer", "Twin"},
        {"product", "P1"}},
       "1fc9-2016",
       ""},
      {"not when nothing offered is the printer",
       {{"idVendor", "0519"},
        {"idProduct", "0001"},
        {"serial", "X"},
        {"manufacturer", "Star"},
        {"product", "TSP100"}},
       "0519-0001",
       ""},
      {"not by serial number alone: another make's printer with the same one",
       {{"idVendor", "04b8"},
        {"idProduct", "0e04"},
        {"serial", "SAME1"},
        {"manufacturer", "Kelbix"},
        {"product", "TM-R1"}},
       "04b8-0e04",
       ""},
      {"with a \"+\" in make and model, which is no blank",
       {{"idVendor", "0fe6"},
        {"idProduct", "811e"},
        {"serial", "PC1"},
        {"manufacturer", "Plus+Co"},
        {"product", "R+1"}},
       "0fe6-811e",
       "usb://Plus+Co/R%2B1?serial=PC1"},
      {"not for ids that are no USB ids",
       {{"idVendor", "04B8"}, {"idProduct", "0e03"}, {"serial", "KX0001"}},
       "04B8-0e03",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = RunHelper(Printer(c.attributes));
    EXPECT_EQ(DeviceOf(c.queue), c.uri) << ran.out << ran.err << spooler_->log();
    EXPECT_EQ(ran.exit_status, *c.uri ? 0 : 1) << ran.err;
    if (!*c.uri) {
      EXPECT_NE(ran.err, "") << "a refusal says why";
    }
  }
}

// A queue that exists without a unit's description was made by an earlier
// helper or set up by hand: it stays unless it points at a USB printer that
// is gone (not plugged in, whatever discovery offers), which the plugged-in
// unit then replaced.
TEST_F(SpoolerQueueTest, AQueueThatExistsIsPointedAtThePrinterOnlyWhenItsOwnIsGone) {
  struct Existing {
    const char* what;
    const char* queue;
    const char* device;        // the queue's device before
    const char* other_serial;  // of the model's other unit plugged in, "" for none
    const char* after;
  };
  const Existing cases[] = {
      {"for the other unit of the model, which is there", "04b8-0e10",
       "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", "usb://Kelbix/TM-R1?serial=KX0002"},
      {"for a unit that is gone", "04b8-0e11", "usb://Kelbix/TM-R1?serial=KX0404", "",
       "usb://Kelbix/TM-R1?serial=KX0001"},
      {"on a network printer", "04b8-0e12", "socket://192.0.2.7:9100", "",
       "socket://192.0.2.7:9100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = RunCupsProgram("lpadmin", {"-p", c.queue, "-E", "-v", c.device}, spooler_.get());
    ASSERT_EQ(made.exit_status, 0) << made.err;
    if (*c.other_serial) {
      Printer({{"idVendor", "04b8"},
               {"idProduct", std::string(c.queue).substr(5)},
               {"serial", c.other_serial},
               {"manufacturer", "Kelbix"},
               {"product", "TM-R1"}});
    }
    auto ran = RunHelper(Printer({{"idVendor", "04b8"},
                                  {"idProduct", std::string(c.queue).substr(5)},
                                  {"serial", "KX0001"},
                                  {"manufacturer", "Kelbix"},
                                  {"product", "TM-R1"}}));
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(DeviceOf(c.queue), c.after) << ran.out;
  }
}

TEST_F(SpoolerQueueTest, TheMadeQueueTakesJobs) {
  ASSERT_EQ(RunHelper(Printer({{"idVendor", "04b8"},
                               {"idProduct", "0e20"},
                               {"serial", "KX0001"},
                               {"manufacturer", "Kelbix"},
                               {"product", "TM-R1"}}))
                .exit_status,
            0);
  auto accepting = RunCupsProgram("lpstat", {"-a", "04b8-0e20"}, spooler_.get());
  EXPECT_EQ(accepting.out.rfind("04b8-0e20 accepting requests", 0), 0u) << accepting.out;
  auto enabled = RunCupsProgram("lpstat", {"-p", "04b8-0e20"}, spooler_.get());
  EXPECT_NE(enabled.out.find("enabled"), std::string::npos) << enabled.out;
}

constexpr const char* kP1 = "pci-0000:00:14.0-usb-0:1:1.0";
constexpr const char* kP2 = "pci-0000:00:14.0-usb-0:2:1.0";
constexpr const char* kP3 = "pci-0000:00:14.0-usb-0:3:1.0";

// A story of units of one model (vendor 04b8, the make and model that
// discovery offers with serial numbers KX0001 and KX0002) and the queues it
// leaves: each unit's own, with its description, on the device of its
// serial number when that is unique and else of its port. Then every unit
// plugged in is run for again, which changes nothing.
TEST_F(SpoolerQueueTest, EachUnitOfAModelGetsAQueueOfItsOwn) {
  enum Op { kPlug, kUnplug, kRun, kOldQueue };
  struct Step {
    Op op;
    int unit;                 // kPlug, kUnplug, kRun: which unit (any number)
    const char* serial = "";  // kPlug: its serial number, "" for none; kOldQueue: its device
    const char* port = "";    // kPlug: its port
  };
  struct Want {
    const char* identity;  // the text the suffix is of; "" for the plain name
    const char* device;    // kelbix: devices without "kelbix:/04b8/<product>?port="
    const char* serial;    // of the description; nullptr for a queue without one
                           // (which the spooler describes by its name)
    const char* port;
  };
  const struct {
    const char* what;
    const char* product;
    std::vector<Step> steps;
    std::vector<Want> queues;
  } stories[] = {
      {"serial numbers of their own, plugged in one after the other",
       "0e31",
       {{kPlug, 0, "KX0001", kP1}, {kRun, 0}, {kPlug, 1, "KX0002", kP2}, {kRun, 1}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP1},
        {"serial:KX0002", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP2}}},
      {"serial numbers of their own, plugged in together",
       "0e32",
       {{kPlug, 0, "KX0002", kP1}, {kPlug, 1, "KX0001", kP2}, {kRun, 0}, {kRun, 1}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP1},
        {"serial:KX0001", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP2}}},
      {"one serial number: the first unit's queue is pointed at its port",
       "0e33",
       {{kPlug, 0, "KX0001", kP1}, {kRun, 0}, {kPlug, 1, "KX0001", kP2}, {kRun, 1}},
       {{"", kP1, "KX0001", kP1}, {"port:pci-0000:00:14.0-usb-0:2:1.0", kP2, "KX0001", kP2}}},
      {"no serial numbers",
       "0e34",
       {{kPlug, 0, "", kP1}, {kPlug, 1, "", kP2}, {kRun, 0}, {kRun, 1}},
       {{"", kP1, "", kP1}, {"port:pci-0000:00:14.0-usb-0:2:1.0", kP2, "", kP2}}},
      {"an earlier helper's queue is the unit's whose serial number it carries",
       "0e35",
       {{kOldQueue, 0, "usb://Kelbix/TM-R1?serial=KX0002"},
        {kPlug, 0, "KX0001", kP1},
        {kPlug, 1, "KX0002", kP2},
        {kRun, 0},
        {kRun, 1}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP2},
        {"serial:KX0001", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP1}}},
      {"an earlier helper's queue of a shared serial number is the first run unit's",
       "0e36",
       {{kOldQueue, 0, "usb://Kelbix/TM-R1?serial=KX0001"},
        {kPlug, 0, "KX0001", kP1},
        {kPlug, 1, "KX0001", kP2},
        {kRun, 1},
        {kRun, 0}},
       {{"", kP2, "KX0001", kP2}, {"port:pci-0000:00:14.0-usb-0:1:1.0", kP1, "KX0001", kP1}}},
      {"a unit that discovery does not offer (it is printing) is not taken for gone",
       "0e3b",
       {{kOldQueue, 0, "usb://Kelbix/TM-R1?serial=KX0003"},
        {kPlug, 0, "KX0003", kP1},
        {kRun, 0},
        {kPlug, 1, "KX0002", kP2},
        {kRun, 1}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0003", "KX0003", kP1},
        {"serial:KX0002", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP2}}},
      {"a unit back in another port keeps its queue",
       "0e37",
       {{kPlug, 0, "KX0001", kP1},
        {kRun, 0},
        {kPlug, 1, "KX0002", kP2},
        {kRun, 1},
        {kUnplug, 0},
        {kPlug, 0, "KX0001", kP3},
        {kRun, 0}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP3},
        {"serial:KX0002", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP2}}},
      {"both back in each other's port",
       "0e38",
       {{kPlug, 0, "KX0001", kP1},
        {kPlug, 1, "KX0002", kP2},
        {kRun, 0},
        {kRun, 1},
        {kUnplug, 0},
        {kUnplug, 1},
        {kPlug, 1, "KX0002", kP1},
        {kRun, 1},
        {kPlug, 0, "KX0001", kP2},
        {kRun, 0}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP2},
        {"serial:KX0002", "usb://Kelbix/TM-R1?serial=KX0002", "KX0002", kP1}}},
      {"a serial number no longer shared: back on the spooler's USB device",
       "0e39",
       {{kPlug, 0, "KX0001", kP1},
        {kPlug, 1, "KX0001", kP2},
        {kRun, 0},
        {kRun, 1},
        {kUnplug, 1},
        {kRun, 0}},
       {{"", "usb://Kelbix/TM-R1?serial=KX0001", "KX0001", kP1},
        {"port:pci-0000:00:14.0-usb-0:2:1.0", kP2, "KX0001", kP2}}},
      {"a suffix that another queue has: the next one",
       "0e3a",
       {{kOldQueue, 1, "socket://192.0.2.8:9100"},
        {kPlug, 0, "", kP1},
        {kRun, 0},
        {kPlug, 1, "", kP2},
        {kRun, 1}},
       {{"", kP1, "", kP1},
        {"port:pci-0000:00:14.0-usb-0:2:1.0", "socket://192.0.2.8:9100", nullptr, ""},
        {"port:pci-0000:00:14.0-usb-0:2:1.0#2", kP2, "", kP2}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.what);
    const std::string plain = std::string("04b8-") + story.product;
    const std::string by_port = std::string("kelbix:/04b8/") + story.product + "?port=";
    std::map<int, fs::path> plugged;
    for (const auto& step : story.steps) {
      switch (step.op) {
        case kPlug: {
          std::map<std::string, std::string> attributes{{"idVendor", "04b8"},
                                                        {"idProduct", story.product},
                                                        {"manufacturer", "Kelbix"},
                                                        {"product", "TM-R1"}};
          if (*step.serial) attributes["serial"] = step.serial;
          plugged[step.unit] = Printer(attributes, step.port);
          break;
        }
        case kUnplug:
          usb_.Unplug(plugged[step.unit]);
          plugged.erase(step.unit);
          break;
        case kRun: {
          auto ran = RunHelper(plugged[step.unit]);
          ASSERT_EQ(ran.exit_status, 0) << "unit " << step.unit << ": " << ran.out << ran.err;
          break;
        }
        case kOldQueue: {
          // unit 0: the plain name; 1: the suffix of the second unit's port.
          const std::string name =
              step.unit == 0 ? plain : Suffixed(plain, std::string("port:") + kP2);
          auto made =
              RunCupsProgram("lpadmin", {"-p", name, "-E", "-v", step.serial}, spooler_.get());
          ASSERT_EQ(made.exit_status, 0) << made.err;
          break;
        }
      }
    }
    std::map<std::string, Queue> want;
    for (const auto& q : story.queues) {
      const std::string device = q.device;
      const std::string name = *q.identity ? Suffixed(plain, q.identity) : plain;
      want[name] = {
          device.find("://") == std::string::npos ? by_port + device : device,
          q.serial ? std::string("Kelbix unit serial=") + q.serial + " port=" + q.port : name};
    }
    const auto made = QueuesOf(plain);
    EXPECT_EQ(made, want) << spooler_->log();
    for (const auto& [unit, interface] : plugged) {
      auto again = RunHelper(interface);
      EXPECT_EQ(again.exit_status, 0) << "unit " << unit << ": " << again.err;
      EXPECT_NE(again.out.find("exists"), std::string::npos)
          << "unit " << unit << ": " << again.out;
    }
    EXPECT_EQ(QueuesOf(plain), made) << "run again";
  }
}

TEST_F(SpoolerQueueTest, TheNinthUnitOfAModelGetsNoQueueAndChangesNothing) {
  const std::map<std::string, std::string> unit{{"idVendor", "04b8"}, {"idProduct", "0e3f"}};
  for (int i = 0; i < 8; ++i) {
    auto ran = RunHelper(Printer(unit));
    ASSERT_EQ(ran.exit_status, 0) << "unit " << i << ": " << ran.err;
  }
  const auto eight = QueuesOf("04b8-0e3f");
  ASSERT_EQ(eight.size(), 8u);
  auto ninth = RunHelper(Printer(unit));
  EXPECT_EQ(ninth.exit_status, 1);
  EXPECT_NE(ninth.err.find("8 spooler queues of 04b8:0e3f already"), std::string::npos)
      << ninth.err;
  EXPECT_EQ(QueuesOf("04b8-0e3f"), eight);
}

// Runs for units plugged in together take turns: while another run holds
// the lock, a run reads and changes no queue; it gives up when its wait
// (here 1 second) is over.
TEST_F(SpoolerQueueTest, ARunChangesNothingUntilItHasTheLock) {
  const fs::path unit = Printer({{"idVendor", "04b8"}, {"idProduct", "0e50"}});
  {
    const int fd = ::open(lock().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto waited = RunHelper(unit, "1");
    ::close(fd);
    EXPECT_EQ(waited.exit_status, 1);
    EXPECT_NE(waited.err.find(lock().string()), std::string::npos) << waited.err;
    EXPECT_EQ(QueuesOf("04b8-0e50").size(), 0u);
  }
  auto ran = RunHelper(unit);
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_EQ(QueuesOf("04b8-0e50").size(), 1u);
}

// The kelbix backend run as the spooler runs it, on units of 04b8:0e15 at
// two ports, a unit of another model at a third and one whose usblp node is
// not there at a fourth.
TEST(KelbixBackendTest, WritesAJobToTheNodeOfTheUnitInItsPortOnly) {
  testing_support::TempDir dir;
  FakeUsb usb(dir.path());
  const fs::path dev = dir / "dev";
  const std::map<std::string, std::string> model{{"idVendor", "04b8"}, {"idProduct", "0e15"}};
  std::map<std::string, fs::path> nodes;
  nodes[kP1] = usb.AddNode(usb.Plug(model, kP1), dev);
  nodes[kP2] = usb.AddNode(usb.Plug(model, kP2), dev);
  nodes[kP3] = usb.AddNode(usb.Plug({{"idVendor", "04b8"}, {"idProduct", "0e16"}}, kP3), dev);
  usb.Plug(model, "pci-0000:00:14.0-usb-0:4:1.0");
  const fs::path job = dir / "job";
  testing_support::WriteFile(job, "\x1b@receipt\n");

  auto run = [&](const std::string& uri, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$JOB\"", kBackend.string()});
    return testing_support::RunProcess(
        {"/bin/sh",
         args,
         ".",
         {"PATH=" + usb.path(), "DEVICE_URI=" + uri, "JOB=" + job.string(),
          "KELBIX_SYSFS=" + usb.sysfs().string(), "KELBIX_DEV=" + dev.string(),
          "KELBIX_BACKEND_WAIT=0"}});
  };
  const std::vector<std::string> from_stdin{"7", "alice", "receipt", "2", ""};
  const struct {
    const char* what;
    std::string uri;
    std::vector<std::string> args;
    int exit_status;
    const char* printed_at;  // the port whose node gets the job, "" for none
    int copies;
    const char* says;  // how stderr starts
  } cases[] = {
      {"from standard input, once", "kelbix:/04b8/0e15?port=pci-0000:00:14.0-usb-0:2:1.0",
       from_stdin, 0, kP2, 1, "INFO: "},
      {"from the file, as many copies as asked",
       "kelbix:/04b8/0e15?port=pci-0000:00:14.0-usb-0:1:1.0",
       {"7", "alice", "receipt", "2", "", job.string()},
       0,
       kP1,
       2,
       "INFO: "},
      {"a port percent-encoded", "kelbix:/04b8/0e15?port=pci-0000%3A00%3A14.0-usb-0%3A2%3A1.0",
       from_stdin, 0, kP2, 1, "INFO: "},
      {"no unit plugged in at the port", "kelbix:/04b8/0e15?port=pci-0000:00:14.0-usb-0:9:1.0",
       from_stdin, 6, "", 0, "ERROR: "},
      {"another model's unit at the port", "kelbix:/04b8/0e15?port=pci-0000:00:14.0-usb-0:3:1.0",
       from_stdin, 6, "", 0, "ERROR: "},
      {"no usblp node yet", "kelbix:/04b8/0e15?port=pci-0000:00:14.0-usb-0:4:1.0", from_stdin, 6,
       "", 0, "INFO: "},
      {"no port", "kelbix:/04b8/0e15", from_stdin, 1, "", 0, "ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [port, node] : nodes) testing_support::WriteFile(node, "");
    auto ran = run(c.uri, c.args);
    EXPECT_EQ(ran.exit_status, c.exit_status) << ran.err;
    EXPECT_EQ(ran.err.rfind(c.says, 0), 0u) << ran.err;
    for (const auto& [port, node] : nodes) {
      std::string want;
      if (port == c.printed_at) {
        for (int i = 0; i < c.copies; ++i) want += "\x1b@receipt\n";
      }
      EXPECT_EQ(testing_support::ReadFile(node), want) << port;
    }
  }

  // Discovery (no arguments) offers nothing: the helper makes the queues.
  auto listed = testing_support::RunProcess({kBackend, {}, ".", {"PATH=" + usb.path()}});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out, "");
}

}  // namespace
