// The built kelbix program through a box's whole life, every part real: add
// events from a real systemd-udevd, the real broker, a print spooler of the
// test's own with a capture printer, and the cloud simulator over HTTP. The
// agent, udevd, the spooler and the simulator share a private network
// namespace that the test makes, so no other program sees the events and
// the agent sees none of the machine's; the broker outside is reached
// through a bridge that listens on the same port inside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud-sim/cloud_simulator.hpp"
#include "support/unique_fd.hpp"
#include "support/version.hpp"
#include "testing/broker.hpp"
#include "testing/environment.hpp"
#include "testing/netns.hpp"
#include "testing/notify_socket.hpp"
#include "testing/printer.hpp"
#include "testing/process.hpp"
#include "testing/relay.hpp"
#include "testing/spooler.hpp"
#include "testing/standin_ping.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udevd.hpp"
#include "testing/uevent_sender.hpp"
#include "udev/uevent.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string kBinary = KELBIX_BINARY;

// The activation slip: one spooler job.
std::string Slip(const std::string& code) {
  return "\x1b@\x1b"
         "d\x05\x1d!\x10"
         "Aktiveringskode\x1b"
         "d\x01\x1d!\x30" +
         code +
         "\x1b"
         "d\x01\x1b"
         "d\x08\n\x1bi";
}

// The value of KEY in a kelbix.conf text; empty when missing.
std::string ConfValue(const std::string& conf, const std::string& key) {
  const auto at = conf.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return conf.substr(start, conf.find('\n', start) - start);
}

class HotplugBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    KELBIX_REQUIRE_ROOT();
    if (!testing_support::RequireBroker()) return;
    auto ns = testing_support::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message;
    ns_ = std::move(*ns);
    testing_support::InstallStandInPing(dir_ / "bin", testing_support::PingAnswer::kAnswered);
  }

  // The spooler with the capture printer 04b8-0e15, inside.
  void StartSpooler() {
    auto spooler = testing_support::PrivateSpooler::Start(ns_.get());
    ASSERT_TRUE(spooler) << spooler.error().message;
    spooler_ = std::move(*spooler);
    auto printer = testing_support::CapturePrinter::Create("04b8-0e15", spooler_.get());
    ASSERT_TRUE(printer) << printer.error().message;
    printer_ = std::move(*printer);
  }

  // The broker, the spooler with the printer 04b8-0e15, udevd and the
  // cloud, all reachable inside.
  void StartParts() {
    auto bridge = ns_->Bridge(testing_support::Broker()->amqp_port);
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
    StartSpooler();
    if (HasFatalFailure()) return;
    auto udevd = testing_support::PrivateUdevd::Start(*ns_, testing_support::SynthArgRules());
    ASSERT_TRUE(udevd) << udevd.error().message;
    udevd_ = std::move(*udevd);
    support::Status started = support::Fail("not run");
    ASSERT_TRUE(ns_->RunInside([&] { started = cloud_.Start(0); }));
    ASSERT_TRUE(started) << started.error().message;
    WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=" + cloud_.url() + "\n");
  }

  // The agent, started in the namespace; `extra_env` joins its environment.
  std::unique_ptr<testing_support::ChildProcess> LaunchAgent(
      const std::vector<std::string>& extra_env = {}) {
    testing_support::ProcessOptions options{kBinary, {"-v"}, dir_.path(), {}};
    options.env = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
    if (spooler_) options.env.push_back("CUPS_SERVER=" + spooler_->server());
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    options.netns_fd = ns_->fd();
    options.timeout = 120s;
    return std::make_unique<testing_support::ChildProcess>(options);
  }

  // The agent, once it has said it is ready (no add event is missed from
  // then on) and logs that it listens for device events (registration and
  // the remembered peripherals' queues are done by then).
  std::unique_ptr<testing_support::ChildProcess> StartAgent() {
    auto notify = testing_support::NotifySocket::Bind();
    if (!notify) {
      ADD_FAILURE() << notify.error().message;
      return LaunchAgent();
    }
    auto agent = LaunchAgent({(*notify)->env()});
    auto ready = (*notify)->AwaitReady(*agent, 60s);
    EXPECT_TRUE(ready) << ready.error().message;
    EXPECT_TRUE(agent->WaitUntil(
        [&] { return Logged(*agent, "Monitoring UEvent kernel message to user-space...\n"); }, 60s))
        << agent->out() << agent->err();
    return agent;
  }

  // Records go to standard error where the machine has no system log.
  static bool Logged(testing_support::ChildProcess& agent, const std::string& text) {
    return (agent.out() + agent.err()).find(text) != std::string::npos;
  }

  // Ends the agent as a service manager would; its status.
  static testing_support::ProcessResult Terminate(testing_support::ChildProcess& agent) {
    agent.Signal(SIGTERM);
    return agent.Wait();
  }

  std::string Conf() const { return ReadFile(dir_ / "kelbix.conf"); }

  // Every part, and an agent on a new box that has registered itself.
  struct NewBox {
    std::unique_ptr<testing_support::ChildProcess> agent;
    std::string code;  // its activation code
    std::string id;    // its KelbixId
  };
  NewBox StartNewBox() {
    StartParts();
    if (HasFatalFailure()) return {};
    NewBox box{StartAgent(), ConfValue(Conf(), "KELBIX_ACTIVATION_CODE"),
               ConfValue(Conf(), "KELBIX_KELBIX_ID")};
    EXPECT_FALSE(box.code.empty()) << Conf();
    return box;
  }

  // The add event of the receipt printer 04b8:0e15.
  support::Status PlugPrinter() {
    return udevd_->SynthesizeAdd({{"DEVICETYPE", "LP"},
                                  {"VENDORID", "04b8"},
                                  {"PRODUCTID", "0e15"},
                                  {"MANUFACTURER", "EPSON"},
                                  {"PRODUCT", "TMT20"}});
  }

  // Whether the agent consumes `queue` within 30 s. A passive declaration of
  // a queue not declared yet closes the client's channel: it reconnects.
  static bool Consumed(testing_support::AmqpTestClient& client, const std::string& queue) {
    return testing_support::WaitUntil(
        [&] {
          auto counts = client.QueueCounts(queue);
          if (!counts) (void)client.Connect(testing_support::Broker()->amqp_url);
          return counts && counts->consumers == 1;
        },
        30s);
  }

  // Sends `body` (typed `type`, if given) to `queue` once the agent consumes
  // it; the reply's body.
  std::string Ask(const std::string& queue, const std::string& body,
                  std::optional<std::string> type = std::nullopt) {
    testing_support::AmqpTestClient client;
    EXPECT_TRUE(client.Connect(testing_support::Broker()->amqp_url));
    EXPECT_TRUE(Consumed(client, queue)) << queue << " is not consumed";
    auto replies = client.DeclareReplyQueue();
    EXPECT_TRUE(replies);
    if (!replies) return "";
    EXPECT_TRUE(client.Publish(queue, body, {*replies, "corr-1", {}, {}, type}));
    auto reply = client.Receive(*replies, 30s);
    EXPECT_TRUE(reply) << client.last_error();
    if (!reply) return "";
    EXPECT_EQ(reply->correlation_id.value_or(""), "corr-1");
    EXPECT_EQ(reply->content_type, type == "status" ? "application/json" : "text/plain");
    return reply->body;
  }

  void DeleteQueues(const std::vector<std::string>& queues) {
    testing_support::AmqpTestClient client;
    if (!client.Connect(testing_support::Broker()->amqp_url)) return;
    for (const auto& queue : queues) (void)client.DeleteQueue(queue);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::NetNamespace> ns_;
  std::unique_ptr<testing_support::TcpBridge> bridge_;
  std::unique_ptr<testing_support::PrivateSpooler> spooler_;
  std::unique_ptr<testing_support::CapturePrinter> printer_;
  std::unique_ptr<testing_support::PrivateUdevd> udevd_;
  cloudsim::CloudSimulator cloud_{testing_support::Broker() ? testing_support::Broker()->amqp_url
                                                            : "amqp://unused/"};
};

