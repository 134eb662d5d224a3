/*
 * Checks the record's own logic first, then its registration with the cloud. The first group sets
 * a record up through SetDeviceLP or its Kind field and compares the texts derived from it, with
 * no device involved. The registration tests start a simulator on a local port, and those that
 * need an activated box run the activation steps to fill the configuration before RegisterDevice
 * is called. The last test uses no simulator, because a configuration without an identifier must
 * be refused with its own message.
 */
#include "peripheral/peripheral.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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
  // Set beforehand to show that SetDeviceLP leaves this field alone.
  printer.DevName = "kept";
  printer.SetDeviceLP(17, "04b8", "0e15", "EPSON - TM-T20");
  EXPECT_EQ(printer.KelbixId, 17);
  EXPECT_EQ(printer.Kind, PeripheralKind::kPrinter);
  EXPECT_EQ(printer.Name, "EPSON - TM-T20");
  EXPECT_EQ(printer.DevName, "kept");
}

// The kind's texts and flags all come from the one field, so a record can
// no longer be a drawer that prints.
TEST(Peripheral, TypeIndicatorAndFlagsFollowTheKind) {
  struct Case {
    PeripheralKind kind;
    std::string indicator, cloud_type;
    bool can_print, is_cash_drawer;
  };
  const Case cases[] = {
      {PeripheralKind::kPrinter, "receipt_printer", "RECEIPT_PRINTER", true, false},
      {PeripheralKind::kDrawer, "cash_drawer", "CASH_DRAWER", false, true},
      {PeripheralKind::kNone, "", "unknown_type", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indicator);
    Peripheral record;
    record.Kind = c.kind;
    EXPECT_EQ(record.TypeIndicator(), c.indicator);
    // The indicator is the input of the cloud mapping, so the empty text of a record without a
    // kind ends up as "unknown_type" rather than as an empty type.
    EXPECT_EQ(getPeripheralType(record.TypeIndicator()), c.cloud_type);
    EXPECT_EQ(record.CanPrint(), c.can_print);
    EXPECT_EQ(record.IsCashDrawer(), c.is_cash_drawer);
  }
  EXPECT_EQ(Peripheral{}.Kind, PeripheralKind::kNone) << "a fresh record is neither";
}

// A configuration list entry read back: Key() written, ParseKey read.
TEST(Peripheral, ParseKeyTakesTheFirstEightCharactersAsTheyAre) {
  struct Case {
    std::string entry;
    std::optional<std::pair<std::string, std::string>> ids;  // none: skipped
  };
  const Case cases[] = {
      {"04b80e15", std::pair{"04b8", "0e15"}},
      {"04B80E15", std::pair{"04B8", "0E15"}},
      {"04b80e15XYZ", std::pair{"04b8", "0e15"}},  // the rest is not read
      {"zzzz-_!x", std::pair{"zzzz", "-_!x"}},     // nor checked for hexadecimal digits
      {"04b80e1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto ids = ParseKey(c.entry);
    // Once both sides agree on whether there are ids, testing `ids` alone is enough before reading
    // `c.ids`.
    ASSERT_EQ(ids.has_value(), c.ids.has_value());
    if (!ids) continue;
    EXPECT_EQ(ids->VendorId, c.ids->first);
    EXPECT_EQ(ids->ProductId, c.ids->second);
    Peripheral record;
    record.SetDeviceLP(17, ids->VendorId, ids->ProductId, "");
    // The round trip keeps the case of the digits: "04B80E15" returns unchanged, and "04b80e15XYZ"
    // returns as its first eight characters.
    EXPECT_EQ(record.Key(), c.entry.substr(0, 8)) << "read back as written";
  }
}

// Nothing is padded, lowercased or checked when the texts are joined. An id of -3 gives
// "-3-04B8-0E15", with its minus sign in front of the separators, and empty ids leave just the
// separators, as in "0--".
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

// The whole text must match, case included: "Cash_Drawer" and the bare "printer" both fall through
// to "unknown_type".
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
    // The port is known only once the simulator has started, so the address is built after Start.
    config_.CoreApiUrl = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/";
  }

  // A registered, attached box, as the activation flow leaves it.
  void ActivatedBox() {
    // The order matters: the auto-registration reply supplies the box id, identifier and
    // activation code, Attach needs that code, and the token is looked up after attaching. A
    // missing token becomes an empty string.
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
  // Created after activation because the box id is part of GetQueue, which the cloud must return
  // as the peripheral's identifier.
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
  // Replaced after a full activation, so the token is the only thing wrong with the request.
  config_.Token = "not-the-token";
  auto reply = Printer(config_.KelbixId).RegisterDevice(config_);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("401"), std::string::npos) << reply.error().message;
  // The error carries the HTTP status but must not repeat the token, since such messages can end
  // up in a log.
  EXPECT_EQ(reply.error().message.find("not-the-token"), std::string::npos);
}

TEST_F(RegisterDeviceTest, AnUnknownTypeIsRefusedByTheCloud) {
  ActivatedBox();
  Peripheral odd = Printer(config_.KelbixId);
  odd.Kind = PeripheralKind::kNone;  // sent as "unknown_type"
  EXPECT_FALSE(odd.RegisterDevice(config_));
}

TEST_F(RegisterDeviceTest, NoCloudIsAnError) {
  // An identifier is needed to get past the check for a missing one; the failure then comes from
  // the address, where no cloud answers.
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
