// The DLL's two entry points. Loading the DLL runs nothing of its own: objects appear only when
// DllGetClassObject is called. The DLL never registers itself; the installer does.

#include "com/class_factory.hpp"

using namespace mirelvanta::vcam;

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com_boundary([&]() -> HRESULT {
    if (null_reference(&rclsid)) return E_POINTER;
    if (rclsid != kCameraClassId) return CLASS_E_CLASSNOTAVAILABLE;
    auto factory = make_object<CameraClassFactory>();
    if (!factory) return E_OUTOFMEMORY;
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (null_reference(&riid)) return E_POINTER;
    return factory->QueryInterface(riid, ppv);
  });
}

// Never unloaded while its process runs: no object or lock count is kept.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
