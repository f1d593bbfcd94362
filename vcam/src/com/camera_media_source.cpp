/*
 * Builds the camera's media source and answers Media Foundation's calls on it. The create function
 * wires up descriptors, stream, attribute copy, event queue and source, in that order, and last
 * gives the stream its reference back to the source. After that most methods are thin: they check
 * their output pointer, then pass a lambda to the core's guarded, and report turns the resulting
 * Status into an HRESULT. Starting, stopping and shutting down are left to the core, with
 * check_start deciding whether a start request describes the stream offered here.
 */
#include "com/camera_media_source.hpp"

#include "frame_ring/ring_path.hpp"

namespace mirelvanta::vcam {

namespace {

// Detail text for the one failure in create that has no HRESULT of its own: attribute creation
// that succeeds but yields no store.
constexpr const char* kMissingSourceAttributes = "missing source attributes";

// The stream descriptor (stream 0, the one media type, shared colour capture) and the presentation
// descriptor holding it, selected.
HRESULT build_descriptors(ComPtr<IMFStreamDescriptor>& stream, ComPtr<IMFPresentationDescriptor>& presentation) {
  // Each step below runs only while hr is still a success, so the first failure skips the rest and
  // is what the function returns.
  ComPtr<IMFMediaType> type;
  HRESULT hr = build_media_type(type);
  IMFMediaType* types[] = {type.get()};
  // Identifier 0 is what check_start and GetStreamAttributes accept; changing it here means
  // changing it there.
  if (SUCCEEDED(hr)) hr = MFCreateStreamDescriptor(0, 1, types, stream.put());
  if (SUCCEEDED(hr)) hr = stream->SetGUID(compat::MF_DEVICESTREAM_STREAM_CATEGORY, compat::PINNAME_VIDEO_CAPTURE);
  if (SUCCEEDED(hr)) hr = stream->SetUINT32(compat::MF_DEVICESTREAM_STREAM_ID, 0);
  if (SUCCEEDED(hr)) hr = stream->SetUINT32(compat::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
  if (SUCCEEDED(hr)) {
    hr = stream->SetUINT32(compat::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, compat::MFFrameSourceTypes_Color);
  }
  ComPtr<IMFMediaTypeHandler> handler;
  if (SUCCEEDED(hr)) hr = stream->GetMediaTypeHandler(handler.put());
  // Without a current type on the handler, check_start could not read one back from a descriptor
  // the client returns unchanged.
  if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(type.get());
  // Filled only now because the pointer is null until MFCreateStreamDescriptor has run. If that
  // failed, the array holds null but is not used.
  IMFStreamDescriptor* streams[] = {stream.get()};
  if (SUCCEEDED(hr)) hr = MFCreatePresentationDescriptor(1, streams, presentation.put());
  // The stream has to be selected, since check_start turns down a descriptor whose stream is not.
  if (SUCCEEDED(hr)) hr = presentation->SelectStream(0);
  return hr;
}

}  // namespace

// Writes out only at the very end, so a failure at any step leaves it unchanged.
// activation_attributes must not be null, as it is used without a test.
Status CameraMediaSource::create(IMFAttributes* activation_attributes, ComPtr<IMFMediaSourceEx>& out) {
  ComPtr<IMFStreamDescriptor> stream_descriptor;
  ComPtr<IMFPresentationDescriptor> presentation;
  if (HRESULT hr = build_descriptors(stream_descriptor, presentation); FAILED(hr)) return hr;

  auto lifecycle = std::make_shared<LifecycleLock>();
  std::shared_ptr<CameraStreamCore> stream_core;
  if (Status s = CameraStreamCore::create(MfMedia{}, stream_descriptor.get(), lifecycle, resolve_ring_path(),
                                          stream_core);
      s.failed()) {
    return s;
  }
  auto stream = make_object<CameraMediaStream>(stream_core);
  if (!stream) return E_OUTOFMEMORY;

  ComPtr<IMFAttributes> attributes;
  if (HRESULT hr = MFCreateAttributes(attributes.put(), 1); FAILED(hr)) return hr;
  if (!attributes) return {E_FAIL, kMissingSourceAttributes};
  // A copy, not a shared store: what a client later sets on this source does not reach the
  // activation object, nor the other way round.
  if (HRESULT hr = activation_attributes->CopyAllItems(attributes.get()); FAILED(hr)) return hr;

  MfMedia::EventQueue queue;
  if (HRESULT hr = MFCreateEventQueue(queue.put()); FAILED(hr)) return hr;

  // The source's methods may run in another apartment than this one, so it keeps agile references
  // and resolves them per call instead of storing these raw pointers.
  ComPtr<IAgileReference> stream_ref, presentation_ref, attributes_ref;
  if (HRESULT hr = make_agile(static_cast<IMFMediaStream2*>(stream.get()), stream_ref); FAILED(hr)) return hr;
  if (HRESULT hr = make_agile(presentation.get(), presentation_ref); FAILED(hr)) return hr;
  if (HRESULT hr = make_agile(attributes.get(), attributes_ref); FAILED(hr)) return hr;

  auto core = std::make_unique<CameraSourceCore>(MfMedia{}, std::move(queue), stream_core, std::move(stream_ref));
  auto source = make_object<CameraMediaSource>(std::move(core), std::move(presentation_ref), std::move(attributes_ref));
  if (!source) return E_OUTOFMEMORY;

  ComPtr<IAgileReference> source_ref;
  if (HRESULT hr = make_agile(static_cast<IMFMediaSource*>(source.get()), source_ref); FAILED(hr)) return hr;
  // Stream and source refer to each other, so one link has to be made late: the source core is
  // built with the stream, and the stream learns its source only once that exists.
  if (Status s = stream_core->set_source(std::move(source_ref)); s.failed()) return s;

  out = ComPtr<IMFMediaSourceEx>::share(static_cast<IMFMediaSourceEx*>(source.get()));
  return S_OK;
}

// The first three interfaces form a single inheritance chain, so one pointer serves them all.
// IMFGetService and IKsControl are separate bases with their own vtables and need their own casts.
void* CameraMediaSource::query(REFIID riid) {
  if (riid == __uuidof(IMFMediaEventGenerator) || riid == __uuidof(IMFMediaSource) ||
      riid == __uuidof(IMFMediaSourceEx)) {
    return static_cast<IMFMediaSourceEx*>(this);
  }
  if (riid == __uuidof(IMFGetService)) return static_cast<IMFGetService*>(this);
  if (riid == __uuidof(IKsControl)) return static_cast<IKsControl*>(this);
  return nullptr;
}

// Without the no-wait flag the queue's GetEvent blocks until an event arrives. It goes through
// get_event, which hands the queue to the lambda, while the other three event calls run inside
// guarded.
HRESULT CameraMediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
  return com_boundary([&] {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    return report(core_->get_event([&](MfMedia::EventQueue& queue) { return Status{queue->GetEvent(flags, event)}; }));
  });
}

HRESULT CameraMediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  return com_boundary([&] {
    return report(core_->guarded([&] { return Status{core_->queue()->BeginGetEvent(callback, state)}; }));
  });
}

