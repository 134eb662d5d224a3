#include "peripheral/peripheral.hpp"

#include <gtest/gtest.h>

#include "cloud-sim/cloud_simulator.hpp"

namespace peripheral {
namespace {

Peripheral Printer(apispec::KelbixId id = 17) {
  Peripheral printer;
  printer.SetDeviceLP(id, "04b8", "0e15", "EPSON - TM-T20");
  return printer;
}

TEST(Peripheral, SetDeviceLPMakesAReceiptPrinter) {
  Peripheral printer;
  printer.DevName = "kept";
  printer.SetDeviceLP(17, "04b8", "0e15", "EPSON - TM-T20");
  EXPECT_EQ(printer.KelbixId, 17);
  EXPECT_EQ(printer.TypeIndicator, "receipt_printer");
  EXPECT_TRUE(printer.CanPrint);
  EXPECT_FALSE(printer.IsCashDrawer);
  EXPECT_EQ(printer.Name, "EPSON - TM-T20");
  EXPECT_EQ(printer.DevName, "kept");
}

TEST(Peripheral, DerivedTextsUseTheFieldsAsStored) {
  struct Case {
    apispec::KelbixId id;
    std::string vendor, product, queue, key, print_queue;
  };
  const Case cases[] = {
      {17, "04b8", "0e15", "17-04b8-0e15", "04b80e15", "04b8-0e15"},
      {-3, "04B8", "0E15", "-3-04B8-0E15", "04B80E15", "04B8-0E15"},
      {0, "", "", "0--", "", "-"},
  };
  for (const auto& c : cases) {
    Peripheral p;
    p.SetDeviceLP(c.id, c.vendor, c.product, "");
    EXPECT_EQ(p.GetQueue(), c.queue);
    EXPECT_EQ(p.Key(), c.key);
    EXPECT_EQ(p.PrintQueueName(), c.print_queue);
  }
}

TEST(Peripheral, TypeMappingIsExact) {
  const std::pair<std::string, std::string> cases[] = {
      {"cash_drawer", "CASH_DRAWER"},
      {"barcode_printer", "BARCODE_PRINTER"},
      {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"},
      {"Cash_Drawer", "unknown_type"},
      {"printer", "unknown_type"},
      {"", "unknown_type"},
  };
  for (const auto& [indicator, type] : cases) EXPECT_EQ(getPeripheralType(indicator), type);
}

// Registration against the cloud simulator over real HTTP.
class RegisterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start(0));
    config_.CoreApiUrl = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/";
  }

  // A registered, attached box, as the activation flow leaves it.
  void ActivatedBox() {
    auto client = apispec::NewClient(config_.CoreApiUrl);
    ASSERT_TRUE(client);
    auto reply = client->PostKelbixes({}, {});
    ASSERT_TRUE(reply);
    apispec::KelbixAutoRegisterResponse box;
    ASSERT_TRUE(apispec::DecodeKelbixAutoRegisterResponse(reply->Body, box));
    config_.KelbixId = box.KelbixId;
    config_.Identifier = box.DeviceIdentifier;
    ASSERT_TRUE(cloud_.Attach(box.ActivationCode));
    config_.Token = cloud_.TokenOf(box.KelbixId).value_or("");
  }

  cloudsim::CloudSimulator cloud_{"amqp://broker/"};
  kelbix::Config config_;
};

TEST_F(RegisterDeviceTest, PrinterIsRegisteredWithTheBoxToken) {
  ActivatedBox();
  Peripheral printer = Printer(config_.KelbixId);
  auto reply = printer.RegisterDevice(config_);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->Identifier, printer.GetQueue());
  EXPECT_EQ(reply->Name, "EPSON - TM-T20");
  EXPECT_EQ(reply->Type, "RECEIPT_PRINTER");
  EXPECT_NE(reply->KelbixPeripheralId, 0);
}

TEST_F(RegisterDeviceTest, AWrongTokenIsAnError) {
  ActivatedBox();
  config_.Token = "not-the-token";
  auto reply = Printer(config_.KelbixId).RegisterDevice(config_);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("401"), std::string::npos) << reply.error().message;
  EXPECT_EQ(reply.error().message.find("not-the-token"), std::string::npos);
}

TEST_F(RegisterDeviceTest, AnUnknownTypeIsRefusedByTheCloud) {
  ActivatedBox();
  Peripheral odd = Printer(config_.KelbixId);
  odd.TypeIndicator = "printer";
  EXPECT_FALSE(odd.RegisterDevice(config_));
}

TEST_F(RegisterDeviceTest, NoCloudIsAnError) {
  config_.Identifier = "dev";
  config_.CoreApiUrl = "http://127.0.0.1:1/";
  EXPECT_FALSE(Printer().RegisterDevice(config_));
}

// A library call used to end the process here; the box now keeps running
// and the caller retries once the box is activated.
TEST(RegisterDeviceTestWithoutIdentifier, ABoxWithoutIdentifierIsAnErrorNotAnExit) {
  kelbix::Config config;
  auto registered = Printer().RegisterDevice(config);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "No device identifier found.");
}

}  // namespace
}  // namespace peripheral
