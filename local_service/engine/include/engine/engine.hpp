// The realtime engine: applies the effect named by a prompt to JPEG camera frames, on the CPU.
// One Engine per connection (it keeps tracking state between frames); it is not thread-safe, so
// call it from one thread at a time. The models are loaded once per process and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::engine {

enum class Effect { faceSwap, restyle, tryOn };

enum class ErrorCode {
  unknown_prompt,          // the prompt names no effect
  invalid_image,           // bytes that are not a picture of a supported format
  image_too_large,         // more bytes or pixels than the limits allow
  image_too_small,         // fewer pixels than the limits ask for
  reference_without_face,  // faceSwap needs a face in the reference picture
  model_unavailable,       // the landmark model could not be loaded
  internal,                // a failure inside a library (OpenCV, dlib, TurboJPEG)
};

struct Error {
  ErrorCode code;
  std::string message;
};

// A short stable name per code ("unknown_prompt", ...) for logs and protocol messages.
std::string_view to_string(ErrorCode code);
std::string_view to_string(Effect effect);

// The prompt texts, sent exactly as written by the client.
std::string_view prompt_of(Effect effect);
std::expected<Effect, Error> effect_from_prompt(std::string_view prompt);

struct Limits {
  int max_frame_width = 1920;
  int max_frame_height = 1080;
  int min_frame_side = 16;
  std::size_t max_frame_bytes = 4u << 20;
  std::size_t max_reference_bytes = 10u << 20;
  int max_reference_side = 8192;  // checked before decoding
};

struct Options {
  Limits limits;
  int jpeg_quality = 80;
  // Full detection looks for faces at least this fraction of the frame's shorter side, on a copy
  // scaled so that such a face fills the detector's 80-pixel window, its longer side at most
  // `detect_side` pixels. A face below that size is missed at most positions, and every frame
  // without a tracked face then goes out unchanged: 0.15 of 720 (108 pixels) takes a face at arm's
  // length, and 960 keeps that scale for 1280 x 720 frames.
  double min_face_fraction = 0.15;
  int detect_side = 960;
  // Without a face, full detection runs on every this many frames; the others pass through.
  int search_interval = 2;
  // While a face is tracked by its landmarks, full detection runs again after this many frames.
  int redetect_interval = 15;
};

// The landmark model, shared by every engine of the process. Loading takes about a second.
class Models {
 public:
  // MIRELVANTA_FACE_LANDMARKS, else Debian's libdlib-data file.
  static std::filesystem::path default_landmarks_path();
  static std::expected<std::shared_ptr<const Models>, Error> load(const std::filesystem::path& landmarks);
  static std::expected<std::shared_ptr<const Models>, Error> load_default();

  struct Impl;
  explicit Models(std::unique_ptr<Impl> impl);
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Frame {
  std::vector<std::uint8_t> jpeg;
  int width = 0;
  int height = 0;
  // false when the frame went out unchanged (pass-through, no context, or no face for an
  // effect that needs one): then `jpeg` holds the input bytes.
  bool applied = false;
};

// What the engine did so far, for logs and tests.
struct Stats {
  std::uint64_t frames = 0;           // frames processed (errors not counted)
  std::uint64_t applied = 0;          // frames the effect changed
  std::uint64_t full_detections = 0;  // face detections over the whole (scaled-down) frame
  std::uint64_t region_detections = 0;  // detections around a tracked face
  std::uint64_t tracked = 0;          // frames whose face came from tracking alone
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<const Models> models, Options options = {});
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Sets the effect and its reference picture (JPEG, PNG or WebP bytes). On error the previous
  // context stays in force.
  std::expected<void, Error> set_context(std::string_view prompt, std::span<const std::uint8_t> reference);
  std::expected<void, Error> set_context(Effect effect, std::span<const std::uint8_t> reference);
  void clear_context();
  bool has_context() const;
  Effect effect() const;  // meaningful only with a context

  // Pass-through: frames are checked (header, size limits) and sent back unchanged.
  void set_pass_through(bool on);
  bool pass_through() const;

  // One camera frame (JPEG) in, the processed frame (JPEG, same size) out. Without a context the
  // frame passes through.
  std::expected<Frame, Error> process(std::span<const std::uint8_t> jpeg);

  const Options& options() const;
  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelvanta::engine