TEST_F(HotplugBinary, ANewBoxIsActivatedThroughItsPrinterAndServesItAcrossARestart) {
  // A new box registers itself and waits for devices.
  auto [agent, code, id] = StartNewBox();
  if (HasFatalFailure()) return;
  ASSERT_EQ(cloud_.State().boxes.size(), 1u);

  // A receipt printer is plugged in: the activation slip comes out of it.
  ASSERT_TRUE(PlugPrinter());
  ASSERT_TRUE(printer_->WaitForJobs(1, 60s)) << agent->out();
  EXPECT_EQ(printer_->Jobs(), std::vector<std::string>{Slip(code)});

  // The back office attaches the box: it stores its connection string and
  // token, then registers, remembers and serves the printer.
  ASSERT_TRUE(cloud_.Attach(code));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return ConfValue(Conf(), "KELBIX_PERIPHERALS") == "04b80e15"; }, 60s))
      << agent->out();
  EXPECT_EQ(ConfValue(Conf(), "KELBIX_TOKEN"), cloud_.TokenOf(std::stoll(id)).value_or("?"));
  const auto state = cloud_.State();
  const auto* box = state.Find(std::stoll(id));
  ASSERT_TRUE(box);
  ASSERT_EQ(box->peripherals.size(), 1u);
  EXPECT_EQ(box->peripherals[0].identifier, id + "-04b8-0e15");
  EXPECT_EQ(box->peripherals[0].name, "EPSON - TMT20");

  // A receipt as the cloud sends it: every byte value arrives unchanged.
  std::string receipt;
  for (int b = 0; b < 256; ++b) receipt += static_cast<char>(b);
  EXPECT_EQ(Ask(id + "-04b8-0e15", receipt), "OK");
  ASSERT_TRUE(printer_->WaitForJobs(2, 30s));
  EXPECT_EQ(printer_->Jobs().back(), receipt);

  // Asked for its state, the printer prints nothing. This machine has no
  // such USB printer: the spooler's queue is there all the same.
  const std::string status = Ask(id + "-04b8-0e15", "", "status");
  EXPECT_TRUE(status.starts_with(R"({"state":"unplugged","online":false,"jobs":)")) << status;
  EXPECT_NE(status.find(R"("spooler":")"), std::string::npos) << status;

  auto first = Terminate(*agent);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE((first.out + first.err).find("Shutting down Kelbix...\n"), std::string::npos);

  // After a restart the main queue answers and the remembered printer is
  // served again without a second registration.
  agent = StartAgent();
  EXPECT_EQ(Ask(id + "-main", "version"), "v" KELBIX_VERSION "\n");
  // The service manager's coldplug replays the add event of the printer
  // that was just served from the configuration: its queue keeps its one
  // service (a second one would be refused its consumer and retried for
  // ever, with a journal of its own).
  ASSERT_TRUE(PlugPrinter());
  const std::string served_again = "Already serving queue: " + id + "-04b8-0e15\n";
  ASSERT_TRUE(agent->WaitUntil([&] {
    return (agent->out() + agent->err()).find(served_again) != std::string::npos;
  })) << agent->out()
      << agent->err();
  EXPECT_EQ(Ask(id + "-04b8-0e15", "second receipt"), "OK");
  ASSERT_TRUE(printer_->WaitForJobs(3, 30s));
  EXPECT_EQ(printer_->Jobs().back(), "second receipt");
  EXPECT_EQ(printer_->Jobs().size(), 3u);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_peripherals, 1);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);

  auto second = Terminate(*agent);
  EXPECT_EQ(second.exit_status, 0);
  const std::string second_log = second.out + second.err;
  const std::string opened = "Open queue: " + id + "-04b8-0e15\n";
  EXPECT_EQ(second_log.find(opened), second_log.rfind(opened)) << "opened once: " << second_log;
  for (const auto& log : {first.out + first.err, second.out + second.err}) {
    EXPECT_EQ(log.find(testing_support::Broker()->password), std::string::npos);
    EXPECT_EQ(log.find(ConfValue(Conf(), "KELBIX_TOKEN")), std::string::npos);
  }
  DeleteQueues({id + "-main", id + "-04b8-0e15"});
}

