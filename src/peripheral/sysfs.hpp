// Reading sysfs as device events name it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace peripheral {

// The directory of a device event's DEVPATH ("/devices/...") under `sysfs`.
std::filesystem::path SysfsPath(const std::filesystem::path& sysfs, std::string_view devpath);

// The first line of a sysfs attribute, or "" when there is none.
std::string SysfsAttribute(const std::filesystem::path& path);

}  // namespace peripheral
