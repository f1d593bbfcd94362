/*
 * Presents the camera to Media Foundation as a COM object over a SourceCore that is specialised
 * for the real platform types. The class handles interface lookup, pointer checks and apartment
 * changes, and core_ handles events and the start, stop and shutdown sequence. Instances come from
 * create, which also connects the stream back to the source; a directly constructed object would
 * lack that link.
 */
#pragma once

#include <memory>

#include "com/camera_media_stream.hpp"
#include "com/com_support.hpp"
#include "com/media_foundation.hpp"
#include "core/source_core.hpp"

namespace mirelvanta::vcam {

using CameraSourceCore = SourceCore<MfMedia>;

// The live source behind "Mirelvanta Camera": one NV12 1280 x 720 stream at 30 fps.
class CameraMediaSource final : public ComObject<CameraMediaSource, IMFMediaSourceEx, IMFGetService, IKsControl> {
 public:
  // Builds the descriptors, the stream and the source; the activation's attributes are copied into the
  // source's own store.
  static Status create(IMFAttributes* activation_attributes, ComPtr<IMFMediaSourceEx>& out);

  // Takes ownership of all three parts and checks none of them. The methods use core_ without a
  // null test, so it must be set.
  CameraMediaSource(std::unique_ptr<CameraSourceCore> core, ComPtr<IAgileReference> descriptor,
                    ComPtr<IAgileReference> attributes)
      : core_(std::move(core)), descriptor_(std::move(descriptor)), attributes_(std::move(attributes)) {}

  // Returns null for interfaces this class does not list itself.
  void* query(REFIID riid);

  // IMFMediaEventGenerator
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                       const PROPVARIANT* value) override;
  // IMFMediaSource
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override;
  // Start expects a descriptor like the one handed out here, with its single stream still
  // selected.
  HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
  HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                  const PROPVARIANT* start_position) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Shutdown() override;
  // IMFMediaSourceEx
  HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** attributes) override;
  // Only stream 0 exists. The result is the stream descriptor's own attribute interface, not a
  // copy.
  HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) override;
  HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown* manager) override;
  // IMFGetService
  HRESULT STDMETHODCALLTYPE GetService(REFGUID service, REFIID riid, LPVOID* object) override;
  // IKsControl
  HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data, ULONG data_length,
                                       ULONG* bytes_returned) override;
  HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data, ULONG data_length,
                                     ULONG* bytes_returned) override;
  HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT event, ULONG event_length, LPVOID data, ULONG data_length,
                                    ULONG* bytes_returned) override;

 private:
  // Runs as the callback Start gives to the core. It reads the client's descriptor without
  // changing it.
  Status check_start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                     const PROPVARIANT* start_position);
  // Shared body of the three IKsControl methods, which pass on only their byte count pointer.
  HRESULT no_device_properties(ULONG* bytes_returned);

  // Owned by this object alone, but the stream core inside it is shared with the stream object.
  std::unique_ptr<CameraSourceCore> core_;
  // The master presentation descriptor; clients get clones of it.
  ComPtr<IAgileReference> descriptor_;
  // The source's own attribute store, filled from the activation's attributes in create. Unlike
  // the descriptor, it is handed to clients directly.
  ComPtr<IAgileReference> attributes_;
};

}  // namespace mirelvanta::vcam
