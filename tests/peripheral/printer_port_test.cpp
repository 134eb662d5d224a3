// The ESC/POS real-time status request, against a printer played by the
// test at the other end of a socket pair: which answers are taken, and that
// a printer that never answers costs a bounded wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peripheral/printer_status.hpp"
#include "support/unique_fd.hpp"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Far past the 300 ms the agent waits: only a wait without a bound gets here.
constexpr auto kBound = 10s;

// DLE EOT 2 (offline cause), DLE EOT 4 (roll paper sensor).
const std::string kRequests = "\x10\x04\x02\x10\x04\x04"s;

struct AnswerCase {
  const char* what;
  std::string stale;                 // waiting before the request: no answer to it
  std::vector<std::string> answers;  // sent after the request, each read apart
  bool hang_up;                      // the printer's side closes after its answers
  std::optional<bool> cover_open;
  std::optional<bool> paper_near_end;
};

// Reads what the agent sent, waiting at most kBound.
std::string ReadRequests(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (got.size() < kRequests.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits (at most kBound) until the agent has read all that was sent to
// `fd`, so that the next answer comes in a read of its own.
bool Consumed(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(RealTimeStatusTest, OnlyAnswersWithTheirFixedBitsRightAreTakenAndTheWaitEnds) {
  const AnswerCase cases[] = {
      {"cover closed, paper plenty", "", {"\x12\x12"}, false, false, false},
      {"cover open, paper near its end", "", {"\x16\x1e"}, false, true, true},
      {"answers in reads of their own", "", {"\x16", "\x12"}, false, true, false},
      {"an earlier request's late answers are dropped", "\x16\x1e", {"\x12\x12"}, false, false,
       false},
      {"bits 1 and 4 clear", "", {"\x04\x12"}, false, std::nullopt, false},
      {"bit 7 set", "", {"\x16\x9e"}, false, true, std::nullopt},
      {"bit 0 set, and bit 1 clear", "", {"\x13\x1c"}, false, std::nullopt, std::nullopt},
      {"one answer, then silence", "", {"\x16"}, false, true, std::nullopt},
      {"one answer, then the printer goes", "", {"\x12"}, true, false, std::nullopt},
      {"no answer: a printer that never sends back", "", {}, false, std::nullopt, std::nullopt},
      {"no answer and the printer goes", "", {}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    support::UniqueFd agent(pair[0]);
    support::UniqueFd printer(pair[1]);
    ASSERT_EQ(::fcntl(agent.get(), F_SETFL, O_NONBLOCK), 0);
    if (!c.stale.empty()) {
      ASSERT_EQ(::write(printer.get(), c.stale.data(), c.stale.size()),
                static_cast<ssize_t>(c.stale.size()));
    }

    auto asked = std::async(std::launch::async, [fd = agent.get()] {
      PortReading reading{PortReading::Source::kPort, kPortNoError | kPortSelected};
      askRealTimeStatus(fd, reading);
      return reading;
    });
    EXPECT_EQ(ReadRequests(printer.get()), kRequests);
    for (const auto& answer : c.answers) {
      ASSERT_EQ(::write(printer.get(), answer.data(), answer.size()),
                static_cast<ssize_t>(answer.size()));
      EXPECT_TRUE(Consumed(agent.get())) << "the agent did not read the answer within 10 s";
    }
    if (c.hang_up) printer.reset();

    if (asked.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for answers after 10 s";
      printer.reset();  // lets it end
    }
    const PortReading reading = asked.get();
    EXPECT_EQ(reading.cover_open, c.cover_open);
    EXPECT_EQ(reading.paper_near_end, c.paper_near_end);
    EXPECT_EQ(reading.status, kPortNoError | kPortSelected) << "the port status stays";
  }
}

}  // namespace
}  // namespace peripheral
