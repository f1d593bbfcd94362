// mirelvanta-ring: looks into the virtual camera's frame ring and drives it from outside the host.
// Exit codes: 0 success; 1 the ring or a file could not be used (missing, too short, no frame, I/O);
// 2 the command line or the input's size was wrong.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "frame_ring/layout.hpp"
#include "frame_ring/ring_log.hpp"
#include "frame_ring/ring_path.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "ring_info.hpp"
#include "test_pattern.hpp"
#include "virtual_camera/convert.hpp"

namespace mirelvanta::ring_tool {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: mirelvanta-ring COMMAND [OPTIONS]\n"
    "\n"
    "Looks into the virtual camera's frame ring file and drives it without the host.\n"
    "\n"
    "Commands:\n"
    "  info      print the ring's header and slots as JSON\n"
    "  read      write the newest complete frame to a file\n"
    "  publish   publish a file or a moving test pattern into the ring\n"
    "  convert   convert an RGBA picture to NV12\n"
    "\n"
    "Run 'mirelvanta-ring COMMAND --help' for a command's options.\n"
    "Exit codes: 0 success, 1 the ring or a file could not be used, 2 wrong command line or input size.\n";

// Shared tail of the usage texts of info, read and publish; convert touches no ring and leaves it
// out.
constexpr const char* kRingOption =
    "  --ring PATH   the ring file (default: MIRELVANTA_VCAM_RING, else\n"
    "                <LOCALAPPDATA, XDG_RUNTIME_DIR or the temporary directory>/Mirelvanta/vcam-ring.bin)\n";

int fail(int code, const std::string& message) {
  std::cerr << "mirelvanta-ring: " << message << "\n";
  return code;
}

// For mistakes in the command line itself: the message comes first, then the usage of the command
// concerned, both on stderr so that stdout holds results only.
int usage_error(const std::string& message, const std::string& usage) {
  std::cerr << "mirelvanta-ring: " << message << "\n" << usage;
  return kUsage;
}

// An explicit --ring wins; the default is resolved only without it.
std::filesystem::path ring_path(const Arguments& arguments) {
  if (auto ring = arguments.option("ring")) return std::filesystem::path{*ring};
  return resolve_ring_path();
}

// Opens the file at its end so that tellg gives the size, then reads that many bytes from the
// start. An empty file gives an empty vector, which is no error here; the callers compare the size
// with what they need.
std::expected<std::vector<std::uint8_t>, std::string> read_input(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected("cannot read " + path.string());
  const auto size = in.tellg();
  if (size < 0) return std::unexpected("cannot read " + path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A file that became shorter since its size was taken ends the read early, which sets the fail
  // state and is reported instead of returning a half-filled buffer.
  if (!in) return std::unexpected("cannot read " + path.string());
  return bytes;
}

// The whole output appears at once or not at all: written beside the target, then renamed over it.
std::expected<void, std::string> write_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto temporary = path;
  // Extends the whole name, so "out.bin" is written as "out.bin.tmp" in the same directory, where
  // a rename can put it in the target's place.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffered bytes, so a disk that fills up only at the last
    // flush is noticed too. A failed open also ends up here, because writing to a failed stream
    // does nothing but keep its state.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return std::unexpected("cannot write " + path.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // The clean-up has its own error code, so the message below still tells why the rename failed.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("cannot write " + path.string() + ": " + error.message());
  }
  return {};
}

// The other subcommands open in the same order: a parse error comes first, then help, and only
// then missing or surplus words. So "info --help extra" prints the help and succeeds.
int info_command(std::span<const std::string> words) {
  const std::string usage =
      std::string{"Usage: mirelvanta-ring info [--ring PATH]\n"
                  "Prints the ring's header and its three slots as one JSON object.\n"} +
      kRingOption;
  auto arguments = parse_arguments(words, {"ring"});
  if (!arguments) return usage_error(arguments.error(), usage);
  // The comma operator prints the usage and then yields kOk as the return value.
  if (arguments->help) return std::cout << usage, kOk;
  if (!arguments->positional.empty()) return usage_error("info takes no file", usage);

  auto description = describe_ring(ring_path(*arguments));
  if (!description) return fail(kFailed, description.error());
  std::cout << *description;
  return kOk;
}

