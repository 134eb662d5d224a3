// What the kernel shows of another process under /proc, for tests that
// catch a program at a given step: which system call a thread of it waits
// in, and which sockets it holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "support/error.hpp"

namespace testing_support {

// Waits until a thread of process `pid` is inside system call `number`
// (SYS_... of <sys/syscall.h>) and returns that thread's id; an error when
// `running` says the process has ended, or when `timeout` passes. Meant for
// a call that blocks: one that returns at once is seen only by chance.
support::Result<pid_t> AwaitThreadInSyscall(pid_t pid, long number,
                                            std::chrono::milliseconds timeout,
                                            const std::function<bool()>& running);

// Whether thread `tid` of process `pid` is inside system call `number` now.
bool ThreadInSyscall(pid_t pid, pid_t tid, long number);

// Whether process `pid` holds (among its file descriptors) a device-event
// netlink socket (NETLINK_KOBJECT_UEVENT) bound to a multicast group.
bool HoldsBoundUeventSocket(pid_t pid);

}  // namespace testing_support