// Two printers of one model, the counter's and the kitchen's, each with the
// spooler queue the box's helper makes for its unit: each is registered
// under its own identifier, and each queue's receipts come out of its own
// printer only, before and after a restart.
TEST_F(HotplugBinary, TwoPrintersOfOneModelPrintEachTheirOwnReceipts) {
  auto [agent, code, id] = StartNewBox();
  if (HasFatalFailure()) return;
  auto kitchen = testing_support::CapturePrinter::Create("04b8-0e15-b02af2a6", spooler_.get());
  ASSERT_TRUE(kitchen) << kitchen.error().message;
  const std::string port0 = "platform-dummy_hcd.0-usb-0:1:1.0";
  const std::string port1 = "platform-dummy_hcd.1-usb-0:1:1.0";
  for (const auto& [queue, tag] :
       {std::pair{printer_->name(), "Kelbix unit serial=KBXA0001 port=" + port0},
        std::pair{(*kitchen)->name(), "Kelbix unit serial=KBXB0002 port=" + port1}}) {
    auto tagged =
        testing_support::RunCupsProgram("lpadmin", {"-p", queue, "-D", tag}, spooler_.get());
    ASSERT_EQ(tagged.exit_status, 0) << tagged.err;
  }
  auto plug = [&](const std::string& serial, const std::string& port) {
    return udevd_->SynthesizeAdd({{"DEVICETYPE", "LP"},
                                  {"VENDORID", "04b8"},
                                  {"PRODUCTID", "0e15"},
                                  {"MANUFACTURER", "EPSON"},
                                  {"PRODUCT", "TMT20"},
                                  {"SERIAL", serial},
                                  {"PORT", port}});
  };
  ASSERT_TRUE(plug("KBXA0001", "0"));
  ASSERT_TRUE(printer_->WaitForJobs(1, 60s)) << agent->out() << agent->err();
  ASSERT_TRUE(plug("KBXB0002", "1"));
  ASSERT_TRUE(cloud_.Attach(code));
  // A registration may be refused once, sent before the box had its token.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        const auto now = cloud_.State();
        const auto* box = now.Find(std::stoll(id));
        return box != nullptr && box->peripherals.size() == 2;
      },
      60s))
      << agent->out() << agent->err();
  const int registrations = cloud_.State().requests.post_kelbixes_peripherals;
  const auto state = cloud_.State();
  const auto* box = state.Find(std::stoll(id));
  ASSERT_TRUE(box);
  ASSERT_EQ(box->peripherals.size(), 2u);
  EXPECT_EQ(box->peripherals[0].identifier, id + "-04b8-0e15");
  EXPECT_EQ(box->peripherals[1].identifier, id + "-04b8-0e15-b02af2a6");

  for (std::size_t run = 0; run < 2; ++run) {
    if (run == 1) {
      EXPECT_EQ(Terminate(*agent).exit_status, 0);
      agent = StartAgent();
    }
    const std::string counter = "counter " + std::to_string(run);
    const std::string ticket = "kitchen " + std::to_string(run);
    EXPECT_EQ(Ask(id + "-04b8-0e15", counter), "OK");
    EXPECT_EQ(Ask(id + "-04b8-0e15-b02af2a6", ticket), "OK");
    ASSERT_TRUE(printer_->WaitForJobs(2 + run, 30s));
    ASSERT_TRUE((*kitchen)->WaitForJobs(1 + run, 30s));
    EXPECT_EQ(printer_->Jobs().back(), counter);
    EXPECT_EQ((*kitchen)->Jobs().back(), ticket);
  }
  EXPECT_EQ(printer_->Jobs().size(), 3u) << "the slip and two receipts";
  EXPECT_EQ((*kitchen)->Jobs().size(), 2u);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_peripherals, registrations);
  EXPECT_EQ(Terminate(*agent).exit_status, 0);
  DeleteQueues({id + "-main", id + "-04b8-0e15", id + "-04b8-0e15-b02af2a6"});
}

