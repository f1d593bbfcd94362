/*
 * Checks how open_camera_output treats an override path: it tells FIFO from regular file by what
 * stands there, creates nothing, and on reopening insists on the kind given as second argument.
 * Failures come back as backend errors whose full text is compared.
 */
#include <gtest/gtest.h>

#include "linux_camera_support.hpp"
#include "virtual_camera/linux/camera_output.hpp"

namespace mirelvanta {
namespace {

using namespace linux_camera_testing;

// Neither root exists, so a result cannot come from the label search.
CameraOutputConfig override_config(const std::filesystem::path& path) {
  return {{"/nonexistent-sys", "/nonexistent-dev"}, path, std::make_shared<FakeV4l2>()};
}

TEST(CameraOutput, OverrideKindFollowsWhatThePathNames) {
  TempDir dir;
  const auto fifo = dir.path() / "camera.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto file = dir.path() / "frames.yuv";
  std::ofstream{file};

  // A FIFO without a reader is a success with an invalid descriptor; callers must check `fd`
  // before writing.
  auto waiting = open_camera_output(override_config(fifo));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->kind, OutputKind::Fifo);
  EXPECT_FALSE(waiting->fd.valid());  // no reader: nothing to write to yet, and no error

  auto opened = open_camera_output(override_config(file));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, OutputKind::File);
  EXPECT_TRUE(opened->fd.valid());
}

TEST(CameraOutput, AMissingOverridePathIsNeverCreated) {
  TempDir dir;
  // One path lacks just the file, the other its directory too; both must give the same message.
  for (const auto& path : {dir.path() / "frames.yuv", dir.path() / "missing" / "frames.yuv"}) {
    SCOPED_TRACE(path.string());
    auto missing = open_camera_output(override_config(path));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              VirtualCameraError::backend("camera output " + quoted(path) +
                                          ": No such file or directory; MIRELVANTA_CAMERA_DEVICE must name an "
                                          "existing device node, FIFO or regular file; to pipe the frames to "
                                          "another program, create a FIFO first: mkfifo " + quoted(path)));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(camera_output_present(override_config(path)));
  }
}

// A reopening gets the short error without setup advice, since the output existed before.
TEST(CameraOutput, ReopenNeverCreatesOrSwitchesKinds) {
  TempDir dir;
  const auto path = dir.path() / "camera.fifo";
  // The FIFO a running camera wrote to was removed: no regular file takes its place.
  auto missing = open_camera_output(override_config(path), OutputKind::Fifo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            VirtualCameraError::backend("camera output " + quoted(path) + ": No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Something else now stands at the path.
  std::ofstream{path};
  auto switched = open_camera_output(override_config(path), OutputKind::Fifo);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), VirtualCameraError::backend("camera output " + quoted(path) + ": no longer a FIFO"));
  // The refused file must be left as it was, still empty.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The same kind again is fine.
  auto same = open_camera_output(override_config(path), OutputKind::File);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, OutputKind::File);
}

}  // namespace
}  // namespace mirelvanta