HRESULT CameraMediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  return com_boundary([&] {
    return report(core_->guarded([&] { return Status{core_->queue()->EndGetEvent(result, event)}; }));
  });
}

HRESULT CameraMediaSource::QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                      const PROPVARIANT* value) {
  return com_boundary([&] {
    return report(core_->guarded(
        [&] { return Status{core_->queue()->QueueEventParamVar(type, extended_type, status, value)}; }));
  });
}

// Live is the only flag set. Not claiming that the source can pause or seek agrees with Pause,
// which refuses.
HRESULT CameraMediaSource::GetCharacteristics(DWORD* characteristics) {
  return com_boundary([&] {
    return report(core_->guarded([&]() -> Status {
      if (characteristics == nullptr) return E_POINTER;
      *characteristics = MFMEDIASOURCE_IS_LIVE;
      return S_OK;
    }));
  });
}

// Each caller gets its own clone, so selecting or deselecting streams on it leaves the stored
// descriptor as it was. The output is cleared before the core is asked, so a refusal also yields
// null.
HRESULT CameraMediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
  return com_boundary([&] {
    if (descriptor == nullptr) return E_POINTER;
    *descriptor = nullptr;
    return report(core_->guarded([&]() -> Status {
      ComPtr<IMFPresentationDescriptor> stored;
      if (HRESULT hr = resolve(descriptor_, stored); FAILED(hr)) return hr;
      return stored->Clone(descriptor);
    }));
  });
}

