#pragma once

// A PipeWire camera that shows a face, for end-to-end tests: scripts/face-camera.sh starts a private
// PipeWire daemon and WirePlumber (inside the caller's D-Bus session) and a GStreamer producer that
// publishes a "Video/Source" node. A FaceCamera starts it on construction and stops it on
// destruction; `environment()` is what a consumer (AppProcess's extra_env, gst-launch) needs to reach
// that daemon.
//
//   if (auto missing = FaceCamera::unavailable()) GTEST_SKIP() << *missing;
//   FaceCamera camera;
//   ASSERT_TRUE(camera.running()) << camera.error();
//   auto env = camera.environment();
//   env["MIRELVANTA_TEST_REAL_CAMERAS"] = "1";  // the page sees real cameras, not WebKit's mock
//   AppProcess app(home, script, {}, env);

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mirelvanta::e2e {

class FaceCamera {
 public:
  struct Options {
    // A picture (made into a short clip where it moves a little) or a folder of 1280x720 frames
    // 00000.png, 00001.png, ...; empty: the astronaut portrait from scripts/sample-images.sh.
    std::filesystem::path source;
    // The node's description, which pages show as the camera's label.
    std::string name = "FaceCam";
  };

  // Why the face camera cannot run on this machine (a missing program or plug-in), or nothing.
  static std::optional<std::string> unavailable();

  FaceCamera();
  explicit FaceCamera(Options options);
  ~FaceCamera();
  FaceCamera(const FaceCamera&) = delete;
  FaceCamera& operator=(const FaceCamera&) = delete;

  // Whether start succeeded; otherwise `error()` has the script's output.
  bool running() const { return running_; }
  const std::string& error() const { return error_; }

  // XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR of the private daemon (from the script's env file).
  const std::map<std::string, std::string>& environment() const { return environment_; }
  const std::string& name() const { return options_.name; }
  // Where the daemons' and the producer's logs are (pipewire.log, wireplumber.log, producer.log).
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // The folder of the frames the camera loops over (00000.png, ...).
  std::filesystem::path frames_dir() const;

  // Stops the producer, WirePlumber and PipeWire (also done by the destructor); answers false with
  // `error()` set when the script failed.
  bool stop();

 private:
  Options options_;
  std::filesystem::path state_dir_;
  std::map<std::string, std::string> environment_;
  std::string error_;
  bool running_ = false;
};

// The camera a test's page gets: the face camera where it can run, otherwise WebKit's mock camera.
// `env` goes to the AppProcess; `kind` is "face" or "mock".
struct PageCamera {
  PageCamera();
  std::unique_ptr<FaceCamera> face;
  std::map<std::string, std::string> env;
  std::string kind = "mock";
};

}  // namespace mirelvanta::e2e
