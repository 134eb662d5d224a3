/*
 * Runs a real udevd in a private network namespace and checks over netlink that made-up events of
 * lo come out there, dressed by the rules, and not elsewhere. The fixture builds the namespace,
 * then the daemon, then a bound monitor, and a test sends its event only after that, since a
 * multicast is not kept for late listeners. Each event carries a random product text, and
 * receiving goes on until that text turns up, so unrelated device events do no harm. The last test
 * works without the fixture because it has to end the daemon itself and compare the machine before
 * and after.
 */
#include "testing/udevd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Result;
using support::UniqueFd;

// Bounds one whole wait for an event, however many other messages arrive meanwhile.
constexpr auto kEventTimeout = 20s;
// Bound as a bit mask, in which group n is bit n - 1: group 2 is 1 << 1, again 2. The kernel's own
// raw events go to group 1 and so do not show up here.
constexpr unsigned kUdevGroup = 2;

using Properties = std::map<std::string, std::string>;

// A socket for udevd's messages (group 2) in the calling thread's network
// namespace, non-blocking.
Result<UniqueFd> UdevMonitor() {
  UniqueFd fd(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd) return support::SystemError("netlink socket", errno);
  // The port id stays zero, so the kernel picks a free one; this lets one process hold several
  // monitors at once.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kUdevGroup;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return support::SystemError("bind to the udev group", errno);
  }
  return fd;
}

// A socket stays in the namespace it was created in, so only the opening has to run inside;
// reading works from outside afterwards. Two failures are kept apart: not getting inside is
// returned here, while a socket error travels in the result the lambda assigns.
Result<UniqueFd> UdevMonitorIn(const NetNamespace& ns) {
  Result<UniqueFd> fd = support::Fail("not run");
  if (auto ran = ns.RunInside([&] { fd = UdevMonitor(); }); !ran) {
    return std::unexpected(ran.error());
  }
  return fd;
}

// The properties of a udevd message: "libudev\0", a big-endian magic, then
// host-order header fields, the properties NUL-separated where the header
// says. Nothing for anything else.
std::optional<Properties> ParseUdevMessage(std::string_view message) {
  // Eight bytes of prefix and eight 4-byte words: magic at 8, header size at 12, properties offset
  // at 16, their length at 20, filters from 24 to 39. A shorter message is turned away before any
  // field is read.
  constexpr std::size_t kHeaderFields = 40;  // prefix, magic, size, offset, length, filters
  // The explicit length keeps the closing NUL in the comparison; built from the bare literal, the
  // view would end after seven characters.
  if (message.size() < kHeaderFields || message.substr(0, 8) != std::string_view("libudev\0", 8)) {
    return std::nullopt;
  }
  auto field = [&](std::size_t offset) {
    // Copied out byte by byte because the message buffer promises no alignment for a 32-bit read.
    std::uint32_t value;
    std::memcpy(&value, message.data() + offset, sizeof value);
    return value;
  };
  if (ntohl(field(8)) != 0xfeedcafe) return std::nullopt;
  std::size_t off = field(16);
  std::size_t len = field(20);
  // The offset is checked first so that the subtraction cannot wrap. With a message of 100 bytes
  // and an offset of 40, lengths up to 60 pass.
  if (off > message.size() || len > message.size() - off) return std::nullopt;
  Properties properties;
  std::string_view rest = message.substr(off, len);
  while (!rest.empty()) {
    // The last entry may lack its NUL: find then gives npos and the entry is all that is left. For
    // "A=1\0B=2" the first round removes 4 bytes, the second min(3, 4) = 3, which ends the loop.
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    // Only the first equals sign separates, so "A=b=c" gives A the value "b=c". An entry without
    // one, an empty entry included, rejects the whole message.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    properties[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return properties;
}

// What arrived at the monitor, waiting until `last` holds for one message
// or the deadline passes; with no `last`, only what is there already.
std::vector<Properties> Receive(int fd, const std::function<bool(const Properties&)>& last = {}) {
  // On a timeout or a socket error the messages so far are returned just as on success, so a
  // caller that passes `last` must test the final element again.
  std::vector<Properties> received;
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      auto properties = ParseUdevMessage(std::string_view(buf, static_cast<std::size_t>(n)));
      // A message that does not parse fails the test, but reading goes on so that the awaited
      // event can still be found.
      EXPECT_TRUE(properties) << "not a udevd message";
      if (properties) received.push_back(*properties);
      if (properties && last && last(*properties)) return received;
      continue;
    }
    // EAGAIN means the queue is drained. Without a predicate that ends the call at once; with one,
    // the code below waits for more.
    if (errno != EAGAIN || !last) return received;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Needed before poll, which takes a negative timeout as waiting for ever.
    if (left <= 0ms) return received;
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

// Letters followed by decimal digits, with no separator, because SynthesizeAdd refuses anything
// but letters and digits in a value.
std::string Token() {
  std::random_device random;
  return "kelbix" + std::to_string(random());
}

// Looks at the argument as the kernel passes it on, not at the copied PRODUCT, so events that the
// rules leave alone are recognised too. The text is captured by value and may go away before the
// predicate does.
auto WithProduct(const std::string& product) {
  return [product](const Properties& properties) {
    auto it = properties.find("SYNTH_ARG_PRODUCT");
    return it != properties.end() && it->second == product;
  };
}

class PrivateUdevdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RequireRoot()) return;
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message;
    ns_ = std::move(*ns);
    auto started = PrivateUdevd::Start(*ns_, SynthArgRules());
    ASSERT_TRUE(started) << started.error().message;
    udevd_ = std::move(*started);
    // Bound before any test sends its event; one multicast earlier would be lost to this socket.
    auto monitor = UdevMonitorIn(*ns_);
    ASSERT_TRUE(monitor) << monitor.error().message;
    monitor_ = std::move(*monitor);
  }

  // The message of the event whose SYNTH_ARG_PRODUCT is `product`.
  Properties Await(const std::string& product) {
    auto received = Receive(monitor_.get(), WithProduct(product));
    // Separates the awaited event from a timeout that merely collected other messages.
    if (received.empty() || !WithProduct(product)(received.back())) {
      ADD_FAILURE() << "no event with PRODUCT " << product << "; udevd: " << udevd_->log();
      return {};
    }
    return received.back();
  }

  // Members are destroyed in reverse order, so the daemon ends before the namespace it needs is
  // released.
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<PrivateUdevd> udevd_;
  UniqueFd monitor_;
};

