// Runs the built kelbix program as an operator would: in a fresh working
// directory with a controlled environment, checking exit statuses, what it
// prints and the files it creates or leaves alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "testing/broker.hpp"
#include "testing/notify_socket.hpp"
#include "testing/proc_probe.hpp"
#include "testing/process.hpp"
#include "testing/standin_ping.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::PingAnswer;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kBinary = KELBIX_BINARY;
const std::string kUsage = "Usage of " + kBinary + ":\n  -v\toutput log to stdout\n";
const std::string kTemplate =
    "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
    "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n";
// One record: local date and time, a blank, the text, one newline.
const std::string kHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

bool IsRecord(const std::string& out, const std::string& text) {
  return std::regex_match(out, std::regex(kHeader + text + "\n"));
}

class KelbixBinary : public ::testing::Test {
 protected:
  // An offline box: the ping on PATH never reports an answer, so nothing
  // leaves this machine.
  void SetUp() override { InstallStandInPing(dir_ / "bin", PingAnswer::kUnanswered); }

  // The ping on PATH reports an answered echo request.
  void Online() { InstallStandInPing(dir_ / "bin", PingAnswer::kAnswered); }

  ProcessOptions Options(std::vector<std::string> args, std::vector<std::string> env) const {
    env.push_back("PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin");
    return ProcessOptions{kBinary, std::move(args), dir_.path(), std::move(env)};
  }

  // For runs that end by themselves: bad command lines and failed start-ups.
  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return RunProcess(Options(std::move(args), std::move(env)));
  }

  // For runs that get through start-up: ended with SIGTERM once the program
  // has said it is ready (its device-event socket is bound) and then logs
  // (-v: on standard output, or standard error without a system log) that
  // it listens for device events, which comes after everything else of
  // start-up is done.
  ProcessResult RunUntilTerminated(std::vector<std::string> env = {}) {
    auto notify = testing_support::NotifySocket::Bind();
    EXPECT_TRUE(notify) << notify.error().message;
    if (!notify) return {};
    env.push_back((*notify)->env());
    testing_support::ChildProcess child(Options({"-v"}, std::move(env)));
    auto ready = (*notify)->AwaitReady(child, std::chrono::seconds(20));
    EXPECT_TRUE(ready) << ready.error().message;
    EXPECT_TRUE(child.WaitUntil([&] {
      return (child.out() + child.err())
                 .find("Monitoring UEvent kernel message to user-space...\n") != std::string::npos;
    }));
    child.Signal(SIGTERM);
    return child.Wait();
  }

  std::filesystem::path conf() const { return dir_ / "kelbix.conf"; }

  TempDir dir_;
};

TEST_F(KelbixBinary, BadCommandLinesExitBeforeTouchingAnyFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-v", "-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"---v"}, 2, "bad flag syntax: ---v\n" + kUsage},
  };
  for (const auto& c : cases) {
    auto result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.status) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.args.back();
  }
  auto bad_value = Run({"-v=maybe"});
  EXPECT_EQ(bad_value.exit_status, 2);
  EXPECT_NE(bad_value.err.find("maybe"), std::string::npos);
  EXPECT_NE(bad_value.err.find(kUsage), std::string::npos);
}

TEST_F(KelbixBinary, FirstStartCreatesTheTemplateAndWaitsOffline) {
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  testing_support::ChildProcess child(Options({"-v"}, {}));
  auto log = [&] { return child.out() + child.err(); };
  ASSERT_TRUE(
      child.WaitUntil([&] { return log().find("No internet connection\n") != std::string::npos; }));
  EXPECT_EQ(ReadFile(conf()), kTemplate);
  struct stat info {};
  ASSERT_EQ(::stat(conf().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A box that waits for the network (or for the back office) must still stop
// when the service manager asks: every termination signal ends it at once.
TEST_F(KelbixBinary, AnOfflineBoxStopsOnEveryTerminationSignal) {
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT}) {
    testing_support::ChildProcess child(Options({"-v"}, {}));
    auto log = [&] { return child.out() + child.err(); };
    ASSERT_TRUE(child.WaitUntil(
        [&] { return log().find("No internet connection\n") != std::string::npos; }));
    child.Signal(signal_number);
    auto result = child.Wait();
    EXPECT_EQ(result.signal, 0) << signal_number;
    EXPECT_EQ(result.exit_status, 0) << signal_number;
    EXPECT_NE((result.out + result.err).find("Shutting down Kelbix...\n"), std::string::npos)
        << signal_number;
  }
}

// The service manager takes READY=1 to mean that no device event is lost
// from then on: it has udev replay the events of devices plugged in before.
// So the device-event socket is bound before READY=1 is sent. The notify
// socket's queue is filled first, which keeps READY=1 waiting in sendmsg;
// meanwhile the program's sockets are looked at.
TEST_F(KelbixBinary, ReadyIsSentOnlyOnceTheDeviceEventSocketIsBound) {
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  auto notify = testing_support::NotifySocket::Bind();
  ASSERT_TRUE(notify) << notify.error().message;
  auto filled = (*notify)->FillQueue();
  ASSERT_TRUE(filled) << filled.error().message;
  testing_support::ChildProcess child(Options({"-v"}, {(*notify)->env()}));
  auto sending = testing_support::AwaitThreadInSyscall(
      child.pid(), SYS_sendmsg, std::chrono::seconds(20), [&] { return child.Running(); });
  ASSERT_TRUE(sending) << "READY=1 waiting in sendmsg: " << sending.error().message << "\n"
                       << child.out() << child.err();
  const bool bound = testing_support::HoldsBoundUeventSocket(child.pid());
  // Still in the same send: what was seen came before READY=1 went out.
  ASSERT_TRUE(testing_support::ThreadInSyscall(child.pid(), *sending, SYS_sendmsg))
      << "thread " << *sending << " left sendmsg while its sockets were looked at";
  EXPECT_TRUE(bound) << "READY=1 was sent before the device-event socket was bound";
  auto ready = (*notify)->AwaitReady(child, std::chrono::seconds(20));
  EXPECT_TRUE(ready) << ready.error().message;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait().exit_status, 0);
}