// Lets RingReader copy the newest complete frame into a buffer, then puts that buffer in place as
// OUT. A missing ring and a stopped one give the same message, since either way read_latest
// returns nothing.
int read_command(std::span<const std::string> words) {
  const std::string usage =
      std::string{"Usage: mirelvanta-ring read [--ring PATH] OUT\n"
                  "Writes the newest complete 1280x720 NV12 frame (1382400 bytes) to OUT, read the way the\n"
                  "camera reads it. Exit 1, writing nothing, when the ring holds no complete frame.\n"} +
      kRingOption;
  auto arguments = parse_arguments(words, {"ring"});
  if (!arguments) return usage_error(arguments.error(), usage);
  if (arguments->help) return std::cout << usage, kOk;
  if (arguments->positional.size() != 1) return usage_error("read needs exactly one output file", usage);

  const auto path = ring_path(*arguments);
  RingReader reader(path);
  std::vector<std::uint8_t> frame(ring_layout::kFrameBytes);
  const auto info = reader.read_latest(frame, kCameraFormat.width, kCameraFormat.height);
  if (!info) return fail(kFailed, "no complete 1280x720 frame in " + path.string());
  // The JSON line is printed only after the file is in place, so a consumer that sees it can open
  // OUT.
  if (auto written = write_output(arguments->positional[0], frame); !written) return fail(kFailed, written.error());
  std::cout << "{ \"timestamp_ns\": " << info->timestamp_ns << ", \"width\": " << info->width
            << ", \"height\": " << info->height << " }\n";
  return kOk;
}

// The only state shared with the signal handler. The handler does nothing but set it; the publish
// loop reads it between frames and then stops the ring in normal code.
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Validates the options and the input, starts the ring, then publishes one frame per tick until
// the count is reached or a signal arrives. Once the ring has started, each return from this
// function calls stop first, so that readers don't go on finding a last frame from a publisher
// that has gone.
int publish_command(std::span<const std::string> words) {
  const std::string usage =
      std::string{"Usage: mirelvanta-ring publish [--ring PATH] [--count N] [--fps F] [IN]\n"
                  "Starts the ring, publishes IN (1382400 NV12 bytes) or a moving test pattern N times at F\n"
                  "frames per second, then stops the ring (readers then find no frame).\n"
                  "  --count N     frames to publish (default 300; 0: until interrupted)\n"
                  "  --fps F       frames per second, 1 to 1000 (default 30)\n"} +
      kRingOption;
  auto arguments = parse_arguments(words, {"ring", "count", "fps"});
  if (!arguments) return usage_error(arguments.error(), usage);
  if (arguments->help) return std::cout << usage, kOk;
  if (arguments->positional.size() > 1) return usage_error("publish takes at most one input file", usage);
  // The default takes the same path through parse_unsigned as a given value. Zero is allowed here
  // because it means no limit.
  const auto count = parse_unsigned(arguments->option("count").value_or("300"), 0, UINT64_MAX);
  if (!count) return usage_error("--count must be a whole number", usage);
  const auto fps = parse_unsigned(arguments->option("fps").value_or("30"), 1, 1000);
  if (!fps) return usage_error("--fps must be a whole number from 1 to 1000", usage);

  // Everything is checked before the ring is started, so that bad input never blanks a running ring.
  std::shared_ptr<const std::vector<std::uint8_t>> fixed;
  if (!arguments->positional.empty()) {
    auto input = read_input(arguments->positional[0]);
    if (!input) return fail(kFailed, input.error());
    if (input->size() != ring_layout::kFrameBytes) {
      // A wrong input size counts as exit code 2, but goes through fail because the usage text
      // would not help.
      return fail(kUsage, "expected " + std::to_string(ring_layout::kFrameBytes) + " bytes, got " +
                              std::to_string(input->size()));
    }
    // Held by shared pointer so that each tick hands over a reference and not another copy of the
    // 1382400 bytes.
    fixed = std::make_shared<const std::vector<std::uint8_t>>(std::move(*input));
  }

  // Set before the writer starts, so that what it logs while starting goes to stderr and stdout
  // keeps only the final count.
  set_ring_info_log([](std::string_view message) { std::cerr << message << "\n"; });
  const auto path = ring_path(*arguments);
  RingWriter writer(path);
  // The ring is started with kCameraFormat whatever --fps says. That option only paces the loop
  // below, so with --fps 1000 the ring still announces 30 fps.
  if (auto started = writer.start(kCameraFormat); !started) return fail(kFailed, started.error().message);

  // Installed once the ring is running: from here on an interrupt ends the loop and leads to stop,
  // while before this point the signals keep their former action.
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  using Clock = std::chrono::steady_clock;
  // The range check on fps rules out a division by zero. The division rounds down: 30 frames per
  // second give 33333333 ns.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / *fps);
  const auto begin = Clock::now();
  std::vector<std::uint8_t> rgba(std::size_t{kCameraFormat.width} * kCameraFormat.height * 4);
  // The writer drops its reference when publish returns, so one pattern buffer serves every frame.
  const auto pattern = std::make_shared<std::vector<std::uint8_t>>(ring_layout::kFrameBytes);
  std::uint64_t published = 0;
  // published is at once the count so far, the number of the next frame and its place in the
  // schedule. It grows only after a successful publish, so the final message counts just the
  // frames that went out.
  for (; (*count == 0 || published < *count) && !g_interrupted.load(); ++published) {
    // Each due time is reckoned from begin, not from the previous frame, so delays don't add up:
    // frame 90 at 30 fps is due 2999999970 ns after begin however late frame 89 was. A loop that
    // has fallen behind doesn't sleep until it has caught up. A signal during the wait still lets
    // this frame go out.
    std::this_thread::sleep_until(begin + interval * published);
    // Copies the pointer, not the frame. It is null when no input file was given, which selects
    // the test pattern.
    auto bytes = fixed;
    if (!bytes) {
      draw_test_pattern(rgba, kCameraFormat.width, kCameraFormat.height, published);
      if (auto converted = rgba_to_nv12(rgba, kCameraFormat.width, kCameraFormat.height, *pattern); !converted) {
        writer.stop();
        return fail(kFailed, converted.error().message);
      }
      bytes = pattern;
    }
    // Nanoseconds since begin on the steady clock, so timestamps start near zero and never run
    // backwards when the system time is changed.
    const auto timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    // Only the local reference is moved away; fixed and pattern keep theirs for the next round.
    if (auto sent = writer.publish(RingFrame{std::move(bytes), static_cast<std::uint64_t>(timestamp), kCameraFormat});
        !sent) {
      writer.stop();
      return fail(kFailed, sent.error().message);
    }
  }
  writer.stop();
  std::cout << "published " << published << " frames to " << path.string() << "\n";
  return kOk;
}

