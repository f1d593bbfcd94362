#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace mirelvanta {

// The label the loopback device is created with (card_label=) and the driver name it reports.
inline constexpr std::string_view kCameraLabel = "Mirelvanta Camera";
inline constexpr std::string_view kLoopbackDriver = "v4l2 loopback";

// Where video4linux devices are listed and where their nodes live; tests point both at a temporary tree.
struct VideoDeviceRoots {
  std::filesystem::path sysfs = "/sys/class/video4linux";
  std::filesystem::path dev = "/dev";
};

// The device nodes (dev root / entry name) of the entries whose sysfs "name" is `label`, lowest device
// number first. A missing or unreadable tree is simply empty.
std::vector<std::filesystem::path> find_labelled_devices(const VideoDeviceRoots& roots, std::string_view label);

}  // namespace mirelvanta
