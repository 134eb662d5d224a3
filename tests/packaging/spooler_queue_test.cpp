// The spooler queue helper run against a real scheduler of the test's own,
// whose USB discovery is a stand-in backend offering made-up printers, for
// printers whose sysfs attributes are files in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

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
    auto started = PrivateSpooler::Start(nullptr, {{"usb", kUsbBackend}, {"socket", kNoDevices}});
    ASSERT_TRUE(started) << started.error().message;
    spooler_ = std::move(*started);
  }
  static void TearDownTestSuite() { spooler_.reset(); }

  void SetUp() override {
    if (!spooler_) GTEST_SKIP() << "needs root for a scheduler of its own";
  }

  // A USB device with these attributes (idVendor, serial, ...) and its
  // printer-class interface, whose directory is what udev hands the helper.
  fs::path Printer(const std::map<std::string, std::string>& attributes) {
    const fs::path device = dir_ / ("1-" + std::to_string(++devices_));
    fs::create_directories(device / "1-1:1.0");
    for (const auto& [name, value] : attributes) {
      testing_support::WriteFile(device / name, value + "\n");
    }
    return device / "1-1:1.0";
  }

  testing_support::ProcessResult RunHelper(const fs::path& interface) {
    return testing_support::RunProcess(
        {kHelper,
         {interface.string()},
         ".",
         {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "CUPS_SERVER=" + spooler_->server(),
          "KELBIX_SPOOLER_QUEUE_ATTEMPTS=1"}});
  }

  // The queue's device URI, or "" when there is no such queue.
  static std::string DeviceOf(const std::string& queue) {
    auto shown = RunCupsProgram("lpstat", {"-v", queue}, spooler_.get());
    const std::string prefix = "device for " + queue + ": ";
    if (shown.exit_status != 0 || shown.out.rfind(prefix, 0) != 0) return "";
    return shown.out.substr(prefix.size(), shown.out.find('\n') - prefix.size());
  }

  static inline std::unique_ptr<PrivateSpooler> spooler_;
  testing_support::TempDir dir_;
  int devices_ = 0;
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
      {"by make and model, decoded and in any case, without a serial number",
       {{"idVendor", "0dd4"},
        {"idProduct", "0195"},
        {"manufacturer", "ACME PRINT"},
        {"product", "receipt one"}},
       "0dd4-0195",
       "usb://Acme%20Print/Receipt%20One"},
      {"by model too: the other model of the make gets a queue of its own",
       {{"idVendor", "0dd4"},
        {"idProduct", "0196"},
        {"manufacturer", "Acme Print"},
        {"product", "Receipt Two"}},
       "0dd4-0196",
       "usb://Acme%20Print/Receipt%20Two"},
      {"not by make alone: another model of a make with one printer offered",
       {{"idVendor", "0416"}, {"idProduct", "5011"}, {"manufacturer", "Zeta"}, {"product", "Z9"}},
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
       {{"idVendor", "1fc9"}, {"idProduct", "2016"}, {"manufacturer", "Twin"}, {"product", "P1"}},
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

// A queue that exists may have been set up by hand: it stays unless it points
// at a USB printer that is gone, which the plugged-in unit then replaced.
TEST_F(SpoolerQueueTest, AQueueThatExistsIsPointedAtThePrinterOnlyWhenItsOwnIsGone) {
  struct Existing {
    const char* what;
    const char* queue;
    const char* device;  // the queue's device before
    const char* after;
  };
  const Existing cases[] = {
      {"for the other unit of the model, which is there", "04b8-0e10",
       "usb://Kelbix/TM-R1?serial=KX0002", "usb://Kelbix/TM-R1?serial=KX0002"},
      {"for a unit that is gone", "04b8-0e11", "usb://Kelbix/TM-R1?serial=KX0404",
       "usb://Kelbix/TM-R1?serial=KX0001"},
      {"on a network printer", "04b8-0e12", "socket://192.0.2.7:9100", "socket://192.0.2.7:9100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = RunCupsProgram("lpadmin", {"-p", c.queue, "-E", "-v", c.device}, spooler_.get());
    ASSERT_EQ(made.exit_status, 0) << made.err;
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

}  // namespace
