/*
 * Binds the stream and source cores to the real platform. StreamCore and SourceCore take MfMedia
 * as their Media parameter, use its aliases for what they store and call its operations in
 * sequence, stopping at most failures because each step needs the object the last one made.
 * Objects kept between calls are held as agile references and resolved just before use, since COM
 * calls may arrive in different apartments.
 */
#pragma once

// The Media Foundation operations the stream and source cores are written against, done for real.

#include <cstdint>

#include "com/com_support.hpp"
#include "core/status.hpp"

namespace mirelvanta::vcam {

struct MfMedia {
  using EventQueue = ComPtr<IMFMediaEventQueue>;
  using DescriptorPtr = IMFStreamDescriptor*;
  using DescriptorRef = ComPtr<IAgileReference>;
  using DescriptorOut = IMFStreamDescriptor**;
  using SourceRef = ComPtr<IAgileReference>;
  using SourceOut = IMFMediaSource**;
  using StreamRef = ComPtr<IAgileReference>;
  using StreamUnknown = ComPtr<IUnknown>;
  using TokenPtr = IUnknown*;
  using Token = ComPtr<IUnknown>;
  using TokenRef = ComPtr<IAgileReference>;
  using Buffer = ComPtr<IMFMediaBuffer>;
  using Sample = ComPtr<IMFSample>;

  // Borrows without adding a reference, so the Token must outlive the pointer. An empty Token
  // gives null, and deliver_sample then skips set_token.
  static TokenPtr pointer(const Token& token) { return token.get(); }

  Status create_event_queue(EventQueue& out);
  Status shutdown_queue(EventQueue& queue);
  Status make_descriptor_ref(DescriptorPtr descriptor, DescriptorRef& out);
  Status resolve_descriptor(DescriptorRef& reference, DescriptorOut out);
  Status resolve_source(SourceRef& reference, SourceOut out);
  Status resolve_stream(StreamRef& reference, StreamUnknown& out);
  Status make_token_ref(TokenPtr token, TokenRef& out);
  Status resolve_token(TokenRef& reference, Token& out);
  std::int64_t system_time();
  Status create_buffer(std::uint32_t size, Buffer& out);
  // The core writes all 1280 * 720 * 3 / 2 = 1382400 bytes through this pointer, which is valid
  // only until unlock_buffer.
  Status lock_buffer(Buffer& buffer, std::uint8_t*& bytes);
  Status unlock_buffer(Buffer& buffer);
  // A new Media Foundation buffer reports length 0, so without this call the sample would look
  // empty.
  Status set_current_length(Buffer& buffer, std::uint32_t length);
  Status create_sample(Sample& out);
  Status add_buffer(Sample& sample, Buffer& buffer);
  Status set_sample_time(Sample& sample, std::int64_t time);
  Status set_sample_duration(Sample& sample, std::int64_t duration);
  Status set_token(Sample& sample, TokenPtr token);
  Status queue_sample(EventQueue& queue, Sample& sample);
  Status queue_stream_event(EventQueue& queue, std::uint32_t type, StreamUnknown& stream);
  Status queue_time_event(EventQueue& queue, std::uint32_t type, std::int64_t time);
  Status queue_plain_event(EventQueue& queue, std::uint32_t type);
};

// The one media type offered: NV12, 1280 x 720, 30 fps, square pixels, progressive, all key frames.
HRESULT build_media_type(ComPtr<IMFMediaType>& out);

}  // namespace mirelvanta::vcam
