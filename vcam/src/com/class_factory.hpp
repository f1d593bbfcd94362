#pragma once

#include "com/com_support.hpp"

namespace mirelvanta::vcam {

// Stateless: a new one for every DllGetClassObject call.
class CameraClassFactory final : public ComObject<CameraClassFactory, IClassFactory> {
 public:
  void* query(REFIID riid);
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};

}  // namespace mirelvanta::vcam