// Converts one picture without any ring. Zero and odd dimensions pass the number checks on purpose
// and are refused by rgba_to_nv12, whose message is then shown with exit code 2.
int convert_command(std::span<const std::string> words) {
  const std::string usage =
      "Usage: mirelvanta-ring convert --width W --height H IN OUT\n"
      "Converts the RGBA picture IN (W x H x 4 bytes) to NV12 and writes it to OUT (W x H x 3 / 2 bytes).\n"
      "Exit 2 with the conversion's message when the sizes are wrong.\n";
  auto arguments = parse_arguments(words, {"width", "height"});
  if (!arguments) return usage_error(arguments.error(), usage);
  if (arguments->help) return std::cout << usage, kOk;
  const auto width_text = arguments->option("width"), height_text = arguments->option("height");
  if (!width_text || !height_text) return usage_error("convert needs --width and --height", usage);
  // The upper bound makes the casts to 32 bits below lossless.
  const auto width = parse_unsigned(*width_text, 0, UINT32_MAX), height = parse_unsigned(*height_text, 0, UINT32_MAX);
  if (!width || !height) return usage_error("--width and --height must be whole numbers", usage);
  if (arguments->positional.size() != 2) return usage_error("convert needs an input and an output file", usage);

  auto rgba = read_input(arguments->positional[0]);
  if (!rgba) return fail(kFailed, rgba.error());
  // The output is sized only once the input matches, so that absurd sizes allocate nothing.
  std::vector<std::uint8_t> nv12;
  std::uint64_t pixels = 0, rgba_bytes = 0;
  // For 2 x 2 this gives 4 pixels, 16 RGBA bytes and 6 output bytes. For 65536 x 65536 it gives
  // 17179869184 bytes, which a small file doesn't match, so nv12 stays empty. The overflow checks
  // keep a wrapped product from matching the input by chance.
  if (!__builtin_mul_overflow(*width, *height, &pixels) && !__builtin_mul_overflow(pixels, 4, &rgba_bytes) &&
      rgba_bytes == rgba->size()) {
    nv12.resize(static_cast<std::size_t>(pixels * 3 / 2));
  }
  // Called even when the sizes don't match, so that the conversion itself words the error.
  auto converted = rgba_to_nv12(*rgba, static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), nv12);
  if (!converted) return fail(kUsage, converted.error().message);
  if (auto written = write_output(arguments->positional[1], nv12); !written) return fail(kFailed, written.error());
  return kOk;
}

// Picks the handler by exact name and passes it the words after the command. Those are a view into
// words, which outlives the call.
int run(const std::vector<std::string>& words) {
  if (words.empty()) {
    // With no command at all the usage is an error and goes to stderr; when asked for below, it
    // goes to stdout with exit code 0.
    std::cerr << kUsageText;
    return kUsage;
  }
  const std::string& command = words[0];
  const std::span<const std::string> rest{words.begin() + 1, words.end()};
  if (command == "--help" || command == "-h" || command == "help") return std::cout << kUsageText, kOk;
  const std::pair<const char*, int (*)(std::span<const std::string>)> commands[] = {
      {"info", info_command}, {"read", read_command}, {"publish", publish_command}, {"convert", convert_command}};
  for (const auto& [name, handler] : commands) {
    if (command == name) return handler(rest);
  }
  return usage_error("unknown command '" + command + "'", kUsageText);
}

}  // namespace
}  // namespace mirelvanta::ring_tool

int main(int argc, char** argv) {
  try {
    return mirelvanta::ring_tool::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "mirelvanta-ring: " << error.what() << "\n";
    return 1;
  }
}
