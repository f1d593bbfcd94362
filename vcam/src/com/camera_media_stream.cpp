/*
 * Translates the stream's COM calls into calls on its shared core. Each interface method runs its
 * body inside com_boundary, so an exception becomes an HRESULT, and passes the core's Status
 * through report, which attaches a failure message to the calling thread. The event methods hand
 * the core a lambda that is given the event queue, so this class keeps no queue pointer itself.
 */
#include "com/camera_media_stream.hpp"

namespace mirelvanta::vcam {

// The three interfaces form one inheritance chain, so a single pointer serves them all. No
// reference is added here: ComObject::QueryInterface does that, and takes null as the cue to try
// the interfaces it implements itself.
void* CameraMediaStream::query(REFIID riid) {
  if (riid == __uuidof(IMFMediaEventGenerator) || riid == __uuidof(IMFMediaStream) ||
      riid == __uuidof(IMFMediaStream2)) {
    return static_cast<IMFMediaStream2*>(this);
  }
  return nullptr;
}

HRESULT CameraMediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
  return com_boundary([&] {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    // GetEvent can block until an event arrives, depending on flags, and it goes through
    // get_event, not the with_queue used by the other event methods.
    return report(core_->get_event([&](MfMedia::EventQueue& queue) { return Status{queue->GetEvent(flags, event)}; }));
  });
}

HRESULT CameraMediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  return com_boundary([&] {
    return report(core_->with_queue(
        [&](MfMedia::EventQueue& queue) { return Status{queue->BeginGetEvent(callback, state)}; }));
  });
}

HRESULT CameraMediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  return com_boundary([&] {
    return report(
        core_->with_queue([&](MfMedia::EventQueue& queue) { return Status{queue->EndGetEvent(result, event)}; }));
  });
}

HRESULT CameraMediaStream::QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                      const PROPVARIANT* value) {
  return com_boundary([&] {
    return report(core_->with_queue([&](MfMedia::EventQueue& queue) {
      return Status{queue->QueueEventParamVar(type, extended_type, status, value)};
    }));
  });
}

HRESULT CameraMediaStream::GetMediaSource(IMFMediaSource** source) {
  return com_boundary([&] {
    if (source == nullptr) return E_POINTER;
    *source = nullptr;
    return report(core_->get_media_source(source));
  });
}

HRESULT CameraMediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
  return com_boundary([&] {
    if (descriptor == nullptr) return E_POINTER;
    *descriptor = nullptr;
    return report(core_->get_stream_descriptor(descriptor));
  });
}

HRESULT CameraMediaStream::RequestSample(IUnknown* token) {
  return com_boundary([&] { return report(core_->request_sample(token)); });
}

HRESULT CameraMediaStream::SetStreamState(MF_STREAM_STATE value) {
  return com_boundary([&] { return report(core_->set_stream_state(static_cast<std::uint32_t>(value))); });
}

HRESULT CameraMediaStream::GetStreamState(MF_STREAM_STATE* value) {
  return com_boundary([&] {
    if (value == nullptr) return E_POINTER;
    std::uint32_t state = 0;
    const Status status = core_->get_stream_state(state);
    // The caller's variable is written only on success; a failed call leaves it as it was.
    if (status.ok()) *value = static_cast<MF_STREAM_STATE>(state);
    return report(status);
  });
}

}  // namespace mirelvanta::vcam
