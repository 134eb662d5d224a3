// Remembering registered peripherals in kelbix.conf, in a directory of the
// test's own.
#include "cmd/kelbix/peripherals.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "kelbix/config_store.hpp"
#include "testing/temp_dir.hpp"

namespace app {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class RememberPeripheralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
    WriteFile(dir_ / "kelbix.conf",
              "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=17\n"
              "KELBIX_CONNECTION_STRING=amqp://u:p@h/\nKELBIX_PERIPHERALS=04b80e15\n"
              "KELBIX_TOKEN=tok\n");
    auto loaded = kelbix::ConfigStore::Load(dir_.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    store_.emplace(std::move(*loaded));
  }
  const kelbix::Config& config() const { return store_->config(); }

  static peripheral::Peripheral Printer(const std::string& vendor, const std::string& product) {
    peripheral::Peripheral printer;
    printer.SetDeviceLP(17, vendor, product, "");
    return printer;
  }

  testing_support::TempDir dir_;
  std::optional<kelbix::ConfigStore> store_;
};

TEST_F(RememberPeripheralTest, RegisteredMeansTheExactKeyIsListed) {
  EXPECT_TRUE(isRegistered(Printer("04b8", "0e15"), config()));
  EXPECT_FALSE(isRegistered(Printer("04B8", "0E15"), config()));
  EXPECT_FALSE(isRegistered(Printer("0fe6", "0811"), config()));
  kelbix::Config empty;
  EXPECT_FALSE(isRegistered(Printer("04b8", "0e15"), empty));
}

TEST_F(RememberPeripheralTest, AddingAppendsTheKeyAndKeepsEverythingElse) {
  ASSERT_TRUE(addPeripheralToConfig(Printer("0fe6", "0811"), *store_));
  EXPECT_EQ(ReadFile(dir_ / "kelbix.conf"),
            "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=17\n"
            "KELBIX_CONNECTION_STRING=amqp://u:p@h/\nKELBIX_PERIPHERALS=04b80e15,0fe60811\n"
            "KELBIX_TOKEN=tok\n");
  EXPECT_EQ(config().Peripherals, (std::vector<std::string>{"04b80e15", "0fe60811"}));
  EXPECT_TRUE(isRegistered(Printer("0fe6", "0811"), config()));
}

TEST_F(RememberPeripheralTest, AFailedWriteRemembersNothing) {
  std::filesystem::remove(dir_ / "kelbix.conf");
  const auto added = addPeripheralToConfig(Printer("0fe6", "0811"), *store_);
  ASSERT_FALSE(added) << "a peripheral that was not stored is not reported as remembered";
  EXPECT_EQ(added.error().message, "peripheral not stored in kelbix.conf");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kelbix.conf"));
  EXPECT_EQ(config().Peripherals, std::vector<std::string>{"04b80e15"});
  EXPECT_FALSE(isRegistered(Printer("0fe6", "0811"), config()));
}

}  // namespace
}  // namespace app
