// Runs a program where the system log is a socket of its own, for the tests
// of where the program's records go (binary_test.cpp):
//
//   kelbix-in-syslog-namespace DIR PROGRAM ARGS...
//
// In a private mount namespace, /run becomes a fresh tmpfs with a datagram
// socket bound at /run/syslog, which is bound over /dev/log too where that
// exists. PROGRAM runs there with this environment and working directory; its
// standard output, error and exit status are written to DIR/out, DIR/err and
// DIR/status, and what the socket received is printed. Exits 0, 2 for a bad
// command line, or 10 to 14 when the namespace could not be made. Needs root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "testing/environment.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kelbix-in-syslog-namespace DIR PROGRAM ARGS...\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return 12;
  support::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/syslog");
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 13;
  if (std::filesystem::exists("/dev/log") &&
      ::mount("/run/syslog", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
    return 14;
  }
  const auto result = testing_support::RunProcess({.program = argv[2],
                                                   .args = {argv + 3, argv + argc},
                                                   .env = testing_support::CurrentEnvironment()});
  testing_support::WriteFile(dir / "out", result.out);
  testing_support::WriteFile(dir / "err", result.err);
  testing_support::WriteFile(dir / "status", std::to_string(result.exit_status));
  char buf[8192];
  for (ssize_t n; (n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
  }
  return 0;
}