// With the cloud away while the box waited for its attachment, the agent
// used to end at the next poll: under the unit a restart, and the whole slip
// again, at every start. Now the box waits on, prints nothing more, and
// serves its main queue in the same run once it is attached.
TEST_F(HotplugBinary, TheCloudAwayWhileTheBoxWaitsForItsAttachmentEndsNothing) {
  auto [agent, code, id] = StartNewBox();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PlugPrinter());
  ASSERT_TRUE(printer_->WaitForJobs(1, 60s)) << agent->out();
  const int port = cloud_.port();
  cloud_.Stop();
  // Two polls fail (10 s apart) and the agent goes on.
  const int polls_before = cloud_.State().requests.post_kelbixes_token;
  ASSERT_FALSE(agent->WaitUntil([&] { return !agent->Running(); }, 25s))
      << "the agent ended: " << agent->out() << agent->err();
  support::Status started = support::Fail("not run");
  ASSERT_TRUE(ns_->RunInside([&] { started = cloud_.Start(port); }));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(cloud_.Attach(code));
  EXPECT_EQ(Ask(id + "-main", "version"), "v" KELBIX_VERSION "\n") << agent->out();
  EXPECT_GT(cloud_.State().requests.post_kelbixes_token, polls_before);
  EXPECT_EQ(printer_->Jobs().size(), 1u) << "one slip";
  auto result = Terminate(*agent);
  EXPECT_EQ(result.exit_status, 0);
  const std::string log = result.out + result.err;
  const auto failure = log.find("Couldn't connect");
  EXPECT_NE(failure, std::string::npos) << log;
  EXPECT_EQ(failure, log.rfind("Couldn't connect")) << "the failure is logged once: " << log;
  DeleteQueues({id + "-main"});
}

// The slip comes out once per plug-in of the printer: the start after a
// restart replays the printer's add event, which prints no second slip; the
// printer unplugged and plugged in again does.
TEST_F(HotplugBinary, TheSlipComesOutOncePerPlugInOfThePrinterNotOncePerStart) {
  auto [agent, code, id] = StartNewBox();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PlugPrinter());
  ASSERT_TRUE(printer_->WaitForJobs(1, 60s)) << agent->out();
  // The record is written once lpr has returned, which on a loaded machine
  // can come after the printer has the job: stopped before it, the next
  // start finds the slip at the spooler instead (another test's case).
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return std::filesystem::exists(dir_ / ".kelbix-slip"); }, 30s))
      << "waited 30 s for the slip's record: " << agent->out() << agent->err();
  EXPECT_EQ(Terminate(*agent).exit_status, 0);

  auto again = StartAgent();
  ASSERT_TRUE(PlugPrinter());  // as the unit replays it at the start
  const auto said = [&](std::string_view text) {
    return again->out().find(text) != std::string::npos ||
           again->err().find(text) != std::string::npos;
  };
  EXPECT_TRUE(again->WaitUntil([&] { return said("not printed again"); }, 30s))
      << "waited 30 s for the agent to pass over the slip: " << again->out() << again->err();
  EXPECT_EQ(printer_->Jobs().size(), 1u) << "no second slip after the restart";

  ASSERT_TRUE(udevd_->SynthesizeRemove());
  ASSERT_TRUE(PlugPrinter());
  EXPECT_TRUE(printer_->WaitForJobs(2, 60s))
      << "waited 60 s for the slip of a new plug-in: " << again->out() << again->err();
  EXPECT_EQ(Terminate(*again).exit_status, 0);
}

