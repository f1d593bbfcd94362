/*
 * Builds a connected source and stream on the fake media layer, with a private ring path, and
 * offers the helpers that tests use to start them, read their events and compare pictures. A test
 * drives the source or stream, then drains the fake event queues to see what was announced.
 * Construction throws on any failed step, so a test body runs only with a complete pair.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/source_core.hpp"
#include "core/stream_core.hpp"
#include "fake_media.hpp"
#include "frame_ring/ring_writer.hpp"

namespace mirelvanta::vcam::testing {

using Stream = StreamCore<fake::Media>;
using Source = SourceCore<fake::Media>;

// A private directory for one test's ring file, removed afterwards.
struct TempDir {
  TempDir() {
    std::random_device seed;
    path = std::filesystem::temp_directory_path() / ("mirelvanta-vcam-test-" + std::to_string(seed()) + "-" +
                                                     std::to_string(seed()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// One source with its stream over the substitute layer, wired the way the DLL wires them.
struct Rig {
  // The order matters: the source is built around an existing stream, and the link back from
  // stream to source can be set only once both exist.
  explicit Rig(std::filesystem::path ring) : ring_path(std::move(ring)) {
    auto lifecycle = std::make_shared<LifecycleLock>();
    if (Stream::create(media, descriptor, lifecycle, ring_path, stream).failed()) throw std::runtime_error("stream");
    fake::Media::EventQueue queue;
    if (media.create_event_queue(queue).failed()) throw std::runtime_error("queue");
    source = std::make_unique<Source>(media, queue, stream, stream_object);
    if (stream->set_source(source_object).failed()) throw std::runtime_error("source");
  }

  // The callback stands for the check a start must pass; this one accepts, and a test of refusal
  // calls source->start with its own.
  Status start() {
    return source->start([] { return Status{hresult::kOk}; });
  }
  // Draining removes the events, so a test can call this and drop the result to ignore what
  // happened so far.
  std::vector<fake::Event> stream_events() { return stream->queue()->drain(); }
  std::vector<fake::Event> source_events() { return source->queue()->drain(); }
  // The rig keeps a reference because tests pass the token on as a raw pointer.
  std::shared_ptr<fake::Object> token(const std::string& name) {
    tokens.push_back(std::make_shared<fake::Object>(name));
    return tokens.back();
  }

  // Members are destroyed in reverse order, so the source goes first, then the stream, and the
  // media layer outlives both.
  fake::Media media;
  std::filesystem::path ring_path;
  std::shared_ptr<fake::Object> descriptor = std::make_shared<fake::Object>("descriptor");
  std::shared_ptr<fake::Object> stream_object = std::make_shared<fake::Object>("stream");
  std::shared_ptr<fake::Object> source_object = std::make_shared<fake::Object>("source");
  std::shared_ptr<Stream> stream;
  std::unique_ptr<Source> source;
  std::vector<std::shared_ptr<fake::Object>> tokens;
};

// A frame whose bytes depend on `seed`, so that a copy can be told from any other picture.
inline std::shared_ptr<const std::vector<std::uint8_t>> patterned_frame(std::uint32_t seed) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kFrameBytes);
  // Seed 1 starts with the bytes 0 and 4 (7 >> 3, 38 >> 3), seed 2 with 1 and 5, so neighbouring
  // seeds already differ in the first byte.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) >> 3);
  return bytes;
}

// Black in video range is luma 16 with neutral chroma 0x80; a buffer of zeros would not pass.
inline bool is_black(const fake::Sample& sample) {
  if (sample.buffers.size() != 1) return false;
  const auto& buffer = *sample.buffers[0];
  if (buffer.current_length != kFrameBytes) return false;
  for (std::uint32_t i = 0; i < kLumaBytes; ++i)
    if (buffer.bytes[i] != 16) return false;
  for (std::uint32_t i = kLumaBytes; i < kFrameBytes; ++i)
    if (buffer.bytes[i] != 0x80) return false;
  return true;
}

// The lengths are compared first, so std::equal cannot read past the current length of the buffer.
inline bool holds(const fake::Sample& sample, const std::vector<std::uint8_t>& frame) {
  return sample.buffers.size() == 1 && sample.buffers[0]->current_length == frame.size() &&
         std::equal(frame.begin(), frame.end(), sample.buffers[0]->bytes.get());
}

}  // namespace mirelvanta::vcam::testing
