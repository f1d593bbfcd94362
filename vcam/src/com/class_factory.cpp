/*
 * Builds a new CameraActivate for each CreateInstance call that does not ask for aggregation, and
 * returns the interface requested from it.
 */
#include "com/class_factory.hpp"

#include "com/camera_activate.hpp"

namespace mirelvanta::vcam {

void* CameraClassFactory::query(REFIID riid) {
  return riid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
}

HRESULT CameraClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  return com_boundary([&]() -> HRESULT {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<CameraActivate> activate;
    if (HRESULT hr = CameraActivate::create(activate); FAILED(hr)) return hr;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (null_reference(&riid)) return E_POINTER;
    // The local pointer releases its reference on return, so the caller's reference comes from
    // this query.
    return activate->QueryInterface(riid, object);
  });
}

HRESULT CameraClassFactory::LockServer(BOOL) { return S_OK; }

}  // namespace mirelvanta::vcam