// Accepts a descriptor only if it has exactly one stream, selected, with identifier 0 and a
// matching media type. The start position must be present, but its value is not read.
Status CameraMediaSource::check_start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                      const PROPVARIANT* start_position) {
  if (descriptor == nullptr || start_position == nullptr) return E_INVALIDARG;
  // A null format and GUID_NULL both mean the default time format; another GUID is refused.
  if (time_format != nullptr && *time_format != GUID_NULL) return hresult::kUnsupportedTimeFormat;
  DWORD count = 0;
  if (HRESULT hr = descriptor->GetStreamDescriptorCount(&count); FAILED(hr)) return hr;
  if (count != 1) return E_INVALIDARG;
  BOOL selected = FALSE;
  ComPtr<IMFStreamDescriptor> stream;
  if (HRESULT hr = descriptor->GetStreamDescriptorByIndex(0, &selected, stream.put()); FAILED(hr)) return hr;
  if (!stream || !selected) return E_INVALIDARG;
  DWORD id = 0;
  if (HRESULT hr = stream->GetStreamIdentifier(&id); FAILED(hr)) return hr;
  if (id != 0) return E_INVALIDARG;
  ComPtr<IMFMediaTypeHandler> handler;
  if (HRESULT hr = stream->GetMediaTypeHandler(handler.put()); FAILED(hr)) return hr;
  ComPtr<IMFMediaType> current;
  if (HRESULT hr = handler->GetCurrentMediaType(current.put()); FAILED(hr)) return hr;
  // Built afresh for each check because the loop below deletes items from it, which must not touch
  // the type held by the stored descriptor.
  ComPtr<IMFMediaType> offered;
  if (HRESULT hr = build_media_type(offered); FAILED(hr)) return hr;
  // A descriptor that leaves the colour description out still asks for our pictures; one that names other
  // colours does not.
  for (const GUID* colour : {&MF_MT_YUV_MATRIX, &MF_MT_VIDEO_NOMINAL_RANGE}) {
    UINT32 ours = 0, theirs = 0;
    if (HRESULT hr = offered->GetUINT32(*colour, &ours); FAILED(hr)) return hr;
    // Three cases: if ours is 1 and theirs is 1, or theirs is absent, the check goes on; if theirs
    // is 2, the start is refused.
    if (SUCCEEDED(current->GetUINT32(*colour, &theirs)) && theirs != ours) return hresult::kInvalidMediaType;
    // Removed once judged, or the comparison below would reject a descriptor that merely leaves
    // the colour out.
    if (HRESULT hr = offered->DeleteItem(*colour); FAILED(hr)) return hr;
  }
  BOOL same = FALSE;
  // The direction matters: every item left in offered must be in the client's type with an equal
  // value, while extra items on the client's side are ignored. Calling Compare on current would
  // reject those extras.
  if (HRESULT hr = offered->Compare(current.get(), MF_ATTRIBUTES_MATCH_OUR_ITEMS, &same); FAILED(hr)) return hr;
  return same ? S_OK : hresult::kInvalidMediaType;
}

