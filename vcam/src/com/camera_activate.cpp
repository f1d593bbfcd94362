/*
 * Lets a client set attributes on an activation object and then turn it into a running camera
 * source. Attribute calls go through forward, which resolves the agile store reference and repeats
 * the call on the real store. ActivateObject hands that store to CameraMediaSource::create, so
 * attributes have to be in place before the first activation to reach the source. The resulting
 * source is remembered in source_, whose lock orders ActivateObject, ShutdownObject and
 * DetachObject against one another. Both later calls empty the cache, but only ShutdownObject
 * shuts the source down.
 */
#include "com/camera_activate.hpp"

#include "com/camera_media_source.hpp"

namespace mirelvanta::vcam {

// On failure out keeps its old value until make_object is reached; from there a failed allocation
// leaves it empty and becomes E_OUTOFMEMORY. The new object holds the store only through the agile
// reference, so the local pointer can go when this returns.
HRESULT CameraActivate::create(ComPtr<CameraActivate>& out) {
  ComPtr<IMFAttributes> store;
  if (HRESULT hr = MFCreateAttributes(store.put(), 1); FAILED(hr)) return hr;
  ComPtr<IAgileReference> reference;
  if (HRESULT hr = make_agile(store.get(), reference); FAILED(hr)) return hr;
  out = make_object<CameraActivate>(std::move(reference));
  return out ? S_OK : E_OUTOFMEMORY;
}

void* CameraActivate::query(REFIID riid) {
  // IMFActivate derives from IMFAttributes, so one pointer answers for both interfaces.
  if (riid == __uuidof(IMFActivate) || riid == __uuidof(IMFAttributes)) return static_cast<IMFActivate*>(this);
  return nullptr;
}

// Resolves the store anew on each call, since an agile reference yields a pointer valid for the
// calling thread's apartment. A failed resolve is returned as it is and call never runs; otherwise
// the store's own HRESULT goes back to the client.
template <class Call>
HRESULT CameraActivate::forward(Call&& call) {
  return com_boundary([&] {
    ComPtr<IMFAttributes> store;
    if (HRESULT hr = resolve(store_, store); FAILED(hr)) return hr;
    return std::forward<Call>(call)(store.get());
  });
}

HRESULT CameraActivate::GetItem(REFGUID key, PROPVARIANT* value) {
  return forward([&](IMFAttributes* a) { return a->GetItem(key, value); });
}
HRESULT CameraActivate::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
  return forward([&](IMFAttributes* a) { return a->GetItemType(key, type); });
}
HRESULT CameraActivate::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) {
  return forward([&](IMFAttributes* a) { return a->CompareItem(key, value, result); });
}
HRESULT CameraActivate::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) {
  return forward([&](IMFAttributes* a) { return a->Compare(theirs, type, result); });
}
HRESULT CameraActivate::GetUINT32(REFGUID key, UINT32* value) {
  return forward([&](IMFAttributes* a) { return a->GetUINT32(key, value); });
}
HRESULT CameraActivate::GetUINT64(REFGUID key, UINT64* value) {
  return forward([&](IMFAttributes* a) { return a->GetUINT64(key, value); });
}
HRESULT CameraActivate::GetDouble(REFGUID key, double* value) {
  return forward([&](IMFAttributes* a) { return a->GetDouble(key, value); });
}
HRESULT CameraActivate::GetGUID(REFGUID key, GUID* value) {
  return forward([&](IMFAttributes* a) { return a->GetGUID(key, value); });
}
HRESULT CameraActivate::GetStringLength(REFGUID key, UINT32* length) {
  return forward([&](IMFAttributes* a) { return a->GetStringLength(key, length); });
}
HRESULT CameraActivate::GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) {
  return forward([&](IMFAttributes* a) { return a->GetString(key, value, size, length); });
}
HRESULT CameraActivate::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
  return forward([&](IMFAttributes* a) { return a->GetAllocatedString(key, value, length); });
}
HRESULT CameraActivate::GetBlobSize(REFGUID key, UINT32* size) {
  return forward([&](IMFAttributes* a) { return a->GetBlobSize(key, size); });
}
HRESULT CameraActivate::GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) {
  return forward([&](IMFAttributes* a) { return a->GetBlob(key, buffer, size, blob_size); });
}
HRESULT CameraActivate::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) {
  return forward([&](IMFAttributes* a) { return a->GetAllocatedBlob(key, buffer, size); });
}
HRESULT CameraActivate::GetUnknown(REFGUID key, REFIID riid, LPVOID* object) {
  return forward([&](IMFAttributes* a) { return a->GetUnknown(key, riid, object); });
}
HRESULT CameraActivate::SetItem(REFGUID key, REFPROPVARIANT value) {
  return forward([&](IMFAttributes* a) { return a->SetItem(key, value); });
}
HRESULT CameraActivate::DeleteItem(REFGUID key) {
  return forward([&](IMFAttributes* a) { return a->DeleteItem(key); });
}
HRESULT CameraActivate::DeleteAllItems() {
  return forward([&](IMFAttributes* a) { return a->DeleteAllItems(); });
}
HRESULT CameraActivate::SetUINT32(REFGUID key, UINT32 value) {
  return forward([&](IMFAttributes* a) { return a->SetUINT32(key, value); });
}
HRESULT CameraActivate::SetUINT64(REFGUID key, UINT64 value) {
  return forward([&](IMFAttributes* a) { return a->SetUINT64(key, value); });
}
HRESULT CameraActivate::SetDouble(REFGUID key, double value) {
  return forward([&](IMFAttributes* a) { return a->SetDouble(key, value); });
}
HRESULT CameraActivate::SetGUID(REFGUID key, REFGUID value) {
  return forward([&](IMFAttributes* a) { return a->SetGUID(key, value); });
}
HRESULT CameraActivate::SetString(REFGUID key, LPCWSTR value) {
  return forward([&](IMFAttributes* a) { return a->SetString(key, value); });
}
HRESULT CameraActivate::SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) {
  return forward([&](IMFAttributes* a) { return a->SetBlob(key, buffer, size); });
}
HRESULT CameraActivate::SetUnknown(REFGUID key, IUnknown* object) {
  return forward([&](IMFAttributes* a) { return a->SetUnknown(key, object); });
}
// The lock belongs to the store and outlasts this call, so a client has to pair it with
// UnlockStore. It is separate from the activation lock in source_.
HRESULT CameraActivate::LockStore() {
  return forward([&](IMFAttributes* a) { return a->LockStore(); });
}
HRESULT CameraActivate::UnlockStore() {
  return forward([&](IMFAttributes* a) { return a->UnlockStore(); });
}
HRESULT CameraActivate::GetCount(UINT32* count) {
  return forward([&](IMFAttributes* a) { return a->GetCount(count); });
}
HRESULT CameraActivate::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
  return forward([&](IMFAttributes* a) { return a->GetItemByIndex(index, key, value); });
}
HRESULT CameraActivate::CopyAllItems(IMFAttributes* destination) {
  return forward([&](IMFAttributes* a) { return a->CopyAllItems(destination); });
}

