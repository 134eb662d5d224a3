// The configuration the program holds: loaded once from a box directory of
// the test's own, then changed only through the store.
#include "kelbix/config_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/environment.hpp"
#include "testing/environment.hpp"
#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kRegistered =
    "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=17\n"
    "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=04b80e15\nKELBIX_TOKEN=\n";

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / ".env",
              "KELBIX_CORE_API_URL=http://127.0.0.1:9/\nKELBIX_TOKEN=from-env-file\n");
    WriteFile(dir_ / "kelbix.conf", kRegistered);
  }

  ConfigStore Load() const {
    auto store = ConfigStore::Load(dir_.path());
    EXPECT_TRUE(store) << store.error().message;
    if (!store) std::abort();
    return std::move(*store);
  }

  testing_support::TempDir dir_;
  // Set before the load: the files win over the process's own value.
  testing_support::ScopedEnv identifier_{"KELBIX_IDENTIFIER", "from-process"};
};

TEST_F(ConfigStoreTest, LoadsTheFilesInOrderOverTheEnvironment) {
  const ConfigStore store = Load();
  EXPECT_EQ(store.file(), dir_ / "kelbix.conf");
  EXPECT_EQ(store.config().Identifier, "dev-1");
  EXPECT_EQ(store.config().KelbixId, 17);
  EXPECT_EQ(store.config().Token, "") << "kelbix.conf comes after .env";
  EXPECT_EQ(store.config().CoreApiUrl, "http://127.0.0.1:9/");
  EXPECT_EQ(store.config().Peripherals, std::vector<std::string>{"04b80e15"});
}

// The configuration used to go from the record to the file, then to the
// process environment and back at every change, while other threads read
// that environment.
TEST_F(ConfigStoreTest, AStoredChangeIsHeldAndWrittenAndLeavesTheEnvironmentAlone) {
  ConfigStore store = Load();
  const auto environment_before = support::Environment::OfProcess().Entries();
  Config next = store.config();
  next.ConnectionString = "amqp://kelbix:S3cret@broker/";
  next.Token = "t0ken";
  ASSERT_TRUE(store.Store(next));
  EXPECT_EQ(store.config().ConnectionString, "amqp://kelbix:S3cret@broker/");
  EXPECT_EQ(store.config().Token, "t0ken");
  EXPECT_EQ(support::Environment::OfProcess().Entries(), environment_before);
  const ConfigStore restarted = Load();
  EXPECT_EQ(restarted.config().ConnectionString, "amqp://kelbix:S3cret@broker/");
  EXPECT_EQ(restarted.config().Token, "t0ken");
  EXPECT_EQ(restarted.config().Peripherals, store.config().Peripherals);
}

TEST_F(ConfigStoreTest, AChangeThatCannotBeWrittenIsNotHeld) {
  ConfigStore store = Load();
  std::filesystem::remove(dir_ / "kelbix.conf");
  Config next = store.config();
  next.Token = "t0ken";
  EXPECT_FALSE(store.Store(next));
  EXPECT_EQ(store.config().Token, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kelbix.conf")) << "never created here";

  WriteFile(dir_ / "kelbix.conf", kRegistered);
  next.Peripherals = {"04b80e15", "bad,key"};
  EXPECT_FALSE(store.Store(next)) << "a list that would not read back";
  EXPECT_EQ(store.config().Peripherals, std::vector<std::string>{"04b80e15"});
  EXPECT_EQ(ReadFile(dir_ / "kelbix.conf"), kRegistered);
}

}  // namespace
}  // namespace kelbix