// The check is passed as a callable, so the core decides when it runs in the course of a start.
HRESULT CameraMediaSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                 const PROPVARIANT* start_position) {
  return com_boundary([&] {
    return report(core_->start([&] { return check_start(descriptor, time_format, start_position); }));
  });
}

HRESULT CameraMediaSource::Stop() {
  return com_boundary([&] { return report(core_->stop()); });
}

// The lambda answers with an invalid state transition whatever the source is doing; no state is
// changed here.
HRESULT CameraMediaSource::Pause() {
  return com_boundary([&] { return report(core_->guarded([] { return Status{hresult::kInvalidStateTransition}; })); });
}

// Also called by the activation object, from ShutdownObject and when an activation fails after the
// source was built.
HRESULT CameraMediaSource::Shutdown() {
  return com_boundary([&] { return report(core_->shutdown()); });
}

// Since the caller receives the live store, anything it sets there is visible to the next caller.
// The detach passes the local pointer's reference on, and the caller has to release it.
HRESULT CameraMediaSource::GetSourceAttributes(IMFAttributes** attributes) {
  return com_boundary([&] {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    return report(core_->guarded([&]() -> Status {
      ComPtr<IMFAttributes> store;
      if (HRESULT hr = resolve(attributes_, store); FAILED(hr)) return hr;
      *attributes = store.detach();  // the store itself, not a copy
      return S_OK;
    }));
  });
}

// A stream descriptor is itself an attribute store, so the caller sees the category, identifier,
// sharing and frame source values set in build_descriptors. Identifier 1, for example, gives the
// invalid stream number error and a null output.
HRESULT CameraMediaSource::GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) {
  return com_boundary([&] {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    return report(core_->guarded([&]() -> Status {
      if (stream_id != 0) return hresult::kInvalidStreamNumber;
      ComPtr<IMFStreamDescriptor> descriptor;
      if (Status s = core_->stream()->media().resolve_descriptor(core_->stream()->descriptor_ref(), descriptor.put());
          s.failed()) {
        return s;
      }
      ComPtr<IMFAttributes> store;
      if (HRESULT hr = descriptor.query(store); FAILED(hr)) return hr;
      // Keeps a successful query without a pointer from turning into S_OK with a null result.
      if (!store) return E_POINTER;
      *attributes = store.detach();
      return S_OK;
    }));
  });
}

// The manager is accepted but neither kept nor used.
HRESULT CameraMediaSource::SetD3DManager(IUnknown*) {
  return com_boundary([&] { return report(core_->guarded([] { return Status{S_OK}; })); });
}

// Refuses each service alike without looking at the identifiers; a given output pointer is cleared
// first.
HRESULT CameraMediaSource::GetService(REFGUID, REFIID, LPVOID* object) {
  return com_boundary([&] {
    return report(core_->guarded([&]() -> Status {
      if (object == nullptr) return E_POINTER;
      *object = nullptr;
      return hresult::kUnsupportedService;
    }));
  });
}

// No device properties, methods or events: the request itself is never looked at.
HRESULT CameraMediaSource::no_device_properties(ULONG* bytes_returned) {
  return com_boundary([&] {
    return report(core_->guarded([&]() -> Status {
      // The count is required even though the answer is an error: a null pointer gives E_POINTER,
      // otherwise it is set to 0 before the set-not-found code goes back.
      if (bytes_returned == nullptr) return E_POINTER;
      *bytes_returned = 0;
      return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }));
  });
}

// This and the two calls below differ only in their signatures. Their data buffers are left
// unwritten.
HRESULT CameraMediaSource::KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG* bytes_returned) {
  return no_device_properties(bytes_returned);
}
HRESULT CameraMediaSource::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG* bytes_returned) {
  return no_device_properties(bytes_returned);
}
HRESULT CameraMediaSource::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG* bytes_returned) {
  return no_device_properties(bytes_returned);
}

}  // namespace mirelvanta::vcam