// Returns the cached source if there is one, otherwise builds, queries and caches a new one. The
// cache is filled last, so a failed attempt leaves it empty and the next call starts over.
HRESULT CameraActivate::ActivateObject(REFIID riid, void** object) {
  return com_boundary([&]() -> HRESULT {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A COM caller passes riid as a pointer, so the reference itself can be null. The test comes
    // after *object is cleared, so this failure also hands back null.
    if (null_reference(&riid)) return E_POINTER;
    // Held to the end of the call, creation included: a second thread activating at the same time
    // waits and then finds the first one's source instead of building another.
    auto cached = source_.lock();
    if (!cached) return E_FAIL;
    if (**cached) {  // the same source until DetachObject or ShutdownObject
      ComPtr<IMFMediaSource> source;
      if (HRESULT hr = resolve(**cached, source); FAILED(hr)) return hr;
      return source->QueryInterface(riid, object);
    }

    ComPtr<IMFAttributes> store;
    if (HRESULT hr = resolve(store_, store); FAILED(hr)) return hr;
    ComPtr<IMFMediaSourceEx> source;
    // The source copies these attributes, so later changes to this store do not show up in a
    // source that already exists.
    if (Status s = CameraMediaSource::create(store.get(), source); s.failed()) return report(s);
    // An interface the source lacks fails here, after the source was built. It is neither cached
    // nor returned, so it has to be shut down before the last pointer to it goes.
    if (HRESULT hr = source->QueryInterface(riid, object); FAILED(hr)) {
      source->Shutdown();
      return hr;
    }
    ComPtr<IAgileReference> reference;
    if (HRESULT hr = make_agile(static_cast<IMFMediaSource*>(source.get()), reference); FAILED(hr)) {
      // QueryInterface already put a counted reference in the caller's slot. It is given back and
      // the slot cleared, because a caller that sees a failure will not release it.
      static_cast<IUnknown*>(*object)->Release();
      *object = nullptr;
      source->Shutdown();
      return hr;
    }
    **cached = std::move(reference);
    return S_OK;
  });
}

// Empties the cache first and shuts the source down second. If resolve or Shutdown fails, the
// cache stays empty and a later ActivateObject builds a new source.
HRESULT CameraActivate::ShutdownObject() {
  return com_boundary([&]() -> HRESULT {
    ComPtr<IAgileReference> reference;
    {
      // The inner scope ends the lock before Shutdown is called, so other threads can use the
      // activation object while the source closes down.
      auto cached = source_.lock();
      if (!cached) return E_FAIL;
      reference = std::move(**cached);
      **cached = nullptr;
    }
    // Nothing was activated, or an earlier call already took the reference: a repeated
    // ShutdownObject succeeds without doing anything.
    if (!reference) return S_OK;
    ComPtr<IMFMediaSource> source;
    if (HRESULT hr = resolve(reference, source); FAILED(hr)) return hr;
    return source->Shutdown();
  });
}

// Drops the cached reference without calling Shutdown, so clients that hold the source can go on
// using it. The next ActivateObject builds a separate source, and ShutdownObject no longer reaches
// the old one.
HRESULT CameraActivate::DetachObject() {
  return com_boundary([&]() -> HRESULT {
    auto cached = source_.lock();
    if (!cached) return E_FAIL;
    (*cached)->reset();
    return S_OK;
  });
}

}  // namespace mirelvanta::vcam
