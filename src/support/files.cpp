#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/io.hpp"

namespace support {
namespace {

std::filesystem::path DirectoryOf(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::filesystem::path& file, int flags, mode_t mode) {
  // O_NONBLOCK only for the open itself: a FIFO would otherwise hold it (or
  // the first read) for ever.
  UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Fail(file.string() + " is a symbolic link; refusing to follow it");
    }
    if (error == ENXIO) return Fail(file.string() + " is not a regular file");
    return SystemError("open " + file.string(), error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return SystemError("stat " + file.string(), errno);
  if (!S_ISREG(info.st_mode)) return Fail(file.string() + " is not a regular file");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return SystemError("fcntl " + file.string(), errno);
  }
  return fd;
}

std::filesystem::path TemporaryOf(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  return DirectoryOf(file) / ((name.starts_with('.') ? "" : ".") + name + ".tmp");
}

Result<UniqueFd> ReplaceFileAtomically(const std::filesystem::path& file, std::string_view content,
                                       mode_t mode) {
  const std::string temp = TemporaryOf(file).string();
  // Whatever holds the name (a killed writer's leftover, a planted link) goes,
  // and the new file is made exclusively, so nothing is written through it.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return SystemError("remove " + temp, errno);
  UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return SystemError("create " + temp, errno);
  auto written = [&]() -> Status {
    // Whatever the umask: these files hold credentials.
    if (::fchmod(fd.get(), mode) != 0) return SystemError("chmod " + temp, errno);
    if (auto all = WriteAll(fd.get(), content, temp); !all) return all;
    if (::fsync(fd.get()) != 0) return SystemError("sync " + temp, errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return SystemError("rename " + temp, errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  // The rename is durable only once the directory entry is on disk.
  UniqueFd dir(::open(DirectoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return fd;
}

}  // namespace support
