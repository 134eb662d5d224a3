#include "testing/proc_probe.hpp"

#include <linux/netlink.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/process.hpp"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

fs::path ProcDir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The inodes of the sockets among the process's file descriptors, which
// readlink shows as "socket:[<inode>]".
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(ProcDir(pid) / "fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

}  // namespace

bool ThreadInSyscall(pid_t pid, pid_t tid, long number) {
  // The number first, then the arguments; "running" or -1 when the thread
  // is not in a system call.
  std::ifstream syscall(ProcDir(pid) / "task" / std::to_string(tid) / "syscall");
  long current = -1;
  return static_cast<bool>(syscall >> current) && current == number;
}

support::Result<pid_t> AwaitThreadInSyscall(pid_t pid, long number,
                                            std::chrono::milliseconds timeout,
                                            const std::function<bool()>& running) {
  pid_t found = 0;
  bool ended = false;
  const bool seen = WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& task : fs::directory_iterator(ProcDir(pid) / "task", error)) {
          const pid_t tid = std::stoi(task.path().filename().string());
          if (ThreadInSyscall(pid, tid, number)) {
            found = tid;
            return true;
          }
        }
        ended = !running();
        return ended;
      },
      timeout, std::chrono::milliseconds(5));
  const std::string what = "process " + std::to_string(pid) + " in system call " +
                           std::to_string(number);
  if (ended) return support::Fail(what + ": it ended first");
  if (!seen) {
    return support::Fail(what + ": not seen within " + std::to_string(timeout.count()) + " ms");
  }
  return found;
}

bool HoldsBoundUeventSocket(pid_t pid) {
  const auto held = SocketInodes(pid);
  // Columns: sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode; the
  // group mask in hex. The table is the network namespace's: the inode
  // tells the process's own.
  std::ifstream table(ProcDir(pid) / "net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string socket, groups, rmem, wmem, dump, locks, drops;
    int protocol = -1;
    long port = 0;
    unsigned long inode = 0;
    if (!(fields >> socket >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >>
          drops >> inode)) {
      continue;
    }
    if (protocol == NETLINK_KOBJECT_UEVENT && std::stoul(groups, nullptr, 16) != 0 &&
        held.contains(inode)) {
      return true;
    }
  }
  return false;
}

}  // namespace testing_support
