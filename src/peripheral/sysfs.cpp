/*
 * Maps a device event's path into a sysfs tree and reads single-line attributes there.
 */
#include "peripheral/sysfs.hpp"

#include <fstream>

namespace peripheral {

std::filesystem::path SysfsPath(const std::filesystem::path& sysfs, std::string_view devpath) {
  // An absolute right-hand side would replace `sysfs` in operator/, so the leading slash is
  // dropped first.
  return sysfs / std::filesystem::path(devpath).relative_path();
}

std::string SysfsAttribute(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace peripheral
