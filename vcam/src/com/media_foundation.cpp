/*
 * Implements the media operations that StreamCore is parameterized on as thin calls into Media
 * Foundation, turning each HRESULT into a Status. Descriptors, sources, streams and request tokens
 * are kept as agile references and resolved to a usable pointer when needed. Samples are assembled
 * from a buffer, a time, a duration and a token, then sent through the event queue. The one video
 * format is also described here.
 */
#include "com/media_foundation.hpp"

#include "core/frame.hpp"

namespace mirelvanta::vcam {

Status MfMedia::create_event_queue(EventQueue& out) { return MFCreateEventQueue(out.put()); }
Status MfMedia::shutdown_queue(EventQueue& queue) { return queue->Shutdown(); }

Status MfMedia::make_descriptor_ref(DescriptorPtr descriptor, DescriptorRef& out) {
  return make_agile(descriptor, out);
}

// On success the caller owns the reference that detach gives up; on failure out is not written.
// The resolve helper reports an empty result as an error, so success here means a non-null
// pointer.
Status MfMedia::resolve_descriptor(DescriptorRef& reference, DescriptorOut out) {
  ComPtr<IMFStreamDescriptor> descriptor;
  const HRESULT hr = resolve(reference, descriptor);
  if (SUCCEEDED(hr)) *out = descriptor.detach();
  return hr;
}

Status MfMedia::resolve_source(SourceRef& reference, SourceOut out) {
  ComPtr<IMFMediaSource> source;
  const HRESULT hr = resolve(reference, source);
  if (SUCCEEDED(hr)) *out = source.detach();
  return hr;
}

Status MfMedia::resolve_stream(StreamRef& reference, StreamUnknown& out) {
  ComPtr<IMFMediaStream2> stream;
  // Resolved as IMFMediaStream2 first, then queried for the type of out, so the result comes from
  // the stream's own QueryInterface.
  if (const HRESULT hr = resolve(reference, stream); FAILED(hr)) return hr;
  if (const HRESULT hr = stream.query(out); FAILED(hr)) return hr;
  return out ? S_OK : E_POINTER;
}

Status MfMedia::make_token_ref(TokenPtr token, TokenRef& out) { return make_agile(token, out); }
Status MfMedia::resolve_token(TokenRef& reference, Token& out) { return resolve(reference, out); }

std::int64_t MfMedia::system_time() { return MFGetSystemTime(); }

Status MfMedia::create_buffer(std::uint32_t size, Buffer& out) { return MFCreateMemoryBuffer(size, out.put()); }

Status MfMedia::lock_buffer(Buffer& buffer, std::uint8_t*& bytes) {
  BYTE* data = nullptr;
  DWORD max_length = 0;
  DWORD current_length = 0;
  const HRESULT hr = buffer->Lock(&data, &max_length, &current_length);
  if (FAILED(hr)) return hr;
  // The frame writer needs room for kFrameBytes, so a smaller buffer is refused. It is unlocked
  // first because callers get no pointer on failure and have no lock to undo.
  if (max_length < kFrameBytes) {
    buffer->Unlock();
    return E_UNEXPECTED;
  }
  bytes = data;
  return S_OK;
}

Status MfMedia::unlock_buffer(Buffer& buffer) { return buffer->Unlock(); }
Status MfMedia::set_current_length(Buffer& buffer, std::uint32_t length) { return buffer->SetCurrentLength(length); }
Status MfMedia::create_sample(Sample& out) { return MFCreateSample(out.put()); }
Status MfMedia::add_buffer(Sample& sample, Buffer& buffer) { return sample->AddBuffer(buffer.get()); }
Status MfMedia::set_sample_time(Sample& sample, std::int64_t time) { return sample->SetSampleTime(time); }
Status MfMedia::set_sample_duration(Sample& sample, std::int64_t duration) {
  return sample->SetSampleDuration(duration);
}
Status MfMedia::set_token(Sample& sample, TokenPtr token) {
  // The token travels as a sample attribute, which lets the requester match the sample to its
  // RequestSample call.
  return sample->SetUnknown(MFSampleExtension_Token, token);
}

Status MfMedia::queue_sample(EventQueue& queue, Sample& sample) {
  return queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
}

Status MfMedia::queue_stream_event(EventQueue& queue, std::uint32_t type, StreamUnknown& stream) {
  return queue->QueueEventParamUnk(type, GUID_NULL, S_OK, stream.get());
}

Status MfMedia::queue_time_event(EventQueue& queue, std::uint32_t type, std::int64_t time) {
  PROPVARIANT value;
  PropVariantInit(&value);
  // The time is carried as a signed 64-bit VT_I8, stored inline in the variant, so
  // PropVariantClear has no memory to free and can run before hr is checked.
  value.vt = VT_I8;
  value.hVal.QuadPart = time;
  ComPtr<IMFMediaEvent> event;
  HRESULT hr = MFCreateMediaEvent(type, GUID_NULL, S_OK, &value, event.put());
  PropVariantClear(&value);
  if (FAILED(hr)) return hr;
  return queue->QueueEvent(event.get());
}

Status MfMedia::queue_plain_event(EventQueue& queue, std::uint32_t type) {
  ComPtr<IMFMediaEvent> event;
  if (const HRESULT hr = MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, event.put()); FAILED(hr)) return hr;
  return queue->QueueEvent(event.get());
}

// Each step runs only if the previous ones succeeded, and hr keeps the first failure. The type is
// built in a local, so out is replaced only by a complete one.
HRESULT build_media_type(ComPtr<IMFMediaType>& out) {
  ComPtr<IMFMediaType> type;
  HRESULT hr = MFCreateMediaType(type.put());
  if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  // Media Foundation packs the pair into one 64-bit value, width in the upper half and height in
  // the lower.
  if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{kWidth} << 32) | kHeight);
  // Numerator above denominator: 30 in the upper half and 1 in the lower give 30/1, or 30 frames
  // per second. The aspect ratio below packs 1:1, square pixels, the same way.
  if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{30} << 32) | 1);
  if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  // The host converts with BT.709 weights to limited range; a consumer that guessed otherwise would show
  // washed-out or crushed colours.
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
  // Limited range puts black at luma 16 and white at 235.
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  if (SUCCEEDED(hr)) out = std::move(type);
  return hr;
}

}  // namespace mirelvanta::vcam