TEST_F(KelbixBinary, FilledConfigurationIsLeftByteForByte) {
  const std::string filled =
      "KELBIX_IDENTIFIER=dev\nKELBIX_ACTIVATION_CODE=C\nKELBIX_KELBIX_ID=0x1F\n"
      "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=a,,b\nKELBIX_TOKEN= # note\n";
  WriteFile(conf(), filled);
  WriteFile(dir_ / ".env", "export KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  Online();
  auto result = RunUntilTerminated();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ReadFile(conf()), filled);
}

TEST_F(KelbixBinary, LoadFailuresEndWithStatusOneAndAFormattedRecord) {
  const std::string missing = "required key KELBIX_CONNECTION_STRING missing value";
  const std::string failed = "Failed to load environment variable: ";
  const std::string not_applied = ", so it and any file after it were not applied: ";
  // Bad lines may be a credential that lost its "=": never echoed.
  const std::string secret = "s3cret-token";
  struct Case {
    const char* name;
    std::string dotenv;  // empty: no .env at all
    std::string conf;    // empty: none, so the template is created
    std::string record;
  };
  const Case cases[] = {
      {"nothing anywhere", "", "", failed + missing},
      {"a bad line in .env is named, not the variable it hid",
       "KELBIX_CORE_API_URL=x\n" + secret + "\n", "",
       failed + ".env: line 2 has neither \"=\" nor \":\"" + not_applied + missing},
      {"a bad line in kelbix.conf is named, not the variable it hid", "KELBIX_CORE_API_URL=x\n",
       "KELBIX_IDENTIFIER=\nKELBIX_TOKEN " + secret + "\n",
       failed + "kelbix.conf: line 2 has neither \"=\" nor \":\"" + not_applied + missing},
      {"empty id", "KELBIX_CORE_API_URL=x\n",
       "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=\n"
       "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n",
       "Failed to load environment variable: assigning KELBIX_KELBIX_ID to KelbixId: "
       "converting '' to type apispec::KelbixId: invalid syntax"},
      {"a print time limit that cannot be used", "KELBIX_CORE_API_URL=x\nKELBIX_PRINT_TIMEOUT=0\n",
       "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
       "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n",
       "Failed to load environment variable: assigning KELBIX_PRINT_TIMEOUT to seconds: "
       "'0' is not from 1 to 3600"},
      {"a queue type that cannot be used", "KELBIX_CORE_API_URL=x\nKELBIX_QUEUE_TYPE=lazy\n",
       "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
       "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n",
       "Failed to load environment variable: assigning KELBIX_QUEUE_TYPE to a queue type: "
       "'lazy' is neither \"classic\" nor \"quorum\""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / ".env");
    std::filesystem::remove(conf());
    if (!c.dotenv.empty()) WriteFile(dir_ / ".env", c.dotenv);
    if (!c.conf.empty()) WriteFile(conf(), c.conf);
    auto result = Run({});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_TRUE(IsRecord(result.err, c.record)) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(ReadFile(conf()), c.conf.empty() ? kTemplate : c.conf) << c.name;
  }
}

