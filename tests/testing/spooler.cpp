#include "testing/spooler.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/unique_fd.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Fail;
using support::Result;
using support::Status;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr std::chrono::milliseconds kStartTimeout = 20s;
constexpr std::chrono::milliseconds kStopGrace = 10s;

// No network listener, no browsing or sharing: nothing of this scheduler is
// seen from outside its socket file. The location is there only because
// cupsd ignores peer credentials without one (see the header).
std::string CupsdConf(const std::string& socket) {
  return "LogLevel warn\n"
         "Listen " +
         socket +
         "\n"
         "Browsing No\n"
         "BrowseLocalProtocols none\n"
         "DefaultShared No\n"
         "WebInterface No\n"
         "<Location />\n"
         "  Order allow,deny\n"
         "</Location>\n";
}

// Everything cupsd writes lives under `dir`; its error log goes to standard
// error, where the test can read it. root administers the queues.
std::string CupsFilesConf(const std::filesystem::path& dir, bool own_server_bin) {
  auto line = [&](const char* key, const char* name) {
    return std::string(key) + " " + (dir / name).string() + "\n";
  };
  return line("ServerRoot", "etc") + line("RequestRoot", "spool") + line("CacheDir", "cache") +
         line("StateDir", "state") + line("AccessLog", "log/access_log") +
         line("PageLog", "log/page_log") + (own_server_bin ? line("ServerBin", "bin") : "") +
         "ErrorLog stderr\nSystemGroup root\n";
}

bool Connects(const std::string& socket_path) {
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

PrivateSpooler::PrivateSpooler(const NetNamespace* ns)
    : ns_(ns), server_((dir_ / "cups.sock").string()) {}

Result<std::unique_ptr<PrivateSpooler>> PrivateSpooler::Start(
    const NetNamespace* ns, const std::vector<StandInBackend>& backends) {
  std::unique_ptr<PrivateSpooler> spooler(new PrivateSpooler(ns));
  const auto& dir = spooler->dir_.path();
  if (spooler->server_.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail("socket path too long for AF_UNIX: " + spooler->server_);
  }
  std::error_code error;
  // The backend, as lp, walks down to the spool file.
  std::filesystem::permissions(dir,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               error);
  for (const char* sub : {"etc", "spool", "cache", "state", "log"}) {
    if (!error) std::filesystem::create_directory(dir / sub, error);
  }
  if (error) return Fail("spooler directory " + dir.string() + ": " + error.message());
  if (!backends.empty()) {
    if (auto installed = spooler->InstallBackends(backends); !installed) {
      return std::unexpected(installed.error());
    }
  }
  WriteFile(dir / "cupsd.conf", CupsdConf(spooler->server_));
  WriteFile(dir / "cups-files.conf", CupsFilesConf(dir, !backends.empty()));

  if (auto launched = spooler->Launch(); !launched) return std::unexpected(launched.error());
  return spooler;
}

Status PrivateSpooler::Launch() {
  const auto& dir = dir_.path();
  ProcessOptions options;
  options.program = kCupsd;
  options.args = {"-f", "-c", (dir / "cupsd.conf").string(), "-s",
                  (dir / "cups-files.conf").string()};
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  options.timeout = std::chrono::hours(24);  // stopped by the destructor
  if (ns_ != nullptr) options.netns_fd = ns_->fd();
  cupsd_ = std::make_unique<ChildProcess>(options);
  return AwaitReady();
}

Status PrivateSpooler::Restart(std::chrono::milliseconds down) {
  if (!cupsd_) return Fail("cupsd (private) did not come back from its last restart");
  const auto ended = cupsd_->Stop(SIGTERM, kStopGrace);
  earlier_log_ += cupsd_->err();
  cupsd_.reset();
  if (ended.signal == SIGKILL) {
    return Fail(
        "cupsd (private) did not end within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count()) +
        " s of SIGTERM and was killed: " + earlier_log_);
  }
  if (ended.exit_status != 0) return Fail(ExitFailure("cupsd (private), stopped", ended));
  std::this_thread::sleep_for(down);
  return Launch();
}

// The programs directory of cupsd: the machine's, but for the backends.
// cupsd runs a backend only when it and its directory belong to root and
// nobody else may write them; the backend runs as lp, so it must be able to
// read its script.
Status PrivateSpooler::InstallBackends(const std::vector<StandInBackend>& backends) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_ / "bin";
  const fs::path system_bin = "/usr/lib/cups";
  std::error_code error;
  fs::create_directories(bin / "backend", error);
  for (const auto& entry : fs::directory_iterator(system_bin, error)) {
    if (entry.path().filename() == "backend") continue;
    fs::create_directory_symlink(entry.path(), bin / entry.path().filename(), error);
    if (error) break;
  }
  for (const auto& backend : backends) {
    if (error) break;
    const fs::path program = bin / "backend" / backend.name;
    WriteFile(program, backend.script);
    fs::permissions(program,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
  }
  if (error) return Fail("stand-in backends in " + bin.string() + ": " + error.message());
  return {};
}

// A connection that is accepted is served once cupsd's main loop runs; the
// clients wait for it.
Status PrivateSpooler::AwaitReady() {
  bool listening =
      WaitUntil([&] { return !cupsd_->Running() || Connects(server_); }, kStartTimeout, 10ms);
  if (!cupsd_->Running()) return Fail(ExitFailure("cupsd (private)", cupsd_->Wait()));
  if (!listening) return Fail("cupsd does not listen on " + server_ + ": " + log());
  return {};
}

PrivateSpooler::~PrivateSpooler() {
  if (cupsd_) cupsd_->Stop(SIGTERM, kStopGrace);
}

}  // namespace testing_support