// The agent killed after the spooler has the slip but before the slip's
// record is written (the stand-in lpr hands the job over, then waits):
// the start after it, replaying the printer's add event, finds the slip's
// job at the spooler and prints no second one. One slip, one job.
TEST_F(HotplugBinary, ASlipHandedOverJustBeforeAKillIsNotPrintedAgainAfterTheRestart) {
  const auto submitted = dir_ / "lpr-submitted";
  const auto go = dir_ / "go";
  WriteFile(dir_ / "bin" / "lpr", "#!/bin/sh\n/usr/bin/lpr \"$@\" || exit $?\necho run >> " +
                                      submitted.string() + "\nwhile [ ! -e " + go.string() +
                                      " ]; do sleep 0.05; done\n");
  std::filesystem::permissions(dir_ / "bin" / "lpr", std::filesystem::perms::owner_all);
  auto [agent, code, id] = StartNewBox();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PlugPrinter());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(submitted); }, 60s))
      << "waited 60 s for the slip to reach the spooler: " << agent->out() << agent->err();
  agent->Signal(SIGKILL);
  (void)agent->Wait();
  WriteFile(go, "");
  ASSERT_FALSE(std::filesystem::exists(dir_ / ".kelbix-slip")) << "killed before the record";

  auto again = StartAgent();
  ASSERT_TRUE(PlugPrinter());  // as the unit replays it at the start
  EXPECT_TRUE(again->WaitUntil([&] { return Logged(*again, "not repeated"); }, 30s))
      << "waited 30 s for the agent to find the slip at the spooler: " << again->out()
      << again->err();
  EXPECT_TRUE(printer_->WaitUntilIdle(20s));
  EXPECT_EQ(printer_->Jobs(), std::vector<std::string>{Slip(code)}) << "one slip, whole";
  EXPECT_EQ(ReadFile(submitted), "run\n") << "submitted once";
  EXPECT_EQ(Terminate(*again).exit_status, 0);
}

TEST_F(HotplugBinary, ATerminationSignalEndsTheProcessDuringARegistration) {
  // A cloud that takes the registration request and never answers.
  int cloud_port = 0;
  support::Result<support::UniqueFd> cloud = support::Fail("not run");
  ASSERT_TRUE(ns_->RunInside(
      [&] { cloud = testing_support::ListenOnLoopback("silent cloud", cloud_port); }));
  ASSERT_TRUE(cloud) << cloud.error().message;
  WriteFile(dir_ / ".env",
            "KELBIX_CORE_API_URL=http://127.0.0.1:" + std::to_string(cloud_port) + "/\n");
  WriteFile(
      dir_ / "kelbix.conf",
      "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=17\n"
      "KELBIX_CONNECTION_STRING=amqp://u:p@127.0.0.1:1/\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=tok\n");
  auto agent = StartAgent();

  // The printer's add event as udevd sends it, from root inside.
  auto sender = testing_support::UeventSender::Open(*ns_);
  ASSERT_TRUE(sender) << sender.error().message;
  ASSERT_TRUE(sender->Send(udev::FormatUdevMessage(
      {"add",
       "/devices/usb1/1-1",
       {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}})));

  // Once the registration is in flight, two signals in a row.
  support::UniqueFd request;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        request.reset(::accept4(cloud->get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(request);
      },
      30s));
  char head[256];
  ASSERT_GT(::recv(request.get(), head, sizeof head, 0), 0);
  EXPECT_EQ(std::string(head, 24), "POST /kelbixes/17/periph");
  agent->Signal(SIGTERM);
  agent->Signal(SIGQUIT);
  auto result = agent->Wait();
  EXPECT_EQ(result.signal, 0) << "killed at the test's deadline instead of ending by itself";
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE((result.out + result.err).find("Shutting down Kelbix...\n"), std::string::npos)
      << result.err;
}

