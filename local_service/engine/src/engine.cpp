/*
 * Turns a prompt and a reference picture into a prepared context, then runs camera frames through
 * it: check, decode, effect, encode. The context is a variant, and the alternative it holds
 * decides which effect process() applies. Codec, face tracker, restyler, decoded frame and
 * counters live in Impl and carry over from one frame to the next. Setting or clearing a context
 * therefore also resets the tracker and the restyler, so the next effect does not start from the
 * old one's state. When no effect changes a frame, the caller gets its own bytes back.
 */
#include <variant>

#include "internal.hpp"

namespace mirelvanta::engine {

using detail::make_error;

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown_prompt: return "unknown_prompt";
    case ErrorCode::invalid_image: return "invalid_image";
    case ErrorCode::image_too_large: return "image_too_large";
    case ErrorCode::image_too_small: return "image_too_small";
    case ErrorCode::reference_without_face: return "reference_without_face";
    case ErrorCode::model_unavailable: return "model_unavailable";
    case ErrorCode::internal: return "internal";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new code lacks a name.
  return "internal";
}

std::string_view to_string(Effect effect) {
  switch (effect) {
    case Effect::faceSwap: return "faceSwap";
    case Effect::restyle: return "restyle";
    case Effect::tryOn: return "tryOn";
  }
  return "faceSwap";
}

std::string_view prompt_of(Effect effect) {
  switch (effect) {
    case Effect::faceSwap: return "视频中角色替换成参考图中角色";
    case Effect::restyle: return "视频风格变为参考图指定的风格";
    case Effect::tryOn: return "视频中人物衣服替换成参考图中衣服";
  }
  return {};
}

// Compares whole strings byte for byte, so an extra space or other punctuation gives
// unknown_prompt. The texts come from prompt_of(), and a new effect must be added to this list as
// well to be found.
std::expected<Effect, Error> effect_from_prompt(std::string_view prompt) {
  for (const Effect effect : {Effect::faceSwap, Effect::restyle, Effect::tryOn}) {
    if (prompt == prompt_of(effect)) return effect;
  }
  return std::unexpected(make_error(ErrorCode::unknown_prompt, "the prompt names no known effect"));
}

namespace {
// Reference pictures are scaled down to this longer side: plenty for a face or a colour.
constexpr int kReferenceSide = 1024;
}  // namespace

// Member order matters: members are initialised as declared, and the tracker is built from
// `models` and `options`, which must therefore come before it.
struct Engine::Impl {
  std::shared_ptr<const Models> models;
  Options options;
  detail::JpegCodec codec;
  detail::FaceTracker tracker;
  detail::Restyler restyler;
  bool pass_through = false;
  Effect effect = Effect::faceSwap;
  // monostate stands for no context. process() goes by the alternative held here, not by `effect`.
  std::variant<std::monostate, detail::FaceSwapContext, detail::RestyleContext, detail::TryOnContext> context;
  // The decoded frame, which the effects change in place. Kept as a member so that frames of equal
  // size reuse its memory.
  cv::Mat frame;
  Stats stats;

  // `tracker` is given the member `models`, since the parameter `m` has already been moved from.
  Impl(std::shared_ptr<const Models> m, Options o)
      : models(std::move(m)), options(o), tracker(models, options) {}

  // Applies to pass-through frames too. The byte limit is tested before the header is parsed, and
  // width and height have separate limits: with the defaults 1920x1080 passes, but an upright
  // 1080x1920 is refused for its height. The minimum looks at the shorter side, so 640x12 fails
  // against 16.
  std::expected<cv::Size, Error> check(std::span<const std::uint8_t> jpeg) {
    const auto& limits = options.limits;
    if (jpeg.size() > limits.max_frame_bytes) {
      return std::unexpected(make_error(ErrorCode::image_too_large,
                                        detail::text("frame of ", jpeg.size(), " bytes exceeds ", limits.max_frame_bytes, " bytes")));
    }
    auto size = codec.header(jpeg);
    if (!size) return size;
    if (size->width > limits.max_frame_width || size->height > limits.max_frame_height) {
      return std::unexpected(make_error(ErrorCode::image_too_large,
                                        detail::text("frame of ", size->width, "x", size->height, " exceeds ", limits.max_frame_width, "x", limits.max_frame_height)));
    }
    if (std::min(size->width, size->height) < limits.min_frame_side) {
      return std::unexpected(make_error(ErrorCode::image_too_small, detail::text("frame of ", size->width, "x", size->height, " is smaller than ", limits.min_frame_side, " pixels a side")));
    }
    return size;
  }

  // Copies the input, because the span is only a view of the caller's memory while the Frame owns
  // its bytes.
  Frame unchanged(std::span<const std::uint8_t> jpeg, cv::Size size) const {
    return Frame{std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), size.width, size.height, false};
  }
};