TEST_F(PrivateUdevdTest, EventReachesMonitorsOfItsNamespaceOnly) {
  // Both outside monitors must be bound before the event is sent, or their silence would prove
  // nothing.
  auto other_ns = NetNamespace::Create();
  ASSERT_TRUE(other_ns) << other_ns.error().message;
  auto other = UdevMonitorIn(**other_ns);
  ASSERT_TRUE(other) << other.error().message;
  auto host = UdevMonitor();
  ASSERT_TRUE(host) << host.error().message;

  const std::string product = Token();
  auto sent = udevd_->SynthesizeAdd({{"DEVICETYPE", "LP"},
                                     {"VENDORID", "04b8"},
                                     {"PRODUCTID", "0e15"},
                                     {"MANUFACTURER", "EPSON"},
                                     {"PRODUCT", product},
                                     {"DEVNAME", "usblp0"}});
  ASSERT_TRUE(sent) << sent.error().message;
  Properties event = Await(product);
  // Indexing a missing key yields an empty string, so an absent property fails its comparison. The
  // first three are lo's own; the remaining ones exist only because the rules copied them.
  EXPECT_EQ(event["ACTION"], "add");
  EXPECT_EQ(event["SUBSYSTEM"], "net");
  EXPECT_EQ(event["INTERFACE"], "lo");
  EXPECT_EQ(event["DEVICETYPE"], "LP");
  EXPECT_EQ(event["VENDORID"], "04b8");
  EXPECT_EQ(event["PRODUCTID"], "0e15");
  EXPECT_EQ(event["MANUFACTURER"], "EPSON");
  EXPECT_EQ(event["PRODUCT"], product);
  EXPECT_EQ(event["DEVNAME"], "usblp0");

  // udevd has sent it: had it gone anywhere else, it would be there now.
  EXPECT_TRUE(Receive(other->get()).empty()) << "reached another private namespace";
  // The machine's own udevd may be sending here as well, so only the product text counts, not an
  // empty queue.
  for (const auto& properties : Receive(host->get())) {
    EXPECT_FALSE(WithProduct(product)(properties)) << "reached the machine's namespace";
  }
}

