/*
 * Declares the COM face of the video stream, with the work delegated to a StreamCore instantiated
 * for Media Foundation through MfMedia. ComObject supplies identity, reference counts and the
 * common interfaces, and calls query for the stream's own ones.
 */
#pragma once

#include <memory>

#include "com/com_support.hpp"
#include "com/media_foundation.hpp"
#include "core/stream_core.hpp"

namespace mirelvanta::vcam {

using CameraStreamCore = StreamCore<MfMedia>;

// The one video stream. Holds its shared core and nothing else.
class CameraMediaStream final : public ComObject<CameraMediaStream, IMFMediaStream2> {
 public:
  explicit CameraMediaStream(std::shared_ptr<CameraStreamCore> core) : core_(std::move(core)) {}

  void* query(REFIID riid);

  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                       const PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) override;
  HRESULT STDMETHODCALLTYPE GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
  HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* token) override;
  HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) override;
  HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* value) override;

 private:
  // Shared ownership keeps the core alive for as long as this object exists, even if other holders
  // let go first. The methods dereference it unchecked, so it must not be null.
  std::shared_ptr<CameraStreamCore> core_;
};

}  // namespace mirelvanta::vcam