Engine::Engine(std::shared_ptr<const Models> models, Options options)
    : impl_(std::make_unique<Impl>(std::move(models), options)) {}
// Defined here and not in the header, because unique_ptr needs the complete Impl to destroy it. A
// moved-from Engine has no Impl and may only be destroyed or assigned to.
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

const Options& Engine::options() const { return impl_->options; }

// Joins two sources: frames and applied are counted by process(), the other three by the tracker.
Stats Engine::stats() const {
  Stats out = impl_->stats;
  const auto& faces = impl_->tracker.stats();
  out.full_detections = static_cast<std::uint64_t>(faces.full_detections);
  out.region_detections = static_cast<std::uint64_t>(faces.region_detections);
  out.tracked = static_cast<std::uint64_t>(faces.tracked);
  return out;
}
void Engine::set_pass_through(bool on) { impl_->pass_through = on; }
bool Engine::pass_through() const { return impl_->pass_through; }
bool Engine::has_context() const { return !std::holds_alternative<std::monostate>(impl_->context); }
Effect Engine::effect() const { return impl_->effect; }

// Leaves the pass-through switch and `effect` as they were, so effect() still names the last one
// set.
void Engine::clear_context() {
  impl_->context = std::monostate{};
  impl_->tracker.reset();
  impl_->restyler.reset();
}

std::expected<void, Error> Engine::set_context(std::string_view prompt, std::span<const std::uint8_t> reference) {
  auto effect = effect_from_prompt(prompt);
  if (!effect) return std::unexpected(effect.error());
  return set_context(*effect, reference);
}

// The new context is built completely before it is assigned, so an error return or an exception on
// the way keeps the old one in force.
std::expected<void, Error> Engine::set_context(Effect effect, std::span<const std::uint8_t> reference) {
  auto& m = *impl_;
  try {
    auto picture = detail::decode_reference(reference, m.options.limits, kReferenceSide);
    if (!picture) return std::unexpected(picture.error());
    switch (effect) {
      case Effect::faceSwap: {
        // The engine's own tracker searches the still picture, so faceSwap needs no second
        // detector.
        auto context = detail::make_face_swap(std::move(*picture), m.tracker);
        if (!context) return std::unexpected(context.error());
        m.context = std::move(*context);
        break;
      }
      case Effect::restyle: m.context = detail::make_restyle(*picture); break;
      case Effect::tryOn: m.context = detail::make_try_on(*picture); break;
    }
  } catch (const std::exception& e) {
    return std::unexpected(make_error(ErrorCode::internal, detail::text("setting the context failed: ", e.what())));
  }
  // Reached only on success: `effect` changes together with the context, and tracking starts
  // afresh for the next camera frame.
  m.effect = effect;
  m.tracker.reset();
  m.restyler.reset();
  return {};
}

std::expected<Frame, Error> Engine::process(std::span<const std::uint8_t> jpeg) {
  auto& m = *impl_;
  auto size = m.check(jpeg);
  if (!size) return std::unexpected(size.error());
  ++m.stats.frames;
  // Leaves before the decode, so these frames cost little more than a header parse and a copy.
  if (m.pass_through || !has_context()) return m.unchanged(jpeg, *size);

  if (auto decoded = m.codec.decode(jpeg, m.frame); !decoded) return std::unexpected(decoded.error());
  try {
    bool applied = false;
    if (const auto* swap = std::get_if<detail::FaceSwapContext>(&m.context)) {
      if (const auto face = m.tracker.next(m.frame)) {
        detail::apply_face_swap(*swap, *face, m.frame);
        applied = true;
      }
    } else if (const auto* style = std::get_if<detail::RestyleContext>(&m.context)) {
      // Restyling works on the whole picture, so it needs no face and skips the tracker.
      m.restyler.apply(*style, m.frame);
      applied = true;
    } else if (const auto* garment = std::get_if<detail::TryOnContext>(&m.context)) {
      // A face alone is not enough here: apply_try_on() reports whether it changed the frame, and
      // false sends the original out.
      if (const auto face = m.tracker.next(m.frame)) applied = detail::apply_try_on(*garment, *face, m.frame);
    }
    // Returning the input bytes spares an untouched frame the quality loss of a second JPEG
    // compression.
    if (!applied) return m.unchanged(jpeg, *size);
  } catch (const std::exception& e) {
    return std::unexpected(make_error(ErrorCode::internal, detail::text("processing failed: ", e.what())));
  }

  Frame out{{}, size->width, size->height, true};
  if (auto encoded = m.codec.encode(m.frame, m.options.jpeg_quality, out.jpeg); !encoded) {
    return std::unexpected(encoded.error());
  }
  // Counted after the encode, so a frame that failed there does not appear as applied.
  ++m.stats.applied;
  return out;
}

}  // namespace mirelvanta::engine