TEST_F(KelbixBinary, EnvironmentAloneIsEnoughWithoutDotEnv) {
  Online();  // registration then fails: nothing listens on the cloud's port
  auto result =
      RunUntilTerminated({"KELBIX_CONNECTION_STRING=", "KELBIX_KELBIX_ID=010",
                          "KELBIX_IDENTIFIER=", "KELBIX_ACTIVATION_CODE=", "KELBIX_PERIPHERALS=",
                          "KELBIX_TOKEN=", "KELBIX_CORE_API_URL=http://127.0.0.1:9/"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST_F(KelbixBinary, UnopenableConfigurationFileLogsTwoRecords) {
  std::filesystem::create_directory(conf());
  auto result = Run({"-v"});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = "open kelbix.conf: Is a directory";
  EXPECT_TRUE(
      IsRecord(result.err, message + "\n" + kHeader + "Failed to create config file: " + message))
      << result.err;
}

// A configured, online box serves its main queue until it is told to stop.
TEST_F(KelbixBinary, ActivatedBoxServesItsMainQueueUntilTerminated) {
  if (!testing_support::RequireBroker()) return;
  Online();
  const std::string id = std::to_string(700000 + ::getpid());
  WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=http://127.0.0.1:9/\n");
  WriteFile(conf(), "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=C\nKELBIX_KELBIX_ID=" + id +
                        "\nKELBIX_CONNECTION_STRING=" + testing_support::Broker()->amqp_url +
                        "\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=t\n");
  testing_support::ChildProcess child(Options({"-v"}, {}));
  auto log = [&] { return child.out() + child.err(); };
  ASSERT_TRUE(child.WaitUntil([&] {
    return log().find("Open queue: " + id + "-main\n") != std::string::npos;
  })) << log();

  testing_support::AmqpTestClient client;
  ASSERT_TRUE(client.Connect(testing_support::Broker()->amqp_url));
  auto replies = client.DeclareReplyQueue();
  ASSERT_TRUE(replies);
  ASSERT_TRUE(client.Publish(id + "-main", "version", {*replies, "c-1", {}, {}, {}}));
  auto reply = client.Receive(*replies, std::chrono::seconds(10));
  ASSERT_TRUE(reply) << client.last_error();
  EXPECT_EQ(reply->body, "v0.1.1\n");
  EXPECT_EQ(reply->correlation_id, "c-1");

  child.Signal(SIGTERM);
  auto result = child.Wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(log().find("Shutting down Kelbix...\n"), std::string::npos);
  EXPECT_EQ(log().find(testing_support::Broker()->password), std::string::npos);
  (void)client.DeleteQueue(id + "-main");
}

// The system log is reached through a socket of the test's own, bound in a
// private mount namespace where the program looks for the system log, so no
// other program's log is touched. The namespace is made by a helper program
// (in_syslog_namespace.cpp) that runs the program in it: a forked copy of this
// process could only exec. Needs root for the namespace.
class KelbixSyslog : public KelbixBinary {
 protected:
  struct Outcome {
    ProcessResult process;
    std::string syslog;
  };

  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI runs as root; the namespace needs it";
      GTEST_SKIP() << "a private mount namespace needs root";
    }
  }

  // Runs the program with a failing load, so that it writes exactly one record.
  Outcome RunWithSyslog(std::vector<std::string> args) {
    args.insert(args.begin(), {dir_.path().string(), kBinary});
    auto options = Options(std::move(args), {});
    options.program = KELBIX_IN_SYSLOG_NAMESPACE;
    const auto helper = RunProcess(options);
    EXPECT_EQ(helper.exit_status, 0) << "namespace set-up failed: " << helper.err;
    Outcome outcome{{}, helper.out};
    outcome.process.out = ReadFile(dir_ / "out");
    outcome.process.err = ReadFile(dir_ / "err");
    outcome.process.exit_status = std::stoi("0" + ReadFile(dir_ / "status"));
    return outcome;
  }
};

TEST_F(KelbixSyslog, DestinationFollowsTheVerboseFlag) {
  const std::string record =
      "Failed to load environment variable: required key "
      "KELBIX_CONNECTION_STRING missing value";
  struct Case {
    std::vector<std::string> args;
    bool to_stdout;
  };
  const Case cases[] = {
      {{}, false},          {{"-v"}, true},          {{"-v=false"}, false},
      {{"--v=true"}, true}, {{"-v", "extra"}, true}, {{"extra", "-v"}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto outcome = RunWithSyslog(c.args);
    EXPECT_EQ(outcome.process.exit_status, 1) << label;
    EXPECT_EQ(outcome.process.err, "") << label;
    if (c.to_stdout) {
      EXPECT_TRUE(IsRecord(outcome.process.out, record)) << label << outcome.process.out;
      EXPECT_EQ(outcome.syslog, "") << label;
    } else {
      EXPECT_EQ(outcome.process.out, "") << label;
      EXPECT_TRUE(std::regex_match(
          outcome.syslog,
          std::regex(R"(<5>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} kelbix\[\d+\]: )" + kHeader +
                     record + "\n")))
          << label << outcome.syslog;
    }
  }
}

TEST_F(KelbixBinary, WithoutSystemLogRecordsGoToStandardErrorEvenWithVerbose) {
  if (std::filesystem::exists("/dev/log")) GTEST_SKIP() << "this machine has a system log";
  auto result = Run({"-v"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("required key KELBIX_CONNECTION_STRING missing value"),
            std::string::npos);
}

}  // namespace
