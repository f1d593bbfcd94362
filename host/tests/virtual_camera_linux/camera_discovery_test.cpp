/*
 * Checks how find_labelled_devices picks camera nodes out of a fake sysfs tree: it compares the
 * text of each entry's "name" file with the label and answers with paths under the device root,
 * which may be empty. Every case builds its own temporary tree, so no real camera plays a part.
 */
#include <gtest/gtest.h>

#include "linux_camera_support.hpp"
#include "virtual_camera/linux/camera_discovery.hpp"

namespace mirelvanta {
namespace {

using namespace linux_camera_testing;

// The label must match exactly, including case and surrounding spaces. Order is by number: as text
// "video10" would sort before "video9", but video9 is expected first.
TEST(CameraDiscovery, FindsTheLabelledDevicesInDeviceOrder) {
  struct Entry {
    const char* name;
    const char* label;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {"one match among other cameras",
       {{"video0", "Integrated Camera"}, {"video2", "Mirelvanta Camera"}, {"video10", "OBS Virtual Camera"}},
       {"video2"}},
      {"no video devices at all", {}, {}},
      {"only other labels", {{"video0", "Integrated Camera"}, {"video1", "Dummy video device (0x0000)"}}, {}},
      {"near misses are not the label",
       {{"video0", "mirelvanta camera"}, {"video1", "Mirelvanta Camera 2"}, {"video2", " Mirelvanta Camera"}},
       {}},
      {"two matches, lowest number first (10 after 9)",
       {{"video10", "Mirelvanta Camera"}, {"video9", "Mirelvanta Camera"}},
       {"video9", "video10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    VideoTree tree(dir.path());
    for (const Entry& entry : c.entries) tree.add(entry.name, entry.label);
    std::vector<std::filesystem::path> expected;
    for (const char* name : c.expected) expected.push_back(tree.dev() / name);
    EXPECT_EQ(find_labelled_devices({tree.sysfs(), tree.dev()}, kCameraLabel), expected);
  }
}

// An absent root and an entry without a "name" file both give an empty list instead of an error.
TEST(CameraDiscovery, MissingTreeOrNameFileFindsNothing) {
  TempDir dir;
  EXPECT_TRUE(find_labelled_devices({dir.path() / "absent", dir.path()}, kCameraLabel).empty());
  std::filesystem::create_directories(dir.path() / "sys" / "video0");  // an entry without "name"
  EXPECT_TRUE(find_labelled_devices({dir.path() / "sys", dir.path()}, kCameraLabel).empty());
}

TEST(CameraDiscovery, LabelWithoutTrailingNewlineStillMatches) {
  TempDir dir;
  VideoTree tree(dir.path());
  std::filesystem::create_directories(tree.sysfs() / "video4");
  // Written by hand to leave out the newline that sysfs attributes usually end with.
  std::ofstream(tree.sysfs() / "video4" / "name") << "Mirelvanta Camera";
  EXPECT_EQ(find_labelled_devices({tree.sysfs(), tree.dev()}, kCameraLabel),
            std::vector<std::filesystem::path>{tree.dev() / "video4"});
}

}  // namespace
}  // namespace mirelvanta
