// JPEG frames through TurboJPEG; reference pictures (JPEG, PNG, WebP) sized by their own libraries
// before OpenCV decodes them, so that a small file cannot ask for a huge picture.
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "internal.hpp"

namespace mirelvanta::engine::detail {

// Takes the message by value and moves it, so text built just for the error is not copied again.
Error make_error(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

// Either handle can come back null. Construction still succeeds, and header() and encode() report
// the problem as an internal error at the first call that needs the handle.
JpegCodec::JpegCodec() : decoder_(tjInitDecompress()), encoder_(tjInitCompress()) {}

JpegCodec::~JpegCodec() {
  if (decoder_) tjDestroy(decoder_);
  if (encoder_) tjDestroy(encoder_);
}

// Shared failure path of header() and decode(). The message has to be copied into the Error first,
// because TurboJPEG keeps its text inside the handle that is destroyed next.
Error JpegCodec::fail(const char* what) {
  Error error = make_error(ErrorCode::invalid_image, text(what, tjGetErrorStr2(decoder_)));
  // A decoder stopped by an error or a warning can be left mid-file: the next frame gets a fresh one.
  tjDestroy(decoder_);
  // May yield null; header() checks for that at the next call, so a failed restart becomes an
  // error and not a crash.
  decoder_ = tjInitDecompress();
  return error;
}

// Parses the header without decompressing pixels, so callers can apply their size limits before
// paying for a decode. The decoder handle is checked before the input, so a missing decoder is
// reported as internal even for an empty frame.
std::expected<cv::Size, Error> JpegCodec::header(std::span<const std::uint8_t> jpeg) {
  if (!decoder_) return std::unexpected(make_error(ErrorCode::internal, "TurboJPEG decoder unavailable"));
  if (jpeg.empty()) return std::unexpected(make_error(ErrorCode::invalid_image, "empty frame"));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colourspace) != 0) {
    return std::unexpected(fail("not a JPEG: "));
  }
  return cv::Size(width, height);
}

// Goes through header() first, because the output matrix needs its size before decompression. That
// call also brings the checks for a null decoder and for empty input.
std::expected<void, Error> JpegCodec::decode(std::span<const std::uint8_t> jpeg, cv::Mat& bgr) {
  auto size = header(jpeg);
  if (!size) return std::unexpected(size.error());
  // Mat::create keeps the present allocation when size and type already match, so a stream of
  // equal frames decodes into the same buffer. An earlier picture in `bgr` is overwritten.
  bgr.create(*size, CV_8UC3);
  // Progressive files with thousands of scans are a known way to burn CPU: refuse them. A warning
  // (a truncated file, say) is refused too: the picture would be partly grey.
  if (tjDecompress2(decoder_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), bgr.data, size->width,
                    static_cast<int>(bgr.step), size->height, TJPF_BGR, TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
    return std::unexpected(fail("bad JPEG data: "));
  }
  return {};
}

// Input must be 8-bit BGR: another type makes CV_Assert throw instead of coming back as an error.
// `out` is first grown to the worst-case size for these dimensions and 4:2:0 chroma, then cut to
// the bytes really written, so its old content is lost.
std::expected<void, Error> JpegCodec::encode(const cv::Mat& bgr, int quality, std::vector<std::uint8_t>& out) {
  if (!encoder_) return std::unexpected(make_error(ErrorCode::internal, "TurboJPEG encoder unavailable"));
  CV_Assert(bgr.type() == CV_8UC3);
  const unsigned long bound = tjBufSize(bgr.cols, bgr.rows, TJSAMP_420);
  out.resize(bound);
  unsigned char* buffer = out.data();
  // In and out value: the room available before the call, the length of the JPEG after it.
  unsigned long written = bound;
  // TJFLAG_NOREALLOC: TurboJPEG writes into our buffer, sized for the worst case.
  if (tjCompress2(encoder_, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &buffer, &written,
                  TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return std::unexpected(make_error(ErrorCode::internal, text("JPEG encoding failed: ", tjGetErrorStr2(encoder_))));
  }
  out.resize(written);
  return {};
}

namespace {

// The length test comes first and stops memcmp from reading past the end. For "WEBP" at offset 8,
// at least 12 bytes are needed; anything shorter is simply no match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t offset = 0) {
  return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Uses libpng's simplified API, which reads the header at this stage and no pixels. The structure
// must be zeroed and carry its version before the call.
std::expected<cv::Size, Error> png_size(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    // Copied before png_image_free, while the structure still holds libpng's message.
    std::string message = text("bad PNG: ", image.message);
    png_image_free(&image);
    return std::unexpected(make_error(ErrorCode::invalid_image, std::move(message)));
  }
  // The clamp keeps the conversion from unsigned to int positive. A side cut to 1073741824 is
  // still far above the default limit of 8192, so the caller refuses it all the same.
  const cv::Size size(static_cast<int>(std::min<png_uint_32>(image.width, 1u << 30)),
                      static_cast<int>(std::min<png_uint_32>(image.height, 1u << 30)));
  png_image_free(&image);
  return size;
}

// The first frame of an animated WebP (OpenCV reads still ones only), as BGR.
cv::Mat first_webp_frame(std::span<const std::uint8_t> bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return {};
  options.color_mode = MODE_BGRA;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                             &WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return {};
  std::uint8_t* pixels = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) || !pixels) return {};
  // A view of memory that belongs to the decoder, sized as the whole canvas. Returning it directly
  // would leave the caller with a dangling pointer.
  const cv::Mat bgra(static_cast<int>(info.canvas_height), static_cast<int>(info.canvas_width), CV_8UC4, pixels);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);  // copies out of the decoder's buffer
  return bgr;
}

}  // namespace

