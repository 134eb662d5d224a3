// The readiness wait against real senders: systemd-notify, as a service
// would use it, and a bystander that sends READY=1 in the child's place.
#include "testing/notify_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/environment.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::NotifySocket;
using testing_support::ProcessOptions;

// Where the systemd package puts it.
constexpr const char* kNotify = "/bin/systemd-notify";

std::unique_ptr<ChildProcess> Shell(const NotifySocket& socket, const std::string& script) {
  ProcessOptions options{"/bin/sh", {"-c", script}, ".", {socket.env(), "PATH=/usr/bin:/bin"}};
  return std::make_unique<ChildProcess>(options);
}

// Whether `AwaitReady` succeeds for a child running `script`; a child that
// never says it is ready is stopped at `timeout`.
struct Case {
  const char* name;
  std::string script;
  bool ready;
};

TEST(NotifySocket, TakesOnlyTheChildsOwnReadyLine) {
  if (!testing_support::RequireService(::access(kNotify, X_OK) == 0, "systemd-notify is missing")) {
    return;
  }
  // --no-block: systemd-notify would otherwise wait for a manager's barrier.
  // Without --pid it sends in its parent's name (this test's), as meant for
  // a shell script that calls it.
  const std::string tell = std::string(kNotify) + " --no-block --pid=$$ ";
  const std::string notify = "exec " + tell;
  const Case cases[] = {
      {"READY=1 alone", notify + "--ready", true},
      {"READY=1 among other lines", notify + "STATUS=starting READY=1", true},
      {"READY=1 after a status", tell + "--status=up; " + notify + "--ready", true},
      {"ended without a word", "exit 0", false},
      {"a status only, then silence", tell + "--status=up; exec sleep 30", false},
      {"READY=0 is not ready", notify + "READY=0; exec sleep 30", false},
  };
  for (const auto& c : cases) {
    auto socket = NotifySocket::Bind();
    ASSERT_TRUE(socket) << socket.error().message;
    auto child = Shell(**socket, c.script);
    auto ready = (*socket)->AwaitReady(*child, c.ready ? 20s : 500ms);
    EXPECT_EQ(ready.has_value(), c.ready)
        << c.name << ": " << (ready ? "ready" : ready.error().message);
  }
}

// A READY=1 from a process that is not the child (a helper it forked, a
// leftover of an earlier run) must not be taken for the child's.
TEST(NotifySocket, IgnoresReadyFromAnotherSender) {
  auto socket = NotifySocket::Bind();
  ASSERT_TRUE(socket) << socket.error().message;
  auto child = Shell(**socket, "exec sleep 30");
  support::UniqueFd bystander(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (*socket)->path().copy(address.sun_path, sizeof address.sun_path - 1);
  const std::string ready = "READY=1";
  ASSERT_EQ(::sendto(bystander.get(), ready.data(), ready.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address),
            static_cast<ssize_t>(ready.size()));
  auto awaited = (*socket)->AwaitReady(*child, 500ms);
  ASSERT_FALSE(awaited);
  EXPECT_NE(awaited.error().message.find("no READY=1 from process"), std::string::npos)
      << awaited.error().message;
}

}  // namespace