// A property whose argument is missing is absent, not empty; without
// DEVICETYPE the event is none of ours and nothing is copied.
TEST_F(PrivateUdevdTest, PropertiesAreCopiedOnlyWhenGiven) {
  // PRODUCT is not listed because it holds a new random text each round; it gets its own check at
  // the end of the loop.
  const std::vector<std::string> copied{"VENDORID", "PRODUCTID", "MANUFACTURER", "DEVNAME",
                                        "DEVICETYPE"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;
    Properties expected;  // of the copied ones; the others must be absent
  };
  const std::vector<Case> cases{
      {"device type only", {{"DEVICETYPE", "LP"}}, {{"DEVICETYPE", "LP"}}},
      {"ids without names",
       {{"DEVICETYPE", "HID"}, {"VENDORID", "0a1b"}, {"PRODUCTID", "2c3d"}},
       {{"DEVICETYPE", "HID"}, {"VENDORID", "0a1b"}, {"PRODUCTID", "2c3d"}}},
      {"no device type", {{"VENDORID", "04b8"}, {"DEVNAME", "usblp0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string product = Token();
    auto args = c.args;
    args.emplace_back("PRODUCT", product);
    auto sent = udevd_->SynthesizeAdd(args);
    ASSERT_TRUE(sent) << sent.error().message;
    Properties event = Await(product);
    Properties found;
    for (const auto& key : copied) {
      // Uses find, as indexing would add the absent keys. Comparing whole maps then catches both a
      // lost property and an extra one: the last case must give an empty map although VENDORID and
      // DEVNAME were sent.
      if (auto it = event.find(key); it != event.end()) found[key] = it->second;
    }
    EXPECT_EQ(found, c.expected);
    // The product argument goes out in every case, so its copy must appear exactly when the device
    // type's does.
    EXPECT_EQ(event.contains("PRODUCT"), event.contains("DEVICETYPE"));
  }
}

// Refused before anything is written: the next event of lo is the good one.
TEST_F(PrivateUdevdTest, RefusesArgumentsTheKernelWouldNotTake) {
  // Bad characters in a key or a value, an empty side, a non-ASCII letter and a trailing newline.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"DEVICE-TYPE", "LP"},  {"DEVICETYPE", "L P"},      {"DEVICETYPE", ""},     {"", "LP"},
      {"DEVNAME", "usb/lp0"}, {"PRODUCT", "Caf\xc3\xa9"}, {"DEVICETYPE", "LP\n"},
  };
  for (const auto& arg : refused) {
    // A good pair comes first, so the refusal happens with the request already partly built, and
    // still nothing may reach the kernel.
    auto sent = udevd_->SynthesizeAdd({{"DEVICETYPE", "LP"}, arg});
    EXPECT_FALSE(sent) << arg.first << "=" << arg.second;
  }
  const std::string product = Token();
  auto sent = udevd_->SynthesizeAdd({{"DEVICETYPE", "LP"}, {"PRODUCT", product}});
  ASSERT_TRUE(sent) << sent.error().message;
  // Await would return only the last message; the loop below needs those before it too.
  auto received = Receive(monitor_.get(), WithProduct(product));
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(WithProduct(product)(received.back())) << udevd_->log();
  // Leaves out the last message, the good one. Events of other devices may come in between and
  // pass, since their INTERFACE is not lo.
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    EXPECT_NE(received[i]["INTERFACE"], "lo") << "an event of lo before the good one";
  }
}

// Whole lines are kept, so a changed mount id or option shows up as well as a new mount. The fifth
// field is the mount point: "36 25 0:31 / /run rw" counts for "/run".
std::vector<std::string> MountsAt(const std::vector<std::string>& targets) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<std::string> found;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    fields >> id >> parent >> device >> root >> target;
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) found.push_back(line);
  }
  return found;
}

TEST(PrivateUdevdLifeTest, MountsNothingOnTheMachineAndLeavesNothingRunning) {
  KELBIX_REQUIRE_ROOT();
  const std::vector<std::string> targets{"/sys",
                                         "/run",
                                         "/run/udev",
                                         "/etc/udev/rules.d",
                                         "/usr/lib/udev/rules.d",
                                         "/lib/udev/rules.d"};
  const auto before = MountsAt(targets);
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message;
  auto udevd = PrivateUdevd::Start(**ns, SynthArgRules());
  ASSERT_TRUE(udevd) << udevd.error().message;
  // Checked while the daemon runs, when its own mounts on these paths exist in its namespace.
  EXPECT_EQ(MountsAt(targets), before);

  // Its workers share its mount namespace: none may outlive it.
  struct stat daemon_mounts {};
  // A mount namespace is identified by the device and inode of this entry, which vanishes with the
  // process, so it is read before the daemon is stopped.
  const auto mnt = "/proc/" + std::to_string((*udevd)->pid()) + "/ns/mnt";
  ASSERT_EQ(::stat(mnt.c_str(), &daemon_mounts), 0);
  // The arrow reaches the unique_ptr inside the Result, so this destroys the daemon object, whose
  // destructor stops the process.
  udevd->reset();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat mounts {};
    // Entries that are not processes, and processes that have just ended, have no such file.
    if (::stat((entry.path() / "ns/mnt").c_str(), &mounts) != 0) continue;
    EXPECT_FALSE(mounts.st_ino == daemon_mounts.st_ino && mounts.st_dev == daemon_mounts.st_dev)
        << "still running: " << entry.path();
  }
  EXPECT_EQ(MountsAt(targets), before);
}

}  // namespace
}  // namespace testing_support