// Chooses the parser by the leading bytes, so a file's name or declared type plays no part. Size
// limits are left to the caller.
std::expected<cv::Size, Error> picture_size(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\xFF\xD8")) {
    JpegCodec codec;
    return codec.header(bytes);
  }
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return png_size(bytes);
  // RIFF is a general container, also used for sound, so the form type must match too. It stands
  // at byte 8, after the 4-byte tag and the 4-byte length.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
      return std::unexpected(make_error(ErrorCode::invalid_image, "bad WebP header"));
    }
    return cv::Size(width, height);
  }
  return std::unexpected(make_error(ErrorCode::invalid_image, "not a JPEG, PNG or WebP picture"));
}

// The checks run from cheap to costly: byte count, then the sides from the header, then the full
// decode. The result is BGR with its longer side at most `max_side`; smaller pictures are not
// enlarged.
std::expected<cv::Mat, Error> decode_reference(std::span<const std::uint8_t> bytes, const Limits& limits, int max_side) {
  if (bytes.empty()) return std::unexpected(make_error(ErrorCode::invalid_image, "empty reference picture"));
  if (bytes.size() > limits.max_reference_bytes) {
    return std::unexpected(make_error(
        ErrorCode::image_too_large,
        text("reference picture of ", bytes.size(), " bytes exceeds ", limits.max_reference_bytes, " bytes")));
  }
  auto size = picture_size(bytes);
  if (!size) return std::unexpected(size.error());
  if (size->width > limits.max_reference_side || size->height > limits.max_reference_side) {
    return std::unexpected(make_error(ErrorCode::image_too_large,
                                      text("reference picture of ", size->width, "x", size->height, " exceeds ", limits.max_reference_side, " pixels a side")));
  }
  if (std::min(size->width, size->height) < limits.min_frame_side) {
    return std::unexpected(make_error(ErrorCode::image_too_small,
                                      text("reference picture of ", size->width, "x", size->height, " is too small")));
  }
  cv::Mat picture;
  try {
    // Wraps the input as a one-row matrix without copying. The const_cast is needed because this
    // Mat constructor takes a non-const pointer; imdecode only reads from it.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    picture = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    return std::unexpected(make_error(ErrorCode::invalid_image, text("reference picture unreadable: ", e.what())));
  }
  // imdecode reports most failures with an empty matrix, so a WebP it could not read gets a second
  // try here. Other formats go straight to the error below.
  if (picture.empty() && starts_with(bytes, "RIFF")) picture = first_webp_frame(bytes);
  if (picture.empty()) return std::unexpected(make_error(ErrorCode::invalid_image, "reference picture unreadable"));
  const int longer = std::max(picture.cols, picture.rows);
  if (longer > max_side) {
    // One factor for both sides keeps the proportions: 2048x1536 with a `max_side` of 1024 gives
    // 0.5, so 1024x768.
    const double scale = static_cast<double>(max_side) / longer;
    cv::Mat smaller;
    cv::resize(picture, smaller, cv::Size(), scale, scale, cv::INTER_AREA);
    picture = smaller;
  }
  return picture;
}

}  // namespace mirelvanta::engine::detail