// The agent killed after it printed a receipt but before the broker got the
// acknowledgement: the broker hands the request to the next run, which
// answers it from the journal instead of printing it again.
// Started by a service manager (NOTIFY_SOCKET), the agent says it is ready
// once its device-event socket is bound, not before: the unit then has udev
// replay the add events of devices already plugged in, and none may be lost.
// Nor later: an offline box is ready at once (the events wait in the
// socket), or starting the service would wait for the network.
TEST_F(HotplugBinary, ReadinessIsSignalledOnceTheDeviceEventSocketIsBoundOfflineToo) {
  testing_support::InstallStandInPing(dir_ / "bin", testing_support::PingAnswer::kUnreachable);
  auto bridge = ns_->Bridge(testing_support::Broker()->amqp_port);
  ASSERT_TRUE(bridge) << bridge.error().message;
  bridge_ = std::move(*bridge);
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  WriteFile(dir_ / "kelbix.conf",
            "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=4712\n"
            "KELBIX_CONNECTION_STRING=" +
                testing_support::Broker()->amqp_url + "\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=tok\n");
  // The service manager's end, named by path, which the agent reaches from
  // its network namespace too.
  auto manager = testing_support::NotifySocket::Bind();
  ASSERT_TRUE(manager) << manager.error().message;

  auto agent = LaunchAgent({(*manager)->env()});
  auto ready = (*manager)->AwaitReady(*agent, 60s);
  ASSERT_TRUE(ready) << ready.error().message;
  // At this moment, not later: the socket is already there.
  EXPECT_TRUE(testing_support::UeventListenerBound(agent->pid()));
  EXPECT_TRUE(agent->WaitUntil([&] { return Logged(*agent, "No internet connection\n"); }, 10s));
  EXPECT_EQ(Terminate(*agent).exit_status, 0);
  DeleteQueues({"4712-main"});
}

TEST_F(HotplugBinary, ARequestRedeliveredAfterTheAgentIsKilledIsNotPrintedAgain) {
  // The agent reaches the broker through a relay that can go silent, so that
  // its reply and acknowledgement can be held back.
  testing_support::TcpRelay relay("127.0.0.1", testing_support::Broker()->amqp_port);
  auto bridge = ns_->Bridge(relay.port());
  ASSERT_TRUE(bridge) << bridge.error().message;
  bridge_ = std::move(*bridge);
  StartSpooler();
  if (HasFatalFailure()) return;
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  WriteFile(dir_ / "kelbix.conf",
            "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=CODE\nKELBIX_KELBIX_ID=4711\n"
            "KELBIX_CONNECTION_STRING=" +
                testing_support::Broker()->UrlFor("amqp", "127.0.0.1", relay.port()) +
                "\nKELBIX_PERIPHERALS=04b80e15\nKELBIX_TOKEN=tok\n");
  // lpr that counts its runs, tells when it has the job and waits for a go
  // before it hands the job to the real one.
  const auto runs = dir_ / "lpr-runs";
  const auto go = dir_ / "go";
  WriteFile(dir_ / "bin" / "lpr", "#!/bin/sh\necho run >> " + runs.string() + "\nwhile [ ! -e " +
                                      go.string() +
                                      " ]; do sleep 0.05; done\nexec /usr/bin/lpr \"$@\"\n");
  std::filesystem::permissions(dir_ / "bin" / "lpr", std::filesystem::perms::owner_all);
  const std::string queue = "4711-04b8-0e15";
  const auto journal = dir_ / ".kelbix-journal-4711-04b8-0e15";

  auto agent = StartAgent();
  testing_support::AmqpTestClient client;
  ASSERT_TRUE(client.Connect(testing_support::Broker()->amqp_url));
  ASSERT_TRUE(Consumed(client, queue));
  auto replies = client.DeclareReplyQueue();
  ASSERT_TRUE(replies);
  ASSERT_TRUE(client.Publish(queue, "receipt", {*replies, "receipt-1", {}, {}, {}}));

  // Printing: from here on nothing the agent sends reaches the broker.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(runs); }, 30s));
  relay.GoSilent();
  WriteFile(go, "");
  ASSERT_TRUE(printer_->WaitForJobs(1, 30s));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return ReadFile(journal).find("receipt-1") != std::string::npos; }, 30s));
  agent->Signal(SIGKILL);
  (void)agent->Wait();
  relay.CloseAll();  // the broker sees the connection end and requeues the request
  relay.Resume();

  agent = StartAgent();
  auto reply = client.Receive(*replies, 40s);
  ASSERT_TRUE(reply) << client.last_error();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(reply->correlation_id.value_or(""), "receipt-1");
  EXPECT_EQ(ReadFile(runs), "run\n") << "printed once";
  EXPECT_EQ(printer_->Jobs(), std::vector<std::string>{"receipt"});
  auto status = Terminate(*agent);
  EXPECT_EQ(status.exit_status, 0);
  DeleteQueues({"4711-main", queue});
}

}  // namespace
